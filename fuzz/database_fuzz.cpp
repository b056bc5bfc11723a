// Fuzz target: the virus database loader on arbitrary QUELTAN.CTL bytes.
//
// The input is loaded twice: as it is (almost always refused by its
// checksums, which is tested too) and with its two checksums made right,
// so that every table the loader reads is the fuzzer's. A database that
// loads is then used as a scan uses it: every name and vaccine looked up,
// every signature tail read, and four programs scanned and cured with it
// (a COM and an MZ program whose entry points hold the bytes most tables
// are filed under, the EICAR test file and a Word document), so that
// hostile counts, lists and records meet the scanner, the executor and the
// macro scanner.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dispatch.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "fuzz/harness.h"
#include "platform/files.h"
#include "tools/ctlbuild/ctl_image.h"

namespace {

const char kDatabase[] = "C:\\QUELTAN\\FUZZ.CTL";
constexpr int32_t kLookups = 16;

struct Program {
  std::string name;
  Bytes bytes;
};
std::vector<Program> gPrograms;

void UseDatabase(TempMachine& m) {
  // The lookups of the first entries of each index (each lookup may read
  // the file once per entry of its index, so not all of them).
  const VirusDatabase& db = VirusDb();
  char name[kCtlMaxName + 1];
  VaccineRecord vaccine;
  for (int32_t i = 0; i < db.nameCount && i < kLookups; i++) FindVirusName(db.nameIndex[i], name);
  for (int32_t i = 0; i < db.vaccineCount && i < kLookups; i++) FindVaccine(db.vaccineIndex[i], &vaccine);
  SignatureTail tail;
  for (int32_t i = 0; i < db.signatureCount; i++) GetSignatureTail(i, &tail);
  ConfirmPattern confirm;
  for (int32_t i = 0; i < db.confirmCount && i < kLookups; i++)
    ReadConfirmPattern(db.confirmIndex[i].patternNumber, &confirm);

  EmptyHostDirectory(m.Host("C:\\FZ"));
  for (const Program& p : gPrograms) m.Write("C:\\FZ\\" + p.name, p.bytes);
  PlatSetCurrentDirectory("C:\\FZ");
  std::snprintf(Request().directory, kNameMax, "C:\\FZ");
  for (const Program& p : gPrograms) {
    std::snprintf(Request().displayName, kNameMax, "C:\\FZ\\%s", p.name.c_str());
    DispatchFile(p.name.c_str(), true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSetUp();
  NamedFiles programs = ProgramSeeds();
  // One infection the signature tables are tried on for each kind, and the
  // EICAR file; any other first bytes are the fuzzer's to find.
  for (const auto& [name, bytes] : programs)
    if (name == "OP7.COM" || name == "OP2.EXE" || name == "EICAR.COM") gPrograms.push_back({name, bytes});
  NamedFiles docs = DocumentSeeds();
  if (!docs.empty()) gPrograms.push_back({"M0.DOC", docs.front().second});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TempMachine& m = FuzzSetUp();
  QuietEngine();
  Counters() = ScanCounters{};
  Bytes file(data, data + size);
  const char* failure = nullptr;
  for (int sealed = 0; sealed < 2; sealed++) {
    if (sealed) {
      if (file.size() <= (size_t)kCtlChecksumFrom) break;
      SealCtlChecksums(&file);
    }
    m.Write(kDatabase, file);
    if (LoadVirusDatabaseFrom(kDatabase, &failure)) {
      UseDatabase(m);
      break;
    }
    if (!failure) __builtin_trap();   // a refusal always says why
  }
  FreeVirusDatabase();
  return 0;
}
