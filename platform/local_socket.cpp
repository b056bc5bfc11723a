// Unix domain sockets in the machine directory: see local_socket.h.
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/machine.h"

// Blanks are allowed here; only characters below 0x20, DEL and the two separators are refused.
bool LocalObjectNameValid(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

std::string LocalObjectDir(const char* kind) {
  std::string dir = MachineDirCopy() + "/" + kind;
  // EEXIST is accepted because the directory may already be there. lstat then checks what is
  // actually at the path, without following a link.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return std::string();
  if (!S_ISDIR(st.st_mode)) {
    // A file or a symbolic link in place of the directory is refused with ENOTDIR.
    errno = ENOTDIR;
    return std::string();
  }
  // The directory is what keeps other users from the sockets, the locks
  // and the records kept beside them: one that someone else owns, or that
  // others may write to, could hold their planted sockets and links.
  if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    errno = EACCES;
    return std::string();
  }
  return dir;
}

static int LockFile(const std::string& dir, const std::string& name, int flags) {
  std::string path = dir + "/" + name + ".lock";
  return open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0660);
}

int LocalLockTake(const std::string& dir, const std::string& name) {
  int fd = LockFile(dir, name, O_RDWR | O_CREAT);
  if (fd < 0) return -1;
  // Sets 0660 explicitly, whatever the umask was at creation and whatever mode an existing lock
  // file had.
  fchmod(fd, 0660);
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // A non-blocking lock on the whole file, tied to this open file description. It lasts until this
  // descriptor closes, and another open of the same file conflicts with it even within this
  // process.
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    close(fd);
    // A conflicting lock shows as EACCES or EAGAIN; both become EWOULDBLOCK for callers.
    errno = (e == EACCES || e == EAGAIN) ? EWOULDBLOCK : e;
    return -1;
  }
  return fd;
}

bool LocalLockHeld(const std::string& dir, const std::string& name) {
  // No O_CREAT, so a missing lock file reads as not held, meaning no such object.
  int fd = LockFile(dir, name, O_RDONLY);
  if (fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // GETLK sets l_type to F_UNLCK when nothing would conflict with a write lock. Because the lock
  // is OFD-based, the creator's lock shows as held even in the same process.
  bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

// Fills a socket address for <dir>/<name>; a path that does not fit is
// reached through dirFd, which the caller closes afterwards.
static bool Address(const std::string& dir, const std::string& name, sockaddr_un* a, int* dirFd) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  *dirFd = -1;
  std::string path = dir + "/" + name;
  // The full path and its terminator must fit in sun_path. If not, the directory is opened with
  // O_PATH and the name is reached through /proc/self/fd/N, which is also length-checked.
  if (path.size() >= sizeof a->sun_path) {
    *dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dirFd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(*dirFd) + "/" + name;
    if (path.size() >= sizeof a->sun_path) {
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int LocalListen(const std::string& dir, const std::string& name, int backlog) {
  // Removes any stale socket file first, since bind fails on an existing path.
  LocalUnlink(dir, name);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a;
  int dirFd;
  bool ok = Address(dir, name, &a, &dirFd) && bind(fd, (sockaddr*)&a, sizeof a) == 0 &&
            chmod((dir + "/" + name).c_str(), 0660) == 0 && listen(fd, backlog) == 0;
  // Saved before the closes below, which can overwrite errno.
  int e = errno;
  if (dirFd >= 0) close(dirFd);
  if (!ok) {
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int LocalConnect(const std::string& dir, const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a;
  int dirFd;
  bool ok = Address(dir, name, &a, &dirFd) && connect(fd, (sockaddr*)&a, sizeof a) == 0;
  int e = errno;
  if (dirFd >= 0) close(dirFd);
  if (!ok) {
    close(fd);
    errno = e;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

void LocalUnlink(const std::string& dir, const std::string& name) {
  unlink((dir + "/" + name).c_str());
}

bool LocalReadAll(int fd, void* buf, size_t n, int timeoutMs) {
  size_t done = 0;
  uint64_t start = PlatTickCount();
  while (done < n) {
    int wait = -1;
    if (timeoutMs >= 0) {
      uint64_t spent = PlatTickCount() - start;
      // The limit covers the whole read. For example, with 500 ms allowed and 320 ms spent, the
      // next poll waits 180 ms.
      if (spent >= (uint64_t)timeoutMs) return false;
      wait = (int)((uint64_t)timeoutMs - spent);
    }
    struct pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    // MSG_DONTWAIT makes a spurious wake-up come back as EAGAIN and return to poll, instead of
    // blocking past the limit.
    ssize_t got = recv(fd, (char*)buf + done, n - done, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // 0 means the peer closed before n bytes arrived.
    if (got == 0) return false;
    done += (size_t)got;
  }
  return true;
}

bool LocalWriteAll(int fd, const void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    // There is no time limit: a blocking descriptor waits as long as the peer does.
    ssize_t w = send(fd, (const char*)buf + done, n - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += (size_t)w;
  }
  return true;
}
