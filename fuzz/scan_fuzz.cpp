// Fuzz target: one program through scan dispatch with cures on.
//
// The database names every cleaning operation (a test virus per operation,
// its signature a tag at the entry point, its vaccine the one the
// operation's infection needs) besides the shipped definitions, and every
// file meets the special detectors first; the seeds are each operation's
// infection and each encrypting virus's samples, so mutations reach every
// operation and detector with the rest of the file hostile.
//
// The input is the program: FUZZ.EXE when it starts with "MZ", FUZZ.COM
// otherwise. Beyond crashes, one promise is checked: a scan that cured
// nothing, or ended in a vaccination error, leaves the file byte for byte as
// it was given (a dropper's rename aside). A vaccination error followed by
// a cure did not end the scan: an incurable virus whose bytes the later
// cure removed is gone with them.
#include <sys/stat.h>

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
  bool cured;     // a cure was reported
  bool failed;    // the last cure reported ended in a vaccination error
  bool renamed;   // the file was renamed as a dropper
} gSeen;

void Observe(const ScanEvent& e) {
  if (e.kind == kEventCured) gSeen.cured = true;
  if (e.kind == kEventCured || e.kind == kEventFailed) gSeen.failed = e.kind == kEventFailed;
  if (e.kind == kEventCured && std::strcmp(e.actionText, kActionTextDropper) == 0) gSeen.renamed = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TempMachine& m = FuzzSetUp();
  m.Write("C:\\QUELTAN\\FUZZ.CTL", OperationDatabase());
  const char* failure = nullptr;
  if (!LoadVirusDatabaseFrom("C:\\QUELTAN\\FUZZ.CTL", &failure)) {
    std::fprintf(stderr, "scan_fuzz: cannot load the operations' database: %s\n", failure);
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
  const bool mz = size >= 2 && data[0] == 'M' && data[1] == 'Z';
  const char* name = mz ? "FUZZ.EXE" : "FUZZ.COM";
  if (!WriteHostFile(dir + "/" + name, data, size)) std::abort();
  PlatSetCurrentDirectory("C:\\FZ");
  std::snprintf(Request().directory, kNameMax, "C:\\FZ");
  std::snprintf(Request().displayName, kNameMax, "C:\\FZ\\%s", name);
  gSeen = Seen{};
  DispatchFile(name, true);

  if ((gSeen.failed || !gSeen.cured) && !gSeen.renamed) {
    Bytes after = m.Read(std::string("C:\\FZ\\") + name);
    if (after.size() != size || (size && std::memcmp(after.data(), data, size) != 0)) {
      std::fprintf(stderr, "scan_fuzz: %s changed by a scan that kept no cure (%zu bytes, was %zu)\n", name,
                   after.size(), size);
      __builtin_trap();
    }
  }
  return 0;
}
