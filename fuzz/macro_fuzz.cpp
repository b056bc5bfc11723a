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
  FuzzSetUp();
  LoadFuzzDatabase("macro_fuzz", "C:\\QUELTAN\\SHIPPED.CTL", BuildDatabaseFromSource(ShippedSource()), false);
  SetCureEnabled(true);
  SetScanObserver(Observe);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSetUp();
  QuietEngine();
  Counters() = ScanCounters{};
  gSeen = Seen{};
  ScanFuzzFile("FUZZ.DOC", data, size);
  if (gSeen.failed || !gSeen.cured) RequireUnchanged("macro_fuzz", "FUZZ.DOC", data, size, "without a removal");
  return 0;
}
