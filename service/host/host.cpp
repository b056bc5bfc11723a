// KvServ's frame: see host.h.
//
// RunService is start-up, the initial scan, the driver's start and the
// main loop; every way out of them leads to the stop sequence, which ends
// with the unload record and alert and the release of everything the
// service holds, before ServiceMain reports stopped. The release runs on
// the service thread itself, so the process never ends while it runs.
#include "service/host/host.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/config.h"
#include "common/ioctl.h"
#include "cure/alerts.h"
#include "cure/boot.h"
#include "cure/journal.h"
#include "cure/report_log.h"
#include "engine/integrity.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "engine/walker.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "service/online/online.h"
#include "service/pipes/pipes.h"

// Working buffers: the integrity database's work area, the boot sector work
// area and the file data buffer of the scanner and the cleaning code.
constexpr size_t kIntegrityWorkSize = 28886;
constexpr size_t kBootWorkSize = 4000;
constexpr size_t kFileDataSize = 8193;

constexpr uint32_t kStartWaitHint = 3000;   // ms, while starting
constexpr uint32_t kStopWaitHint = 5000;    // ms, while stopping
constexpr unsigned kLoopPause = 1000;       // ms between passes of the main loop
constexpr unsigned kDriverSettle = 1000;    // ms between the driver's start and its opening
constexpr unsigned kAlertDrainMs = 3000;    // the stop's wait for alerts still being sent

uint32_t fixedDriveMask;
char fixedDriveRoots[26][kDriveRootSize];
int fixedDriveCount;
char modulePath[kModulePathSize];

static struct {
  std::mutex statusLock;             // guards status and checkpoint: both threads report
  ServiceStatus status;              // the last status reported
  uint32_t checkpoint;               // the next pending report's checkpoint, from 1
  ServiceStatusHandle statusHandle;  // from the handler's registration
  uint32_t exitCode;                 // reported with the final stopped state
  uint8_t* integrityWork;            // working buffers, null until allocated
  uint8_t* bootWork;
  uint8_t* fileData;
  DeviceHandle driver;               // \\.\KvDrv, kNoDevice until opened
  bool driverWasRunning;             // the driver's service was running already
} gHost = {{}, {}, 1, nullptr, 0, nullptr, nullptr, nullptr, kNoDevice, false};

// ---------------------------------------------------------------------------
// Status and errors

void ReportServiceError(const char* text) {
  std::lock_guard<std::mutex> g(gHost.statusLock);
  gHost.exitCode = PlatGetLastError();
  EventSourceHandle source = PlatRegisterEventSource(nullptr, kServiceName);
  if (!source) return;
  char first[128];
  std::snprintf(first, sizeof first, "%s error: %d", kServiceName, (int)gHost.exitCode);
  const char* strings[] = {first, text};
  PlatReportEvent(source, kEventError, 0, 0, strings, 2);
  PlatDeregisterEventSource(source);
}

bool ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
  bool ok;
  {
    std::lock_guard<std::mutex> g(gHost.statusLock);
    ServiceStatus& s = gHost.status;
    s.serviceType = kServiceWin32OwnProcess;
    s.serviceSpecificExitCode = 0;
    s.currentState = state;
    s.win32ExitCode = exitCode;
    s.waitHint = waitHint;
    s.controlsAccepted = state == kServiceStartPending ? 0u : (uint32_t)kServiceAcceptStop;
    s.checkPoint = (state == kServiceRunning || state == kServiceStopped) ? 0 : gHost.checkpoint++;
    ok = PlatSetServiceStatus(gHost.statusHandle, s);
  }
  if (!ok) ReportServiceError("SetServiceStatus");
  return ok;
}

void ServiceControlHandler(uint32_t control) {
  if (control == kServiceControlStop) {
    ReportServiceStatus(kServiceStopPending, kErrorSuccess, kStopWaitHint);
    stopRequested = 1;
    return;
  }
  uint32_t state;
  {
    std::lock_guard<std::mutex> g(gHost.statusLock);
    state = gHost.status.currentState;
  }
  ReportServiceStatus(state, kErrorSuccess, 0);
}

// ---------------------------------------------------------------------------
// Start-up

static void FindFixedDrives() {
  fixedDriveMask = 0;
  fixedDriveCount = 0;
  for (char letter = 'A'; letter <= 'Z'; letter++) {
    if (GetDriveType(letter) != kDriveFixed) continue;
    fixedDriveMask |= 1u << (letter - 'A');
    std::snprintf(fixedDriveRoots[fixedDriveCount++], kDriveRootSize, "%c:\\", letter);
  }
}

bool InitializeService() {
  gHost.integrityWork = (uint8_t*)PlatAlloc(kIntegrityWorkSize);
  gHost.bootWork = (uint8_t*)PlatAlloc(kBootWorkSize);
  gHost.fileData = (uint8_t*)PlatAlloc(kFileDataSize);
  if (!gHost.integrityWork || !gHost.bootWork || !gHost.fileData) return false;
  std::string path = PlatGetModulePath();
  if (path.empty() || path.size() >= kModulePathSize) return false;
  std::memcpy(modulePath, path.c_str(), path.size() + 1);
  const char* failure = nullptr;
  if (!LoadVirusDatabase(&failure)) {
    // The service's output goes to the machine's log.
    std::fprintf(stderr, "%s: %s\n", kServiceName, failure && failure[0] == '\n' ? failure + 1 : failure);
    return false;
  }
  ReadConfig();   // a missing file leaves the defaults
  ReportUntrustedConfig();
  // Files whose cure or rebuild a run that was killed left unfinished are
  // put back before anything is scanned.
  RecoverInterruptedWork(nullptr);
  OpenIntegrityStateFile();
  AlertForgetComputerName();
  UnscrambleBootPatterns(BootPatternKey());
  return true;
}

// ---------------------------------------------------------------------------
// The driver

// Sends one control code with the 500-byte output buffer, and the drive
// mask as input when asked.
static bool DriverControl(uint32_t code, bool withMask) {
  uint8_t out[kIoctlOutputSize];
  uint32_t returned = 0;
  uint32_t mask = fixedDriveMask;
  return PlatDeviceIoControl(gHost.driver, code, withMask ? &mask : nullptr, withMask ? 4 : 0, out,
                             sizeof out, &returned);
}

// The driver's set-up after a fresh start, in this order: hook the fixed
// drives, empty the event store, reset the filter definition.
static const struct {
  uint32_t code;    // control code
  bool withMask;    // input: the 4-byte drive mask
} kDriverSetUp[] = {
    {IOCTL_KORV_HOOK_DRIVES, true},
    {IOCTL_KORV_CLEAR_STORE, true},
    {IOCTL_KORV_RESET_FILTER, false},
};
static_assert(sizeof kDriverSetUp / sizeof kDriverSetUp[0] == 3, "hook, clear, reset");

bool StartDriverService(ScManagerHandle manager) {
  ServiceHandle driver = PlatOpenService(manager, "KvDrv", kServiceAllAccess);
  if (!driver) return false;
  bool started = PlatStartService(driver);
  gHost.driverWasRunning = !started && PlatGetLastError() == kErrorServiceAlreadyRunning;
  PlatCloseServiceHandle(driver);
  return started || gHost.driverWasRunning;
}

// Starts the driver and switches its filter on; false leads to the stop.
static bool StartDriver() {
  ScManagerHandle manager = PlatOpenSCManager(nullptr, kScManagerAllAccess);
  if (!manager) {
    RaiseAlert("Unable to open SCManager");
    return false;
  }
  bool started = StartDriverService(manager);
  PlatCloseSCManager(manager);
  if (!started) return false;
  PlatSleep(kDriverSettle);
  gHost.driver = PlatOpenDevice("\\\\.\\KvDrv");
  if (gHost.driver == kNoDevice) return false;
  SetOnlineDriver(gHost.driver);
  if (!gHost.driverWasRunning)
    for (const auto& step : kDriverSetUp)
      if (!DriverControl(step.code, step.withMask)) return false;
  return DriverControl(IOCTL_KORV_FILTER_ON, false);
}

// ---------------------------------------------------------------------------
// The body

// The initial scan of every fixed drive; false when a stop cut it short.
static bool InitialScan() {
  commandPending = 0;
  abortRequested = 0;
  CurrentActivity() = kActivityInitialScan;
  for (int i = 0; i < fixedDriveCount; i++) {
    if (stopRequested) return false;
    if (!commandPending) PollConsoleCommand();
    if (abortRequested) break;
    ScanPath(fixedDriveRoots[i]);
  }
  if (stopRequested) return false;
  if (commandPending) {
    commandPending = 0;
    abortRequested = 0;
    RunConsoleCommand(LastCommandCode(), LastCommandText());
  }
  CurrentActivity() = kActivityOnlineScan;
  if (StatusPipeExists()) SendStatusLine(false);
  return true;
}

static void MainLoop() {
  while (!stopRequested) {
    if (!commandPending) PollConsoleCommand();
    if (commandPending) {
      DriverControl(IOCTL_KORV_FILTER_OFF, false);
      OnlineUserName()[0] = 0;
      commandPending = 0;
      abortRequested = 0;
      RunConsoleCommand(LastCommandCode(), LastCommandText());
      DriverControl(IOCTL_KORV_FILTER_ON, false);
    }
    CurrentActivity() = kActivityOnlineScan;
    if (StatusPipeExists()) SendStatusLine(false);
    // A driver that stops answering stops the service.
    if (!OnlinePoll()) break;
    PlatSleep(kLoopPause);
  }
}

static void StopSequence() {
  ReportServiceStatus(kServiceStopPending, kErrorSuccess, kStopWaitHint);
  if (gHost.driver != kNoDevice) {
    DriverControl(IOCTL_KORV_CLEAR_STORE, true);
    DriverControl(IOCTL_KORV_FILTER_OFF, false);
    SetOnlineDriver(kNoDevice);
    PlatCloseDevice(gHost.driver);
    gHost.driver = kNoDevice;
  }
  ReportServiceStatus(kServiceStopPending, kErrorSuccess, kStopWaitHint);
  ReportUnload();
  CloseConsolePipes();
  // The unload alert and the last detection's alert reach their
  // recipients before the process ends.
  AlertWaitIdle(kAlertDrainMs);
  ReleaseServiceResources();
}

void RunService() {
  bool go = ReportServiceStatus(kServiceStartPending, kErrorSuccess, kStartWaitHint) &&
            ReportServiceStatus(kServiceStartPending, kErrorSuccess, kStartWaitHint) &&
            ReportServiceStatus(kServiceRunning, kErrorSuccess, 0);
  if (go) {
    FindFixedDrives();
    go = InitializeService() && CreateStatusPipe();
  }
  if (go && InitialScan() && StartDriver()) MainLoop();
  StopSequence();
}

void ReleaseServiceResources() {
  CloseIntegrityStateFile();
  PlatFree(gHost.integrityWork);
  PlatFree(gHost.bootWork);
  PlatFree(gHost.fileData);
  gHost.integrityWork = gHost.bootWork = gHost.fileData = nullptr;
  FreeVirusDatabase();
  FreeConfigLists();
}

void ServiceMain(uint32_t, char**) {
  gHost.statusHandle = PlatRegisterServiceCtrlHandler(kServiceName, ServiceControlHandler);
  if (!gHost.statusHandle) return;
  if (ReportServiceStatus(kServiceStartPending, kErrorSuccess, kStartWaitHint)) RunService();
  uint32_t exitCode;
  {
    std::lock_guard<std::mutex> g(gHost.statusLock);
    exitCode = gHost.exitCode;
  }
  ReportServiceStatus(kServiceStopped, exitCode, 0);
}

int ServiceProcessMain() {
  std::string error;
  if (!MachineOpen(nullptr, &error)) {
    std::fprintf(stderr, "%s: %s\n", kServiceName, error.c_str());
    return 1;
  }
  static const ServiceTableEntry kTable[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  if (!PlatStartServiceCtrlDispatcher(kTable)) ReportServiceError("StartServiceCtrlDispatcher failed.");
  return 1;
}
