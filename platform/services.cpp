// The service control manager: see services.h.
//
// There is no manager daemon. The database is a directory of small files
// that every process reads and writes under a per-service lock, the
// running service answers controls on a socket of its own, and a monitor
// process per started service (its parent) records how it ended. A daemon
// would be one more process to start at boot and to keep alive, and the
// state it holds would die with it; the files survive any process that
// touched them, including a crashed starter, monitor or service.
//
// Files in <machine>/services, by the service name upper-cased (KEY):
//   KEY.svc      the configuration, "key=value" lines; created with link()
//                so that two creators cannot both succeed
//   KEY.status   the status, "key=value" lines, replaced whole by rename()
//   KEY.lock     flock() taken by start, delete and the monitor's last word
//   KEY.ctl      the running own-process service's control socket
//
// A status names the service's process and its monitor with their start
// times (from /proc), so a reader can tell that a process it names has gone
// even when its number has been used again. A status that is not "stopped"
// while both processes have gone is read as stopped with
// kErrorProcessAborted.
//
// The monitor and the processes between fork and exec run only
// async-signal-safe calls on buffers prepared before the fork: the starter
// may be a service with other threads (KvServ starts its driver).
#include "platform/services.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/machine.h"
#include "platform/threads.h"

extern char** environ;

constexpr size_t kServiceNameMax = 256;      // characters of a service or display name
constexpr int kStartTimeoutMs = 30000;       // a started program must connect within this
constexpr int kControlTimeoutMs = 30000;     // a handler must answer within this
constexpr int kMonitorAnswerMs = 5000;       // the monitor's first word
constexpr int kEndingWaitMs = 2000;          // a monitor that is recording an end
constexpr unsigned kPollMs = 10;             // status polls while waiting

// ---------------------------------------------------------------------------
// Async-signal-safe text: bounded appends into caller buffers.

struct Text {
  char* p;        // the buffer
  size_t cap;     // its size
  size_t n;       // characters in it (always terminated when cap > 0)
};

static void Put(Text* t, const char* s) {
  while (*s && t->n + 1 < t->cap) t->p[t->n++] = *s++;
  if (t->cap) t->p[t->n] = 0;
}

static void PutNumber(Text* t, uint64_t v, int width = 0) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = (char)('0' + v % 10);
    v /= 10;
  } while (v && k < 24);
  while (k < width && k < 24) digits[k++] = '0';
  char out[25];
  for (int i = 0; i < k; i++) out[i] = digits[k - 1 - i];
  out[k] = 0;
  Put(t, out);
}

// "DD/MM/YYYY HH:MM:SS " of the current UTC time, by hand (gmtime is not
// async-signal-safe).
static void PutStamp(Text* t) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t secs = ts.tv_sec;
  int64_t days = secs / 86400, rest = secs % 86400;
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
  PutNumber(t, (uint64_t)d, 2);
  Put(t, "/");
  PutNumber(t, (uint64_t)m, 2);
  Put(t, "/");
  PutNumber(t, (uint64_t)y, 4);
  Put(t, " ");
  PutNumber(t, (uint64_t)(rest / 3600), 2);
  Put(t, ":");
  PutNumber(t, (uint64_t)(rest / 60 % 60), 2);
  Put(t, ":");
  PutNumber(t, (uint64_t)(rest % 60), 2);
  Put(t, " ");
}

static void AppendLine(const char* path, const char* line, size_t n) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  ssize_t w = write(fd, line, n);
  (void)w;
  close(fd);
}

// ---------------------------------------------------------------------------
// Status records

struct StatusRecord {
  uint32_t type;            // service type
  uint32_t state;           // current state
  uint32_t controls;        // controls accepted
  uint32_t exitCode;        // Win32 exit code
  uint32_t specific;        // service-specific exit code
  uint32_t checkpoint;      // checkpoint
  uint32_t waitHint;        // wait hint, ms
  uint32_t pid;             // the service's process, 0 before it connects
  uint64_t pidStart;        // its start time in /proc
  uint32_t monitor;         // the monitor process
  uint64_t monitorStart;    // its start time in /proc
};

static const char* const kStatusKeys[] = {"type",       "state",    "controls", "exit",
                                          "specific",   "checkpoint", "waithint", "pid",
                                          "pidstart",   "monitor",  "monitorstart"};
constexpr size_t kStatusFields = sizeof kStatusKeys / sizeof kStatusKeys[0];
static_assert(kStatusFields == 11, "one key per StatusRecord field");

static void Fields(const StatusRecord& r, uint64_t out[kStatusFields]) {
  const uint64_t v[kStatusFields] = {r.type,       r.state,    r.controls, r.exitCode,
                                     r.specific,   r.checkpoint, r.waitHint, r.pid,
                                     r.pidStart,   r.monitor,  r.monitorStart};
  for (size_t i = 0; i < kStatusFields; i++) out[i] = v[i];
}

static void FormatStatus(const StatusRecord& r, Text* t) {
  uint64_t v[kStatusFields];
  Fields(r, v);
  for (size_t i = 0; i < kStatusFields; i++) {
    Put(t, kStatusKeys[i]);
    Put(t, "=");
    PutNumber(t, v[i]);
    Put(t, "\n");
  }
}

// Reads "key=number" lines; unknown keys and malformed lines are skipped.
static void ParseStatus(const char* s, size_t n, StatusRecord* r) {
  uint64_t v[kStatusFields] = {};
  size_t i = 0;
  while (i < n) {
    size_t eol = i;
    while (eol < n && s[eol] != '\n') eol++;
    size_t eq = i;
    while (eq < eol && s[eq] != '=') eq++;
    if (eq < eol) {
      for (size_t k = 0; k < kStatusFields; k++) {
        size_t len = 0;
        while (kStatusKeys[k][len]) len++;
        if (len != eq - i || memcmp(s + i, kStatusKeys[k], len) != 0) continue;
        uint64_t x = 0;
        bool ok = eq + 1 < eol;
        for (size_t j = eq + 1; j < eol && ok; j++) {
          if (s[j] < '0' || s[j] > '9' || x > (UINT64_MAX - 9) / 10) ok = false;
          else x = x * 10 + (uint64_t)(s[j] - '0');
        }
        if (ok) v[k] = x;
      }
    }
    i = eol + 1;
  }
  auto u32 = [](uint64_t x) { return x > UINT32_MAX ? UINT32_MAX : (uint32_t)x; };
  r->type = u32(v[0]);
  r->state = u32(v[1]);
  r->controls = u32(v[2]);
  r->exitCode = u32(v[3]);
  r->specific = u32(v[4]);
  r->checkpoint = u32(v[5]);
  r->waitHint = u32(v[6]);
  r->pid = u32(v[7]);
  r->pidStart = v[8];
  r->monitor = u32(v[9]);
  r->monitorStart = v[10];
}

// Reads a status file; false when there is none (a service never started).
static bool ReadStatusFile(const char* path, StatusRecord* r) {
  *r = StatusRecord{};
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[1024];
  size_t n = 0;
  ssize_t got;
  while (n < sizeof buf && (got = read(fd, buf + n, sizeof buf - n)) > 0) n += (size_t)got;
  close(fd);
  ParseStatus(buf, n, r);
  return true;
}

// Replaces a status file whole: written beside it, then renamed over it.
static bool WriteStatusFile(const char* path, const char* tmp, const StatusRecord& r) {
  char buf[1024];
  Text t{buf, sizeof buf, 0};
  FormatStatus(r, &t);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, buf, t.n) == (ssize_t)t.n;
  close(fd);
  if (ok && rename(tmp, path) == 0) return true;
  unlink(tmp);
  return false;
}

// The start time of a process from /proc/PID/stat (field 22), 0 when the
// process does not exist or has ended (a zombie).
static uint64_t ProcessStartTime(uint32_t pid) {
  if (pid == 0) return 0;
  char path[48];
  Text t{path, sizeof path, 0};
  Put(&t, "/proc/");
  PutNumber(&t, pid);
  Put(&t, "/stat");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // The command name may hold anything: fields start after its last ')'.
  char* p = nullptr;
  for (char* q = buf; *q; q++)
    if (*q == ')') p = q;
  if (!p || !p[1] || !p[2]) return 0;
  char state = p[2];
  if (state == 'Z' || state == 'X' || state == 'x') return 0;
  int field = 3;   // p[2] is field 3 (state)
  char* q = p + 2;
  while (*q && field < 22) {
    if (*q == ' ') field++;
    q++;
  }
  uint64_t v = 0;
  while (*q >= '0' && *q <= '9') v = v * 10 + (uint64_t)(*q++ - '0');
  return v;
}

static bool Alive(uint32_t pid, uint64_t start) {
  return pid != 0 && start != 0 && ProcessStartTime(pid) == start;
}

// ---------------------------------------------------------------------------
// Names and paths

static std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 32);
  return s;
}

static bool ServiceNameValid(const std::string& name) {
  return name.size() <= kServiceNameMax && LocalObjectNameValid(name);
}

static bool TextValid(const std::string& s) {
  if (s.size() > kServiceNameMax) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

struct ServicePaths {
  std::string dir;       // <machine>/services
  std::string key;       // the name upper-cased
  std::string config;    // KEY.svc
  std::string status;    // KEY.status
  std::string lock;      // KEY.lock
  std::string log;       // <machine>/machine.log
  std::string ctl() const { return key + ".ctl"; }
};

static ServicePaths PathsOf(const std::string& machine, const std::string& name) {
  ServicePaths p;
  p.dir = machine + "/services";
  p.key = Upper(name);
  p.config = p.dir + "/" + p.key + ".svc";
  p.status = p.dir + "/" + p.key + ".status";
  p.lock = p.dir + "/" + p.key + ".lock";
  p.log = machine + "/machine.log";
  return p;
}

static std::string TempName(const std::string& path) {
  return path + ".tmp" + std::to_string(getpid());
}

// Appends "DD/MM/YYYY HH:MM:SS NAME: text" to machine.log.
static void LogLine(const ServicePaths& p, const std::string& name, const std::string& text) {
  char stamp[32];
  Text t{stamp, sizeof stamp, 0};
  PutStamp(&t);
  std::string line = std::string(stamp) + name + ": " + text + "\n";
  AppendLine(p.log.c_str(), line.data(), line.size());
}

static const char* StateName(uint32_t state) {
  switch (state) {
    case kServiceStopped: return "stopped";
    case kServiceStartPending: return "start-pending";
    case kServiceStopPending: return "stop-pending";
    case kServiceRunning: return "running";
    default: return "unknown";
  }
}

// The status as the manager reports it: a status whose processes have all
// gone is stopped.
static StatusRecord CurrentStatus(const ServicePaths& p, uint32_t type) {
  StatusRecord r;
  if (!ReadStatusFile(p.status.c_str(), &r)) {
    r = StatusRecord{};
    r.type = type;
    r.state = kServiceStopped;
    return r;
  }
  if (r.state == kServiceStopped) return r;
  // While the monitor lives it will record the end itself.
  if (Alive(r.pid, r.pidStart) || Alive(r.monitor, r.monitorStart)) return r;
  r.state = kServiceStopped;
  r.controls = 0;
  r.checkpoint = r.waitHint = 0;
  if (r.exitCode == 0) r.exitCode = kErrorProcessAborted;
  r.pid = 0;
  return r;
}

// ---------------------------------------------------------------------------
// Configuration files

static std::string FormatConfig(const ServiceConfig& c) {
  return "name=" + c.name + "\ndisplay=" + c.displayName + "\ntype=" + std::to_string(c.serviceType) +
         "\nstart=" + std::to_string(c.startType) + "\nerror=" + std::to_string(c.errorControl) +
         "\nbinary=" + c.binaryPath + "\naccount=" + c.account + "\n";
}

static bool ReadConfigFile(const std::string& path, ServiceConfig* c) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text;
  char buf[2048];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, (size_t)n);
  close(fd);
  *c = ServiceConfig{};
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "name") c->name = v;
    else if (k == "display") c->displayName = v;
    else if (k == "type") c->serviceType = (uint32_t)std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "start") c->startType = (uint32_t)std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "error") c->errorControl = (uint32_t)std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "binary") c->binaryPath = v;
    else if (k == "account") c->account = v;
  }
  return !c->name.empty();
}

// ---------------------------------------------------------------------------
// Handles

struct PlatScManager {
  std::string machine;     // absolute machine directory
  bool write;              // opened with rights that change things
};

struct PlatService {
  std::string machine;     // absolute machine directory
  ServicePaths paths;      // its files
  ServiceConfig config;    // as read at the opening
  bool write;              // opened with rights that change things
};

static bool WantsWrite(uint32_t access, uint32_t readRights) { return (access & ~readRights) != 0; }

// Whether this process may change the service database.
static bool MayWrite(const std::string& machine) {
  std::string dir = machine + "/services";
  struct stat st;
  const std::string& probe = stat(dir.c_str(), &st) == 0 ? dir : machine;
  return faccessat(AT_FDCWD, probe.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

ScManagerHandle PlatOpenSCManager(const char* machine, uint32_t access) {
  if (machine && *machine) {
    PlatSetLastError(kErrorInvalidName);
    return nullptr;
  }
  std::string dir = MachineDirCopy();
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) {
    PlatSetLastError(errno == EACCES ? kErrorAccessDenied : kErrorFileNotFound);
    return nullptr;
  }
  bool write = WantsWrite(access, kScManagerRead);
  if (write && !MayWrite(real)) {
    PlatSetLastError(kErrorAccessDenied);
    return nullptr;
  }
  PlatScManager* m = new (std::nothrow) PlatScManager{real, write};
  if (!m) PlatSetLastError(kErrorNotEnoughMemory);
  return m;
}

void PlatCloseSCManager(ScManagerHandle m) { delete m; }

// Holds a service's lock until released or destroyed.
class ServiceLock {
 public:
  explicit ServiceLock(const ServicePaths& p) : path_(p.lock) { Take(); }
  ~ServiceLock() { Release(); }
  bool held() const { return fd_ >= 0; }
  bool Take() {
    Release();
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) Release();
    return held();
  }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;   // KEY.lock
  int fd_ = -1;        // open and locked, or -1
};

ServiceHandle PlatCreateService(ScManagerHandle m, const ServiceConfig& c, uint32_t access) {
  if (!m || !m->write) {
    PlatSetLastError(m ? kErrorAccessDenied : kErrorInvalidHandle);
    return nullptr;
  }
  if (!ServiceNameValid(c.name)) {
    PlatSetLastError(kErrorInvalidName);
    return nullptr;
  }
  bool typeOk = c.serviceType == kServiceWin32OwnProcess || c.serviceType == kServiceKernelDriver;
  bool startOk = c.startType == kServiceAutoStart || c.startType == kServiceDemandStart ||
                 c.startType == kServiceDisabled;
  // The program is a Windows path of a drive: "C:\DIR\PROG.EXE".
  const std::string& b = c.binaryPath;
  bool binaryOk = b.size() >= 4 && b.size() < 1024 && std::isalpha((unsigned char)b[0]) &&
                  b[1] == ':' && b[2] == '\\';
  for (unsigned char ch : b) binaryOk = binaryOk && ch >= 0x20 && ch != 0x7F;
  if (!typeOk || !startOk || !binaryOk || !TextValid(c.displayName) || !TextValid(c.account)) {
    PlatSetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  ServicePaths p = PathsOf(m->machine, c.name);
  if (mkdir(p.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    PlatSetLastError(kErrorAccessDenied);
    return nullptr;
  }
  ServiceLock lock(p);
  if (!lock.held()) {
    PlatSetLastError(kErrorAccessDenied);
    return nullptr;
  }
  ServiceConfig stored = c;
  if (stored.account.empty()) stored.account = "LocalSystem";
  if (stored.displayName.empty()) stored.displayName = stored.name;
  struct stat st;
  if (stat(p.config.c_str(), &st) == 0) {
    PlatSetLastError(kErrorServiceExists);
    return nullptr;
  }
  if (CurrentStatus(p, c.serviceType).state != kServiceStopped) {
    PlatSetLastError(kErrorServiceMarkedForDelete);
    return nullptr;
  }
  std::string tmp = TempName(p.config), text = FormatConfig(stored);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
  if (fd >= 0) close(fd);
  int linked = ok ? link(tmp.c_str(), p.config.c_str()) : -1;
  int e = errno;
  unlink(tmp.c_str());
  if (linked != 0) {
    PlatSetLastError(ok && e == EEXIST ? kErrorServiceExists : kErrorAccessDenied);
    return nullptr;
  }
  StatusRecord r{};
  r.type = c.serviceType;
  r.state = kServiceStopped;
  WriteStatusFile(p.status.c_str(), TempName(p.status).c_str(), r);
  PlatService* s = new (std::nothrow) PlatService{m->machine, p, stored, WantsWrite(access, kServiceRead)};
  if (!s) PlatSetLastError(kErrorNotEnoughMemory);
  return s;
}

ServiceHandle PlatOpenService(ScManagerHandle m, const char* name, uint32_t access) {
  if (!m) {
    PlatSetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  std::string n = name ? name : "";
  if (!ServiceNameValid(n)) {
    PlatSetLastError(n.empty() ? kErrorInvalidName : kErrorServiceDoesNotExist);
    return nullptr;
  }
  bool write = WantsWrite(access, kServiceRead);
  if (write && !m->write) {
    PlatSetLastError(kErrorAccessDenied);
    return nullptr;
  }
  ServicePaths p = PathsOf(m->machine, n);
  ServiceConfig c;
  if (!ReadConfigFile(p.config, &c)) {
    PlatSetLastError(errno == EACCES ? kErrorAccessDenied : kErrorServiceDoesNotExist);
    return nullptr;
  }
  PlatService* s = new (std::nothrow) PlatService{m->machine, p, c, write};
  if (!s) PlatSetLastError(kErrorNotEnoughMemory);
  return s;
}

void PlatCloseServiceHandle(ServiceHandle s) { delete s; }

bool PlatQueryServiceConfig(ServiceHandle s, ServiceConfig* c) {
  if (!s) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  *c = s->config;
  return true;
}

static void ToStatus(const StatusRecord& r, ServiceStatus* out) {
  *out = ServiceStatus{r.type, r.state, r.controls, r.exitCode, r.specific, r.checkpoint, r.waitHint};
}

bool PlatQueryServiceStatus(ServiceHandle s, ServiceStatus* status, uint32_t* processId) {
  if (!s) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  StatusRecord r = CurrentStatus(s->paths, s->config.serviceType);
  if (r.type == 0) r.type = s->config.serviceType;
  ToStatus(r, status);
  if (processId) *processId = r.state == kServiceStopped ? 0 : r.pid;
  return true;
}

bool PlatEnumServices(ScManagerHandle m, std::vector<ServiceConfig>* out) {
  out->clear();
  if (!m) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  std::string dir = m->machine + "/services";
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == ENOENT;
  while (struct dirent* e = readdir(d)) {
    std::string f = e->d_name;
    if (f.size() <= 4 || f.compare(f.size() - 4, 4, ".svc") != 0) continue;
    ServiceConfig c;
    if (ReadConfigFile(dir + "/" + f, &c)) out->push_back(c);
  }
  closedir(d);
  std::sort(out->begin(), out->end(),
            [](const ServiceConfig& a, const ServiceConfig& b) { return Upper(a.name) < Upper(b.name); });
  return true;
}

bool PlatDeleteService(ServiceHandle s) {
  if (!s || !s->write) {
    PlatSetLastError(s ? kErrorAccessDenied : kErrorInvalidHandle);
    return false;
  }
  ServiceLock lock(s->paths);
  if (!lock.held()) {
    PlatSetLastError(kErrorAccessDenied);
    return false;
  }
  if (unlink(s->paths.config.c_str()) != 0) {
    PlatSetLastError(errno == ENOENT ? kErrorServiceMarkedForDelete : kErrorAccessDenied);
    return false;
  }
  // A service that still runs keeps its status until its monitor records
  // the end.
  if (CurrentStatus(s->paths, s->config.serviceType).state == kServiceStopped)
    unlink(s->paths.status.c_str());
  return true;
}

// ---------------------------------------------------------------------------
// Starting a service

// Everything the processes after the fork need, prepared before it.
struct MonitorPlan {
  const char* program;       // host path of the program
  char* const* argv;         // its arguments
  char* const* envp;         // its environment
  const char* statusPath;    // KEY.status
  const char* statusTmp;     // the monitor's temporary status
  const char* lockPath;      // KEY.lock
  const char* logPath;       // machine.log
  const char* logPrefix;     // "NAME: "
  int toMonitor;             // read end: the starter's go-ahead
  int fromMonitor;           // write end: the monitor's pid
};

// Closes every descriptor from 3 up, except keepA and keepB.
static void CloseAllExcept(int keepA, int keepB) {
  int lo = keepA < keepB ? keepA : keepB, hi = keepA < keepB ? keepB : keepA;
  unsigned ranges[3][2] = {{3, (unsigned)lo - 1}, {(unsigned)lo + 1, (unsigned)hi - 1},
                           {(unsigned)hi + 1, ~0u}};
  for (auto& r : ranges) {
    if (r[0] > r[1]) continue;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, r[0], r[1], 0) == 0) continue;
#endif
    for (unsigned fd = r[0]; fd <= r[1] && fd < 65536; fd++) close((int)fd);
  }
}

// The monitor: tells the starter its pid, waits for the go-ahead, runs the
// service's program as its child, and records its end. Never returns.
[[noreturn]] static void RunMonitor(const MonitorPlan& plan) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  uint32_t me = (uint32_t)getpid();
  if (write(plan.fromMonitor, &me, sizeof me) != (ssize_t)sizeof me) _exit(1);
  char go;
  if (read(plan.toMonitor, &go, 1) != 1) _exit(1);
  int logFd = open(plan.logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) _exit(1);
  // Nothing of the starter's stays open here: its locks and sockets must
  // not outlive it in this process, nor its terminal or output pipes.
  CloseAllExcept(logFd, nullFd);
  dup2(nullFd, 0);
  dup2(nullFd, 1);
  dup2(logFd, 2);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
    dup2(nullFd, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    if (chdir("/") != 0) _exit(127);
    execve(plan.program, plan.argv, plan.envp);
    _exit(127);
  }
  int how = 0;
  bool ended = false;
  if (child > 0) {
    while (waitpid(child, &how, 0) < 0)
      if (errno != EINTR) break;
    ended = true;
  }
  // The exit code of a service that did not report itself stopped: its
  // exit status, or kErrorProcessAborted for a kill or a silent exit 0.
  uint32_t code = kErrorProcessAborted;
  if (ended && WIFEXITED(how) && WEXITSTATUS(how) != 0) code = (uint32_t)WEXITSTATUS(how);
  int lockFd = open(plan.lockPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lockFd >= 0) flock(lockFd, LOCK_EX);
  StatusRecord r;
  ReadStatusFile(plan.statusPath, &r);
  if (r.monitor == me && r.state != kServiceStopped) {
    // A driver asked to stop ends by SIGTERM: that is its clean stop.
    bool askedToStop = r.state == kServiceStopPending && r.type == kServiceKernelDriver &&
                       ((WIFSIGNALED(how) && WTERMSIG(how) == SIGTERM) ||
                        (WIFEXITED(how) && WEXITSTATUS(how) == 0));
    r.state = kServiceStopped;
    r.controls = r.checkpoint = r.waitHint = 0;
    r.exitCode = askedToStop ? 0 : code;
    r.pid = 0;
    r.pidStart = 0;
    WriteStatusFile(plan.statusPath, plan.statusTmp, r);
  }
  if (lockFd >= 0) close(lockFd);
  char line[256];
  Text t{line, sizeof line, 0};
  PutStamp(&t);
  Put(&t, plan.logPrefix);
  Put(&t, "process ");
  PutNumber(&t, child > 0 ? (uint64_t)child : 0);
  if (child <= 0) {
    Put(&t, "could not be started");
  } else if (WIFSIGNALED(how)) {
    Put(&t, " ended by signal ");
    PutNumber(&t, (uint64_t)WTERMSIG(how));
  } else {
    Put(&t, " ended with exit status ");
    PutNumber(&t, (uint64_t)WEXITSTATUS(how));
  }
  Put(&t, "\n");
  ssize_t w = write(logFd, line, t.n);
  (void)w;
  _exit(0);
}

// Reads exactly n bytes from a pipe within timeoutMs.
static bool ReadPipeFull(int fd, void* buf, size_t n, int timeoutMs) {
  size_t done = 0;
  uint64_t start = PlatTickCount();
  while (done < n) {
    int left = timeoutMs - (int)(PlatTickCount() - start);
    if (left <= 0) return false;
    struct pollfd q{fd, POLLIN, 0};
    int r = poll(&q, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = read(fd, (char*)buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += (size_t)got;
  }
  return true;
}

// The service's environment: a fixed PATH, the machine, its name, and the
// variables of the starter that tests and sanitizers rely on.
static std::vector<std::string> ServiceEnvironment(const std::string& machine, const std::string& name) {
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "KORVANE_MACHINE=" + machine, "KORVANE_SERVICE=" + name};
  static const char* const kPassed[] = {"KORVANE_TIME_SCALE", "KORVANE_DRIVER_TRACE", "ASAN_OPTIONS",
                                        "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TZ"};
  for (const char* k : kPassed)
    if (const char* v = getenv(k)) env.push_back(std::string(k) + "=" + v);
  return env;
}

// Launches the program with its monitor; the monitor's pid, or 0.
static uint32_t Launch(const PlatService* s, const std::string& program, uint64_t* monitorStart) {
  const ServicePaths& p = s->paths;
  std::vector<std::string> envText = ServiceEnvironment(s->machine, s->config.name);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  std::string statusTmp = p.status + ".monitor", prefix = s->config.name + ": ";
  int toMonitor[2], fromMonitor[2];
  if (pipe2(toMonitor, O_CLOEXEC) != 0) return 0;
  if (pipe2(fromMonitor, O_CLOEXEC) != 0) {
    close(toMonitor[0]);
    close(toMonitor[1]);
    return 0;
  }
  MonitorPlan plan{program.c_str(), argv,       envp.data(),     p.status.c_str(), statusTmp.c_str(),
                   p.lock.c_str(),  p.log.c_str(), prefix.c_str(), toMonitor[0],     fromMonitor[1]};
  pid_t middle = fork();
  if (middle == 0) {
    // A process between, so that the monitor is nobody's child here and
    // lives in a session of its own.
    setsid();
    pid_t monitor = fork();
    if (monitor == 0) RunMonitor(plan);
    _exit(monitor > 0 ? 0 : 1);
  }
  close(toMonitor[0]);
  close(fromMonitor[1]);
  uint32_t monitor = 0;
  if (middle > 0) {
    int how;
    while (waitpid(middle, &how, 0) < 0 && errno == EINTR) {
    }
    if (!ReadPipeFull(fromMonitor[0], &monitor, sizeof monitor, kMonitorAnswerMs)) monitor = 0;
  }
  close(fromMonitor[0]);
  if (monitor) {
    *monitorStart = ProcessStartTime(monitor);
    StatusRecord r{};
    r.type = s->config.serviceType;
    r.state = kServiceStartPending;
    r.waitHint = 2000;
    r.monitor = monitor;
    r.monitorStart = *monitorStart;
    WriteStatusFile(p.status.c_str(), TempName(p.status).c_str(), r);
    char go = 1;
    if (write(toMonitor[1], &go, 1) != 1) monitor = 0;
  }
  close(toMonitor[1]);
  return monitor;
}

bool PlatStartService(ServiceHandle s) {
  if (!s || !s->write) {
    PlatSetLastError(s ? kErrorAccessDenied : kErrorInvalidHandle);
    return false;
  }
  const ServicePaths& p = s->paths;
  ServiceLock lock(p);
  if (!lock.held()) {
    PlatSetLastError(kErrorAccessDenied);
    return false;
  }
  ServiceConfig c;
  if (!ReadConfigFile(p.config, &c)) {
    PlatSetLastError(kErrorServiceMarkedForDelete);
    return false;
  }
  if (c.startType == kServiceDisabled) {
    PlatSetLastError(kErrorServiceDisabled);
    return false;
  }
  // A monitor that is recording the end of the last run gets a moment.
  StatusRecord now = CurrentStatus(p, c.serviceType);
  for (int waited = 0; now.state != kServiceStopped && now.pid != 0 && !Alive(now.pid, now.pidStart) &&
                       waited < kEndingWaitMs;
       waited += (int)kPollMs) {
    lock.Release();
    PlatSleepUnscaled(kPollMs);
    if (!lock.Take()) {
      PlatSetLastError(kErrorAccessDenied);
      return false;
    }
    now = CurrentStatus(p, c.serviceType);
  }
  if (now.state != kServiceStopped) {
    PlatSetLastError(kErrorServiceAlreadyRunning);
    return false;
  }
  std::string program = PlatHostPath(c.binaryPath.c_str());
  struct stat st;
  if (program.empty() || stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      access(program.c_str(), X_OK) != 0) {
    PlatSetLastError(kErrorFileNotFound);
    return false;
  }
  uint64_t monitorStart = 0;
  uint32_t monitor = Launch(s, program, &monitorStart);
  lock.Release();
  if (!monitor) {
    PlatSetLastError(kErrorNotEnoughMemory);
    return false;
  }
  // Wait for the program to connect (a driver: to report itself loaded).
  for (int waited = 0; waited < kStartTimeoutMs; waited += (int)kPollMs) {
    StatusRecord r;
    ReadStatusFile(p.status.c_str(), &r);
    if (r.monitor != monitor) {
      // Another start has taken over: this one's program is not running.
      PlatSetLastError(kErrorServiceAlreadyRunning);
      return false;
    }
    if (r.state == kServiceStopped) {
      // A service that reported its own stop had connected: it ran, if
      // only briefly. One that did not was recorded by its monitor.
      if (r.pid != 0) return true;
      PlatSetLastError(r.exitCode ? r.exitCode : kErrorProcessAborted);
      return false;
    }
    bool ready = c.serviceType == kServiceKernelDriver ? r.state == kServiceRunning : r.pid != 0;
    if (ready) return true;
    if (!Alive(monitor, monitorStart)) {
      PlatSetLastError(kErrorProcessAborted);
      return false;
    }
    PlatSleepUnscaled(kPollMs);
  }
  PlatSetLastError(kErrorServiceRequestTimeout);
  return false;
}

// ---------------------------------------------------------------------------
// Controls

// A control's reply on the control socket: an error number, the status
// fields and the service's process, as nine 32-bit words.
constexpr size_t kReplyWords = 9;

bool PlatControlService(ServiceHandle s, uint32_t control, ServiceStatus* status) {
  if (!s) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (control == kServiceControlStop && !s->write) {
    PlatSetLastError(kErrorAccessDenied);
    return false;
  }
  if (control != kServiceControlStop && control != kServiceControlInterrogate) {
    PlatSetLastError(kErrorInvalidServiceControl);
    return false;
  }
  const ServicePaths& p = s->paths;
  StatusRecord r = CurrentStatus(p, s->config.serviceType);
  ToStatus(r, status);
  if (r.state == kServiceStopped) {
    PlatSetLastError(kErrorServiceNotActive);
    return false;
  }
  if (s->config.serviceType == kServiceKernelDriver) {
    if (control == kServiceControlInterrogate) return true;
    // Read again under the lock: the monitor may have recorded the driver's
    // end since, and a stop-pending written over that would bring it back.
    ServiceLock lock(p);
    if (!lock.held()) {
      PlatSetLastError(kErrorAccessDenied);
      return false;
    }
    r = CurrentStatus(p, s->config.serviceType);
    ToStatus(r, status);
    if (r.state == kServiceStopped) {
      PlatSetLastError(kErrorServiceNotActive);
      return false;
    }
    if (r.state != kServiceRunning) {
      PlatSetLastError(kErrorServiceCannotAcceptCtrl);
      return false;
    }
    r.state = kServiceStopPending;
    r.controls = 0;
    r.checkpoint = 1;
    r.waitHint = 5000;
    WriteStatusFile(p.status.c_str(), TempName(p.status).c_str(), r);
    LogLine(p, s->config.name, "stop-pending, checkpoint 1, wait hint 5000 ms");
    if (Alive(r.pid, r.pidStart)) kill((pid_t)r.pid, SIGTERM);
    ToStatus(r, status);
    return true;
  }
  if (r.pid == 0) {
    PlatSetLastError(kErrorServiceCannotAcceptCtrl);
    return false;
  }
  int fd = LocalConnect(p.dir, p.ctl());
  if (fd < 0) {
    PlatSetLastError(errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorServiceNotActive);
    return false;
  }
  uint32_t reply[kReplyWords];
  bool ok = LocalWriteAll(fd, &control, sizeof control) &&
            LocalReadAll(fd, reply, sizeof reply, kControlTimeoutMs);
  close(fd);
  if (!ok) {
    PlatSetLastError(kErrorServiceRequestTimeout);
    return false;
  }
  *status = ServiceStatus{reply[1], reply[2], reply[3], reply[4], reply[5], reply[6], reply[7]};
  PlatSetLastError(reply[0]);
  return reply[0] == kErrorSuccess;
}

// ---------------------------------------------------------------------------
// The service program's side

struct PlatServiceStatusRecord {
  int unused;
};

static struct {
  std::mutex lock;                 // guards everything below
  std::string name;                // the service, as the manager named it
  ServicePaths paths;              // its files
  ServiceHandlerRoutine handler;   // registered control handler, or null
  StatusRecord record;             // the last status reported
  ServiceMainRoutine main;         // the service's entry
  int wake[2] = {-1, -1};          // written when the service's main returns
  PlatServiceStatusRecord handle;  // the one status handle handed out
} gDispatcher;

static std::atomic<int> gUnloadRequested{0};   // a driver host got SIGTERM

// Writes the record with this process's identity, and logs it as a status
// report, or with `note` when the service did not report it itself. The
// caller holds the lock.
static void WriteOwnStatus(const char* note = nullptr) {
  StatusRecord& r = gDispatcher.record;
  r.pid = (uint32_t)getpid();
  r.pidStart = ProcessStartTime(r.pid);
  WriteStatusFile(gDispatcher.paths.status.c_str(), TempName(gDispatcher.paths.status).c_str(), r);
  std::string text = StateName(r.state);
  if (note)
    text = std::string(note) + ", process " + std::to_string(r.pid);
  else if (r.state == kServiceStopped)
    text += ", exit code " + std::to_string(r.exitCode);
  else
    text += ", checkpoint " + std::to_string(r.checkpoint) + ", wait hint " + std::to_string(r.waitHint) + " ms";
  LogLine(gDispatcher.paths, gDispatcher.name, text);
}

// Binds this process to the service the manager started it as; false
// unless KORVANE_SERVICE names `name` and the database knows it.
static bool Connect(const char* name, uint32_t type) {
  const char* env = getenv("KORVANE_SERVICE");
  if (!env || !name || strcasecmp(env, name) != 0) return false;
  char real[PATH_MAX];
  if (!realpath(MachineDirCopy().c_str(), real)) return false;
  ServicePaths p = PathsOf(real, env);
  ServiceConfig c;
  if (!ReadConfigFile(p.config, &c) || c.serviceType != type) return false;
  std::lock_guard<std::mutex> g(gDispatcher.lock);
  gDispatcher.name = c.name;
  gDispatcher.paths = p;
  StatusRecord r;
  ReadStatusFile(p.status.c_str(), &r);
  gDispatcher.record = r;   // keeps the monitor's identity
  gDispatcher.record.type = type;
  return true;
}

static uint32_t RunServiceMain(void*) {
  char* argv[] = {gDispatcher.name.data(), nullptr};
  gDispatcher.main(1, argv);
  char done = 1;
  ssize_t w = write(gDispatcher.wake[1], &done, 1);
  (void)w;
  return 0;
}

// Answers one control connection on the dispatcher's thread.
static void AnswerControl(int fd) {
  uint32_t control = 0;
  if (!LocalReadAll(fd, &control, sizeof control, 1000)) return;
  uint32_t error = kErrorSuccess;
  ServiceHandlerRoutine handler;
  {
    std::lock_guard<std::mutex> g(gDispatcher.lock);
    handler = gDispatcher.handler;
    const StatusRecord& r = gDispatcher.record;
    bool pending = r.state == kServiceStartPending || r.state == kServiceStopPending;
    if (!handler || (control == kServiceControlStop && !(r.controls & kServiceAcceptStop)))
      error = pending || !handler ? kErrorServiceCannotAcceptCtrl : kErrorInvalidServiceControl;
  }
  if (error == kErrorSuccess) handler(control);
  uint32_t reply[kReplyWords];
  {
    std::lock_guard<std::mutex> g(gDispatcher.lock);
    const StatusRecord& r = gDispatcher.record;
    uint32_t words[kReplyWords] = {error,      r.type,       r.state,    r.controls, r.exitCode,
                                   r.specific, r.checkpoint, r.waitHint, r.pid};
    std::memcpy(reply, words, sizeof reply);
  }
  LocalWriteAll(fd, reply, sizeof reply);
}

bool PlatStartServiceCtrlDispatcher(const ServiceTableEntry* table) {
  if (!table || !table[0].name || !table[0].main || !Connect(table[0].name, kServiceWin32OwnProcess)) {
    PlatSetLastError(kErrorFailedServiceControllerConnect);
    return false;
  }
  int listenFd = LocalListen(gDispatcher.paths.dir, gDispatcher.paths.ctl(), 4);
  if (listenFd < 0 || pipe2(gDispatcher.wake, O_CLOEXEC) != 0) {
    if (listenFd >= 0) close(listenFd);
    PlatSetLastError(kErrorFailedServiceControllerConnect);
    return false;
  }
  gDispatcher.main = table[0].main;
  {
    std::lock_guard<std::mutex> g(gDispatcher.lock);
    gDispatcher.record.state = kServiceStartPending;
    gDispatcher.record.controls = 0;
    WriteOwnStatus("connected");   // the starter returns
  }
  ThreadHandle thread = PlatCreateThread(RunServiceMain, nullptr);
  if (thread) {
    for (;;) {
      struct pollfd q[2] = {{listenFd, POLLIN, 0}, {gDispatcher.wake[0], POLLIN, 0}};
      if (poll(q, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (q[1].revents) break;
      if (q[0].revents & POLLIN) {
        int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          AnswerControl(c);
          close(c);
        }
      }
    }
    PlatWaitThread(thread, kWaitInfinite);
    PlatCloseThread(thread);
  }
  close(listenFd);
  LocalUnlink(gDispatcher.paths.dir, gDispatcher.paths.ctl());
  {
    std::lock_guard<std::mutex> g(gDispatcher.lock);
    if (gDispatcher.record.state != kServiceStopped) {
      gDispatcher.record.state = kServiceStopped;
      gDispatcher.record.controls = gDispatcher.record.checkpoint = gDispatcher.record.waitHint = 0;
      WriteOwnStatus();
    }
  }
  close(gDispatcher.wake[0]);
  close(gDispatcher.wake[1]);
  if (!thread) {
    PlatSetLastError(kErrorNotEnoughMemory);
    return false;
  }
  return true;
}

ServiceStatusHandle PlatRegisterServiceCtrlHandler(const char* name, ServiceHandlerRoutine handler) {
  std::lock_guard<std::mutex> g(gDispatcher.lock);
  if (!name || !handler || gDispatcher.name.empty() || strcasecmp(name, gDispatcher.name.c_str()) != 0) {
    PlatSetLastError(kErrorServiceDoesNotExist);
    return nullptr;
  }
  gDispatcher.handler = handler;
  return &gDispatcher.handle;
}

bool PlatSetServiceStatus(ServiceStatusHandle h, const ServiceStatus& s) {
  if (h != &gDispatcher.handle) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (s.currentState < kServiceStopped || s.currentState > 7) {
    PlatSetLastError(kErrorInvalidParameter);
    return false;
  }
  std::lock_guard<std::mutex> g(gDispatcher.lock);
  StatusRecord& r = gDispatcher.record;
  r.type = s.serviceType ? s.serviceType : kServiceWin32OwnProcess;
  r.state = s.currentState;
  r.controls = s.controlsAccepted;
  r.exitCode = s.win32ExitCode;
  r.specific = s.serviceSpecificExitCode;
  r.checkpoint = s.checkPoint;
  r.waitHint = s.waitHint;
  WriteOwnStatus();
  return true;
}

static void OnUnloadSignal(int) { gUnloadRequested.store(1); }

bool PlatReportDriverLoaded() {
  const char* env = getenv("KORVANE_SERVICE");
  if (!env || !Connect(env, kServiceKernelDriver)) {
    PlatSetLastError(kErrorFailedServiceControllerConnect);
    return false;
  }
  struct sigaction sa{};
  sa.sa_handler = OnUnloadSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  std::lock_guard<std::mutex> g(gDispatcher.lock);
  StatusRecord& r = gDispatcher.record;
  r.state = kServiceRunning;
  r.controls = kServiceAcceptStop;
  r.checkpoint = r.waitHint = 0;
  r.exitCode = 0;
  WriteOwnStatus("loaded");
  return true;
}

bool PlatDriverUnloadRequested() { return gUnloadRequested.load() != 0; }
