// The vaccine executor: cleans one infected file with its virus's
// VaccineRecord.
//
// RunVaccine opens the file for writing, decides from its first two bytes
// whether it is an MZ program or a flat COM-style program, and either runs
// one operation that cleans the file by itself or interprets the record's
// recipe: read the host bytes the virus saved, put them back (header fields
// of an MZ program, the first bytes of a COM program) and cut the virus off
// the end. Recipes call operations of the VaccineOpTable by code at fixed
// points. Every attempt ends with FinishCleaning: truncate on success, close,
// restore the attributes.
//
// A cure that fails leaves the file exactly as it was: before the first
// write or length change of a cure the executor keeps a copy of the whole
// file, and every failure path puts it back (bytes and length) before the
// file is closed and its attributes restored.
//
// State: the one CleaningContext (module state of vaccine.cpp), valid during
// one RunVaccine; the message and the action outlive it until the caller
// has reported them. Service thread only.
#pragma once

#include <cstdint>

#include "common/mz.h"
#include "engine/target_file.h"
#include "engine/virus_db.h"

// Cleaning messages.
constexpr const char* kMsgCannotOpen = "Unable to open the file.";
constexpr const char* kMsgCannotRead = "Unable to read the file.";
constexpr const char* kMsgCannotWrite = "Unable to write to the file.";
constexpr const char* kMsgNoMemory = "Insufficient memory.";
constexpr const char* kMsgCorrupted = "File is corrupted.";
constexpr const char* kMsgNoVaccine = "No vaccine for this type of extention.";
constexpr const char* kMsgUnknown = "Unknown critical error.";
constexpr const char* kMsgChangedMeanwhile = "File was changed by another program during the cleaning.";
// Room for a cleaning message and its terminator; every message above fits.
constexpr size_t kCleanMessageSize = 80;

// Action codes of a successful cure.
enum : int16_t { kActionCleaned = 0, kActionDropper = 2 };

// The operation that puts back the host's first 24 header bytes from an
// inverted copy, its page fields with them. The MZ recipe leaves those as
// they come instead of recounting them from the cleaned length: they are
// the host's own, exact also for a host whose load image ends before the
// file does (overlay data after it), which a recount would change.
constexpr uint16_t kOpInvertedHeaderCopy = 227;

// The four words the MZ recipe reads, by index.
enum : int { kSavedCS = 0, kSavedIP = 1, kSavedSS = 2, kSavedSP = 3 };

using VaccineOp = uint16_t (*)();

struct VaccineOpRow {
  uint16_t code;           // the row's own index; 0 in the empty rows
  VaccineOp routine;       // null in the empty rows
};

// The operations by code: codes 1 to 276, with 52 to 54 absent; row c is
// code c's, and rows 0 and 52 to 54 are empty.
constexpr int kVaccineOpRows = 277;
extern const VaccineOpRow kVaccineOpTable[kVaccineOpRows];

constexpr int kCleanPathMax = 300;

struct CleaningContext {
  char path[kCleanPathMax];    // the file being cleaned, as the caller named it
  TargetFile target;           // its open state
  int32_t length;              // length after cleaning: starts as the size,
                               // every cut subtracts from it
  uint8_t header[kMzHeaderSize];   // the first 28 bytes (the MZ header)
  uint16_t saved[4];           // words read by the MZ recipe: CS, IP, SS, SP
  VaccineRecord* record;       // the record being run (recipes are its fields)
  VaccineOp currentOp;         // the operation being run
  int16_t searchResult;        // offset of the last pattern FindPattern found
  const char* message;         // the cleaning message; null when none
};

CleaningContext& Cleaning();

// Header word access (little-endian words of the context's header).
uint16_t HeaderWord(int index);
void SetHeaderWord(int index, uint16_t value);

// Cleans path with the record (the caller's private copy, which operations
// may change). Returns non-zero when the file was cleaned; CleaningMessage
// and the action are set for the caller, and the file is closed with its
// attributes restored.
uint16_t RunVaccine(const char* path, VaccineRecord* record);

// Opens path for a cure in the cleaning context, as RunVaccine does before
// its recipe: the attributes made normal, the file's size and time noted so
// that a change by another program is seen, the length set to the size.
// With checkVirusCode the scanner's last match is noted too: a cure that
// leaves those bytes where they were is no cure. False (message set) when
// the file cannot be opened or is too large to keep a copy of.
bool OpenForCure(const char* path, VaccineRecord* record, bool checkVirusCode);

// The operation with this code, or null.
VaccineOp FindVaccineOp(uint16_t code);

// Truncates to length on success, supplies a message on failure, puts a
// failed cure's file back as it was, closes and restores the attributes.
// Does nothing when the file is no longer open.
void FinishCleaning(uint16_t result);

// Removes count bytes from the start by moving the rest down in 6,000-byte
// blocks, and subtracts count from length. The second form finishes the
// cleaning right after with the result.
uint16_t RemoveLeadingBytes(int32_t count);
uint16_t RemoveLeadingBytesAndFinish(int32_t count);

// Gives the file its dropper name (.VXE for .EXE, .VOM otherwise) and sets
// the action to kActionDropper. Operation code 86, and called by scan
// dispatch after the 51st detection in a row. A file that already has that
// name is never replaced: the first free name of .VX1 to .VX9 (.VO1 to
// .VO9), then .V10 to .V99, is taken instead, and the rename fails when
// all are taken.
uint16_t RenameDropper();
// The name the last successful RenameDropper gave the file.
const char* DropperNewName();

// The file before its first cure. Scan dispatch cures a file pass after
// pass; when the passes end badly (a vaccination error, a cure that never
// ends, a dropper) the file is put back as it was before the first of them.
// BeginCureSequence forgets any earlier copy. KeepOriginal copies the file
// (bytes, length, modification time) unless a copy of this sequence is held,
// and writes the copy to the journal (cure/journal.h) so that a scan killed
// during the cures leaves it to be put back; it returns null, or the
// message of why no cure may start (a file too large to copy, a journal
// that cannot be written). RestoreOriginal writes the copy back to path
// (the file's name now, which a dropper rename changed). EndCureSequence
// ends the work on the file (pathNow: its name now): flushed to the disk,
// the journal's record deleted, the copy dropped; after a RestoreOriginal
// that failed the record stays, for the next run to put the file back.
void BeginCureSequence();
const char* KeepOriginal(const char* path);
bool HaveOriginal();
void EndCureSequence(const char* pathNow);
bool RestoreOriginal(const char* path);
// A failed cure whose own undo failed too: the file is left changed, and
// must be put back from the copy at the end of its passes.
void NeedOriginal();
bool OriginalNeeded();

// The message of the last cleaning attempt (empty when none), and the
// action code of the last successful one. Scan dispatch resets both before
// each pass.
const char* CleaningMessage();
int16_t CleaningAction();
void ResetCleaningResult();

// File access for operations: positions, reads and writes on the file
// being cleaned. Writes and length changes go through here so that a cure
// that fails can be undone. Reads return the count read (-1 on failure).
int64_t CleanSeek(int64_t offset, int origin);
int32_t CleanRead(void* buf, uint32_t n);
int32_t CleanReadAt(int64_t pos, void* buf, uint32_t n);
int32_t CleanWrite(const void* buf, uint32_t n);
int32_t CleanWriteAt(int64_t pos, const void* buf, uint32_t n);
bool CleanSetLength(int64_t length);
// Size of the file as it is now (seeks to the end), -1 on failure.
int64_t CleanFileSize();
