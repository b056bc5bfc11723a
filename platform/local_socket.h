// Unix domain sockets in the machine directory, for the platform's named
// pipes, devices and service controls (platform-internal).
//
// A socket lives at <machine>/<kind>/<name>; its creator also holds an
// open-file-description lock on <name>.lock beside it for as long as the
// object exists, so a second creator is refused and a client can tell "no
// such object" (lock free) from "busy" (lock held, nobody listening).
// Paths too long for a socket address are reached through the directory's
// descriptor (/proc/self/fd/N/NAME).
//
// State: none. Any thread.
#pragma once

#include <string>

// True when name is usable as one file name in a kind directory: 1 to 200
// characters, no "/", "\", control characters, and not starting with ".".
bool LocalObjectNameValid(const std::string& name);

// <machine>/<kind>, created (mode 0700, parents not) when missing. Empty
// with errno set when it cannot be made, or (EACCES) when it is owned by
// another user than this one or root, or writable by group or others.
std::string LocalObjectDir(const char* kind);

// Takes the creator's lock of <dir>/<name>.lock; the descriptor, or -1 with
// errno (EWOULDBLOCK when another holder has it).
int LocalLockTake(const std::string& dir, const std::string& name);
// True when some process holds the creator's lock.
bool LocalLockHeld(const std::string& dir, const std::string& name);

// A listening socket (non-blocking, close-on-exec) at <dir>/<name>,
// replacing a stale file there; mode 0660. -1 with errno on failure.
int LocalListen(const std::string& dir, const std::string& name, int backlog);
// Connects without waiting; the connected descriptor (blocking,
// close-on-exec) or -1 with errno (EAGAIN: the listener's queue is full).
int LocalConnect(const std::string& dir, const std::string& name);
// Removes <dir>/<name>.
void LocalUnlink(const std::string& dir, const std::string& name);

// Reads or writes exactly n bytes, waiting at most timeoutMs in all
// (negative: no limit). False on failure, end of stream or time-out.
bool LocalReadAll(int fd, void* buf, size_t n, int timeoutMs);
bool LocalWriteAll(int fd, const void* buf, size_t n);
