// Fuzz target: the macro virus scanner on arbitrary compound files.
//
// The input is a document, FUZZ.DOC, scanned with cures on against the
// shipped database and its two test macro viruses; the seeds are the
// samples' documents (clean and infected) and the same infections with
// their chains scattered over several FAT sectors. Beyond crashes, one
// promise is checked: a document whose macros were not removed, or whose
// removal failed, is left byte for byte as it was given.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/dispatch.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "fuzz/harness.h"
#include "platform/files.h"

namespace {

struct Seen {
  bool cured;     // a removal was reported
  bool failed;    // a removal failed
} gSeen;

void Observe(const ScanEvent& e) {
  if (e.kind == kEventCured) gSeen.cured = true;
  if (e.kind == kEventFailed) gSeen.failed = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TempMachine& m = FuzzSetUp();
  m.Write("C:\\QUELTAN\\SHIPPED.CTL", BuildDatabaseFromSource(ShippedSource()));
  const char* failure = nullptr;
  if (!LoadVirusDatabaseFrom("C:\\QUELTAN\\SHIPPED.CTL", &failure)) {
    std::fprintf(stderr, "macro_fuzz: cannot load the shipped database: %s\n", failure);
    std::abort();
  }
  SetCureEnabled(true);
  SetScanObserver(Observe);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TempMachine& m = FuzzSetUp();
  QuietEngine();
  Counters() = ScanCounters{};
  const std::string dir = m.Host("C:\\FZ");
  EmptyHostDirectory(dir);
  if (!WriteHostFile(dir + "/FUZZ.DOC", data, size)) std::abort();
  PlatSetCurrentDirectory("C:\\FZ");
  std::snprintf(Request().directory, kNameMax, "C:\\FZ");
  std::snprintf(Request().displayName, kNameMax, "C:\\FZ\\FUZZ.DOC");
  gSeen = Seen{};
  DispatchFile("FUZZ.DOC", true);

  if (gSeen.failed || !gSeen.cured) {
    Bytes after = m.Read("C:\\FZ\\FUZZ.DOC");
    if (after.size() != size || (size && std::memcmp(after.data(), data, size) != 0)) {
      std::fprintf(stderr, "macro_fuzz: FUZZ.DOC changed without a removal (%zu bytes, was %zu)\n",
                   after.size(), size);
      __builtin_trap();
    }
  }
  return 0;
}
