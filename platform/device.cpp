// Device I/O control over Unix domain sockets: see device.h.
#include "platform/device.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/le.h"
#include "platform/errors.h"
#include "platform/local_socket.h"
#include "platform/machine.h"

// These bound each socket read; a device that goes silent makes the call fail instead of hanging.
constexpr int kOpenAnswerMs = 5000;      // wait for the device to answer an open
constexpr int kRequestBodyMs = 5000;     // wait for the rest of a request begun
constexpr int kReplyMs = 60000;          // wait for the device to answer a request

struct PlatDevice {
  int fd;          // the connection
  // Set when a request or reply was cut off partway. The stream's framing may then be out of step,
  // so each later request fails with kErrorGenFailure until the handle is closed.
  bool broken;     // a reply was missed: the stream can no longer be trusted
};

static const char kDevicePrefix[] = "\\\\.\\";

// Takes only names that begin with the four-character prefix backslash, backslash, dot, backslash.
// The rest must pass LocalObjectNameValid. An empty result means rejection, and each caller maps
// it to its own error.
static std::string DeviceName(const char* name) {
  size_t n = sizeof kDevicePrefix - 1;
  if (!name || std::strncmp(name, kDevicePrefix, n) != 0) return std::string();
  std::string rest(name + n);
  return LocalObjectNameValid(rest) ? rest : std::string();
}

// Turns a device's NT status into the Windows error that PlatGetLastError reports; any status not
// listed becomes kErrorGenFailure.
static uint32_t ErrorOfStatus(uint32_t status) {
  switch (status) {
    case kStatusSuccess: return kErrorSuccess;
    case kStatusBufferOverflow: return kErrorMoreData;
    case kStatusInvalidParameter: return kErrorInvalidParameter;
    case kStatusInvalidDeviceRequest: return kErrorInvalidFunction;
    case kStatusBufferTooSmall: return kErrorInsufficientBuffer;
    default: return kErrorGenFailure;
  }
}

DeviceHandle PlatOpenDevice(const char* name) {
  std::string n = DeviceName(name);
  if (n.empty()) {
    PlatSetLastError(kErrorFileNotFound);
    return kNoDevice;
  }
  // Connects to the socket named n in the machine's device directory; errno from the failed
  // connect picks the error.
  int fd = LocalConnect(MachineDirCopy() + "/device", n);
  if (fd < 0) {
    PlatSetLastError(errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorFileNotFound);
    return kNoDevice;
  }
  uint8_t answer = 0;
  // The server's first byte: 0 means refused, for example an exclusive device already open. A
  // missing byte within kOpenAnswerMs is treated the same way.
  if (!LocalReadAll(fd, &answer, 1, kOpenAnswerMs) || answer != 1) {
    close(fd);
    PlatSetLastError(kErrorAccessDenied);
    return kNoDevice;
  }
  // If this allocation fails, d is null, which is kNoDevice, and the last error is
  // kErrorNotEnoughMemory.
  PlatDevice* d = new (std::nothrow) PlatDevice{fd, false};
  if (!d) {
    close(fd);
    PlatSetLastError(kErrorNotEnoughMemory);
  }
  return d;
}

bool PlatDeviceIoControl(DeviceHandle d, uint32_t code, const void* in, uint32_t inLength,
                         void* out, uint32_t outLength, uint32_t* returned) {
  // Cleared first, so every failure path leaves *returned at 0.
  if (returned) *returned = 0;
  if (!d) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  // Arguments are checked before anything is sent, so a bad call cannot put the stream out of
  // step.
  if (inLength > kDeviceBufferMax || outLength > kDeviceBufferMax || (inLength && !in) ||
      (outLength && !out)) {
    PlatSetLastError(kErrorInvalidParameter);
    return false;
  }
  if (d->broken) {
    PlatSetLastError(kErrorGenFailure);
    return false;
  }
  // A 12-byte header (code, input length, output length) followed by the input; an inLength of 4
  // gives a 16-byte request.
  std::vector<uint8_t> request(12 + inLength);
  PutU32(&request[0], code);
  PutU32(&request[4], inLength);
  PutU32(&request[8], outLength);
  if (inLength) std::memcpy(&request[12], in, inLength);
  uint8_t reply[8];
  if (!LocalWriteAll(d->fd, request.data(), request.size()) ||
      !LocalReadAll(d->fd, reply, sizeof reply, kReplyMs)) {
    d->broken = true;
    PlatSetLastError(kErrorGenFailure);
    return false;
  }
  // The 8-byte reply header holds the status and the transfer size, both little-endian.
  uint32_t status = GetU32(reply);
  uint32_t size = GetU32(reply + 4);
  // A device that claims more than the caller's buffer is not believed.
  if (size > outLength) {
    d->broken = true;
    PlatSetLastError(kErrorGenFailure);
    return false;
  }
  // Exactly size bytes are read, so the next reply starts at its header.
  if (size && !LocalReadAll(d->fd, out, size, kReplyMs)) {
    d->broken = true;
    PlatSetLastError(kErrorGenFailure);
    return false;
  }
  if (returned) *returned = size;
  // A non-success status such as kStatusBufferOverflow still delivers its bytes and *returned, but
  // the call returns false with kErrorMoreData.
  uint32_t error = ErrorOfStatus(status);
  PlatSetLastError(error);
  return error == kErrorSuccess;
}

void PlatCloseDevice(DeviceHandle d) {
  if (!d) return;
  close(d->fd);
  delete d;
}

// ---------------------------------------------------------------------------
// The driver's side

struct DeviceClient {
  int fd;            // the connection
  // Taken from ++opened, so numbers start at 1 and are never reused while this server lives.
  uint32_t number;   // handle number given to the routines
};

struct PlatDeviceServer {
  std::string dir;                  // <machine>/device
  std::string name;                 // NAME
  bool exclusive;                   // one open handle at a time
  // Held for the server's whole life; a second creator of the same name fails to take it, gets
  // EWOULDBLOCK and reports kErrorAlreadyExists.
  int lockFd = -1;                  // the creator's lock
  int listenFd = -1;                // new opens
  uint32_t opened = 0;              // handles opened so far
  std::vector<DeviceClient> clients;   // open handles
};

DeviceServerHandle PlatCreateDevice(const char* name, bool exclusive) {
  std::string n = DeviceName(name);
  if (n.empty()) {
    PlatSetLastError(kErrorInvalidName);
    return nullptr;
  }
  std::string dir = LocalObjectDir("device");
  if (dir.empty()) {
    PlatSetLastError(errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorFileNotFound);
    return nullptr;
  }
  PlatDeviceServer* s = new (std::nothrow) PlatDeviceServer;
  if (!s) {
    PlatSetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  s->dir = dir;
  s->name = n;
  s->exclusive = exclusive;
  // The lock is taken before LocalListen, so only its holder creates the listening socket.
  s->lockFd = LocalLockTake(dir, n);
  if (s->lockFd < 0) {
    PlatSetLastError(errno == EWOULDBLOCK ? kErrorAlreadyExists : kErrorAccessDenied);
    delete s;
    return nullptr;
  }
  s->listenFd = LocalListen(dir, n, 8);
  if (s->listenFd < 0) {
    PlatSetLastError(kErrorAccessDenied);
    close(s->lockFd);
    delete s;
    return nullptr;
  }
  return s;
}

// Takes every pending connection until accept4 fails. An exclusive device that already has a
// client writes 0 and closes the new one. A connection whose accept byte cannot be written is
// dropped without calling the open routine.
static void Accept(PlatDeviceServer* s, const DeviceRoutines& r, void* context) {
  for (;;) {
    int c = accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    uint8_t answer = (s->exclusive && !s->clients.empty()) ? 0 : 1;
    if (!LocalWriteAll(c, &answer, 1) || answer == 0) {
      close(c);
      continue;
    }
    DeviceClient dc{c, ++s->opened};
    s->clients.push_back(dc);
    if (r.open) r.open(context, dc.number);
  }
}

// Answers one request of a client; false when the client has gone or sent
// something that is not a request.
static bool Answer(const DeviceClient& c, const DeviceRoutines& r, void* context) {
  uint8_t head[12];
  // poll has already reported the socket readable; the timeout bounds a client that sends only
  // part of a header.
  if (!LocalReadAll(c.fd, head, sizeof head, kRequestBodyMs)) return false;
  uint32_t code = GetU32(head), inLength = GetU32(head + 4), outLength = GetU32(head + 8);
  // An oversized length ends the client rather than allocating for it.
  if (inLength > kDeviceBufferMax || outLength > kDeviceBufferMax) return false;
  // in gets at least one byte so data() points somewhere even for an empty request; out reserves 8
  // bytes in front for the reply header.
  std::vector<uint8_t> in(inLength ? inLength : 1), out(8 + (size_t)outLength);
  if (inLength && !LocalReadAll(c.fd, in.data(), inLength, kRequestBodyMs)) return false;
  uint32_t transferred = 0;
  uint32_t status = r.control ? r.control(context, c.number, code, in.data(), inLength,
                                          out.data() + 8, outLength, &transferred)
                              : kStatusInvalidDeviceRequest;
  // Clamps a routine that reports more than the buffer holds, so the reply never reads past out.
  if (transferred > outLength) transferred = outLength;
  PutU32(&out[0], status);
  PutU32(&out[4], transferred);
  return LocalWriteAll(c.fd, out.data(), 8 + (size_t)transferred);
}

bool PlatServeDevice(DeviceServerHandle s, const DeviceRoutines& r, void* context, int timeoutMs) {
  if (!s) return false;
  std::vector<pollfd> fds;
  fds.push_back(pollfd{s->listenFd, POLLIN, 0});
  for (const DeviceClient& c : s->clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
  // fds[0] is the listening socket and fds[i + 1] is clients[i]; the loop below relies on this
  // order.
  int n = poll(fds.data(), fds.size(), timeoutMs);
  // An interrupted poll counts as a served round; any other poll error ends serving.
  if (n < 0) return errno == EINTR;
  if (n == 0) return true;
  // Clients first, in the order they opened, then new opens: a close and a
  // new open seen together leave an exclusive device free for the new one.
  std::vector<DeviceClient> keep;
  for (size_t i = 0; i < s->clients.size(); i++) {
    const DeviceClient& c = s->clients[i];
    short ev = fds[i + 1].revents;
    bool alive = true;
    // A hang-up or error is also passed to Answer. Its read then fails, so the client is closed
    // and the close routine runs.
    if (ev & (POLLIN | POLLHUP | POLLERR)) alive = Answer(c, r, context);
    if (alive) {
      keep.push_back(c);
    } else {
      close(c.fd);
      if (r.close) r.close(context, c.number);
    }
  }
  s->clients.swap(keep);
  // New opens are accepted after the closes above have pruned clients, so the exclusive check sees
  // the current set.
  if (fds[0].revents & POLLIN) Accept(s, r, context);
  return true;
}

void PlatDeleteDevice(DeviceServerHandle s) {
  if (!s) return;
  for (const DeviceClient& c : s->clients) close(c.fd);
  close(s->listenFd);
  // The socket is removed while the lock is still held, and only then is the lock released.
  LocalUnlink(s->dir, s->name);
  close(s->lockFd);
  delete s;
}
