// The driver host's source of file requests: fanotify.
//
// While a drive's file system has a device attached (a hooked drive), the
// opens and closes on its host directory become create and close requests
// sent down the drive's device stack (kernel_host.h): one file object per
// open, met again by the close of the same file by the same process (or,
// failing that, the oldest open of the file), and a token for the user who
// opened it. The kernel merges closes of one file by one process that wait
// together in its queue, so some opens never meet their close: they are
// closed when their process has ended, or when the process has opened the
// file more than a few times since. A drive whose directory is not a mount point of its own is
// made one while it is watched (a bind mount of the directory onto
// itself), so that the events of the rest of its file system never pass
// through the host; the bind mounts are recorded in a file, so that a
// host that was killed leaves nothing the next one cannot undo.
//
// Design for the machine's sake (every open of a watched drive waits for
// the host's answer):
// - One thread, the reader, reads the events and answers every permission
//   event with "allow" at once; it never blocks on anything but the
//   fanotify descriptor and its own wake-up descriptor: no log, no lock,
//   no allocation, no file of a watched drive. Before the answer it takes
//   only the opener's user, in memory (the process is waiting in its open,
//   so it still exists); everything else happens after.
// - The reader hands the events to a second thread, the dispatcher, over a
//   fixed ring; when the ring is full an event is dropped (its descriptor
//   closed, counted as lost), never waited for.
// - The group's queue is unlimited, and overflow events are counted.
// - A host that is killed releases every waiting open at once: the kernel
//   allows the pending events of a group whose last descriptor closes, and
//   no other process holds it.
// - A host that is stopped (SIGSTOP) would hold every open of its drives:
//   a watchdog process (forked before the group exists, holding nothing)
//   watches the reader's heartbeat and kills the host when the reader has
//   not come round for kStallLimitMs while a drive is watched, which
//   releases the opens. Opens on the drives wait at most that long.
//
// State: the group, the threads, the ring, the counters, the watched
// volumes and the table of open files (module state of
// fanotify_source.cpp). Start, Sync, Stop and Close run on the host's main
// thread; the watch callbacks on the thread that attaches (the same).
#pragma once

#include <cstdint>
#include <string>

constexpr unsigned kStallLimitMs = 3000;   // a reader silent this long gets its host killed

// Undoes the bind mounts recorded in recordPath by a host that did not
// unload (it was killed), and empties the record.
void FanotifyCleanLeftoverMounts(const std::string& recordPath);

// Starts the source and installs it as the kernel's volume watcher. False
// with a reason when fanotify cannot be used here; the drives can then not
// be hooked (attachments are refused).
bool FanotifySourceStart(const std::string& recordPath, std::string* reason);

// Returns once every event the kernel had queued when it was called has
// been sent to the driver (at most a couple of seconds): a control request
// that follows a process's closes sees their events, as it would in a
// kernel whose requests run in the opener's thread.
void FanotifySourceSync();

// Stops the threads and closes the group (no open waits for the host any
// more); the open files are forgotten. The watches stay until the driver
// detaches or Close.
void FanotifySourceStop();
// After the driver's unload: undoes the watches left, ends the watchdog.
void FanotifySourceClose();

struct FanotifyCounters {
  uint64_t events;        // events read
  uint64_t permissions;   // opens answered
  uint64_t lost;          // events dropped: the ring was full, or the file could not be named
  uint64_t overflows;     // the kernel's queue overflowed
  uint64_t foreign;       // events outside every watched directory
};
FanotifyCounters FanotifySourceCounters();
