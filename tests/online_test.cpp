// The online scanning loop against a scripted driver: a control device of
// the test's own that hands out blocks of events and logs the names the
// service gives it, on a test machine whose files the loop really scans.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/ioctl.h"
#include "common/le.h"
#include "engine/status.h"
#include "engine/virus_db.h"
#include "engine/walker.h"
#include "platform/device.h"
#include "platform/files.h"
#include "platform/kernel_host.h"
#include "service/online/online.h"
#include "tests/fixtures/fixtures.h"
#include "tests/fixtures/service_fixtures.h"

namespace {

// The loop's waits of a second take a millisecond here.
const bool kFastClock = [] {
  setenv("KORVANE_TIME_SCALE", "0.001", 1);
  return true;
}();

// One DriveEvent record.
Bytes Record(const std::string& name, const Bytes& sid = Bytes()) {
  Bytes r(304 + sid.size(), 0);
  PutU32(r.data(), (uint32_t)sid.size());
  std::memcpy(&r[4], name.data(), std::min<size_t>(name.size(), 299));
  std::copy(sid.begin(), sid.end(), r.begin() + 304);
  return r;
}

Bytes Sid(uint32_t uid) {
  Bytes sid(64);
  sid.resize(KernelUserSid(uid, sid.data(), (uint32_t)sid.size()));
  return sid;
}

Bytes Block(const std::vector<Bytes>& records) {
  Bytes b;
  for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

// The scripted driver: blocks to hand out, and what the loop told it.
struct Script {
  std::mutex lock;
  std::deque<Bytes> blocks;           // one per read of events; then none
  std::vector<std::string> log;       // "set NAME", "clear"
  bool failReads = false;             // the device stops answering reads
  std::atomic<bool> stop{false};
};
Script* gScript;

uint32_t ScriptControl(void*, uint32_t, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                       uint32_t outLength, uint32_t* transferred) {
  std::lock_guard<std::mutex> g(gScript->lock);
  switch (code) {
    case IOCTL_KORV_READ_EVENTS: {
      if (gScript->failReads) return kStatusInvalidDeviceRequest;
      if (outLength < 8184) return kStatusInvalidParameter;
      if (gScript->blocks.empty()) return kStatusSuccess;
      Bytes b = gScript->blocks.front();
      gScript->blocks.pop_front();
      uint32_t n = (uint32_t)std::min<size_t>(b.size(), outLength);
      std::memcpy(out, b.data(), n);
      *transferred = n;
      return kStatusSuccess;
    }
    case IOCTL_KORV_SET_OPEN_FILE:
      gScript->log.push_back("set " + std::string((const char*)in, strnlen((const char*)in, inLength)));
      return kStatusSuccess;
    case IOCTL_KORV_CLEAR_OPEN_FILE:
      gScript->log.push_back("clear");
      return kStatusSuccess;
    default:
      return kStatusInvalidDeviceRequest;
  }
}

// A command arrives once the loop has named this many files.
size_t gCommandAfterSets = 0;
bool PollForCommand() {
  size_t sets = 0;
  {
    std::lock_guard<std::mutex> g(gScript->lock);
    for (const std::string& l : gScript->log) sets += l.rfind("set ", 0) == 0;
  }
  if (gCommandAfterSets == 0 || sets < gCommandAfterSets) return false;
  commandPending = 1;
  abortRequested = 1;
  return true;
}

void NoBootScan(char) {}

class OnlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = gConfig;
    gConfig.generateReport = 0;
    gConfig.skipDirectories = nullptr;
    gConfig.fileSpecs = nullptr;
    m.AddDrive('A', kDriveRemovable);
    std::string dbHost = m.root() + "/ONLINE.CTL";
    Bytes image = CurableVirusDatabase();
    FILE* f = std::fopen(dbHost.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    const char* failure = nullptr;
    ASSERT_TRUE(LoadVirusDatabaseFrom(HostPathToken(dbHost).c_str(), &failure));
    SetBootSectorScan(NoBootScan);
    SetCommandPoll(PollForCommand);
    ClearStatusOutbox();
    gScript = &script;
    gCommandAfterSets = 0;
    server = PlatCreateDevice("\\\\.\\KvDrv", true);
    ASSERT_NE(server, nullptr);
    serving = std::thread([this] {
      DeviceRoutines routines{nullptr, nullptr, ScriptControl};
      while (!script.stop.load()) PlatServeDevice(server, routines, nullptr, 20);
    });
    driver = PlatOpenDevice("\\\\.\\KvDrv");
    ASSERT_NE(driver, kNoDevice);
    SetOnlineDriver(driver);
  }
  void TearDown() override {
    SetOnlineDriver(kNoDevice);
    if (driver != kNoDevice) PlatCloseDevice(driver);
    script.stop = true;
    if (serving.joinable()) serving.join();
    PlatDeleteDevice(server);
    SetBootSectorScan(nullptr);
    SetCommandPoll(nullptr);
    stopRequested = commandPending = abortRequested = 0;
    OnlineUserName()[0] = 0;
    FreeVirusDatabase();
    FreeConfigLists();
    gConfig = saved;
  }
  void Give(const Bytes& block) {
    std::lock_guard<std::mutex> g(script.lock);
    script.blocks.push_back(block);
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(script.lock);
    return script.log;
  }
  void Program(const std::string& winPath, bool infected = false) {
    Bytes host = MakeComHost(winPath, 300);
    m.Write(winPath, infected ? InfectWithTestVirus(host) : host);
  }
  // The first status record of each file's detection, from the outbox.
  std::vector<StatusLine> Detections() {
    std::vector<StatusLine> found;
    for (const StatusLine& s : StatusOutbox()) {
      if (std::string(s.currentVirus) != kTestVirusName) continue;
      if (found.empty() || std::string(found.back().currentFile) != s.currentFile) found.push_back(s);
    }
    return found;
  }

  TempMachine m;
  Config saved;
  Script script;
  DeviceServerHandle server = nullptr;
  std::thread serving;
  DeviceHandle driver = kNoDevice;
};

TEST_F(OnlineTest, EachRunOfEventsForOneFileIsOneScan) {
  Program("A:\\A.EXE");
  Program("A:\\B.COM");
  const struct {
    std::vector<std::string> names;
    std::vector<std::string> log;
  } kCases[] = {
      {{"A:\\A.EXE", "A:\\A.EXE", "a:\\a.exe", "A:\\A.EXE", "A:\\A.EXE", "A:\\B.COM", "A:\\B.COM"},
       {"set A:\\A.EXE", "clear", "set A:\\B.COM", "clear"}},
      {{"A:\\A.EXE", "A:\\B.COM", "A:\\A.EXE"},
       {"set A:\\A.EXE", "clear", "set A:\\B.COM", "clear", "set A:\\A.EXE", "clear"}},
      {{}, {}},
  };
  for (const auto& c : kCases) {
    script.log.clear();
    std::vector<Bytes> records;
    for (const std::string& n : c.names) records.push_back(Record(n, Sid(65534)));
    if (!records.empty()) Give(Block(records));
    EXPECT_TRUE(OnlinePoll());
    EXPECT_EQ(Log(), c.log);
  }
  EXPECT_TRUE(OnlinePoll()) << "an empty read scans nothing";
  EXPECT_TRUE(Log().empty());
}

TEST_F(OnlineTest, TheRunsUserIsTheFirstThatItsRecordsName) {
  Program("A:\\SICK.COM", true);
  Program("A:\\ILL.COM", true);
  // The run's first record has no SID, its second names the user; a SID of
  // no user of this machine names nobody.
  Bytes foreign = Sid(1000);
  foreign[12] ^= 0xFF;
  Give(Block({Record("A:\\SICK.COM"), Record("A:\\SICK.COM", Sid(65534)), Record("A:\\ILL.COM", foreign)}));
  EXPECT_TRUE(OnlinePoll());
  std::vector<StatusLine> found = Detections();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_STREQ(found[0].currentFile, "A:\\SICK.COM");
  EXPECT_STREQ(found[0].currentUser, "nobody");
  EXPECT_STREQ(found[1].currentFile, "A:\\ILL.COM");
  EXPECT_STREQ(found[1].currentUser, "System") << "no user";
  EXPECT_EQ(m.Read("A:\\SICK.COM"), MakeComHost("A:\\SICK.COM", 300)) << "cleaned";
}

TEST_F(OnlineTest, ACommandDuringTheFirstScanEndsThePoll) {
  Program("A:\\A.EXE");
  Program("A:\\B.COM");
  gCommandAfterSets = 1;
  Give(Block({Record("A:\\A.EXE"), Record("A:\\B.COM"), Record("A:\\A.EXE")}));
  EXPECT_TRUE(OnlinePoll());
  EXPECT_EQ(Log(), (std::vector<std::string>{"set A:\\A.EXE", "clear"}));
  EXPECT_EQ(commandPending.load(), 1);
  // A stop before the poll ends it before any scan.
  commandPending = abortRequested = 0;
  gCommandAfterSets = 0;
  script.log.clear();
  stopRequested = 1;
  Give(Block({Record("A:\\A.EXE")}));
  EXPECT_TRUE(OnlinePoll());
  EXPECT_TRUE(Log().empty());
}

TEST_F(OnlineTest, BadBlocksEndThePollWithoutReadingPastThem) {
  Program("A:\\A.EXE");
  Program("A:\\B.COM");
  // A record whose SID runs past the block ends it; the records before are
  // scanned.
  Bytes truncated = Record("A:\\B.COM", Sid(65534));
  PutU32(truncated.data(), 4000);
  Give(Block({Record("A:\\A.EXE"), truncated}));
  EXPECT_TRUE(OnlinePoll());
  EXPECT_EQ(Log(), (std::vector<std::string>{"set A:\\A.EXE", "clear"}));
  // A SID whose count of sub-authorities does not fit its length is not
  // looked up.
  script.log.clear();
  Bytes shortSid = Sid(65534);
  shortSid.resize(12);
  Give(Block({Record("A:\\A.EXE", shortSid)}));
  EXPECT_TRUE(OnlinePoll());
  EXPECT_EQ(Log().size(), 2u);
  EXPECT_EQ(OnlineUserName()[0], 0);
  // A block longer than any the driver hands out is not believed.
  script.log.clear();
  Bytes huge;
  while (huge.size() <= kEventBlockMax) {
    Bytes r = Record("A:\\A.EXE");
    huge.insert(huge.end(), r.begin(), r.end());
  }
  Give(huge);
  EXPECT_TRUE(OnlinePoll());
  EXPECT_TRUE(Log().empty());
  // A name that fills its field is taken as its first 299 characters.
  script.log.clear();
  Bytes full = Record("A:\\" + std::string(297, 'N'));
  std::memset(&full[4], 'N', 300);
  full[4] = 'A';
  full[5] = ':';
  full[6] = '\\';
  Give(full);
  EXPECT_TRUE(OnlinePoll());
  ASSERT_EQ(Log().size(), 2u);
  EXPECT_EQ(Log()[0].size(), 4u + 299u);
}

TEST_F(OnlineTest, ADriverThatStopsAnsweringFailsThePoll) {
  script.failReads = true;
  EXPECT_FALSE(OnlinePoll());
  script.failReads = false;
  SetOnlineDriver(kNoDevice);
  EXPECT_FALSE(OnlinePoll());
  SetOnlineDriver(driver);
  EXPECT_TRUE(OnlinePoll());
}

}  // namespace
