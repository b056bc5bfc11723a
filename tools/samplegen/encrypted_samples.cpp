// samplegen's samples of the encrypting viruses: see encrypted_samples.h.
//
// Only samples whose host is an ordinary program go out: the hosts print
// their line under DOS, so that a cleaned sample can be run. A virus whose
// cure cannot give back such a host for one kind of program (Campana3784's
// MZ cure leaves the infected entry point in the header) gets no sample of
// that kind. Necropolis.1963 cannot be cured: its sample is listed without
// "clean" and has no clean host.
#include "tools/samplegen/encrypted_samples.h"

#include "tools/samplegen/encrypted.h"
#include "tools/samplegen/infections.h"

namespace fs = std::filesystem;

int WriteEncryptedSamples(const fs::path& out, std::string* manifest) {
  int written = 0;
  for (const EncryptedVirus& row : kEncryptedVirusTable) {
    for (bool mz : {false, true}) {
      if (!(row.kinds & (mz ? kEncMz : kEncCom))) continue;
      Bytes host = EncryptedHost(row, mz, mz ? kExeHostText : kComHostText);
      EncryptedSample s;
      if (!BuildEncryptedSample(row, host, mz, 0, &s)) continue;
      if (s.cured && !s.restoresHost) continue;
      std::string name = std::string(row.file) + (mz ? ".EXE" : ".COM");
      std::string rel = "ENC/" + name;
      if (!WriteSampleFile(out / rel, s.file)) return -1;
      if (s.cured && !WriteSampleFile(out / "CLEAN" / name, s.expected)) return -1;
      *manifest += rel + "\t" + row.name + "\t" + (s.cured ? "clean" : "") + "\n";
      written++;
    }
  }
  return written;
}
