// kvscan: the command-line scanner.
//
// Runs the service's engine over files and directory trees given on the
// command line with the service's path walker: every file it takes goes
// through scan dispatch, which names, cures (unless --no-cure) and logs
// what it finds. Paths are host paths or Windows paths of the machine's
// drives. A fixed drive is walked through its integrity database, as the
// service walks it, so a second scan looks again only at files that
// changed; A: and B: are walked plainly; other drives are not scanned. A
// host path outside every drive is scanned the way a diskette is, mapped as
// drive A: for the run. The configuration file (QUELTAN.INI) and the drive
// state file (QUELTAN.CDI) are read as the service reads them.
//
// Every path is resolved against the directory kvscan was started in
// before the first walk moves the current directory. Output names the host
// paths of the files; see Shown and JsonString for how names that are not
// plain text are written.
//
// State: the options, the counts and the progress line of this run (file
// statics).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <filesystem>
#include <vector>

#include "common/config.h"
#include "cure/boot.h"
#include "cure/journal.h"
#include "cure/report_log.h"
#include "cure/vaccine.h"
#include "engine/dispatch.h"
#include "engine/integrity.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "engine/walker.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/machine.h"

static const char kUsage[] =
    "Usage: kvscan [--machine DIR] [--database FILE] [--report FILE] [--no-cure] [--json] PATH...\n"
    "\n"
    "Scans DOS programs (COM, EXE, OVL, OVR) and Word documents for viruses with\n"
    "the Korvane engine, cleans what it can, and writes every detection and cure\n"
    "to the report log.\n"
    "\n"
    "  PATH             a file or directory: a host path, or a Windows path of one\n"
    "                   of the machine's drives (C:\\GAMES). Directories are walked\n"
    "                   depth first, a directory's files before its subdirectories.\n"
    "                   A host path outside every drive is scanned like a diskette\n"
    "                   (mapped as drive A: for the run).\n"
    "  --machine DIR    the machine directory (default $KORVANE_MACHINE, else\n"
    "                   /var/lib/korvane/machine); its drives.conf maps the drives.\n"
    "  --database FILE  the virus database (default: QUELTAN.CTL beside kvscan).\n"
    "  --report FILE    the report log (default: the configured report file,\n"
    "                   C:\\QUELTAN\\QUELTAN.LOG).\n"
    "  --no-cure        detect and report only; no scanned file or diskette boot\n"
    "                   sector is changed (integrity files are still kept).\n"
    "  --json           one JSON object per line for every detection, cure and\n"
    "                   failure, then a summary object.\n"
    "  --help           this text.\n"
    "\n"
    "Exit status: 0 no virus found, 1 a virus or a modification was found (cured\n"
    "or not), 2 an error (unreadable database, bad arguments, a file or directory\n"
    "that could not be read, a report log that could not be written), 130 or 143\n"
    "stopped by SIGINT or SIGTERM (the file at hand is finished first).\n";

static struct {
  bool json;                 // --json
  bool cure;                 // not --no-cure
  int detections;            // viruses and modifications found in this run
  bool notedState;           // the missing state file has been mentioned
  int problems;              // files and directories the walks could not read or enter
  uint32_t argumentError;    // why the last argument could not be scanned
  bool progress;             // a progress line is kept on stderr (a terminal)
  bool progressShown;        // it is drawn now
  uint64_t lastDraw;         // when it was drawn last (PlatTickCount)
  uint64_t started;          // when the run began (PlatTickCount)
} gRun = {false, true, 0, false, 0, 0, false, false, 0, 0};

// ---------------------------------------------------------------------------
// Output

// The length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the
// byte there does not begin one.
static size_t Utf8Length(const unsigned char* p, size_t left) {
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) { return i < left && p[i] >= lo && p[i] <= hi; };
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // No overlong forms (E0 A0..), no surrogates (ED 80..9F).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// A control character, also one of the C1 set written in UTF-8 (U+0080 to
// U+009F), which some terminals obey.
static bool ControlAt(const unsigned char* p, size_t n) {
  return (n == 1 && (p[0] < 0x20 || p[0] == 0x7F)) || (n == 2 && p[0] == 0xC2 && p[1] < 0xA0);
}

// A JSON string of bytes. Text that is UTF-8 is written as it is; control
// characters are escaped; every byte that is not part of well-formed UTF-8
// is written as the lone surrogate U+DC00 + the byte ("\udce9"), as
// Python's "surrogateescape" decodes it, so that a host name that is not
// UTF-8 can be turned back into its bytes.
static void JsonString(std::string* out, const char* s) {
  *out += '"';
  const unsigned char* p = (const unsigned char*)s;
  size_t left = std::strlen(s);
  while (left > 0) {
    size_t n = Utf8Length(p, left);
    char buf[8];
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\udc%02x", *p);
      *out += buf;
      n = 1;
    } else if (*p == '"' || *p == '\\') {
      *out += '\\';
      *out += (char)*p;
    } else if (*p == '\n') {
      *out += "\\n";
    } else if (*p == '\r') {
      *out += "\\r";
    } else if (*p == '\t') {
      *out += "\\t";
    } else if (ControlAt(p, n)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", n == 1 ? p[0] : p[1]);
      *out += buf;
    } else {
      out->append((const char*)p, n);
    }
    p += n;
    left -= n;
  }
  *out += '"';
}

// A name as text output shows it: control characters and bytes that are
// not UTF-8 become \xHH, so that no escape sequence or line break in a
// file name reaches the terminal.
static std::string Shown(const std::string& s) {
  std::string out;
  const unsigned char* p = (const unsigned char*)s.data();
  size_t left = s.size();
  while (left > 0) {
    size_t n = Utf8Length(p, left);
    if (n == 0 || ControlAt(p, n)) {
      for (size_t i = 0; i < (n ? n : 1); i++) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", p[i]);
        out += buf;
      }
      n = n ? n : 1;
    } else {
      out.append((const char*)p, n);
    }
    p += n;
    left -= n;
  }
  return out;
}

// The host path of a Windows path, for output; the Windows path itself when
// it maps to none.
static std::string HostPathOf(const char* windowsPath) {
  std::string host = PlatHostPath(windowsPath);
  return host.empty() ? std::string(windowsPath) : host;
}

// The texts of the reasons the platform gives, as Linux users read them.
static const struct {
  uint32_t error;
  const char* text;
} kReasons[] = {
    {kErrorFileNotFound, "No such file or directory"},
    {kErrorPathNotFound, "No such file or directory"},
    {kErrorAccessDenied, "Permission denied"},
    {kErrorSharingViolation, "In use by another Korvane program"},
    {kErrorNotSupported, "Not a regular file"},
    {kErrorFilenameTooLong, "File name too long"},
};

static const char* ReasonText(uint32_t error) {
  for (const auto& r : kReasons)
    if (r.error == error) return r.text;
  return "Input/output error";
}

// ---------------------------------------------------------------------------
// The progress line: on a terminal only, never with --json; files examined,
// data scanned and the directory being walked, redrawn at most ten times a
// second. Anything else written to the terminal takes it away first.

constexpr uint64_t kProgressInterval = 100;   // milliseconds between two drawings

static void ClearProgress() {
  if (!gRun.progressShown) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  gRun.progressShown = false;
}

static void ShowProgress() {
  const uint64_t now = PlatTickCount();
  if (gRun.lastDraw != 0 && now - gRun.lastDraw < kProgressInterval) return;
  gRun.lastDraw = now;
  const ScanTotals& t = Totals();
  char head[80];
  std::snprintf(head, sizeof head, "%lld file%s, %.1f MB, ", (long long)t.examined, t.examined == 1 ? "" : "s",
                (double)t.bytes / 1048576.0);
  // The directory's end is kept when the line is too long for the terminal.
  std::string dir = Shown(HostPathOf(PlatGetCurrentDirectory().c_str()));
  const size_t room = (size_t)PlatStderrColumns() - 1 - std::strlen(head);
  size_t chars = 0;
  for (unsigned char c : dir) chars += (c & 0xC0) != 0x80;
  if ((int)room > 3 && chars > room) {
    size_t drop = chars - (room - 3), at = 0;
    for (; at < dir.size() && drop > 0; at++)
      if (((unsigned char)dir[at + 1] & 0xC0) != 0x80) drop--;
    dir = std::string("...").append(dir, at, std::string::npos);
  } else if ((int)room <= 3) {
    dir.clear();
  }
  std::fprintf(stderr, "\r%s%s\x1b[K", head, dir.c_str());
  std::fflush(stderr);
  gRun.progressShown = true;
}

// A file or directory a walk could not read, or did not enter: on stderr,
// or as an object of its own with --json; either makes the exit status 2.
static void OnWalkProblem(const ScanEvent& e, const std::string& host) {
  gRun.problems++;
  char reason[80];
  if (e.kind == kEventTooDeep)
    std::snprintf(reason, sizeof reason, "more than %d levels below the start; not entered", kWalkDepthMax);
  else
    std::snprintf(reason, sizeof reason, "%s", ReasonText(e.error));
  if (gRun.json) {
    std::string line = "{\"event\":";
    JsonString(&line, e.kind == kEventTooDeep ? "too-deep" : "unreadable");
    line += ",\"path\":";
    JsonString(&line, host.c_str());
    line += ",\"file\":";
    JsonString(&line, e.windowsPath);
    line += ",\"reason\":";
    JsonString(&line, reason);
    line += "}";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  } else if (e.kind == kEventTooDeep) {
    std::fprintf(stderr, "kvscan: %s: %s\n", Shown(host).c_str(), reason);
  } else {
    std::fprintf(stderr, "kvscan: cannot read %s: %s\n", Shown(host).c_str(), reason);
  }
}

static void OnScanEvent(const ScanEvent& e) {
  static const char* const kKinds[] = {"detected", "cured", "failed", "modified"};
  ClearProgress();
  std::string host = HostPathOf(e.windowsPath);
  if (e.kind == kEventUnreadable || e.kind == kEventTooDeep) {
    OnWalkProblem(e, host);
    return;
  }
  if (e.kind == kEventDetected || e.kind == kEventModified) gRun.detections++;
  if (gRun.json) {
    std::string line = "{\"event\":";
    JsonString(&line, kKinds[e.kind]);
    line += ",\"path\":";
    JsonString(&line, host.c_str());
    line += ",\"file\":";
    JsonString(&line, e.windowsPath);
    line += ",\"virus\":";
    JsonString(&line, e.virusName);
    line += ",\"user\":";
    JsonString(&line, e.userName[0] ? e.userName : "System");
    line += ",\"action\":";
    JsonString(&line, e.actionText[0] ? e.actionText : "Detected");
    if (e.detail[0]) {
      line += ",\"detail\":";
      JsonString(&line, e.detail);
    }
    line += "}";
    std::printf("%s\n", line.c_str());
  } else {
    host = Shown(host);
    if (e.kind == kEventDetected)
      std::printf("%s: %s: detected\n", host.c_str(), e.virusName);
    else if (e.kind == kEventModified && !e.actionText[0])
      std::printf("%s: Unknown: modified\n", host.c_str());
    else if (e.detail[0])
      std::printf("%s: %s: %s: %s\n", host.c_str(), e.virusName, e.actionText, e.detail);
    else
      std::printf("%s: %s: %s\n", host.c_str(), e.virusName[0] ? e.virusName : "Unknown", e.actionText);
  }
  std::fflush(stdout);
}

// A diskette's boot sector: one line (or object) per virus found in it.
static void OnBootEvent(const BootEvent& e) {
  const char drive[3] = {e.drive, ':', 0};
  if (e.outcome == kBootUnreadable) {
    std::fprintf(stderr, "kvscan: %s the boot sector cannot be read (no diskette, or a raw device of no "
                 "diskette size); its files are scanned all the same\n", drive);
    return;
  }
  gRun.detections++;
  const char* action = e.outcome == kBootDetected ? "Detected" : e.actionText;
  if (gRun.json) {
    std::string line = "{\"event\":\"boot\",\"drive\":";
    JsonString(&line, drive);
    line += ",\"virus\":";
    JsonString(&line, e.virusName);
    line += ",\"action\":";
    JsonString(&line, action);
    line += "}";
    std::printf("%s\n", line.c_str());
  } else {
    std::printf("%s boot sector: %s: %s\n", drive, e.virusName,
                e.outcome == kBootDetected ? "detected" : action);
  }
  std::fflush(stdout);
}

static void PrintSummary() {
  const ScanCounters& c = Counters();
  if (gRun.json) {
    // The six counters of the service (total and copied count the programs
    // of fixed drives examined and found new), then what a user of other
    // command-line scanners reads: the files scanned, their size, the time.
    const ScanTotals& t = Totals();
    std::printf("{\"total\":%d,\"copied\":%d,\"cleaned\":%d,\"infected\":%d,"
                "\"reconstructed\":%d,\"modified\":%d,\"scanned\":%lld,\"bytes\":%lld,\"seconds\":%.3f}\n",
                c.totalFiles, c.copied, c.cleaned, c.infected, c.reconstructed, c.modified, (long long)t.scanned,
                (long long)t.bytes, (double)(PlatTickCount() - gRun.started) / 1000.0);
    return;
  }
  const ScanTotals& t = Totals();
  const uint64_t ms = PlatTickCount() - gRun.started;
  std::printf("\nTotal files   : %d\nCopied        : %d\nCleaned       : %d\nInfected      : %d\n"
              "Reconstructed : %d\nModified      : %d\n",
              c.totalFiles, c.copied, c.cleaned, c.infected, c.reconstructed, c.modified);
  std::printf("Scanned files : %lld\nData scanned  : %.2f MB\nTime          : %.3f sec (%llu m %llu s)\n",
              (long long)t.scanned, (double)t.bytes / 1048576.0, (double)ms / 1000.0,
              (unsigned long long)(ms / 60000), (unsigned long long)(ms / 1000 % 60));
}

// A file put back after a cure or a rebuild that a killed scan left
// unfinished.
static void OnRecovered(const char* path, bool putBack) {
  if (putBack)
    std::fprintf(stderr, "kvscan: %s: put back as it was before a cleaning that was cut short\n",
                 Shown(path).c_str());
}

// Status records have no console to go to here.
static bool DropStatus(void*, const StatusLine&) { return true; }

// ---------------------------------------------------------------------------
// Paths

static const char* DriveKindName(DriveType type) {
  switch (type) {
    case kDriveRemovable: return "removable";
    case kDriveRemote: return "network";
    case kDriveCdrom: return "CD-ROM";
    case kDriveRamdisk: return "RAM disk";
    default: return "unknown";
  }
}

// An argument that cannot be scanned: why, for main to say.
static bool ArgumentFails(uint32_t error) {
  gRun.argumentError = error != kErrorSuccess ? error : kErrorFileNotFound;
  return false;
}

// Scans one Windows path, a directory tree or a single file, the way the
// service does: A: and B: plainly, a fixed drive through its integrity
// database (which the scan creates in the drive's root); other drives are
// not scanned. False when the path cannot be scanned (gRun.argumentError).
static bool ScanWindowsPath(const std::string& win) {
  uint32_t attrs = PlatGetAttributes(win.c_str());
  if (attrs == kAttrInvalid) return ArgumentFails(PlatGetLastError());
  if (attrs & kAttrReparse) return ArgumentFails(kErrorNotSupported);
  char letter = (char)(win[0] & ~0x20);
  DriveType type = GetDriveType(letter);
  bool diskette = letter == 'A' || letter == 'B';
  if (!diskette && type != kDriveFixed) {
    std::fprintf(stderr, "kvscan: %s: %c: is a %s drive; only fixed drives and the diskette drives A: and B: "
                 "are scanned\n", Shown(win).c_str(), letter, DriveKindName(type));
    return true;
  }
  if (!diskette && !IntegrityStateFileOpen() && !gRun.notedState) {
    gRun.notedState = true;
    std::fprintf(stderr, "kvscan: note: %s cannot be opened; a scan of a fixed drive that is cut short will "
                 "not be noticed by the next one\n", kStateFilePath);
  }
  int result = (attrs & kAttrDirectory) ? ScanPath(win.c_str()) : ScanSingleFile(win.c_str());
  if (result == kWalkNoPath) return ArgumentFails(PlatGetLastError());
  if (result == kWalkNoDatabase)
    std::fprintf(stderr, "kvscan: %s: the integrity files of %c: cannot be opened or created; not scanned\n",
                 Shown(win).c_str(), letter);
  return true;
}

static bool IsWindowsPath(const char* arg) {
  return ((arg[0] >= 'A' && arg[0] <= 'Z') || (arg[0] >= 'a' && arg[0] <= 'z')) && arg[1] == ':' &&
         FindDrive(arg[0]) != nullptr;
}

// The absolute host path of an existing file or directory, links resolved
// (the administrator named it), or empty.
static std::string AbsoluteHostPath(const char* arg) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(arg, ec);
  return ec ? std::string() : p.string();
}

// An argument as the directory kvscan was started in names it, taken
// before the first walk moves the current directory: a Windows path of a
// drive, made absolute, or a host path with its links resolved. Empty, with
// gRun.argumentError, when it names nothing that can be reached.
static std::string ResolveArgument(const char* arg) {
  if (IsWindowsPath(arg)) {
    if (arg[2] == '\\' || arg[2] == '/') return arg;
    // "C:GAMES": below the current directory, when that is on C:.
    std::string win = PlatWindowsPath(PlatHostPath(arg));
    return win.empty() ? std::string(arg) : win;
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(arg, ec);
  if (!ec) return p.string();
  if (ec == std::errc::permission_denied)
    ArgumentFails(kErrorAccessDenied);
  else if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    ArgumentFails(kErrorFileNotFound);
  else
    ArgumentFails(kErrorGenFailure);
  return std::string();
}

// Scans one resolved argument; false (with gRun.argumentError) when it
// cannot be scanned.
static bool ScanArgument(const std::string& arg) {
  if (IsWindowsPath(arg.c_str())) return ScanWindowsPath(arg);
  const std::string& host = arg;
  std::string win = PlatWindowsPath(host);
  if (!win.empty()) return ScanWindowsPath(win);
  // Outside every drive: a diskette for the length of this scan.
  const DriveInfo* old = FindDrive('A');
  DriveInfo saved = old ? *old : DriveInfo{};
  bool hadA = old != nullptr;
  std::string root = host;
  std::string only;
  uint32_t attrs = PlatGetAttributes(HostPathToken(host).c_str());
  if (attrs == kAttrInvalid) return ArgumentFails(PlatGetLastError());
  if (attrs & kAttrReparse) return ArgumentFails(kErrorNotSupported);
  if (!(attrs & kAttrDirectory)) {
    size_t cut = host.find_last_of('/');
    root = cut == 0 ? "/" : host.substr(0, cut);
    only = host.substr(cut + 1);
  }
  MapDrive('A', kDriveRemovable, root);
  bool ok = ScanWindowsPath(std::string("A:\\").append(only.empty() ? std::string() : PlatWindowsName(only)));
  UnmapDrive('A');
  if (hadA) MapDrive('A', saved.type, saved.hostDir, saved.label, saved.image);
  return ok;
}

int main(int argc, char** argv) {
  const char* machine = nullptr;
  const char* database = nullptr;
  const char* report = nullptr;
  std::vector<const char*> paths;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kvscan: %s needs a value\n", a);
        std::exit(2);
      }
      *out = argv[++i];
    };
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(a, "--machine") == 0) {
      value(&machine);
    } else if (std::strcmp(a, "--database") == 0) {
      value(&database);
    } else if (std::strcmp(a, "--report") == 0) {
      value(&report);
    } else if (std::strcmp(a, "--no-cure") == 0) {
      gRun.cure = false;
    } else if (std::strcmp(a, "--json") == 0) {
      gRun.json = true;
    } else if (a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "kvscan: unknown option %s\n%s", a, kUsage);
      return 2;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "kvscan: no path to scan\n%s", kUsage);
    return 2;
  }
  // SIGINT and SIGTERM end the scan after the file at hand, with the
  // integrity files closed cleanly and the summary printed.
  PlatCatchStopSignals(&stopRequested);
  gRun.started = PlatTickCount();

  std::string err;
  if (!MachineOpen(machine, &err)) {
    std::fprintf(stderr, "kvscan: %s\n", err.c_str());
    return 2;
  }
  // FILESPEC patterns and the skip list; a missing file keeps the defaults,
  // and so does one that another user could have written.
  ReadConfig();
  const char* configProblem = ConfigFileProblem();
  // kvscan reports on its own output; network alerts are the service's.
  gConfig.sendToConsole = 0;
  gConfig.sendToUsers = 0;

  const char* failure = nullptr;
  bool loaded;
  if (database) {
    std::string win = IsWindowsPath(database) ? std::string(database)
                                              : HostPathToken(AbsoluteHostPath(database));
    loaded = !(win.empty() || win == HostPathToken("")) &&
             LoadVirusDatabaseFrom(win.c_str(), &failure);
    if (!loaded && !failure) failure = kDbOpenFailure;
  } else {
    loaded = LoadVirusDatabase(&failure);
  }
  if (!loaded) {
    // The database's own text, without its leading line break.
    const char* text = failure[0] == '\n' ? failure + 1 : failure;
    std::fprintf(stderr, "kvscan: %s\n", text);
    return 2;
  }

  if (report) {
    std::string win;
    if (IsWindowsPath(report)) {
      win = report;
    } else {
      // The report file need not exist yet: resolve its directory.
      std::string r(report);
      size_t cut = r.find_last_of('/');
      std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : r.substr(0, cut));
      std::string absDir = AbsoluteHostPath(dir.c_str());
      if (absDir.empty()) {
        std::fprintf(stderr, "kvscan: no such directory for the report: %s\n", dir.c_str());
        return 2;
      }
      win = HostPathToken(absDir + "/" + r.substr(cut == std::string::npos ? 0 : cut + 1));
    }
    uint32_t attrs = PlatGetAttributes(win.c_str());
    if (attrs != kAttrInvalid && (attrs & (kAttrDirectory | kAttrReparse))) {
      std::fprintf(stderr, "kvscan: the report log %s is not a file\n", Shown(report).c_str());
      return 2;
    }
    if (win.size() >= sizeof gConfig.reportFileName) {
      std::fprintf(stderr, "kvscan: report path too long\n");
      return 2;
    }
    std::strcpy(gConfig.reportFileName, win.c_str());
  }

  UnscrambleBootPatterns(BootPatternKey());
  SetStatusSink(DropStatus);
  SetScanObserver(OnScanEvent);
  SetBootObserver(OnBootEvent);
  SetCureEnabled(gRun.cure);
  if (configProblem) {
    ReportUntrustedConfig();
    std::fprintf(stderr, "kvscan: %s %s; the default settings are used\n", ConfigFilePath(), configProblem);
  }
  // Files whose cure or rebuild a scan that was killed left unfinished are
  // put back first.
  RecoverInterruptedWork(OnRecovered);
  OpenIntegrityStateFile();
  int status = 0;
  // Every path is resolved before the first walk moves the current directory.
  std::vector<std::string> resolved;
  std::vector<uint32_t> unresolved;
  for (const char* p : paths) {
    resolved.push_back(ResolveArgument(p));
    unresolved.push_back(resolved.back().empty() ? gRun.argumentError : kErrorSuccess);
  }
  gRun.progress = !gRun.json && PlatStderrIsTerminal();
  if (gRun.progress) SetProgressObserver(ShowProgress);
  for (size_t i = 0; i < paths.size() && stopRequested.load() == 0; i++) {
    // Each path starts on a clear line (a diskette's boot sector is
    // reported before its first file).
    ClearProgress();
    if (unresolved[i] == kErrorSuccess && ScanArgument(resolved[i])) continue;
    ClearProgress();
    std::fprintf(stderr, "kvscan: cannot scan %s: %s\n", Shown(paths[i]).c_str(),
                 ReasonText(unresolved[i] != kErrorSuccess ? unresolved[i] : gRun.argumentError));
    status = 2;
  }
  SetProgressObserver(nullptr);
  ClearProgress();
  CloseIntegrityStateFile();
  if (gRun.problems > 0) status = 2;
  if (PlatStopRequest() != kStopNone)
    std::fprintf(stderr, "kvscan: stopped by %s; the scan ended after the file at hand\n",
                 PlatStopRequest() == kStopInterrupt ? "SIGINT" : "SIGTERM");
  PrintSummary();
  if (ReportLogDroppedLines() > 0) {
    std::fprintf(stderr, "kvscan: the report log %s %s; %d line%s not written\n",
                 Shown(HostPathOf(gConfig.reportFileName)).c_str(),
                 ReportLogProblem() ? ReportLogProblem() : "cannot be written", ReportLogDroppedLines(),
                 ReportLogDroppedLines() == 1 ? " was" : "s were");
    status = 2;
  }
  FreeVirusDatabase();
  FreeConfigLists();
  if (PlatStopExitStatus() != 0) return PlatStopExitStatus();
  if (status) return status;
  return gRun.detections ? 1 : 0;
}
