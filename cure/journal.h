// The journal of work in progress on a user's file: what a cure or a
// rebuild is about to change, kept on the disk before the first change, so
// that a scan killed in the middle of it (a crash, a kill, a power cut)
// never leaves a damaged program behind. The next run of the engine (the
// service's start, or kvscan's) puts back every file whose work did not
// finish, and logs that.
//
// Two kinds of record, each a durable state record of the machine
// (platform/state.h) held locked while its work runs:
//   - a cure: the whole file before the first cure of its passes (cures
//     may change any byte); recovery puts it back whole, under the name a
//     dropper rename gave it when that is where the file is now;
//   - a rebuild from the integrity database: the bytes under the first and
//     last bytes it writes, and the lengths before and after; recovery
//     leaves a file whose rebuild had finished, and puts back the others.
// Files are named by their host path, which a drive mapping cannot change
// between two runs. Every record carries a checksum; a damaged one is set
// aside unread.
//
// State: the record of the work in progress and those kept for the next
// run (module state of journal.cpp).
// Service thread only: the engine works on one file at a time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* kMsgNoJournal = "Unable to keep a copy of the file.";

// A cure's record: the file (a Windows path, resolved now) before any of
// its cures. False when it cannot be written: the cure must not start.
bool JournalCure(const char* path, const uint8_t* bytes, size_t length, int64_t modified);
// The name a dropper rename is about to give the file.
void JournalRenaming(const char* newPath);

// A rebuild's record: the bytes at two places (the first bytes and the last
// ones) before and after, and the lengths before and after.
struct JournalRegion {
  int64_t offset;
  const uint8_t* before;
  const uint8_t* after;
  uint32_t length;
};
bool JournalRebuild(const char* path, int64_t lengthBefore, int64_t lengthAfter, int64_t modified,
                    const JournalRegion* regions, int count);

// The work on the file is over, whatever its outcome: the file (under its
// name now) is flushed to the disk, then the record is deleted.
void JournalDone(const char* pathNow);
// The work on the file could neither finish nor be undone: the record
// stays on the disk, held until this program ends, so that the next run
// puts the file back.
void JournalKeep();

// Puts back every file whose work a run that is gone did not finish, and
// logs each; told (when given) hears of each file with the outcome.
// Returns the number of records found.
using JournalTold = void (*)(const char* path, bool putBack);
int RecoverInterruptedWork(JournalTold told);
