// kvscan as an administrator runs it: on a generated tree of samples, with
// the shipped database, reading its output and exit status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;

namespace {

using Result = CommandResult;

// Runs one of the programs in the build's bin directory.
Result RunTool(const std::string& args) { return RunCommand(std::string(KORVANE_BIN_DIR) + "/" + args); }

// The samples of the shipped database, listed by samplegen: path, virus.
std::map<std::string, std::string> Manifest(const std::string& dir) {
  std::map<std::string, std::string> m;
  std::ifstream in(dir + "/SAMPLES.TXT");
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    size_t end = line.find('\t', tab + 1);   // further columns describe the sample
    m[dir + "/" + line.substr(0, tab)] = line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1);
  }
  return m;
}

class KvscanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = machine.root() + "/tree";
    Result r = RunTool("samplegen " + tree);
    ASSERT_EQ(r.status, 0) << r.out;
    samples = Manifest(tree);
    ASSERT_FALSE(samples.empty());
  }
  std::string Kvscan(const std::string& args) {
    return "kvscan --machine " + machine.root() + " " + args;
  }
  // The same with the report log in the machine directory, for scans of
  // machines without a drive C: (where the default log lies).
  std::string KvscanLogged(const std::string& args) {
    return Kvscan("--report " + machine.root() + "/SCAN.LOG " + args);
  }
  TempMachine machine;
  std::string tree;
  std::map<std::string, std::string> samples;
};

TEST_F(KvscanTest, FindsEverySampleAndNothingInTheCleanHosts) {
  Result r = RunTool(KvscanLogged("--no-cure " + tree));
  EXPECT_EQ(r.status, 1) << r.out;
  for (const auto& [path, virus] : samples)
    EXPECT_NE(r.out.find(path + ": " + virus + ": detected"), std::string::npos) << path << "\n" << r.out;
  EXPECT_EQ(r.out.find("/CLEAN/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Infected      : " + std::to_string(samples.size())), std::string::npos) << r.out;
  // The clean hosts alone: exit status 0.
  Result clean = RunTool(KvscanLogged(tree + "/CLEAN"));
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_NE(clean.out.find("Infected      : 0"), std::string::npos);
}

TEST_F(KvscanTest, JsonLinesAndTheSummary) {
  Result r = RunTool(KvscanLogged("--no-cure --json " + tree + "/EICAR.COM"));
  EXPECT_EQ(r.status, 1);
  std::istringstream lines(r.out);
  std::string first, last, line;
  std::getline(lines, first);
  while (std::getline(lines, line)) last = line;
  EXPECT_EQ(first, "{\"event\":\"detected\",\"path\":\"" + tree + "/EICAR.COM\",\"file\":\"A:\\\\EICAR.COM\","
                   "\"virus\":\"EICAR-Test-File\",\"user\":\"System\",\"action\":\"Detected\"}");
  EXPECT_EQ(last, "{\"total\":0,\"copied\":0,\"cleaned\":0,\"infected\":1,\"reconstructed\":0,\"modified\":0}");
}

TEST_F(KvscanTest, NoCureLeavesEveryFileAsItWas) {
  std::map<std::string, Bytes> before;
  for (const auto& [path, virus] : samples) {
    std::ifstream in(path, std::ios::binary);
    before[path] = Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  RunTool(Kvscan("--no-cure " + tree));
  for (const auto& [path, bytes] : before) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes) << path;
  }
}

TEST_F(KvscanTest, TheReportLogGetsEveryDetection) {
  std::string log = machine.root() + "/SCAN.LOG";
  RunTool(Kvscan("--no-cure --report " + log + " " + tree + "/EICAR.COM"));
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\r\r\nFile   : A:\\EICAR.COM\r\r\nVirus  : EICAR-Test-File\r\r\nStatus : Infection"),
            std::string::npos)
      << text;
  // kvscan tells its results itself: a cure sends no network message.
  RunTool(Kvscan("--report " + log + " " + tree + "/COM"));
  std::ifstream again(log, std::ios::binary);
  text.assign((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Result : File is cleaned"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(machine.root() + "/messages"));
}

TEST_F(KvscanTest, ErrorsStopWithStatusTwo) {
  // A database that fails its checksum prints the database's own text.
  std::string bad = machine.root() + "/BAD.CTL";
  {
    std::ifstream in(std::string(KORVANE_BIN_DIR) + "/QUELTAN.CTL", std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    b.back() ^= 1;
    std::ofstream(bad, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
  }
  Result r = RunTool(Kvscan("--database " + bad + " " + tree));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Integrity checking failure, Cannot continue!"), std::string::npos) << r.out;
  r = RunTool(Kvscan("--database " + machine.root() + "/NONE.CTL " + tree));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Unable to open virus data file."), std::string::npos) << r.out;
  EXPECT_EQ(RunTool(Kvscan("--bogus " + tree)).status, 2);
  EXPECT_EQ(RunTool(Kvscan("")).status, 2);
  // A malformed drive map refuses to start.
  std::ofstream(machine.root() + "/drives.conf") << "C: sideways /tmp\n";
  r = RunTool(Kvscan(tree));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("drives.conf:1:"), std::string::npos) << r.out;
  EXPECT_EQ(RunTool("kvscan --help").status, 0);
  // A machine directory that is not there is not an empty machine.
  r = RunTool("kvscan --machine " + machine.root() + "/none " + tree);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("no such machine directory"), std::string::npos) << r.out;
}

TEST_F(KvscanTest, DrivesOfTheMachineAreScannedByTheirWindowsPaths) {
  fs::create_directories(machine.root() + "/c/GAMES");
  fs::copy_file(tree + "/EICAR.COM", machine.root() + "/c/GAMES/EICAR.COM");
  std::ofstream(machine.root() + "/drives.conf") << "C: fixed " << machine.root() << "/c\n";
  Result r = RunTool(KvscanLogged("--no-cure --json C:\\\\GAMES"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\"file\":\"C:\\\\GAMES\\\\EICAR.COM\""), std::string::npos) << r.out;
  // A host path inside a drive is the same file.
  r = RunTool(KvscanLogged("--no-cure --json " + machine.root() + "/c/GAMES"));
  EXPECT_NE(r.out.find("\"file\":\"C:\\\\GAMES\\\\EICAR.COM\""), std::string::npos) << r.out;
}

Bytes ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(KvscanTest, AFixedDriveIsScannedThroughItsIntegrityFiles) {
  const std::string c = machine.root() + "/c";
  fs::create_directories(c + "/GAMES");
  fs::create_directories(c + "/QUELTAN");
  fs::create_directories(machine.root() + "/e");
  fs::copy_file(tree + "/CLEAN/HOST.COM", c + "/GAMES/HOST.COM");
  fs::copy_file(tree + "/CLEAN/HOST.EXE", c + "/GAMES/HOST.EXE");
  std::ofstream(machine.root() + "/drives.conf") << "C: fixed " << c << "\nE: cdrom " << machine.root() << "/e\n";
  // The configuration is read: FILESPEC takes DATA.BIN while the database is new.
  std::ofstream(c + "/QUELTAN/QUELTAN.INI") << "[FileToScan]\nFileSpec = *.BIN\n";
  fs::copy_file(tree + "/EICAR.COM", c + "/DATA.BIN");

  Result first = RunTool(Kvscan("--no-cure C:\\\\"));
  EXPECT_EQ(first.status, 1) << first.out;
  EXPECT_NE(first.out.find(c + "/DATA.BIN: EICAR-Test-File: detected"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Total files   : 2\nCopied        : 2"), std::string::npos) << first.out;
  for (const char* f : {"KVNET.IMP", "KVNET.ORT", "KVNET.ANT"}) EXPECT_TRUE(fs::exists(c + "/" + f)) << f;
  EXPECT_EQ(fs::file_size(c + "/QUELTAN/QUELTAN.CDI"), 1200u);
  fs::remove(c + "/DATA.BIN");

  // Unchanged: nothing is new, nothing is written.
  const Bytes ort = ReadHost(c + "/KVNET.ORT");
  Result second = RunTool(Kvscan("C:\\\\"));
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("Total files   : 2\nCopied        : 0"), std::string::npos) << second.out;
  EXPECT_EQ(ReadHost(c + "/KVNET.ORT"), ort);

  // A program changed by a virus no signature knows: reported, and rebuilt
  // unless curing is off.
  const Bytes original = ReadHost(c + "/GAMES/HOST.COM");
  const Bytes changed = AppendComVirus(original, Hex("CE E1 E2 E3 E4 E5"));
  std::ofstream(c + "/GAMES/HOST.COM", std::ios::binary).write((const char*)changed.data(), (std::streamsize)changed.size());
  Result kept = RunTool(Kvscan("--no-cure C:\\\\GAMES"));
  EXPECT_EQ(kept.status, 1) << kept.out;
  EXPECT_NE(kept.out.find(c + "/GAMES/HOST.COM: Unknown: modified"), std::string::npos) << kept.out;
  EXPECT_EQ(ReadHost(c + "/GAMES/HOST.COM"), changed);
  Result rebuilt = RunTool(Kvscan("--json C:\\\\GAMES"));
  EXPECT_EQ(rebuilt.status, 1) << rebuilt.out;
  EXPECT_NE(rebuilt.out.find("{\"event\":\"modified\",\"path\":\"" + c + "/GAMES/HOST.COM\",\"file\":\"C:\\\\GAMES\\\\HOST.COM\","
                             "\"virus\":\"\",\"user\":\"System\",\"action\":\"File is reconstructed.\"}"),
            std::string::npos)
      << rebuilt.out;
  EXPECT_NE(rebuilt.out.find("\"reconstructed\":1,\"modified\":1}"), std::string::npos) << rebuilt.out;
  EXPECT_EQ(ReadHost(c + "/GAMES/HOST.COM"), original);
  const Bytes log = ReadHost(c + "/QUELTAN/QUELTAN.LOG");
  EXPECT_NE(std::string(log.begin(), log.end()).find("Status : Modification\r\r\nResult : File is reconstructed."),
            std::string::npos);

  // Drives without integrity files are not scanned, and say so.
  fs::copy_file(tree + "/EICAR.COM", machine.root() + "/e/EICAR.COM");
  Result cdrom = RunTool(Kvscan("E:\\\\"));
  EXPECT_EQ(cdrom.status, 0) << cdrom.out;
  EXPECT_NE(cdrom.out.find("E: is a CD-ROM drive"), std::string::npos) << cdrom.out;
}

TEST_F(KvscanTest, WithoutTheStateFileAFixedDriveIsStillScanned) {
  const std::string c = machine.root() + "/c";
  fs::create_directories(c);
  fs::copy_file(tree + "/CLEAN/HOST.COM", c + "/HOST.COM");
  std::ofstream(machine.root() + "/drives.conf") << "C: fixed " << c << "\n";
  Result first = RunTool(Kvscan("C:\\\\"));
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("QUELTAN.CDI cannot be opened"), std::string::npos) << first.out;
  Result second = RunTool(Kvscan("C:\\\\"));
  EXPECT_NE(second.out.find("Copied        : 0"), std::string::npos) << second.out;
  EXPECT_FALSE(fs::exists(c + "/QUELTAN"));
}

// ---------------------------------------------------------------------------
// What a cure may do to a file that is not exactly as its vaccine expects.

// A program as DOS would load it: an MZ header whose size fields claim no
// more than the file holds and whose entry point lies in the load module;
// any other program not empty, and a jump at its start landing inside it.
bool LoadableProgram(const Bytes& f) {
  if (f.empty()) return false;
  if (f.size() >= 2 && f[0] == 'M' && f[1] == 'Z') {
    if (f.size() < 28) return false;
    uint32_t last = GetWord(f, 2), pages = GetWord(f, 4);
    if (pages == 0 || last >= 512) return false;
    size_t image = (pages - 1) * 512 + (last ? last : 512);
    size_t header = GetWord(f, 8) * 16u;
    if (image > f.size() || header > image) return false;
    return GetWord(f, 22) * 16u + GetWord(f, 20) < image - header;
  }
  if (f[0] == 0xE9 && f.size() >= 3) return ((3u + GetWord(f, 1)) & 0xFFFF) < f.size();
  if (f[0] == 0xEB && f.size() >= 2) return 2 + (int8_t)f[1] >= 0 && (size_t)(2 + (int8_t)f[1]) < f.size();
  return true;
}

// Every curable sample with 16 bytes added at its end, and with its last
// byte missing: a vaccine that counts its positions from the end of the
// file reads the wrong bytes. A cure reported as done leaves a program DOS
// can load (an MZ program exactly its host); any other is a failure that
// leaves the file as it was.
TEST_F(KvscanTest, SamplesWithBytesAddedOrMissingAreNeverLeftDamaged) {
  const std::string dir = machine.root() + "/odd";
  std::map<std::string, Bytes> before, hosts;
  std::ifstream manifest(tree + "/SAMPLES.TXT");
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.find("\tclean") == std::string::npos) continue;
    std::string rel = line.substr(0, line.find('\t'));
    // The samples of the database's vaccines (the encrypting viruses'
    // detectors cut their fixed lengths off the end and are tested apart).
    if (rel.rfind("COM/", 0) != 0 && rel.rfind("EXE/", 0) != 0) continue;
    std::string name = rel.substr(rel.find('/') + 1);
    Bytes f = ReadHost(tree + "/" + rel);
    Bytes plus = f;
    for (int i = 0; i < 16; i++) plus.push_back((uint8_t)(0x37 * i + 1));
    Bytes minus(f.begin(), f.end() - 1);
    for (auto [variant, bytes] : {std::pair{"plus", &plus}, std::pair{"minus", &minus}}) {
      std::string path = dir + "/" + variant + "/" + name;
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary).write((const char*)bytes->data(), (std::streamsize)bytes->size());
      before[path] = *bytes;
      hosts[path] = ReadHost(tree + "/CLEAN/" + name);
    }
  }
  ASSERT_GE(before.size(), 20u);
  Result r = RunTool(KvscanLogged(dir));
  int cleaned = 0, refused = 0;
  for (const auto& [path, bytes] : before) {
    SCOPED_TRACE(path);
    Bytes now = ReadHost(path);
    if (now == bytes) {
      refused++;
      continue;
    }
    cleaned++;
    EXPECT_TRUE(LoadableProgram(now));
    if (now.size() >= 2 && now[0] == 'M' && now[1] == 'Z') {
      const Bytes& host = hosts[path];
      ASSERT_GE(now.size(), host.size());
      EXPECT_TRUE(std::equal(host.begin(), host.end(), now.begin()));
    }
  }
  EXPECT_GT(refused, 10);
  // What was refused was reported as such.
  EXPECT_NE(r.out.find("Vaccination Error: File is corrupted."), std::string::npos) << r.out;
}

// Files of 2 GB and more are scanned like any other: a virus at the start
// of a 3 GB file is found.
TEST_F(KvscanTest, FilesOfTwoGigabytesAndMoreAreScanned) {
  const std::string big = machine.root() + "/big/BIG.COM";
  fs::create_directories(machine.root() + "/big");
  fs::copy_file(tree + "/EICAR.COM", big);
  fs::resize_file(big, 3ull << 30);
  Result r = RunTool(KvscanLogged("--no-cure " + big));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(big + ": EICAR-Test-File: detected"), std::string::npos) << r.out;
}

// A scan killed in the middle (a crash, a power cut) costs no evidence: the
// programs changed before it that it had not reached yet are still known by
// their old records, so the next scan reports and rebuilds them instead of
// taking them as new.
TEST_F(KvscanTest, AScanKilledMidwayLosesNoModification) {
  const std::string c = machine.root() + "/c";
  const int kPrograms = 300;
  fs::create_directories(c + "/QUELTAN");
  std::ofstream(machine.root() + "/drives.conf") << "C: fixed " << c << "\n";
  std::vector<Bytes> originals;
  for (int i = 0; i < kPrograms; i++) {
    Bytes p = MakeComHost("program " + std::to_string(i), 600 + i);
    originals.push_back(p);
    std::string path = c + "/D" + std::to_string(i / 50) + "/P" + std::to_string(i) + ".COM";
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write((const char*)p.data(), (std::streamsize)p.size());
  }
  ASSERT_EQ(RunTool(Kvscan("C:\\\\")).status, 0);
  auto pathOf = [&](int i) { return c + "/D" + std::to_string(i / 50) + "/P" + std::to_string(i) + ".COM"; };
  for (int i = 0; i < kPrograms; i++) {
    Bytes changed = AppendComVirus(originals[i], Hex("CE E1 E2 E3 E4 E5"), 500);
    std::ofstream(pathOf(i), std::ios::binary).write((const char*)changed.data(), (std::streamsize)changed.size());
  }
  // The scan, killed once it has rebuilt a few programs.
  std::string cmd = "exec " + std::string(KORVANE_BIN_DIR) + "/" + Kvscan("--json C:\\\\");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* p = fdopen(out[0], "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  int rebuilt = 0;
  while (rebuilt < 10 && fgets(buf, sizeof buf, p))
    if (std::strstr(buf, "\"event\":\"modified\"")) rebuilt++;
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  while (fgets(buf, sizeof buf, p)) {
  }
  fclose(p);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(rebuilt, 10);
  int left = 0;
  for (int i = 0; i < kPrograms; i++) left += ReadHost(pathOf(i)) != originals[i];
  ASSERT_GT(left, 0) << "the scan ended before it was killed";
  Result next = RunTool(Kvscan("--json C:\\\\"));
  EXPECT_EQ(next.status, 1) << next.out;
  EXPECT_NE(next.out.find("\"copied\":0,"), std::string::npos) << next.out.substr(next.out.rfind('{'));
  EXPECT_NE(next.out.find("\"modified\":" + std::to_string(left) + "}"), std::string::npos)
      << left << " " << next.out.substr(next.out.rfind('{'));
  for (int i = 0; i < kPrograms; i++) EXPECT_EQ(ReadHost(pathOf(i)), originals[i]) << i;
}

}  // namespace
