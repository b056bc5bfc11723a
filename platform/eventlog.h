// The system event log in Windows terms.
//
// An event source is opened by name (the service's is "KorvaneService").
// Each entry goes to syslog, facility daemon, with the source as its ident,
// and is appended as one line to eventlog.txt in the machine directory:
//     DD/MM/YYYY HH:MM:SS TYPE SOURCE ID: STRING1, STRING2
// TYPE is Error, Warning or Information, the time UTC. Line breaks and
// other control characters inside the strings are written as blanks so an
// entry stays one line.
//
// State: none beyond the source handles. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum EventType : uint16_t {
  kEventError = 0x0001,
  kEventWarning = 0x0002,
  kEventInformation = 0x0004,
};

struct PlatEventSource;
using EventSourceHandle = PlatEventSource*;

// Opens the source on the local machine (server null or empty); null with
// the last error set for an empty name or another machine.
EventSourceHandle PlatRegisterEventSource(const char* server, const char* source);
// Writes one entry with its strings; false only for a bad handle (syslog
// reports nothing back, and the entry goes there whatever the file does).
bool PlatReportEvent(EventSourceHandle source, EventType type, uint16_t category,
                     uint32_t eventId, const char* const* strings, size_t count);
void PlatDeregisterEventSource(EventSourceHandle source);
