// Network alerts: RaiseAlert sends a short text as a network message to the
// server's own console and to users, on a short-lived worker thread, so
// that the scan never waits for the network.
//
// RaiseAlert copies the caller's text (at most kAlertTextMax characters),
// widened to 16-bit characters, into the send buffer together with what
// the worker needs to address it: the two send settings, the computer
// name, the user of the online event being handled and the authorized
// users. The copy is taken under the named mutex "MesgMutex", and the
// worker takes it from there under the same mutex; nothing the worker uses
// belongs to the service thread, so a configuration re-read may free the
// authorized users list while a worker sends. At most one text waits in
// the send buffer: a new alert waits up to 20 × 100 ms for the last worker
// to take its text, and is dropped after that.
//
// A worker sends to this computer (send to console) and, with send to
// users, to every session of the online user and of each authorized user,
// in list order. Messages of successive alerts leave in the order the
// alerts were raised.
//
// State: the mutex handle, the send buffer and its pending flag (guarded
// by the mutex; the flag is also polled without it), the cached computer
// name, the last worker's handle, the count of workers still running and
// the order of sending (module state of alerts.cpp). RaiseAlert,
// AlertForgetComputerName and AlertWaitIdle run on the service thread;
// the workers touch only the send buffer, under the mutex, and their own
// copies.
#pragma once

#include <cstddef>

constexpr size_t kAlertTextMax = 1120;   // characters, without the terminator

// Sends text. Returns 1 when the text was handed to a worker or nothing is
// to be sent (both send settings off), 0 when it was dropped: null, longer
// than kAlertTextMax characters, the last text still not taken, no mutex,
// no memory or no thread.
int RaiseAlert(const char* text);

// Sends text (byteCount bytes of 16-bit characters) to every session of
// the user on this server: the computers of the first 2024 bytes of the
// session list. An empty name sends nothing.
void SendToUserSessions(const char* userName, size_t byteCount, const char16_t* text);

// Forgets the cached computer name, so the next alert looks it up again.
void AlertForgetComputerName();
// Waits up to timeoutMs for the workers still sending; true when none is.
bool AlertWaitIdle(unsigned timeoutMs);
