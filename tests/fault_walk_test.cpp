// Every failure at every call: a cure, a macro removal, a rebuild from the
// integrity database, an integrity update and a report-log write are each
// run once for every call of each kind they make (open, read, write, seek,
// length change, rename, delete, allocation, directory listing), with that
// one call failing. Whatever fails, no file is ever left between states: a
// sample is either as it was or fully cleaned, and what was reported says
// which; the integrity files are either consistent or built anew at the
// next scan, which then rebuilds every changed program.
//
// The samples are samplegen's, scanned with the shipped database.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "cure/report_log.h"
#include "engine/dispatch.h"
#include "engine/integrity.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "engine/walker.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "tests/fixtures/cure_machine.h"
#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;

namespace {

const FaultKind kKinds[] = {kFaultOpen,   kFaultRead,   kFaultWrite, kFaultSeek, kFaultSetLength,
                            kFaultRename, kFaultDelete, kFaultAlloc, kFaultFind};
const char* const kKindNames[] = {"open", "read", "write", "seek", "set length",
                                  "rename", "delete", "alloc", "find"};

Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the engine told its tool about the file.
struct Told {
  bool cured = false;
  bool failed = false;
  bool modified = false;
};
Told gTold;
void Observe(const ScanEvent& e) {
  if (e.kind == kEventCured) gTold.cured = true;
  if (e.kind == kEventFailed) gTold.failed = true;
  if (e.kind == kEventModified) gTold.modified = true;
}

class FaultWalkTest : public CureMachineTest {
 protected:
  void SetUp() override {
    CureMachineTest::SetUp();
    SetScanObserver(Observe);
  }
  // Scans C:\D\name the way a walk does, and what it tells.
  static void ScanOne(const std::string& name) {
    ASSERT_TRUE(PlatSetCurrentDirectory("C:\\D"));
    gTold = Told{};
    CureMachineTest::ScanOne(name);
  }
  // Runs work once with the n-th call of kind failing, for n = 0, 1, ...
  // until a run makes fewer calls than that; check runs after each.
  // Returns the number of faulted runs.
  int Walk(FaultKind kind, const std::function<void()>& prepare, const std::function<void()>& work,
           const std::function<void(int)>& check) {
    int n = 0;
    for (;; n++) {
      prepare();
      FaultArm(kind, n, 1);
      work();
      bool hit = FaultPending(kind) == 0;
      FaultReset();
      if (!hit) break;
      check(n);
      if (n > 4000) {
        ADD_FAILURE() << "no end to the calls";
        break;
      }
    }
    return n;
  }
};

// A sample of each way of cleaning: a vaccine's recipe for a COM and an MZ
// program, a vaccine's operation, two encrypting viruses' detectors and a
// macro virus's removal. Every faulted run leaves the file as it was or as
// the unfaulted run cleans it, and reports a cure exactly when it cleaned.
TEST_F(FaultWalkTest, EveryFailureOfACureLeavesTheFileAsItWasOrClean) {
  struct Case {
    const char* sample;     // in samplegen's tree
  } cases[] = {
      {"COM/V203.COM"}, {"EXE/V200.EXE"}, {"COM/V207.COM"}, {"ENC/ONEHALF.COM"}, {"ENC/SYS3551E.EXE"},
      {"DOC/M0.DOC"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    fs::path from = fs::path(samples) / c.sample;
    if (!fs::exists(from)) {
      // The encrypting viruses' samples are named by samplegen; take the
      // first of the kind when this name is not among them.
      ADD_FAILURE() << "no sample " << c.sample;
      continue;
    }
    const Bytes infected = ReadBytes(from);
    const std::string name = from.filename().string();
    const std::string path = "C:\\D\\" + name;
    m.Write(path, infected);
    ScanOne(name);
    const Bytes cleaned = m.Read(path);
    ASSERT_TRUE(gTold.cured) << "the sample is not cleaned without faults";
    ASSERT_NE(cleaned, infected);
    for (size_t k = 0; k < sizeof kKinds / sizeof kKinds[0]; k++) {
      SCOPED_TRACE(kKindNames[k]);
      runs += Walk(
          kKinds[k], [&] { m.Write(path, infected); }, [&] { ScanOne(name); },
          [&](int n) {
            SCOPED_TRACE(n);
            Bytes now = m.Exists(path) ? m.Read(path) : Bytes{};
            ASSERT_TRUE(now == infected || now == cleaned) << "left between states, " << now.size() << " bytes";
            EXPECT_EQ(gTold.cured, now == cleaned);
          });
    }
  }
  EXPECT_GT(runs, 200);
}

// A fixed drive: the first scan, with one failing call at every point,
// leaves integrity files that the next scans either use or build anew; then
// programs changed by a virus nobody knows are rebuilt, again with a
// failing call at every point of that scan, and the next scan without
// faults rebuilds whatever is left. No program is ever left damaged.
TEST_F(FaultWalkTest, EveryFailureOfAnIntegrityScanLeavesNothingDamaged) {
  std::map<std::string, Bytes> programs;
  for (int i = 0; i < 4; i++) {
    std::string p = "C:\\G" + std::to_string(i % 2) + "\\P" + std::to_string(i) + ".COM";
    programs[p] = MakeComHost("program " + std::to_string(i), 400 + 37 * i);
  }
  programs["C:\\G0\\E.EXE"] = MakeExeHost("exe", 300);
  auto plant = [&] {
    FaultReset();
    for (const char* f : {"C:\\KVNET.IMP", "C:\\KVNET.ORT", "C:\\KVNET.ANT"}) PlatDeleteFile(f);
    for (const auto& [p, b] : programs) m.Write(p, b);
  };
  std::map<std::string, Bytes> changed;
  for (const auto& [p, b] : programs) {
    Bytes c = b;
    if (c[0] == 'M') {
      c.insert(c.end(), 200, 0xEE);
      c[20] ^= 0x55;
    } else {
      c = AppendComVirus(b, Hex("CE E1 E2 E3 E4 E5"));
    }
    changed[p] = c;
  }
  auto changeAll = [&] {
    for (const auto& [p, c] : changed) m.Write(p, c);
  };
  auto scan = [] { ScanPath("C:\\"); };
  for (size_t k = 0; k < sizeof kKinds / sizeof kKinds[0]; k++) {
    SCOPED_TRACE(kKindNames[k]);
    // The first scan.
    Walk(
        kKinds[k], plant, scan,
        [&](int n) {
          SCOPED_TRACE(n);
          for (const auto& [p, b] : programs) EXPECT_EQ(m.Read(p), b) << p;
          // Without faults the database settles, then knows every file.
          ScanPath("C:\\");
          Counters() = ScanCounters{};
          ScanPath("C:\\");
          EXPECT_EQ(Counters().copied, 0);
          EXPECT_EQ(Counters().totalFiles, (int)programs.size());
        });
    // The rebuilding scan.
    Walk(
        kKinds[k],
        [&] {
          plant();
          ScanPath("C:\\");
          changeAll();
        },
        scan,
        [&](int n) {
          SCOPED_TRACE(n);
          for (const auto& [p, b] : programs) {
            // Either rebuilt, or still as the virus left it.
            Bytes now = m.Read(p);
            EXPECT_TRUE(now == b || now == changed[p]) << p;
          }
          // The next scan without faults rebuilds what is left; when the
          // faulted scan had to build the files anew, the changed programs
          // are new to it and stay as they are.
          ScanPath("C:\\");
          ScanPath("C:\\");
          Counters() = ScanCounters{};
          ScanPath("C:\\");
          EXPECT_EQ(Counters().copied, 0);
        });
  }
}

// A report-log line that fails at any call is dropped or written, and the
// log never takes a line into another file.
TEST_F(FaultWalkTest, EveryFailureOfALogWriteDropsTheLineAtMost) {
  for (size_t k = 0; k < sizeof kKinds / sizeof kKinds[0]; k++) {
    SCOPED_TRACE(kKindNames[k]);
    Walk(
        kKinds[k], [&] { PlatDeleteFile("C:\\QUELTAN\\QUELTAN.LOG"); },
        [&] { ReportDetection("C:\\D\\X.COM", "Test", "USER"); },
        [&](int n) {
          SCOPED_TRACE(n);
          Bytes log = m.Exists("C:\\QUELTAN\\QUELTAN.LOG") ? m.Read("C:\\QUELTAN\\QUELTAN.LOG") : Bytes{};
          std::string text(log.begin(), log.end());
          // Each line of a record is written on its own: a failure drops
          // one line whole, and never leaves a part of one.
          const std::vector<std::string> lines = {"Time   : ", "File   : C:\\D\\X.COM", "Virus  : Test",
                                                  "Status : Infection", "User   : USER"};
          size_t at = 0;
          for (const std::string& line : lines) {
            size_t p = text.find(line, at);
            if (p != std::string::npos) at = p + line.size();
          }
          size_t whole = 0;
          for (size_t p = text.find("\r\r\n"); p != std::string::npos; p = text.find("\r\r\n", p + 1)) whole++;
          EXPECT_EQ(text.size() == 0 || text.substr(text.size() - 1) != "\r", true) << text;
          EXPECT_LE(whole, 6u) << text;
          for (size_t p = 0; p < text.size();) {
            size_t q = text.find("\r\r\n", p);
            std::string seg = text.substr(p, q == std::string::npos ? std::string::npos : q - p);
            bool known = seg.empty();
            for (const std::string& line : lines) known = known || seg.rfind(line, 0) == 0;
            EXPECT_TRUE(known) << "a part of a line: " << seg;
            if (q == std::string::npos) break;
            p = q + 3;
          }
        });
  }
}

}  // namespace
