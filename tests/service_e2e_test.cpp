// KvServ end to end, as an administrator and an outside console use it: the
// service registered and driven with kvsc, the console on the pipes'
// sockets, the driver KvDrv in its driver host registered as the kernel
// driver "KvDrv" (tracing the control codes it gets), and the message
// spools and the report log read back. Files the tests put on a drive once
// the driver watches it are written under another name and renamed, so
// that only the closes a test means to make reach the online scan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fixtures.h"
#include "tests/fixtures/service_fixtures.h"

namespace fs = std::filesystem;

namespace {

const std::string kKvsc = KORVANE_BIN_DIR "/kvsc";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return lines;
}

bool Eventually(const std::function<bool()>& done, int timeoutMs = 30000) {
  uint64_t end = NowMs() + (uint64_t)timeoutMs;
  while (NowMs() < end) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

class ServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's loops run a hundred times faster; kvsc passes this on.
    setenv("KORVANE_TIME_SCALE", "0.01", 1);
    m.AddDrive('C');
    m.AddDrive('D');
    std::ofstream(m.root() + "/drives.conf") << "C: fixed " << m.Host("C:\\") << "\nD: fixed " << m.Host("D:\\")
                                             << "\n";
    m.Write("C:\\QUELTAN\\QUELTAN.CTL", CurableVirusDatabase());
    fs::copy_file(KORVANE_BIN_DIR "/KvServ", m.Host("C:\\QUELTAN\\KvServ.Exe"));
    fs::copy_file(KORVANE_BIN_DIR "/KvDrv", m.Host("C:\\QUELTAN\\KvDrv.sys"));
    std::ofstream(m.root() + "/sessions") << "ADMINISTRATOR WS9\n";
    setenv("KORVANE_DRIVER_TRACE", "1", 1);
    quietC = open(m.Host("C:\\").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  void TearDown() override {
    Kvsc("stop KorvaneService");
    Kvsc("stop KvDrv");
    // Whatever the services wrote to the machine's log: no sanitizer report.
    std::string log = MachineLog();
    for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
      EXPECT_EQ(log.find(bad), std::string::npos) << log;
    EXPECT_TRUE(MountsUnder(m.root()).empty()) << "the driver host undid its bind mounts";
    unsetenv("KORVANE_TIME_SCALE");
    unsetenv("KORVANE_DRIVER_TRACE");
    if (quietC >= 0) close(quietC);
  }
  CommandResult Kvsc(const std::string& args) {
    return RunCommand(kKvsc + " --machine " + m.root() + " " + args + " 2>&1");
  }
  void Register(bool withDriver) {
    CommandResult r = Kvsc("create KorvaneService --display Korvane --type own --start auto "
                           "--binary 'C:\\QUELTAN\\KvServ.Exe'");
    ASSERT_EQ(r.status, 0) << r.out;
    if (withDriver) {
      r = Kvsc("create KvDrv --display 'Korvane Driver' --type kernel --start demand "
               "--binary 'C:\\QUELTAN\\KvDrv.sys'");
      ASSERT_EQ(r.status, 0) << r.out;
    }
  }
  // Starts the service with a console that connects as soon as the status
  // pipe exists, so that it sees the initial scan from its start.
  void StartWithConsole(RawConsole* console) {
    bool opened = false;
    std::thread opener([&] { opened = console->Open(60000); });
    CommandResult r = Kvsc("start KorvaneService");
    opener.join();
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(opened) << MachineLog();
  }
  std::string State(const char* name = "KorvaneService") {
    std::string out = Kvsc(std::string("query ") + name + " --json").out;
    size_t at = out.find("\"state\": \"");
    return at == std::string::npos ? out : out.substr(at + 10, out.find('"', at + 10) - at - 10);
  }
  std::string MachineLog() { return ReadAll(m.root() + "/machine.log"); }
  std::string ReportLog() {
    std::string log = ReadAll(m.Host("C:\\QUELTAN\\QUELTAN.LOG"));
    std::string plain;
    for (char c : log)
      if (c != '\r') plain += c;
    return plain;
  }
  // The driver's control codes but its reads of events, which the main
  // loop sends on every pass.
  std::vector<std::string> DriverLog() {
    std::vector<std::string> codes;
    for (const std::string& line : Lines(ReadAll(m.root() + "/kvdrv.log")))
      if (line.rfind("ioctl 0x8300000b ", 0) != 0) codes.push_back(line);
    return codes;
  }
  // Puts a file on C: without an event: it is written through a descriptor
  // of the drive's directory taken before the driver watched it, which
  // reaches the file system past the watched mount.
  void WriteQuietly(const std::string& winPath, const Bytes& bytes) {
    ASSERT_EQ(winPath.rfind("C:\\", 0), 0u);
    std::string rel = winPath.substr(3);
    for (char& c : rel)
      if (c == '\\') c = '/';
    for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
      mkdirat(quietC, rel.substr(0, at).c_str(), 0755);
    int fd = openat(quietC, rel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << winPath;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
  }
  // Waits for a message text in a computer's spool.
  bool MessageArrives(const std::string& computer, const std::string& text) {
    return Eventually([&] {
      std::string spool = ReadAll(m.root() + "/messages/" + computer);
      return spool.find("\n" + text + "\n\n") != std::string::npos;
    });
  }
  // The checkpoints of the service's pending reports, in order.
  std::vector<int> Checkpoints() {
    std::vector<int> got;
    for (const std::string& line : Lines(MachineLog())) {
      size_t at = line.find("KorvaneService: ");
      if (at == std::string::npos || line.find("-pending, checkpoint ", at) == std::string::npos) continue;
      got.push_back(std::stoi(line.substr(line.find("checkpoint ", at) + 11)));
    }
    return got;
  }
  void Programs(const std::string& dir, int count) {
    for (int i = 0; i < count; i++) {
      char name[32];
      std::snprintf(name, sizeof name, "\\P%05d.COM", i);
      m.Write(dir + name, MakeComHost("bulk", 64));
    }
  }

  TempMachine m;
  int quietC = -1;   // C:'s directory, opened before any driver watched it
};

const char kDetection[] =
    "Detected Test.Curable Virus !.\nFile Name   : C:\\GAMES\\SICK.COM\nAction Taken : File is cleaned";

bool IsVirus(const StatusLine& s) { return std::string(s.currentVirus) == kTestVirusName; }

TEST_F(ServiceE2ETest, ARunFromStartToStopWithAConsole) {
  Register(true);
  m.Write("C:\\GAMES\\SICK.COM", InfectWithTestVirus(MakeComHost("sick", 300)));
  Programs("C:\\BULK", 2000);
  Programs("D:\\ARCHIVE", 20);
  RawConsole console(m.root());
  StartWithConsole(&console);

  // The initial scan, then the online state. (A record the console could
  // not take at once is dropped, so the detection shows in the last
  // infection of the records that follow.)
  StatusLine s;
  bool sawInitial = false;
  ASSERT_TRUE(console.ReadUntil(
      [&](const StatusLine& r) {
        sawInitial = sawInitial || r.activity == 100;
        return r.activity != 100;
      },
      &s));
  EXPECT_TRUE(sawInitial);
  EXPECT_EQ(s.activity, 110);
  EXPECT_STREQ(s.lastVirus, kTestVirusName);
  EXPECT_STREQ(s.lastFile, "C:\\GAMES\\SICK.COM");
  EXPECT_STREQ(s.lastAction, "File is cleaned");
  EXPECT_STREQ(s.lastUser, "System");
  EXPECT_EQ(s.currentFile[0], 0);
  const StatusLine online = s;
  EXPECT_EQ(online.counters[3], 1);   // infected
  EXPECT_EQ(State(), "running");
  EXPECT_TRUE(m.Exists("D:\\KVNET.IMP")) << "every fixed drive is scanned";
  EXPECT_TRUE(MessageArrives("KVTEST", kDetection));
  EXPECT_TRUE(MessageArrives("WS9", kDetection));   // ADMINISTRATOR's session

  // 10: a manual scan with counters of its own, then the earlier ones.
  WriteQuietly("C:\\INCOMING\\NEW.COM", InfectWithTestVirus(MakeComHost("new", 300)));
  console.Drain();
  ASSERT_TRUE(console.Send(10, "C:\\INCOMING"));
  StatusLine manual{}, manualFinal{};
  bool sawManual = false;
  ASSERT_TRUE(console.ReadUntil(
      [&](const StatusLine& r) {
        if (r.activity == 120) {
          sawManual = true;
          manualFinal = r;
          if (IsVirus(r)) manual = r;
        }
        return sawManual && r.activity == 110;
      },
      &s));
  EXPECT_STREQ(manual.currentFile, "C:\\INCOMING\\NEW.COM");
  EXPECT_STREQ(manual.currentAction, "File is cleaned");
  EXPECT_STREQ(manual.currentUser, "System");
  EXPECT_EQ(std::strlen(manual.currentTime), 21u);
  EXPECT_EQ(manualFinal.currentFile[0], 0) << "the manual scan's closing record has no event";
  EXPECT_EQ(manualFinal.counters[3], 1);
  EXPECT_EQ(manualFinal.counters[2], 1);
  for (int i = 0; i < 6; i++) EXPECT_EQ(s.counters[i], online.counters[i]) << "counter " << i;

  // 20 without a configuration file: the alert, to the console and to the
  // authorized users' sessions.
  ASSERT_TRUE(console.Send(20, "  "));
  EXPECT_TRUE(MessageArrives("KVTEST", "Unable to read configurations "));
  EXPECT_TRUE(MessageArrives("WS9", "Unable to read configurations "));

  // A 300-character text is taken as its first 299 characters: the
  // directory of those 299 holds a virus, the 300 name nothing.
  std::string dir = "C:\\" + std::string(150, 'A') + "\\" + std::string(145, 'B');
  ASSERT_EQ(dir.size(), 299u);
  WriteQuietly(dir + "\\V.COM", InfectWithTestVirus(MakeComHost("deep", 300)));
  console.Drain();
  ASSERT_TRUE(console.Send(10, dir + "X"));
  EXPECT_TRUE(console.ReadUntil([](const StatusLine& r) { return r.activity == 120 && IsVirus(r); }, &s));

  // Two commands sent together both run; the second ends the first's scan.
  WriteQuietly("C:\\TWO\\LAST.COM", InfectWithTestVirus(MakeComHost("two", 300)));
  ConsoleCommand both[2] = {{10, "C:\\BULK"}, {10, "C:\\TWO"}};
  uint8_t bytes[2 * kConsoleCommandSize];
  EncodeConsoleCommand(both[0], bytes);
  EncodeConsoleCommand(both[1], bytes + kConsoleCommandSize);
  console.Drain();
  ASSERT_TRUE(console.SendBytes(bytes, sizeof bytes));
  int bulkFiles = 0;
  ASSERT_TRUE(console.ReadUntil(
      [&](const StatusLine& r) {
        if (std::string(r.currentFile).rfind("C:\\BULK\\", 0) == 0) bulkFiles++;
        return IsVirus(r) && std::string(r.currentFile) == "C:\\TWO\\LAST.COM";
      },
      &s));
  EXPECT_LT(bulkFiles, 2000) << "the second command ended the first's walk";

  // Stop: the unload record last, the checkpoints, the driver's codes.
  CommandResult r = Kvsc("stop KorvaneService");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(m.root() + "/pipe/Korv")) << "the status pipe is closed";
  std::string log = ReportLog();
  const std::string unload = "\nAction   : Korvane is unloaded";
  ASSERT_GE(log.size(), unload.size());
  EXPECT_EQ(log.substr(log.size() - unload.size()), unload);
  EXPECT_NE(log.find("File   : C:\\GAMES\\SICK.COM\nVirus  : Test.Curable"), std::string::npos) << log;
  EXPECT_EQ(Checkpoints(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(MessageArrives("KVTEST", "Korvane is unloaded"));
  EXPECT_TRUE(MessageArrives("WS9", "Korvane is unloaded"));

  std::vector<std::string> codes = DriverLog();
  ASSERT_GE(codes.size(), 8u);
  const std::vector<std::string> start = {"open", "ioctl 0x83000000 in 4 out 500 mask 0xc",
                                          "ioctl 0x83000004 in 4 out 500", "ioctl 0x83000018 in 0 out 500",
                                          "ioctl 0x83000014 in 0 out 500"};
  const std::vector<std::string> stop = {"ioctl 0x83000004 in 4 out 500", "ioctl 0x83000010 in 0 out 500",
                                         "close"};
  EXPECT_EQ(std::vector<std::string>(codes.begin(), codes.begin() + 5), start);
  EXPECT_EQ(std::vector<std::string>(codes.end() - 3, codes.end()), stop);
  // Around each of the five commands: the filter off, then on again.
  std::vector<std::string> around(codes.begin() + 5, codes.end() - 3);
  ASSERT_EQ(around.size(), 10u);
  for (size_t i = 0; i < around.size(); i++)
    EXPECT_EQ(around[i], i % 2 ? "ioctl 0x83000014 in 0 out 500" : "ioctl 0x83000010 in 0 out 500") << i;
  EXPECT_EQ(State("KvDrv"), "running") << "the driver stays loaded";
}

TEST_F(ServiceE2ETest, AUsersCloseOfAnInfectedProgramIsScannedUnderTheirName) {
  if (!CanActAsOrdinaryUser()) GTEST_SKIP() << "needs root to act as another user";
  Register(true);
  for (const std::string& d : {m.root(), m.Host("C:\\"), m.Host("D:\\")}) fs::permissions(d, fs::perms(0755));
  ASSERT_EQ(Kvsc("start KorvaneService").status, 0);
  ASSERT_TRUE(Eventually([&] { return DriverLog().size() >= 5; })) << MachineLog();   // filtering
  if (MountsUnder(fs::canonical(m.Host("C:\\")).string()).empty())
    GTEST_SKIP() << "fanotify or bind mounts are refused here: " << MachineLog();
  const Bytes clean = MakeComHost("user", 300);
  WriteQuietly("C:\\GAMES\\SICK.COM", InfectWithTestVirus(clean));
  WriteQuietly("C:\\GAMES\\README.TXT", Bytes(200, 'r'));
  uint64_t closed = NowMs();
  ASSERT_EQ(AsOrdinaryUser([&] {
              int failures = 0;
              for (const char* name : {"C:\\GAMES\\SICK.COM", "C:\\GAMES\\README.TXT"}) {
                std::ifstream in(m.Host(name), std::ios::binary);
                char buf[512];
                in.read(buf, sizeof buf);
                failures += !in.gcount();
              }
              return failures;
            }),
            0);
  const std::string detection = "File   : C:\\GAMES\\SICK.COM\nVirus  : Test.Curable\nStatus : Infection\nUser   : nobody";
  ASSERT_TRUE(Eventually([&] { return ReportLog().find(detection) != std::string::npos; }, 10000)) << ReportLog();
  EXPECT_LT(NowMs() - closed, 2000u) << "scanned within two seconds of the close";
  EXPECT_TRUE(Eventually([&] { return m.Read("C:\\GAMES\\SICK.COM") == clean; }, 5000)) << "cleaned";
  // Only the watched file was named to the driver; the service's own reading
  // of it made no new event.
  ASSERT_EQ(Kvsc("stop KorvaneService").status, 0);
  std::vector<std::string> named;
  for (const std::string& line : DriverLog())
    if (line.rfind("ioctl 0x8300001c", 0) == 0) named.push_back(line.substr(line.find(" name ") + 6));
  EXPECT_EQ(named, std::vector<std::string>{"C:\\GAMES\\SICK.COM"});
  EXPECT_EQ(State("KvDrv"), "running") << "the driver stays loaded";
}

TEST_F(ServiceE2ETest, ASecondStartFindsTheDriverRunning) {
  Register(true);
  for (int run = 0; run < 2; run++) {
    ASSERT_EQ(Kvsc("start KorvaneService").status, 0);
    ASSERT_TRUE(Eventually([&] { return DriverLog().size() >= (run ? 9u : 5u); }));
    CommandResult r = Kvsc("stop KorvaneService");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  std::vector<std::string> codes = DriverLog();
  const std::vector<std::string> second = {"open", "ioctl 0x83000014 in 0 out 500", "ioctl 0x83000004 in 4 out 500",
                                           "ioctl 0x83000010 in 0 out 500", "close"};
  ASSERT_EQ(codes.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(codes.begin() + 8, codes.end()), second);
}

TEST_F(ServiceE2ETest, WithoutTheDriverEveryFixedDriveIsScannedThenItStops) {
  Register(false);
  m.Write("D:\\GAMES\\SICK.COM", InfectWithTestVirus(MakeComHost("sick", 300)));
  ASSERT_EQ(Kvsc("start KorvaneService").status, 0);
  ASSERT_TRUE(Eventually([&] { return State() == "stopped"; }));
  EXPECT_TRUE(m.Exists("C:\\KVNET.IMP"));
  EXPECT_TRUE(m.Exists("D:\\KVNET.IMP"));
  EXPECT_NE(ReportLog().find("File   : D:\\GAMES\\SICK.COM"), std::string::npos);
  EXPECT_EQ(Checkpoints(), (std::vector<int>{1, 2, 3, 4, 5}));
  std::string out = Kvsc("query KorvaneService --json").out;
  EXPECT_NE(out.find("\"win32ExitCode\": 0"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(m.root() + "/kvdrv.log"));
}

TEST_F(ServiceE2ETest, TheStopDuringTheInitialScanGoesStraightToTheStop) {
  Register(true);
  Programs("C:\\BULK", 6000);
  ASSERT_EQ(Kvsc("start KorvaneService").status, 0);
  std::string out = Kvsc("query KorvaneService --json").out;
  pid_t pid = (pid_t)std::stoi(out.substr(out.find("\"pid\": ") + 7));
  // Hold the service still once it runs, before its scan can end, while
  // the stop control waits for it.
  ASSERT_TRUE(Eventually([&] { return MachineLog().find("KorvaneService: running") != std::string::npos; }));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  CommandResult stopped;
  std::thread stopper([&] { stopped = Kvsc("stop KorvaneService"); });
  usleep(200000);
  kill(pid, SIGCONT);
  stopper.join();
  ASSERT_EQ(stopped.status, 0) << stopped.out;
  EXPECT_EQ(Checkpoints(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(fs::exists(m.root() + "/kvdrv.log")) << "the driver was never started";
  EXPECT_NE(ReportLog().find("Action   : Korvane is unloaded"), std::string::npos);
  EXPECT_TRUE(MessageArrives("KVTEST", "Korvane is unloaded"));
}

TEST_F(ServiceE2ETest, AConsoleThatNeverReadsDoesNotHoldTheScan) {
  Register(false);
  ASSERT_EQ(Kvsc("create KvDrv --type kernel --start demand --binary 'C:\\QUELTAN\\KvDrv.sys'").status, 0);
  Programs("C:\\BULK", 1500);
  m.Write("C:\\BULK\\ZZZ.COM", InfectWithTestVirus(MakeComHost("last", 300)));
  RawConsole console(m.root());
  StartWithConsole(&console);   // and never read
  ASSERT_TRUE(Eventually([&] { return ReportLog().find("C:\\BULK\\ZZZ.COM") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return DriverLog().size() >= 5; }));   // on to the main loop
  WriteQuietly("C:\\LATER\\ZZZ.COM", InfectWithTestVirus(MakeComHost("later", 300)));
  ASSERT_TRUE(console.Send(10, "C:\\BULK"));
  ASSERT_TRUE(console.Send(10, "C:\\LATER"));
  EXPECT_TRUE(Eventually([&] { return ReportLog().find("C:\\LATER\\ZZZ.COM") != std::string::npos; }));
  EXPECT_EQ(Kvsc("stop KorvaneService").status, 0);
}

TEST_F(ServiceE2ETest, ConsolesComeAndGo) {
  Register(true);
  RawConsole first(m.root());
  StartWithConsole(&first);
  StatusLine s;
  ASSERT_TRUE(first.ReadUntil([](const StatusLine& r) { return r.activity == 110; }, &s));
  // Killed without its good-bye: the next console gets in all the same.
  first.Close();
  RawConsole second(m.root());
  ASSERT_TRUE(second.Open(30000));
  ASSERT_TRUE(second.ReadUntil([](const StatusLine& r) { return r.activity == 110; }, &s));
  // Good-bye: the service lets go of this console and waits for the next.
  ASSERT_TRUE(second.Send(30, "Bye bYe"));
  EXPECT_TRUE(Eventually([&] { return !second.Read(&s, 100); }, 20000)) << "the old status pipe ends";
  RawConsole third(m.root());
  ASSERT_TRUE(third.Open(30000));
  ASSERT_TRUE(third.Read(&s));
  ASSERT_TRUE(third.Send(10, "C:\\"));
  EXPECT_TRUE(third.ReadUntil([](const StatusLine& r) { return r.activity == 120; }, &s));
}

TEST_F(ServiceE2ETest, AnUnprivilegedUserCannotConnectOrControl) {
  Register(true);
  RawConsole console(m.root());
  StartWithConsole(&console);
  console.Close();
  struct passwd* pw = getpwnam("nobody");
  if (geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and the user nobody";
  fs::permissions(m.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  for (const char* args : {"stop KorvaneService", "start KvDrv", "stop KvDrv"}) {
    CommandResult r = RunCommand("setpriv --reuid=nobody --regid=nogroup --clear-groups " + kKvsc + " --machine " +
                                 m.root() + " " + args + " 2>&1");
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.out.find("5 Access is denied."), std::string::npos) << args << ": " << r.out;
  }
  // Connecting to either pipe, or creating the console's, is refused.
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(100);
    int failures = 0;
    for (const char* name : {"/pipe/Korv", "/pipe/KorvCM"}) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::string path = m.root() + name;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, (sockaddr*)&a, sizeof a) != 0 && errno == EACCES) failures++;
      close(fd);
      int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
      unlink(path.c_str());
      if (bind(lfd, (sockaddr*)&a, sizeof a) != 0) failures++;
      close(lfd);
    }
    _exit(failures == 4 ? 0 : 1);
  }
  int how = 0;
  waitpid(child, &how, 0);
  EXPECT_TRUE(WIFEXITED(how) && WEXITSTATUS(how) == 0);
  EXPECT_EQ(State(), "running");
  RawConsole again(m.root());
  EXPECT_TRUE(again.Open(30000)) << "root's console still gets in";
}

TEST_F(ServiceE2ETest, KvstatusAndKvmsgShowTheServiceAndItsMessages) {
  Register(true);
  m.Write("C:\\GAMES\\SICK.COM", InfectWithTestVirus(MakeComHost("sick", 300)));
  ASSERT_EQ(Kvsc("start KorvaneService").status, 0);
  ASSERT_TRUE(Eventually([&] { return DriverLog().size() >= 5; }));   // in its main loop
  CommandResult r = RunCommand(std::string(KORVANE_BIN_DIR "/kvstatus --machine ") + m.root() + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Activity       : 110 (online scan)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Infected       : 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Last infection : Test.Curable in C:\\GAMES\\SICK.COM, File is cleaned, user System"),
            std::string::npos)
      << r.out;
  ASSERT_TRUE(MessageArrives("KVTEST", kDetection));
  r = RunCommand(std::string(KORVANE_BIN_DIR "/kvmsg --machine ") + m.root() + " kvtest 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Message from KVTEST to KVTEST on ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n\n" + std::string(kDetection) + "\n\n"), std::string::npos) << r.out;
  ASSERT_EQ(Kvsc("stop KorvaneService").status, 0);
}

TEST_F(ServiceE2ETest, OutsideTheManagerTheProgramLogsTheFailureAndEnds) {
  CommandResult r = RunCommand("KORVANE_MACHINE=" + m.root() + " " + m.Host("C:\\QUELTAN\\KvServ.Exe") + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  std::string events = ReadAll(m.root() + "/eventlog.txt");
  EXPECT_NE(events.find(" Error KorvaneService 0: KorvaneService error: 1063, StartServiceCtrlDispatcher failed.\n"),
            std::string::npos)
      << events;
}

TEST_F(ServiceE2ETest, ABadDatabaseStopsTheServiceWithItsReasonInTheMachineLog) {
  Register(true);
  m.Write("C:\\QUELTAN\\QUELTAN.CTL", Bytes(100, 0x55));
  ASSERT_EQ(Kvsc("start KorvaneService").status, 0);
  ASSERT_TRUE(Eventually([&] { return State() == "stopped"; }));
  EXPECT_EQ(Checkpoints(), (std::vector<int>{1, 2, 3, 4, 5}));
  // The service's own output goes to the machine's log: the database's text.
  std::string log = MachineLog();
  bool said = log.find("KorvaneService: Unable to read from virus datafile.") != std::string::npos ||
              log.find("KorvaneService: Integrity checking failure, Cannot continue!") != std::string::npos;
  EXPECT_TRUE(said) << log;
  EXPECT_FALSE(fs::exists(m.root() + "/kvdrv.log"));
  EXPECT_NE(ReportLog().find("Action   : Korvane is unloaded"), std::string::npos);
}

}  // namespace
