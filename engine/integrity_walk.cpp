// Integrity database: the passes over a directory that the path walker's
// catalog walk makes (see integrity.h): the file pass, which examines every
// candidate file against its record, and the pass that brings the list of
// subdirectories in step with the disk.
#include "engine/integrity_internal.h"

#include <cstring>

#include "common/text.h"
#include "cure/report_log.h"
#include "engine/dispatch.h"
#include "engine/file_scanner.h"
#include "engine/status.h"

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
    if (fp.openError != 0 && !gIntegrity.switches.scanKnown)
      NotifyWalkProblem(kEventUnreadable, name, fp.openError);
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
  if (!BeginList(&lp, kFileList, d, &d->firstFile, single != nullptr)) return false;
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
        if (gIntegrity.fresh && gIntegrity.switches.scanKnown && MatchesFileSpec(fd.name))
          ScanFile(fd.name, kCheckDisplayLimit);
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
  if (!BeginList(&lp, kSubdirectoryList, d, &d->firstChild, component != nullptr)) return false;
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
  if (!LoadRecord(d->firstChild, first)) return false;
  if (first->state == kRecordFree) return true;
  if (first->parent != d->own) return MarkDamaged();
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
  if (!LoadRecord(pos, &r)) return false;
  if (r.state == kRecordFree) return true;
  if (r.parent != parent.own) return MarkDamaged();
  *next = r;
  *have = true;
  return true;
}

