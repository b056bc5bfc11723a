// Event log: see eventlog.h.
#include "platform/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/machine.h"

struct PlatEventSource {
  std::string name;    // the source, used as the syslog ident
};

// Only the local machine is accepted: a non-empty server fails with kErrorInvalidName, a null or
// empty source with kErrorInvalidParameter. The caller frees the result with
// PlatDeregisterEventSource.
EventSourceHandle PlatRegisterEventSource(const char* server, const char* source) {
  if (server && *server) {
    PlatSetLastError(kErrorInvalidName);
    return nullptr;
  }
  if (!source || !*source) {
    PlatSetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  PlatEventSource* s = new (std::nothrow) PlatEventSource;
  if (!s) {
    PlatSetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  s->name = source;
  return s;
}

static const char* TypeName(EventType type) {
  switch (type) {
    case kEventError: return "Error";
    case kEventWarning: return "Warning";
    default: return "Information";
  }
}

// Bytes below 0x20 and DEL become blanks, so "a\nb" becomes "a b"; a null string adds nothing.
static void AppendOneLine(std::string* out, const char* text) {
  for (const char* p = text ? text : ""; *p; p++)
    *out += ((unsigned char)*p < 0x20 || *p == 0x7F) ? ' ' : *p;
}

// category is accepted but not used.
bool PlatReportEvent(EventSourceHandle source, EventType type, uint16_t category,
                     uint32_t eventId, const char* const* strings, size_t count) {
  (void)category;
  if (!source) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  std::string body;
  // The strings are joined with ", ", so {"x", "y"} gives "x, y"; a count of zero gives an empty
  // body.
  for (size_t i = 0; i < count; i++) {
    if (i) body += ", ";
    AppendOneLine(&body, strings[i]);
  }
  int priority = type == kEventError ? LOG_ERR : type == kEventWarning ? LOG_WARNING : LOG_INFO;
  // The log is opened and closed on each call, so each entry carries its own source's ident.
  openlog(source->name.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  syslog(priority, "%s", body.c_str());
  closelog();

  SystemTime t;
  PlatGetSystemTimeUtc(&t);
  char stamp[32];
  // The day comes before the month: 5 March 2024 is written as 05/03/2024.
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d", t.day, t.month, t.year,
                t.hour, t.minute, t.second);
  std::string line = std::string(stamp) + " " + TypeName(type) + " " + source->name + " " +
                     std::to_string(eventId) + ": " + body + "\n";
  std::string path = MachineDirCopy() + "/eventlog.txt";
  // With O_NOFOLLOW, a symbolic link at the path makes the open fail, and the entry then goes only
  // to syslog.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    // One write, so entries of several processes do not interleave.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
  }
  // The result is true even when the file could not be written.
  return true;
}

void PlatDeregisterEventSource(EventSourceHandle source) { delete source; }
