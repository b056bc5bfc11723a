// Integrity database: fingerprints of files, and the check of a known file
// against its record, with the rebuild of a program whose start and end
// changed (see integrity.h).
#include "engine/integrity_internal.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "cure/journal.h"
#include "cure/report_log.h"
#include "engine/dispatch.h"
#include "engine/file_scanner.h"
#include "engine/status.h"
#include "engine/target_file.h"

// Programs whose body the sample check compares.
static bool IsProgramName(const char* name) {
  return ContainsNoCase(name, SIZE_MAX, ".EXE") || ContainsNoCase(name, SIZE_MAX, ".COM");
}

// ---------------------------------------------------------------------------
// Fingerprints of files

// The first bytes (up to 127 from offset 0) and, when all 127 were there,
// the last bytes (up to 128 from the end) of a file just opened, into
// saved. False when a read fails.
static bool ReadEdges(FileHandle h, int32_t length, uint8_t* saved, uint16_t* first, uint16_t* last) {
  int32_t n = PlatReadFile(h, saved, kFirstBytes);   // a new handle is at offset 0
  if (n < 0) return false;
  int32_t t = 0;
  if (n == kFirstBytes) {
    int32_t want = std::min<int32_t>(kLastBytes, length - kFirstBytes);
    if (want > 0) t = DbReadSome(h, length - want, saved + n, (uint32_t)want);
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
const char* const kTooLargeNotice =
    "\n Error: File is too large for the integrity database.\n   It is scanned, but its changes cannot be "
    "checked.";

bool ReadFingerprint(const char* name, Fingerprint* fp) {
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
  if (ok) s1 = DbReadSome(h, 0, buf, kSampleBytes);
  if (s1 == kSampleBytes) {
    int32_t want = std::min<int32_t>(kSampleBytes, length - kSampleBytes);
    s3 = want > 0 ? DbReadSome(h, length - want, buf + s1, (uint32_t)want) : 0;
    if (s3 == kSampleBytes) {
      // Centred; a start inside the head takes what lies between head and tail.
      int32_t start = (length + s1 - s3) / 2 - kSampleBytes / 2;
      int32_t n = kSampleBytes;
      if (start < s1) {
        start = s1;
        n = length - s3 - s1;
      }
      s2 = n > 0 ? DbReadSome(h, start, buf + s1 + s3, (uint32_t)n) : 0;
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

// The SaveBlock goes in place when the record has one, else at the end of
// KVNET.ANT.
bool ApplyFingerprint(FileRecord* r, const char* name, const Fingerprint& fp) {
  if (fp.headLength + fp.middleLength + fp.tailLength > 0) {
    int64_t antSize = DbWrittenLength(Ant());
    int32_t pos = r->saveBlock;
    if (pos < 0 || antSize < 0 || pos + (int64_t)kSaveBlockSize > antSize)
      pos = DbAppendPosition(Ant(), kSaveBlockSize);
    MarkDriveDirty();
    if (pos < 0 || !DbWriteAt(Ant(), pos, fp.saved, kSaveBlockSize)) return MarkDamaged();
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
  for (int32_t i = std::max<int32_t>(at, 0); i < std::min<int32_t>(end, r.firstCount); i++)
    sample[i - at] = saved[i];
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
  if (keep > 0 && !DbReadAt(Ant(), r.saveBlock, saved, keep)) return false;
  int32_t s1 = r.headLength, s2 = r.middleLength, s3 = r.tailLength;
  int32_t tailAt = r.length - s3;
  int32_t middleAt = MiddleStart(r.length, s1, s3);
  if (s2 > 0 && middleAt + s2 > tailAt) return false;
  uint8_t* buf = gIntegrity.samples;
  if (!DbReadAt(h, 0, buf, (uint32_t)s1) || !DbReadAt(h, tailAt, buf + s1, (uint32_t)s3) ||
      !DbReadAt(h, middleAt, buf + s1 + s3, (uint32_t)s2))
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
  if (h + t > 0 && !DbReadAt(Ant(), r.saveBlock, block, (uint32_t)(h + t))) return false;
  MarkDriveDirty();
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
  bool ok = oldLength >= 0 && tailAt >= 0 && DbReadAt(f, 0, oldHead, (uint32_t)headKept) &&
            DbReadAt(f, tailAt, oldTail, (uint32_t)tailKept);
  // The same on the disk, before the first write: a scan killed during the
  // rebuild leaves it to be undone (or kept, once it has finished).
  const JournalRegion regions[2] = {{0, oldHead, block, (uint32_t)headKept},
                                    {tailAt, oldTail, block + h, (uint32_t)tailKept}};
  ok = ok && haveTime && JournalRebuild(name, oldLength, r.length, info.modified, regions, 2);
  if (ok) {
    ok = DbWriteAt(f, 0, block, (uint32_t)h) && DbWriteAt(f, tailAt, block + h, (uint32_t)t) &&
         PlatSetFileLength(f, r.length);
    // Undo a rebuild cut short (twice, for a write that failed for a
    // passing reason).
    for (int attempt = 0; !ok && attempt < 2; attempt++) {
      if (DbWriteAt(f, 0, oldHead, (uint32_t)headKept) && DbWriteAt(f, tailAt, oldTail, (uint32_t)tailKept) &&
          PlatSetFileLength(f, oldLength))
        break;
    }
  }
  if (haveTime) PlatSetFileModified(f, info.modified);
  if (ok && !infected) Counters().reconstructed++;
  CloseTargetFile(name, tf);
  JournalDone(name);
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
      if (RecordNewFile(r, name)) StoreRecord(*r);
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
      StoreRecord(*r);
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

