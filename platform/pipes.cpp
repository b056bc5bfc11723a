// Named pipes over Unix domain sockets: see pipes.h.
//
// The server end listens with a queue of one, so a second client's
// non-blocking connect fails while the first waits to be taken. Once it has
// taken its client the server end closes its listening socket but leaves
// the socket file: a client's connect is then refused, and the creator's
// lock, still held, tells the client that the pipe exists and is busy.
// Disconnecting listens anew.
#include "platform/pipes.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/errors.h"
#include "platform/local_socket.h"
#include "platform/machine.h"

struct PlatPipe {
  bool server;           // the creator's end
  std::string dir;       // <machine>/pipe
  std::string name;      // NAME
  int lockFd = -1;       // server: the creator's lock, held for the handle's life
  int listenFd = -1;     // server: listening while no client is connected
  int fd = -1;           // the connection, -1 while there is none
  bool gone = false;     // the other end has been seen to go
};

static const char kPipePrefix[] = "\\\\.\\pipe\\";

// NAME of "\\.\pipe\NAME" (prefix without regard to case), or empty.
static std::string PipeName(const char* name) {
  size_t n = sizeof kPipePrefix - 1;
  if (!name || strncasecmp(name, kPipePrefix, n) != 0) return std::string();
  std::string rest(name + n);
  return LocalObjectNameValid(rest) ? rest : std::string();
}

static uint32_t ErrorOf(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case ENOMEM:
    case ENOBUFS: return kErrorNotEnoughMemory;
    default: return kErrorGenFailure;
  }
}

static bool Listen(PlatPipe* p) {
  p->listenFd = LocalListen(p->dir, p->name, 0);
  if (p->listenFd < 0) {
    PlatSetLastError(ErrorOf(errno));
    return false;
  }
  return true;
}

PipeHandle PlatCreateNamedPipe(const char* name) {
  std::string n = PipeName(name);
  if (n.empty()) {
    PlatSetLastError(kErrorInvalidName);
    return kNoPipe;
  }
  std::string dir = LocalObjectDir("pipe");
  if (dir.empty()) {
    PlatSetLastError(ErrorOf(errno));
    return kNoPipe;
  }
  PlatPipe* p = new (std::nothrow) PlatPipe;
  if (!p) {
    PlatSetLastError(kErrorNotEnoughMemory);
    return kNoPipe;
  }
  p->server = true;
  p->dir = dir;
  p->name = n;
  p->lockFd = LocalLockTake(dir, n);
  if (p->lockFd < 0) {
    PlatSetLastError(errno == EWOULDBLOCK ? kErrorPipeBusy : ErrorOf(errno));
    delete p;
    return kNoPipe;
  }
  if (!Listen(p)) {
    close(p->lockFd);
    delete p;
    return kNoPipe;
  }
  return p;
}

PipeHandle PlatOpenPipe(const char* name) {
  std::string n = PipeName(name);
  if (n.empty()) {
    PlatSetLastError(kErrorInvalidName);
    return kNoPipe;
  }
  std::string dir = MachineDirCopy() + "/pipe";
  int fd = LocalConnect(dir, n);
  if (fd < 0) {
    int e = errno;
    if (e == EAGAIN || (e == ECONNREFUSED && LocalLockHeld(dir, n)))
      PlatSetLastError(kErrorPipeBusy);
    else if (e == ECONNREFUSED)
      PlatSetLastError(kErrorFileNotFound);
    else
      PlatSetLastError(ErrorOf(e));
    return kNoPipe;
  }
  PlatPipe* p = new (std::nothrow) PlatPipe;
  if (!p) {
    close(fd);
    PlatSetLastError(kErrorNotEnoughMemory);
    return kNoPipe;
  }
  p->server = false;
  p->dir = dir;
  p->name = n;
  p->fd = fd;
  return p;
}

// Server end: takes a waiting client, if any. True when connected.
static bool Connected(PlatPipe* p) {
  if (p->fd >= 0) return true;
  if (!p->server || p->listenFd < 0) return false;
  int c = accept4(p->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  p->fd = c;
  p->gone = false;
  // Refuse later clients until this one is dropped.
  close(p->listenFd);
  p->listenFd = -1;
  return true;
}

// Sets the last error for a handle that cannot carry data now.
static void NotConnectedError(PlatPipe* p) {
  PlatSetLastError(p->server && !p->gone ? kErrorPipeListening : kErrorBrokenPipe);
}

bool PlatPeekPipe(PipeHandle p, uint32_t* available) {
  *available = 0;
  if (!p) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (!Connected(p)) {
    NotConnectedError(p);
    return false;
  }
  int n = 0;
  if (ioctl(p->fd, FIONREAD, &n) == 0 && n > 0) {
    *available = (uint32_t)n;
    return true;
  }
  struct pollfd q{p->fd, POLLIN | POLLRDHUP, 0};
  if (poll(&q, 1, 0) > 0 && (q.revents & (POLLHUP | POLLRDHUP | POLLERR))) {
    p->gone = true;
    PlatSetLastError(kErrorBrokenPipe);
    return false;
  }
  return true;
}

int32_t PlatReadPipe(PipeHandle p, void* buf, uint32_t n) {
  if (!p) {
    PlatSetLastError(kErrorInvalidHandle);
    return -1;
  }
  if (!Connected(p)) {
    NotConnectedError(p);
    return -1;
  }
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = recv(p->fd, buf, n, 0);
    if (r > 0) return (int32_t)r;
    if (r < 0 && errno == EINTR) continue;
    p->gone = true;
    PlatSetLastError(kErrorBrokenPipe);
    return -1;
  }
}

bool PlatWritePipe(PipeHandle p, const void* buf, uint32_t n) {
  if (!p) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (!Connected(p)) {
    NotConnectedError(p);
    return false;
  }
  if (!LocalWriteAll(p->fd, buf, n)) {
    p->gone = true;
    PlatSetLastError(kErrorNoData);
    return false;
  }
  return true;
}

bool PlatWritePipeWhole(PipeHandle p, const void* buf, uint32_t n) {
  if (!p) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (n > kPipeWholeWriteMax) {
    PlatSetLastError(kErrorInvalidParameter);
    return false;
  }
  if (!Connected(p)) {
    NotConnectedError(p);
    return false;
  }
  // A write this small is one buffer of the socket: the system queues all
  // of it or, when the other end's backlog is full, none.
  for (;;) {
    ssize_t w = send(p->fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w == (ssize_t)n) return true;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      PlatSetLastError(kErrorPipeBusy);
      return false;
    }
    p->gone = true;
    PlatSetLastError(kErrorNoData);
    return false;
  }
}

bool PlatDisconnectPipe(PipeHandle p) {
  if (!p || !p->server) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (p->fd >= 0) {
    close(p->fd);
    p->fd = -1;
  }
  p->gone = false;
  if (p->listenFd < 0) return Listen(p);
  return true;
}

void PlatClosePipe(PipeHandle p) {
  if (!p) return;
  if (p->fd >= 0) close(p->fd);
  if (p->listenFd >= 0) close(p->listenFd);
  // The socket file goes while the lock is still held, so that a new
  // creator never loses its fresh socket to this cleanup.
  if (p->server) {
    LocalUnlink(p->dir, p->name);
    close(p->lockFd);
  }
  delete p;
}
