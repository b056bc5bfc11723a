// What the files of the integrity database share; see integrity.h for the
// files on disk and integrity.cpp for how they are opened and written.
//
// The module is one job per file:
//   integrity.cpp              the open database, raw access with the held
//                              ends of KVNET.ORT and KVNET.ANT, opening,
//                              closing and trust
//   integrity_format.cpp       the record layouts, their checks and sums
//   integrity_lists.cpp        a directory's lists of subdirectories and files
//   integrity_states.cpp       the drive states of QUELTAN.CDI
//   integrity_fingerprint.cpp  fingerprints of files, checking and rebuilding
//   integrity_walk.cpp         the passes over a directory
//
// State: gIntegrity, the module's one record (defined in integrity.cpp),
// which every file of the module reads and writes. Service thread only;
// one drive at a time.
#pragma once

#include <cstdint>

#include "engine/integrity.h"
#include "engine/walker.h"
#include "platform/files.h"

constexpr const char* kFileListHeaderName = "********.***";

// The three files of a drive, in the order they are opened.
enum DbFile : int { kOrt, kAnt, kImp, kDbFiles };
extern const char* const kDbFileNames[kDbFiles];

// The held end of KVNET.ORT or KVNET.ANT: see integrity.cpp.
constexpr uint32_t kTailBytes = 64 * 1024;
struct Tail {
  int64_t diskSize;               // the file's length on disk
  int64_t start;                  // file offset of bytes[0]: at or below diskSize
  uint32_t used;                  // bytes held; when any, start + used >= diskSize
  uint8_t bytes[kTailBytes];
};

struct IntegrityDb {
  FileHandle files[kDbFiles];          // the open database, kNoFile when closed
  char drive;                          // its drive letter, 0 when none is open
  bool dirty;                          // the drive's marker is kMarkerDirty since the opening
  bool fresh;                          // the files were created by this opening
  bool inconsistent;                   // damage was found
  DirectorySwitches switches;          // of the directory whose files are examined
  FileHandle stateFile;                // QUELTAN.CDI, kNoFile when not open
  bool dirtyInMemory[kDriveStates];    // drive states kept without the state file
  uint8_t samples[3 * kSampleBytes];   // head, tail and middle sample of one file
  Tail tails[kImp];                    // the held ends of KVNET.ORT and KVNET.ANT
};
extern IntegrityDb gIntegrity;

inline FileHandle Ort() { return gIntegrity.files[kOrt]; }
inline FileHandle Ant() { return gIntegrity.files[kAnt]; }
inline FileHandle Imp() { return gIntegrity.files[kImp]; }

// Marks the database inconsistent; returns false, for `return ... ||
// MarkDamaged();` and the like.
bool MarkDamaged();

// ---------------------------------------------------------------------------
// Raw access (integrity.cpp). Any handle may be given; the database's own
// files go through their held ends.

// Reads up to n bytes at pos; the count read, -1 on failure.
int32_t DbReadSome(FileHandle h, int64_t pos, uint8_t* buf, uint32_t n);
// Reads all n bytes at pos.
bool DbReadAt(FileHandle h, int64_t pos, uint8_t* buf, uint32_t n);
// Writes all n bytes at pos.
bool DbWriteAt(FileHandle h, int64_t pos, const uint8_t* buf, uint32_t n);
// The length of a file as written so far, held end included.
int64_t DbWrittenLength(FileHandle h);
// Where a record of `size` bytes appended to the file goes, -1 when none
// can.
int32_t DbAppendPosition(FileHandle h, uint32_t size);

// A file this program keeps its own state in is believed only while it is
// a plain file owned by the user the program runs as, with no access for
// anyone else. Returns why not, or null.
const char* PrivateFileProblem(FileHandle h);
// Writes the notice that a file was not trusted and is built anew.
void ReportUntrusted(const char* what, const char* file, const char* problem);

// ---------------------------------------------------------------------------
// Drive states (integrity_states.cpp)

// A drive letter's index in QUELTAN.CDI (A = 0).
int DriveNumber(char letter);
uint32_t ReadDriveMarker(char letter);
void WriteDriveMarker(char letter, uint32_t marker);
// Before the first write to KVNET.ORT or KVNET.ANT (or to a file being
// rebuilt) of an opening: the drive is marked dirty.
void MarkDriveDirty();

// ---------------------------------------------------------------------------
// Records (integrity_format.cpp): read with their checks, written whole.
// A read that fails or finds a record that cannot be used marks the
// database inconsistent.

bool LoadRecord(int32_t pos, DirectoryRecord* r);
bool StoreRecord(const DirectoryRecord& r);
bool LoadRecord(int32_t pos, FileRecord* r);
bool StoreRecord(const FileRecord& r);
// Record 0 of KVNET.ORT, the header of the file lists.
bool LoadListHeader(FileRecord* h);
bool StoreListHeader(const FileRecord& h);
DirectoryRecord NewRootRecord();
FileRecord NewHeaderRecord();

// ---------------------------------------------------------------------------
// Lists (integrity_lists.cpp)

// What tells a directory's two lists apart: one row each, kSubdirectoryList
// and kFileList.
struct ListKind {
  DbFile file;                  // the file that holds the records
  uint32_t recordSize;
  int freeChainLimit;           // records one pass may free at once
  // The free list's head: the root's next sibling for subdirectories, the
  // header's next file for files. dir is the directory at hand (when it
  // is the root, its copy in memory is the one to read and change).
  bool (*readFreeHead)(DirectoryRecord* dir, int32_t* head);
  bool (*writeFreeHead)(DirectoryRecord* dir, int32_t head);
  bool namesParent;             // a record names the directory whose list holds it
};
extern const ListKind kSubdirectoryList;
extern const ListKind kFileList;

// One pass over a list: R is DirectoryRecord or FileRecord.
template <class R>
struct ListPass {
  const ListKind* kind;   // the list's row
  DirectoryRecord* dir;   // the directory whose list this is (written when its head moves)
  int32_t* head;          // &dir->firstChild or &dir->firstFile
  int32_t last;           // the record before the cursor, -1 for the head
  int32_t cursor;         // the first record not matched yet, -1 at the end
  R at;                   // the cursor's record
  bool oneName;           // the enumeration shows one name only
};

template <class R>
bool BeginList(ListPass<R>* lp, const ListKind& kind, DirectoryRecord* dir, int32_t* head, bool oneName);
// Looks for name after the cursor. 1 found (in *r), 0 not found, -1 the
// database is inconsistent.
template <class R>
int SearchForward(ListPass<R>* lp, const char* name, R* r);
// The record of an entry found in the list: at the cursor, or elsewhere.
template <class R>
bool TakeFound(ListPass<R>* lp, R* r, bool atCursor);
// A record for a new entry; *reused tells whether it came from the free
// list.
template <class R>
bool TakeRecord(ListPass<R>* lp, R* r, bool* reused);
// Links r in just before the cursor and writes it.
template <class R>
bool LinkBeforeCursor(ListPass<R>* lp, R* r);
// After an enumeration that ran to its end: the rest of the list is freed.
template <class R>
bool FreeRest(ListPass<R>* lp);

// ---------------------------------------------------------------------------
// Fingerprints (integrity_fingerprint.cpp)

// What RecordNewFile reads from a file.
struct Fingerprint {
  uint32_t openError;              // why the file could not be opened, 0 when it could
  int32_t length;
  uint16_t firstCount, lastCount;
  uint8_t saved[kSaveBlockSize];   // first bytes, then last bytes, zero-filled
  uint16_t headSumA, headSumB;
  uint16_t headLength, middleLength, tailLength;
  uint32_t sampleSumA, sampleSumB;
};

// The notice of a file that a record cannot hold (2 GB or more).
extern const char* const kTooLargeNotice;

// False when the file cannot be read, or is too large for a record (then
// fp->length is -1).
bool ReadFingerprint(const char* name, Fingerprint* fp);
// Writes the file's SaveBlock and fills r from the fingerprint.
bool ApplyFingerprint(FileRecord* r, const char* name, const Fingerprint& fp);
