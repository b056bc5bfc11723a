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
  FuzzSetUp();
  LoadFuzzDatabase("scan_fuzz", "C:\\QUELTAN\\FUZZ.CTL", OperationDatabase(), false);
  SetCureEnabled(true);
  SetScanObserver(Observe);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSetUp();
  QuietEngine();
  Counters() = ScanCounters{};
  const bool mz = size >= 2 && data[0] == 'M' && data[1] == 'Z';
  const char* name = mz ? "FUZZ.EXE" : "FUZZ.COM";
  gSeen = Seen{};
  ScanFuzzFile(name, data, size);
  if ((gSeen.failed || !gSeen.cured) && !gSeen.renamed)
    RequireUnchanged("scan_fuzz", name, data, size, "by a scan that kept no cure");
  return 0;
}
