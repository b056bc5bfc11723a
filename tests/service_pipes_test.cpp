// The service's end of the console pipes, driven in-process with a console
// on the pipes' sockets: status records and the rule that drops them,
// commands read whole, the four commands, and a console that goes away
// without its good-bye.
#include <gtest/gtest.h>

#include <string>

#include "common/config.h"
#include "cure/alerts.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "platform/files.h"
#include "service/pipes/pipes.h"
#include "tests/fixtures/fixtures.h"
#include "tests/fixtures/service_fixtures.h"

namespace {

class ServicePipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = gConfig;
    m.AddDrive('C');
    m.Write("C:\\QUELTAN\\TEST.CTL", CurableVirusDatabase());
    const char* failure = nullptr;
    ASSERT_TRUE(LoadVirusDatabaseFrom("C:\\QUELTAN\\TEST.CTL", &failure));
    gConfig.generateReport = 0;
    Counters() = ScanCounters{};
    CurrentActivity() = kActivityOnlineScan;
    stopRequested = commandPending = abortRequested = 0;
    ASSERT_TRUE(CreateStatusPipe());
  }
  void TearDown() override {
    CloseConsolePipes();
    stopRequested = commandPending = abortRequested = 0;
    FreeVirusDatabase();
    FreeConfigLists();
    gConfig = saved;
  }
  // Polls as the service does until a command has been read.
  static bool PollFor(int ms = 5000) {
    for (int i = 0; i < ms / 5; i++) {
      if (PollConsoleCommand()) return true;
      usleep(5000);
    }
    return false;
  }

  TempMachine m;
  Config saved;
};

TEST_F(ServicePipesTest, RecordsGoOnlyToAConsoleThatReads) {
  EXPECT_FALSE(SendStatusLine(false)) << "no console: the record is dropped";
  RawConsole console(m.root());
  ASSERT_TRUE(console.Open());
  Counters().totalFiles = 12;
  ASSERT_TRUE(SendStatusLine(false));
  StatusLine s;
  ASSERT_TRUE(console.Read(&s));
  EXPECT_EQ(s.counters[0], 12);
  EXPECT_EQ(s.activity, kActivityOnlineScan);

  // A console that stops reading never holds the service up, and what it
  // reads later is whole records.
  int sent = 0;
  for (int i = 0; i < 20000; i++) {
    Counters().totalFiles = i;
    if (SendStatusLine(false)) sent++;
  }
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 20000);
  int got = 0;
  int32_t last = -1;
  while (got < sent && console.Read(&s, 2000)) {
    EXPECT_GT(s.counters[0], last);
    EXPECT_EQ(s.activity, kActivityOnlineScan);
    last = s.counters[0];
    got++;
  }
  EXPECT_EQ(got, sent);
}

TEST_F(ServicePipesTest, CommandsAreTakenWholeOneAtATime) {
  RawConsole console(m.root());
  ASSERT_TRUE(console.Open());
  EXPECT_FALSE(PollConsoleCommand());   // the service opens the command pipe
  ConsoleCommand c{kCommandScanPath, "C:\\GAMES"};
  uint8_t bytes[2 * kConsoleCommandSize];
  EncodeConsoleCommand(c, bytes);
  ASSERT_TRUE(console.SendBytes(bytes, 100));
  EXPECT_FALSE(PollConsoleCommand()) << "a part of a record waits for the rest";
  EXPECT_EQ(commandPending.load(), 0);
  ASSERT_TRUE(console.SendBytes(bytes + 100, kConsoleCommandSize - 100));
  ASSERT_TRUE(PollFor());
  EXPECT_EQ(commandPending.load(), 1);
  EXPECT_EQ(abortRequested.load(), 1);
  EXPECT_EQ(LastCommandCode(), kCommandScanPath);
  EXPECT_STREQ(LastCommandText(), "C:\\GAMES");

  // Two records sent together are two commands, in order; a text of 300
  // characters arrives as its first 299.
  commandPending = abortRequested = 0;
  ASSERT_TRUE(console.Send(kCommandStopScan, "  "));
  ASSERT_TRUE(console.Send(77, std::string(300, 'x')));
  ASSERT_TRUE(PollFor());
  EXPECT_EQ(LastCommandCode(), kCommandStopScan);
  ASSERT_TRUE(PollFor());
  EXPECT_EQ(LastCommandCode(), 77);
  EXPECT_EQ(std::string(LastCommandText()), std::string(299, 'x'));
}

TEST_F(ServicePipesTest, AConsoleThatVanishesFreesThePipesForTheNext) {
  RawConsole first(m.root());
  ASSERT_TRUE(first.Open());
  PollConsoleCommand();
  RawConsole second(m.root());
  EXPECT_FALSE(second.Open(200)) << "one console at a time";
  first.Close();   // killed: no command 30
  EXPECT_FALSE(SendStatusLine(false));
  ASSERT_TRUE(second.Open());
  EXPECT_FALSE(PollConsoleCommand());   // opens the new console's command pipe
  ASSERT_TRUE(second.Send(kCommandReadConfig, "  "));
  ASSERT_TRUE(PollFor());
  EXPECT_EQ(LastCommandCode(), kCommandReadConfig);
  ASSERT_TRUE(SendStatusLine(false));
  StatusLine s;
  EXPECT_TRUE(second.Read(&s));
}

TEST_F(ServicePipesTest, TheFourCommands) {
  RawConsole console(m.root());
  ASSERT_TRUE(console.Open());
  PollConsoleCommand();

  // 10: a manual scan with counters of its own, then the earlier ones.
  m.Write("C:\\GAMES\\CLEAN.COM", MakeComHost("clean", 200));
  m.Write("C:\\GAMES\\SICK.COM", InfectWithTestVirus(MakeComHost("sick", 200)));
  Counters().totalFiles = 500;
  Counters().infected = 7;
  ASSERT_TRUE(RunConsoleCommand(kCommandScanPath, "C:\\GAMES"));
  EXPECT_EQ(CurrentActivity(), kActivityManualScan);
  EXPECT_EQ(Counters().totalFiles, 500);
  EXPECT_EQ(Counters().infected, 7);
  StatusLine s, detection{}, last{};
  bool sawDetection = false;
  while (console.Read(&s, 500)) {
    if (std::string(s.currentVirus) == kTestVirusName) {
      detection = s;
      sawDetection = true;
    }
    last = s;
  }
  ASSERT_TRUE(sawDetection);
  EXPECT_EQ(detection.activity, kActivityManualScan);
  EXPECT_STREQ(detection.currentFile, "C:\\GAMES\\SICK.COM");
  EXPECT_STREQ(detection.currentAction, "File is cleaned");
  EXPECT_EQ(last.activity, kActivityManualScan);
  EXPECT_EQ(last.counters[3], 1) << "the manual scan's own infected count";
  EXPECT_EQ(last.counters[2], 1);
  EXPECT_STREQ(last.lastVirus, kTestVirusName);

  // 20: a configuration that cannot be read is reported by the alert.
  m.ClearMessages();
  gConfig.sendToConsole = 1;
  ASSERT_TRUE(RunConsoleCommand(kCommandReadConfig, "  "));
  EXPECT_EQ(CurrentActivity(), kActivityConfigReload);
  EXPECT_EQ(m.Messages(), std::vector<std::string>{"Unable to read configurations "});
  m.ClearMessages();
  m.Write("C:\\QUELTAN\\QUELTAN.INI", Bytes{'\r', '\n'});
  ASSERT_TRUE(RunConsoleCommand(kCommandReadConfig, "  "));
  EXPECT_TRUE(m.Messages().empty());

  // 40 and unknown codes do nothing beyond their abort.
  CurrentActivity() = kActivityOnlineScan;
  ASSERT_TRUE(RunConsoleCommand(kCommandStopScan, "  "));
  ASSERT_TRUE(RunConsoleCommand(99, "  "));
  EXPECT_EQ(CurrentActivity(), kActivityOnlineScan);

  // 30: both ends are closed and a new status pipe awaits the next console.
  ASSERT_TRUE(RunConsoleCommand(kCommandConsoleClosing, "Bye bYe"));
  EXPECT_EQ(CurrentActivity(), kActivityPipeReset);
  EXPECT_FALSE(console.Read(&s, 1000)) << "the old console's reader ends";
  RawConsole next(m.root());
  ASSERT_TRUE(next.Open());
  ASSERT_TRUE(SendStatusLine(false));
  EXPECT_TRUE(next.Read(&s));
}

}  // namespace
