// Integrity database: see integrity.h. This file holds the open database
// (the module's record), raw access to its files, and their opening,
// closing and trust; integrity_internal.h lists the files that do the rest.
//
// Raw access. A new file's record goes to the end of KVNET.ORT, its save
// block to the end of KVNET.ANT, and the record before it (the last one)
// changes: written one at a time, that is three writes and the reads and
// length queries around them for every new file. The ends of the two files
// are held instead (a Tail each), from the last record on disk that changes
// on: writes there only change the bytes held, which are written in one
// piece before any other write to the three files, before a read that
// reaches into them from the part on disk, and when the database is closed,
// KVNET.ANT's first. So the files on disk hold, at every moment, what
// writing record by record would have left at some earlier point, with no
// record naming a save block or a record that is not there yet: a crash
// costs no more than before, and the bytes written are the same.
#include "engine/integrity_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/text.h"
#include "cure/report_log.h"
#include "platform/machine.h"
#include "platform/registry.h"

constexpr int kDriveFirst = 'C' - 'A';   // drives with a database: C: to Z:
constexpr int kDriveLast = 'Z' - 'A';

const char* const kDbFileNames[kDbFiles] = {"KVNET.ORT", "KVNET.ANT", "KVNET.IMP"};

IntegrityDb gIntegrity = {
    {kNoFile, kNoFile, kNoFile}, 0, false, false, false, {true, true}, kNoFile, {}, {}, {},
};

bool IntegrityFresh() { return gIntegrity.fresh; }
bool IntegrityInconsistent() { return gIntegrity.inconsistent; }
void MarkIntegrityInconsistent() { gIntegrity.inconsistent = true; }

bool MarkDamaged() {
  gIntegrity.inconsistent = true;
  return false;
}

// ---------------------------------------------------------------------------
// Raw access

static bool IsDbFile(FileHandle h) {
  return h != kNoFile && (h == Ort() || h == Ant() || h == Imp());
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
    const FileHandle h = gIntegrity.files[f];
    t.diskSize = h == kNoFile ? 0 : std::max<int64_t>(PlatFileSize(h), 0);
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

int32_t DbReadSome(FileHandle h, int64_t pos, uint8_t* buf, uint32_t n) {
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

bool DbReadAt(FileHandle h, int64_t pos, uint8_t* buf, uint32_t n) {
  return DbReadSome(h, pos, buf, n) == (int32_t)n;
}

bool DbWriteAt(FileHandle h, int64_t pos, const uint8_t* buf, uint32_t n) {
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

int64_t DbWrittenLength(FileHandle h) {
  if (const Tail* t = TailOf(h)) return std::max<int64_t>(t->diskSize, t->start + t->used);
  return PlatFileSize(h);
}

// Its length, rounded up to a whole record so that a partly written last
// record is overwritten.
int32_t DbAppendPosition(FileHandle h, uint32_t size) {
  int64_t length = DbWrittenLength(h);
  if (length < 0) return -1;
  int64_t pos = (length + size - 1) / size * size;
  return pos > INT32_MAX - (int64_t)size ? -1 : (int32_t)pos;
}

// ---------------------------------------------------------------------------
// Trust

const char* PrivateFileProblem(FileHandle h) {
  FileInformation info;
  if (!PlatGetFileInformation(h, &info)) return "cannot be examined";
  if (!info.ownedByCaller) return "is owned by another user";
  if (info.othersMayRead || info.othersMayWrite) return "can be read or written by other users";
  return nullptr;
}

void ReportUntrusted(const char* what, const char* file, const char* problem) {
  char text[200];
  std::snprintf(text, sizeof text, "\n Error: %s are not trusted.\n   %s %s.\n   They are built anew.",
                what, file, problem);
  ReportNotice(text);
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
  if (!LoadListHeader(&h) || (int16_t)h.headSumA != kFileListFormat ||
      (int16_t)h.headSumB < kFileListRevision || !LoadRecord(0, &root) || root.state != kRecordInUse)
    return false;
  if ((int16_t)h.headSumB > kFileListRevision) {
    h.headSumB = (uint16_t)kFileListRevision;
    if (!StoreListHeader(h)) return false;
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
  if (!DbWriteAt(Imp(), 0, b, kDirectoryRecordSize)) return false;
  EncodeFileRecord(NewHeaderRecord(), b);
  MarkDriveDirty();
  return DbWriteAt(Ort(), 0, b, kFileRecordSize);
}

bool OpenIntegrityDatabase() {
  CloseIntegrityDatabase();
  std::string cwd = PlatGetCurrentDirectory();
  if (cwd.size() < 2 || cwd[1] != ':') return false;
  char drive = UpperAscii(cwd[0]);
  int index = DriveNumber(drive);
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
  return LoadRecord(0, root) && (root->state == kRecordInUse || MarkDamaged());
}

