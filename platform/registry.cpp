// The machine's registry: see registry.h.
#include "platform/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"

// Largest value in bytes: a write of a longer value is refused, and a read refuses a file larger
// than this.
constexpr size_t kValueMax = 4096;

static bool ValidKey(const char* key) {
  // A key may not start with '.', so no key can share a name with the ".KEY.PID" temporary files
  // that PlatRegistryWrite creates.
  if (key == nullptr || key[0] == 0 || key[0] == '.' || std::strlen(key) > 100) return false;
  for (const char* p = key; *p; p++) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

static std::string RegistryDir() { return MachineDir() + "/registry"; }

// A file or directory we may believe: ours or the system's, and writable by
// no one else.
static bool Trusted(const struct stat& st) {
  // Accepts only files owned by the effective user or root, with neither the group nor the others
  // write bit set.
  return (st.st_uid == geteuid() || st.st_uid == 0) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// The registry directory, opened without following a link, created when
// asked. -1 when it is missing or not trusted.
static int OpenRegistryDir(bool create) {
  std::string dir = RegistryDir();
  // EEXIST is accepted here; whether an existing directory is accepted is decided by the owner and
  // mode check that follows.
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !Trusted(st)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PlatRegistryRead(const char* key, std::string* value) {
  if (!ValidKey(key)) return false;
  int dir = OpenRegistryDir(false);
  if (dir < 0) return false;
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO in the key's place from blocking the
  // open; the S_ISREG check then rejects it.
  int fd = openat(dir, key, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Trusted(st) && st.st_size <= (off_t)kValueMax;
  char buf[kValueMax];
  ssize_t n = ok ? read(fd, buf, sizeof buf) : -1;
  close(fd);
  if (n < 0) return false;
  value->assign(buf, (size_t)n);
  return true;
}

bool PlatRegistryWrite(const char* key, const std::string& value) {
  if (!ValidKey(key) || value.size() > kValueMax) return false;
  int dir = OpenRegistryDir(true);
  if (dir < 0) return false;
  // For example, key "db.id" written by pid 42 goes to ".db.id.42". A leftover file of that name
  // is removed first so that O_EXCL can succeed.
  std::string temp = std::string(".") + key + "." + std::to_string(getpid());
  unlinkat(dir, temp.c_str(), 0);
  int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < value.size()) {
    ssize_t w = write(fd, value.data() + done, value.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += (size_t)w;
  }
  if (fd >= 0) {
    // The data is flushed before the rename, so the key names either the old value whole or the
    // new one.
    if (ok && fsync(fd) != 0) ok = false;
    close(fd);
  }
  if (ok) ok = renameat(dir, temp.c_str(), dir, key) == 0;
  // On any failure the temporary file is removed and the previous value stays in place.
  if (!ok) unlinkat(dir, temp.c_str(), 0);
  close(dir);
  return ok;
}

bool PlatRegistryDelete(const char* key) {
  if (!ValidKey(key)) return false;
  int dir = OpenRegistryDir(false);
  if (dir < 0) return false;
  // A key that is already missing counts as deleted.
  bool ok = unlinkat(dir, key, 0) == 0 || errno == ENOENT;
  close(dir);
  return ok;
}
