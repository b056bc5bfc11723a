// fuzzseeds: writes the seed corpus of one fuzz target.
//
//   fuzzseeds TARGET OUTDIR
//
// Every seed is made by the project's own generators (the samples' hosts,
// infections and documents, the database builder, the configuration
// writer) or by Korvane itself (the integrity files it records for the
// integrity target's tree, the clean boot sector it writes), so nothing
// binary is kept in the repository and the seeds follow the formats as
// they change. TARGET is one of database, scan, macro, boot, config,
// integrity, console, ioctl.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "common/config.h"
#include "common/ioctl.h"
#include "common/le.h"
#include "common/records.h"
#include "ctldrv/kvdrv.h"
#include "cure/boot.h"
#include "engine/integrity.h"
#include "engine/virus_db.h"
#include "engine/walker.h"
#include "fuzz/harness.h"
#include "platform/files.h"
#include "service/online/online.h"

namespace fs = std::filesystem;

namespace {

fs::path gOut;
int gWritten;

void Seed(const std::string& name, const Bytes& bytes) {
  if (!WriteHostFile((gOut / name).string(), bytes)) {
    std::fprintf(stderr, "fuzzseeds: cannot write %s\n", (gOut / name).c_str());
    std::exit(1);
  }
  gWritten++;
}

void DatabaseSeeds() {
  Seed("shipped.ctl", BuildDatabaseFromSource(ShippedSource()));
  Seed("operations.ctl", OperationDatabase());
  Seed("curable.ctl", IntegrityDatabase());
  Seed("empty.ctl", BuildDatabase(CtlDatabase{}));
}

void ScanSeeds() {
  for (const auto& [name, bytes] : ProgramSeeds()) Seed(name, bytes);
  NamedFiles docs = DocumentSeeds();
  if (!docs.empty()) Seed(docs.front().first, docs.front().second);
}

void MacroSeeds() {
  for (const auto& [name, bytes] : DocumentSeeds()) Seed(name, bytes);
}

// A clean boot sector for a 1.44 MB diskette, as Korvane writes it; then
// each pattern planted in it, over a diskette whose other sectors are the
// clean sector (what the cures look for where a virus hid the original),
// or the first entries of a system diskette's root directory.
void BootSeeds(TempMachine& m) {
  const std::string image = m.root() + "/SEED.IMG";
  MapDrive('A', kDriveRemovable, m.Host("A:\\"), "", image);
  if (!WriteHostFile(image, Bytes(kImageBytes, 0)) || !CreateCleanBootSector(0)) {
    std::fprintf(stderr, "fuzzseeds: no clean boot sector\n");
    std::exit(1);
  }
  Bytes clean = ReadHostFile(image);
  clean.resize(kBootSectorBytes);
  Bytes directory(kBootSectorBytes, 0);
  std::memcpy(&directory[0], "IO      SYS", 11);
  std::memcpy(&directory[32], "MSDOS   SYS", 11);
  Seed("clean", Concat(clean, clean));
  std::span<const BootPattern> patterns = BootPatternTable();
  for (size_t i = 0; i < patterns.size(); i++) {
    Bytes infected = clean;
    std::memcpy(&infected[400], patterns[i].bytes, patterns[i].length);
    Seed("pattern" + std::to_string(i), Concat(infected, clean));
    if (i % 8 == 0) Seed("system" + std::to_string(i), Concat(infected, directory));
  }
}

void ConfigSeeds() {
  Seed("shipped.ini", ReadHostFile(KORVANE_SOURCE_DIR "/data/QUELTAN.INI"));
  // One of each list, written as the console writes it.
  gConfigFlavor = kConfigConsole;
  ResetConfig();
  AddSkipDirectory("C:\\GAMES", 1, 0, 1);
  AddSkipDirectory("C:\\TEMP\\A.VERY.LONG.DIRECTORY.NAME.OF.FORTY", 0, 1, 0);
  AddFileSpec("*.BIN");
  AddFileSpec("GAME?.*");
  AddAuthorizedUser("OPERATOR");
  std::snprintf(gConfig.reportFileName, sizeof gConfig.reportFileName, "D:\\LOGS\\KV.LOG");
  gConfig.sizeLimitInKB = 250;
  const char kWritten[] = "C:\\QUELTAN\\SEED.INI";
  if (!WriteConfigTo(kWritten)) std::exit(1);
  Seed("lists.ini", ReadHostFile(PlatHostPath(kWritten)));
  ResetConfig();
  gConfigFlavor = kConfigService;
}

Bytes ReadIntegrityFiles(TempMachine& m) {
  IntegrityFiles f;
  f.imp = m.Read("C:\\KVNET.IMP");
  f.ort = m.Read("C:\\KVNET.ORT");
  f.ant = m.Read("C:\\KVNET.ANT");
  return JoinIntegrityInput(f);
}

// The files Korvane records for the tree before it changed, and after a
// scan of the changed tree; and the first as a drive left dirty.
void IntegritySeeds(TempMachine& m) {
  m.Write("C:\\QUELTAN\\INTEGRITY.CTL", IntegrityDatabase());
  const char* failure = nullptr;
  if (!LoadVirusDatabaseFrom("C:\\QUELTAN\\INTEGRITY.CTL", &failure) || !OpenIntegrityStateFile()) std::exit(1);
  WriteTree(m, IntegrityTree(false));
  ScanPath("C:\\");
  Bytes before = ReadIntegrityFiles(m);
  Seed("recorded", before);
  before[1] |= 0x80;
  Seed("recorded-dirty", before);
  WriteTree(m, IntegrityTree(true));
  ScanPath("C:\\");
  Seed("rescanned", ReadIntegrityFiles(m));
  CloseIntegrityStateFile();
  FreeVirusDatabase();
}

Bytes Command(int32_t code, const char* text) {
  ConsoleCommand c{};
  c.code = code;
  std::snprintf(c.text, sizeof c.text, "%s", text);
  Bytes b(kConsoleCommandSize);
  EncodeConsoleCommand(c, b.data());
  return b;
}

void ConsoleSeeds() {
  Seed("scan-c", Command(kCommandScanPath, "C:\\"));
  Seed("scan-dir", Command(kCommandScanPath, "C:\\GAMES\\TOOLS"));
  Seed("scan-a", Command(kCommandScanPath, "A:\\"));
  Seed("reread", Command(kCommandReadConfig, ""));
  Seed("goodbye-scan", Concat(Command(kCommandConsoleClosing, ""), Command(kCommandScanPath, "C:\\")));
  Seed("scan-stop", Concat(Command(kCommandScanPath, "C:\\"), Command(kCommandStopScan, "")));
  Bytes all = Command(kCommandScanPath, "C:\\");
  for (const Bytes& b : {Command(kCommandScanPath, "A:\\DISK"), Command(kCommandReadConfig, ""),
                         Command(kCommandConsoleClosing, ""), Command(kCommandScanPath, "C:\\GAMES"),
                         Command(kCommandStopScan, "")})
    all = Concat(all, b);
  Seed("sequence", all);
  Seed("part", Bytes(all.begin(), all.begin() + 400));
}

// A control request as the service sends it: the 500-byte output buffer,
// the events' own buffer for a read.
IoctlStep Request(uint32_t code, const Bytes& input = {}) {
  IoctlStep s;
  s.code = code;
  s.input = input;
  s.inLength = (uint32_t)input.size();
  s.outLength = code == IOCTL_KORV_READ_EVENTS ? (uint32_t)kEventBufferSize : kIoctlOutputSize;
  return s;
}

IoctlStep Mask(uint32_t code, uint32_t mask) {
  Bytes b(4);
  PutU32(b.data(), mask);
  return Request(code, b);
}

// A file of a drive opened and closed by user 1000 + user.
IoctlStep File(char drive, const std::string& name, uint8_t user = 0) {
  IoctlStep s;
  s.kind = kIoctlFile;
  s.drive = drive;
  s.name = name;
  s.user = user;
  return s;
}

IoctlStep Reopen() {
  IoctlStep s;
  s.kind = kIoctlReopen;
  return s;
}

IoctlStep OpenFile(const std::string& name) {
  Bytes b(name.begin(), name.end());
  b.push_back(0);
  return Request(IOCTL_KORV_SET_OPEN_FILE, b);
}

// The service's life with the driver: the start (hook the fixed drives,
// empty the store, reset the filter, filter on), online polls that read
// events and name the file being scanned, a console command between the
// filter switched off and on, and the stop (empty the store, filter off,
// close); then the start of a service that finds the driver running. And
// the requests the driver must refuse.
void IoctlSeeds() {
  constexpr uint32_t kFixed = 1u << 2;   // C:
  const std::vector<IoctlStep> start = {Mask(IOCTL_KORV_HOOK_DRIVES, kFixed), Mask(IOCTL_KORV_CLEAR_STORE, kFixed),
                                        Request(IOCTL_KORV_RESET_FILTER), Request(IOCTL_KORV_FILTER_ON)};
  const std::vector<IoctlStep> poll = {
      File('C', "GAMES\\PLAY.COM", 1),       File('C', "GAMES\\PLAY.COM", 1), File('C', "DOCS\\README.TXT", 2),
      File('C', "TOOLS\\EDIT.EXE", 3),       Request(IOCTL_KORV_READ_EVENTS), OpenFile("C:\\GAMES\\PLAY.COM"),
      File('C', "GAMES\\PLAY.COM"),          Request(IOCTL_KORV_CLEAR_OPEN_FILE), OpenFile("C:\\TOOLS\\EDIT.EXE"),
      Request(IOCTL_KORV_CLEAR_OPEN_FILE),    Request(IOCTL_KORV_READ_EVENTS),   Request(IOCTL_KORV_READ_EVENTS)};
  const std::vector<IoctlStep> command = {Request(IOCTL_KORV_FILTER_OFF), File('C', "WORD\\LETTER.DOC", 4),
                                          Request(IOCTL_KORV_FILTER_ON), File('C', "WORD\\NORMAL.DOT", 4),
                                          Request(IOCTL_KORV_READ_EVENTS)};
  const std::vector<IoctlStep> stop = {Mask(IOCTL_KORV_CLEAR_STORE, kFixed), Request(IOCTL_KORV_FILTER_OFF),
                                       Reopen(), Request(IOCTL_KORV_FILTER_ON)};
  auto join = [](std::initializer_list<std::vector<IoctlStep>> parts) {
    std::vector<IoctlStep> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  Seed("start", EncodeIoctlSteps(start));
  Seed("service", EncodeIoctlSteps(join({start, poll, command, poll, stop, poll})));

  // Enough events for several blocks, read back block by block.
  std::vector<IoctlStep> many = start;
  for (int i = 0; i < 60; i++) many.push_back(File('C', "F" + std::to_string(i) + ".COM", (uint8_t)i));
  for (int i = 0; i < 4; i++) many.push_back(Request(IOCTL_KORV_READ_EVENTS));
  Seed("blocks", EncodeIoctlSteps(many));

  // Both drives hooked, events on each, a long name, the store cleared, an
  // unload prepared; an allocation failing in a read.
  std::vector<IoctlStep> drives = {Mask(IOCTL_KORV_HOOK_DRIVES, (1u << 0) | kFixed), Request(IOCTL_KORV_FILTER_ON),
                                   File('A', "DISK\\SETUP.EXE"), File('C', std::string(250, 'L') + ".COM"),
                                   Request(IOCTL_KORV_READ_EVENTS), File('A', "GAME.OVL"),
                                   Mask(IOCTL_KORV_HOOK_DRIVES, 1u << 0), File('C', "GONE.COM"),
                                   Request(IOCTL_KORV_READ_EVENTS), Request(IOCTL_KORV_CLEAR_STORE),
                                   Request(IOCTL_KORV_PREPARE_UNLOAD), File('A', "LATE.COM")};
  IoctlStep failing = Request(IOCTL_KORV_READ_EVENTS);
  failing.poolFaultAfter = 0;
  drives.insert(drives.begin() + 4, failing);
  Seed("drives", EncodeIoctlSteps(drives));

  // What the driver refuses: a mask of 3 bytes, a read one byte short, the
  // buffered code of function 2, unknown codes; and an open file name
  // without its terminator.
  IoctlStep shortMask = Mask(IOCTL_KORV_HOOK_DRIVES, kFixed);
  shortMask.input.resize(3);
  shortMask.inLength = 3;
  IoctlStep shortRead = Request(IOCTL_KORV_READ_EVENTS);
  shortRead.outLength = kStoreRecordBytes - 1;
  IoctlStep unterminated = Request(IOCTL_KORV_SET_OPEN_FILE, Bytes(320, 'N'));
  Seed("refused", EncodeIoctlSteps(join({start, {File('C', "X.COM"), shortMask, shortRead, Request(0x83000008),
                                                 Request(0x83000024), Request(0xFFFFFFFF), unterminated,
                                                 Request(IOCTL_KORV_READ_EVENTS)}})));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: fuzzseeds TARGET OUTDIR\n");
    return 2;
  }
  const std::string target = argv[1];
  std::error_code ec;
  fs::create_directories(argv[2], ec);
  gOut = fs::absolute(argv[2], ec);   // the scans change the working directory
  TempMachine& m = FuzzSetUp();
  if (target == "database") DatabaseSeeds();
  else if (target == "scan") ScanSeeds();
  else if (target == "macro") MacroSeeds();
  else if (target == "boot") BootSeeds(m);
  else if (target == "config") ConfigSeeds();
  else if (target == "integrity") IntegritySeeds(m);
  else if (target == "console") ConsoleSeeds();
  else if (target == "ioctl") IoctlSeeds();
  else {
    std::fprintf(stderr, "fuzzseeds: no target %s\n", target.c_str());
    return 2;
  }
  std::printf("fuzzseeds: %d seeds of %s in %s\n", gWritten, target.c_str(), gOut.c_str());
  return 0;
}
