// The service control manager: the database, starting and stopping own
// process services and drivers, status reports, and how a process's end is
// recorded, with scripted stand-in services.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/services.h"
#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that does not exist yet gives an empty string, so the log
// polling below can simply retry.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.AddDrive('C');
    fs::create_directories(m.Host("C:\\SVC"));
    fs::copy_file(KORVANE_TEST_BIN_DIR "/svc_standin", m.Host("C:\\SVC\\STANDIN.EXE"));
    fs::copy_file(KORVANE_BIN_DIR "/kvdrvstub", m.Host("C:\\SVC\\KVDRV.SYS"));
    // The standin directory holds the per-service .mode files written by Create, and the .controls
    // files that one test reads back.
    fs::create_directories(m.root() + "/standin");
    manager = PlatOpenSCManager(nullptr, kScManagerAllAccess);
    ASSERT_NE(manager, nullptr) << PlatGetLastError();
  }
  // Stopping only succeeds for a service that is running. For those, TearDown waits until the
  // service is stopped; every handle is closed either way.
  void TearDown() override {
    // Nothing started here outlives the test.
    for (ServiceHandle s : opened) {
      ServiceStatus st;
      if (PlatControlService(s, kServiceControlStop, &st)) WaitState(s, kServiceStopped);
      PlatCloseServiceHandle(s);
    }
    PlatCloseSCManager(manager);
  }
  ServiceHandle Create(const char* name, const char* mode = "normal", uint32_t type = kServiceWin32OwnProcess,
                       uint32_t start = kServiceDemandStart) {
    std::ofstream(m.root() + "/standin/" + std::string(name) + ".mode") << mode << "\n";
    ServiceConfig c{name, std::string("The ") + name, type, start, kServiceErrorNormal,
                    type == kServiceKernelDriver ? "C:\\SVC\\KVDRV.SYS" : "C:\\SVC\\STANDIN.EXE", ""};
    ServiceHandle s = PlatCreateService(manager, c, kServiceAllAccess);
    if (s) opened.push_back(s);
    return s;
  }
  // Uses EXPECT rather than ASSERT, so a failed query is reported but the test carries on with a
  // zeroed status.
  static ServiceStatus Query(ServiceHandle s, uint32_t* pid = nullptr) {
    ServiceStatus st{};
    EXPECT_TRUE(PlatQueryServiceStatus(s, &st, pid));
    return st;
  }
  // Polls every 10 ms of unscaled time. The default 20000 ms gives 2000 polls; it returns false if
  // the state never arrives.
  static bool WaitState(ServiceHandle s, uint32_t state, int ms = 20000) {
    for (int i = 0; i < ms / 10; i++) {
      if (Query(s).currentState == state) return true;
      PlatSleepUnscaled(10);
    }
    return false;
  }
  std::string Log() { return ReadAll(m.root() + "/machine.log"); }

  TempMachine m;
  ScManagerHandle manager = nullptr;
  std::vector<ServiceHandle> opened;
};

TEST_F(ServicesTest, TheDatabaseKeepsEachServiceOnce) {
  ServiceHandle s = Create("KorvaneService", "normal", kServiceWin32OwnProcess, kServiceAutoStart);
  ASSERT_NE(s, nullptr) << PlatGetLastError();
  ASSERT_NE(Create("KvDrv", "", kServiceKernelDriver), nullptr);
  // Differs from the first name only in case, so it is refused and not added; the enumeration
  // below still finds two services.
  EXPECT_EQ(Create("KORVANESERVICE"), nullptr);   // names compare without regard to case
  EXPECT_EQ(PlatGetLastError(), kErrorServiceExists);

  // Opened by the lower-case name, yet the config reports the spelling it was created with.
  ServiceHandle again = PlatOpenService(manager, "korvaneservice", kServiceRead);
  ASSERT_NE(again, nullptr);
  ServiceConfig c;
  ASSERT_TRUE(PlatQueryServiceConfig(again, &c));
  EXPECT_EQ(c.name, "KorvaneService");
  EXPECT_EQ(c.displayName, "The KorvaneService");
  EXPECT_EQ(c.serviceType, kServiceWin32OwnProcess);
  EXPECT_EQ(c.startType, kServiceAutoStart);
  EXPECT_EQ(c.binaryPath, "C:\\SVC\\STANDIN.EXE");
  EXPECT_EQ(c.account, "LocalSystem");
  ServiceStatus st = Query(again);
  EXPECT_EQ(st.currentState, kServiceStopped);
  EXPECT_EQ(st.serviceType, kServiceWin32OwnProcess);
  PlatCloseServiceHandle(again);

  std::vector<ServiceConfig> all;
  ASSERT_TRUE(PlatEnumServices(manager, &all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "KorvaneService");
  EXPECT_EQ(all[1].name, "KvDrv");
  EXPECT_EQ(all[1].serviceType, kServiceKernelDriver);

  // Each invalid config is paired with the error it must raise: a slash in the name, an empty
  // name, a host path instead of a drive path, an unknown type 0x20, a start type of 0, and a
  // newline in the display name.
  struct Bad {
    ServiceConfig config;
    uint32_t error;
  } bad[] = {
      {{"a/b", "x", kServiceWin32OwnProcess, kServiceDemandStart, 1, "C:\\X.EXE", ""}, kErrorInvalidName},
      {{"", "x", kServiceWin32OwnProcess, kServiceDemandStart, 1, "C:\\X.EXE", ""}, kErrorInvalidName},
      {{"Svc", "x", kServiceWin32OwnProcess, kServiceDemandStart, 1, "/usr/bin/true", ""}, kErrorInvalidParameter},
      {{"Svc", "x", 0x20, kServiceDemandStart, 1, "C:\\X.EXE", ""}, kErrorInvalidParameter},
      {{"Svc", "x", kServiceWin32OwnProcess, 0, 1, "C:\\X.EXE", ""}, kErrorInvalidParameter},
      {{"Svc", "two\nlines", kServiceWin32OwnProcess, kServiceDemandStart, 1, "C:\\X.EXE", ""},
       kErrorInvalidParameter},
  };
  // None of these creates succeeds, so nothing is added to opened.
  for (const Bad& b : bad) {
    EXPECT_EQ(PlatCreateService(manager, b.config, kServiceAllAccess), nullptr) << b.config.name;
    EXPECT_EQ(PlatGetLastError(), b.error) << b.config.name << " " << b.config.binaryPath;
  }

  ASSERT_TRUE(PlatDeleteService(s));
  EXPECT_EQ(PlatOpenService(manager, "KorvaneService", kServiceRead), nullptr);
  EXPECT_EQ(PlatGetLastError(), kErrorServiceDoesNotExist);
}

TEST_F(ServicesTest, StartControlStopWithEveryReportLogged) {
  ServiceHandle s = Create("Standin");
  ASSERT_NE(s, nullptr);
  ServiceStatus st;
  // A service that was never started refuses a stop with not-active.
  EXPECT_FALSE(PlatControlService(s, kServiceControlStop, &st));
  EXPECT_EQ(PlatGetLastError(), kErrorServiceNotActive);

  ASSERT_TRUE(PlatStartService(s)) << PlatGetLastError();
  ASSERT_TRUE(WaitState(s, kServiceRunning));
  uint32_t pid = 0;
  st = Query(s, &pid);
  EXPECT_EQ(st.controlsAccepted, kServiceAcceptStop);
  ASSERT_NE(pid, 0u);
  // The pid equals its session id only if the process leads a session of its own.
  EXPECT_EQ(getsid((pid_t)pid), (pid_t)pid) << "the service runs in a session of its own";
  EXPECT_FALSE(PlatStartService(s));
  EXPECT_EQ(PlatGetLastError(), kErrorServiceAlreadyRunning);

  // Interrogate returns the running state and leaves the service running.
  ASSERT_TRUE(PlatControlService(s, kServiceControlInterrogate, &st));
  EXPECT_EQ(st.currentState, kServiceRunning);
  ASSERT_TRUE(PlatControlService(s, kServiceControlStop, &st));
  EXPECT_EQ(st.currentState, kServiceStopPending);   // the handler's report
  EXPECT_EQ(st.checkPoint, 2u);
  EXPECT_EQ(st.waitHint, 5000u);
  ASSERT_TRUE(WaitState(s, kServiceStopped));
  // Once the service has stopped, its exit code is 0 and the pid reads back as 0.
  st = Query(s, &pid);
  EXPECT_EQ(st.win32ExitCode, 0u);
  EXPECT_EQ(pid, 0u);

  // The handler ran on the dispatcher's thread, the process's first.
  EXPECT_EQ(ReadAll(m.root() + "/standin/Standin.controls"), "4 main\n1 main\n");
  // The monitor's line about the process's end comes last.
  for (int i = 0; i < 2000 && Log().find("Standin: process ") == std::string::npos; i++) PlatSleepUnscaled(10);
  std::string log = Log();
  // Each report the service made, and the line about the process's end, must be in the log.
  for (const char* line : {"Standin: connected, process ",
                           "Standin: start-pending, checkpoint 1, wait hint 3000 ms",
                           "Standin: running, checkpoint 0, wait hint 0 ms",
                           "Standin: stop-pending, checkpoint 2, wait hint 5000 ms",
                           "Standin: stopped, exit code 0", "Standin: process "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The start-pending report, checkpoint 1, was logged before stop-pending.
  EXPECT_LT(log.find("checkpoint 1"), log.find("stop-pending"));
}

TEST_F(ServicesTest, AProcessThatEndsUnreportedIsStoppedWithItsExitCode) {
  struct Case {
    const char* mode;
    uint32_t exitCode;
  } cases[] = {
      {"exit 3", 3},
      {"exit 0", kErrorProcessAborted},
      {"crash", kErrorProcessAborted},
      {"fail 87", 87},   // reported by the service itself
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "Case" + std::to_string(n++);
    ServiceHandle s = Create(name.c_str(), c.mode);
    ASSERT_NE(s, nullptr);
    // Whether start returns true depends on whether the process ended before it connected; if
    // start failed, the last error is the same code.
    bool started = PlatStartService(s);
    if (!started) {
      EXPECT_EQ(PlatGetLastError(), c.exitCode) << c.mode;   // ended before it connected
    }
    ASSERT_TRUE(WaitState(s, kServiceStopped)) << c.mode;
    EXPECT_EQ(Query(s).win32ExitCode, c.exitCode) << c.mode;
  }
}

TEST_F(ServicesTest, StartRefusesDisabledAndMissingPrograms) {
  ServiceHandle off = Create("Off", "normal", kServiceWin32OwnProcess, kServiceDisabled);
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(PlatStartService(off));
  EXPECT_EQ(PlatGetLastError(), kErrorServiceDisabled);
  // Built directly rather than through Create because no mode file is needed. It is pushed to
  // opened by hand so that TearDown closes it.
  ServiceConfig c{"Gone", "Gone", kServiceWin32OwnProcess, kServiceDemandStart, 1, "C:\\SVC\\NONE.EXE", ""};
  ServiceHandle gone = PlatCreateService(manager, c, kServiceAllAccess);
  ASSERT_NE(gone, nullptr);
  opened.push_back(gone);
  EXPECT_FALSE(PlatStartService(gone));
  EXPECT_EQ(PlatGetLastError(), kErrorFileNotFound);
}

TEST_F(ServicesTest, StateOutlivesTheStarterAndAKilledServiceIsStopped) {
  ServiceHandle s = Create("Survivor");
  ASSERT_NE(s, nullptr);
  // Another process starts it and ends.
  pid_t starter = fork();
  // The child opens its own manager and leaves with _exit. Its status is 0 only if the start
  // succeeded; the parent checks that.
  if (starter == 0) {
    ScManagerHandle mgr = PlatOpenSCManager(nullptr, kScManagerAllAccess);
    ServiceHandle h = mgr ? PlatOpenService(mgr, "Survivor", kServiceAllAccess) : nullptr;
    _exit(h && PlatStartService(h) ? 0 : 1);
  }
  int how = 0;
  waitpid(starter, &how, 0);
  ASSERT_TRUE(WIFEXITED(how) && WEXITSTATUS(how) == 0);
  ASSERT_TRUE(WaitState(s, kServiceRunning));
  uint32_t pid = 0;
  Query(s, &pid);
  ASSERT_NE(pid, 0u);
  // Killed outright, monitor and all: whoever asks sees it stopped.
  std::string status = ReadAll(m.root() + "/services/SURVIVOR.status");
  size_t at = status.find("\nmonitor=");
  ASSERT_NE(at, std::string::npos);
  pid_t monitor = (pid_t)std::stoul(status.substr(at + 9));
  // The monitor is killed first and then the service, so no process is left to record the end. The
  // query must still find the service stopped, with process-aborted.
  kill(monitor, SIGKILL);
  kill((pid_t)pid, SIGKILL);
  ASSERT_TRUE(WaitState(s, kServiceStopped));
  EXPECT_EQ(Query(s).win32ExitCode, kErrorProcessAborted);
  // And it starts again.
  ASSERT_TRUE(PlatStartService(s)) << PlatGetLastError();
  EXPECT_TRUE(WaitState(s, kServiceRunning));
}

TEST_F(ServicesTest, ADriverIsRunningOnceLoadedAndStopsOnRequest) {
  ServiceHandle d = Create("KvDrv", "", kServiceKernelDriver);
  ASSERT_NE(d, nullptr);
  // Unlike a process service, a driver reads as running as soon as start returns.
  ASSERT_TRUE(PlatStartService(d)) << PlatGetLastError();
  EXPECT_EQ(Query(d).currentState, kServiceRunning);
  EXPECT_FALSE(PlatStartService(d));
  EXPECT_EQ(PlatGetLastError(), kErrorServiceAlreadyRunning);
  DeviceHandle h = PlatOpenDevice("\\\\.\\KvDrv");
  ASSERT_NE(h, kNoDevice);
  // The stub answers this control code with the mask it was sent and writes the exchange to
  // kvdrv.log, which is checked at the end.
  uint32_t mask = 4, out = 0, got = 0;
  EXPECT_TRUE(PlatDeviceIoControl(h, 0x83000000, &mask, 4, &out, 4, &got));
  EXPECT_EQ(out, 4u);
  PlatCloseDevice(h);
  ServiceStatus st;
  // Stop first reports stop-pending, then stopped with exit code 0.
  ASSERT_TRUE(PlatControlService(d, kServiceControlStop, &st));
  EXPECT_EQ(st.currentState, kServiceStopPending);
  ASSERT_TRUE(WaitState(d, kServiceStopped));
  EXPECT_EQ(Query(d).win32ExitCode, 0u);
  EXPECT_NE(ReadAll(m.root() + "/kvdrv.log").find("ioctl 0x83000000 in 4 out 4 mask 0x4"), std::string::npos);
}

TEST_F(ServicesTest, AnUnprivilegedUserMayLookButNotChange) {
  ServiceHandle s = Create("Guarded");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(PlatStartService(s));
  ASSERT_TRUE(WaitState(s, kServiceRunning));
  // Sets the mode to 0755 so that another user can traverse and read the machine's files.
  fs::permissions(m.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  struct passwd* pw = getpwnam("nobody");
  if (geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and the user nobody";
  pid_t child = fork();
  if (child == 0) {
    // Supplementary groups are dropped first, then the group, then the user last, since after
    // setuid the other calls would no longer be allowed. Exit 100 marks a failure to drop.
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(100);
    // Each refused or allowed step below has its own exit code, so WEXITSTATUS names the first
    // check that went wrong.
    if (PlatOpenSCManager(nullptr, kScManagerAllAccess) != nullptr) _exit(1);
    if (PlatGetLastError() != kErrorAccessDenied) _exit(2);
    ScManagerHandle mgr = PlatOpenSCManager(nullptr, kScManagerRead);
    if (!mgr) _exit(3);
    ServiceHandle h = PlatOpenService(mgr, "Guarded", kServiceRead);
    if (!h) _exit(4);
    ServiceStatus st;
    if (!PlatQueryServiceStatus(h, &st) || st.currentState != kServiceRunning) _exit(5);
    if (PlatControlService(h, kServiceControlStop, &st)) _exit(6);
    if (PlatOpenService(mgr, "Guarded", kServiceAllAccess) != nullptr) _exit(7);
    _exit(0);
  }
  int how = 0;
  waitpid(child, &how, 0);
  ASSERT_TRUE(WIFEXITED(how));
  EXPECT_EQ(WEXITSTATUS(how), 0);
  // The stop that was refused left the service running.
  EXPECT_EQ(Query(s).currentState, kServiceRunning);
}

TEST(ServiceProgram, ADispatcherOutsideTheManagerFails) {
  TempMachine m;
  // With KORVANE_SERVICE unset, the process is not one started by the manager.
  unsetenv("KORVANE_SERVICE");
  // The table ends with a null entry.
  ServiceTableEntry table[] = {{"KorvaneService", [](uint32_t, char**) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(PlatStartServiceCtrlDispatcher(table));
  EXPECT_EQ(PlatGetLastError(), kErrorFailedServiceControllerConnect);
  // Reporting a driver as loaded fails too outside the manager.
  EXPECT_FALSE(PlatReportDriverLoaded());
}

}  // namespace
