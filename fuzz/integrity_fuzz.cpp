// Fuzz target: the integrity database on arbitrary KVNET.IMP, KVNET.ORT and
// KVNET.ANT contents, under a catalog walk of a small tree on C:.
//
// Korvane believes these files only while they are the very files it made
// (owner-only, of the identity it recorded), so the target lets Korvane
// make them first and then replaces their bytes in place: the fuzzed bytes
// are then trusted as the real files would be, and the walk meets them as
// records, not as a refusal. The tree scanned is the one the seeds were
// recorded from, changed as harness.h says (a modification to rebuild, a
// known virus to cure, a file gone, a file new), so the seeds lead into the
// rebuild and the re-recording as well as into the checks.
//
// Input: harness.h's IntegrityFiles form.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "common/le.h"
#include "engine/integrity.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "engine/walker.h"
#include "fuzz/harness.h"

namespace fs = std::filesystem;

namespace {

const char* const kFiles[] = {"KVNET.IMP", "KVNET.ORT", "KVNET.ANT"};

bool FilesThere(const std::string& root) {
  for (const char* f : kFiles)
    if (access((root + "/" + f).c_str(), F_OK) != 0) return false;
  return true;
}

// Everything on C: but the install directory and the integrity files.
void ClearTree(const std::string& root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    std::string name = e.path().filename().string();
    if (name == "QUELTAN" || name.rfind("KVNET.", 0) == 0) continue;
    fs::remove_all(e.path(), ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSetUp();
  LoadFuzzDatabase("integrity_fuzz", "C:\\QUELTAN\\INTEGRITY.CTL", IntegrityDatabase(), true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TempMachine& m = FuzzSetUp();
  QuietEngine();
  Counters() = ScanCounters{};
  const std::string root = m.Host("C:\\");
  if (!FilesThere(root)) {
    // Korvane makes the files (and records who they are) on a first scan.
    DeleteIntegrityFiles('C');
    ClearTree(root);
    WriteTree(m, IntegrityTree(false));
    ScanPath("C:\\");
    if (!FilesThere(root)) std::abort();
  }
  ClearTree(root);
  WriteTree(m, IntegrityTree(true));

  IntegrityFiles in = SplitIntegrityInput(data, size);
  const Bytes* bytes[] = {&in.imp, &in.ort, &in.ant};
  for (int i = 0; i < 3; i++)
    if (!WriteHostFile(root + "/" + kFiles[i], *bytes[i])) std::abort();
  if (in.dirty) {
    uint8_t marker[4];
    PutU32(marker, kMarkerDirty);
    Bytes state = m.Read("C:\\QUELTAN\\QUELTAN.CDI");
    if (state.size() >= 3 * kDriveStateSize) {
      std::copy(marker, marker + 4, state.begin() + 2 * kDriveStateSize);
      // In place: the state file is held open, and is Korvane's as it is.
      FILE* f = std::fopen(m.Host("C:\\QUELTAN\\QUELTAN.CDI").c_str(), "r+b");
      if (f) {
        std::fwrite(state.data(), 1, state.size(), f);
        std::fclose(f);
      }
    }
  }
  ScanPath("C:\\");
  return 0;
}
