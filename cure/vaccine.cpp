// The vaccine executor: see vaccine.h.
#include "cure/vaccine.h"

#include <cstring>
#include <string>

#include "common/le.h"
#include "cure/journal.h"
#include "engine/file_scanner.h"
#include "engine/work_buffer.h"
#include "platform/files.h"
#include "platform/memory.h"

// Scan dispatch copies a failed cure's message into a buffer of
// kCleanMessageSize bytes: every message must fit it whole.
constexpr bool CleaningMessagesFit() {
  for (const char* m : {kMsgCannotOpen, kMsgCannotRead, kMsgCannotWrite, kMsgNoMemory, kMsgCorrupted,
                        kMsgNoVaccine, kMsgUnknown, kMsgChangedMeanwhile})
    if (std::char_traits<char>::length(m) >= kCleanMessageSize) return false;
  return true;
}
static_assert(CleaningMessagesFit(), "a cleaning message does not fit kCleanMessageSize");

constexpr int32_t kBlockSize = 6000;          // RemoveLeadingBytes' block
// The largest file a cure will change: the copy that makes a failed cure
// undoable is held in memory. Programs are far smaller.
constexpr int64_t kUndoLimit = 64ll * 1024 * 1024;

static struct {
  CleaningContext ctx;       // the cleaning in progress
  int16_t action;            // kActionCleaned or kActionDropper
  bool failed;               // a finishing step failed after reporting success
  uint8_t* undo;             // the file as it was before the first change
  int32_t undoLength;        // its length
  bool undoTaken;            // undo holds the copy (taken lazily)
  int64_t openedModified;    // modification time when the cure opened the file
  int64_t expectSize;        // size and time the file has after our last change;
  int64_t expectModified;    //   anything else means another program changed it
  uint8_t* original;         // the file before the first cure of a sequence
  int32_t originalLength;    // its length
  int64_t originalModified;  // its modification time
  bool haveOriginal;         // original holds this sequence's copy
  bool restoreFailed;        // putting the copy back failed: its record stays
  bool originalNeeded;       // a failed cure could not undo its own changes
  std::string dropperName;   // the name the last dropper rename gave
  int64_t virusAt;           // where the scanner matched the virus's code
  uint8_t virusBytes[16];    // the bytes it matched there
  uint32_t virusLength;      // how many; 0 when unknown
  bool changedMeanwhile;     // another program wrote the file during the cure
  bool renaming;             // this cure renames the file as a dropper
} gVac;

CleaningContext& Cleaning() { return gVac.ctx; }
const char* CleaningMessage() { return gVac.ctx.message ? gVac.ctx.message : ""; }
int16_t CleaningAction() { return gVac.action; }

void ResetCleaningResult() {
  gVac.ctx.message = nullptr;
  gVac.action = kActionCleaned;
}

uint16_t HeaderWord(int i) { return MzWord(gVac.ctx.header, i); }
void SetHeaderWord(int i, uint16_t v) { SetMzWord(gVac.ctx.header, i, v); }

static FileHandle Handle() { return gVac.ctx.target.handle; }

VaccineOp FindVaccineOp(uint16_t code) { return code < kVaccineOpRows ? kVaccineOpTable[code].routine : nullptr; }

// ---------------------------------------------------------------------------
// File access, with the copy that undoes a failed cure

static void DropUndo() {
  PlatFree(gVac.undo);
  gVac.undo = nullptr;
  gVac.undoTaken = false;
  gVac.undoLength = 0;
}

// The size and modification time the file has now; false when they cannot
// be read.
static bool CurrentState(int64_t* size, int64_t* modified) {
  FileInformation info;
  if (!PlatGetFileInformation(Handle(), &info)) return false;
  *size = info.size;
  *modified = info.modified;
  return true;
}

// After each change of ours: what the file must look like until the next.
static void NoteOwnChange() {
  if (!CurrentState(&gVac.expectSize, &gVac.expectModified)) gVac.expectSize = -1;
}

// True when no other program has written the file since the cure opened
// it, or since our last change: its size and time are as we left them.
static bool UnchangedByOthers() {
  int64_t size, modified;
  return CurrentState(&size, &modified) && size == gVac.expectSize && modified == gVac.expectModified;
}

// Keeps the whole file before its first change. False when the copy cannot
// be had, or when another program has changed the file since the cure
// opened it: the change must not be made then.
static bool TakeUndo() {
  if (gVac.undoTaken) return true;
  if (!UnchangedByOthers()) {
    gVac.changedMeanwhile = true;
    return false;
  }
  int64_t size = PlatFileSize(Handle());
  if (size < 0 || size > kUndoLimit) return false;
  uint8_t* copy = (uint8_t*)PlatAlloc((size_t)size);
  if (!copy) return false;
  int64_t here = PlatSeek(Handle(), 0, kSeekCurrent);
  bool ok = here >= 0 && PlatSeek(Handle(), 0, kSeekBegin) == 0 &&
            (size == 0 || PlatReadFile(Handle(), copy, (uint32_t)size) == (int32_t)size) &&
            PlatSeek(Handle(), here, kSeekBegin) == here;
  if (!ok) {
    PlatFree(copy);
    return false;
  }
  gVac.undo = copy;
  gVac.undoLength = (int32_t)size;
  gVac.undoTaken = true;
  return true;
}

// Puts the file back as it was before the cure changed it.
static void RestoreUndo() {
  if (!gVac.undoTaken) return;
  FileHandle h = Handle();
  int32_t n = gVac.undoLength;
  // Retry once: a write that failed for a passing reason should not leave
  // the file changed.
  bool ok = false;
  for (int attempt = 0; attempt < 2 && !ok; attempt++)
    ok = PlatSeek(h, 0, kSeekBegin) == 0 && (n == 0 || PlatWriteFile(h, gVac.undo, (uint32_t)n) == n) &&
         PlatSetFileLength(h, n);
  if (!ok) NeedOriginal();
  PlatSetFileModified(h, gVac.openedModified);
  DropUndo();
}

int64_t CleanSeek(int64_t offset, int origin) { return PlatSeek(Handle(), offset, origin); }

int32_t CleanRead(void* buf, uint32_t n) { return PlatReadFile(Handle(), buf, n); }

int32_t CleanReadAt(int64_t pos, void* buf, uint32_t n) { return PlatReadFileFrom(Handle(), pos, buf, n); }

// Before each change of ours: the copy that undoes it, and the file as our
// last change left it.
static bool BeforeOwnChange() {
  if (!TakeUndo()) return false;
  if (UnchangedByOthers()) return true;
  gVac.changedMeanwhile = true;
  return false;
}

int32_t CleanWrite(const void* buf, uint32_t n) {
  if (!BeforeOwnChange()) return -1;
  int32_t done = PlatWriteFile(Handle(), buf, n);
  NoteOwnChange();
  return done;
}

int32_t CleanWriteAt(int64_t pos, const void* buf, uint32_t n) {
  if (pos < 0 || !BeforeOwnChange() || PlatSeek(Handle(), pos, kSeekBegin) < 0) return -1;
  int32_t done = PlatWriteFile(Handle(), buf, n);
  NoteOwnChange();
  return done;
}

bool CleanSetLength(int64_t length) {
  if (length < 0 || !BeforeOwnChange()) return false;
  bool ok = PlatSetFileLength(Handle(), length);
  NoteOwnChange();
  return ok;
}

int64_t CleanFileSize() { return PlatSeek(Handle(), 0, kSeekEnd); }

// ---------------------------------------------------------------------------
// Finishing

// A cured file must still be a program that DOS could load and start:
// for an MZ program the header's size fields may not claim more than the
// file holds, and the header, the entry point and the stack segment lie
// inside the program; for any other program the file is not empty and a
// jump at its start lands inside it. A vaccine that read its saved bytes
// from the wrong place (a sample with bytes added or missing at its end)
// leaves something else, and its "cure" is a failure.
static bool PlausibleProgram(int64_t length) {
  if (length <= 0) return false;
  uint8_t h[kMzHeaderSize] = {};
  uint32_t n = length < kMzHeaderSize ? (uint32_t)length : kMzHeaderSize;
  if (CleanReadAt(0, h, n) != (int32_t)n) return false;
  if (n >= 2 && IsMzSignature(h)) {
    if (n < kMzHeaderSize) return false;
    uint32_t last = MzWord(h, kMzLastPage), pages = MzWord(h, kMzPages);
    if (last >= 512 || pages == 0) return false;
    int64_t image = (int64_t)(pages - 1) * 512 + (last ? last : 512);
    int64_t header = (int64_t)MzWord(h, kMzHdrParas) * 16;
    if (image > length || header < kMzHeaderSize || header > image) return false;
    int64_t module = image - header;
    int64_t entry = (int64_t)MzWord(h, kMzCS) * 16 + MzWord(h, kMzIP);
    int64_t memory = module + (int64_t)MzWord(h, kMzMinPara) * 16;   // what DOS must give it
    return entry < module && (int64_t)MzWord(h, kMzSS) * 16 <= memory;
  }
  if (h[0] == 0xE9 && n >= 3) return ((3 + GetU16(h + 1)) & 0xFFFF) < length;
  if (h[0] == 0xEB && n >= 2) {
    int64_t target = 2 + (int8_t)h[1];
    return target >= 0 && target < length;
  }
  return true;
}

// The code the scanner matched, still in its place after the "cure": the
// vaccine worked on bytes that were not where it expected them (a sample
// with bytes added at its end) and removed something else.
static bool VirusCodeStillThere(int64_t length) {
  uint32_t n = gVac.virusLength;
  if (n == 0 || gVac.virusAt + n > length) return false;
  uint8_t now[sizeof gVac.virusBytes];
  return CleanReadAt(gVac.virusAt, now, n) == (int32_t)n && std::memcmp(now, gVac.virusBytes, n) == 0;
}

// Keeps the bytes of the scanner's match, before the cure changes anything.
static void NoteVirusCode() {
  const SignatureMatch& m = LastMatch();
  gVac.virusAt = m.position;
  gVac.virusLength = m.length < sizeof gVac.virusBytes ? m.length : (uint32_t)sizeof gVac.virusBytes;
  if (gVac.virusLength == 0 || m.position < 0 || m.position + (int64_t)gVac.virusLength > gVac.ctx.target.size ||
      CleanReadAt(m.position, gVac.virusBytes, gVac.virusLength) != (int32_t)gVac.virusLength)
    gVac.virusLength = 0;
}

void FinishCleaning(uint16_t result) {
  CleaningContext& c = gVac.ctx;
  if (c.target.handle == kNoFile) return;
  if (result != 0 && !UnchangedByOthers()) gVac.changedMeanwhile = true;
  if (gVac.changedMeanwhile) {
    // Another program wrote the file while it was cleaned: what the cure
    // read and wrote no longer fits it.
    gVac.failed = true;
    result = 0;
  }
  if (result != 0) {
    // The cut that removes the virus body. A length the file cannot take
    // (a cut longer than the file) means the vaccine does not fit it: the
    // cure fails rather than reporting success over a file still infected.
    if (!CleanSetLength(c.length)) {
      gVac.failed = true;
      if (c.length >= 0 || !c.message) c.message = kMsgCannotWrite;
      result = 0;
    } else if (!PlausibleProgram(c.length) || (!gVac.renaming && VirusCodeStillThere(c.length))) {
      gVac.failed = true;
      c.message = kMsgCorrupted;
      result = 0;
    } else if (!UnchangedByOthers()) {
      gVac.changedMeanwhile = true;
      gVac.failed = true;
      result = 0;
    }
  }
  if (gVac.changedMeanwhile) c.message = kMsgChangedMeanwhile;
  if (result == 0) {
    if (!c.message) c.message = kMsgUnknown;
    RestoreUndo();
  } else if (gVac.undoTaken) {
    // A cured program keeps its date and time.
    PlatSetFileModified(Handle(), gVac.openedModified);
  }
  DropUndo();
  CloseTargetFile(c.path, &c.target);
}

uint16_t RemoveLeadingBytes(int32_t count) {
  CleaningContext& c = gVac.ctx;
  c.length -= count;
  int32_t remaining = c.length;
  uint8_t* block = (uint8_t*)PlatAlloc(kBlockSize);
  if (!block) {
    c.message = kMsgNoMemory;
    return 0;
  }
  uint16_t result = 1;
  for (int64_t k = 0; remaining > 0; k++) {
    int32_t n = remaining < kBlockSize ? remaining : kBlockSize;
    if (CleanReadAt((int64_t)count + kBlockSize * k, block, (uint32_t)n) != n) {
      result = 0;
      break;
    }
    if (CleanWriteAt(kBlockSize * k, block, (uint32_t)n) != n) {
      c.message = kMsgCannotWrite;
      result = 0;
      break;
    }
    remaining -= n;
  }
  PlatFree(block);
  return result;
}

uint16_t RemoveLeadingBytesAndFinish(int32_t count) {
  uint16_t r = RemoveLeadingBytes(count);
  FinishCleaning(r);
  return r;
}

// The dropper name: everything after the first '.' becomes "VXE" when it
// reads "EXE", else "VOM"; without a '.', ".VOM" is appended. The name is
// formed from the whole path, however long.
static std::string DropperName(const std::string& path) {
  size_t dot = path.find('.');
  if (dot == std::string::npos) return path + ".VOM";
  std::string ext = path.substr(dot + 1);
  bool exe = ext.size() == 3 && (ext[0] == 'E' || ext[0] == 'e') &&
             (ext[1] == 'X' || ext[1] == 'x') && (ext[2] == 'E' || ext[2] == 'e');
  return path.substr(0, dot + 1) + (exe ? "VXE" : "VOM");
}

// The i-th candidate for a dropper name: the name itself, then the same
// name whose extension ends in 1 to 9 (".VO1"), then 10 to 99 (".V10").
static std::string DropperCandidate(const std::string& name, int i) {
  if (i == 0) return name;
  std::string s = name.substr(0, name.size() - (i < 10 ? 1 : 2));
  return s + std::to_string(i);
}

uint16_t RenameDropper() {
  CleaningContext& c = gVac.ctx;
  gVac.action = kActionDropper;
  gVac.renaming = true;
  gVac.dropperName.clear();
  std::string newName = DropperName(c.path);
  FinishCleaning(1);
  if (gVac.failed) return 0;
  // A file of that name is never replaced; the first free name is taken.
  // A rename refused for any other reason (or a name taken meanwhile)
  // fails the cure.
  for (int i = 0; i < 100; i++) {
    std::string candidate = DropperCandidate(newName, i);
    if (PlatFileExists(candidate.c_str())) continue;
    JournalRenaming(candidate.c_str());
    if (!PlatRenameFile(c.path, candidate.c_str())) return 0;
    gVac.dropperName = candidate;
    return 1;
  }
  return 0;
}

const char* DropperNewName() { return gVac.dropperName.c_str(); }

// ---------------------------------------------------------------------------
// The file before the first cure of a sequence

static void DropOriginal() {
  PlatFree(gVac.original);
  gVac.original = nullptr;
  gVac.originalLength = 0;
  gVac.haveOriginal = false;
  gVac.restoreFailed = false;
  gVac.originalNeeded = false;
}

void BeginCureSequence() { DropOriginal(); }

void EndCureSequence(const char* pathNow) {
  // A file that could not be put back keeps its journal record: the next
  // run puts it back from there, as after a scan killed in its cures.
  if (gVac.haveOriginal && gVac.restoreFailed)
    JournalKeep();
  else if (gVac.haveOriginal)
    JournalDone(pathNow);
  DropOriginal();
}

bool HaveOriginal() { return gVac.haveOriginal; }
void NeedOriginal() { gVac.originalNeeded = true; }
bool OriginalNeeded() { return gVac.originalNeeded; }

const char* KeepOriginal(const char* path) {
  if (gVac.haveOriginal) return nullptr;
  FileHandle h = PlatOpenFile(path, kAccessRead);
  if (h == kNoFile) return kMsgCannotOpen;
  FileInformation info;
  bool ok = PlatGetFileInformation(h, &info) && info.size >= 0;
  const char* problem = ok ? nullptr : kMsgCannotRead;
  if (ok && info.size > kUndoLimit) {
    ok = false;
    problem = kMsgNoMemory;
  }
  uint8_t* copy = ok ? (uint8_t*)PlatAlloc(info.size ? (size_t)info.size : 1) : nullptr;
  if (ok && !copy) problem = kMsgNoMemory;
  ok = copy && (info.size == 0 || PlatReadFile(h, copy, (uint32_t)info.size) == (int32_t)info.size);
  if (copy && !ok) problem = kMsgCannotRead;
  PlatCloseFile(h);
  // The copy goes to the journal, on the disk, before any cure may change
  // the file: a scan killed during the cures leaves it to be put back.
  if (ok && !JournalCure(path, copy, (size_t)info.size, info.modified)) {
    ok = false;
    problem = kMsgNoJournal;
  }
  if (!ok) {
    PlatFree(copy);
    return problem;
  }
  gVac.original = copy;
  gVac.originalLength = (int32_t)info.size;
  gVac.originalModified = info.modified;
  gVac.haveOriginal = true;
  return nullptr;
}

bool RestoreOriginal(const char* path) {
  if (!gVac.haveOriginal) return false;
  TargetFile tf{};
  tf.handle = kNoFile;
  gVac.restoreFailed = true;
  if (OpenTargetFile(path, kModeClean, &tf) == kNoFile) return false;
  bool ok = false;
  int32_t n = gVac.originalLength;
  for (int attempt = 0; attempt < 2 && !ok; attempt++) {
    ok = PlatSeek(tf.handle, 0, kSeekBegin) == 0 &&
         (n == 0 || PlatWriteFile(tf.handle, gVac.original, (uint32_t)n) == n) &&
         PlatSetFileLength(tf.handle, n);
  }
  PlatSetFileModified(tf.handle, gVac.originalModified);
  CloseTargetFile(path, &tf);
  gVac.restoreFailed = !ok;
  return ok;
}

// ---------------------------------------------------------------------------
// The recipes

static uint16_t RunOp(uint16_t code) {
  VaccineOp op = FindVaccineOp(code);
  if (!op) return 0;
  gVac.ctx.currentOp = op;
  return op();
}

// A recipe step that runs an operation. Some operations finish the
// cleaning themselves (they cut, close and restore the file); the recipe
// then has nothing left to do, and the operation's result is the result.
// Returns true when the recipe goes on; *result holds the step's answer
// otherwise.
static bool RecipeStep(uint16_t code, uint16_t* result) {
  if (code == 0) return true;
  uint16_t r = RunOp(code);
  if (gVac.ctx.target.handle == kNoFile) {
    *result = r;
    return false;
  }
  if (r == 0) {
    *result = 0;
    return false;
  }
  return true;
}

static uint16_t RunMzRecipe() {
  CleaningContext& c = gVac.ctx;
  VaccineRecord& r = *c.record;
  // The words the virus saved, counted from the end of the file.
  const uint16_t* distance[4] = {&r.csFromEnd, &r.ipFromEnd, &r.ssFromEnd, &r.spFromEnd};
  for (int i = 0; i < 4; i++) {
    if (*distance[i] == 0) continue;
    uint8_t w[2];
    if (CleanSeek(-(int64_t)*distance[i], kSeekEnd) < 0 || CleanRead(w, 2) != 2) return 0;
    c.saved[i] = GetU16(w);
  }
  // The operation that prepares them (decodes them, or reads others).
  uint16_t stepResult = 0;
  if (!RecipeStep(r.exePreOp, &stepResult)) return stepResult;
  // Into the header, each whose distance field is (still) set: an
  // operation clears a distance to keep the header's word as it is.
  static const int kTarget[4] = {kMzCS, kMzIP, kMzSS, kMzSP};
  for (int i = 0; i < 4; i++)
    if (*distance[i] != 0) SetHeaderWord(kTarget[i], c.saved[i]);
  // The cut, and the page fields recounted for the new length (unless the
  // operation put back the host's own).
  c.length -= r.exeCutLength;
  if (r.exePreOp != kOpInvertedHeaderCopy) SetMzLength(c.header, (uint32_t)c.length);
  // The header back at the start.
  if (CleanWriteAt(0, c.header, kMzHeaderSize) != kMzHeaderSize) {
    c.message = kMsgCannotWrite;
    return 0;
  }
  return 1;
}

static uint16_t RunComRecipe() {
  CleaningContext& c = gVac.ctx;
  VaccineRecord& r = *c.record;
  uint8_t* wb = WorkBuffer();
  uint16_t stepResult = 0;
  if (!RecipeStep(r.comPreOp, &stepResult)) return stepResult;
  if (r.savedLength != 0) {
    // The saved bytes go into the work buffer; a count it cannot hold is
    // refused instead of overrunning it.
    if (r.savedLength > kWorkBufferSize || r.savedOrigin > 2) return 0;
    int origin = r.savedOrigin == 0 ? kSeekBegin : r.savedOrigin == 1 ? kSeekCurrent : kSeekEnd;
    if (CleanSeek(r.savedOffset, origin) < 0) return 0;
    if (CleanRead(wb, r.savedLength) != r.savedLength) return 0;
  }
  if (!RecipeStep(r.comPostOp, &stepResult)) return stepResult;
  c.length -= r.comCutLength;
  if (r.restoreLength != 0) {
    if (r.restoreLength > kWorkBufferSize) return 0;
    if (CleanWriteAt(0, wb, r.restoreLength) != r.restoreLength) return 0;
  }
  return 1;
}

bool OpenForCure(const char* path, VaccineRecord* record, bool checkVirusCode) {
  CleaningContext& c = gVac.ctx;
  DropUndo();
  gVac.failed = false;
  gVac.changedMeanwhile = false;
  gVac.renaming = false;
  gVac.virusLength = 0;
  c.message = nullptr;
  c.record = record;
  c.currentOp = nullptr;
  c.searchResult = 0;
  std::memset(c.saved, 0, sizeof c.saved);
  // The path is kept whole; one that does not fit cannot be cleaned.
  if (std::strlen(path) >= sizeof c.path) {
    c.message = kMsgCannotOpen;
    return false;
  }
  std::strcpy(c.path, path);
  if (OpenTargetFile(c.path, kModeClean, &c.target) == kNoFile) {
    c.message = kMsgCannotOpen;
    return false;
  }
  // A file too large to keep a copy of is not changed: a cure that failed
  // half-way could not be undone.
  if (c.target.size > kUndoLimit) {
    CloseTargetFile(c.path, &c.target);
    c.message = kMsgNoMemory;
    return false;
  }
  NoteOwnChange();
  gVac.openedModified = gVac.expectModified;
  if (checkVirusCode) NoteVirusCode();
  c.length = (int32_t)c.target.size;
  return true;
}

uint16_t RunVaccine(const char* path, VaccineRecord* record) {
  CleaningContext& c = gVac.ctx;
  if (!OpenForCure(path, record, true)) return 0;
  // The length, the header and the kind of program.
  c.length = c.target.size;
  if (c.length < 0 || CleanReadAt(0, c.header, kMzHeaderSize) != kMzHeaderSize) {
    CloseTargetFile(c.path, &c.target);
    c.message = kMsgCannotRead;
    return 0;
  }
  CleanSeek(0, kSeekBegin);
  bool mz = IsMzSignature(c.header);
  // A later failure that sets no message of its own is a failed read.
  c.message = kMsgCannotRead;
  // One operation that does the whole cleaning, or the recipe of the kind.
  uint16_t result;
  uint16_t routine = mz ? record->exeRoutine : record->comRoutine;
  if (routine != 0)
    result = RunOp(routine);
  else
    result = mz ? RunMzRecipe() : RunComRecipe();
  // Finish; an operation that finished the cleaning itself has closed the
  // file already.
  FinishCleaning(result);
  if (gVac.failed) result = 0;
  if (result != 0) c.message = nullptr;
  DropUndo();
  return result;
}
