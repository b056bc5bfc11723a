// Diskette boot sector tests: the raw diskette layer, the pattern table, the
// clean boot sector (its bytes against its source, its BPB against the
// diskettes mkfs.fat makes, its code run from 0:7C00), every row of the cure
// table on diskettes of every format, the reports, and the hand-off from the
// walker and from kvscan.
//
// Diskettes are real FAT12 images made by mkfs.fat (with DOS's layout) and
// filled by mtools. A test infects one the way its virus would: the test
// pattern in the boot sector, and the original boot sector (or what the
// cure rebuilds it from) hidden where the virus keeps it. After a cure the
// boot sector must be the original or a clean sector for the format, no
// other sector may have changed, and mtools must read every file back as it
// was. (The copy a virus hid stays where it is: removing it is not the
// cure's business, so the mount check puts that sector back first.)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/le.h"
#include "common/records.h"
#include "cure/alerts.h"
#include "cure/boot.h"
#include "engine/dispatch.h"
#include "engine/status.h"
#include "engine/walker.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/rawdisk.h"
#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kSector = 512;
constexpr size_t kPatternAt = 400;   // where the tests plant a virus's pattern

// ---------------------------------------------------------------------------
// Diskettes

struct Format {
  const char* name;
  unsigned kb;
  int mediaType;
  int64_t cylinders, heads, spt;
  const char* mkfsLayout;   // DOS's layout, where mkfs.fat's own differs
};

const Format kFormats[] = {
    {"160K", 160, 10, 40, 1, 8, "-g 1/8 -s 1 -r 64 -M 0xFE"},
    {"180K", 180, 9, 40, 1, 9, "-g 1/9 -s 1 -r 64 -M 0xFC"},
    {"320K", 320, 8, 40, 2, 8, "-g 2/8 -s 2 -r 112 -M 0xFF"},
    {"360K", 360, 6, 40, 2, 9, ""},
    {"720K", 720, 5, 80, 2, 9, ""},
    {"1.2M", 1200, 1, 80, 2, 15, ""},
    {"1.44M", 1440, 2, 80, 2, 18, ""},
};
const Format& k144 = kFormats[6];
const Format& k720 = kFormats[4];
const Format k288 = {"2.88M", 2880, 3, 80, 2, 36, ""};

struct Address {
  int64_t head, cylinder, sector;
};

bool Exists(const Format& f, Address a) {
  return a.head >= 0 && a.head < f.heads && a.cylinder >= 0 && a.cylinder < f.cylinders && a.sector >= 1 &&
         a.sector <= f.spt;
}

size_t Offset(const Format& f, Address a) {
  return (size_t)(((a.cylinder * f.heads + a.head) * f.spt + a.sector - 1) * (int64_t)kSector);
}

Address LastSector(const Format& f) { return {f.heads - 1, f.cylinders - 1, f.spt}; }

// The files of every test diskette, and their bytes.
struct DisketteFile {
  const char* path;   // as mtools names it below the root
  size_t size;
};
const DisketteFile kFiles[] = {{"README.TXT", 300}, {"GAME.COM", 5000}, {"SUB/DATA.BIN", 3000}};

Bytes Content(const std::string& name, size_t size) {
  Bytes b(size);
  uint32_t x = 2166136261u;
  for (char c : name) x = (x ^ (uint8_t)c) * 16777619u;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    b[i] = (uint8_t)(x >> 16);
  }
  return b;
}

std::string MakeTempDir() {
  char tmpl[] = "/tmp/korvane-boot-XXXXXX";
  char* dir = mkdtemp(tmpl);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  return dir;
}

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char*)b.data(), (std::streamsize)b.size());
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes b((size_t)in.tellg());
  in.seekg(0);
  in.read((char*)b.data(), (std::streamsize)b.size());
  return b;
}

// Images are compared in one go (byte loops are slow in the sanitizer build).
bool SameAfterBootSector(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && std::memcmp(a.data() + kSector, b.data() + kSector, a.size() - kSector) == 0;
}

// mkfs.fat and fsck.fat live in /sbin, which a user's PATH may lack.
const std::string kWithSbin = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

void Run(const std::string& command) {
  CommandResult r = RunCommand(command);
  if (r.status != 0) throw std::runtime_error(command + ": " + r.out);
}

// A FAT12 image of the format: `first` (name, bytes) copied in first, so
// that they are the first root entries, then the test files.
Bytes MakeImage(const Format& f, const std::vector<std::pair<std::string, Bytes>>& first = {}) {
  std::string dir = MakeTempDir();
  std::string img = dir + "/disk.img";
  Run(kWithSbin + "mkfs.fat -C -F 12 -f 2 -R 1 -i 4B560001 --invariant " + std::string(f.mkfsLayout) + " " + img + " " +
      std::to_string(f.kb));
  auto copyIn = [&](const std::string& name, const Bytes& bytes) {
    std::string host = dir + "/f";
    WriteFile(host, bytes);
    Run("mcopy -i " + img + " " + host + " ::" + name);
  };
  for (const auto& [name, bytes] : first) copyIn(name, bytes);
  Run("mmd -i " + img + " ::SUB");
  for (const DisketteFile& file : kFiles) copyIn(file.path, Content(file.path, file.size));
  Bytes image = ReadFile(img);
  fs::remove_all(dir);
  if (image.size() != (size_t)f.kb * 1024) throw std::runtime_error("mkfs.fat made a wrong size");
  return image;
}

// One image per format, made once.
const Bytes& BaseImage(const Format& f) {
  static std::map<unsigned, Bytes> cache;
  auto it = cache.find(f.kb);
  if (it == cache.end()) it = cache.emplace(f.kb, MakeImage(f)).first;
  return it->second;
}

Bytes SectorOf(const Bytes& image, size_t offset = 0) {
  return Bytes(image.begin() + (long)offset, image.begin() + (long)(offset + kSector));
}

// True when all fsck.fat -n has to say is that the boot sector has a volume
// label (the clean sector's "TEST-FLOPPY") and the root directory none:
// systems take the label from the root directory, so that harms nothing.
bool OnlyTheLabelRemark(const std::string& out) {
  bool remark = false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("Label in boot sector is 'TEST-FLOPPY', but there is no volume label", 0) == 0) {
      remark = true;
      continue;
    }
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "  Auto-removing label from boot sector." ||
        line == "Leaving filesystem unchanged." || line.find(" files, ") != std::string::npos)
      continue;
    return false;
  }
  return remark;
}

// "" when mtools reads the image's file system and every test file back as
// written and fsck.fat finds nothing wrong; what went wrong otherwise.
std::string FilesIntact(const Bytes& image) {
  std::string dir = MakeTempDir();
  std::string img = dir + "/disk.img";
  WriteFile(img, image);
  fs::create_directories(dir + "/out");
  std::string problem;
  CommandResult r = RunCommand("mcopy -s -n -i " + img + " '::*' " + dir + "/out/");
  if (r.status != 0) problem = "mcopy: " + r.out;
  for (const DisketteFile& file : kFiles)
    if (problem.empty() && ReadFile(dir + "/out/" + file.path) != Content(file.path, file.size))
      problem = std::string(file.path) + " differs";
  if (problem.empty()) {
    r = RunCommand(kWithSbin + "fsck.fat -n " + img);
    if (r.status != 0 && !OnlyTheLabelRemark(r.out)) problem = "fsck.fat: " + r.out;
  }
  fs::remove_all(dir);
  return problem;
}

Bytes TestPattern(int i) {
  return {0x4B, 0x56, 0x42, (uint8_t)i, 0xE5, (uint8_t)(i ^ 0xFF), '-', 'T', 'E', 'S', 'T', '-'};
}

Bytes WithPattern(Bytes sector, int pattern, size_t at = kPatternAt) {
  Bytes p = TestPattern(pattern);
  std::copy(p.begin(), p.end(), sector.begin() + (long)at);
  return sector;
}

// A clean boot sector for the format whose image `original` mkfs.fat made:
// the clean image's code and names, QUELTAN's OEM name, and the BPB that
// DOS (and mkfs.fat, told the layout) gives the format.
void ExpectCleanSector(const Bytes& boot, const Bytes& original, const char* name1 = "IO      SYS",
                       const char* name2 = "MSDOS   SYS") {
  ASSERT_EQ(boot.size(), kSector);
  EXPECT_EQ(Bytes(boot.begin(), boot.begin() + 3), (Bytes{0xEB, 0x3C, 0x90}));
  EXPECT_EQ(std::string((const char*)&boot[3], 8), std::string("QUELTAN\0", 8));
  // bytes per sector to heads (11 to 27): the layout
  EXPECT_EQ(Bytes(boot.begin() + 11, boot.begin() + 28), Bytes(original.begin() + 11, original.begin() + 28))
      << "BPB differs from the diskette's";
  EXPECT_EQ(GetU32(&boot[28]), 0u);
  Bytes expected(kCleanBootImage, kCleanBootImage + kSector);
  std::memcpy(&expected[kSystemFileNameAt1], name1, 11);
  std::memcpy(&expected[kSystemFileNameAt2], name2, 11);
  EXPECT_EQ(Bytes(boot.begin() + 32, boot.end()), Bytes(expected.begin() + 32, expected.end()));
}

// ---------------------------------------------------------------------------
// Infections

// What a virus leaves on a diskette: its boot sector, the sectors it wrote
// elsewhere, and the boot sector a cure that finds them puts back.
struct Infection {
  Bytes boot;
  std::vector<std::pair<Address, Bytes>> hidden;
  Bytes restored;          // empty: only a clean boot sector cures it
  bool foundAgain = false; // the cure writes the infected sector back; the re-read gets the clean one
};

// How each virus of the cure table hides the original boot sector, on
// diskette f whose original boot sector is o. Where the virus chooses the
// place, the tests take the diskette's last sector (or the nearest the
// virus can name).
Infection Infect(int pattern, const Bytes& o, const Format& f) {
  Infection x;
  x.boot = o;
  x.restored = o;
  Bytes& b = x.boot;
  // The pattern goes where the cure rewrites the sector (the virus's own
  // code), clear of the bytes that lead the cure.
  size_t patternAt = kPatternAt;
  const Address last = LastSector(f);
  auto hide = [&](Address a, const Bytes& s) { x.hidden.push_back({a, s}); };
  switch (pattern) {
    // The original at a fixed address.
    case 1: case 7: case 32: case 34: case 54: case 59: case 60: case 62: case 63:
      hide({1, 0, 3}, o);
      break;
    case 39: hide({1, 39, 8}, o); break;
    case 64: hide({1, 39, 9}, o); break;
    // The row's sector is the boot sector itself.
    case 33: case 56:
      x.restored.clear();
      x.foundAgain = true;
      break;
    // The address in bytes of the infected sector.
    case 0: case 6:   // L1
      b[6] = (uint8_t)last.head, b[8] = (uint8_t)last.cylinder, b[7] = (uint8_t)last.sector;
      hide(last, o);
      break;
    case 8: {   // L2
      Address a{0, f.cylinders - 1, f.spt};
      b[30] = (uint8_t)a.cylinder, b[31] = (uint8_t)(a.sector - 7);
      hide(a, o);
      break;
    }
    case 61:   // L3
      b[6] = (uint8_t)last.head, b[5] = (uint8_t)last.cylinder, b[4] = (uint8_t)last.sector;
      hide(last, o);
      break;
    case 65:   // L4
      b[14] = (uint8_t)f.spt;
      hide({1, 0, f.spt}, o);
      break;
    case 53:   // L6
      b[9] = (uint8_t)(f.cylinders - 1), b[8] = (uint8_t)f.spt;
      hide({1, f.cylinders - 1, f.spt}, o);
      break;
    case 67:   // L7
      b[39] = (uint8_t)last.head, b[40] = (uint8_t)last.cylinder;
      hide({last.head, last.cylinder, 6}, o);
      break;
    case 69:   // L8
      b[64] = (uint8_t)(f.cylinders - 1);
      hide({1, f.cylinders - 1, 5}, o);
      break;
    case 71:   // L9
      b[110] = (uint8_t)last.head, b[109] = (uint8_t)last.cylinder, b[108] = (uint8_t)last.sector;
      hide(last, o);
      break;
    case 75:   // L10: a cylinder/sector word, 2 short, with the head above it
      PutU32(&b[77], (uint32_t)((last.head << 24) | (last.cylinder << 8) | last.sector) - 2);
      hide(last, o);
      break;
    case 78:   // L11
      b[176] = (uint8_t)last.head, b[4] = (uint8_t)last.cylinder, b[171] = (uint8_t)(last.sector + 1);
      hide(last, o);
      break;
    case 80:   // L12: by the media type
      hide({1, f.mediaType == 9 ? 39 : 79, f.mediaType}, o);
      break;
    case 91:   // L13: by the FAT size in the sector
      hide({1, 0, b[22] < 3 ? 3 : b[22] < 7 ? 5 : 14}, o);
      break;
    // Special cures.
    case 3: case 15:   // S1: the sector after the one named at 505, first track
      PutU32(&b[505], (uint32_t)(f.spt - 1));
      hide({0, 0, f.spt}, o);
      break;
    case 31:   // S5
      b[76] = (uint8_t)last.head, b[74] = (uint8_t)last.cylinder, b[73] = (uint8_t)last.sector;
      hide(last, o);
      break;
    case 57: {   // S4: the original on side 2, its code start overwritten
      Bytes moved = o;
      std::fill(moved.begin() + 62, moved.begin() + 145, 0xCC);
      hide({1, 0, 1}, moved);
      std::copy(kCleanBootImage + 62, kCleanBootImage + 145, x.restored.begin() + 62);
      break;
    }
    case 73: {   // S8: the jump at t[6], bytes 54 to 90 at t[8]
      Bytes t(kSector, 0);
      std::copy(o.begin(), o.begin() + 2, t.begin() + 6);
      std::copy(o.begin() + 54, o.begin() + 91, t.begin() + 8);
      b[0] = 0xE9, b[1] = 0x77;
      std::fill(b.begin() + 54, b.begin() + 91, 0x90);
      patternAt = 56;
      b[82] = (uint8_t)last.head, b[79] = (uint8_t)last.cylinder, b[78] = (uint8_t)last.sector;
      hide(last, t);
      break;
    }
    case 74: {   // S9: sector count lowered, bytes 62 to 102 encrypted
      Bytes t(kSector, 0);
      uint8_t k = 0x5A;
      t[70] = k;
      for (int i = 0; i <= 40; i++) {
        t[71 + i] = (uint8_t)(o[62 + i] ^ k);
        k = (uint8_t)((k << 1) | (k >> 7));
      }
      PutU32(&b[19], GetU32(&o[19]) - (uint32_t)f.mediaType);
      std::fill(b.begin() + 62, b.begin() + 103, 0x90);
      patternAt = 64;
      b[93] = (uint8_t)last.head, b[90] = (uint8_t)last.cylinder, b[89] = (uint8_t)last.sector;
      hide(last, t);
      break;
    }
    case 76: {   // S10: the address word at the sum of the values at 89 and 98
      PutU32(&b[89], 200);
      PutU32(&b[98], 100);
      PutU32(&b[300], (uint32_t)((last.head << 24) | (last.cylinder << 8) | (last.sector - 5)));
      hide(last, o);
      break;
    }
    case 79: {   // S12: the first 77 bytes, from the first cylinder
      Address a{f.heads - 1, 0, f.spt};
      std::fill(b.begin(), b.begin() + 77, 0x90);
      patternAt = 50;
      b[43] = (uint8_t)a.head, b[39] = (uint8_t)a.sector;
      Bytes t(kSector, 0x66);
      std::copy(o.begin(), o.begin() + 77, t.begin());
      hide(a, t);
      break;
    }
    case 82:   // S14
      b[12] = (uint8_t)f.spt;
      hide({1, 0, f.spt}, o);
      break;
    case 83:   // S15
      b[367] = (uint8_t)f.spt;
      hide({1, 0, f.spt}, o);
      break;
    case 86: {   // S17: inverted in sector 2
      Bytes inverted = o;
      for (uint8_t& c : inverted) c = (uint8_t)~c;
      hide({0, 0, 2}, inverted);
      break;
    }
    case 90:   // S18: side 2, the sector named at offset 3
      PutU32(&b[3], (uint32_t)f.spt);
      hide({1, 0, f.spt}, o);
      break;
    // Cures that end in a clean sector on every diskette: on the fixed disk
    // (S2, S7, S11), a clean sector by design (S3, S16, the clean-sector
    // rows), nothing to put back (S6, S13), sector 0.
    case 55: case 72: case 77: case 58: case 84: case 68: case 81:
    case 70: case 85: case 87: case 66: case 88: case 89: case 92:
      x.restored.clear();
      break;
    default:
      throw std::runtime_error("no infection for pattern " + std::to_string(pattern));
  }
  x.boot = WithPattern(x.boot, pattern, patternAt);
  for (const auto& [a, s] : x.hidden)
    if (!Exists(f, a)) x.restored.clear();   // not on this diskette: the cure fails
  return x;
}

// The 52 patterns with a cure row.
const int kCurable[] = {0,  1,  3,  6,  7,  8,  15, 31, 32, 33, 34, 39, 53, 54, 55, 56, 57, 58,
                        59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76,
                        77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92};

// ---------------------------------------------------------------------------
// The fixture: drive A: with an image; results seen by the boot observer.

struct Seen {
  BootOutcome outcome;
  std::string virus;
  std::string action;
};
std::vector<Seen> gSeen;

void RecordBootEvent(const BootEvent& e) { gSeen.push_back({e.outcome, e.virusName, e.actionText}); }

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UnscrambleBootPatterns(BootPatternKey());
    SetCureEnabled(true);
    ClearStatusOutbox();
    m.ClearMessages();
    gSeen.clear();
    SetBootObserver(RecordBootEvent);
    image = m.root() + "/A.IMG";
    MapDrive('A', kDriveRemovable, m.AddDrive('A', kDriveRemovable), "", image);
  }
  void TearDown() override {
    SetBootObserver(nullptr);
    SetCureEnabled(true);
    FaultReset();
    chdir("/");   // a walk leaves the process in the machine, which goes
  }
  void Put(const Bytes& b) const { WriteFile(image, b); }
  Bytes Get() const { return ReadFile(image); }

  // Writes an infected copy of `original` and returns it.
  Bytes Plant(const Bytes& original, const Format& f, const Infection& x) const {
    Bytes img = original;
    std::memcpy(img.data(), x.boot.data(), kSector);
    for (const auto& [a, s] : x.hidden)
      if (Exists(f, a)) std::memcpy(img.data() + Offset(f, a), s.data(), kSector);
    Put(img);
    return img;
  }

  std::vector<BootOutcome> Outcomes() const {
    std::vector<BootOutcome> o;
    for (const Seen& s : gSeen) o.push_back(s.outcome);
    return o;
  }

  TempMachine m;
  std::string image;
};

// ---------------------------------------------------------------------------
// Patterns

TEST(BootPatterns, NamesOrderAndTheTestBytesOnceUnscrambled) {
  std::span<const BootPattern> t = BootPatternTable();
  ASSERT_EQ(t.size(), 93u);
  const std::pair<int, const char*> names[] = {
      {0, "C Brain"}, {1, "PC Stoned"}, {3, "Ping Pong B"}, {15, "Ping Pong"}, {7, "Print Screen"},
      {32, "Print Screen"}, {53, "India"}, {79, "Welcomeb/Beijing"}, {84, "Da'Boys"}, {90, "PrintScreen"},
      {92, "Compat"}};
  for (const auto& [i, name] : names) EXPECT_STREQ(t[i].name, name) << i;
  UnscrambleBootPatterns(BootPatternKey());
  UnscrambleBootPatterns(BootPatternKey());   // once only: a second call changes nothing
  for (int i = 0; i < kBootPatternCount; i++) {
    ASSERT_EQ(t[i].length, 12) << i;
    EXPECT_EQ(Bytes(t[i].bytes, t[i].bytes + 12), TestPattern(i)) << i;
  }
}

TEST(BootPatterns, NoPatternIsStoredPlainInTheProgram) {
  // The program's data holds them XORed with the key: the plain bytes of
  // a pattern must not stand in the built library.
  Bytes lib = ReadFile(std::string(KORVANE_BIN_DIR) + "/../libkvcore.a");
  ASSERT_FALSE(lib.empty());
  Bytes p = TestPattern(1);
  EXPECT_EQ(std::search(lib.begin(), lib.end(), p.begin(), p.end()), lib.end());
}

// ---------------------------------------------------------------------------
// The clean image

TEST(CleanBootImage, IsWhatItsSourceAssemblesTo) {
  std::string dir = MakeTempDir();
  CommandResult r = RunCommand("nasm -f bin -o " + dir + "/boot.bin " + KORVANE_SOURCE_DIR +
                               "/cure/bootcode/cleanboot.asm");
  ASSERT_EQ(r.status, 0) << r.out;
  Bytes assembled = ReadFile(dir + "/boot.bin");
  fs::remove_all(dir);
  EXPECT_EQ(assembled, Bytes(kCleanBootImage, kCleanBootImage + kSector))
      << "cure/bootcode/mkimage.sh writes the bytes anew";
  EXPECT_EQ(std::string((const char*)&kCleanBootImage[kSystemFileNameAt1], 22), "IO      SYSMSDOS   SYS");
  EXPECT_EQ(kCleanBootImage[510], 0x55);
  EXPECT_EQ(kCleanBootImage[511], 0xAA);
  const char message[] = "\r\nNon-System disk or disk error\r\nReplace and press any key when ready\r\n";
  EXPECT_NE(std::search(kCleanBootImage, kCleanBootImage + kSector, message, message + sizeof message - 1),
            kCleanBootImage + kSector);
}

// ---------------------------------------------------------------------------
// Raw access

TEST_F(BootTest, GeometryComesFromTheImageSize) {
  struct Case {
    uint64_t bytes;
    int media;   // 0: not a diskette
    uint32_t cylinders, heads, spt;
  };
  const Case cases[] = {
      {163840, 10, 40, 1, 8},   {184320, 9, 40, 1, 9},    {327680, 8, 40, 2, 8},
      {368640, 6, 40, 2, 9},    {737280, 5, 80, 2, 9},    {1228800, 1, 80, 2, 15},
      {1474560, 2, 80, 2, 18},  {2949120, 3, 80, 2, 36},  {0, 0, 0, 0, 0},
      {512, 0, 0, 0, 0},        {1474048, 0, 0, 0, 0},    {1475072, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Put({});
    ASSERT_EQ(truncate(image.c_str(), (off_t)c.bytes), 0);
    DiskGeometry g{};
    EXPECT_EQ(GetDiskGeometry(0, &g), c.media != 0);
    EXPECT_EQ(GetMediaType(0), c.media);
    if (c.media) {
      EXPECT_EQ(g.cylinders, c.cylinders);
      EXPECT_EQ(g.tracksPerCylinder, c.heads);
      EXPECT_EQ(g.sectorsPerTrack, c.spt);
      EXPECT_EQ(g.bytesPerSector, 512u);
    }
  }
}

TEST_F(BootTest, AddressesOutsideTheDisketteAreRefused) {
  Bytes img(368640);   // 360 KB: 40 cylinders, 2 heads, 9 sectors
  for (size_t i = 0; i < img.size(); i++) img[i] = (uint8_t)(i / kSector);
  Put(img);
  struct Case {
    uint32_t head, cylinder, sector, count;
    size_t buffer;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, 1, 1, 512, true},     {1, 39, 9, 1, 512, true},   // first and last
      {0, 0, 9, 2, 1024, true},                                  // on into the next track
      {0, 0, 0, 1, 512, false},    {0, 0, 10, 1, 512, false},    // sector out of the track
      {2, 0, 1, 1, 512, false},    {0, 40, 1, 1, 512, false},    // head, cylinder
      {1, 39, 9, 2, 1024, false},                                // past the last sector
      {0, 0, 1, 0, 512, false},    {0, 0, 1, 2, 1023, false},    // no sectors; buffer too small
      {0xFFFFFFFF, 0, 1, 1, 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.head << "/" << c.cylinder << "/" << c.sector << " x" << c.count);
    Bytes buf(c.buffer, 0xEE);
    ASSERT_EQ(ReadWriteSectors(kRawRead, 0, c.head, c.cylinder, c.sector, c.count, buf), c.ok);
    if (c.ok) {
      size_t first = ((size_t)c.cylinder * 2 + c.head) * 9 + c.sector - 1;
      EXPECT_EQ(buf[0], (uint8_t)first);
      EXPECT_EQ(buf[c.count * kSector - 1], (uint8_t)(first + c.count - 1));
    }
  }
  // A write lands at its own position and nowhere else.
  Bytes sector(kSector, 0xA7);
  ASSERT_TRUE(ReadWriteSectors(kRawWrite, 0, 1, 2, 3, 1, sector));
  Bytes after = Get();
  const size_t at = ((2 * 2 + 1) * 9 + 3 - 1) * kSector;
  EXPECT_EQ(SectorOf(after, at), sector);
  std::copy(img.begin() + (long)at, img.begin() + (long)(at + kSector), after.begin() + (long)at);
  EXPECT_EQ(after, img);
}

TEST_F(BootTest, DrivesWithoutARawDeviceReadNothing) {
  Put(BaseImage(k144));
  Bytes buf(kSector);
  // Only A: and B: have raw access, and only with an image.
  MapDrive('C', kDriveFixed, m.AddDrive('C'), "", image);
  EXPECT_FALSE(ReadWriteSectors(kRawRead, 2, 0, 0, 1, 1, buf));
  EXPECT_FALSE(ReadWriteSectors(kRawRead, -1, 0, 0, 1, 1, buf));
  EXPECT_FALSE(ReadWriteSectors(kRawRead, 1, 0, 0, 1, 1, buf));   // B: unmapped
  EXPECT_FALSE(HasRawDevice(1));
  m.AddDrive('B', kDriveRemovable);
  EXPECT_FALSE(HasRawDevice(1));
  EXPECT_EQ(GetMediaType(1), 0);
  EXPECT_EQ(ScanBootSector(1), 0);
  EXPECT_TRUE(gSeen.empty());
  EXPECT_TRUE(ReadWriteSectors(kRawRead, 0, 0, 0, 1, 1, buf));
  // A device that is neither a file nor a block device is not opened (a
  // FIFO would hold the read forever).
  std::string fifo = m.root() + "/FIFO";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  MapDrive('B', kDriveRemovable, m.AddDrive('B', kDriveRemovable), "", fifo);
  EXPECT_EQ(GetMediaType(1), 0);
  EXPECT_FALSE(ReadWriteSectors(kRawRead, 1, 0, 0, 1, 1, buf));
  MapDrive('B', kDriveRemovable, m.AddDrive('B', kDriveRemovable), "", m.root());
  EXPECT_EQ(GetMediaType(1), 0);
}

TEST(RawDiskConfig, ARelativeImageIsTheMachineDirectorys) {
  TempMachine m;
  fs::create_directories(m.root() + "/floppy");
  std::ofstream(m.root() + "/drives.conf") << "A: removable " << m.root() << "/floppy image=disk/A.IMG\n";
  fs::create_directories(m.root() + "/disk");
  WriteFile(m.root() + "/disk/A.IMG", Bytes(737280, 0));
  std::string err;
  ASSERT_TRUE(MachineOpen(m.root().c_str(), &err)) << err;
  ASSERT_NE(FindDrive('A'), nullptr);
  EXPECT_EQ(FindDrive('A')->image, m.root() + "/disk/A.IMG");
  // Still found once a walk has moved the current directory.
  ASSERT_TRUE(PlatSetCurrentDirectory("A:\\"));
  EXPECT_EQ(GetMediaType(0), 5);
  ASSERT_EQ(chdir("/"), 0);
}

// ---------------------------------------------------------------------------
// The clean sector for every format

TEST_F(BootTest, ACleanSectorFitsEveryFormatAndItsSystemFiles) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    const Bytes& original = BaseImage(f);
    Put(original);
    ASSERT_TRUE(CreateCleanBootSector(0));
    Bytes cured = Get();
    ExpectCleanSector(SectorOf(cured), original);
    EXPECT_TRUE(SameAfterBootSector(cured, original));
    EXPECT_EQ(FilesIntact(cured), "");
  }
}

TEST_F(BootTest, TheSystemFilesFirstInTheRootNameTheCleanSector) {
  struct Case {
    const Format* format;
    const char* first;
    const char* second;
    const char* name1;
    const char* name2;
  };
  const Case cases[] = {
      {&k144, "IO.SYS", "MSDOS.SYS", "IO      SYS", "MSDOS   SYS"},
      {&k720, "IBMBIO.COM", "IBMDOS.COM", "IBMBIO  COM", "IBMDOS  COM"},
      {&kFormats[0], "IBMBIO.COM", "IBMDOS.COM", "IBMBIO  COM", "IBMDOS  COM"},
      {&kFormats[5], "IBMBIO.COM", "IBMDOS.COM", "IBMBIO  COM", "IBMDOS  COM"},
      // Not a pair the loader knows, or in the wrong order: the default names.
      {&k144, "IBMBIO.COM", "MSDOS.SYS", "IO      SYS", "MSDOS   SYS"},
      {&k720, "IBMDOS.COM", "IBMBIO.COM", "IO      SYS", "MSDOS   SYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format->name) + " " + c.first + " " + c.second);
    Bytes original = MakeImage(*c.format, {{c.first, Bytes(2000, 0x11)}, {c.second, Bytes(1000, 0x22)}});
    Put(original);
    ASSERT_TRUE(CreateCleanBootSector(0));
    ExpectCleanSector(SectorOf(Get()), original, c.name1, c.name2);
  }
}

// ---------------------------------------------------------------------------
// Every cure on every format

TEST_F(BootTest, EveryCureRowRepairsEveryFormat) {
  for (const Format& f : kFormats) {
    const Bytes& original = BaseImage(f);
    const Bytes o = SectorOf(original);
    for (int pattern : kCurable) {
      SCOPED_TRACE(testing::Message() << f.name << ", pattern " << pattern << " ("
                                      << BootPatternTable()[pattern].name << ")");
      gSeen.clear();
      Infection x = Infect(pattern, o, f);
      Bytes infected = Plant(original, f, x);
      ASSERT_EQ(ScanBootSector(0), 1);
      Bytes cured = Get();
      EXPECT_TRUE(SameAfterBootSector(cured, infected)) << "a sector besides the boot sector changed";
      const Bytes boot = SectorOf(cured);
      std::vector<BootOutcome> expected(x.foundAgain ? 2 : 1, kBootRemoved);
      EXPECT_EQ(Outcomes(), expected);
      for (const Seen& s : gSeen) {
        EXPECT_EQ(s.virus, BootPatternTable()[pattern].name);
        EXPECT_EQ(s.action, "Virus Removed Successfully");
      }
      if (!x.restored.empty()) {
        EXPECT_EQ(boot, x.restored);
      } else {
        ExpectCleanSector(boot, original);
      }
      // The file system, read with the boot sector the cure left.
      if (boot != SectorOf(original)) {
        Bytes readable = original;
        std::memcpy(readable.data(), boot.data(), kSector);
        EXPECT_EQ(FilesIntact(readable), "");
      }
    }
  }
}

TEST_F(BootTest, APatternWithoutACureIsReportedAndLeftAlone) {
  const Bytes& original = BaseImage(k144);
  for (int pattern = 0; pattern < kBootPatternCount; pattern++) {
    if (std::find(std::begin(kCurable), std::end(kCurable), pattern) != std::end(kCurable)) continue;
    SCOPED_TRACE(pattern);
    gSeen.clear();
    Bytes infected = original;
    Bytes boot = WithPattern(SectorOf(original), pattern);
    std::copy(boot.begin(), boot.end(), infected.begin());
    Put(infected);
    EXPECT_EQ(ScanBootSector(0), 1);
    EXPECT_EQ(Get(), infected);
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].outcome, kBootNoVaccine);
    EXPECT_EQ(gSeen[0].virus, BootPatternTable()[pattern].name);
    EXPECT_EQ(gSeen[0].action, "Vaccine not available for this virus.");
  }
}

// ---------------------------------------------------------------------------
// The rules of a scan

TEST_F(BootTest, AVirusFoundAgainAfterItsCureGetsACleanSector) {
  const Bytes& original = BaseImage(k144);
  Bytes o = SectorOf(original);
  Infection x = Infect(1, o, k144);   // PC Stoned: the original at 1/0/3 ...
  x.hidden[0].second = WithPattern(o, 1, 100);   // ... is infected too
  Plant(original, k144, x);
  EXPECT_EQ(ScanBootSector(0), 1);
  EXPECT_EQ(Outcomes(), (std::vector<BootOutcome>{kBootRemoved, kBootRemoved}));
  ExpectCleanSector(SectorOf(Get()), original);
}

TEST_F(BootTest, ARestoredSectorMustBeABootSectorForTheDiskette) {
  // What PC Stoned's row reads from 1/0/3 is put on the boot sector only
  // when this diskette can be read with it; anything else would leave a
  // diskette that no system reads, so the clean sector goes there instead.
  const Bytes& original = BaseImage(k144);
  Bytes o = SectorOf(original);
  Bytes noSignature = o;
  noSignature[510] = 0;
  Bytes otherFormat = SectorOf(BaseImage(k720));
  Bytes badLayout = o;
  PutU16(&badLayout[22], 2000);   // FATs larger than the diskette
  const std::pair<const char*, Bytes> cases[] = {
      {"zeros", Bytes(kSector, 0)}, {"no signature", noSignature}, {"a 720 KB sector", otherFormat},
      {"FATs past the end", badLayout}};
  for (const auto& [what, moved] : cases) {
    SCOPED_TRACE(what);
    gSeen.clear();
    Infection x = Infect(1, o, k144);
    x.hidden[0].second = moved;
    Plant(original, k144, x);
    EXPECT_EQ(ScanBootSector(0), 1);
    EXPECT_EQ(Outcomes(), std::vector<BootOutcome>{kBootRemoved});
    ExpectCleanSector(SectorOf(Get()), original);
  }
}

TEST_F(BootTest, SpecialCuresWhoseSavedDataDoesNotHoldUpGiveACleanSector) {
  const Bytes& original = BaseImage(k144);
  const Bytes o = SectorOf(original);
  struct Case {
    const char* what;
    int pattern;
    void (*spoil)(Infection* x);
  };
  const Case cases[] = {
      {"Predator: the inverted copy's tail differs", 86,
       [](Infection* x) { x->hidden[0].second[500] ^= 0xFF; }},
      {"Boot Attacher: the address word past the sector's end", 76,
       [](Infection* x) { PutU32(&x->boot[89], 410); }},
      {"Boot Attacher: offsets that wrap around 32 bits", 76,
       [](Infection* x) { PutU32(&x->boot[89], 0xFFFFFFF0u); PutU32(&x->boot[98], 0x20); }},
      {"Ping Pong: a sector number that wraps to 0", 15,
       [](Infection* x) { PutU32(&x->boot[505], 0xFFFFFFFFu); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gSeen.clear();
    Infection x = Infect(c.pattern, o, k144);
    c.spoil(&x);
    Plant(original, k144, x);
    EXPECT_EQ(ScanBootSector(0), 1);
    EXPECT_EQ(Outcomes(), std::vector<BootOutcome>{kBootRemoved});
    ExpectCleanSector(SectorOf(Get()), original);
  }
}

TEST_F(BootTest, PairedPatternsAreReportedOnce) {
  const Bytes& original = BaseImage(k144);
  Bytes o = SectorOf(original);
  const std::pair<int, int> pairs[] = {{3, 15}, {7, 32}};
  for (bool cure : {true, false}) {
    for (const auto& [first, second] : pairs) {
      SCOPED_TRACE(testing::Message() << first << "/" << second << (cure ? " cured" : " not cured"));
      gSeen.clear();
      SetCureEnabled(cure);
      Infection x = Infect(first, o, k144);
      x.boot = WithPattern(x.boot, second, 430);
      Plant(original, k144, x);
      EXPECT_EQ(ScanBootSector(0), 1);
      ASSERT_EQ(gSeen.size(), 1u);
      EXPECT_EQ(gSeen[0].virus, BootPatternTable()[first].name);
      EXPECT_EQ(gSeen[0].outcome, cure ? kBootRemoved : kBootDetected);
      if (cure) {
        EXPECT_EQ(SectorOf(Get()), o);
      }
    }
  }
}

TEST_F(BootTest, CuresThatUndoEachOtherEndAfterAFewPasses) {
  // PC Stoned's original (1/0/3) carries C Brain, whose original (L1)
  // carries PC Stoned again: each cure brings the other virus back.
  const Bytes& original = BaseImage(k144);
  Bytes o = SectorOf(original);
  Infection stoned = Infect(1, o, k144);
  Infection brain = Infect(0, o, k144);
  stoned.hidden[0].second = brain.boot;
  brain.hidden[0].second = stoned.boot;
  Bytes img = Plant(original, k144, stoned);
  const auto& [at, sector] = brain.hidden[0];
  std::copy(sector.begin(), sector.end(), img.begin() + (long)Offset(k144, at));
  Put(img);
  EXPECT_EQ(ScanBootSector(0), 1);
  EXPECT_GE(gSeen.size(), 3u);
  EXPECT_LE(gSeen.size(), 10u);
}

TEST_F(BootTest, NoCureWritesNothing) {
  const Bytes& original = BaseImage(k144);
  Bytes o = SectorOf(original);
  SetCureEnabled(false);
  Infection x = Infect(1, o, k144);
  x.boot = WithPattern(x.boot, 2, 430);   // and Yale, which has no cure
  Bytes infected = Plant(original, k144, x);
  EXPECT_EQ(ScanBootSector(0), 1);
  EXPECT_EQ(Get(), infected);
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[0].virus, "PC Stoned");
  EXPECT_EQ(gSeen[1].virus, "Yale");
  for (const Seen& s : gSeen) EXPECT_EQ(s.outcome, kBootDetected);
  EXPECT_EQ(m.Messages().size(), 2u);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(BootTest, FailedCuresLeaveTheSectorAndSayWhy) {
  struct Case {
    const Format* format;
    int pattern;
    int writeFaults;    // writes made to fail
    const char* action;
  };
  const Case cases[] = {
      // No clean sector for 2.88 MB diskettes.
      {&k288, 70, 0, "Error: Diskette format not supported. "},
      // 4744Boot's own cure names its failure, and finds nothing here.
      {&k288, 74, 0, "Error: Virus not removed "},
      // The cure, then the clean sector, cannot be written.
      {&k144, 1, 2, "Error: Unable to write the diskette. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format->name << ", pattern " << c.pattern);
    gSeen.clear();
    FaultReset();
    Bytes original = c.format == &k288 ? MakeImage(k288) : BaseImage(*c.format);
    Infection x = Infect(c.pattern, SectorOf(original), *c.format);
    if (c.pattern == 74) {
      x.hidden.clear();
      x.boot[89] = 0;   // the encrypted bytes are nowhere
    }
    Bytes infected = Plant(original, *c.format, x);
    if (c.writeFaults) FaultArm(kFaultWrite, 0, c.writeFaults);
    EXPECT_EQ(ScanBootSector(0), 1);
    EXPECT_EQ(Get(), infected);
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].outcome, kBootCureFailed);
    EXPECT_EQ(gSeen[0].action, c.action);
    ASSERT_FALSE(StatusOutbox().empty());
    EXPECT_STREQ(StatusOutbox().back().currentAction, c.action);
  }
}

TEST_F(BootTest, AnUnreadableDisketteEndsTheCheckQuietly) {
  Put(Bytes(1000, 0));   // no diskette size
  EXPECT_EQ(ScanBootSector(0), 0);
  EXPECT_EQ(Outcomes(), std::vector<BootOutcome>{kBootUnreadable});
  gSeen.clear();
  Put(WithPattern(BaseImage(k144), 1));
  FaultArm(kFaultRead, 0, 1);
  EXPECT_EQ(ScanBootSector(0), 0);
  EXPECT_EQ(Outcomes(), std::vector<BootOutcome>{kBootUnreadable});
  EXPECT_EQ(m.Messages().size(), 0u);
}

// ---------------------------------------------------------------------------
// Reports

TEST_F(BootTest, TheConsoleAndTheAlertAreTold) {
  const Bytes& original = BaseImage(k144);
  Plant(original, k144, Infect(1, SectorOf(original), k144));
  ASSERT_EQ(ScanBootSector(0), 1);
  auto out = StatusOutbox();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_STREQ(out[0].currentFile, "A:\\");
  EXPECT_STREQ(out[0].currentVirus, "");
  const StatusLine& s = out[1];
  EXPECT_STREQ(s.currentFile, "A:\\");
  EXPECT_STREQ(s.currentVirus, "PC Stoned");
  EXPECT_STREQ(s.currentAction, "Virus Removed Successfully");
  EXPECT_STREQ(s.currentUser, "System");
  EXPECT_EQ(std::strlen(s.currentTime), 21u);
  EXPECT_STREQ(s.lastVirus, "PC Stoned");
  EXPECT_STREQ(s.lastFile, "A:\\");
  EXPECT_STREQ(s.lastUser, "System");
  EXPECT_STREQ(s.lastAction, "Virus Removed Successfully");
  std::vector<std::string> sent = m.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "Boot sector of drive A\nInfected by PC Stoned virus.");
}

// ---------------------------------------------------------------------------
// The walker's hand-off

TEST_F(BootTest, OnlyDisketteDrivesHaveTheirBootSectorChecked) {
  const Bytes& original = BaseImage(k144);
  Bytes infected = Plant(original, k144, Infect(1, SectorOf(original), k144));
  // A fixed drive is never checked, even with an image beside it.
  MapDrive('C', kDriveFixed, m.AddDrive('C'), "", image);
  ASSERT_EQ(ScanPath("C:\\"), kWalkDone);
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(Get(), infected);
  // B: is; its boot sector first, then its files.
  m.Write("A:\\X.COM", Bytes(64, 0x90));
  UnmapDrive('A');
  MapDrive('B', kDriveRemovable, m.root() + "/drive_A", "", image);
  ClearStatusOutbox();
  ASSERT_EQ(ScanPath("B:\\"), kWalkDone);
  EXPECT_EQ(Outcomes(), std::vector<BootOutcome>{kBootRemoved});
  EXPECT_EQ(SectorOf(Get()), SectorOf(original));
  ASSERT_GE(StatusOutbox().size(), 3u);
  EXPECT_STREQ(StatusOutbox()[0].currentFile, "B:\\");
  EXPECT_STREQ(StatusOutbox().back().currentFile, "B:\\X.COM");
}

// ---------------------------------------------------------------------------
// The clean sector's code, run from 0:7C00

struct BootRun {
  std::string end;        // key, reboot, loaded, error
  std::string screen;     // as JSON writes it
  std::string memory;     // hex of what was loaded at 0000:0700
  long cx = -1, dx = -1, bx = -1;
  std::string raw;
};

std::string JsonText(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\": \"");
  if (at == std::string::npos) return "";
  at += key.size() + 5;
  std::string v;
  for (; at < json.size() && json[at] != '"'; at++) {
    if (json[at] == '\\' && at + 1 < json.size()) v += json[at++];
    v += json[at];
  }
  return v;
}

long JsonNumber(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\": ");
  return at == std::string::npos ? -1 : std::stol(json.substr(at + key.size() + 4));
}

BootRun RunBootCode(const std::string& image, const std::string& options = "") {
  CommandResult r = RunCommand(std::string("/usr/bin/python3 ") + KORVANE_SOURCE_DIR + "/tests/boot_sim.py " +
                               image + " " + options);
  BootRun run;
  run.raw = r.out;
  if (r.status != 0) return run;
  run.end = JsonText(r.out, "end");
  run.screen = JsonText(r.out, "screen");
  run.memory = JsonText(r.out, "memory");
  run.cx = JsonNumber(r.out, "cx");
  run.dx = JsonNumber(r.out, "dx");
  run.bx = JsonNumber(r.out, "bx");
  return run;
}

std::string Hex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

const char kShownMessage[] = "\\r\\nNon-System disk or disk error\\r\\nReplace and press any key when ready\\r\\n";

TEST_F(BootTest, TheCleanSectorLoadsTheSystemFileOnEveryFormat) {
  Bytes io = Content("IO.SYS", 4000);
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    Bytes original = MakeImage(f, {{"IO.SYS", io}, {"MSDOS.SYS", Content("MSDOS.SYS", 700)}});
    Plant(original, f, Infect(70, SectorOf(original), f));   // AntiCMOS: a clean sector
    ASSERT_EQ(ScanBootSector(0), 1);
    BootRun run = RunBootCode(image);
    ASSERT_EQ(run.end, "loaded") << run.raw;
    EXPECT_EQ(run.memory, Hex(Bytes(io.begin(), io.begin() + 1536)));
    const Bytes& b = original;
    const long dataSector = GetU16(&b[14]) + b[16] * GetU16(&b[22]) + GetU16(&b[17]) * 32 / 512;
    EXPECT_EQ(run.cx >> 8, b[21]);   // the media byte
    EXPECT_EQ(run.dx & 0xFF, 0);     // the drive it was started from
    EXPECT_EQ(run.bx, dataSector);
  }
}

TEST_F(BootTest, TheCleanSectorShowsItsMessageWithoutSystemFiles) {
  Bytes ibm = MakeImage(k720, {{"IBMBIO.COM", Content("IBMBIO", 3000)}, {"IBMDOS.COM", Content("IBMDOS", 900)}});
  Bytes late = MakeImage(k144, {{"README.1ST", Bytes(10, 1)}, {"IO.SYS", Content("IO.SYS", 3000)},
                                {"MSDOS.SYS", Content("MSDOS.SYS", 700)}});
  struct Case {
    const char* what;
    const Bytes* original;
    const Format* format;
    const char* options;
    const char* end;
  };
  const Case cases[] = {
      {"no system files", &BaseImage(k144), &k144, "", "key"},
      {"IBMBIO.COM and IBMDOS.COM", &ibm, &k720, "", "loaded"},
      {"system files not first", &late, &k144, "", "key"},
      {"the BIOS cannot read", &ibm, &k720, "--disk-error", "key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plant(*c.original, *c.format, Infect(70, SectorOf(*c.original), *c.format));
    ASSERT_EQ(ScanBootSector(0), 1);
    BootRun run = RunBootCode(image, c.options);
    EXPECT_EQ(run.end, c.end) << run.raw;
    if (std::string(c.end) == "key") {
      EXPECT_EQ(run.screen, kShownMessage);
    }
  }
}

// ---------------------------------------------------------------------------
// kvscan

class BootKvscanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(m.root() + "/drives.conf") << "A: removable " << m.root() << "/floppy image=A.IMG\n";
    fs::create_directories(m.root() + "/floppy");
    image = m.root() + "/A.IMG";
    original = BaseImage(k144);
    infected = original;
    Bytes boot = WithPattern(SectorOf(original), 1);
    std::copy(boot.begin(), boot.end(), infected.begin());
    std::copy(original.begin(), original.begin() + kSector, infected.begin() + (long)Offset(k144, {1, 0, 3}));
    WriteFile(image, infected);
  }
  CommandResult Kvscan(const std::string& args) {
    return RunCommand(std::string(KORVANE_BIN_DIR) + "/kvscan --machine " + m.root() + " " + args);
  }
  TempMachine m;
  std::string image;
  Bytes original, infected;
};

TEST_F(BootKvscanTest, ReportsAndCuresTheBootSectorInTextAndJson) {
  CommandResult r = Kvscan("--json 'A:\\'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "{\"event\":\"boot\",\"drive\":\"A:\",\"virus\":\"PC Stoned\",\"action\":\"Virus Removed Successfully\"}");
  EXPECT_EQ(SectorOf(ReadFile(image)), SectorOf(original));
  WriteFile(image, infected);
  r = Kvscan("'A:\\'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "A: boot sector: PC Stoned: Virus Removed Successfully");
  // Clean now: exit status 0.
  r = Kvscan("'A:\\'");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(BootKvscanTest, NoCureLeavesTheImageByteForByte) {
  CommandResult r = Kvscan("--no-cure 'A:\\'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "A: boot sector: PC Stoned: detected");
  EXPECT_EQ(ReadFile(image), infected);
  r = Kvscan("--no-cure --json 'A:\\'");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "{\"event\":\"boot\",\"drive\":\"A:\",\"virus\":\"PC Stoned\",\"action\":\"Detected\"}");
  EXPECT_EQ(ReadFile(image), infected);
}

TEST_F(BootKvscanTest, AnUnreadableImageIsNotedAndTheFilesAreScanned) {
  WriteFile(image, Bytes(1000, 0));
  CommandResult r = Kvscan("'A:\\'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("kvscan: A: the boot sector cannot be read"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Total files"), std::string::npos);
}

}  // namespace
