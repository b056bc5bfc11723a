// The driver host's request source: see fanotify_source.h.
#include "platform/fanotify_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel_host.h"
#include "platform/threads.h"

// The credentials of a process through its pidfd (Linux 6.13 and later),
// declared here for older headers.
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid, spare0;
};
static_assert(sizeof(PidfdInfo) == 64, "the first version of the kernel's record");
constexpr uint64_t kPidfdInfoCreds = 1u << 1;
#define KORVANE_PIDFD_GET_INFO _IOWR(0xFF, 11, PidfdInfo)

constexpr uint64_t kWatchMask = FAN_OPEN_PERM | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE;
constexpr size_t kRingSize = 4096;              // events between the reader and the dispatcher
constexpr size_t kFdHeadroom = 512;             // descriptors kept free for a read's events
constexpr int kReaderPollMs = 100;              // the reader's heartbeat when idle
constexpr int kDispatcherPollMs = 1000;         // the dispatcher's housekeeping tick when idle
constexpr int kDispatcherNapMs = 1;             // its nap between batches before it calls itself idle
constexpr uint64_t kSweepMs = 5000;             // opens of ended processes are closed this often
constexpr unsigned kSyncLimitMs = 2000;         // the most a sync waits
constexpr unsigned kWatchdogTickMs = 200;       // how often the watchdog looks
constexpr int64_t kUidLater = -2;               // the user is read after the answer
constexpr size_t kOpensPerProcessFile = 8;      // opens of one file by one process kept at most
constexpr const char* kDeletedSuffix = " (deleted)";

// One event from the reader to the dispatcher.
struct RawEvent {
  int fd;            // the event's descriptor, the dispatcher's to close
  int32_t pid;       // the process that opened or closed
  int64_t uid;       // the opener's user, -1 unknown, kUidLater to read
  uint64_t mask;     // FAN_*
};

// What the watchdog and the host share.
struct SharedState {
  std::atomic<uint64_t> readerAliveMs;   // the reader's last round, monotonic ms
  std::atomic<int32_t> watched;          // drives watched now
};

// A watched drive directory.
struct Watch {
  DEVICE_OBJECT* volume;   // its file-system device
  std::string directory;   // the host directory, resolved
  bool bound;              // the source made it a mount point
};

// An open file met by its close.
struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
struct OpenFile {
  FILE_OBJECT* file;
  int32_t pid;      // the opener
};

static struct {
  // Set up by Start, read by both threads.
  int group = -1;                       // the fanotify group
  int readerWake = -1;                  // eventfd: a sync or the stop for the reader
  int dispatchWake = -1;                // eventfd: events for the dispatcher
  pid_t self = 0;                       // the host: its own events are passed over
  bool pidfdInfo = false;               // the opener's user can be read through its pidfd
  uint64_t fdBudget = kRingSize;        // events that may wait with their descriptors
  std::atomic<bool> stopping{false};    // the threads end
  ThreadHandle reader = nullptr;
  ThreadHandle dispatcher = nullptr;
  // The ring: the reader writes at head, the dispatcher reads at tail.
  RawEvent* ring = nullptr;
  std::atomic<uint64_t> head{0}, tail{0};
  // Progress, for syncs.
  std::atomic<uint64_t> drainEpoch{0};     // rounds in which the reader found the queue empty
  std::atomic<uint64_t> pushedAtDrain{0};  // events pushed when it did, last time
  std::atomic<uint64_t> dispatched{0};     // events the dispatcher has finished
  std::atomic<bool> dispatcherIdle{false}; // it sleeps until woken: the reader wakes it
  std::mutex syncLock;                     // with syncDone: a sync waits for the dispatcher
  std::condition_variable syncDone;
  // Counters.
  std::atomic<uint64_t> events{0}, permissions{0}, lost{0}, overflows{0}, foreign{0};
  // Watches: changed by the attaching thread, read by the dispatcher.
  std::mutex watchLock;
  std::vector<Watch> watches;
  std::string recordPath;                  // the bind mounts made, one directory a line
  // The dispatcher's own.
  std::map<FileKey, std::vector<OpenFile>> opens;
  uint64_t lastSweepMs = 0;
  // The watchdog.
  SharedState* shared = nullptr;
  pid_t watchdog = 0;
} gSource;

static uint64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static void Wake(int fd) {
  uint64_t one = 1;
  ssize_t w = write(fd, &one, sizeof one);
  (void)w;
}

static void Drain(int fd) {
  uint64_t v;
  ssize_t r = read(fd, &v, sizeof v);
  (void)r;
}

// ---------------------------------------------------------------------------
// Mount points

// True when the directory is the root of a mount.
static bool IsMountRoot(const std::string& dir) {
  struct statx stx;
  if (statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// True when the mount at dir is a bind of the same file system as its
// parent, as the host's bind mounts are.
static bool LooksLikeOwnBind(const std::string& dir) {
  struct stat here, parent;
  std::string up = dir.substr(0, dir.find_last_of('/'));
  if (up.empty()) up.assign(1, '/');
  return IsMountRoot(dir) && stat(dir.c_str(), &here) == 0 && stat(up.c_str(), &parent) == 0 &&
         here.st_dev == parent.st_dev;
}

static std::vector<std::string> ReadRecord(const std::string& path) {
  std::vector<std::string> lines;
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return lines;
  char line[PATH_MAX + 2];
  while (std::fgets(line, sizeof line, f)) {
    size_t n = std::strlen(line);
    if (n && line[n - 1] == '\n') line[--n] = 0;
    if (n) lines.push_back(line);
  }
  std::fclose(f);
  return lines;
}

static void WriteRecord(const std::string& path, const std::vector<std::string>& lines) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) return;
  for (const std::string& l : lines) std::fprintf(f, "%s\n", l.c_str());
  if (std::fclose(f) == 0) rename(tmp.c_str(), path.c_str());
}

static void RecordMount(const std::string& dir) {
  std::vector<std::string> lines = ReadRecord(gSource.recordPath);
  lines.push_back(dir);
  WriteRecord(gSource.recordPath, lines);
}

static void ForgetMount(const std::string& dir) {
  std::vector<std::string> lines = ReadRecord(gSource.recordPath);
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i] == dir) {
      lines.erase(lines.begin() + (long)i);
      break;
    }
  WriteRecord(gSource.recordPath, lines);
}

void FanotifyCleanLeftoverMounts(const std::string& recordPath) {
  std::vector<std::string> lines = ReadRecord(recordPath);
  if (lines.empty()) return;
  for (const std::string& dir : lines) {
    if (!LooksLikeOwnBind(dir)) continue;
    if (umount2(dir.c_str(), MNT_DETACH) == 0)
      std::fprintf(stderr, "KvDrv: removed the bind mount a previous host left on %s\n", dir.c_str());
  }
  WriteRecord(recordPath, {});
}

// ---------------------------------------------------------------------------
// The reader: answers and hands on. Nothing here may wait on anything but
// the group and the wake-up descriptor.

// The user of a process that waits in its open, from its pidfd.
static int64_t OpenerUid(pid_t pid) {
  if (!gSource.pidfdInfo) return kUidLater;
  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) return -1;
  PidfdInfo info{};
  info.mask = kPidfdInfoCreds;
  int r = ioctl(pidfd, KORVANE_PIDFD_GET_INFO, &info);
  close(pidfd);
  if (r != 0 || !(info.mask & kPidfdInfoCreds)) return -1;
  return info.fsuid;
}

// Every waiting event holds a descriptor, and the kernel refuses an open
// whose event cannot get one: the ring never holds more than the
// descriptors the host may open, less room for one read's events.
static void Push(const RawEvent& e) {
  uint64_t head = gSource.head.load(std::memory_order_relaxed);
  if (head - gSource.tail.load(std::memory_order_acquire) >= gSource.fdBudget) {
    close(e.fd);
    gSource.lost++;
    return;
  }
  gSource.ring[head % kRingSize] = e;
  gSource.head.store(head + 1, std::memory_order_seq_cst);
}

static void HandleBatch(const char* buf, ssize_t length) {
  const struct fanotify_event_metadata* m = (const struct fanotify_event_metadata*)buf;
  for (; FAN_EVENT_OK(m, length); m = FAN_EVENT_NEXT(m, length)) {
    gSource.events++;
    int64_t uid = -1;
    if (m->mask & FAN_OPEN_PERM) {
      // The opener is still waiting in its open: its user is taken now;
      // then, whatever follows, the open goes on.
      if (m->pid != gSource.self) uid = OpenerUid(m->pid);
      struct fanotify_response answer{m->fd, FAN_ALLOW};
      ssize_t w = write(gSource.group, &answer, sizeof answer);
      (void)w;
      gSource.permissions++;
    }
    if (m->fd < 0) {
      if (m->mask & FAN_Q_OVERFLOW) gSource.overflows++;
      continue;
    }
    if (m->pid == gSource.self) {
      close(m->fd);
      continue;
    }
    Push(RawEvent{m->fd, m->pid, uid, m->mask});
  }
}

static uint32_t ReaderLoop(void*) {
  alignas(struct fanotify_event_metadata) char buf[8192];
  struct pollfd fds[2] = {{gSource.group, POLLIN, 0}, {gSource.readerWake, POLLIN, 0}};
  while (!gSource.stopping.load()) {
    gSource.shared->readerAliveMs.store(MonotonicMs());
    int n = poll(fds, 2, kReaderPollMs);
    if (n > 0 && fds[1].revents) Drain(gSource.readerWake);
    uint64_t before = gSource.head.load(std::memory_order_relaxed);
    for (;;) {
      ssize_t got = read(gSource.group, buf, sizeof buf);
      if (got > 0) {
        HandleBatch(buf, got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;   // EAGAIN: the queue is empty now
    }
    uint64_t after = gSource.head.load(std::memory_order_seq_cst);
    gSource.pushedAtDrain.store(after, std::memory_order_relaxed);
    gSource.drainEpoch.fetch_add(1, std::memory_order_release);
    // A busy dispatcher takes the events at its next batch; only an idle
    // one needs the wake-up.
    if (after != before && gSource.dispatcherIdle.load(std::memory_order_seq_cst)) Wake(gSource.dispatchWake);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The dispatcher: names the files and sends the requests.

// The watch whose directory holds the path, and the path's name relative
// to it ("\GAMES\PLAY.EXE"); null when none does.
static DEVICE_OBJECT* VolumeOf(const std::string& path, std::string* name) {
  std::lock_guard<std::mutex> g(gSource.watchLock);
  const Watch* best = nullptr;
  for (const Watch& w : gSource.watches) {
    const std::string& d = w.directory;
    bool inside = path.compare(0, d.size(), d) == 0 && (path.size() == d.size() || path[d.size()] == '/' || d == "/");
    if (inside && (!best || d.size() > best->directory.size())) best = &w;
  }
  if (!best) return nullptr;
  std::string rest = best->directory == "/" ? path : path.substr(best->directory.size());
  if (rest.empty()) rest.assign(1, '/');
  for (char& c : rest)
    if (c == '/') c = '\\';
  *name = rest;
  return best->volume;
}

// The user of a process read after the answer (older kernels): it may be
// gone by now.
static int64_t UidFromProc(int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = std::fopen(path, "re");
  if (!f) return -1;
  char line[256];
  int64_t uid = -1;
  while (std::fgets(line, sizeof line, f)) {
    unsigned r, e, s, fsuid;
    if (std::sscanf(line, "Uid: %u %u %u %u", &r, &e, &s, &fsuid) == 4) {
      uid = fsuid;
      break;
    }
  }
  std::fclose(f);
  return uid;
}

static bool TakeOpen(const FileKey& key, int32_t pid, OpenFile* out) {
  auto it = gSource.opens.find(key);
  if (it == gSource.opens.end()) return false;
  std::vector<OpenFile>& list = it->second;
  size_t pick = 0;
  for (size_t i = 0; i < list.size(); i++)
    if (list[i].pid == pid) {
      pick = i;
      break;
    }
  *out = list[pick];
  list.erase(list.begin() + (long)pick);
  if (list.empty()) gSource.opens.erase(it);
  return true;
}

static void Dispatch(const RawEvent& e) {
  char link[64], path[PATH_MAX + 1];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", e.fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  struct stat st;
  bool known = fstat(e.fd, &st) == 0;
  close(e.fd);
  if (n <= 0 || !known) {
    gSource.lost++;
    return;
  }
  std::string host(path, (size_t)n);
  size_t suffix = std::strlen(kDeletedSuffix);
  if (host.size() > suffix && host.compare(host.size() - suffix, suffix, kDeletedSuffix) == 0)
    host.resize(host.size() - suffix);
  std::string name;
  DEVICE_OBJECT* volume = VolumeOf(host, &name);
  if (!volume) {
    gSource.foreign++;
    return;
  }
  FileKey key{st.st_dev, st.st_ino};
  if (e.mask & FAN_OPEN_PERM) {
    KernelRequester who;
    who.processUid = e.uid == kUidLater ? UidFromProc(e.pid) : e.uid;
    FILE_OBJECT* file = nullptr;
    if (NT_SUCCESS(KernelCreateFile(volume, name.c_str(), nullptr, who, &file))) {
      // The kernel merges closes of one file by one process that wait
      // together in its queue, so some opens never meet their close: past
      // a few opens of the file by the process, the oldest is closed now.
      std::vector<OpenFile>& list = gSource.opens[key];
      size_t mine = 0;
      for (const OpenFile& o : list) mine += o.pid == e.pid;
      if (mine >= kOpensPerProcessFile) {
        for (size_t i = 0; i < list.size(); i++)
          if (list[i].pid == e.pid) {
            KernelCloseFile(list[i].file, KernelRequester{});
            list.erase(list.begin() + (long)i);
            break;
          }
      }
      list.push_back(OpenFile{file, e.pid});
    }
  }
  if (e.mask & (FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE)) {
    OpenFile open;
    FILE_OBJECT* file = TakeOpen(key, e.pid, &open) ? open.file : KernelAdoptFile(volume, name.c_str());
    if (file) KernelCloseFile(file, KernelRequester{});
  }
}

// Opens whose process has ended without its close reaching us (the kernel
// merges close events of one file that wait in its queue together): they
// are closed now.
static void SweepEndedOpens() {
  for (auto it = gSource.opens.begin(); it != gSource.opens.end();) {
    std::vector<OpenFile>& list = it->second;
    for (size_t i = 0; i < list.size();) {
      if (kill(list[i].pid, 0) == 0 || errno != ESRCH) {
        i++;
        continue;
      }
      KernelCloseFile(list[i].file, KernelRequester{});
      list.erase(list.begin() + (long)i);
    }
    it = list.empty() ? gSource.opens.erase(it) : std::next(it);
  }
}

static bool RingEmpty() {
  return gSource.tail.load(std::memory_order_relaxed) == gSource.head.load(std::memory_order_seq_cst);
}

// Events are taken in batches: after a batch the dispatcher naps briefly
// and takes what came meanwhile; only when a nap brought nothing does it
// sleep until the reader wakes it, so a storm of opens costs no wake-up
// per event.
static uint32_t DispatcherLoop(void*) {
  struct pollfd fd{gSource.dispatchWake, POLLIN, 0};
  bool napped = false;
  while (!gSource.stopping.load()) {
    int wait = kDispatcherNapMs;
    if (napped && RingEmpty()) {
      gSource.dispatcherIdle.store(true, std::memory_order_seq_cst);
      wait = RingEmpty() ? kDispatcherPollMs : 0;
    }
    if (poll(&fd, 1, wait) > 0) Drain(gSource.dispatchWake);
    gSource.dispatcherIdle.store(false, std::memory_order_relaxed);
    napped = RingEmpty();
    for (;;) {
      uint64_t tail = gSource.tail.load(std::memory_order_relaxed);
      if (tail == gSource.head.load(std::memory_order_acquire)) break;
      RawEvent e = gSource.ring[tail % kRingSize];
      gSource.tail.store(tail + 1, std::memory_order_release);
      Dispatch(e);
      gSource.dispatched.fetch_add(1, std::memory_order_release);
    }
    {
      std::lock_guard<std::mutex> g(gSource.syncLock);
    }
    gSource.syncDone.notify_all();
    uint64_t now = MonotonicMs();
    if (now - gSource.lastSweepMs >= kSweepMs) {
      gSource.lastSweepMs = now;
      SweepEndedOpens();
    }
  }
  return 0;
}

void FanotifySourceSync() {
  if (gSource.group < 0 || !gSource.reader) return;
  uint64_t end = MonotonicMs() + kSyncLimitMs;
  // A drain begun before this call may have missed its events: the second
  // one after the wake-up has not.
  uint64_t epoch = gSource.drainEpoch.load(std::memory_order_acquire);
  Wake(gSource.readerWake);
  while (gSource.drainEpoch.load(std::memory_order_acquire) < epoch + 2) {
    if (MonotonicMs() >= end) return;
    usleep(50);
  }
  uint64_t pushed = gSource.pushedAtDrain.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> g(gSource.syncLock);
  while (gSource.dispatched.load(std::memory_order_acquire) < pushed) {
    uint64_t now = MonotonicMs();
    if (now >= end) return;
    Wake(gSource.dispatchWake);
    gSource.syncDone.wait_for(g, std::chrono::milliseconds(std::min<uint64_t>(end - now, 50)));
  }
}

// ---------------------------------------------------------------------------
// Watches

static bool WatchVolume(void*, DEVICE_OBJECT* volume, const char* directory) {
  if (gSource.group < 0) return false;
  std::string dir = directory;
  bool bound = false;
  if (!IsMountRoot(dir)) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::fprintf(stderr, "KvDrv: %s cannot be made a mount point: %s\n", dir.c_str(), std::strerror(errno));
      return false;
    }
    bound = true;
    RecordMount(dir);
  }
  if (fanotify_mark(gSource.group, FAN_MARK_ADD | FAN_MARK_MOUNT, kWatchMask, AT_FDCWD, dir.c_str()) != 0) {
    std::fprintf(stderr, "KvDrv: %s cannot be watched: %s\n", dir.c_str(), std::strerror(errno));
    if (bound && umount2(dir.c_str(), MNT_DETACH) == 0) ForgetMount(dir);
    return false;
  }
  std::lock_guard<std::mutex> g(gSource.watchLock);
  gSource.watches.push_back(Watch{volume, dir, bound});
  gSource.shared->watched.store((int32_t)gSource.watches.size());
  return true;
}

static void UnwatchVolume(void*, DEVICE_OBJECT* volume, const char*) {
  Watch gone{nullptr, std::string(), false};
  {
    std::lock_guard<std::mutex> g(gSource.watchLock);
    for (size_t i = 0; i < gSource.watches.size(); i++)
      if (gSource.watches[i].volume == volume) {
        gone = gSource.watches[i];
        gSource.watches.erase(gSource.watches.begin() + (long)i);
        break;
      }
    gSource.shared->watched.store((int32_t)gSource.watches.size());
  }
  if (!gone.volume) return;
  if (gSource.group >= 0)
    fanotify_mark(gSource.group, FAN_MARK_REMOVE | FAN_MARK_MOUNT, kWatchMask, AT_FDCWD, gone.directory.c_str());
  if (gone.bound && umount2(gone.directory.c_str(), MNT_DETACH) == 0) ForgetMount(gone.directory);
}

static bool RefuseVolume(void*, DEVICE_OBJECT*, const char*) { return false; }
static void IgnoreVolume(void*, DEVICE_OBJECT*, const char*) {}

static const VolumeWatcher kWatcher = {WatchVolume, UnwatchVolume};
static const VolumeWatcher kRefuser = {RefuseVolume, IgnoreVolume};

// ---------------------------------------------------------------------------
// The watchdog

[[noreturn]] static void WatchdogLoop(pid_t host) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != host) _exit(0);
  // Nothing of the host's stays open here but its output.
  for (int fd = 3; fd < 1024; fd++) close(fd);
  for (;;) {
    usleep(kWatchdogTickMs * 1000);
    if (getppid() != host) _exit(0);
    uint64_t alive = gSource.shared->readerAliveMs.load();
    if (gSource.shared->watched.load() > 0 && alive && MonotonicMs() - alive > kStallLimitMs) {
      std::fprintf(stderr,
                   "KvDrv: the driver host did not answer for %u ms; it is ended so that the drives' opens go on\n",
                   kStallLimitMs);
      kill(host, SIGKILL);
      _exit(0);
    }
  }
}

static bool StartWatchdog() {
  void* page = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  gSource.shared = new (page) SharedState{};
  pid_t host = getpid();
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) WatchdogLoop(host);
  if (child < 0) return false;
  gSource.watchdog = child;
  return true;
}

// ---------------------------------------------------------------------------
// Start and stop

bool FanotifySourceStart(const std::string& recordPath, std::string* reason) {
  gSource.recordPath = recordPath;
  gSource.self = getpid();
  KernelSetVolumeWatcher(&kRefuser, nullptr);
  // Every waiting event holds a descriptor: the most the host may hold.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    if (lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
      getrlimit(RLIMIT_NOFILE, &lim);
    }
    uint64_t usable = lim.rlim_cur > 2 * kFdHeadroom ? lim.rlim_cur - kFdHeadroom : lim.rlim_cur / 4;
    gSource.fdBudget = std::min<uint64_t>(kRingSize, usable);
  }
  if (!StartWatchdog()) {
    *reason = "the watchdog cannot be started";
    return false;
  }
  // The events' descriptors are opened without waiting (a FIFO's open
  // would wait for a writer otherwise).
  gSource.group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                                O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK);
  if (gSource.group < 0) {
    *reason = std::string("fanotify: ") + std::strerror(errno);
    return false;
  }
  gSource.readerWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  gSource.dispatchWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  gSource.ring = new (std::nothrow) RawEvent[kRingSize];
  if (gSource.readerWake < 0 || gSource.dispatchWake < 0 || !gSource.ring) {
    *reason = "no resources for the event queue";
    FanotifySourceStop();
    return false;
  }
  gSource.pidfdInfo = true;
  gSource.pidfdInfo = OpenerUid(getpid()) == (int64_t)getuid();
  gSource.shared->readerAliveMs.store(MonotonicMs());
  // The threads take no signals: the host's main thread handles its stop.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  gSource.reader = PlatCreateThread(ReaderLoop, nullptr);
  gSource.dispatcher = PlatCreateThread(DispatcherLoop, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!gSource.reader || !gSource.dispatcher) {
    *reason = "the source's threads cannot be started";
    FanotifySourceStop();
    return false;
  }
  KernelSetVolumeWatcher(&kWatcher, nullptr);
  return true;
}

void FanotifySourceStop() {
  gSource.stopping.store(true);
  if (gSource.reader) {
    Wake(gSource.readerWake);
    PlatWaitThread(gSource.reader, kWaitInfinite);
    PlatCloseThread(gSource.reader);
    gSource.reader = nullptr;
  }
  // No open waits for the host from here on.
  if (gSource.group >= 0) close(gSource.group);
  gSource.group = -1;
  if (gSource.dispatcher) {
    Wake(gSource.dispatchWake);
    PlatWaitThread(gSource.dispatcher, kWaitInfinite);
    PlatCloseThread(gSource.dispatcher);
    gSource.dispatcher = nullptr;
  }
  if (gSource.ring) {
    for (uint64_t t = gSource.tail.load(); t < gSource.head.load(); t++) close(gSource.ring[t % kRingSize].fd);
    gSource.tail.store(gSource.head.load());
  }
  for (auto& entry : gSource.opens)
    for (OpenFile& o : entry.second) KernelAbandonFile(o.file);
  gSource.opens.clear();
}

void FanotifySourceClose() {
  std::vector<Watch> left;
  {
    std::lock_guard<std::mutex> g(gSource.watchLock);
    left.swap(gSource.watches);
  }
  for (const Watch& w : left)
    if (w.bound && umount2(w.directory.c_str(), MNT_DETACH) == 0) ForgetMount(w.directory);
  KernelSetVolumeWatcher(nullptr, nullptr);
  if (gSource.watchdog > 0) {
    kill(gSource.watchdog, SIGKILL);
    waitpid(gSource.watchdog, nullptr, 0);
    gSource.watchdog = 0;
  }
  if (gSource.readerWake >= 0) close(gSource.readerWake);
  if (gSource.dispatchWake >= 0) close(gSource.dispatchWake);
  gSource.readerWake = gSource.dispatchWake = -1;
  delete[] gSource.ring;
  gSource.ring = nullptr;
}

FanotifyCounters FanotifySourceCounters() {
  return FanotifyCounters{gSource.events.load(), gSource.permissions.load(), gSource.lost.load(),
                          gSource.overflows.load(), gSource.foreign.load()};
}
