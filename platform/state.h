// Durable state files of the machine: records that must survive a crash of
// the program that writes them, such as the journal of a cure in progress.
//
// A record is one file <machine>/state/<name>, written whole under a
// temporary name, flushed to the disk and renamed into place, with
// owner-only access in an owner-only directory. While the program that
// wrote it holds it, the record is locked; a record whose writer is gone
// (ended, killed or crashed) can be taken by the next program, which is
// how work cut short is found. A record is believed only when it is a
// plain file (never a link) owned by the user this program runs as, that
// no one else may use.
//
// State: none beyond the files and the handles callers hold. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using StateHandle = int;
constexpr StateHandle kNoState = -1;

// Writes a new record named prefix + a unique part and keeps it locked;
// kNoState when it cannot be written and flushed.
StateHandle PlatStateCreate(const char* prefix, const void* data, size_t n);
// Replaces the bytes of a held record, as durably; *h becomes the handle
// of the new bytes.
bool PlatStateReplace(StateHandle* h, const void* data, size_t n);
// Deletes a held record and lets it go.
void PlatStateRemove(StateHandle h);

// The records with the prefix that no living program holds, each taken in
// turn: fn gets its bytes and returns whether the record is done with
// (then it is deleted). Returns the number of records found.
int PlatStateRecover(const char* prefix, bool (*fn)(const std::vector<uint8_t>& bytes, void* context),
                     void* context);

// Flushes a file's bytes to the disk (the host path of a Windows path).
bool PlatFlushFile(const char* path);
