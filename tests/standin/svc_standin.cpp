// A scripted own-process service for the service manager's tests.
//
// Its behaviour is the first word of <machine>/standin/<SERVICE>.mode:
//   normal       start-pending, running; stops on the stop control
//   exit N       reports running, then ends with exit status N unreported
//   crash        reports running, then aborts
//   fail N       reports stopped with exit code N at once
// Every control it gets is appended to <machine>/standin/<SERVICE>.controls
// as "CODE main" or "CODE other", after the thread it arrived on.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/services.h"

static std::atomic<int> gStop{0};
static ServiceStatusHandle gHandle;
static std::string gName, gDir, gMode;
static int gArg;

static void Report(uint32_t state, uint32_t checkpoint, uint32_t hint, uint32_t exitCode = 0) {
  ServiceStatus s{kServiceWin32OwnProcess, state,
                  state == kServiceStartPending ? 0u : kServiceAcceptStop, exitCode, 0, checkpoint, hint};
  PlatSetServiceStatus(gHandle, s);
}

static void Handler(uint32_t control) {
  bool onMain = syscall(SYS_gettid) == getpid();
  std::ofstream(gDir + "/" + gName + ".controls", std::ios::app)
      << control << (onMain ? " main" : " other") << "\n";
  if (control == kServiceControlStop) {
    Report(kServiceStopPending, 2, 5000);
    gStop = 1;
  } else {
    Report(kServiceRunning, 0, 0);
  }
}

static void Main(uint32_t, char** argv) {
  gName = argv[0];
  gHandle = PlatRegisterServiceCtrlHandler(gName.c_str(), Handler);
  if (!gHandle) return;
  if (gMode == "fail") {
    Report(kServiceStopped, 0, 0, (uint32_t)gArg);
    return;
  }
  Report(kServiceStartPending, 1, 3000);
  Report(kServiceRunning, 0, 0);
  if (gMode == "exit") std::_Exit(gArg);
  if (gMode == "crash") std::abort();
  while (!gStop) PlatSleepUnscaled(5);
  Report(kServiceStopped, 0, 0);
}

int main() {
  const char* name = std::getenv("KORVANE_SERVICE");
  gName = name ? name : "";
  gDir = MachineDir() + "/standin";
  std::ifstream in(gDir + "/" + gName + ".mode");
  std::string line;
  std::getline(in, line);
  std::istringstream words(line);
  words >> gMode >> gArg;
  if (gMode.empty()) gMode = "normal";
  ServiceTableEntry table[] = {{gName.c_str(), Main}, {nullptr, nullptr}};
  if (!PlatStartServiceCtrlDispatcher(table)) {
    std::fprintf(stderr, "svc_standin: not started as a service\n");
    return 2;
  }
  return 0;
}
