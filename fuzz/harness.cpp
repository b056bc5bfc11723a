// What the fuzz targets share: see harness.h.
#include "fuzz/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/config.h"
#include "common/ioctl.h"
#include "common/le.h"
#include "cure/boot.h"
#include "engine/dispatch.h"
#include "engine/integrity.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "platform/files.h"
#include "tests/fixtures/service_fixtures.h"
#include "tools/samplegen/documents.h"
#include "tools/samplegen/encrypted.h"
#include "tools/samplegen/infections.h"

namespace fs = std::filesystem;

// Null until the first FuzzSetUp; the exit handler deletes the machine and nulls it again.
static TempMachine* gMachine;   // the process's machine, removed at exit

// Only the first call builds anything: it makes the machine, registers its removal at exit, adds
// drives C: and A:, creates C:\QUELTAN, unscrambles the boot patterns and quiets the engine. Every
// later call returns at the top with no other effect, so a target that needs fresh per-input state
// resets it itself (QuietEngine, counters, directories).
TempMachine& FuzzSetUp() {
  if (gMachine) return *gMachine;
  gMachine = new TempMachine;
  // libFuzzer ends a run with exit(); a crash leaves the directory behind,
  // beside the input that made it.
  std::atexit([] {
    delete gMachine;
    gMachine = nullptr;
  });
  TempMachine* machine = gMachine;
  machine->AddDrive('C');
  machine->AddDrive('A', kDriveRemovable);
  PlatCreateDirectory("C:\\QUELTAN");
  // Runs once per process, because later calls return before reaching it.
  UnscrambleBootPatterns(BootPatternKey());
  QuietEngine();
  return *machine;
}

// ResetConfig comes first so that every setting not named below is back at its default before the
// quiet values override it. Clearing the stop, command and abort flags and the status outbox keeps
// a command or record left by one input from reaching the next.
void QuietEngine() {
  ResetConfig();
  gConfig.sendToUsers = 0;
  gConfig.sendToConsole = 0;
  gConfig.generateReport = 1;
  gConfig.sizeLimitInKB = kMinSizeLimitInKB;   // the log rolls over often: that is fuzzed too
  std::snprintf(gConfig.reportFileName, sizeof gConfig.reportFileName, "C:\\QUELTAN\\QUELTAN.LOG");
  gConfig.reportFileNameSet = 1;
  OnlineUserName()[0] = 0;
  stopRequested = 0;
  commandPending = 0;
  abortRequested = 0;
  ClearStatusOutbox();
}

// Truncates or creates the file, then loops because write may take fewer bytes than asked. An
// error or a zero return ends the loop, and the result is true only when every byte went out. A
// zero size gives an empty file and true.
bool WriteHostFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  close(fd);
  return done == size;
}

// The size comes from fstat, so a file that cannot be opened or is empty gives empty bytes.
Bytes ReadHostFile(const std::string& path) {
  Bytes b;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return b;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    b.resize((size_t)st.st_size);
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = read(fd, b.data() + done, b.size() - done);
      if (n <= 0) break;
      done += (size_t)n;
    }
    // A read that ends early, by error or end of file, leaves only the bytes actually read.
    b.resize(done);
  }
  close(fd);
  return b;
}

// Errors land in `ec` and are not reported, so a failed removal or creation goes unnoticed here.
void EmptyHostDirectory(const std::string& dir) {
  std::error_code ec;
  // A cure may have left a file read-only; its directory is writable.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
}

// The message is preset for the integrity step, which gives no reason of its own.
void LoadFuzzDatabase(const char* target, const char* winPath, const Bytes& db, bool withIntegrity) {
  FuzzSetUp().Write(winPath, db);
  const char* failure = "the integrity state file cannot be opened";
  // Short-circuit order: the state file is opened only when withIntegrity is set and the database
  // has loaded.
  if (!LoadVirusDatabaseFrom(winPath, &failure) || (withIntegrity && !OpenIntegrityStateFile())) {
    std::fprintf(stderr, "%s: cannot set up the machine: %s\n", target, failure);
    std::abort();
  }
}

// Emptying C:\FZ first leaves the input as the directory's only file. The current directory is set
// because DispatchFile gets the bare name, as a walk opens files. The request's directory and
// display name are filled as the walker fills them, with snprintf cutting each to kNameMax.
void ScanFuzzFile(const char* name, const uint8_t* data, size_t size) {
  TempMachine& m = FuzzSetUp();
  const std::string dir = m.Host("C:\\FZ");
  EmptyHostDirectory(dir);
  if (!WriteHostFile(dir + "/" + name, data, size)) std::abort();
  PlatSetCurrentDirectory("C:\\FZ");
  std::snprintf(Request().directory, kNameMax, "C:\\FZ");
  std::snprintf(Request().displayName, kNameMax, "C:\\FZ\\%s", name);
  DispatchFile(name, true);
}

// Sizes are compared first; memcmp runs only for a nonzero size, so an empty input passes when the
// file read back is also empty.
void RequireUnchanged(const char* target, const char* name, const uint8_t* data, size_t size,
                      const char* why) {
  Bytes after = FuzzSetUp().Read(std::string("C:\\FZ\\") + name);
  if (after.size() != size || (size && std::memcmp(after.data(), data, size) != 0)) {
    std::fprintf(stderr, "%s: %s changed %s (%zu bytes, was %zu)\n", target, name, why, after.size(), size);
    __builtin_trap();
  }
}

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string ShippedSource() {
  std::ifstream in(KORVANE_SOURCE_DIR "/data/queltan.src", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// row % 1000 keeps exactly three digits, and the buffer holds them plus the terminator. Row 7
// gives "KF007-FZ" and row 1234 gives "KF234-FZ": eight bytes, no terminator.
Bytes OperationTag(int row) {
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", row % 1000);
  return Bytes{'K', 'F', (uint8_t)digits[0], (uint8_t)digits[1], (uint8_t)digits[2], '-', 'F', 'Z'};
}

// A parse failure ends the process. Each infection row i adds a virus numbered
// kFirstOperationVirus + i, named after the row's code, with one signature (the row's tag) and one
// vaccine.
Bytes OperationDatabase() {
  CtlDatabase db;
  std::string err;
  if (!ParseCtlSource(ShippedSource(), &db, &err)) {
    std::fprintf(stderr, "fuzz: the shipped database source: %s\n", err.c_str());
    std::abort();
  }
  for (int i = 0; i < kInfectionRows; i++) {
    const InfectionRow& row = kInfectionTable[i];
    CtlVirusDef v{};
    v.number = (int16_t)(kFirstOperationVirus + i);
    v.names = {"Fuzz.Op" + std::to_string(row.code)};
    CtlSignatureDef sig{};
    sig.pattern = OperationTag(i);
    // By default the signature is filed under 'K', the tag's first byte, for both COM and EXE
    // files.
    sig.comKeys = {'K'};
    sig.exeKeys = {'K'};
    Infection inf;
    CtlVaccineRecord r{};
    if (Infect(row, sig.pattern, &inf)) {
      r = inf.vaccine;
      // Where the infection's entry point is not the tag itself (a jump or
      // a decryptor first), the signature stands at the tag's distance from
      // the entry, filed under the entry's byte.
      const int32_t offset = inf.virusPosition - inf.entry;
      // Moves the filing only when the entry lies inside the file and the distance fits 16 bits.
      // For example, virusPosition 300 and entry 256 give offset 44, filed under the byte at 256.
      // Only the file's own kind (MZ or COM) keeps keys; the other kind's keys are emptied.
      if (offset != 0 && inf.entry >= 0 && (size_t)inf.entry < inf.file.size() && offset >= INT16_MIN &&
          offset <= INT16_MAX) {
        const bool mz = inf.file.size() >= 2 && inf.file[0] == 'M' && inf.file[1] == 'Z';
        (mz ? sig.exeOffset : sig.comOffset) = (int16_t)offset;
        (mz ? sig.exeKeys : sig.comKeys) = {inf.file[(size_t)inf.entry]};
        (mz ? sig.comKeys : sig.exeKeys).clear();
      }
    } else {
      // A row that cannot be infected still gets its virus and tag, with the row's named vaccine.
      r = Named(row);
    }
    v.signatures = {sig};
    v.vaccines = {r};
    db.viruses.push_back(v);
  }
  return BuildDatabase(db);
}

// Rows whose infection or encrypted build fails are skipped. Names carry the row code or the
// sample's file and variant, plus .EXE for an MZ file and .COM otherwise; variant 2 of an MZ
// sample of file F becomes "F_2.EXE".
NamedFiles ProgramSeeds() {
  NamedFiles out;
  for (int i = 0; i < kInfectionRows; i++) {
    const InfectionRow& row = kInfectionTable[i];
    Infection inf;
    if (!Infect(row, OperationTag(i), &inf)) continue;
    bool mz = inf.file.size() >= 2 && inf.file[0] == 'M' && inf.file[1] == 'Z';
    out.push_back({"OP" + std::to_string(row.code) + (mz ? ".EXE" : ".COM"), inf.file});
  }
  for (const EncryptedVirus& row : kEncryptedVirusTable) {
    for (bool mz : {false, true}) {
      if (!(row.kinds & (mz ? kEncMz : kEncCom))) continue;
      Bytes host = EncryptedHost(row, mz, mz ? kExeHostText : kComHostText);
      for (int v = 0; v < row.variants; v++) {
        EncryptedSample s;
        if (!BuildEncryptedSample(row, host, mz, v, &s)) continue;
        out.push_back({std::string(row.file) + "_" + std::to_string(v) + (mz ? ".EXE" : ".COM"), s.file});
      }
    }
  }
  out.push_back({"HOST.COM", MakeComHost("Korvane fuzz host (COM)", 200)});
  out.push_back({"HOST.EXE", MakeExeHost("Korvane fuzz host (EXE)", 200)});
  out.push_back({"EICAR.COM", EicarTestFile()});
  return out;
}

// Document samples keep only their file names.
NamedFiles DocumentSeeds() {
  CtlDatabase db;
  std::string err;
  ParseCtlSource(ShippedSource(), &db, &err);
  NamedFiles out;
  for (const DocumentSample& d : DocumentSamples(db)) out.push_back({fs::path(d.path).filename().string(), d.file});
  // The same viruses in documents laid out the hard way: chains scattered
  // backwards, a stream too large for the mini stream, several FAT sectors.
  int n = 0;
  // n counts only viruses whose macros could be made, so the SCATTER names run without gaps.
  for (const CtlMacroRecord& virus : db.macros) {
    WordDocumentSpec spec;
    if (!MacroVirusMacros(virus, &spec.macros)) continue;
    for (const WordMacro& own : OwnMacros()) spec.macros.push_back(own);
    spec.minSize = 5000;
    CompoundOptions options;
    options.scatter = true;
    options.minFatSectors = 2;
    out.push_back({"SCATTER" + std::to_string(n++) + ".DOC", MakeWordDocument(spec, options).storage.file});
  }
  return out;
}

// The indices below depend on the list order: [0] is PLAY.COM and [2] is CALC.COM. OLD.COM exists
// only in the recorded tree, which makes it the deleted file.
NamedFiles IntegrityTree(bool after) {
  const Bytes play = MakeComHost("Korvane fuzz PLAY", 900);
  const Bytes calc = MakeComHost("Korvane fuzz CALC", 1500);
  NamedFiles tree = {
      {"C:\\GAMES\\PLAY.COM", play},
      {"C:\\GAMES\\TOOLS\\EDIT.EXE", MakeExeHost("Korvane fuzz EDIT", 7000)},
      {"C:\\GAMES\\TOOLS\\CALC.COM", calc},
      {"C:\\DOCS\\README.TXT", Bytes(300, 'x')},
  };
  if (!after) {
    tree.push_back({"C:\\DOCS\\OLD.COM", MakeComHost("Korvane fuzz OLD", 400)});
    return tree;
  }
  // Changed at its start and end by a virus the database does not know.
  tree[0].second = AppendComVirus(play, Hex("CE E1 E2 E3 E4 E5"));
  tree[2].second = InfectWithTestVirus(calc);
  tree.push_back({"C:\\NEW.EXE", MakeExeHost("Korvane fuzz NEW", 300)});
  return tree;
}

Bytes IntegrityDatabase() { return CurableVirusDatabase(); }

// Only writes; files already on the drives stay.
void WriteTree(TempMachine& m, const NamedFiles& tree) {
  for (const auto& [path, bytes] : tree) m.Write(path, bytes);
}

// Under 4 bytes the result is all empty and clean. Each length is clipped to what remains, and
// KVNET.ANT takes everything left. Example: 05 80 03 00 followed by 10 bytes gives dirty, 5 bytes
// of IMP, 3 of ORT and 2 of ANT.
IntegrityFiles SplitIntegrityInput(const uint8_t* data, size_t size) {
  IntegrityFiles f;
  if (size < 4) return f;
  f.dirty = (GetU16(data) & 0x8000) != 0;
  size_t imp = GetU16(data) & 0x7FFF, ort = GetU16(data + 2);
  data += 4;
  size -= 4;
  if (imp > size) imp = size;
  f.imp.assign(data, data + imp);
  data += imp;
  size -= imp;
  if (ort > size) ort = size;
  f.ort.assign(data, data + ort);
  f.ant.assign(data + ort, data + size);
  return f;
}

// The inverse of SplitIntegrityInput: splitting the result gives back the same files when IMP is
// under 0x8000 bytes and ORT under 0x10000.
Bytes JoinIntegrityInput(const IntegrityFiles& f) {
  Bytes out(4);
  PutU16(&out[0], (uint16_t)(f.imp.size() | (f.dirty ? 0x8000 : 0)));
  PutU16(&out[2], (uint16_t)f.ort.size());
  out.insert(out.end(), f.imp.begin(), f.imp.end());
  out.insert(out.end(), f.ort.begin(), f.ort.end());
  out.insert(out.end(), f.ant.begin(), f.ant.end());
  return out;
}

// The image is zeroed first, so an input shorter than 512 bytes leaves the boot sector's tail and
// every other sector zero.
void BuildDisketteImage(const uint8_t* data, size_t size, Bytes* image) {
  image->assign(kImageBytes, 0);
  const size_t boot = size < kBootSectorBytes ? size : kBootSectorBytes;
  std::memcpy(image->data(), data, boot);
  if (size <= kBootSectorBytes) return;
  // The rest once, then the filled part doubled until the image is full.
  uint8_t* to = image->data() + kBootSectorBytes;
  const size_t total = kImageBytes - kBootSectorBytes;
  size_t filled = std::min(size - kBootSectorBytes, total);
  std::memcpy(to, data + kBootSectorBytes, filled);
  // Each round copies from the start of the filled part, at most doubling it: 88 bytes after the
  // boot sector become 176, then 352, and so on until the 1474048 bytes are full. Source and
  // destination never overlap because n never exceeds filled.
  while (filled < total) {
    size_t n = std::min(filled, total - filled);
    std::memcpy(to + filled, to, n);
    filled += n;
  }
}

// Step kinds 0 to 11 index this table directly.
const uint32_t kIoctlCodes[12] = {
    IOCTL_KORV_HOOK_DRIVES,      IOCTL_KORV_CLEAR_STORE,  IOCTL_KORV_READ_EVENTS,
    IOCTL_KORV_PREPARE_UNLOAD,   IOCTL_KORV_FILTER_OFF,   IOCTL_KORV_FILTER_ON,
    IOCTL_KORV_RESET_FILTER,     IOCTL_KORV_SET_OPEN_FILE, IOCTL_KORV_CLEAR_OPEN_FILE,
    0x83000008,                  // function 2, buffered: not the read of events
    0x83000024,                  // function 9: no such function
    0x0022001c,                  // function 7 of another device type
};

// Step kinds 12 to 15 and the pool-fault bit, as laid out in harness.h.
enum : uint8_t {
  kStepArbitraryCode = 12,
  kStepFileC = 13,
  kStepFileA = 14,
  kStepReopen = 15,
  kStepPoolFault = 0x10,
};

// Steps are read until the input runs out or kIoctlStepsMax steps exist; a step whose fixed fields
// are cut short is dropped and ends the sequence. Example: op 0x31 has bit 4 set, (0x31 >> 5) & 3
// = 1 allocation let pass, and kind 1.
std::vector<IoctlStep> DecodeIoctlSteps(const uint8_t* data, size_t size) {
  std::vector<IoctlStep> steps;
  size_t at = 0;
  while (at < size && steps.size() < kIoctlStepsMax) {
    const uint8_t op = data[at++];
    IoctlStep s;
    if (op & kStepPoolFault) s.poolFaultAfter = (op >> 5) & 3;
    const uint8_t kind = op & 0x0F;
    if (kind == kStepReopen) {
      s.kind = kIoctlReopen;
    } else if (kind == kStepFileC || kind == kStepFileA) {
      if (size - at < 2) break;
      s.kind = kIoctlFile;
      s.drive = kind == kStepFileC ? 'C' : 'A';
      s.user = data[at];
      // A name longer than the remaining bytes is cut to them rather than ending the sequence.
      size_t n = std::min<size_t>(data[at + 1], size - at - 2);
      s.name.assign((const char*)data + at + 2, n);
      at += 2 + n;
    } else {
      if (kind == kStepArbitraryCode) {
        if (size - at < 4) break;
        s.code = GetU32(data + at);
        at += 4;
      } else {
        // Here kind is below 12, so the index stays within the table.
        s.code = kIoctlCodes[kind];
      }
      if (size - at < 4) break;
      s.inLength = GetU16(data + at);
      s.outLength = GetU16(data + at + 2);
      at += 4;
      size_t n = std::min<size_t>(s.inLength, size - at);
      s.input.assign(data + at, data + at + n);
      at += n;
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

// Writes steps in the layout that DecodeIoctlSteps reads. A fault count above 3 is clipped to 3, a
// code found in the table is written as its index, any other code as kind 12 with its four bytes,
// and a name is cut to 255 bytes.
Bytes EncodeIoctlSteps(const std::vector<IoctlStep>& steps) {
  Bytes out;
  for (const IoctlStep& s : steps) {
    uint8_t op = 0;
    if (s.poolFaultAfter >= 0) op = (uint8_t)(kStepPoolFault | (std::min(s.poolFaultAfter, 3) << 5));
    if (s.kind == kIoctlReopen) {
      out.push_back(op | kStepReopen);
    } else if (s.kind == kIoctlFile) {
      out.push_back(op | (s.drive == 'A' ? kStepFileA : kStepFileC));
      out.push_back(s.user);
      size_t n = std::min<size_t>(s.name.size(), 255);
      out.push_back((uint8_t)n);
      out.insert(out.end(), s.name.begin(), s.name.begin() + (long)n);
    } else {
      const uint32_t* known = std::find(std::begin(kIoctlCodes), std::end(kIoctlCodes), s.code);
      uint8_t b[4];
      if (known != std::end(kIoctlCodes)) {
        out.push_back(op | (uint8_t)(known - kIoctlCodes));
      } else {
        out.push_back(op | kStepArbitraryCode);
        PutU32(b, s.code);
        out.insert(out.end(), b, b + 4);
      }
      PutU16(b, (uint16_t)s.inLength);
      PutU16(b + 2, (uint16_t)s.outLength);
      out.insert(out.end(), b, b + 4);
      // The sizes are stored as 16 bits, so only the input bytes that decoding would read back are
      // written.
      size_t n = std::min<size_t>(s.input.size(), (uint16_t)s.inLength);
      out.insert(out.end(), s.input.begin(), s.input.begin() + (long)n);
    }
  }
  return out;
}
