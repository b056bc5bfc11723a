// kvbench-driver: the driver benchmark's programs.
//
//   kvbench-driver opens [--procs P] [--seconds S] [--rate R] [--count N] --list FILE
//       P processes (default 1) open, read 4 KB of and close the files
//       listed in FILE in turn for S seconds (default 3) or N times each,
//       each at most R times a second (0: as fast as it can); prints
//       "ops N seconds T mean_ns M p99_ns Q max_ns X failures F".
//   kvbench-driver floor --dir DIR [--seconds S] --list FILE
//       The least a permission listener costs: a process that only answers
//       the opens of DIR's mount (bound onto itself for the run) and closes
//       the events' descriptors, while one process runs the opens' loop as
//       above; prints the same line.
//   kvbench-driver hold [--seconds S] [--mask M] [--interval-ms I]
//       Opens \\.\KvDrv of the machine (KORVANE_MACHINE) as the service
//       does, hooks the drives of mask M (default 0x4, C:) and switches the
//       filter on; prints "ready MASK"; then reads events for S seconds
//       (default 10), one block every I ms as the service does (default 0:
//       as fast as they come), and prints "events N".
#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/ioctl.h"
#include "common/le.h"
#include "platform/device.h"
#include "platform/machine.h"

static uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Latencies in buckets of 1 µs up to 100 ms, the rest in the last.
constexpr size_t kBuckets = 100001;

struct Stats {
  uint64_t ops;
  uint64_t sumNs;
  uint64_t maxNs;
  uint64_t failures;
  uint32_t buckets[kBuckets];
};

static int Opens(int argc, char** argv) {
  int procs = 1;
  double seconds = 3, rate = 0;
  uint64_t count = 0;
  std::string list;
  for (int i = 0; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--procs") procs = std::atoi(argv[i + 1]);
    else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (k == "--rate") rate = std::atof(argv[i + 1]);
    else if (k == "--list") list = argv[i + 1];
    else if (k == "--count") count = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (count) seconds = 3600;
  std::vector<std::string> paths;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) paths.push_back(line);
  if (paths.empty() || procs < 1) {
    std::fprintf(stderr, "kvbench-driver opens: no files\n");
    return 2;
  }
  std::vector<int> pipes;
  std::vector<pid_t> children;
  uint64_t start = NowNs(), span = (uint64_t)(seconds * 1e9);
  for (int p = 0; p < procs; p++) {
    int fds[2];
    if (pipe(fds) != 0) return 2;
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      Stats* s = (Stats*)std::calloc(1, sizeof(Stats));
      char buf[4096];
      size_t next = (size_t)p;
      uint64_t gap = rate > 0 ? (uint64_t)(1e9 / rate) : 0;
      for (uint64_t due = NowNs(); NowNs() - start < span && (!count || s->ops < count); next++) {
        if (gap) {
          while (NowNs() < due) usleep(50);
          due += gap;
        }
        const std::string& path = paths[next % paths.size()];
        uint64_t t0 = NowNs();
        int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
          ssize_t r = read(fd, buf, sizeof buf);
          (void)r;
          close(fd);
        } else {
          s->failures++;
        }
        uint64_t ns = NowNs() - t0;
        s->ops++;
        s->sumNs += ns;
        s->maxNs = std::max(s->maxNs, ns);
        s->buckets[std::min<uint64_t>(ns / 1000, kBuckets - 1)]++;
      }
      const char* p8 = (const char*)s;
      size_t left = sizeof(Stats);
      while (left) {
        ssize_t w = write(fds[1], p8, left);
        if (w <= 0) _exit(1);
        p8 += w;
        left -= (size_t)w;
      }
      _exit(0);
    }
    close(fds[1]);
    pipes.push_back(fds[0]);
    children.push_back(child);
  }
  Stats* total = (Stats*)std::calloc(1, sizeof(Stats));
  Stats* one = (Stats*)std::calloc(1, sizeof(Stats));
  for (int fd : pipes) {
    char* p8 = (char*)one;
    size_t left = sizeof(Stats);
    while (left) {
      ssize_t r = read(fd, p8, left);
      if (r <= 0) break;
      p8 += r;
      left -= (size_t)r;
    }
    close(fd);
    total->ops += one->ops;
    total->sumNs += one->sumNs;
    total->maxNs = std::max(total->maxNs, one->maxNs);
    total->failures += one->failures;
    for (size_t b = 0; b < kBuckets; b++) total->buckets[b] += one->buckets[b];
  }
  for (pid_t c : children) waitpid(c, nullptr, 0);
  double elapsed = (NowNs() - start) / 1e9;
  uint64_t seen = 0, p99 = 0;
  for (size_t b = 0; b < kBuckets; b++) {
    seen += total->buckets[b];
    if (seen * 100 >= total->ops * 99) {
      p99 = (uint64_t)b * 1000;
      break;
    }
  }
  std::printf("ops %llu seconds %.3f mean_ns %llu p99_ns %llu max_ns %llu failures %llu\n",
              (unsigned long long)total->ops, elapsed,
              (unsigned long long)(total->ops ? total->sumNs / total->ops : 0), (unsigned long long)p99,
              (unsigned long long)total->maxNs, (unsigned long long)total->failures);
  return total->failures ? 1 : 0;
}

static int Floor(int argc, char** argv) {
  std::string dir;
  std::vector<char*> rest;
  for (int i = 0; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--dir") {
      dir = argv[i + 1];
    } else {
      rest.push_back(argv[i]);
      rest.push_back(argv[i + 1]);
    }
  }
  struct statx stx;
  bool root = statx(AT_FDCWD, dir.c_str(), 0, STATX_BASIC_STATS, &stx) == 0 &&
              (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  bool bound = !root && mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
  int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (group < 0 || fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT,
                                 FAN_OPEN_PERM | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE, AT_FDCWD, dir.c_str()) != 0) {
    std::fprintf(stderr, "kvbench-driver floor: fanotify refused\n");
    if (bound) umount2(dir.c_str(), MNT_DETACH);
    return 2;
  }
  pid_t listener = fork();
  if (listener == 0) {
    alignas(struct fanotify_event_metadata) char buf[8192];
    for (;;) {
      ssize_t r = read(group, buf, sizeof buf);
      if (r <= 0) continue;
      const struct fanotify_event_metadata* m = (const struct fanotify_event_metadata*)buf;
      for (; FAN_EVENT_OK(m, r); m = FAN_EVENT_NEXT(m, r)) {
        if (m->mask & FAN_OPEN_PERM) {
          struct fanotify_response answer{m->fd, FAN_ALLOW};
          ssize_t w = write(group, &answer, sizeof answer);
          (void)w;
        }
        if (m->fd >= 0) close(m->fd);
      }
    }
  }
  close(group);
  int status = Opens((int)rest.size(), rest.data());
  kill(listener, SIGKILL);
  waitpid(listener, nullptr, 0);
  if (bound) umount2(dir.c_str(), MNT_DETACH);
  return status;
}

static int Hold(int argc, char** argv) {
  double seconds = 10;
  uint32_t mask = 1u << 2;
  unsigned interval = 0;
  for (int i = 0; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (k == "--mask") mask = (uint32_t)std::strtoul(argv[i + 1], nullptr, 0);
    else if (k == "--interval-ms") interval = (unsigned)std::atoi(argv[i + 1]);
  }
  std::string error;
  if (!MachineOpen(nullptr, &error)) {
    std::fprintf(stderr, "kvbench-driver: %s\n", error.c_str());
    return 2;
  }
  DeviceHandle d = PlatOpenDevice("\\\\.\\KvDrv");
  if (d == kNoDevice) {
    std::fprintf(stderr, "kvbench-driver: no driver\n");
    return 2;
  }
  uint8_t out[8250];
  uint32_t got = 0, hooked = 0;
  if (!PlatDeviceIoControl(d, IOCTL_KORV_HOOK_DRIVES, &mask, 4, out, kIoctlOutputSize, &got) || got != 4) return 2;
  hooked = GetU32(out);
  PlatDeviceIoControl(d, IOCTL_KORV_CLEAR_STORE, &mask, 4, out, kIoctlOutputSize, &got);
  PlatDeviceIoControl(d, IOCTL_KORV_RESET_FILTER, nullptr, 0, out, kIoctlOutputSize, &got);
  PlatDeviceIoControl(d, IOCTL_KORV_FILTER_ON, nullptr, 0, out, kIoctlOutputSize, &got);
  std::printf("ready 0x%x\n", hooked);
  std::fflush(stdout);
  uint64_t events = 0, start = NowNs();
  while ((NowNs() - start) / 1e9 < seconds) {
    if (!PlatDeviceIoControl(d, IOCTL_KORV_READ_EVENTS, nullptr, 0, out, sizeof out, &got)) return 2;
    for (uint32_t at = 0; at + 304 <= got;) {
      uint32_t n = GetU32(out + at);
      if (at + 304 + n > got) break;
      events++;
      at += 304 + n;
    }
    if (interval) usleep(interval * 1000);
    else if (got == 0) usleep(2000);
  }
  std::printf("events %llu\n", (unsigned long long)events);
  PlatCloseDevice(d);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "opens") == 0) return Opens(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "hold") == 0) return Hold(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "floor") == 0) return Floor(argc - 2, argv + 2);
  std::fprintf(stderr, "usage: kvbench-driver opens|floor|hold ...\n");
  return 2;
}
