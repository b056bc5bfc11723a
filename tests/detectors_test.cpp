// The special detectors of encrypting viruses, end to end through scan
// dispatch: every virus found in every kind of program and variant of its
// decryption loop and cleaned back to its host, byte for byte; Necropolis
// reported as a vaccination error with the file left alone; layers, the
// bound on repeated cures, failed cures, curing switched off; and hostile
// files (short, cut off, random, damaged samples) that must never crash,
// never read outside the file, never change a file without saying so.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/config.h"
#include "cure/alerts.h"
#include "engine/decoder.h"
#include "engine/detectors.h"
#include "engine/dispatch.h"
#include "engine/file_scanner.h"
#include "engine/target_file.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "tests/fixtures/fixtures.h"
#include "tools/samplegen/encrypted.h"
#include "tools/samplegen/infections.h"

namespace {

struct Event {
  ScanEventKind kind;
  std::string virus;
  std::string action;
};
std::vector<Event> gEvents;

void Observe(const ScanEvent& e) { gEvents.push_back({e.kind, e.virusName, e.actionText}); }

// A fault armed when a detection is recorded, so that it hits the cure.
FaultKind gCureFault;
int gCureFaultSkip;
void ObserveAndArm(const ScanEvent& e) {
  Observe(e);
  if (e.kind == kEventDetected) FaultArm(gCureFault, gCureFaultSkip, 1);
}

class DetectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.AddDrive('C');
    PlatCreateDirectory("C:\\QUELTAN");
    PlatCreateDirectory("C:\\S");
    FaultReset();
    saved = gConfig;
    std::strcpy(gConfig.reportFileName, "C:\\QUELTAN\\QUELTAN.LOG");
    gConfig.generateReport = 1;
    PlatSetTestClock(880634153);
    // A database whose one signature no sample carries: the signature pass
    // runs on every file and finds nothing.
    m.Write("C:\\QUELTAN\\QUELTAN.CTL", BuildDatabaseFromSource("virus 1 \"Nothing\"\n  sig 0F 0B 0F 0B 0F 0B com 0\n"));
    const char* failure = nullptr;
    ASSERT_TRUE(LoadVirusDatabaseFrom("C:\\QUELTAN\\QUELTAN.CTL", &failure));
    Counters() = ScanCounters{};
    ClearStatusOutbox();
    m.ClearMessages();
    SetScanObserver(Observe);
    SetCureEnabled(true);
    gEvents.clear();
  }
  void TearDown() override {
    FaultReset();
    SetScanObserver(nullptr);
    SetCureEnabled(true);
    FreeVirusDatabase();
    gConfig = saved;
    PlatSetTestClock(-1);
  }
  // Writes the file as C:\S\name and scans it the way the walker does.
  void Scan(const std::string& name, const Bytes& file) {
    m.Write("C:\\S\\" + name, file);
    Rescan(name);
  }
  void Rescan(const std::string& name) {
    gEvents.clear();
    ASSERT_TRUE(PlatSetCurrentDirectory("C:\\S"));
    std::snprintf(Request().directory, kNameMax, "C:\\S");
    std::snprintf(Request().displayName, kNameMax, "C:\\S\\%s", name.c_str());
    DispatchFile(name.c_str(), true);
  }
  Bytes Read(const std::string& name) { return m.Read("C:\\S\\" + name); }
  int Count(ScanEventKind kind) {
    int n = 0;
    for (const Event& e : gEvents) n += e.kind == kind;
    return n;
  }
  TempMachine m;
  Config saved;
};

std::string FileName(const EncryptedVirus& row, bool mz) { return std::string(row.file) + (mz ? ".EXE" : ".COM"); }

// ---------------------------------------------------------------------------
// Round trips

// Every virus, every kind of program it infects, every variant of its loop:
// found under its name and cleaned back to the host (Necropolis: reported
// as a vaccination error, the file as it was).
TEST_F(DetectorsTest, EverySampleIsFoundAndCleanedBackToItsHost) {
  int samples = 0;
  for (const EncryptedVirus& row : kEncryptedVirusTable) {
    for (bool mz : {false, true}) {
      if (!(row.kinds & (mz ? kEncMz : kEncCom))) continue;
      Bytes host = EncryptedHost(row, mz, mz ? kExeHostText : kComHostText);
      for (int v = 0; v < row.variants; v++) {
        SCOPED_TRACE(std::string(row.name) + (mz ? " MZ" : " COM") + " variant " + std::to_string(v));
        EncryptedSample s;
        ASSERT_TRUE(BuildEncryptedSample(row, host, mz, v, &s));
        if (s.cured) {
          ASSERT_NE(s.file, s.expected);
        }
        Counters() = ScanCounters{};
        std::string name = FileName(row, mz);
        Scan(name, s.file);
        ASSERT_GE(gEvents.size(), 2u);
        EXPECT_EQ(gEvents[0].kind, kEventDetected);
        EXPECT_EQ(gEvents[0].virus, row.name);
        EXPECT_EQ(Read(name), s.expected);
        EXPECT_EQ(Counters().infected, 1);
        if (s.cured) {
          EXPECT_EQ(gEvents[1].kind, kEventCured);
          EXPECT_EQ(gEvents[1].action, "File is cleaned");
          EXPECT_EQ(gEvents.size(), 2u);
          EXPECT_FALSE(Verdict().notClean);
          EXPECT_EQ(Counters().cleaned, 1);
          EXPECT_EQ(s.restoresHost, s.expected == host);
        } else {
          EXPECT_EQ(gEvents[1].kind, kEventFailed);
          EXPECT_EQ(gEvents[1].action, "Vaccination Error : File is corrupt.");
          EXPECT_TRUE(Verdict().notClean);
          EXPECT_EQ(Counters().cleaned, 0);
        }
        samples++;
      }
    }
  }
  EXPECT_GT(samples, 0);
}

// Hosts of every size: a sample that the builder can make (the virus needs
// its entry point and pointers in a 64 KB segment) is found and cleaned.
TEST_F(DetectorsTest, SamplesOnLargerHostsAreFoundAndCleaned) {
  int built = 0;
  for (const EncryptedVirus& row : kEncryptedVirusTable)
    for (bool mz : {false, true}) {
      if (!(row.kinds & (mz ? kEncMz : kEncCom))) continue;
      for (size_t size : {(size_t)5000, (size_t)40000, (size_t)61000, (size_t)150000}) {
        if (!mz && size > 61000) continue;
        SCOPED_TRACE(std::string(row.name) + (mz ? " MZ " : " COM ") + std::to_string(size));
        Bytes host = EncryptedHost(row, mz, "large");
        host.resize(size, 0x90);
        if (mz) FixMzSize(&host);
        EncryptedSample s;
        if (!BuildEncryptedSample(row, host, mz, 0, &s)) continue;
        built++;
        Scan(FileName(row, mz), s.file);
        ASSERT_FALSE(gEvents.empty());
        EXPECT_EQ(gEvents[0].virus, row.name);
        EXPECT_EQ(Read(FileName(row, mz)), s.expected);
      }
    }
  EXPECT_GT(built, 0);
}

// The clean hosts, and the programs the cures leave, draw no detection.
TEST_F(DetectorsTest, CleanHostsAreNotDetected) {
  for (const EncryptedVirus& row : kEncryptedVirusTable)
    for (bool mz : {false, true}) {
      SCOPED_TRACE(row.name);
      Bytes host = EncryptedHost(row, mz, "a clean host");
      Scan(FileName(row, mz), host);
      EXPECT_TRUE(gEvents.empty());
      EXPECT_EQ(Read(FileName(row, mz)), host);
    }
  EXPECT_EQ(Counters().infected, 0);
}

// The report and the console hear of a special detection as of any other:
// the virus name, the detection record, the result line.
TEST_F(DetectorsTest, ACureIsReportedUnderTheVirusName) {
  const EncryptedVirus& row = *FindEncryptedVirus("SysLock2232");
  EncryptedSample s;
  ASSERT_TRUE(BuildEncryptedSample(row, EncryptedHost(row, true, "report"), true, 0, &s));
  Scan("LOCK.EXE", s.file);
  Bytes log = m.Read("C:\\QUELTAN\\QUELTAN.LOG");
  std::string text(log.begin(), log.end());
  EXPECT_NE(text.find("File   : C:\\S\\LOCK.EXE\r\r\nVirus  : SysLock2232\r\r\nStatus : Infection"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Result : File is cleaned."), std::string::npos) << text;
  ASSERT_FALSE(StatusOutbox().empty());
  EXPECT_STREQ(StatusOutbox().back().currentVirus, "SysLock2232");
  EXPECT_STREQ(StatusOutbox().back().currentAction, "File is cleaned");
  std::vector<std::string> sent = m.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "Detected SysLock2232 Virus !.\nFile Name   : C:\\S\\LOCK.EXE\nAction Taken : File is cleaned");
}

TEST_F(DetectorsTest, NecropolisIsAVaccinationErrorInTheLog) {
  const EncryptedVirus& row = *FindEncryptedVirus("Necropolis.1963");
  EncryptedSample s;
  ASSERT_TRUE(BuildEncryptedSample(row, EncryptedHost(row, false, "n"), false, 0, &s));
  Scan("NECRO.COM", s.file);
  Bytes log = m.Read("C:\\QUELTAN\\QUELTAN.LOG");
  std::string text(log.begin(), log.end());
  EXPECT_NE(text.find("Virus  : Necropolis.1963\r\r\nStatus : Infection\r\r\nResult : Vaccination error."),
            std::string::npos)
      << text;
  ASSERT_FALSE(StatusOutbox().empty());
  EXPECT_STREQ(StatusOutbox().back().currentAction, "Vaccination Error : File is corrupt.");
  EXPECT_EQ(Read("NECRO.COM"), s.file);
}

// ---------------------------------------------------------------------------
// Layers and the bound

// A sample built over another sample: the outer virus first, then the one
// below, then the host.
TEST_F(DetectorsTest, TwoLayersAreCleanedOneAfterTheOther) {
  const EncryptedVirus& inner = *FindEncryptedVirus("V2P6");
  const EncryptedVirus& outer = *FindEncryptedVirus("DoomsDay.715");
  Bytes host = EncryptedHost(inner, false, "layers");
  EncryptedSample a, b;
  ASSERT_TRUE(BuildEncryptedSample(inner, host, false, 1, &a));
  ASSERT_TRUE(BuildEncryptedSample(outer, a.file, false, 0, &b));
  Scan("TWO.COM", b.file);
  EXPECT_EQ(Read("TWO.COM"), host);
  ASSERT_EQ(gEvents.size(), 4u);
  EXPECT_EQ(gEvents[0].virus, "DoomsDay.715");
  EXPECT_EQ(gEvents[2].virus, "V2P6");
  EXPECT_EQ(Count(kEventCured), 2);
  EXPECT_EQ(Counters().infected, 1);
  EXPECT_EQ(Counters().cleaned, 1);
  EXPECT_FALSE(Verdict().notClean);
}

// A file that a detector keeps curing: fifty cures in a row end the file as
// not clean; one layer fewer is cleaned completely.
TEST_F(DetectorsTest, FiftyCuresInARowEndTheFileAsNotClean) {
  const EncryptedVirus& row = *FindEncryptedVirus("DoomsDay.733");
  Bytes host = EncryptedHost(row, false, "onion");
  std::vector<Bytes> layers = {host};
  for (int i = 0; i < 51; i++) {
    EncryptedSample s;
    ASSERT_TRUE(BuildEncryptedSample(row, layers.back(), false, i % 3, &s));
    layers.push_back(s.file);
  }
  Scan("ONION.COM", layers[51]);
  EXPECT_EQ(Count(kEventCured), 50);
  EXPECT_EQ(Read("ONION.COM"), layers[1]);
  EXPECT_TRUE(Verdict().notClean);
  EXPECT_EQ(Counters().infected, 1);
  EXPECT_EQ(Counters().cleaned, 0);

  Counters() = ScanCounters{};
  Scan("FIFTY.COM", layers[50]);
  EXPECT_EQ(Count(kEventCured), 50);
  EXPECT_EQ(Read("FIFTY.COM"), host);
  EXPECT_FALSE(Verdict().notClean);
  EXPECT_EQ(Counters().cleaned, 1);
}

// ---------------------------------------------------------------------------
// Failures and curing off

// A write or a cut that fails in the middle of a cure puts the file back
// byte for byte, and the detection is reported as a vaccination error.
TEST_F(DetectorsTest, AFailedCureLeavesTheFileAsItWas) {
  struct Case {
    const char* virus;
    bool mz;
    FaultKind fault;
    int skip;
  } const kCases[] = {
      {"One-Half", true, kFaultWrite, 3},         // after some of the ten pieces
      {"One-Half", false, kFaultSetLength, 0},    // the final cut
      {"Haifa", true, kFaultWrite, 0},            // the header
      {"SysLock3551.E", false, kFaultWrite, 0},   // the start
      {"HareKrsna.7786", true, kFaultRead, 2},    // reading the saved fields (after the copy kept)
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.virus) + (c.mz ? " MZ" : " COM"));
    const EncryptedVirus& row = *FindEncryptedVirus(c.virus);
    EncryptedSample s;
    ASSERT_TRUE(BuildEncryptedSample(row, EncryptedHost(row, c.mz, "fails"), c.mz, 0, &s));
    m.Write("C:\\S\\FAIL.EXE", s.file);
    FaultReset();
    gCureFault = c.fault;
    gCureFaultSkip = c.skip;
    SetScanObserver(ObserveAndArm);
    Rescan("FAIL.EXE");
    SetScanObserver(Observe);
    FaultReset();
    EXPECT_EQ(Read("FAIL.EXE"), s.file);
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[0].virus, c.virus);
    EXPECT_EQ(gEvents[1].action, "Vaccination Error : File is corrupt.");
    EXPECT_TRUE(Verdict().notClean);
  }
}

TEST_F(DetectorsTest, AFileThatCannotBeReopenedForCleaningIsAVaccinationError) {
  const EncryptedVirus& row = *FindEncryptedVirus("Tequila");
  EncryptedSample s;
  ASSERT_TRUE(BuildEncryptedSample(row, EncryptedHost(row, true, "x"), true, 0, &s));
  m.Write("C:\\S\\TEQ.EXE", s.file);
  gCureFault = kFaultOpen;
  gCureFaultSkip = 0;
  SetScanObserver(ObserveAndArm);
  Rescan("TEQ.EXE");
  SetScanObserver(Observe);
  FaultReset();
  EXPECT_EQ(Read("TEQ.EXE"), s.file);
  ASSERT_EQ(gEvents.size(), 2u);
  EXPECT_EQ(gEvents[1].action, "Vaccination Error : File is corrupt.");
}

// A read-only program is cleaned and stays read-only.
TEST_F(DetectorsTest, AReadOnlyProgramIsCleanedAndKeepsItsAttributes) {
  const EncryptedVirus& row = *FindEncryptedVirus("Maltese_Amoeba");
  EncryptedSample s;
  ASSERT_TRUE(BuildEncryptedSample(row, EncryptedHost(row, true, "ro"), true, 1, &s));
  m.Write("C:\\S\\RO.EXE", s.file);
  ASSERT_TRUE(PlatSetAttributes("C:\\S\\RO.EXE", kAttrReadOnly | kAttrHidden));
  Rescan("RO.EXE");
  EXPECT_EQ(Read("RO.EXE"), s.expected);
  EXPECT_EQ(PlatGetAttributes("C:\\S\\RO.EXE") & (kAttrReadOnly | kAttrHidden), kAttrReadOnly | kAttrHidden);
}

// With curing off every detection is recorded and no file is changed.
TEST_F(DetectorsTest, WithCuringOffDetectionsAreRecordedAndFilesUntouched) {
  SetCureEnabled(false);
  for (const char* virus : {"One-Half", "NoFrills.Dudley", "Predator2448", "DoomsDay.733"}) {
    const EncryptedVirus& row = *FindEncryptedVirus(virus);
    bool mz = row.kinds & kEncMz;
    EncryptedSample s;
    ASSERT_TRUE(BuildEncryptedSample(row, EncryptedHost(row, mz, "off"), mz, 0, &s));
    Counters() = ScanCounters{};
    Scan(FileName(row, mz), s.file);
    EXPECT_EQ(Read(FileName(row, mz)), s.file) << virus;
    ASSERT_EQ(gEvents.size(), 1u) << virus;
    EXPECT_EQ(gEvents[0].kind, kEventDetected);
    EXPECT_EQ(gEvents[0].virus, virus);
    EXPECT_TRUE(Verdict().notClean);
    EXPECT_EQ(Counters().infected, 1);
    EXPECT_EQ(Counters().cleaned, 0);
  }
}

// ---------------------------------------------------------------------------
// The searches

// The detectors' searches skip FindInstruction where a walk through the
// instructions from the entry point shows it cannot succeed: they must
// answer as FindInstruction does, from the entry point, from the steps of
// that walk and from anywhere else, near the end of the file and away from
// it, with jumpMode on and off.
TEST_F(DetectorsTest, SearchesAgreeWithFindInstruction) {
  static const uint8_t kAlphabet[] = {0xB8, 0xB9, 0xBA, 0xBE, 0xBF, 0x81, 0xC0, 0xC3, 0xC7, 0x30, 0x97, 0x2E,
                                      0x80, 0x35, 0x75, 0xE2, 0xE9, 0xEB, 0x00, 0x14, 0x17, 0x31, 0x0F, 0xD5,
                                      0x0A, 0x90, 0x06, 0x26, 0x8B, 0x36};
  static const int kKinds[] = {1, 2, 3, 4, 0x00, 0x2E, 0x30, 0x31, 0x35, 0x75, 0x80, 0xB8, 0xB9, 0xBF, 0xE2};
  uint32_t seed = 99;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (uint32_t)(seed >> 16);
  };
  int compared = 0;
  for (int file = 0; file < 300; file++) {
    size_t n = file % 3 == 0 ? 4 + next() % 150 : 200 + next() % 900;
    Bytes f(n);
    // Rare jumps make long walks, common ones short walks.
    int jumps = file % 2 ? 1 : 12;
    for (uint8_t& c : f) {
      c = next() % 4 ? kAlphabet[next() % sizeof kAlphabet] : (uint8_t)next();
      if ((c == 0xE9 || c == 0xEB) && (int)(next() % 12) >= jumps) c = 0x90;
    }
    if (file % 5 == 0 && n > 8) {   // a jump at offset 0: the entry lies further on
      f[0] = 0xEB;
      f[1] = (uint8_t)(next() % (n - 2 < 120 ? n - 2 : 120));
    }
    m.Write("C:\\S\\W.COM", f);
    ASSERT_TRUE(PlatSetCurrentDirectory("C:\\S"));
    TargetFile* tf = ScannerFile();
    ASSERT_NE(OpenTargetFile("W.COM", kModeScan, tf), kNoFile);
    ASSERT_GE(LocateEntryPoint(), 0);
    BeginDetectorPass();
    int32_t entry = Layout()->entryOffset;
    // Positions: the entry point, the instructions after it, and others.
    std::vector<int64_t> starts = {entry};
    for (int32_t i = entry; i < entry + 120 && i < (int32_t)n;) {
      InstructionInfo info;
      DecodeInstruction(f.data() + i, n - (size_t)i, &info);
      i += info.length;
      starts.push_back(i);
    }
    starts.push_back(next() % n);
    for (bool jumpMode : {true, false}) {
      bool was = SetJumpMode(jumpMode);
      for (int64_t pos : starts)
        for (int kind : kKinds) {
          int32_t a = -7, b = -7;
          int32_t got = FindFrom(pos, kind, &a);
          PlatSeek(tf->handle, pos, kSeekBegin);
          int32_t want = pos < (int64_t)n ? FindInstruction(kind, &b) : -1;
          ASSERT_EQ(got, want) << "file " << file << " pos " << pos << " kind " << kind << " jumpMode " << jumpMode;
          if (want >= 0) {
            EXPECT_EQ(a, b);
          }
          compared++;
        }
      SetJumpMode(was);
    }
    CloseTargetFile("W.COM", tf);
  }
  EXPECT_GT(compared, 0);
}

// ---------------------------------------------------------------------------
// Hostile files

// The scan must never crash or read outside the file (the sanitizer build
// checks), never hang, and never change a file without reporting a cure.
class HostileFiles : public DetectorsTest {
 protected:
  void Check(const std::string& what, const Bytes& file) {
    Scan("H.COM", file);
    Bytes after = Read("H.COM");
    if (after != file) {
      EXPECT_GT(Count(kEventCured), 0) << what << ": changed without a cure";
    }
    if (Count(kEventCured) > 0) {
      EXPECT_LT(after.size(), file.size()) << what;
    }
  }
  uint32_t seed = 12345;
  uint8_t Next() {
    seed = seed * 1103515245u + 12345u;
    return (uint8_t)(seed >> 16);
  }
  Bytes RandomBytes(size_t n) {
    Bytes b(n);
    for (uint8_t& c : b) c = Next();
    return b;
  }
};

// Files too short for any detector, and short files that start the way the
// detectors' programs do (an MZ header, a jump at offset 0).
TEST_F(HostileFiles, ShortFiles) {
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 23u, 24u, 27u, 28u, 29u, 64u, 100u, 300u}) {
    for (int form = 0; form < 4; form++) {
      Bytes f = RandomBytes(n);
      if (form == 1 && n >= 2) f[0] = 'M', f[1] = 'Z';
      if (form == 2) f[0] = 0xE9;
      if (form == 3) f[0] = 0xEB;
      Check("short " + std::to_string(n) + " form " + std::to_string(form), f);
    }
  }
}

// Every sample cut short at many lengths: nothing outside the file is read,
// and a cure either fits the bytes that are there or leaves the file alone.
TEST_F(HostileFiles, TruncatedSamples) {
  for (const EncryptedVirus& row : kEncryptedVirusTable)
    for (bool mz : {false, true}) {
      if (!(row.kinds & (mz ? kEncMz : kEncCom))) continue;
      EncryptedSample s;
      ASSERT_TRUE(BuildEncryptedSample(row, EncryptedHost(row, mz, "cut"), mz, 0, &s));
      for (size_t n = 1; n < s.file.size(); n += 1 + s.file.size() / 23)
        Check(std::string(row.name) + " cut to " + std::to_string(n), Bytes(s.file.begin(), s.file.begin() + n));
      // Also cut just before the end, where the tails of the bodies are.
      for (size_t back = 1; back < 40 && back < s.file.size(); back += 7)
        Check(std::string(row.name) + " less " + std::to_string(back),
              Bytes(s.file.begin(), s.file.end() - (std::ptrdiff_t)back));
    }
}

// Random programs of many sizes, MZ headers with fields anywhere, starts
// with jumps anywhere: nothing found, nothing changed.
TEST_F(HostileFiles, RandomFiles) {
  for (int i = 0; i < 60; i++) {
    size_t n = 8 + (size_t)Next() * 64 + Next();
    Bytes f = RandomBytes(n);
    if (i % 3 == 1) f[0] = 'M', f[1] = 'Z';
    if (i % 3 == 2) f[0] = i % 2 ? 0xE9 : 0xEB;
    Check("random " + std::to_string(i), f);
    EXPECT_TRUE(gEvents.empty()) << "random " << i;
  }
}

// Samples with bytes changed at random: keys, pointers, counts and lengths
// that point anywhere.
TEST_F(HostileFiles, DamagedSamples) {
  for (const EncryptedVirus& row : kEncryptedVirusTable)
    for (bool mz : {false, true}) {
      if (!(row.kinds & (mz ? kEncMz : kEncCom))) continue;
      EncryptedSample s;
      ASSERT_TRUE(BuildEncryptedSample(row, EncryptedHost(row, mz, "damaged"), mz, 0, &s));
      for (int k = 0; k < 6; k++) {
        Bytes f = s.file;
        for (int j = 0; j < 8; j++) {
          size_t at = ((size_t)Next() << 8 | Next()) % f.size();
          // Damage the places detectors read: the start, the header, the loop, the end.
          if (j % 4 == 0) at %= 32;
          if (j % 4 == 1) at = f.size() - 1 - at % 1200;
          f[at] = Next();
        }
        Check(std::string(row.name) + " damaged " + std::to_string(k), f);
      }
    }
}

}  // namespace
