// Fuzz target: a sequence of ConsoleCommand records on the console's
// command pipe.
//
// The service's end of the pipes runs in this process as it runs in
// KvServ's main loop: the status pipe created, the command pipe polled,
// each command read carried out (a scan of a path, a configuration re-read,
// the console's good-bye, a stop), with the walks polling the pipe between
// files so that a command can cut a scan short. The console is a client on
// the pipes' sockets (tests/fixtures/service_fixtures.h) that sends the
// input's 304-byte records (a last part record too) at once; when the
// service resets the pipes (command 30), a new console connects and sends
// the records not yet read. The machine has drive C: (fixed, a small tree
// walked through its integrity files) and A: (a diskette without a raw
// device), and the configuration the re-read command finds is the
// default one with the alerts off.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/config.h"
#include "common/records.h"
#include "engine/integrity.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "fuzz/harness.h"
#include "service/pipes/pipes.h"
#include "tests/fixtures/service_fixtures.h"

namespace {

int gRead;   // commands read from the pipe by this input

bool CountingPoll() {
  bool read = PollCommandPipe();
  if (read) gRead++;
  return read;
}

// The service's pipes, as CreateStatusPipe leaves them, but counting.
void InstallPipes() { SetCommandPoll(CountingPoll); }

const char kQuietIni[] =
    "[Messages]\r\nSendToUsers = No\r\nSendToConsole = No\r\n"
    "[Report]\r\nGenerateReport = Yes\r\nReportFileName = C:\\QUELTAN\\QUELTAN.LOG\r\nSizeLimitInKB = 5\r\n"
    "[FileToScan]\r\nFileSpec = *.TXT\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TempMachine& m = FuzzSetUp();
  m.Write("C:\\QUELTAN\\QUELTAN.INI", Bytes(kQuietIni, kQuietIni + sizeof kQuietIni - 1));
  LoadFuzzDatabase("console_fuzz", "C:\\QUELTAN\\CONSOLE.CTL", IntegrityDatabase(), true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TempMachine& m = FuzzSetUp();
  QuietEngine();
  Counters() = ScanCounters{};
  CurrentActivity() = kActivityOnlineScan;
  DeleteIntegrityFiles('C');
  EmptyHostDirectory(m.Host("C:\\GAMES"));
  EmptyHostDirectory(m.Host("A:\\"));
  WriteTree(m, IntegrityTree(true));
  m.Write("A:\\DISK\\GAME.COM", InfectWithTestVirus(MakeComHost("Korvane fuzz diskette", 500)));

  if (!CreateStatusPipe()) std::abort();
  InstallPipes();
  gRead = 0;
  for (;;) {
    auto console = std::make_unique<RawConsole>(m.root());
    if (!console->Open(5000)) std::abort();
    PollConsoleCommand();   // the service opens the console's command pipe
    const size_t from = (size_t)gRead * kConsoleCommandSize;
    if (from < size && !console->SendBytes(data + from, size - from, 5000)) std::abort();
    // KvServ's main loop, until no whole command is left or the console
    // has said good-bye.
    bool reset = false;
    while (!reset) {
      if (!commandPending) PollConsoleCommand();
      if (!commandPending) break;
      commandPending = 0;
      abortRequested = 0;
      const int32_t code = LastCommandCode();
      RunConsoleCommand(code, LastCommandText());
      InstallPipes();
      reset = code == kCommandConsoleClosing;
    }
    console.reset();
    if (!reset || (size_t)gRead * kConsoleCommandSize + kConsoleCommandSize > size) break;
  }
  CloseConsolePipes();
  return 0;
}
