// Durable state files of the machine: see state.h.
//
// A record's lock is an open file description lock on the whole file,
// taken on the temporary file before anything is written to it, so a
// record is locked from the moment its name appears until its writer
// deletes it or ends. A temporary file nobody holds is what a crash left
// half written: recovery deletes it.
//
// State: the names of the records this process holds, by handle (module
// state of state.cpp, guarded by its mutex).
#include "platform/state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/machine.h"

constexpr size_t kRecordMax = 256u * 1024 * 1024;

static struct {
  std::mutex lock;               // guards the fields below
  struct Held {
    int fd = -1;                 // the record, locked; -1 free, -2 being written
    std::string name;            // its name in the directory
  } held[8];                     // records this process holds
  unsigned counter;              // for unique names
} gState;

static std::string StateDir() { return MachineDir() + "/state"; }

static bool Trusted(const struct stat& st, bool directory) {
  if (directory) return (st.st_uid == geteuid() || st.st_uid == 0) && !(st.st_mode & (S_IWGRP | S_IWOTH));
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IRWXG | S_IRWXO));
}

static int OpenStateDir(bool create) {
  std::string dir = StateDir();
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !Trusted(st, true)) {
    close(fd);
    return -1;
  }
  return fd;
}

static bool LockWhole(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

static bool WriteAll(int fd, const void* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(fd, (const char*)data + done, n - done, (off_t)done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += (size_t)w;
  }
  return ftruncate(fd, (off_t)n) == 0 && fsync(fd) == 0;
}

// Writes data to a new locked temporary file of dir and renames it to
// name; the locked descriptor, or -1.
static int WriteRecord(int dir, const std::string& name, const void* data, size_t n) {
  char temp[64];
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    unsigned k;
    {
      std::lock_guard<std::mutex> g(gState.lock);
      k = gState.counter++;
    }
    std::snprintf(temp, sizeof temp, ".tmp-%d-%u", (int)getpid(), k);
    fd = openat(dir, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  if (!LockWhole(fd) || !WriteAll(fd, data, n) || renameat(dir, temp, dir, name.c_str()) != 0 || fsync(dir) != 0) {
    unlinkat(dir, temp, 0);
    close(fd);
    return -1;
  }
  return fd;
}

StateHandle PlatStateCreate(const char* prefix, const void* data, size_t n) {
  if (!prefix || n > kRecordMax) return kNoState;
  int dir = OpenStateDir(true);
  if (dir < 0) return kNoState;
  unsigned k;
  {
    std::lock_guard<std::mutex> g(gState.lock);
    k = gState.counter++;
  }
  std::string name = std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(k);
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(gState.lock);
    for (auto& h : gState.held)
      if (h.fd == -1) {
        h.fd = -2;   // reserved
        h.name = name;
        fd = 0;
        break;
      }
  }
  if (fd != 0) {
    close(dir);
    return kNoState;
  }
  fd = WriteRecord(dir, name, data, n);
  close(dir);
  std::lock_guard<std::mutex> g(gState.lock);
  for (auto& h : gState.held)
    if (h.fd == -2 && h.name == name) {
      h.fd = fd;
      if (fd < 0) h.name.clear();
    }
  return fd < 0 ? kNoState : fd;
}

static std::string HeldName(StateHandle h) {
  std::lock_guard<std::mutex> g(gState.lock);
  for (auto& e : gState.held)
    if (e.fd == h && h >= 0) return e.name;
  return std::string();
}

static void ForgetHeld(StateHandle h, int replacement) {
  std::lock_guard<std::mutex> g(gState.lock);
  for (auto& e : gState.held)
    if (e.fd == h && h >= 0) {
      e.fd = replacement;
      if (replacement < 0) e.name.clear();
    }
}

bool PlatStateReplace(StateHandle* h, const void* data, size_t n) {
  std::string name = HeldName(*h);
  if (name.empty() || n > kRecordMax) return false;
  int dir = OpenStateDir(false);
  if (dir < 0) return false;
  int fd = WriteRecord(dir, name, data, n);
  close(dir);
  if (fd < 0) return false;
  // The new record was locked before its name moved to it; the old one is
  // gone from the directory.
  ForgetHeld(*h, fd);
  close(*h);
  *h = fd;
  return true;
}

void PlatStateRemove(StateHandle h) {
  std::string name = HeldName(h);
  if (name.empty()) return;
  int dir = OpenStateDir(false);
  if (dir >= 0) {
    unlinkat(dir, name.c_str(), 0);
    fsync(dir);
    close(dir);
  }
  ForgetHeld(h, -1);
  close(h);
}

int PlatStateRecover(const char* prefix, bool (*fn)(const std::vector<uint8_t>& bytes, void* context),
                     void* context) {
  int dir = OpenStateDir(false);
  if (dir < 0) return 0;
  int scan = dup(dir);
  DIR* d = scan >= 0 ? fdopendir(scan) : nullptr;
  if (!d) {
    if (scan >= 0) close(scan);
    close(dir);
    return 0;
  }
  std::vector<std::string> names, temps;
  size_t plen = std::strlen(prefix);
  while (struct dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, ".tmp-", 5) == 0) temps.push_back(e->d_name);
    else if (std::strncmp(e->d_name, prefix, plen) == 0) names.push_back(e->d_name);
  }
  closedir(d);
  int found = 0;
  // Half-written records of programs that are gone.
  for (const std::string& t : temps) {
    int fd = openat(dir, t.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (LockWhole(fd)) unlinkat(dir, t.c_str(), 0);
    close(fd);
  }
  for (const std::string& name : names) {
    int fd = openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !Trusted(st, false) || (size_t)st.st_size > kRecordMax || !LockWhole(fd)) {
      close(fd);
      continue;
    }
    std::vector<uint8_t> bytes((size_t)st.st_size);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t r = pread(fd, bytes.data() + done, bytes.size() - done, (off_t)done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += (size_t)r;
    }
    found++;
    if (done == bytes.size() && fn(bytes, context)) {
      unlinkat(dir, name.c_str(), 0);
      fsync(dir);
    }
    close(fd);
  }
  close(dir);
  return found;
}

bool PlatFlushFile(const char* path) {
  FileHandle h = PlatOpenFile(path, kAccessRead);
  if (h == kNoFile) return false;
  bool ok = fsync(h) == 0;
  PlatCloseFile(h);
  return ok;
}
