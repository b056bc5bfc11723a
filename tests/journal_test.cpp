// Work killed in the middle: a scan process is killed (SIGKILL) at every
// write of a cure, of a macro removal and of a fixed drive's scan that
// rebuilds programs; the next run of the engine puts back what the killed
// one left unfinished, and no program is ever left damaged.
//
// The killed scans run in child processes forked from the test, with the
// platform's fault hook killing the child just before its k-th write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "common/config.h"
#include "cure/journal.h"
#include "cure/vaccine.h"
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

void KillMe() { raise(SIGKILL); }

Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> gPutBack;
void Told(const char* path, bool putBack) {
  if (putBack) gPutBack.push_back(path);
}

class JournalTest : public CureMachineTest {
 protected:
  // Runs work in a child process killed just before its k-th write.
  // Returns true when the child was killed, false when it ran to its end.
  static bool KilledAt(int k, const std::function<void()>& work) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      FaultArmHook(kFaultWrite, k, KillMe);
      work();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

// A cure, killed at each of its writes: the next start puts the file back
// as it was and logs it; killed after its last write, the file is clean.
TEST_F(JournalTest, ACureKilledAtAnyWriteIsPutBack) {
  for (const char* sample : {"COM/V203.COM", "EXE/V200.EXE", "ENC/ONEHALF.EXE", "DOC/M0.DOC"}) {
    SCOPED_TRACE(sample);
    const Bytes infected = ReadBytes(fs::path(samples) / sample);
    const std::string name = fs::path(sample).filename().string();
    const std::string path = "C:\\D\\" + name;
    m.Write(path, infected);
    ScanOne(name);
    const Bytes cleaned = m.Read(path);
    ASSERT_NE(cleaned, infected);
    int kills = 0, putBack = 0;
    for (int k = 0; k < 1000; k++) {
      SCOPED_TRACE(k);
      m.Write(path, infected);
      if (!KilledAt(k, [&] { ScanOne(name); })) break;
      kills++;
      // Killed before the cure wrote anything (writing the log's lines,
      // say) there is no record; killed after, the file is put back.
      gPutBack.clear();
      int records = RecoverInterruptedWork(Told);
      EXPECT_LE(records, 1);
      EXPECT_EQ(gPutBack.size(), (size_t)records);
      putBack += records;
      EXPECT_EQ(m.Read(path), infected);
      // Nothing is left to put back a second time.
      EXPECT_EQ(RecoverInterruptedWork(Told), 0);
    }
    EXPECT_GT(putBack, 0);
    EXPECT_GT(kills, 0);
    EXPECT_EQ(m.Read(path), cleaned);
    EXPECT_EQ(RecoverInterruptedWork(Told), 0);
  }
  Bytes log = m.Read("C:\\QUELTAN\\QUELTAN.LOG");
  EXPECT_NE(std::string(log.begin(), log.end()).find("was cut short.\r\n   The file is put back as it was before it."),
            std::string::npos);
}

// A fixed drive's scan that rebuilds programs changed by an unknown virus,
// killed at each of its writes: after the next start and scan every
// program is as it was recorded.
TEST_F(JournalTest, AScanKilledAtAnyWriteLeavesNoProgramDamaged) {
  std::map<std::string, Bytes> programs, changed;
  for (int i = 0; i < 4; i++) {
    std::string p = "C:\\G" + std::to_string(i % 2) + "\\P" + std::to_string(i) + ".COM";
    programs[p] = MakeComHost("program " + std::to_string(i), 500 + 61 * i);
    changed[p] = AppendComVirus(programs[p], Hex("CE E1 E2 E3 E4 E5"));
  }
  auto prepare = [&] {
    for (const char* f : {"C:\\KVNET.IMP", "C:\\KVNET.ORT", "C:\\KVNET.ANT"}) PlatDeleteFile(f);
    for (const auto& [p, b] : programs) m.Write(p, b);
    ScanPath("C:\\");
    for (const auto& [p, c] : changed) m.Write(p, c);
  };
  int kills = 0;
  for (int k = 0; k < 1000; k++) {
    SCOPED_TRACE(k);
    prepare();
    if (!KilledAt(k, [] { ScanPath("C:\\"); })) break;
    kills++;
    // The next run: what was left unfinished is put back, and the scan
    // finds every change the killed one had not rebuilt.
    RecoverInterruptedWork(nullptr);
    for (const auto& [p, b] : programs) {
      Bytes now = m.Read(p);
      EXPECT_TRUE(now == b || now == changed[p]) << p;
    }
    ScanPath("C:\\");
    for (const auto& [p, b] : programs) EXPECT_EQ(m.Read(p), b) << p;
  }
  EXPECT_GT(kills, 3);
}

}  // namespace

// A file whose passes ended badly and that could not be put back from the
// copy keeps its record: the next run puts it back. Without the record the
// only copy of the program would be gone with the scan.
TEST_F(JournalTest, AFileThatCannotBePutBackKeepsItsRecord) {
  const Bytes original = MakeComHost("kept program", 700);
  const Bytes damaged = AppendComVirus(original, Hex("CE E1 E2 E3 E4 E5"));
  const std::string path = "C:\\D\\KEPT.COM";
  m.Write(path, original);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    BeginCureSequence();
    bool ok = KeepOriginal(path.c_str()) == nullptr;
    m.Write(path, damaged);
    FaultArm(kFaultWrite, 0, 2);   // both attempts of the restore fail
    ok = ok && !RestoreOriginal(path.c_str());
    FaultReset();
    EndCureSequence(path.c_str());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(m.Read(path), damaged);
  gPutBack.clear();
  EXPECT_EQ(RecoverInterruptedWork(Told), 1);
  EXPECT_EQ(gPutBack.size(), 1u);
  EXPECT_EQ(m.Read(path), original);
  EXPECT_EQ(RecoverInterruptedWork(Told), 0);
}
