// Network alerts: who gets a message, the length limit, the settings, the
// order of successive alerts, the computer name cache, and a worker that
// sends while the configuration is read again.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "cure/alerts.h"
#include "engine/status.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lanman.h"
#include "platform/threads.h"
#include <algorithm>
#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;

namespace {

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = gConfig;
    ResetConfig();
    gConfig.sendToConsole = 1;
    gConfig.sendToUsers = 1;
    OnlineUserName()[0] = 0;
    std::ofstream(m.root() + "/sessions") << "ADMINISTRATOR WS9\n"
                                             "ALICE WS1\n"
                                             "alice ws2\n"
                                             "BOB WS3\n"
                                             "CAROL WS4\n";
  }
  void TearDown() override {
    AlertWaitIdle(10000);
    OnlineUserName()[0] = 0;
    FreeConfigLists();
    gConfig = saved;
  }
  // Which computers got a message, by their spools.
  std::vector<std::string> Recipients() {
    AlertWaitIdle(10000);
    std::vector<std::string> got;
    if (!fs::exists(m.root() + "/messages")) return got;
    for (const auto& e : fs::directory_iterator(m.root() + "/messages")) got.push_back(e.path().filename());
    std::sort(got.begin(), got.end());
    return got;
  }

  TempMachine m;
  Config saved;
};

TEST_F(AlertsTest, TheConsoleTheOnlineUserAndEveryAuthorizedUserOnEachComputer) {
  ASSERT_TRUE(AddAuthorizedUser("ALICE"));
  std::strcpy(OnlineUserName(), "BOB");
  ASSERT_EQ(RaiseAlert("Detected X Virus !."), 1);
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"KVTEST", "WS1", "WS2", "WS3", "WS9"}));
  for (const char* c : {"KVTEST", "WS1", "WS2", "WS3", "WS9"})
    EXPECT_EQ(m.Messages(c), std::vector<std::string>{"Detected X Virus !."}) << c;
}

TEST_F(AlertsTest, EachSettingDecidesItsRecipients) {
  struct Case {
    uint8_t toConsole, toUsers;
    std::vector<std::string> recipients;
  } cases[] = {
      {1, 0, {"KVTEST"}},
      {0, 1, {"WS9"}},   // no online user: the authorized users only
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    m.ClearMessages("KVTEST");
    m.ClearMessages("WS9");
    gConfig.sendToConsole = c.toConsole;
    gConfig.sendToUsers = c.toUsers;
    EXPECT_EQ(RaiseAlert("text"), 1);
    EXPECT_EQ(Recipients(), c.recipients) << (int)c.toConsole << (int)c.toUsers;
  }
}

TEST(AlertsOff, NothingIsSetUp) {
  // In a process of its own, so that no earlier alert has made the mutex.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempMachine m;
        gConfig.sendToConsole = 0;
        gConfig.sendToUsers = 0;
        int r = RaiseAlert("text");
        bool quiet = AlertWaitIdle(0) && PlatOpenMutex("MesgMutex") == nullptr &&
                     !fs::exists(m.root() + "/messages");
        std::exit(r == 1 && quiet ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AlertsTest, TheLimitIs1120Characters) {
  gConfig.sendToUsers = 0;
  std::string text(kAlertTextMax, 'a');
  text[0] = 'F';
  EXPECT_EQ(RaiseAlert((text + "b").c_str()), 0);
  EXPECT_EQ(RaiseAlert(nullptr), 0);
  EXPECT_TRUE(m.Messages().empty());
  EXPECT_EQ(RaiseAlert(text.c_str()), 1);
  EXPECT_EQ(m.Messages(), std::vector<std::string>{text});
  // The mutex exists from the first alert on.
  MutexHandle h = PlatOpenMutex("MesgMutex");
  EXPECT_NE(h, nullptr);
  PlatCloseMutex(h);
}

TEST_F(AlertsTest, SuccessiveAlertsAllArriveInOrder) {
  ASSERT_TRUE(AddAuthorizedUser("ALICE"));
  std::vector<std::string> texts;
  for (int i = 0; i < 12; i++) {
    texts.push_back("alert " + std::to_string(i) + "\nsecond line");
    EXPECT_EQ(RaiseAlert(texts.back().c_str()), 1);
  }
  EXPECT_EQ(m.Messages(), texts);
  EXPECT_EQ(m.Messages("WS1"), texts);
  EXPECT_EQ(m.Messages("WS2"), texts);
}

TEST_F(AlertsTest, AnsiTextIsWidenedWithoutSignExtension) {
  gConfig.sendToUsers = 0;
  ASSERT_EQ(RaiseAlert("Korvane\xae and \x80"), 1);
  EXPECT_EQ(m.Messages(), std::vector<std::string>{"Korvane\xc2\xae and \xe2\x82\xac"});
}

TEST_F(AlertsTest, TheComputerNameIsKeptUntilForgotten) {
  gConfig.sendToUsers = 0;
  std::ofstream(m.root() + "/sessions", std::ios::app) << "SOMEONE KVTEST\n";   // the old name stays known
  ASSERT_EQ(RaiseAlert("first"), 1);
  ASSERT_TRUE(AlertWaitIdle(10000));
  std::ofstream(m.root() + "/computername") << "RENAMED\n";
  ASSERT_EQ(RaiseAlert("second"), 1);
  AlertForgetComputerName();
  ASSERT_EQ(RaiseAlert("third"), 1);
  EXPECT_EQ(m.Messages("KVTEST"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(m.Messages("RENAMED"), std::vector<std::string>{"third"});
}

TEST_F(AlertsTest, AWorkerSendsToTheUsersOfItsAlertWhileTheListIsReadAgain) {
  gConfig.sendToConsole = 0;
  ASSERT_TRUE(AddAuthorizedUser("ALICE"));
  std::strcpy(OnlineUserName(), "BOB");
  // Holding the mutex keeps the worker from taking its text (this thread
  // may take it again inside RaiseAlert) while the configuration is read
  // again: the list of the alert's time is freed and another takes its
  // place.
  MutexHandle hold = PlatCreateMutex("MesgMutex", true);
  ASSERT_NE(hold, nullptr);
  ASSERT_EQ(RaiseAlert("during the re-read"), 1);
  PlatSleepUnscaled(20);
  FreeConfigLists();
  ASSERT_TRUE(AddAuthorizedUser("CAROL"));
  OnlineUserName()[0] = 0;
  PlatReleaseMutex(hold);
  PlatCloseMutex(hold);
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"WS1", "WS2", "WS3", "WS9"}));
}

}  // namespace
