// kvstatus: reads the running service's status records from its status
// pipe and prints them, as the console's monitor would show them.
//
// It takes the console's place on the status pipe \\.\pipe\Korv while it
// runs (one console at a time), sends no commands, and leaves without a
// good-bye; the service then frees the pipe for the next console.
//
// State: none beyond main's locals.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/records.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/pipes.h"

static const char kUsage[] =
    "Usage: kvstatus [--machine DIR] [--count N]\n"
    "\n"
    "Prints the next N status records (default 1) of the service running on the\n"
    "machine (--machine DIR, default $KORVANE_MACHINE, else\n"
    "/var/lib/korvane/machine), read from its status pipe.\n"
    "\n"
    "Exit status: 0 the records were read, 1 the pipe could not be opened or\n"
    "ended first (the system error's number and text on stderr).\n";

// With 100 attempts spaced 100 ms apart, the tool waits roughly ten seconds in all for a busy pipe
// before giving up.
constexpr int kOpenAttempts = 100;      // the pipe is busy while the service frees it
constexpr unsigned kOpenRetryMs = 100;

// Maps the record's activity code to a label; any code outside the five known constants prints as
// "unknown", while its number is still shown beside it.
static const char* ActivityName(int32_t a) {
  switch (a) {
    case kActivityInitialScan: return "initial scan";
    case kActivityOnlineScan: return "online scan";
    case kActivityManualScan: return "manual scan";
    case kActivityConfigReload: return "configuration reload";
    case kActivityPipeReset: return "pipe reset";
    default: return "unknown";
  }
}

// Prints one record as a block ending in a blank line; the six counters are labelled in the order
// they sit in the record's counters array.
static void Print(const StatusLine& s) {
  static const char* const kLabels[6] = {"Total files", "Copied", "Cleaned", "Infected", "Reconstructed",
                                         "Modified"};
  std::printf("Activity       : %d (%s)\n", s.activity, ActivityName(s.activity));
  for (int i = 0; i < 6; i++) std::printf("%-15s: %d\n", kLabels[i], s.counters[i]);
  // Each separator is printed only when the field after it is non-empty, so virus "X" in file
  // "a.doc" with no action or user prints as "X in a.doc".
  std::printf("Last infection : %s%s%s%s%s%s%s\n", s.lastVirus, s.lastVirus[0] ? " in " : "", s.lastFile,
              s.lastAction[0] ? ", " : "", s.lastAction, s.lastUser[0] ? ", user " : "", s.lastUser);
  // The Current line appears only while a file or virus is set; the time is appended after a space
  // regardless.
  if (s.currentFile[0] || s.currentVirus[0])
    std::printf("Current        : %s%s%s%s%s %s\n", s.currentFile, s.currentVirus[0] ? ": " : "", s.currentVirus,
                s.currentAction[0] ? ", " : "", s.currentAction, s.currentTime);
  std::printf("\n");
}

int main(int argc, char** argv) {
  const char* machine = nullptr;
  long count = 1;
  for (int i = 1; i < argc; i++) {
    // An option given as the last argument, with no value after it, falls through to the
    // unexpected-argument error.
    if (std::strcmp(argv[i], "--machine") == 0 && i + 1 < argc) {
      machine = argv[++i];
    } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      // No end pointer is checked, so a non-numeric count parses as 0 and is then raised to 1.
      count = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "kvstatus: unexpected argument %s\n\n%s", argv[i], kUsage);
      return 1;
    }
  }
  if (count < 1) count = 1;
  std::string error;
  if (!MachineOpen(machine, &error)) {
    std::fprintf(stderr, "kvstatus: %s\n", error.c_str());
    return 1;
  }
  PipeHandle pipe = kNoPipe;
  // Stops on success, on any error other than busy, or after the last attempt; it sleeps only
  // after a busy failure.
  for (int i = 0; i < kOpenAttempts && pipe == kNoPipe; i++) {
    pipe = PlatOpenPipe("\\\\.\\pipe\\Korv");
    if (pipe == kNoPipe && PlatGetLastError() != kErrorPipeBusy) break;
    if (pipe == kNoPipe) PlatSleepUnscaled(kOpenRetryMs);
  }
  if (pipe == kNoPipe) {
    uint32_t e = PlatGetLastError();
    std::fprintf(stderr, "kvstatus: \\\\.\\pipe\\Korv: %u %s\n", e, PlatErrorText(e));
    return 1;
  }
  // Each record is a fixed kStatusLineSize bytes; a pipe read may return fewer, so bytes
  // accumulate until the record is whole.
  for (long n = 0; n < count; n++) {
    uint8_t bytes[kStatusLineSize];
    size_t have = 0;
    while (have < sizeof bytes) {
      int32_t got = PlatReadPipe(pipe, bytes + have, (uint32_t)(sizeof bytes - have));
      // A zero or negative result means the pipe ended or failed mid-record, which exits with
      // status 1.
      if (got <= 0) {
        uint32_t e = PlatGetLastError();
        std::fprintf(stderr, "kvstatus: \\\\.\\pipe\\Korv: %u %s\n", e, PlatErrorText(e));
        PlatClosePipe(pipe);
        return 1;
      }
      have += (size_t)got;
    }
    StatusLine s;
    DecodeStatusLine(bytes, &s);
    Print(s);
  }
  PlatClosePipe(pipe);
  return 0;
}
