// Fuzz target: the configuration reader on arbitrary QUELTAN.INI text.
//
// The input is read by both flavours of the reader (the service's and the
// console's); each result is written back as the console writes it, read
// again, and used the way a scan uses it: the skip list asked about a few
// directories, the file specifications tried on a few names. Beyond crashes
// and leaks (every list entry must be freed), one promise is checked: a
// file the console wrote, read and written again, is the same file. (The
// first file written need not give back the settings it was written from:
// a value is cut at 50 characters, so a long skip directory's flags can be
// lost once.)
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/config.h"
#include "engine/walker.h"
#include "fuzz/harness.h"

namespace {

const char kIni[] = "C:\\QUELTAN\\QUELTAN.INI";
const char kWritten[] = "C:\\QUELTAN\\WRITTEN.INI";

void Use() {
  static const char* const kDirectories[] = {"C:\\", "C:\\GAMES", "C:\\GAMES\\TOOLS", "A:\\X"};
  for (const char* d : kDirectories) DirectoryOptions(d);
  static const char* const kNames[] = {"PLAY.COM", "C:\\GAMES\\X.EXE", "README", ""};
  for (const char* n : kNames) MatchesFileSpec(n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TempMachine& m = FuzzSetUp();
  if (!WriteHostFile(m.Host(kIni), data, size)) std::abort();
  for (ConfigFlavor flavour : {kConfigService, kConfigConsole}) {
    gConfigFlavor = flavour;
    ResetConfig();
    if (!ReadConfigFrom(kIni)) std::abort();
    Use();
    if (flavour == kConfigConsole) {
      Bytes written[3];
      for (Bytes& w : written) {
        if (!WriteConfigTo(kWritten)) {
          std::fprintf(stderr, "config_fuzz: the console could not write the settings it read\n");
          __builtin_trap();
        }
        w = m.Read(kWritten);
        ResetConfig();
        ReadConfigFrom(kWritten);
      }
      if (written[1] != written[2]) {
        std::fprintf(stderr, "config_fuzz: the written file, read and written again, changed:\n%.*s---\n%.*s",
                     (int)written[1].size(), (const char*)written[1].data(), (int)written[2].size(),
                     (const char*)written[2].data());
        __builtin_trap();
      }
    }
  }
  gConfigFlavor = kConfigService;
  QuietEngine();
  return 0;
}
