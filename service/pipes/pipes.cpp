// The service's end of the console pipes: see pipes.h.
#include "service/pipes/pipes.h"

#include <cstring>

#include "common/config.h"
#include "cure/alerts.h"
#include "cure/report_log.h"
#include "engine/status.h"
#include "engine/walker.h"
#include "platform/errors.h"
#include "platform/pipes.h"

static struct {
  PipeHandle statusPipe;               // the service's end of \\.\pipe\Korv, or kNoPipe
  bool statusPipeCreated;              // the last CreateStatusPipe worked
  PipeHandle commandPipe;              // our end of the console's \\.\pipe\KorvCM, or kNoPipe
  int32_t commandCode;                 // the last command's code
  char commandText[kCommandTextSize];  // and its text, at most 299 characters
} gPipes;

static const char kConfigFailureText[] = "Unable to read configurations ";

bool CreateStatusPipe() {
  gPipes.statusPipe = PlatCreateNamedPipe(kStatusPipeName);
  gPipes.statusPipeCreated = gPipes.statusPipe != kNoPipe;
  SetStatusSink(WriteStatusRecord, &gPipes);
  SetCommandPoll(PollCommandPipe);
  return gPipes.statusPipeCreated;
}

bool StatusPipeExists() { return gPipes.statusPipeCreated && gPipes.statusPipe != kNoPipe; }

static void CloseEnds() {
  if (gPipes.statusPipe != kNoPipe) {
    PlatDisconnectPipe(gPipes.statusPipe);
    PlatClosePipe(gPipes.statusPipe);
    gPipes.statusPipe = kNoPipe;
  }
  gPipes.statusPipeCreated = false;
  if (gPipes.commandPipe != kNoPipe) {
    PlatClosePipe(gPipes.commandPipe);
    gPipes.commandPipe = kNoPipe;
  }
}

void ResetConsolePipes() {
  CloseEnds();
  CreateStatusPipe();
}

void CloseConsolePipes() {
  CloseEnds();
  SetStatusSink(nullptr);
  SetCommandPoll(nullptr);
}

bool PollCommandPipe() {
  if (gPipes.commandPipe == kNoPipe) {
    gPipes.commandPipe = PlatOpenPipe(kCommandPipeName);
    if (gPipes.commandPipe == kNoPipe) return false;   // no console yet
  }
  uint32_t waiting = 0;
  if (!PlatPeekPipe(gPipes.commandPipe, &waiting)) {
    if (PlatGetLastError() == kErrorBrokenPipe) ResetConsolePipes();   // the console has gone
    return false;
  }
  // A command is read only once it is there whole: a record read in part
  // would be lost and every record after it read out of step.
  if (waiting < kConsoleCommandSize) return false;
  uint8_t record[kConsoleCommandSize];
  uint32_t have = 0;
  while (have < kConsoleCommandSize) {
    int32_t n = PlatReadPipe(gPipes.commandPipe, record + have, (uint32_t)(kConsoleCommandSize - have));
    if (n <= 0) return false;
    have += (uint32_t)n;
  }
  ConsoleCommand c;
  DecodeConsoleCommand(record, &c);
  gPipes.commandCode = c.code;
  std::memcpy(gPipes.commandText, c.text, kCommandTextSize - 1);
  gPipes.commandText[kCommandTextSize - 1] = 0;
  commandPending = 1;
  abortRequested = 1;
  return true;
}

int32_t LastCommandCode() { return gPipes.commandCode; }
const char* LastCommandText() { return gPipes.commandText; }

bool WriteStatusRecord(void* context, const StatusLine& record) {
  (void)context;
  if (!StatusPipeExists()) return false;
  uint32_t waiting = 0;
  if (!PlatPeekPipe(gPipes.statusPipe, &waiting)) {
    // No console yet: the record is dropped. A console that has gone
    // without its good-bye frees the pipes for the next one.
    if (PlatGetLastError() == kErrorBrokenPipe) ResetConsolePipes();
    return false;
  }
  if (waiting > 0) return false;
  uint8_t bytes[kStatusLineSize];
  EncodeStatusLine(record, bytes);
  // A console that has stopped reading must not stall the service: a
  // record that does not fit now is dropped, never written in part.
  return PlatWritePipeWhole(gPipes.statusPipe, bytes, (uint32_t)kStatusLineSize);
}

// Command 10: a manual scan with counters of its own.
static void ManualScan(const char* path) {
  ScanCounters saved = Counters();
  Counters() = ScanCounters{};
  CurrentActivity() = kActivityManualScan;
  ScanPath(path);
  if (StatusPipeExists()) SendStatusLine(false);
  Counters() = saved;
}

static void ReloadConfiguration(const char*) {
  CurrentActivity() = kActivityConfigReload;
  FreeConfigLists();
  if (!ReadConfig()) RaiseAlert(kConfigFailureText);
  ReportUntrustedConfig();
}

static void PipeReset(const char*) {
  CurrentActivity() = kActivityPipeReset;
  ResetConsolePipes();
}

// The console commands by code. A command without a routine (40, stop a
// manual scan) and any code not listed does nothing beyond the abort that
// reading it has already caused.
static const struct {
  int32_t code;                   // ConsoleCommand code
  void (*run)(const char* text);  // what it does, or null
} kConsoleCommands[] = {
    {kCommandScanPath, ManualScan},
    {kCommandReadConfig, ReloadConfiguration},
    {kCommandConsoleClosing, PipeReset},
    {kCommandStopScan, nullptr},
};
static_assert(sizeof kConsoleCommands / sizeof kConsoleCommands[0] == 4, "one row per command code");

bool RunConsoleCommand(int32_t code, const char* text) {
  for (const auto& c : kConsoleCommands)
    if (c.code == code && c.run) c.run(text);
  return true;
}
