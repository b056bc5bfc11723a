// kvsc: the administrator's command for the machine's service manager.
//
// Registers, starts, stops, queries and removes services in the service
// database of a machine directory, with the platform's service manager;
// scripts and outside checks drive the services with exactly this
// interface. Every failure prints the system error's number and text on
// stderr and exits with status 1.
//
// State: none beyond main's locals.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/services.h"

static const char kUsage[] =
    "Usage: kvsc [--machine DIR] create NAME --display TEXT --type own|kernel\n"
    "                                 --start auto|demand|disabled --binary WINPATH\n"
    "       kvsc [--machine DIR] start NAME\n"
    "       kvsc [--machine DIR] stop NAME\n"
    "       kvsc [--machine DIR] query NAME [--json]\n"
    "       kvsc [--machine DIR] delete NAME\n"
    "       kvsc [--machine DIR] list [--json]\n"
    "       kvsc [--machine DIR] start-auto\n"
    "\n"
    "Drives the services of a Korvane machine (--machine DIR, default\n"
    "$KORVANE_MACHINE, else /var/lib/korvane/machine). WINPATH is the program's\n"
    "Windows path on one of the machine's drives (C:\\QUELTAN\\KvServ.Exe).\n"
    "stop waits until the service has stopped; start-auto starts every service\n"
    "whose start type is auto.\n"
    "\n"
    "Exit status: 0 success, 1 failure (the system error's number and text on\n"
    "stderr: 1056 already running, 1060 no such service, 1062 not started,\n"
    "1073 already exists, 5 access denied).\n";

// Stop waits this long between two status queries while it watches a service stop.
constexpr unsigned kStopPollMs = 50;        // status polls while a service stops
// The stop wait gives up only when no progress is seen for waitHint plus this many milliseconds.
// With a hint of 3000 that is 5000 ms.
constexpr unsigned kStopSlackMs = 2000;     // beyond a wait hint before giving up

// Named values of the configuration fields, both ways.
struct NamedValue {
  const char* word;
  uint32_t value;
};
// Each table maps a command-line word to its value, and back again. Both lookups scan the table
// from the top and stop at the first match.
static const NamedValue kTypes[] = {{"own", kServiceWin32OwnProcess}, {"kernel", kServiceKernelDriver}},
  kStarts[] = {{"auto", kServiceAutoStart}, {"demand", kServiceDemandStart}, {"disabled", kServiceDisabled}},
  kStates[] = {{"stopped", kServiceStopped}, {"start-pending", kServiceStartPending},
               {"stop-pending", kServiceStopPending}, {"running", kServiceRunning}};

// Any value missing from the table prints as "unknown", such as a service type other than own or
// kernel, or a state this table does not list.
template <size_t N>
static const char* WordOf(const NamedValue (&table)[N], uint32_t value) {
  for (const auto& e : table)
    if (e.value == value) return e.word;
  return "unknown";
}

// The word must match exactly, case included, so "Own" is rejected. On a miss, *value is left
// untouched and the caller prints usage.
template <size_t N>
static bool ValueOf(const NamedValue (&table)[N], const char* word, uint32_t* value) {
  for (const auto& e : table)
    if (std::strcmp(e.word, word) == 0) {
      *value = e.value;
      return true;
    }
  return false;
}

// Prints "kvsc: WHAT: NUMBER TEXT" for the last error; returns 1.
static int Fail(const std::string& what) {
  // The error is read before anything is printed. With an empty what the ": " is dropped, so the
  // line reads "kvsc: NUMBER TEXT".
  uint32_t e = PlatGetLastError();
  std::fprintf(stderr, "kvsc: %s%s%u %s\n", what.c_str(), what.empty() ? "" : ": ", e, PlatErrorText(e));
  return 1;
}

// Returns the same status as Fail, so a bad command line and a system failure both exit with 1.
static int Usage(const char* why) {
  std::fprintf(stderr, "kvsc: %s\n\n%s", why, kUsage);
  return 1;
}

static void JsonString(std::string* out, const std::string& s) {
  *out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += (char)c;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      *out += buf;
    } else {
      *out += (char)c;
    }
  }
  *out += '"';
}

// What query shows of one service.
struct Shown {
  ServiceConfig config;
  ServiceStatus status;
  // Filled by the status query together with the status.
  uint32_t pid;
};

// Builds one object on a single line. Unlike PrintText, it leaves out the binary path.
static std::string Json(const Shown& s) {
  std::string j = "{\"name\": ";
  JsonString(&j, s.config.name);
  j += ", \"display\": ";
  JsonString(&j, s.config.displayName);
  j += std::string(", \"type\": \"") + WordOf(kTypes, s.config.serviceType) + "\"";
  j += std::string(", \"start\": \"") + WordOf(kStarts, s.config.startType) + "\"";
  j += std::string(", \"state\": \"") + WordOf(kStates, s.status.currentState) + "\"";
  j += ", \"checkpoint\": " + std::to_string(s.status.checkPoint);
  j += ", \"waitHint\": " + std::to_string(s.status.waitHint);
  j += ", \"win32ExitCode\": " + std::to_string(s.status.win32ExitCode);
  j += ", \"pid\": " + std::to_string(s.pid) + "}";
  return j;
}

static void PrintText(const Shown& s) {
  std::printf("SERVICE_NAME    : %s\n", s.config.name.c_str());
  std::printf("DISPLAY_NAME    : %s\n", s.config.displayName.c_str());
  std::printf("TYPE            : %s\n", WordOf(kTypes, s.config.serviceType));
  std::printf("START_TYPE      : %s\n", WordOf(kStarts, s.config.startType));
  std::printf("BINARY_PATH     : %s\n", s.config.binaryPath.c_str());
  std::printf("STATE           : %s\n", WordOf(kStates, s.status.currentState));
  std::printf("CHECKPOINT      : %u\n", s.status.checkPoint);
  std::printf("WAIT_HINT       : %u\n", s.status.waitHint);
  std::printf("WIN32_EXIT_CODE : %u\n", s.status.win32ExitCode);
  std::printf("PID             : %u\n", s.pid);
}

static bool Look(ServiceHandle h, Shown* s) {
  // The status is queried only when the config query succeeds. On false, the last error comes from
  // whichever call failed.
  return PlatQueryServiceConfig(h, &s->config) && PlatQueryServiceStatus(h, &s->status, &s->pid);
}

// Waits while the service stops; false (timed out) when its checkpoint
// does not move within its wait hint.
static bool WaitStopped(ServiceHandle h, ServiceStatus* st) {
  // Seeded from the status that the stop control returned. A change in either checkpoint or state
  // counts as progress and restarts the timer.
  uint32_t lastCheckpoint = st->checkPoint, lastState = st->currentState;
  uint64_t lastMove = PlatTickCount();
  for (;;) {
    // A failed query returns false with that call's error, which Fail then prints.
    if (!PlatQueryServiceStatus(h, st)) return false;
    if (st->currentState == kServiceStopped) return true;
    uint64_t now = PlatTickCount();
    if (st->checkPoint != lastCheckpoint || st->currentState != lastState) {
      lastCheckpoint = st->checkPoint;
      lastState = st->currentState;
      lastMove = now;
    } else if (now - lastMove > (uint64_t)st->waitHint + kStopSlackMs) {
      // Gives Fail a timeout error to report, since no system call failed here.
      PlatSetLastError(kErrorServiceRequestTimeout);
      return false;
    }
    PlatSleepUnscaled(kStopPollMs);
  }
}

// rest[0] is the service name, and it is also the display name unless --display is given. Options
// come in pairs in any order; when one repeats, the last value wins.
static int Create(ScManagerHandle m, int argc, char** argv) {
  if (argc < 1) return Usage("create needs a service name");
  ServiceConfig c{argv[0], argv[0], 0, 0, kServiceErrorNormal, "", "LocalSystem"};
  bool haveType = false, haveStart = false;
  for (int i = 1; i < argc; i++) {
    std::string opt = argv[i];
    // An option given as the last word, with no value after it, is a usage error.
    if (i + 1 >= argc) return Usage(("missing value for " + opt).c_str());
    const char* v = argv[++i];
    if (opt == "--display") {
      c.displayName = v;
    } else if (opt == "--type") {
      if (!ValueOf(kTypes, v, &c.serviceType)) return Usage("--type is own or kernel");
      haveType = true;
    } else if (opt == "--start") {
      if (!ValueOf(kStarts, v, &c.startType)) return Usage("--start is auto, demand or disabled");
      haveStart = true;
    } else if (opt == "--binary") {
      c.binaryPath = v;
    } else {
      return Usage(("unknown option " + opt).c_str());
    }
  }
  // --display is the only optional setting.
  if (!haveType || !haveStart || c.binaryPath.empty()) return Usage("create needs --type, --start and --binary");
  ServiceHandle h = PlatCreateService(m, c, kServiceAllAccess);
  if (!h) return Fail(c.name);
  // The handle is only needed to confirm that the service was registered.
  PlatCloseServiceHandle(h);
  return 0;
}

static int Start(ServiceHandle h, const char* name) {
  if (!PlatStartService(h)) return Fail(name);
  ServiceStatus st{};   // a failed query shows "unknown", not stack garbage
  // The query's result is ignored. The state printed is whatever it reported right after the
  // start, which may be start-pending.
  PlatQueryServiceStatus(h, &st);
  std::printf("%s: %s\n", name, WordOf(kStates, st.currentState));
  return 0;
}

static int Stop(ServiceHandle h, const char* name) {
  ServiceStatus st;
  // The control fills st with the first status, and WaitStopped continues from it. The exit code
  // printed comes from the final status.
  if (!PlatControlService(h, kServiceControlStop, &st)) return Fail(name);
  if (!WaitStopped(h, &st)) return Fail(name);
  std::printf("%s: stopped, exit code %u\n", name, st.win32ExitCode);
  return 0;
}

static int List(ScManagerHandle m, bool json) {
  // Only names come from the enumeration. Each service is reopened with read rights to get the
  // full config and its status.
  std::vector<ServiceConfig> all;
  if (!PlatEnumServices(m, &all)) return Fail("list");
  std::string out = json ? "[" : "";
  for (size_t i = 0; i < all.size(); i++) {
    Shown s{};
    ServiceHandle h = PlatOpenService(m, all[i].name.c_str(), kServiceRead);
    if (!h || !Look(h, &s)) {
      PlatCloseServiceHandle(h);
      // A service that cannot be opened or looked at is skipped without a message, and the listing
      // still exits 0.
      continue;   // deleted meanwhile
    }
    PlatCloseServiceHandle(h);
    if (json) {
      // out starts as "[", so a size above 1 means an entry is already written. The result looks
      // like "[{...},\n {...}]".
      out += (out.size() > 1 ? ",\n " : "") + Json(s);
    } else {
      char line[512];
      // Fixed-width columns. snprintf cuts a longer line to 511 characters.
      std::snprintf(line, sizeof line, "%-20s %-14s %-7s %-9s %s\n", s.config.name.c_str(),
                    WordOf(kStates, s.status.currentState), WordOf(kTypes, s.config.serviceType),
                    WordOf(kStarts, s.config.startType), s.config.displayName.c_str());
      out += line;
    }
  }
  if (json) out += "]\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

// Keeps going after a failure and returns 1 if any auto service failed. One that is already
// running is skipped silently and does not count as a failure.
static int StartAuto(ScManagerHandle m) {
  std::vector<ServiceConfig> all;
  if (!PlatEnumServices(m, &all)) return Fail("start-auto");
  int status = 0;
  for (const ServiceConfig& c : all) {
    if (c.startType != kServiceAutoStart) continue;
    ServiceHandle h = PlatOpenService(m, c.name.c_str(), kServiceAllAccess);
    if (!h) {
      status = Fail(c.name);
      continue;
    }
    if (PlatStartService(h))
      std::printf("%s: started\n", c.name.c_str());
    else if (PlatGetLastError() != kErrorServiceAlreadyRunning)
      status = Fail(c.name);
    PlatCloseServiceHandle(h);
  }
  return status;
}

int main(int argc, char** argv) {
  const char* machine = nullptr;
  int i = 1;
  // --help and -h are recognised only as the first word.
  if (i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // --machine is taken only when it comes before the command. Anywhere else it ends up among the
  // command's arguments.
  if (i + 1 < argc && std::strcmp(argv[i], "--machine") == 0) {
    machine = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return Usage("no command");
  std::string command = argv[i++];
  std::string error;
  if (!MachineOpen(machine, &error)) {
    std::fprintf(stderr, "kvsc: %s\n", error.c_str());
    return 1;
  }
  bool json = false;
  std::vector<char*> rest;
  for (; i < argc; i++) {
    // --json is picked up anywhere after query or list. For other commands it stays in rest, so
    // "start X --json" gets a usage error.
    if (std::strcmp(argv[i], "--json") == 0 && (command == "query" || command == "list"))
      json = true;
    else
      rest.push_back(argv[i]);
  }
  bool changes = command != "query" && command != "list";
  // query and list open the manager, and later the service, with read rights only; every other
  // word asks for full access. Even an unknown command opens the manager first, so a failure here
  // is reported before the usage error.
  ScManagerHandle m = PlatOpenSCManager(nullptr, changes ? kScManagerAllAccess : kScManagerRead);
  // There is no service name yet, so the message is the bare error.
  if (!m) return Fail("");
  int status;
  if (command == "create") {
    status = Create(m, (int)rest.size(), rest.data());
  } else if (command == "list" || command == "start-auto") {
    status = rest.empty() ? (command == "list" ? List(m, json) : StartAuto(m))
                          : Usage((command + " takes no service name").c_str());
  } else if (command == "start" || command == "stop" || command == "query" || command == "delete") {
    if (rest.size() != 1) {
      status = Usage((command + " needs one service name").c_str());
    } else {
      const char* name = rest[0];
      // One handle serves whichever command follows and is closed after it.
      ServiceHandle h = PlatOpenService(m, name, changes ? kServiceAllAccess : kServiceRead);
      if (!h) {
        status = Fail(name);
      } else {
        if (command == "start") {
          status = Start(h, name);
        } else if (command == "stop") {
          status = Stop(h, name);
        } else if (command == "delete") {
          status = PlatDeleteService(h) ? 0 : Fail(name);
        } else {
          // Zeroed so that any field a query leaves unset prints as 0 or "unknown".
          Shown s{};
          status = Look(h, &s) ? 0 : Fail(name);
          if (status == 0) {
            if (json)
              std::printf("%s\n", Json(s).c_str());
            else
              PrintText(s);
          }
        }
        PlatCloseServiceHandle(h);
      }
    }
  } else {
    status = Usage(("unknown command " + command).c_str());
  }
  // Reached on every path after the manager opens, usage errors included.
  PlatCloseSCManager(m);
  return status;
}
