// Scan dispatch: see dispatch.h.
#include "engine/dispatch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cure/alerts.h"
#include "cure/report_log.h"
#include "cure/vaccine.h"
#include "engine/file_scanner.h"
#include "engine/integrity.h"
#include "engine/status.h"
#include "engine/target_file.h"
#include "engine/virus_db.h"
#include "platform/files.h"

// Passes over one file at most. A vaccine that keeps "curing" without
// removing its virus is stopped by the dropper rename after 50 detections
// in a row; this bound also ends the work when two vaccines undo each
// other, or a rename keeps failing, so no file can hold the scan forever.
constexpr int kMaxPasses = 256;
// Cures of the special pass in a row, for the same reason. After this many
// the pass looks once more without curing: a file that is still infected
// then ends the scan as not clean.
constexpr int kMaxSpecialRepeats = 50;
// The 51st detection in a row of the same virus renames the file.
constexpr int32_t kDropperRepeat = 50;

static struct {
  ScanRequest request;       // the file being scanned
  ScanVerdict verdict;       // its state and outcome
  bool stillInfected;        // the last detection was not cured
  ScanObserver observer;     // tool watching the results
  bool cureDisabled;         // detect and report only
  char upperName[kNameMax];  // the file's name, upper-cased, for the detectors
  char passName[kNameMax];   // the name the special pass opened the file by
  bool specialBound;         // the special pass kept curing up to its bound
  uint32_t detections;       // detections recorded so far
  bool keptOpen;             // the special pass left the file open in scan mode
  bool cureFailed;           // a vaccine ran on this file and failed
  bool renamed;              // the last cure renamed the file as a dropper
  const char* scanName;      // the name DispatchFile was given, while it runs
  int64_t scannedSize;       // size of the file at its first opening in ScanOneFile, -1 before
  uint32_t openError;        // why the special pass could not open the file, 0 when it could
  ScanTotals totals;         // what the walks examined and scanned
  ProgressObserver progress; // told of every file examined, or null
  char examined[kFindNameSize];   // the name of the file the walk examines
} gDispatch;

const char* SpecialPassName() { return gDispatch.upperName; }
const char* SpecialPassFile() { return gDispatch.passName; }

void SetCureEnabled(bool on) { gDispatch.cureDisabled = !on; }
bool CureEnabled() { return !gDispatch.cureDisabled; }

ScanRequest& Request() { return gDispatch.request; }
ScanVerdict& Verdict() { return gDispatch.verdict; }
void SetScanObserver(ScanObserver observer) { gDispatch.observer = observer; }

static std::string PathInCurrentDirectory(const char* name);

void NotifyScanEvent(const ScanEvent& event) {
  if (!gDispatch.observer) return;
  if (event.windowsPath) {
    gDispatch.observer(event);
    return;
  }
  const std::string path = PathInCurrentDirectory(gDispatch.examined);
  ScanEvent e = event;
  e.windowsPath = path.c_str();
  gDispatch.observer(e);
}

const char* ScanUserName() { return OnlineUserName(); }

const ScanTotals& Totals() { return gDispatch.totals; }
void SetProgressObserver(ProgressObserver observer) { gDispatch.progress = observer; }

void NoteFileExamined(const char* name) {
  CopyText(gDispatch.examined, sizeof gDispatch.examined, name);
  gDispatch.totals.examined++;
  if (gDispatch.progress) gDispatch.progress();
}

// The whole Windows path of `name` in the current directory (the current
// directory itself for null); the walker's texts are cut at 299 characters.
static std::string PathInCurrentDirectory(const char* name) {
  std::string path = PlatGetCurrentDirectory();
  if (name && name[0]) {
    if (!path.empty() && path.back() != '\\') path += '\\';
    path += name;
  }
  return path;
}

// The event of the file `name` of the current directory, with the
// request's display and report names and the scan's user.
static void NotifyFileEvent(ScanEventKind kind, const char* name, const char* virusName,
                            const char* actionText, const char* detail) {
  if (!gDispatch.observer) return;
  const std::string path = PathInCurrentDirectory(name);
  ScanEvent e{kind, gDispatch.request.displayName, gDispatch.request.reportName, virusName ? virusName : "",
              ScanUserName(), actionText ? actionText : "", detail ? detail : "", path.c_str(), 0};
  NotifyScanEvent(e);
}

void NotifyWalkProblem(ScanEventKind kind, const char* name, uint32_t error) {
  if (!gDispatch.observer) return;
  const std::string path = PathInCurrentDirectory(name);
  char display[kNameMax];
  CopyText(display, sizeof display, path.c_str());
  ScanEvent e{kind, display, "", "", ScanUserName(), "", "", path.c_str(), error};
  NotifyScanEvent(e);
}

static void Notify(ScanEventKind kind, const char* action, const char* detail) {
  NotifyFileEvent(kind, gDispatch.scanName ? gDispatch.scanName : gDispatch.request.bareName,
                  gDispatch.verdict.virusName, action, detail);
}

// messageText: what the console and the alerts say about a result, cut at
// the alert limit:
//   HEADING
//   File Name   : FILE
//   USERLABEL : USER          (when the scan has a user)
//   Action Taken : ACTION
static void ComposeMessage(const char* heading, const char* userLabel) {
  ScanVerdict& v = gDispatch.verdict;
  const char* user = ScanUserName();
  int n = std::snprintf(v.messageText, sizeof v.messageText, "%s\nFile Name   : %s", heading,
                        gDispatch.request.displayName);
  if (n < 0 || (size_t)n >= sizeof v.messageText) return;
  if (user[0]) {
    n += std::snprintf(v.messageText + n, sizeof v.messageText - (size_t)n, "\n%s : %s", userLabel, user);
    if ((size_t)n >= sizeof v.messageText) return;
  }
  std::snprintf(v.messageText + n, sizeof v.messageText - (size_t)n, "\nAction Taken : %s", v.actionText);
}

static void SendAlert() { RaiseAlert(gDispatch.verdict.messageText); }

// The console's texts of a result and its record; messageText composed for
// the alert that follows. virusText is what the console shows as the virus.
static void ShowResult(const char* action, const char* virusText, const char* heading, const char* userLabel) {
  ScanVerdict& v = gDispatch.verdict;
  StatusTexts& st = Status();
  CopyText(v.actionText, sizeof v.actionText, action);
  CopyText(st.lastAction, sizeof st.lastAction, action);
  CopyText(st.currentAction, sizeof st.currentAction, action);
  CopyText(st.currentVirus, sizeof st.currentVirus, virusText);
  ComposeMessage(heading, userLabel);
  SendStatusLine(true);
}

// The reports of a scan's result: action texts, console record, the alert
// text "Detected NAME Virus !." (sent by the caller).
static void ReportResult(const char* action) {
  ScanVerdict& v = gDispatch.verdict;
  char heading[kVirusChars + 32];
  std::snprintf(heading, sizeof heading, "Detected %s Virus !.", v.virusName);
  ShowResult(action, v.virusName, heading, "Infected by");
}

// The last infection's texts: the virus (or what stands for it), the file
// being scanned and the scan's user ("System" when none).
static void SetLastInfection(const char* virusText) {
  StatusTexts& st = Status();
  const char* user = ScanUserName();
  CopyText(st.lastVirus, sizeof st.lastVirus, virusText);
  CopyText(st.lastFile, sizeof st.lastFile, gDispatch.request.displayName);
  CopyText(st.lastUser, sizeof st.lastUser, user[0] ? user : "System");
}

void ReportModificationResult(const char* action) {
  SetLastInfection(kUnknownVirusText);
  ShowResult(action, kUnknownVirusText, kModificationText, "Modified by");
  SendAlert();
}

void RecordDetection(const char* virusName) {
  SetLastInfection(virusName);
  ReportDetection(gDispatch.request.reportName, virusName, ScanUserName());
  gDispatch.detections++;
  ScanVerdict& v = gDispatch.verdict;
  CopyText(v.virusName, sizeof v.virusName, virusName);
  Notify(kEventDetected, "", "");
}

// ---------------------------------------------------------------------------
// The cure of a signature match

static bool Cure(const char* name, int16_t virusNumber) {
  ScanVerdict& v = gDispatch.verdict;
  v.vaccineErrorText[0] = 0;
  if (virusNumber == v.lastCuredVirus)
    v.repeatCount++;
  else
    v.repeatCount = 0;

  VaccineRecord record;
  VaccineLookup found = FindVaccine(virusNumber, &record);
  if (found == kVaccineNotFound || gDispatch.cureDisabled) {
    // No vaccine: the detection record is all that is said.
    v.lastCuredVirus = -1;
    return false;
  }
  bool cured = false;
  if (found == kVaccineFound) {
    ResetCleaningResult();
    // The file as it was before its first cure, for a sequence that ends
    // badly (see ScanOneFile) and for a scan killed during it.
    const char* problem = KeepOriginal(name);
    cured = !problem && RunVaccine(name, &record) != 0;
    if (problem) Cleaning().message = problem;
    if (cured && v.repeatCount >= kDropperRepeat) {
      cured = RenameDropper() != 0;
      v.repeatCount = 0;
    }
    v.actionCode = CleaningAction();
    if (!cured) CopyText(v.vaccineErrorText, sizeof v.vaccineErrorText,
                         CleaningMessage()[0] ? CleaningMessage() : kMsgUnknown);
  }
  if (cured) {
    gDispatch.renamed = v.actionCode == kActionDropper;
    v.lastCuredVirus = virusNumber;
    const char* action = v.actionCode == kActionDropper ? kActionTextDropper : kActionTextCleaned;
    CopyText(v.actionText, sizeof v.actionText, action);
    WriteReport("\r\nResult : %s", v.actionText);
    ReportResult(action);
    SendAlert();
    Notify(kEventCured, action, "");
    return true;
  }
  v.lastCuredVirus = -1;
  gDispatch.cureFailed = true;
  CopyText(v.actionText, sizeof v.actionText, kActionTextVaccinationError);
  ReportResult(kActionTextVaccinationError);
  WriteReport("\r\nResult : Vaccination error.");
  WriteReport("\r\n         %s", v.vaccineErrorText);
  SendAlert();
  Notify(kEventFailed, kActionTextVaccinationError, v.vaccineErrorText);
  return false;
}

void HandleSignatureMatch(const char* name, int16_t virusNumber) {
  ScanVerdict& v = gDispatch.verdict;
  TargetFile* tf = ScannerFile();
  v.infected = true;
  char virusName[kCtlMaxName + 1];
  FindVirusName(virusNumber, virusName);
  RecordDetection(virusName);
  CopyText(Status().currentVirus, sizeof Status().currentVirus, v.virusName);
  int64_t position = PlatSeek(tf->handle, 0, kSeekCurrent);
  CloseTargetFile(name, tf);
  v.curedThisPass = Cure(name, virusNumber);
  if (!v.curedThisPass) {
    gDispatch.stillInfected = true;
    if (OpenTargetFile(name, kModeScan, tf) == kNoFile)
      v.cureStopped = true;
    else if (position >= 0)
      PlatSeek(tf->handle, position, kSeekBegin);
  }
}

// ---------------------------------------------------------------------------
// The special pass

bool RunSpecialPass(const char* name) {
  ScanVerdict& v = gDispatch.verdict;
  TargetFile* tf = ScannerFile();
  char* upper = gDispatch.upperName;
  CopyText(upper, kNameMax, name);
  CopyText(gDispatch.passName, kNameMax, name);
  UpperCaseAscii(upper);
  for (int repeat = 0;; repeat++) {
    // Opened by the name as given (an upper-cased name would cost a lookup
    // without regard to case); the detectors get the upper-cased one.
    if (OpenTargetFile(name, kModeScan, tf) == kNoFile) {
      if (repeat == 0) gDispatch.openError = PlatGetLastError();
      return false;
    }
    if (gDispatch.scannedSize < 0) gDispatch.scannedSize = tf->size;
    if (LocateEntryPoint() < 0) {
      CloseTargetFile(name, tf);
      return false;
    }
    bool cured = false;
    bool lookOnly = repeat == kMaxSpecialRepeats;
    bool cureWasDisabled = gDispatch.cureDisabled;
    uint32_t detections = gDispatch.detections;
    if (lookOnly) gDispatch.cureDisabled = true;
    for (const SpecialDetector* d = kSpecialDetectors; d->name; d++) {
      PlatSeek(tf->handle, Layout()->entryOffset, kSeekBegin);
      int answer = d->routine(d->name);
      if (answer != kSpecialCured && answer != kSpecialError) {
        if (v.documentFile) break;
        continue;
      }
      if (!v.documentFile) CopyText(v.virusName, sizeof v.virusName, d->name);
      CopyText(Status().lastVirus, sizeof Status().lastVirus, v.virusName);
      if (answer == kSpecialCured) {
        ReportResult(kActionTextCleaned);
        SendAlert();
        WriteReport("\r\nResult : File is cleaned.");
        Notify(kEventCured, kActionTextCleaned, "");
        v.curedThisPass = true;
        cured = true;
      } else {
        ReportResult(kActionTextCorrupt);
        SendAlert();
        WriteReport("\r\nResult : Vaccination error.");
        Notify(kEventFailed, kActionTextCorrupt, "");
        v.cureStopped = true;
        gDispatch.stillInfected = true;
      }
      break;
    }
    if (lookOnly) {
      gDispatch.cureDisabled = cureWasDisabled;
      if (gDispatch.detections != detections) {
        gDispatch.specialBound = true;
        gDispatch.stillInfected = true;
      }
    }
    bool again = cured && !v.documentFile && !v.cureStopped;
    // A file the pass leaves as it found it stays open for the signature
    // pass, which would open the same file again at once: one open, not two.
    if (!again && !cured && !v.documentFile && !gDispatch.specialBound && tf->mode == kModeScan) {
      gDispatch.keptOpen = true;
      return true;
    }
    CloseTargetFile(name, tf);
    if (!again) return true;
  }
}

// ---------------------------------------------------------------------------
// One file

// The end of a file's cures. Passes that ended badly (a vaccination
// error, a vaccine that never stops "curing", a dropper) may have changed
// the file many times over without removing the virus: the file is put back
// as it was before its first cure, and a dropper is then left under its new
// name. Every file in which a virus was detected counts as infected, also
// when the work on it ended early. Returns the outcome for ScanOneFile.
static bool EndOfFile(const char* name, bool scanned, bool boundReached) {
  ScanVerdict& v = gDispatch.verdict;
  // A failed cure that could not undo its own changes needs the copy too.
  const bool leftChanged = OriginalNeeded();
  if ((v.curedAny || leftChanged) && HaveOriginal()) {
    if (gDispatch.renamed)
      RestoreOriginal(DropperNewName());
    else if (v.cureStopped || gDispatch.cureFailed || boundReached || leftChanged)
      RestoreOriginal(name);
  }
  EndCureSequence(gDispatch.renamed ? DropperNewName() : name);
  if (scanned) {
    gDispatch.totals.scanned++;
    if (gDispatch.scannedSize > 0) gDispatch.totals.bytes += gDispatch.scannedSize;
  }
  if (!v.infected) return scanned;
  Counters().infected++;
  // A renamed dropper is its cure; otherwise the file is cleaned when no
  // virus is left in it and it could be scanned to the end.
  bool cleaned = v.curedAny && !v.cureStopped &&
                 (gDispatch.renamed || (scanned && !gDispatch.stillInfected && !gDispatch.cureFailed));
  if (cleaned) Counters().cleaned++;
  return cleaned;
}

bool ScanOneFile(const char* name) {
  ScanVerdict& v = gDispatch.verdict;
  TargetFile* tf = ScannerFile();
  v.infected = v.curedAny = v.curedThisPass = v.documentFile = false;
  v.lastCuredVirus = -1;
  v.repeatCount = 0;
  gDispatch.cureFailed = gDispatch.renamed = false;
  gDispatch.scannedSize = -1;
  gDispatch.openError = 0;
  BeginCureSequence();
  bool boundReached = false;
  for (int pass = 0;; pass++) {
    // A new pass.
    v.cureStopped = false;
    v.actionCode = 0;
    gDispatch.stillInfected = false;
    gDispatch.renamed = false;
    ResetCleaningResult();
    gDispatch.specialBound = false;
    bool ok = RunSpecialPass(name);
    if (gDispatch.specialBound) break;
    if (!v.documentFile) {
      // The signature pass; a file that is empty, cannot be opened or has no
      // entry point is not scanned.
      bool opened = gDispatch.keptOpen || OpenTargetFile(name, kModeScan, tf) != kNoFile;
      gDispatch.keptOpen = false;
      if (opened && tf->size <= 0) {
        bool negative = tf->size < 0;
        CloseTargetFile(name, tf);
        if (negative) ReportNotice(kInvalidSizeNotice);
        return EndOfFile(name, false, false);
      }
      if (!opened || !ok) {
        CloseTargetFile(name, tf);
        // A file that cannot be opened is never passed over in silence (one
        // whose entry point cannot be located is in use, as before).
        if (pass == 0 && gDispatch.openError != 0) NotifyWalkProblem(kEventUnreadable, name, gDispatch.openError);
        return EndOfFile(name, false, false);
      }
      SearchSignatures(name);
      CloseTargetFile(name, tf);
    }
    // After a cure the whole scan runs again, for a further layer; a file
    // renamed as a dropper is no longer there to scan.
    if (!v.curedThisPass) break;
    v.curedAny = true;
    v.curedThisPass = false;
    if (v.documentFile || gDispatch.renamed) break;
    if (pass + 1 >= kMaxPasses) {
      gDispatch.stillInfected = true;
      boundReached = true;
      break;
    }
  }
  return EndOfFile(name, true, boundReached);
}

// reportName from the whole name: a name longer than the field is cut
// visibly, its drive and first directories and its end kept around "...".
static void SetReportName(const std::string& full) {
  ScanRequest& r = gDispatch.request;
  const size_t limit = sizeof r.reportName - 1;
  if (full.size() <= limit) {
    std::memcpy(r.reportName, full.c_str(), full.size() + 1);
    return;
  }
  // Neither cut splits a character written in UTF-8.
  auto continuation = [&full](size_t i) { return i < full.size() && ((unsigned char)full[i] & 0xC0) == 0x80; };
  size_t head = limit / 3;
  while (head > 0 && continuation(head)) head--;
  size_t from = full.size() - (limit - head - 3);
  while (continuation(from)) from++;
  std::string cut = full.substr(0, head) + "..." + full.substr(from);
  std::memcpy(r.reportName, cut.c_str(), cut.size() + 1);
}

void DispatchFile(const char* bareName, bool scan) {
  ScanVerdict& v = gDispatch.verdict;
  ScanRequest& r = gDispatch.request;
  if (IsExcludedSystemName(bareName)) {
    v.notClean = true;
    return;
  }
  CopyText(r.bareName, sizeof r.bareName, bareName);
  // reportName: the directory, a backslash unless it ends with one, the
  // name; a "/" keeps only what follows the first one. A directory text
  // that may have been cut is taken whole from the platform.
  size_t dl = std::strlen(r.directory);
  std::string full = dl + 1 < sizeof r.directory ? std::string(r.directory) : PlatGetCurrentDirectory();
  if (full.empty() || full.back() != '\\') full += '\\';
  full += bareName;
  size_t slash = full.find('/');
  SetReportName(slash == std::string::npos ? full : full.substr(slash + 1));
  if (!scan) return;
  gDispatch.scanName = bareName;
  v.notClean = !ScanOneFile(bareName);
  gDispatch.scanName = nullptr;
}
