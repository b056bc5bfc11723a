// Integrity database: see integrity.h.
//
// The lists. Each directory record heads two doubly linked lists, its
// subdirectories (KVNET.IMP) and its files (KVNET.ORT), kept in the order of
// the directory's last enumeration. A pass over a directory walks its list
// with a cursor while it enumerates the disk: an entry whose name is at the
// cursor costs one record read; one found further on, or a new one, is
// linked in just before the cursor; when the enumeration has run to its
// end, the cursor and every record after it belong to names that are gone
// and go to the free list. Records before the cursor are therefore exactly
// those matched by this pass, so a search looks forward from the cursor
// only: a name behind it would be a second entry spelled the same without
// regard to case, which gets a record of its own.
//
// Damage. A record is used only when its own position is where it was read,
// its state is in use or free, its links are -1 or record positions other
// than its own, and its counts are within the sampling constants and its
// length. Links are checked against their neighbours before a change, a
// search gives up after kSearchStepLimit records and a chain freed at once
// after kFreeDirectoryLimit or kFreeFileLimit. Any failure marks the
// database inconsistent; the walk then ends and the files are deleted.
#include "engine/integrity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/le.h"
#include "common/text.h"
#include "cure/report_log.h"
#include "engine/dispatch.h"
#include "engine/file_scanner.h"
#include "engine/status.h"
#include "engine/target_file.h"
#include "engine/walker.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry.h"

constexpr const char* kFileListHeaderName = "********.***";
constexpr int kDriveFirst = 'C' - 'A';   // drives with a database: C: to Z:
constexpr int kDriveLast = 'Z' - 'A';

// The three files of a drive, in the order they are opened.
enum DbFile : int { kOrt, kAnt, kImp, kDbFiles };
static const char* const kDbFileNames[kDbFiles] = {"KVNET.ORT", "KVNET.ANT", "KVNET.IMP"};

// Appends, gathered. A new file's record goes to the end of KVNET.ORT, its
// save block to the end of KVNET.ANT, and the record before it (the last
// one) changes: written one at a time, that is three writes and the reads
// and length queries around them for every new file. The ends of the two
// files are held here instead, from the last record on disk that changes
// on: writes there only change the bytes held, which are written in one
// piece before any other write to the three files, before a read that
// reaches into them from the part on disk, and when the database is
// closed, KVNET.ANT's first. So the files on disk hold, at every moment,
// what writing record by record would have left at some earlier point,
// with no record naming a save block or a record that is not there yet: a
// crash costs no more than before, and the bytes written are the same.
constexpr uint32_t kTailBytes = 64 * 1024;

struct Tail {
  int64_t diskSize;               // the file's length on disk
  int64_t start;                  // file offset of bytes[0]: at or below diskSize
  uint32_t used;                  // bytes held; when any, start + used >= diskSize
  uint8_t bytes[kTailBytes];
};

static struct {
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
} gIntegrity = {{kNoFile, kNoFile, kNoFile}, 0, false, false, false, {true, true}, kNoFile, {}, {}, {}};

static FileHandle Ort() { return gIntegrity.files[kOrt]; }
static FileHandle Ant() { return gIntegrity.files[kAnt]; }
static FileHandle Imp() { return gIntegrity.files[kImp]; }

// Programs whose body the sample check compares.
static bool IsProgramName(const char* name) {
  return ContainsNoCase(name, SIZE_MAX, ".EXE") || ContainsNoCase(name, SIZE_MAX, ".COM");
}

// ---------------------------------------------------------------------------
// Raw access

static bool IsDbFile(FileHandle h) {
  return h != kNoFile && (h == gIntegrity.files[kOrt] || h == gIntegrity.files[kAnt] || h == gIntegrity.files[kImp]);
}

// The held end of a file, for KVNET.ORT and KVNET.ANT while open.
static Tail* TailOf(FileHandle h) {
  if (h == kNoFile) return nullptr;
  if (h == gIntegrity.files[kOrt]) return &gIntegrity.tails[kOrt];
  if (h == gIntegrity.files[kAnt]) return &gIntegrity.tails[kAnt];
  return nullptr;
}

// The lengths on disk of the files just opened or created; nothing held.
static void BeginTails() {
  for (int f : {kOrt, kAnt}) {
    Tail& t = gIntegrity.tails[f];
    t.diskSize = gIntegrity.files[f] == kNoFile ? 0 : std::max<int64_t>(PlatFileSize(gIntegrity.files[f]), 0);
    t.start = t.diskSize;
    t.used = 0;
  }
}

static bool WriteDirect(FileHandle h, int64_t pos, const uint8_t* buf, uint32_t n) {
  if (pos < 0 || PlatSeek(h, pos, kSeekBegin) != pos) return false;
  return PlatWriteFile(h, buf, n) == (int32_t)n;
}

// Writes what the tails hold, KVNET.ANT's first. A failed write leaves the
// files short of records that others may name: the database is then
// inconsistent, and built anew.
static bool FlushTails() {
  bool ok = true;
  for (int f : {kAnt, kOrt}) {
    Tail& t = gIntegrity.tails[f];
    if (t.used == 0) continue;
    if (WriteDirect(gIntegrity.files[f], t.start, t.bytes, t.used))
      t.diskSize = std::max<int64_t>(t.diskSize, t.start + t.used);
    else
      ok = false;
    t.start = t.diskSize;
    t.used = 0;
  }
  if (!ok) gIntegrity.inconsistent = true;
  return ok;
}

// Takes a write into the tail when it lands in it, at its end, or just
// before it (the last record on disk, which a new one is linked to) and
// covers everything up to it, within its room. False when it cannot.
static bool TailTake(Tail* t, int64_t pos, const uint8_t* buf, uint32_t n) {
  const int64_t end = pos + n;
  if (pos >= t->start && pos <= t->start + t->used && end - t->start <= kTailBytes) {
    std::memcpy(t->bytes + (pos - t->start), buf, n);
    t->used = (uint32_t)std::max<int64_t>(t->used, end - t->start);
    return true;
  }
  if (pos < t->start && end >= t->start && std::max<int64_t>(end, t->start + t->used) - pos <= kTailBytes) {
    const int64_t shift = t->start - pos;
    std::memmove(t->bytes + shift, t->bytes, t->used);
    std::memcpy(t->bytes, buf, n);
    t->used = (uint32_t)std::max<int64_t>(t->used + shift, n);
    t->start = pos;
    return true;
  }
  return false;
}

// Reads up to n bytes at pos; the count read, -1 on failure.
static int32_t ReadSome(FileHandle h, int64_t pos, uint8_t* buf, uint32_t n) {
  if (n == 0) return 0;
  if (pos < 0) return -1;
  Tail* t = TailOf(h);
  if (t && t->used > 0 && pos + n > t->start) {
    if (pos >= t->start) {
      // Inside the held bytes, or beyond the end: what the file holds now.
      const int64_t from = pos - t->start;
      if (from >= t->used) return 0;
      const uint32_t k = (uint32_t)std::min<int64_t>(n, t->used - from);
      std::memcpy(buf, t->bytes + from, k);
      return (int32_t)k;
    }
    if (!FlushTails()) return -1;
  }
  return PlatReadFileFrom(h, pos, buf, n);
}

static bool ReadAt(FileHandle h, int64_t pos, uint8_t* buf, uint32_t n) {
  return ReadSome(h, pos, buf, n) == (int32_t)n;
}

static bool WriteAt(FileHandle h, int64_t pos, const uint8_t* buf, uint32_t n) {
  if (n == 0) return true;
  if (pos < 0) return false;
  if (!IsDbFile(h)) return WriteDirect(h, pos, buf, n);
  Tail* t = TailOf(h);
  if (t && TailTake(t, pos, buf, n)) return true;
  if (!FlushTails()) return false;
  if (t && TailTake(t, pos, buf, n)) return true;
  if (!WriteDirect(h, pos, buf, n)) return false;
  if (t) t->start = t->diskSize = std::max<int64_t>(t->diskSize, pos + n);
  return true;
}

// The length of a file as written so far, held end included.
static int64_t WrittenLength(FileHandle h) {
  if (const Tail* t = TailOf(h)) return std::max<int64_t>(t->diskSize, t->start + t->used);
  return PlatFileSize(h);
}

// Where a record appended to the file goes: its length, rounded up to a
// whole record so that a partly written last record is overwritten.
static int32_t AppendPosition(FileHandle h, uint32_t size) {
  int64_t length = WrittenLength(h);
  if (length < 0) return -1;
  int64_t pos = (length + size - 1) / size * size;
  return pos > INT32_MAX - (int64_t)size ? -1 : (int32_t)pos;
}

// ---------------------------------------------------------------------------
// Checksums

void HeadSums(const uint8_t* bytes, size_t n, uint16_t* a, uint16_t* b) {
  uint16_t sa = 0, sb = 0;
  for (size_t i = 0; i < n; i++) {
    int v = (int8_t)bytes[i];
    int k = (int)(i & 0xFF);
    sa = (uint16_t)(sa + (uint16_t)(v ^ k));
    sb = (uint16_t)(sb + (uint16_t)(v ^ (255 - k)));
  }
  *a = sa;
  *b = sb;
}

void SampleSums(const uint8_t* bytes, size_t n, uint32_t* a, uint32_t* b) {
  uint32_t sa = 0, sb = 0;
  for (size_t i = 0; i < n; i++) {
    int32_t v = (int8_t)bytes[i];
    int32_t k = (int32_t)(i & 0xFF);
    sa += (uint32_t)(v ^ k);
    sb += (uint32_t)(v ^ (255 - k));
  }
  *a = sa;
  *b = sb;
}

// ---------------------------------------------------------------------------
// Layouts

static void PutI32(uint8_t* p, int32_t v) { PutU32(p, (uint32_t)v); }

// Copies a name field; a field without its terminator gives a name of 256
// characters, which no record in use may have.
static void DecodeName(const uint8_t* field, char* out) {
  size_t n = 0;
  while (n < kRecordNameField && field[n]) n++;
  std::memcpy(out, field, n);
  out[n] = 0;
}

void EncodeDirectoryRecord(const DirectoryRecord& r, uint8_t* b) {
  PutI32(b + 0, r.own);
  PutI32(b + 4, r.unused);
  std::memset(b + 8, 0, kRecordNameField);
  std::memcpy(b + 8, r.name, strnlen(r.name, kRecordNameField - 1));
  PutI32(b + 264, r.parent);
  PutI32(b + 268, r.firstChild);
  PutI32(b + 272, r.prev);
  PutI32(b + 276, r.next);
  b[280] = r.depth;
  b[281] = r.state;
  PutI32(b + 282, r.firstFile);
}

void DecodeDirectoryRecord(const uint8_t* b, DirectoryRecord* r) {
  r->own = GetI32(b + 0);
  r->unused = GetI32(b + 4);
  DecodeName(b + 8, r->name);
  r->parent = GetI32(b + 264);
  r->firstChild = GetI32(b + 268);
  r->prev = GetI32(b + 272);
  r->next = GetI32(b + 276);
  r->depth = b[280];
  r->state = b[281];
  r->firstFile = GetI32(b + 282);
}

void EncodeFileRecord(const FileRecord& r, uint8_t* b) {
  PutI32(b + 0, r.own);
  PutI32(b + 4, r.unused);
  size_t n = strnlen(r.name, kRecordNameField - 1);
  std::memset(b + 8, ' ', kRecordNameField);
  std::memcpy(b + 8, r.name, n);
  b[8 + n] = 0;
  PutI32(b + 264, r.prev);
  PutI32(b + 268, r.next);
  PutU16(b + 272, r.headSumA);
  PutU16(b + 274, r.headSumB);
  PutU32(b + 276, r.sampleSumA);
  PutU32(b + 280, r.sampleSumB);
  PutU16(b + 284, r.firstCount);
  PutU16(b + 286, r.lastCount);
  PutU16(b + 288, r.headLength);
  PutU16(b + 290, r.middleLength);
  PutU16(b + 292, r.tailLength);
  PutI32(b + 294, r.length);
  PutI32(b + 298, r.saveBlock);
  b[302] = r.state;
}

void DecodeFileRecord(const uint8_t* b, FileRecord* r) {
  r->own = GetI32(b + 0);
  r->unused = GetI32(b + 4);
  DecodeName(b + 8, r->name);
  r->prev = GetI32(b + 264);
  r->next = GetI32(b + 268);
  r->headSumA = GetU16(b + 272);
  r->headSumB = GetU16(b + 274);
  r->sampleSumA = GetU32(b + 276);
  r->sampleSumB = GetU32(b + 280);
  r->firstCount = GetU16(b + 284);
  r->lastCount = GetU16(b + 286);
  r->headLength = GetU16(b + 288);
  r->middleLength = GetU16(b + 290);
  r->tailLength = GetU16(b + 292);
  r->length = GetI32(b + 294);
  r->saveBlock = GetI32(b + 298);
  r->state = b[302];
}

// ---------------------------------------------------------------------------
// The state file

static int DriveIndex(char letter) { return UpperAscii(letter) - 'A'; }

bool IntegrityStateFileOpen() { return gIntegrity.stateFile != kNoFile; }

void CloseIntegrityStateFile() {
  PlatCloseFile(gIntegrity.stateFile);
  gIntegrity.stateFile = kNoFile;
}

// A file this program keeps its own state in is believed only while it is
// a plain file owned by the user the program runs as, with no access for
// anyone else. Returns why not, or null.
static const char* PrivateFileProblem(FileHandle h) {
  FileInformation info;
  if (!PlatGetFileInformation(h, &info)) return "cannot be examined";
  if (!info.ownedByCaller) return "is owned by another user";
  if (info.othersMayRead || info.othersMayWrite) return "can be read or written by other users";
  return nullptr;
}

// Writes the notice that a file was not trusted and is built anew.
static void ReportUntrusted(const char* what, const char* file, const char* problem) {
  char text[200];
  std::snprintf(text, sizeof text, "\n Error: %s are not trusted.\n   %s %s.\n   They are built anew.",
                what, file, problem);
  ReportNotice(text);
}

static bool CreateStateFile() {
  FileHandle h = PlatOpenFile(kStateFilePath, kAccessReadWrite | kOpenCreate | kOpenCreateNew | kOpenPrivate);
  if (h == kNoFile) return false;
  for (int i = 0; i < kDriveStates; i++) {
    uint8_t rec[kDriveStateSize] = {};
    PutU32(rec, kMarkerClean);
    if (!WriteAt(h, (int64_t)i * kDriveStateSize, rec, sizeof rec)) {
      PlatCloseFile(h);
      return false;
    }
  }
  gIntegrity.stateFile = h;
  return true;
}

bool OpenIntegrityStateFile() {
  CloseIntegrityStateFile();
  uint32_t attrs = PlatGetAttributes(kStateFilePath);
  if (attrs != kAttrInvalid && (attrs & kAttrReadOnly) && !(attrs & kAttrDirectory))
    PlatSetAttributes(kStateFilePath, attrs & ~(uint32_t)kAttrReadOnly);
  FileHandle h = PlatOpenFile(kStateFilePath, kAccessReadWrite);
  if (h == kNoFile) {
    // Not there (or not a plain file, which the create then refuses).
    return CreateStateFile();
  }
  // A state file someone else could have written says nothing: it is made
  // anew, every drive clean (each database is still checked as it is used).
  if (const char* problem = PrivateFileProblem(h)) {
    PlatCloseFile(h);
    ReportUntrusted("Drive states", kStateFilePath, problem);
    PlatDeleteFile(kStateFilePath);
    return CreateStateFile();
  }
  // A file cut short gets its missing records, all clean; the records it
  // has keep their markers and reserved bytes.
  int64_t size = PlatFileSize(h);
  int64_t have = size < 0 ? 0 : size / kDriveStateSize;
  for (int64_t i = have; i < kDriveStates; i++) {
    uint8_t rec[kDriveStateSize] = {};
    PutU32(rec, kMarkerClean);
    if (!WriteAt(h, i * kDriveStateSize, rec, sizeof rec)) {
      PlatCloseFile(h);
      return false;
    }
  }
  gIntegrity.stateFile = h;
  return true;
}

static uint32_t ReadDriveMarker(char letter) {
  int i = DriveIndex(letter);
  uint8_t b[4];
  if (gIntegrity.stateFile != kNoFile && ReadAt(gIntegrity.stateFile, (int64_t)i * kDriveStateSize, b, 4))
    return GetU32(b);
  return gIntegrity.dirtyInMemory[i] ? kMarkerDirty : kMarkerClean;
}

// Only the marker is written: the reserved bytes stay as they are.
static void WriteDriveMarker(char letter, uint32_t marker) {
  int i = DriveIndex(letter);
  gIntegrity.dirtyInMemory[i] = marker != kMarkerClean;
  if (gIntegrity.stateFile == kNoFile) return;
  uint8_t b[4];
  PutU32(b, marker);
  WriteAt(gIntegrity.stateFile, (int64_t)i * kDriveStateSize, b, 4);
}

// Before the first write to KVNET.ORT or KVNET.ANT (or to a file being
// rebuilt) of an opening.
static void MarkDirty() {
  if (gIntegrity.dirty) return;
  WriteDriveMarker(gIntegrity.drive, kMarkerDirty);
  gIntegrity.dirty = true;
}

// ---------------------------------------------------------------------------
// Records

bool IntegrityFresh() { return gIntegrity.fresh; }
bool IntegrityInconsistent() { return gIntegrity.inconsistent; }
void MarkIntegrityInconsistent() { gIntegrity.inconsistent = true; }

static bool Inconsistent() {
  gIntegrity.inconsistent = true;
  return false;
}

// A link to a record of a list: none, or a record position (record 0 is
// the root or the header, never in a list).
static bool ListLink(int32_t p, uint32_t size) { return p == -1 || (p > 0 && p % (int32_t)size == 0); }

static bool UsableState(uint8_t state) { return state == kRecordInUse || state == kRecordFree; }

static bool UsableDirectory(const DirectoryRecord& r, int32_t pos) {
  bool parentOk = r.parent == -1 || (r.parent >= 0 && r.parent % (int32_t)kDirectoryRecordSize == 0);
  return r.own == pos && std::strlen(r.name) < kRecordNameField && UsableState(r.state) && parentOk &&
         ListLink(r.firstChild, kDirectoryRecordSize) && ListLink(r.prev, kDirectoryRecordSize) &&
         ListLink(r.next, kDirectoryRecordSize) && ListLink(r.firstFile, kFileRecordSize) &&
         r.parent != pos && r.firstChild != pos && r.prev != pos && r.next != pos;
}

static bool UsableFile(const FileRecord& r, int32_t pos) {
  return r.own == pos && std::strlen(r.name) < kRecordNameField && UsableState(r.state) &&
         ListLink(r.prev, kFileRecordSize) && ListLink(r.next, kFileRecordSize) && r.prev != pos &&
         r.next != pos && r.firstCount <= kFirstBytes && r.lastCount <= kLastBytes &&
         r.headLength <= kSampleBytes && r.middleLength <= kSampleBytes && r.tailLength <= kSampleBytes &&
         r.length >= 0 && r.saveBlock >= -1 && r.firstCount + r.lastCount <= r.length &&
         r.headLength + r.middleLength + r.tailLength <= r.length;
}

static bool Load(int32_t pos, DirectoryRecord* r) {
  uint8_t b[kDirectoryRecordSize];
  if (!ReadAt(Imp(), pos, b, sizeof b)) return Inconsistent();
  DecodeDirectoryRecord(b, r);
  return UsableDirectory(*r, pos) || Inconsistent();
}

static bool Store(const DirectoryRecord& r) {
  uint8_t b[kDirectoryRecordSize];
  EncodeDirectoryRecord(r, b);
  return WriteAt(Imp(), r.own, b, sizeof b) || Inconsistent();
}

static bool Load(int32_t pos, FileRecord* r) {
  uint8_t b[kFileRecordSize];
  if (pos <= 0 || !ReadAt(Ort(), pos, b, sizeof b)) return Inconsistent();
  DecodeFileRecord(b, r);
  return UsableFile(*r, pos) || Inconsistent();
}

static bool Store(const FileRecord& r) {
  uint8_t b[kFileRecordSize];
  EncodeFileRecord(r, b);
  MarkDirty();
  return WriteAt(Ort(), r.own, b, sizeof b) || Inconsistent();
}

static bool LoadHeader(FileRecord* h) {
  uint8_t b[kFileRecordSize];
  if (!ReadAt(Ort(), 0, b, sizeof b)) return Inconsistent();
  DecodeFileRecord(b, h);
  return (h->own == 0 && ListLink(h->next, kFileRecordSize)) || Inconsistent();
}

static DirectoryRecord NewRootRecord() {
  DirectoryRecord r{};
  r.own = 0;
  r.unused = -1;
  std::strcpy(r.name, "\\");
  r.parent = r.firstChild = r.prev = r.next = r.firstFile = -1;
  r.depth = 0;
  r.state = kRecordInUse;
  return r;
}

static FileRecord NewHeaderRecord() {
  FileRecord h{};
  h.own = 0;
  h.unused = -1;
  std::strcpy(h.name, kFileListHeaderName);
  h.prev = h.next = -1;
  h.headSumA = (uint16_t)kFileListFormat;
  h.headSumB = (uint16_t)kFileListRevision;
  h.saveBlock = -1;
  h.state = 0;
  return h;
}

// The free lists' heads: the root's next sibling, the header's next file.
// The root may be the directory at hand, whose copy in memory is the one to
// change.
static bool ReadFreeHead(DirectoryRecord* dir, const DirectoryRecord*, int32_t* head) {
  if (dir->own == 0) {
    *head = dir->next;
    return true;
  }
  DirectoryRecord root;
  if (!Load(0, &root)) return false;
  *head = root.next;
  return true;
}

static bool WriteFreeHead(DirectoryRecord* dir, const DirectoryRecord*, int32_t head) {
  if (dir->own == 0) {
    dir->next = head;
    return Store(*dir);
  }
  DirectoryRecord root;
  if (!Load(0, &root)) return false;
  root.next = head;
  return Store(root);
}

static bool ReadFreeHead(DirectoryRecord*, const FileRecord*, int32_t* head) {
  FileRecord h;
  if (!LoadHeader(&h)) return false;
  *head = h.next;
  return true;
}

static bool WriteFreeHead(DirectoryRecord*, const FileRecord*, int32_t head) {
  FileRecord h;
  if (!LoadHeader(&h)) return false;
  h.next = head;
  uint8_t b[kFileRecordSize];
  EncodeFileRecord(h, b);
  MarkDirty();
  return WriteAt(Ort(), 0, b, sizeof b) || Inconsistent();
}

static int FreeChainLimit(const DirectoryRecord*) { return kFreeDirectoryLimit; }
static int FreeChainLimit(const FileRecord*) { return kFreeFileLimit; }
static int32_t NewRecordPosition(const DirectoryRecord*) { return AppendPosition(Imp(), kDirectoryRecordSize); }
static int32_t NewRecordPosition(const FileRecord*) { return AppendPosition(Ort(), kFileRecordSize); }

// A subdirectory record must name the directory whose list holds it.
static bool BelongsTo(const DirectoryRecord& r, const DirectoryRecord& dir) { return r.parent == dir.own; }
static bool BelongsTo(const FileRecord&, const DirectoryRecord&) { return true; }

// ---------------------------------------------------------------------------
// Lists: the same steps for a directory's subdirectories and its files.

template <class R>
struct ListPass {
  DirectoryRecord* dir;   // the directory whose list this is (written when its head moves)
  int32_t* head;          // &dir->firstChild or &dir->firstFile
  int32_t last;           // the record before the cursor, -1 for the head
  int32_t cursor;         // the first record not matched yet, -1 at the end
  R at;                   // the cursor's record
  bool oneName;           // the enumeration shows one name only
};

// Moves the cursor to pos; a free record ends a list.
template <class R>
static bool SetCursor(ListPass<R>* lp, int32_t pos) {
  lp->cursor = -1;
  if (pos == -1) return true;
  if (!Load(pos, &lp->at)) return false;
  if (lp->at.state == kRecordFree) return true;
  if (!BelongsTo(lp->at, *lp->dir)) return Inconsistent();
  lp->cursor = pos;
  return true;
}

template <class R>
static bool BeginList(ListPass<R>* lp, DirectoryRecord* dir, int32_t* head, bool oneName) {
  lp->dir = dir;
  lp->head = head;
  lp->last = -1;
  lp->oneName = oneName;
  return SetCursor(lp, *head);
}

// Looks for name after the cursor. 1 found (in *r), 0 not found, -1 the
// database is inconsistent.
template <class R>
static int SearchForward(ListPass<R>* lp, const char* name, R* r) {
  if (lp->cursor == -1) return 0;
  int32_t p = lp->at.next;
  for (int steps = 0; p != -1; steps++) {
    if (steps >= kSearchStepLimit || !Load(p, r)) {
      Inconsistent();
      return -1;
    }
    if (r->state == kRecordFree) return 0;
    if (!BelongsTo(*r, *lp->dir)) {
      Inconsistent();
      return -1;
    }
    if (EqualNoCase(r->name, name)) return 1;
    p = r->next;
  }
  return 0;
}

// Takes r out of the list, after checking that its neighbours point at it.
template <class R>
static bool Unlink(ListPass<R>* lp, const R& r) {
  if (r.prev == -1) {
    if (*lp->head != r.own) return Inconsistent();
    *lp->head = r.next;
    if (!Store(*lp->dir)) return false;
  } else {
    R p;
    if (!Load(r.prev, &p)) return false;
    if (p.next != r.own || !BelongsTo(p, *lp->dir)) return Inconsistent();
    p.next = r.next;
    if (!Store(p)) return false;
  }
  if (r.next != -1) {
    R n;
    if (!Load(r.next, &n)) return false;
    if (n.prev != r.own || !BelongsTo(n, *lp->dir)) return Inconsistent();
    n.prev = r.prev;
    if (!Store(n)) return false;
  }
  return true;
}

// Links r in just before the cursor and writes it; r becomes the last
// record matched.
template <class R>
static bool LinkBeforeCursor(ListPass<R>* lp, R* r) {
  R l, c;
  if (lp->last != -1) {
    if (!Load(lp->last, &l)) return false;
    if ((lp->cursor != -1 && l.next != lp->cursor) || !BelongsTo(l, *lp->dir)) return Inconsistent();
  } else if (lp->cursor != -1 && *lp->head != lp->cursor) {
    return Inconsistent();
  }
  if (lp->cursor != -1) {
    if (!Load(lp->cursor, &c)) return false;
    if (c.prev != lp->last || !BelongsTo(c, *lp->dir)) return Inconsistent();
  }
  r->prev = lp->last;
  r->next = lp->cursor;
  if (!Store(*r)) return false;
  if (lp->last == -1) {
    *lp->head = r->own;
    if (!Store(*lp->dir)) return false;
  } else {
    l.next = r->own;
    if (!Store(l)) return false;
  }
  if (lp->cursor != -1) {
    c.prev = r->own;
    if (!Store(c)) return false;
    lp->at = c;
  }
  lp->last = r->own;
  return true;
}

// The record of an entry found in the list: at the cursor it stays where it
// is and the cursor moves on; elsewhere it moves before the cursor. A pass
// that sees one name (a single file, a step down the start path) ends with
// it and leaves the list in its order: the next full pass keeps the order.
template <class R>
static bool TakeFound(ListPass<R>* lp, R* r, bool atCursor) {
  if (atCursor) {
    lp->last = r->own;
    return SetCursor(lp, r->next);
  }
  return lp->oneName || (Unlink(lp, *r) && LinkBeforeCursor(lp, r));
}

// A record for a new entry: the first free one, or one appended. *reused
// tells which; a reused record keeps its position fields.
template <class R>
static bool TakeRecord(ListPass<R>* lp, R* r, bool* reused) {
  int32_t head;
  if (!ReadFreeHead(lp->dir, r, &head)) return false;
  if (head != -1) {
    if (!Load(head, r)) return false;
    if (r->state != kRecordFree) return Inconsistent();
    int32_t next = r->next;
    if (next != -1) {
      R n;
      if (!Load(next, &n)) return false;
      if (n.state != kRecordFree) return Inconsistent();
      n.prev = -1;
      if (!Store(n)) return false;
    }
    if (!WriteFreeHead(lp->dir, r, next)) return false;
    *reused = true;
    return true;
  }
  int32_t pos = NewRecordPosition(r);
  if (pos < 0) return Inconsistent();
  *r = R{};
  r->own = pos;
  r->unused = -1;
  *reused = false;
  return true;
}

// After an enumeration that ran to its end: the cursor and every record
// after it are gone. The list is cut before the cursor and the chain is put
// at the head of the free list, each record marked free.
template <class R>
static bool FreeRest(ListPass<R>* lp) {
  if (lp->cursor == -1) return true;
  int32_t freeHead;
  if (!ReadFreeHead(lp->dir, &lp->at, &freeHead)) return false;
  R oldHead;
  if (freeHead != -1) {
    if (!Load(freeHead, &oldHead)) return false;
    if (oldHead.state != kRecordFree) return Inconsistent();
  }
  if (lp->last == -1) {
    *lp->head = -1;
    if (!Store(*lp->dir)) return false;
  } else {
    R l;
    if (!Load(lp->last, &l)) return false;
    l.next = -1;
    if (!Store(l)) return false;
  }
  const int32_t first = lp->cursor;
  R r = lp->at;
  int32_t prev = -1;
  for (int count = 1;; count++) {
    if (count > FreeChainLimit(&r)) return Inconsistent();
    R n;
    bool end = r.next == -1;
    if (!end) {
      if (!Load(r.next, &n)) return false;
      // A free record ends the chain (and catches a chain that loops back
      // on the records just freed).
      end = n.state == kRecordFree;
      if (!end && (n.prev != r.own || !BelongsTo(n, *lp->dir))) return Inconsistent();
    }
    r.state = kRecordFree;
    r.prev = prev;
    if (end) r.next = freeHead;
    if (!Store(r)) return false;
    if (end) break;
    prev = r.own;
    r = n;
  }
  if (freeHead != -1) {
    oldHead.prev = r.own;
    if (!Store(oldHead)) return false;
  }
  lp->cursor = -1;
  return WriteFreeHead(lp->dir, &r, first);
}

// ---------------------------------------------------------------------------
// Opening and closing

static void DbPath(char drive, int file, char* out, size_t size) {
  std::snprintf(out, size, "%c:\\%s", drive, kDbFileNames[file]);
}

static void CloseFiles() {
  FlushTails();
  for (Tail& t : gIntegrity.tails) {
    t.used = 0;
    t.start = t.diskSize;
  }
  for (FileHandle& h : gIntegrity.files) {
    PlatCloseFile(h);
    h = kNoFile;
  }
}

void DeleteIntegrityFiles(char driveLetter) {
  for (int f = 0; f < kDbFiles; f++) {
    char path[16];
    DbPath(UpperAscii(driveLetter), f, path, sizeof path);
    PlatSetAttributes(path, kAttrNormal);
    PlatDeleteFile(path);
  }
}

// Opens one file of the database read-write, denying other writers. A
// read-only file is made writable first. *held is set when the file is
// there, a plain file, and still cannot be opened: another program has it.
static FileHandle OpenDbFile(const char* path, bool* held) {
  const unsigned flags = kAccessReadWrite | kShareDenyWrite;
  FileHandle h = PlatOpenFile(path, flags);
  if (h != kNoFile || !PlatFileExists(path)) return h;
  uint32_t attrs = PlatGetAttributes(path);
  if (attrs == kAttrInvalid || (attrs & (kAttrDirectory | kAttrReparse))) return kNoFile;
  if (attrs & kAttrReadOnly) {
    PlatSetAttributes(path, attrs & ~(uint32_t)kAttrReadOnly);
    h = PlatOpenFile(path, flags);
  }
  if (h == kNoFile) *held = true;
  return h;
}

// The open files can be used as they are: the header's format and
// revision, and a root record. A newer revision is taken as this one.
static bool FilesUsable() {
  FileRecord h;
  DirectoryRecord root;
  if (!LoadHeader(&h) || (int16_t)h.headSumA != kFileListFormat ||
      (int16_t)h.headSumB < kFileListRevision || !Load(0, &root) || root.state != kRecordInUse)
    return false;
  if ((int16_t)h.headSumB > kFileListRevision) {
    h.headSumB = (uint16_t)kFileListRevision;
    uint8_t b[kFileRecordSize];
    EncodeFileRecord(h, b);
    MarkDirty();
    if (!WriteAt(Ort(), 0, b, sizeof b)) return false;
  }
  return true;
}

// The identities of a drive's three files, as the registry keeps them: the
// files are believed only while they are the very files this program
// created (a copy moved into their place, even one of another drive's, is
// a different file).
static void IdentityKey(char drive, char* out, size_t size) {
  std::snprintf(out, size, "Korvane.Integrity.%c", drive);
}

static std::string IdentityText() {
  std::string text;
  for (int f = 0; f < kDbFiles; f++) {
    FileInformation info;
    if (!PlatGetFileInformation(gIntegrity.files[f], &info)) return std::string();
    char line[80];
    std::snprintf(line, sizeof line, "%s %llu %llu\n", kDbFileNames[f], (unsigned long long)info.volume,
                  (unsigned long long)info.index);
    text += line;
  }
  return text;
}

static void RecordIdentity(char drive) {
  char key[40];
  IdentityKey(drive, key, sizeof key);
  std::string text = IdentityText();
  if (text.empty() || !PlatRegistryWrite(key, text)) PlatRegistryDelete(key);
}

// Why the open files of the drive cannot be trusted, or null. *file gets
// the name of the file at fault.
static const char* DatabaseProblem(char drive, const char** file) {
  for (int f = 0; f < kDbFiles; f++) {
    *file = kDbFileNames[f];
    if (const char* problem = PrivateFileProblem(gIntegrity.files[f])) return problem;
  }
  *file = "The files";
  char key[40];
  IdentityKey(drive, key, sizeof key);
  std::string recorded;
  if (!PlatRegistryRead(key, &recorded)) return "are not on record as created by Korvane";
  std::string now = IdentityText();
  if (now.empty() || now != recorded) return "are not the files Korvane created";
  return nullptr;
}

// Creates the three files anew: owner-only from their first moment, and
// never an existing file (a name someone put there meanwhile is removed
// once more; if it comes back, the database is not opened).
static bool CreateFiles(char drive) {
  for (int f = 0; f < kDbFiles; f++) {
    char path[16];
    DbPath(drive, f, path, sizeof path);
    const unsigned flags = kAccessReadWrite | kShareDenyWrite | kOpenCreate | kOpenCreateNew | kOpenPrivate;
    gIntegrity.files[f] = PlatOpenFile(path, flags);
    if (gIntegrity.files[f] == kNoFile) {
      PlatSetAttributes(path, kAttrNormal);
      PlatDeleteFile(path);
      gIntegrity.files[f] = PlatOpenFile(path, flags);
    }
    if (gIntegrity.files[f] == kNoFile) return false;
  }
  BeginTails();
  RecordIdentity(drive);
  uint8_t b[kFileRecordSize];
  EncodeDirectoryRecord(NewRootRecord(), b);
  if (!WriteAt(Imp(), 0, b, kDirectoryRecordSize)) return false;
  EncodeFileRecord(NewHeaderRecord(), b);
  MarkDirty();
  return WriteAt(Ort(), 0, b, kFileRecordSize);
}

bool OpenIntegrityDatabase() {
  CloseIntegrityDatabase();
  std::string cwd = PlatGetCurrentDirectory();
  if (cwd.size() < 2 || cwd[1] != ':') return false;
  char drive = UpperAscii(cwd[0]);
  int index = DriveIndex(drive);
  if (index < kDriveFirst || index > kDriveLast || GetDriveType(drive) != kDriveFixed) return false;
  gIntegrity.drive = drive;
  gIntegrity.dirty = gIntegrity.fresh = gIntegrity.inconsistent = false;
  gIntegrity.switches = {true, true};
  // Files another program holds are left alone: deleting them would pull
  // the database from under that program's walk.
  bool held = false;
  for (int f = 0; f < kDbFiles; f++) {
    char path[16];
    DbPath(drive, f, path, sizeof path);
    gIntegrity.files[f] = OpenDbFile(path, &held);
  }
  BeginTails();
  if (held) {
    CloseFiles();
    gIntegrity.drive = 0;
    return false;
  }
  // Files that are not exactly the ones this program created and kept
  // private, or that are incomplete or of another format, are built anew.
  // A drive whose last scan never closed its files (a crash) keeps them
  // when they pass these checks: every record is checked again as it is
  // used, and damage found then has the files built anew. So a crash loses
  // no evidence of a change that the old records hold.
  bool ready = Ort() != kNoFile && Ant() != kNoFile && Imp() != kNoFile;
  if (ready) {
    const char* file = nullptr;
    const char* problem = DatabaseProblem(drive, &file);
    if (problem) {
      char what[48];
      std::snprintf(what, sizeof what, "Integrity files of drive %c:", drive);
      ReportUntrusted(what, file, problem);
      ready = false;
    }
  }
  if (ready) {
    gIntegrity.dirty = ReadDriveMarker(drive) != kMarkerClean;
    ready = FilesUsable();
  }
  if (!ready) {
    CloseFiles();
    gIntegrity.inconsistent = false;
    gIntegrity.dirty = false;
    DeleteIntegrityFiles(drive);
    if (!CreateFiles(drive)) {
      CloseIntegrityDatabase();
      return false;
    }
    gIntegrity.fresh = true;
  }
  return true;
}

void CloseIntegrityDatabase() {
  // Files whose held ends could not be written are not closed cleanly.
  const bool written = FlushTails();
  CloseFiles();
  if (gIntegrity.drive && gIntegrity.dirty && written) WriteDriveMarker(gIntegrity.drive, kMarkerClean);
  gIntegrity.dirty = false;
  gIntegrity.drive = 0;
}

bool ReadRootDirectory(DirectoryRecord* root) {
  return Load(0, root) && (root->state == kRecordInUse || Inconsistent());
}

// ---------------------------------------------------------------------------
// Fingerprints of files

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

// The first bytes (up to 127 from offset 0) and, when all 127 were there,
// the last bytes (up to 128 from the end) of a file just opened, into
// saved. False when a read fails.
static bool ReadEdges(FileHandle h, int32_t length, uint8_t* saved, uint16_t* first, uint16_t* last) {
  int32_t n = PlatReadFile(h, saved, kFirstBytes);   // a new handle is at offset 0
  if (n < 0) return false;
  int32_t t = 0;
  if (n == kFirstBytes) {
    int32_t want = std::min<int32_t>(kLastBytes, length - kFirstBytes);
    if (want > 0) t = ReadSome(h, length - want, saved + n, (uint32_t)want);
    if (t < 0) return false;
  }
  std::memset(saved + n + t, 0, kSaveBlockSize - (size_t)(n + t));
  *first = (uint16_t)n;
  *last = (uint16_t)t;
  return true;
}

// The first and last bytes as ReadEdges reads them, taken from the samples
// of a file of `length` bytes: the head sample (its first s1 bytes) and the
// tail sample (its last s3 bytes), which follows the head in buf. False
// when they do not hold them all (a read came up short).
static bool EdgesFromSamples(const uint8_t* buf, int32_t length, int32_t s1, int32_t s3, uint8_t* saved,
                             uint16_t* first, uint16_t* last) {
  const int32_t h = std::min<int32_t>(kFirstBytes, s1);
  if (h < kFirstBytes && s1 != length) return false;
  const int32_t t = h == kFirstBytes ? std::clamp<int32_t>(length - kFirstBytes, 0, kLastBytes) : 0;
  const int32_t tailAt = length - s3;
  std::memcpy(saved, buf, (size_t)h);
  for (int32_t i = 0; i < t; i++) {
    const int32_t p = length - t + i;
    if (p < s1)
      saved[h + i] = buf[p];
    else if (s3 > 0 && p >= tailAt)
      saved[h + i] = buf[s1 + (p - tailAt)];
    else
      return false;
  }
  std::memset(saved + h + t, 0, kSaveBlockSize - (size_t)(h + t));
  *first = (uint16_t)h;
  *last = (uint16_t)t;
  return true;
}

// The middle sample's start: centred between head and tail, but never
// inside the head.
static int32_t MiddleStart(int32_t length, int32_t head, int32_t tail) {
  int32_t start = (length + head - tail) / 2 - kSampleBytes / 2;
  return start < head ? head : start;
}

// The length a record can hold: a file of 2 GB or more is scanned, but its
// fingerprint cannot be kept.
constexpr int64_t kRecordableLength = INT32_MAX;
constexpr const char* kTooLargeNotice =
    "\n Error: File is too large for the integrity database.\n   It is scanned, but its changes cannot be "
    "checked.";

// False when the file cannot be read, or is too large for a record (then
// fp->length is -1).
static bool ReadFingerprint(const char* name, Fingerprint* fp) {
  fp->length = 0;
  fp->openError = 0;
  FileHandle h = PlatOpenFile(name, kAccessRead);
  if (h == kNoFile) {
    fp->openError = PlatGetLastError();
    return false;
  }
  int64_t size = PlatFileSize(h);
  if (size > kRecordableLength) fp->length = -1;
  bool ok = size >= 0 && size <= kRecordableLength;
  int32_t length = ok ? (int32_t)size : 0;
  int32_t s1 = 0, s2 = 0, s3 = 0;
  uint8_t* buf = gIntegrity.samples;
  if (ok) s1 = ReadSome(h, 0, buf, kSampleBytes);
  if (s1 == kSampleBytes) {
    int32_t want = std::min<int32_t>(kSampleBytes, length - kSampleBytes);
    s3 = want > 0 ? ReadSome(h, length - want, buf + s1, (uint32_t)want) : 0;
    if (s3 == kSampleBytes) {
      // Centred; a start inside the head takes what lies between head and tail.
      int32_t start = (length + s1 - s3) / 2 - kSampleBytes / 2;
      int32_t n = kSampleBytes;
      if (start < s1) {
        start = s1;
        n = length - s3 - s1;
      }
      s2 = n > 0 ? ReadSome(h, start, buf + s1 + s3, (uint32_t)n) : 0;
    }
  }
  // The first and last bytes lie in the samples just read; a file that
  // did not give them all is read for them on its own.
  ok = ok && s1 >= 0 && s2 >= 0 && s3 >= 0 &&
       (EdgesFromSamples(buf, length, s1, s3, fp->saved, &fp->firstCount, &fp->lastCount) ||
        ReadEdges(h, length, fp->saved, &fp->firstCount, &fp->lastCount));
  PlatCloseFile(h);
  if (!ok) return false;
  fp->length = length;
  HeadSums(fp->saved, (size_t)fp->firstCount + fp->lastCount, &fp->headSumA, &fp->headSumB);
  fp->headLength = (uint16_t)s1;
  fp->tailLength = (uint16_t)s3;
  fp->middleLength = (uint16_t)s2;
  SampleSums(buf, (size_t)(s1 + s2 + s3), &fp->sampleSumA, &fp->sampleSumB);
  return true;
}

// Writes the file's SaveBlock (in place when the record has one, else at
// the end of KVNET.ANT) and fills r from the fingerprint.
static bool ApplyFingerprint(FileRecord* r, const char* name, const Fingerprint& fp) {
  if (fp.headLength + fp.middleLength + fp.tailLength > 0) {
    int64_t antSize = WrittenLength(Ant());
    int32_t pos = r->saveBlock;
    if (pos < 0 || antSize < 0 || pos + (int64_t)kSaveBlockSize > antSize)
      pos = AppendPosition(Ant(), kSaveBlockSize);
    MarkDirty();
    if (pos < 0 || !WriteAt(Ant(), pos, fp.saved, kSaveBlockSize)) return Inconsistent();
    r->saveBlock = pos;
  }
  CopyText(r->name, sizeof r->name, name);
  r->state = kRecordInUse;
  r->headSumA = fp.headSumA;
  r->headSumB = fp.headSumB;
  r->sampleSumA = fp.sampleSumA;
  r->sampleSumB = fp.sampleSumB;
  r->firstCount = fp.firstCount;
  r->lastCount = fp.lastCount;
  r->headLength = fp.headLength;
  r->middleLength = fp.middleLength;
  r->tailLength = fp.tailLength;
  r->length = fp.length;
  return true;
}

bool RecordNewFile(FileRecord* r, const char* name) {
  Fingerprint fp;
  return ReadFingerprint(name, &fp) && ApplyFingerprint(r, name, fp);
}

// ---------------------------------------------------------------------------
// Checking and rebuilding

// Lays the saved first and last bytes over a sample read from file offset
// at, wherever they fall inside it.
static void Overlay(uint8_t* sample, int32_t at, int32_t n, const uint8_t* saved, const FileRecord& r) {
  int32_t end = at + n;
  for (int32_t i = std::max<int32_t>(at, 0); i < std::min<int32_t>(end, r.firstCount); i++) sample[i - at] = saved[i];
  int32_t lastAt = r.length - r.lastCount;
  for (int32_t i = std::max<int32_t>(at, lastAt); i < std::min<int32_t>(end, r.length); i++)
    sample[i - at] = saved[r.firstCount + (i - lastAt)];
}

// True when the samples at the positions the record gives, with the saved
// bytes laid over them, have the recorded checksums: the program's body is
// as recorded and only its start and end changed.
static bool BodyAsRecorded(FileHandle h, const FileRecord& r) {
  uint8_t saved[kSaveBlockSize];
  uint32_t keep = (uint32_t)r.firstCount + r.lastCount;
  if (keep > 0 && !ReadAt(Ant(), r.saveBlock, saved, keep)) return false;
  int32_t s1 = r.headLength, s2 = r.middleLength, s3 = r.tailLength;
  int32_t tailAt = r.length - s3;
  int32_t middleAt = MiddleStart(r.length, s1, s3);
  if (s2 > 0 && middleAt + s2 > tailAt) return false;
  uint8_t* buf = gIntegrity.samples;
  if (!ReadAt(h, 0, buf, (uint32_t)s1) || !ReadAt(h, tailAt, buf + s1, (uint32_t)s3) ||
      !ReadAt(h, middleAt, buf + s1 + s3, (uint32_t)s2))
    return false;
  Overlay(buf, 0, s1, saved, r);
  Overlay(buf + s1, tailAt, s3, saved, r);
  Overlay(buf + s1 + s3, middleAt, s2, saved, r);
  uint32_t a, b;
  SampleSums(buf, (size_t)(s1 + s2 + s3), &a, &b);
  return a == r.sampleSumA && b == r.sampleSumB;
}

bool ReconstructFile(const FileRecord& r, const char* name, bool infected) {
  uint8_t block[kSaveBlockSize];
  const int32_t h = r.firstCount, t = r.lastCount;
  if (h + t > 0 && !ReadAt(Ant(), r.saveBlock, block, (uint32_t)(h + t))) return false;
  MarkDirty();
  TargetFile* tf = ScannerFile();
  if (OpenTargetFile(name, kModeClean, tf) == kNoFile) return false;
  FileHandle f = tf->handle;
  // What the rebuild overwrites, so that a failed one can be undone: the
  // length and the bytes under the two saved runs. The saved runs lie
  // inside the recorded length, so a cut never needs to be undone beyond
  // the length itself. The file keeps its modification time either way, as
  // a cured program does.
  uint8_t oldHead[kFirstBytes], oldTail[kLastBytes];
  FileInformation info;
  const bool haveTime = PlatGetFileInformation(f, &info);
  const int64_t oldLength = PlatFileSize(f);
  const int32_t tailAt = r.length - t;
  const int32_t headKept = (int32_t)std::clamp<int64_t>(oldLength, 0, h);
  const int32_t tailKept = (int32_t)std::clamp<int64_t>(oldLength - tailAt, 0, t);
  bool ok = oldLength >= 0 && tailAt >= 0 && ReadAt(f, 0, oldHead, (uint32_t)headKept) &&
            ReadAt(f, tailAt, oldTail, (uint32_t)tailKept);
  if (ok) {
    ok = WriteAt(f, 0, block, (uint32_t)h) && WriteAt(f, tailAt, block + h, (uint32_t)t) &&
         PlatSetFileLength(f, r.length);
    // Undo a rebuild cut short (twice, for a write that failed for a
    // passing reason).
    for (int attempt = 0; !ok && attempt < 2; attempt++) {
      if (WriteAt(f, 0, oldHead, (uint32_t)headKept) && WriteAt(f, tailAt, oldTail, (uint32_t)tailKept) &&
          PlatSetFileLength(f, oldLength))
        break;
    }
  }
  if (haveTime) PlatSetFileModified(f, info.modified);
  if (ok && !infected) Counters().reconstructed++;
  CloseTargetFile(name, tf);
  return ok;
}

// The console record and the alert of a modification, and the tool's event.
static void ReportModification(const char* action) {
  ReportModificationResult(action);
  NotifyScanEvent(
      ScanEvent{kEventModified, Request().displayName, Request().reportName, "", ScanUserName(), action, ""});
}

void CheckFileIntegrity(FileRecord* r, const char* name) {
  // Names scan dispatch never opens are left as they are.
  if (IsExcludedSystemName(name)) return;
  SetDisplayName(name, kCheckDisplayLimit);
  SendStatusLine(true);
  bool rescanned = false;
  bool infected = false;
  for (;;) {
    if (WalkMustEnd()) return;
    FileHandle h = PlatOpenFile(name, kAccessRead);
    if (h == kNoFile) {
      NotifyWalkProblem(kEventUnreadable, name, PlatGetLastError());
      return;
    }
    int64_t size = PlatFileSize(h);
    if (size < 0) {
      PlatCloseFile(h);
      ReportNotice(kInvalidSizeNotice);
      return;
    }
    if (size > kRecordableLength) {
      // Grown past what a record holds: scanned once more, the record kept.
      PlatCloseFile(h);
      if (!rescanned) DispatchFile(name, true);
      ReportNotice(kTooLargeNotice);
      return;
    }
    const int32_t length = (int32_t)size;
    uint8_t saved[kSaveBlockSize];
    uint16_t first, last, a, b;
    if (!ReadEdges(h, length, saved, &first, &last)) {
      PlatCloseFile(h);
      return;
    }
    HeadSums(saved, (size_t)first + last, &a, &b);
    if (a == r->headSumA && b == r->headSumB && first == r->firstCount && last == r->lastCount &&
        length <= r->length) {
      PlatCloseFile(h);
      return;
    }
    if (!rescanned) {
      // Changed: scan it once more (a known virus is cured there), then look
      // again.
      PlatCloseFile(h);
      rescanned = true;
      Verdict().infected = false;
      DispatchFile(name, gIntegrity.switches.scanKnown);
      infected = gIntegrity.switches.scanKnown && Verdict().infected;
      continue;
    }
    bool modified = length >= r->length && gIntegrity.switches.checkNew && IsProgramName(name) &&
                    BodyAsRecorded(h, *r);
    PlatCloseFile(h);
    if (!modified) {
      // Any other change is taken into the record.
      if (RecordNewFile(r, name)) Store(*r);
      return;
    }
    if (!infected) {
      Counters().modified++;
      ReportDetection(Request().reportName, nullptr, ScanUserName());
    }
    if (!CureEnabled()) {
      // Detect only: the file and its record stay as they are.
      if (!infected)
        NotifyScanEvent(ScanEvent{kEventModified, Request().displayName, Request().reportName, "",
                                  ScanUserName(), "", ""});
      return;
    }
    if (ReconstructFile(*r, name, infected)) {
      Store(*r);
      if (!infected) {
        WriteReport("\r\nResult : %s", kReconstructedText);
        ReportModification(kReconstructedText);
      }
    } else {
      ReportModification(kReconstructionErrorText);
      WriteReport("\r\nResult : %s", kReconstructionErrorText);
    }
    return;
  }
}

// ---------------------------------------------------------------------------
// The passes

static void ScanFile(const char* name, size_t displayLimit) {
  SetDisplayName(name, displayLimit);
  SendStatusLine(true);
  DispatchFile(name, true);
}

// One candidate file of the file pass. False when the database proved
// inconsistent.
static bool ExamineCandidate(ListPass<FileRecord>* lp, const char* name) {
  Counters().totalFiles++;
  if (std::strlen(name) >= kRecordNameField) {
    // A name that the record's field cannot hold (a long host name whose
    // characters Windows cannot hold grow in their Windows form) is
    // scanned on every scan, like a file too large for a record.
    if (gIntegrity.switches.scanKnown) ScanFile(name, kScanDisplayLimit);
    return true;
  }
  FileRecord r;
  if (lp->cursor != -1 && EqualNoCase(lp->at.name, name)) {
    r = lp->at;
    if (!TakeFound(lp, &r, true)) return false;
    CheckFileIntegrity(&r, name);
    return !gIntegrity.inconsistent;
  }
  int found = gIntegrity.fresh ? 0 : SearchForward(lp, name, &r);
  if (found < 0) return false;
  if (found > 0) {
    if (!TakeFound(lp, &r, false)) return false;
    CheckFileIntegrity(&r, name);
    return !gIntegrity.inconsistent;
  }
  // New.
  Counters().copied++;
  if (gIntegrity.switches.scanKnown) {
    ScanFile(name, kScanDisplayLimit);
    if (Verdict().notClean) return true;   // examined again as new next time
  }
  Fingerprint fp;
  if (!ReadFingerprint(name, &fp)) {
    if (fp.length < 0) ReportNotice(kTooLargeNotice);
    // Not scanned (its directory's switches say so) and not readable
    // either: said, and examined again as new next time.
    if (fp.openError != 0 && !gIntegrity.switches.scanKnown) NotifyWalkProblem(kEventUnreadable, name, fp.openError);
    return true;
  }
  bool reused;
  if (!TakeRecord(lp, &r, &reused)) return false;
  if (!reused) r.saveBlock = -1;
  return ApplyFingerprint(&r, name, fp) && LinkBeforeCursor(lp, &r);
}

// The files of the current directory, whose record is *d.
static bool FilePass(DirectoryRecord* d) {
  gIntegrity.switches = DirectoryOptions(CurrentDirectoryText());
  if (!gIntegrity.switches.scanKnown && !gIntegrity.switches.checkNew) return true;
  const char* single = SingleFilePattern();
  ListPass<FileRecord> lp;
  if (!BeginList(&lp, d, &d->firstFile, single != nullptr)) return false;
  // An enumeration limited to one name does not show which files are gone.
  bool ranToEnd = single == nullptr;
  FindData fd;
  FindHandle h = PlatFindFirst(single ? single : "*.*", &fd, kFindNamesOnly);
  if (h == kNoFind && PlatGetLastError() != kErrorFileNotFound) {
    // The directory cannot be read: its records are kept as they are (an
    // enumeration that failed shows no file as gone).
    NotifyWalkProblem(kEventUnreadable, nullptr, PlatGetLastError());
    ranToEnd = false;
  }
  if (h != kNoFind) {
    do {
      if (WalkMustEnd()) {
        ranToEnd = false;
        break;
      }
      if (fd.attributes & (kAttrDirectory | kAttrReparse)) continue;
      Verdict().notClean = false;
      if (!IsScanCandidateName(fd.name)) {
        if (gIntegrity.fresh && gIntegrity.switches.scanKnown && MatchesFileSpec(fd.name)) ScanFile(fd.name, kCheckDisplayLimit);
        continue;
      }
      if (!ExamineCandidate(&lp, fd.name) || single) break;
    } while (PlatFindNext(h, &fd));
    PlatFindClose(h);
  }
  if (gIntegrity.inconsistent) return false;
  return !ranToEnd || FreeRest(&lp);
}

// One subdirectory of the directory pass; *r gets its record.
static bool MatchSubdirectory(ListPass<DirectoryRecord>* lp, const char* name, DirectoryRecord* r) {
  if (lp->cursor != -1 && EqualNoCase(lp->at.name, name)) {
    *r = lp->at;
    return TakeFound(lp, r, true);
  }
  int found = SearchForward(lp, name, r);
  if (found < 0) return false;
  if (found > 0) return TakeFound(lp, r, false);
  bool reused;
  if (!TakeRecord(lp, r, &reused)) return false;
  CopyText(r->name, sizeof r->name, name);
  r->parent = lp->dir->own;
  r->firstChild = -1;
  r->firstFile = -1;
  r->depth = lp->dir->depth < 255 ? (uint8_t)(lp->dir->depth + 1) : 255;
  r->state = kRecordInUse;
  return LinkBeforeCursor(lp, r);
}

// Brings d's subdirectory list in step with the disk: every subdirectory,
// or only `component`, which is then yielded in *child. *listed is false
// when the directory could not be read: its list is then kept as it is and
// none of it is to be walked.
static bool SyncSubdirectories(DirectoryRecord* d, const char* component, DirectoryRecord* child,
                               int32_t* count, bool* listed) {
  ListPass<DirectoryRecord> lp;
  if (!BeginList(&lp, d, &d->firstChild, component != nullptr)) return false;
  FindData fd;
  FindHandle h = PlatFindFirst(component ? component : "*.*", &fd, kFindDirectoriesOnly);
  *listed = h != kNoFind || PlatGetLastError() == kErrorFileNotFound;
  bool found = false;
  int32_t n = 0;
  if (h != kNoFind) {
    do {
      if (!(fd.attributes & kAttrDirectory) || (fd.attributes & kAttrReparse) || fd.name[0] == '.') continue;
      if (std::strlen(fd.name) >= kRecordNameField) {
        // A record cannot name it, so a catalog walk cannot enter it.
        if (!component) NotifyWalkProblem(kEventUnreadable, fd.name, kErrorFilenameTooLong);
        continue;
      }
      DirectoryRecord r;
      if (!MatchSubdirectory(&lp, fd.name, &r)) break;
      n++;
      if (component) {
        *child = r;
        found = true;
        break;
      }
    } while (PlatFindNext(h, &fd));
    PlatFindClose(h);
  }
  if (gIntegrity.inconsistent) return false;
  if (component) return found;
  *count = n;
  return !*listed || FreeRest(&lp);
}

bool DirectoryPass(DirectoryRecord* d, DirectoryRecord* first, bool* haveFirst, int32_t* subdirectories) {
  *haveFirst = false;
  *subdirectories = 0;
  bool listed = true;
  if (!FilePass(d) || !SyncSubdirectories(d, nullptr, nullptr, subdirectories, &listed)) return false;
  if (!listed || d->firstChild == -1) return true;
  if (!Load(d->firstChild, first)) return false;
  if (first->state == kRecordFree) return true;
  if (!BelongsTo(*first, *d)) return Inconsistent();
  *haveFirst = true;
  return true;
}

bool DescendPass(DirectoryRecord* d, const char* component, DirectoryRecord* child) {
  bool listed;
  return SyncSubdirectories(d, component, child, nullptr, &listed);
}

bool NextSiblingRecord(const DirectoryRecord& parent, const DirectoryRecord& child, DirectoryRecord* next,
                       bool* have) {
  *have = false;
  int32_t pos = child.next;
  if (pos == -1) return true;
  DirectoryRecord r;
  if (!Load(pos, &r)) return false;
  if (r.state == kRecordFree) return true;
  if (!BelongsTo(r, parent)) return Inconsistent();
  *next = r;
  *have = true;
  return true;
}
