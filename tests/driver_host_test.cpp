// The driver host as the service manager runs it, with its fanotify source
// on a test machine: the events of real opens and closes by real
// processes, the opener's user, the service's own file passed over, and
// what a killed or stopped host does to the drive's opens.
//
// These tests need root (fanotify, bind mounts); where the kernel or a
// sandbox refuses either, they say so and skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ioctl.h"
#include "common/le.h"
#include "platform/device.h"
#include "platform/kernel_host.h"
#include "tests/fixtures/fixtures.h"
#include "tests/fixtures/service_fixtures.h"

namespace fs = std::filesystem;

namespace {

const std::string kKvsc = KORVANE_BIN_DIR "/kvsc";
constexpr uint32_t kMaskC = 1u << 2;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Event {
  std::string name;
  Bytes sid;
};

Bytes UserSid(uint32_t uid) {
  Bytes sid(64);
  sid.resize(KernelUserSid(uid, sid.data(), (uint32_t)sid.size()));
  return sid;
}

// Opens, reads 4 KB of and closes a file; 0 on success, the errno of a
// failed open otherwise.
int Touch(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  char buf[4096];
  ssize_t r = read(fd, buf, sizeof buf);
  (void)r;
  close(fd);
  return 0;
}

class DriverHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the driver host needs root for fanotify and bind mounts";
    cDir = m.AddDrive('C');
    std::ofstream(m.root() + "/drives.conf") << "C: fixed " << cDir << "\n";
    m.Write("C:\\QUELTAN\\KvDrv.sys", Bytes());
    fs::copy_file(KORVANE_BIN_DIR "/KvDrv", m.Host("C:\\QUELTAN\\KvDrv.sys"), fs::copy_options::overwrite_existing);
    // An ordinary user may reach the drive's files.
    for (const std::string& d : {m.root(), cDir}) fs::permissions(d, fs::perms(0755));
    ASSERT_EQ(Kvsc("create KvDrv --type kernel --start demand --binary 'C:\\QUELTAN\\KvDrv.sys'").status, 0);
    setenv("KORVANE_DRIVER_TRACE", "1", 1);
  }
  void TearDown() override {
    if (device != kNoDevice) PlatCloseDevice(device);
    if (geteuid() == 0) {
      Kvsc("stop KvDrv");
      pid_t pid = HostPid();
      if (pid > 0) kill(pid, SIGKILL);   // a host that would not stop
      EXPECT_TRUE(MountsUnder(cDir).empty()) << "the host undid its bind mount";
      DetachMountsUnder(m.root());
      std::string log = MachineLog();
      for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(log.find(bad), std::string::npos) << log;
    }
    unsetenv("KORVANE_DRIVER_TRACE");
  }
  CommandResult Kvsc(const std::string& args) {
    return RunCommand(kKvsc + " --machine " + m.root() + " " + args + " 2>&1");
  }
  pid_t HostPid() {
    std::string out = Kvsc("query KvDrv --json").out;
    size_t at = out.find("\"pid\": ");
    return at == std::string::npos ? 0 : (pid_t)std::atoi(out.c_str() + at + 7);
  }
  std::string MachineLog() { return ReadAll(m.root() + "/machine.log"); }
  bool WaitStopped() {
    uint64_t start = NowMs();
    while (Kvsc("query KvDrv --json").out.find("\"state\": \"stopped\"") == std::string::npos) {
      if (NowMs() - start > 10000) return false;
      usleep(20000);
    }
    return true;
  }
  // Starts the host, opens its device, hooks C: and switches the filter
  // on; skips when this machine cannot watch a drive.
  void StartAndHook() {
    CommandResult r = Kvsc("start KvDrv");
    ASSERT_EQ(r.status, 0) << r.out << MachineLog();
    device = PlatOpenDevice("\\\\.\\KvDrv");
    ASSERT_NE(device, kNoDevice);
    uint32_t mask = kMaskC, out[125] = {}, returned = 0;
    ASSERT_TRUE(PlatDeviceIoControl(device, IOCTL_KORV_HOOK_DRIVES, &mask, 4, out, sizeof out, &returned));
    if (out[0] != kMaskC) GTEST_SKIP() << "fanotify or bind mounts are refused here: " << MachineLog();
    ASSERT_TRUE(PlatDeviceIoControl(device, IOCTL_KORV_FILTER_ON, nullptr, 0, out, sizeof out, &returned));
  }
  bool Control(uint32_t code, const std::string& text = std::string()) {
    uint8_t out[kIoctlOutputSize];
    uint32_t returned = 0;
    return PlatDeviceIoControl(device, code, text.empty() ? nullptr : text.c_str(),
                               text.empty() ? 0 : (uint32_t)text.size() + 1, out, sizeof out, &returned);
  }
  std::vector<Event> ReadEvents() {
    std::vector<Event> all;
    for (;;) {
      Bytes block(8250);
      uint32_t got = 0;
      EXPECT_TRUE(PlatDeviceIoControl(device, IOCTL_KORV_READ_EVENTS, nullptr, 0, block.data(), 8250, &got));
      if (got == 0) return all;
      size_t at = 0;
      while (at + 304 <= got) {
        uint32_t n = GetU32(&block[at]);
        if (at + 304 + n > got) break;
        const char* name = (const char*)&block[at + 4];
        all.push_back(Event{std::string(name, strnlen(name, 299)), Bytes(&block[at + 304], &block[at + 304] + n)});
        at += 304 + n;
      }
    }
  }

  TempMachine m;
  std::string cDir;
  DeviceHandle device = kNoDevice;
};

TEST_F(DriverHostTest, AnOrdinaryUsersCloseIsRecordedWithTheirUser) {
  m.Write("C:\\GAMES\\PLAY.COM", MakeComHost("play", 5000));
  m.Write("C:\\GAMES\\README.TXT", Bytes(100, 'r'));
  StartAndHook();
  ASSERT_EQ(AsOrdinaryUser([&] { return Touch(m.Host("C:\\GAMES\\PLAY.COM")) + Touch(m.Host("C:\\GAMES\\README.TXT")); }),
            0);
  std::vector<Event> events = ReadEvents();
  ASSERT_EQ(events.size(), 1u) << "a file of no watched type makes no event";
  EXPECT_EQ(events[0].name, "C:\\GAMES\\PLAY.COM");
  EXPECT_EQ(events[0].sid, UserSid(65534));

  // Twenty short-lived processes: each event knows its user.
  for (int i = 0; i < 20; i++) {
    pid_t child = fork();
    if (child == 0) {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
      _exit(Touch(m.Host("C:\\GAMES\\PLAY.COM")));
    }
    int how = 0;
    waitpid(child, &how, 0);
    ASSERT_TRUE(WIFEXITED(how) && WEXITSTATUS(how) == 0);
  }
  events = ReadEvents();
  ASSERT_EQ(events.size(), 20u);
  for (const Event& e : events) EXPECT_EQ(e.sid, UserSid(65534));

  // A file written and closed by root, and the files of a directory made
  // under the drive: named from the drive's root.
  m.Write("C:\\NEW\\DEEP\\SETUP.EXE", MakeComHost("new", 100));
  events = ReadEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "C:\\NEW\\DEEP\\SETUP.EXE");
  EXPECT_EQ(events.back().sid, UserSid(0));
}

TEST_F(DriverHostTest, TheServicesOwnFileIsPassedOver) {
  m.Write("C:\\DOS\\FORMAT.COM", MakeComHost("format", 300));
  StartAndHook();
  ASSERT_TRUE(Control(IOCTL_KORV_SET_OPEN_FILE, "C:\\DOS\\FORMAT.COM"));
  EXPECT_EQ(Touch(m.Host("C:\\DOS\\FORMAT.COM")), 0);
  EXPECT_TRUE(ReadEvents().empty());
  ASSERT_TRUE(Control(IOCTL_KORV_CLEAR_OPEN_FILE));
  EXPECT_EQ(Touch(m.Host("C:\\DOS\\FORMAT.COM")), 0);
  EXPECT_EQ(ReadEvents().size(), 1u);
  // With the filter off nothing is recorded; closing the device empties
  // the store.
  ASSERT_TRUE(Control(IOCTL_KORV_FILTER_OFF));
  EXPECT_EQ(Touch(m.Host("C:\\DOS\\FORMAT.COM")), 0);
  EXPECT_TRUE(ReadEvents().empty());
  ASSERT_TRUE(Control(IOCTL_KORV_FILTER_ON));
  EXPECT_EQ(Touch(m.Host("C:\\DOS\\FORMAT.COM")), 0);
  PlatCloseDevice(device);
  device = PlatOpenDevice("\\\\.\\KvDrv");
  ASSERT_NE(device, kNoDevice);
  EXPECT_TRUE(ReadEvents().empty());
  std::string trace = ReadAll(m.root() + "/kvdrv.log");
  EXPECT_NE(trace.find("ioctl 0x8300001c in 18 out 500 name C:\\DOS\\FORMAT.COM\n"), std::string::npos) << trace;
}

TEST_F(DriverHostTest, AKilledHostReleasesEveryOpenAndTheNextStartUndoesItsMount) {
  for (int i = 0; i < 8; i++) m.Write("C:\\STORM\\F" + std::to_string(i) + ".COM", MakeComHost("storm", 4096));
  StartAndHook();
  ASSERT_FALSE(MountsUnder(cDir).empty()) << "C: is a mount point of its own while hooked";
  // Four processes open files for 1.5 s; the host is killed after 0.3 s.
  std::vector<pid_t> children;
  uint64_t start = NowMs();
  for (int c = 0; c < 4; c++) {
    pid_t child = fork();
    if (child == 0) {
      int failures = 0;
      while (NowMs() - start < 1500)
        for (int i = 0; i < 8; i++) failures += Touch(m.Host("C:\\STORM\\F" + std::to_string(i) + ".COM")) != 0;
      _exit(failures ? 1 : 0);
    }
    children.push_back(child);
  }
  usleep(300000);
  pid_t host = HostPid();
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  for (pid_t child : children) {
    int how = 0;
    ASSERT_EQ(waitpid(child, &how, 0), child);
    EXPECT_TRUE(WIFEXITED(how) && WEXITSTATUS(how) == 0) << "no open was refused";
  }
  EXPECT_LT(NowMs() - start, 4000u) << "no open waited for the dead host";
  PlatCloseDevice(device);
  device = kNoDevice;
  // The killed host could not undo its bind mount: the next one does.
  ASSERT_FALSE(MountsUnder(cDir).empty());
  ASSERT_TRUE(WaitStopped());
  ASSERT_EQ(Kvsc("start KvDrv").status, 0) << MachineLog();
  EXPECT_TRUE(MountsUnder(cDir).empty());
  EXPECT_NE(MachineLog().find("KvDrv: removed the bind mount a previous host left on " + fs::canonical(cDir).string()),
            std::string::npos)
      << MachineLog();
}

TEST_F(DriverHostTest, AStoppedHostHoldsTheDrivesOpensOnlyUntilItsWatchdogEndsIt) {
  m.Write("C:\\HELD.COM", MakeComHost("held", 100));
  StartAndHook();
  pid_t host = HostPid();
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGSTOP), 0);
  // The stop reaches every thread of the host before the open is made.
  uint64_t stopping = NowMs();
  while (ReadAll("/proc/" + std::to_string(host) + "/status").find("State:\tT") == std::string::npos) {
    ASSERT_LT(NowMs() - stopping, 2000u);
    usleep(1000);
  }
  uint64_t start = NowMs();
  pid_t child = fork();
  if (child == 0) _exit(Touch(m.Host("C:\\HELD.COM")));
  int how = 0;
  ASSERT_EQ(waitpid(child, &how, 0), child);
  uint64_t held = NowMs() - start;
  EXPECT_TRUE(WIFEXITED(how) && WEXITSTATUS(how) == 0) << "the open went on";
  EXPECT_LT(held, 8000u);
  EXPECT_GE(held, 1000u) << "the open waited for the stopped host";
  EXPECT_NE(MachineLog().find("KvDrv: the driver host did not answer for 3000 ms"), std::string::npos) << MachineLog();
  EXPECT_TRUE(WaitStopped()) << "the host is gone";
  PlatCloseDevice(device);
  device = kNoDevice;
  ASSERT_EQ(Kvsc("start KvDrv").status, 0) << "and the next one undoes its mount";
}

}  // namespace
