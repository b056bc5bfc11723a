// KvDrv through the kernel layer, request by request: the control device
// and its codes, the event store's blocks, hooking drives, the names of
// opened files, the opener's SID, fast I/O and the count of requests at
// the file systems. Requests are made the way the driver host makes them
// (kernel_host.h), on the test's own thread.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ioctl.h"
#include "common/le.h"
#include "ctldrv/kvdrv.h"
#include "platform/kernel_host.h"
#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMaskC = 1u << 2, kMaskD = 1u << 3, kMaskQ = 1u << 16;

struct Event {
  std::string name;
  Bytes sid;
};

// Parses the records of one read; a record that runs past the bytes read
// fails the test.
std::vector<Event> ParseEvents(const Bytes& block) {
  std::vector<Event> events;
  size_t at = 0;
  while (at < block.size()) {
    EXPECT_GE(block.size() - at, kEventHeaderSize) << "a whole header at " << at;
    if (block.size() - at < kEventHeaderSize) break;
    uint32_t n = GetU32(&block[at]);
    EXPECT_LE(at + kEventHeaderSize + n, block.size()) << "a whole SID at " << at;
    if (at + kEventHeaderSize + n > block.size()) break;
    const char* name = (const char*)&block[at + 4];
    Event e{std::string(name, strnlen(name, kEventNameMax)), Bytes(&block[at + kEventHeaderSize],
                                                                   &block[at + kEventHeaderSize] + n)};
    for (size_t i = e.name.size(); i < kEventNameMax; i++) EXPECT_EQ(name[i], 0) << "padding of " << e.name;
    events.push_back(e);
    at += kEventHeaderSize + n;
  }
  return events;
}

Bytes UserSid(uint32_t uid) {
  Bytes sid(64);
  sid.resize(KernelUserSid(uid, sid.data(), (uint32_t)sid.size()));
  return sid;
}

std::string ComName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "\\F%04d.COM", i);
  return name;
}

class KvDrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cDir = m.AddDrive('C');
    ASSERT_EQ(KernelLoadDriver(DriverEntry, "KvDrv", &driver), STATUS_SUCCESS);
    ASSERT_EQ(KernelOpenDevice("\\\\.\\KvDrv", &control), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (control) KernelCloseDevice(control);
    if (driver) KernelUnloadDriver(driver);
    KernelPoolFail(0, 0);
    KernelSetBuildNumber(0);
    KernelSetFileSystemBehaviour(FileSystemBehaviour{});
    EXPECT_EQ(KernelPoolOutstanding(), 0) << "the driver freed all its pool memory";
  }

  NTSTATUS Ioctl(uint32_t code, const void* in = nullptr, uint32_t inLength = 0, uint32_t outLength = kIoctlOutputSize,
                 uint32_t* returned = nullptr, Bytes* out = nullptr) {
    Bytes buffer(outLength);
    uint32_t got = 0;
    NTSTATUS s = KernelDeviceIoControl(control, code, in, inLength, outLength ? buffer.data() : nullptr, outLength, &got);
    if (returned) *returned = got;
    if (out) *out = Bytes(buffer.begin(), buffer.begin() + got);
    return s;
  }
  uint32_t Hook(uint32_t mask) {
    Bytes out;
    EXPECT_EQ(Ioctl(IOCTL_KORV_HOOK_DRIVES, &mask, 4, kIoctlOutputSize, nullptr, &out), STATUS_SUCCESS);
    return out.size() == 4 ? GetU32(out.data()) : 0xFFFFFFFFu;
  }
  void StartRecording(uint32_t mask = kMaskC) {
    ASSERT_EQ(Hook(mask), mask);
    ASSERT_EQ(Ioctl(IOCTL_KORV_RESET_FILTER), STATUS_SUCCESS);
    ASSERT_EQ(Ioctl(IOCTL_KORV_FILTER_ON), STATUS_SUCCESS);
  }
  // One read of events: its bytes.
  Bytes ReadBlock() {
    Bytes out;
    uint32_t got = 0;
    EXPECT_EQ(Ioctl(IOCTL_KORV_READ_EVENTS, nullptr, 0, kStoreRecordBytes, &got, &out), STATUS_SUCCESS);
    return out;
  }
  // Every event, reading until a read returns nothing.
  std::vector<Event> ReadAll() {
    std::vector<Event> all;
    for (Bytes b = ReadBlock(); !b.empty(); b = ReadBlock())
      for (const Event& e : ParseEvents(b)) all.push_back(e);
    return all;
  }
  FILE_OBJECT* Open(const std::string& name, int64_t uid = 1000, FILE_OBJECT* related = nullptr, char letter = 'C') {
    FILE_OBJECT* f = nullptr;
    KernelRequester who;
    who.processUid = uid;
    EXPECT_EQ(KernelCreateFile(KernelDriveVolume(letter), name.c_str(), related, who, &f), STATUS_SUCCESS) << name;
    return f;
  }
  void Close(FILE_OBJECT* f) { KernelCloseFile(f, KernelRequester{}); }
  void OpenClose(const std::string& name, int64_t uid = 1000) { Close(Open(name, uid)); }
  DEVICE_OBJECT* Top(char letter) { return IoGetAttachedDevice(KernelDriveVolume(letter)); }

  TempMachine m;
  std::string cDir;
  DRIVER_OBJECT* driver = nullptr;
  FILE_OBJECT* control = nullptr;
};

// ---------------------------------------------------------------------------
// The event store

TEST_F(KvDrvTest, BlocksAreReadOldestFirstAndATwentyEightByteSidMakesTwentyFourEventsABlock) {
  StartRecording();
  const int events = 3 * 24 + 5;
  for (int i = 0; i < events; i++) OpenClose(ComName(i));
  const Bytes sid = UserSid(1000);
  ASSERT_EQ(sid.size(), 28u);
  int next = 0;
  for (size_t expected : {24u, 24u, 24u, 5u}) {
    Bytes block = ReadBlock();
    EXPECT_EQ(block.size(), expected * (kEventHeaderSize + 28)) << "block of " << expected;
    for (const Event& e : ParseEvents(block)) {
      EXPECT_EQ(e.name, "C:" + ComName(next++));
      EXPECT_EQ(e.sid, sid);
    }
  }
  EXPECT_EQ(next, events);
  EXPECT_TRUE(ReadBlock().empty()) << "a fifth read finds nothing";
}

TEST_F(KvDrvTest, AFullStoreKeepsItsOlderBlocksAndDiscardsTheNewest) {
  StartRecording();
  // 121 full blocks, a full current block, then 10 more events: the full
  // current block is discarded to make room for them.
  const int kept = (MaxStore - 1) * 24, discarded = 24, late = 10;
  for (int i = 0; i < kept + discarded + late; i++) OpenClose(ComName(i % 10000));
  std::vector<Bytes> blocks;
  for (Bytes b = ReadBlock(); !b.empty(); b = ReadBlock()) blocks.push_back(b);
  ASSERT_EQ(blocks.size(), (size_t)MaxStore);
  std::vector<Event> last = ParseEvents(blocks.back());
  ASSERT_EQ(last.size(), (size_t)late);
  EXPECT_EQ(last.front().name, "C:" + ComName(kept + discarded));
  EXPECT_EQ(ParseEvents(blocks[MaxStore - 2]).back().name, "C:" + ComName(kept - 1));
}

TEST_F(KvDrvTest, AFailedAllocationDropsOnlyWhatItWouldHaveHeld) {
  StartRecording();
  // A block cannot be added: the full block's records make room for the
  // new event (its name's pattern copy is the one allocation before).
  for (int i = 0; i < 24; i++) OpenClose(ComName(i));
  FILE_OBJECT* f = Open(ComName(24));
  KernelPoolFail(1, 1);
  Close(f);
  KernelPoolFail(0, 0);
  std::vector<Event> events = ReadAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "C:" + ComName(24));

  // A read that cannot have a new block hands the only block's records out
  // instead of losing them.
  for (int i = 0; i < 5; i++) OpenClose(ComName(i));
  KernelPoolFail(0, 1);
  Bytes block = ReadBlock();
  KernelPoolFail(0, 0);
  EXPECT_EQ(ParseEvents(block).size(), 5u);
  EXPECT_TRUE(ReadBlock().empty());
  OpenClose(ComName(7));
  ASSERT_EQ(ReadAll().size(), 1u) << "the store goes on";

  // Without memory for the opener's SID the event is recorded without one;
  // without memory for the name's upper-cased copy, nothing matches.
  KernelPoolFail(0, 1);
  f = Open("\\NOSID.EXE");
  KernelPoolFail(0, 0);
  Close(f);
  events = ReadAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].sid.empty());
  f = Open("\\NOCOPY.EXE");
  KernelPoolFail(0, 100);
  Close(f);
  KernelPoolFail(0, 0);
  EXPECT_TRUE(ReadAll().empty());
}

TEST_F(KvDrvTest, ClosingTheControlDeviceEmptiesTheStoreAndItIsExclusive) {
  StartRecording();
  for (int i = 0; i < 30; i++) OpenClose(ComName(i));
  FILE_OBJECT* second = nullptr;
  EXPECT_EQ(KernelOpenDevice("\\\\.\\KvDrv", &second), STATUS_ACCESS_DENIED);
  KernelCloseDevice(control);
  control = nullptr;
  ASSERT_EQ(KernelOpenDevice("\\\\.\\KvDrv", &control), STATUS_SUCCESS);
  EXPECT_TRUE(ReadAll().empty());
  OpenClose(ComName(1));
  EXPECT_EQ(ReadAll().size(), 1u) << "the hooks and the filter stay";
}

TEST_F(KvDrvTest, ClearStoreEmptiesEveryBlock) {
  StartRecording();
  for (int i = 0; i < 60; i++) OpenClose(ComName(i));
  uint32_t mask = kMaskC;
  ASSERT_EQ(Ioctl(IOCTL_KORV_CLEAR_STORE, &mask, 4), STATUS_SUCCESS);
  EXPECT_TRUE(ReadAll().empty());
  for (int i = 0; i < 30; i++) OpenClose(ComName(i));
  EXPECT_EQ(ReadAll().size(), 30u);
}

// ---------------------------------------------------------------------------
// Control codes

TEST_F(KvDrvTest, WrongBuffersAndUnknownCodesAreRefusedAndChangeNothing) {
  m.AddDrive('D');
  StartRecording();
  OpenClose("\\KEEP.EXE");
  // Were a refused hook carried out, it would unhook C: and hook D:.
  uint32_t mask = kMaskD;
  const struct {
    const char* what;
    uint32_t code;
    uint32_t inLength;
    uint32_t outLength;
    NTSTATUS status;
  } kCases[] = {
      {"a read one byte short", IOCTL_KORV_READ_EVENTS, 0, kStoreRecordBytes - 1, STATUS_INVALID_PARAMETER},
      {"a read without a buffer", IOCTL_KORV_READ_EVENTS, 0, 0, STATUS_INVALID_PARAMETER},
      {"a hook with 3 input bytes", IOCTL_KORV_HOOK_DRIVES, 3, kIoctlOutputSize, STATUS_INVALID_PARAMETER},
      {"a hook with 5 input bytes", IOCTL_KORV_HOOK_DRIVES, 5, kIoctlOutputSize, STATUS_INVALID_PARAMETER},
      {"a hook with 3 output bytes", IOCTL_KORV_HOOK_DRIVES, 4, 3, STATUS_INVALID_PARAMETER},
      {"function 2, buffered", 0x83000008u, 0, kStoreRecordBytes, STATUS_INVALID_DEVICE_REQUEST},
      {"function 9", 0x83000024u, 0, kIoctlOutputSize, STATUS_INVALID_DEVICE_REQUEST},
      {"another device type", 0x00220000u, 0, kIoctlOutputSize, STATUS_INVALID_DEVICE_REQUEST},
  };
  uint8_t in[8] = {};
  std::memcpy(in, &mask, 4);
  for (const auto& c : kCases) {
    uint32_t returned = 99;
    EXPECT_EQ(Ioctl(c.code, in, c.inLength, c.outLength, &returned), c.status) << c.what;
    EXPECT_EQ(returned, 0u) << c.what;
  }
  EXPECT_NE(Top('C'), KernelDriveVolume('C')) << "C: is still hooked";
  EXPECT_EQ(Top('D'), KernelDriveVolume('D')) << "D: was not hooked";
  std::vector<Event> events = ReadAll();
  ASSERT_EQ(events.size(), 1u) << "the store is as it was";
  EXPECT_EQ(events[0].name, "C:\\KEEP.EXE");
}

TEST_F(KvDrvTest, OpenFileNameSuppressesItsEventsInAnyCase) {
  StartRecording();
  const char* scanning = "c:\\dos\\FORMAT.com";
  ASSERT_EQ(Ioctl(IOCTL_KORV_SET_OPEN_FILE, scanning, (uint32_t)std::strlen(scanning) + 1), STATUS_SUCCESS);
  OpenClose("\\DOS\\FORMAT.COM");
  OpenClose("\\DOS\\format.com");
  OpenClose("\\DOS\\FORMAT.EXE");
  std::vector<Event> events = ReadAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "C:\\DOS\\FORMAT.EXE");
  // A name without its terminator is taken as far as its bytes go.
  ASSERT_EQ(Ioctl(IOCTL_KORV_SET_OPEN_FILE, "C:\\A.COMXYZ", 8), STATUS_SUCCESS);
  OpenClose("\\A.COM");
  EXPECT_TRUE(ReadAll().empty());
  ASSERT_EQ(Ioctl(IOCTL_KORV_CLEAR_OPEN_FILE), STATUS_SUCCESS);
  OpenClose("\\DOS\\FORMAT.COM");
  EXPECT_EQ(ReadAll().size(), 1u);
}

TEST_F(KvDrvTest, OnlyWatchedNamesAreRecordedAndOnlyWhileTheFilterIsOn) {
  StartRecording();
  for (const char* n : {"\\TOOLS\\EDIT.COM", "\\TOOLS\\README.TXT", "\\A.COM.BAK", "\\FORMAT.COMX", "\\G.exe",
                        "\\OV.OVL", "\\OV.OVR", "\\W.DOC", "\\W.dot", "\\COM"})
    OpenClose(n);
  std::vector<std::string> names;
  for (const Event& e : ReadAll()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C:\\TOOLS\\EDIT.COM", "C:\\G.exe", "C:\\OV.OVL", "C:\\OV.OVR",
                                             "C:\\W.DOC", "C:\\W.dot"}));
  ASSERT_EQ(Ioctl(IOCTL_KORV_FILTER_OFF), STATUS_SUCCESS);
  OpenClose("\\OFF.COM");
  EXPECT_TRUE(ReadAll().empty());
  // Opened while the filter was off, closed after it came on: recorded,
  // with the name built at the close and no SID.
  FILE_OBJECT* f = Open("\\LATE.EXE");
  ASSERT_EQ(Ioctl(IOCTL_KORV_FILTER_ON), STATUS_SUCCESS);
  Close(f);
  std::vector<Event> events = ReadAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "C:\\LATE.EXE");
  EXPECT_TRUE(events[0].sid.empty());
}

TEST_F(KvDrvTest, TheOpenersSidIsTheThreadsTokenThenTheProcesss) {
  StartRecording();
  const struct {
    int64_t processUid, threadUid;
    Bytes sid;
  } kCases[] = {
      {1000, -1, UserSid(1000)},
      {1000, 4242, UserSid(4242)},   // a thread that impersonates another user
      {-1, -1, Bytes()},             // no token: recorded without a SID
  };
  for (const auto& c : kCases) {
    FILE_OBJECT* f = nullptr;
    KernelRequester who{c.processUid, c.threadUid};
    ASSERT_EQ(KernelCreateFile(KernelDriveVolume('C'), "\\WHO.COM", nullptr, who, &f), STATUS_SUCCESS);
    Close(f);
    std::vector<Event> events = ReadAll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sid, c.sid) << c.processUid << "/" << c.threadUid;
  }
}

TEST_F(KvDrvTest, InformationRequestsRecordAndFastQueriesDoNot) {
  StartRecording();
  m.Write("C:\\WINWORD\\LETTER.DOC", Bytes(100, 1));
  FILE_OBJECT* f = Open("\\WINWORD\\LETTER.DOC", 1000);
  FILE_BASIC_INFORMATION basic{};
  IO_STATUS_BLOCK status{};
  EXPECT_TRUE(KernelFastQueryBasicInfo(f, &basic, &status)) << "answered by the file system below";
  EXPECT_EQ(basic.FileAttributes, 0x80u);
  EXPECT_TRUE(ReadAll().empty());
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(KernelFileRequest(f, i == 2 ? IRP_MJ_SET_INFORMATION : IRP_MJ_QUERY_INFORMATION, FileBasicInformation,
                                KernelRequester{}),
              STATUS_SUCCESS);
  EXPECT_EQ(KernelFileRequest(f, IRP_MJ_READ, 0, KernelRequester{}), STATUS_SUCCESS);
  std::vector<Event> events = ReadAll();
  ASSERT_EQ(events.size(), 3u);
  for (const Event& e : events) {
    EXPECT_EQ(e.name, "C:\\WINWORD\\LETTER.DOC");
    EXPECT_EQ(e.sid, UserSid(1000)) << "the opener's, from the open";
  }
  Close(f);
  EXPECT_EQ(ReadAll().size(), 1u);
}

// ---------------------------------------------------------------------------
// Hooking drives

TEST_F(KvDrvTest, TwoLettersOfOneDirectoryShareOneHookAndOneGroup) {
  MapDrive('D', kDriveFixed, cDir);
  DEVICE_OBJECT* volume = KernelDriveVolume('C');
  ASSERT_EQ(KernelDriveVolume('D'), volume) << "one file system";
  EXPECT_EQ(Hook(kMaskC | kMaskD | kMaskQ), kMaskC | kMaskD) << "Q: is no drive";
  DEVICE_OBJECT* hook = Top('C');
  ASSERT_NE(hook, volume);
  EXPECT_EQ(hook->AttachedTo, volume);
  EXPECT_EQ(hook->AttachedDevice, nullptr) << "one hook device";
  EXPECT_EQ(hook->DeviceType, volume->DeviceType);
  EXPECT_EQ(hook->Flags & DO_DEVICE_INITIALIZING, 0u);
  // Unhooking either letter unhooks both.
  EXPECT_EQ(Hook(kMaskC), 0u);
  EXPECT_EQ(Top('C'), volume);
  // Hooking one letter again hooks its group.
  EXPECT_EQ(Hook(kMaskD), kMaskC | kMaskD);
  EXPECT_NE(Top('C'), volume);
  ASSERT_EQ(Ioctl(IOCTL_KORV_FILTER_ON), STATUS_SUCCESS);
  OpenClose("\\SHARED.EXE");
  std::vector<Event> events = ReadAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name.substr(1), ":\\SHARED.EXE");
}

TEST_F(KvDrvTest, TheAnsweredMaskNamesOnlyLettersThatWereHooked) {
  // Bits 26 to 31 name no letter: they are never answered as hooked.
  const struct {
    uint32_t asked, answered;
  } kCases[] = {
      {kMaskC | 1u << 26, kMaskC},
      {0xFFFFFFFFu, kMaskC},
      {0xFC000000u, 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(Hook(c.asked), c.answered) << std::hex << c.asked;
}

TEST_F(KvDrvTest, AFileSystemThatGoesAwayTakesItsHookAlong) {
  StartRecording();
  KernelDismountVolume(KernelDriveVolume('C'));
  // The letter can be hooked again on the file system's new device.
  EXPECT_EQ(Hook(kMaskC), kMaskC);
  EXPECT_NE(Top('C'), KernelDriveVolume('C'));
  OpenClose("\\AGAIN.COM");
  EXPECT_EQ(ReadAll().size(), 1u);
}

// ---------------------------------------------------------------------------
// Names

class KvDrvNameTest : public KvDrvTest {
 protected:
  // The full name the driver builds for a file object of drive `letter`.
  std::string NameOf(FILE_OBJECT* f, char letter = 'C') {
    HookExtension extension{nullptr, (uint32_t)letter};
    char name[kEventNameSize];
    std::memset(name, 'x', sizeof name);
    SidInfo sid{nullptr, 0};
    KorvGetFullPath(f, &extension, name, &sid);
    return std::string(name, strnlen(name, kEventNameSize));
  }
};

TEST_F(KvDrvNameTest, RelativeOpensVolumeOpensAndUnreadableNames) {
  StartRecording();
  m.AddDrive('D');
  FILE_OBJECT* dos = Open("\\DOS");
  FILE_OBJECT* root = Open("\\");
  FILE_OBJECT* sub = Open("UTIL", 1000, dos);
  const struct {
    const char* name;
    FILE_OBJECT* related;
    const char* expected;
  } kCases[] = {
      {"FORMAT.COM", dos, "C:\\DOS\\FORMAT.COM"},
      {"EDIT.COM", sub, "C:\\DOS\\UTIL\\EDIT.COM"},
      {"A.COM", root, "C:\\A.COM"},
      {"\\GAMES\\PLAY.EXE", dos, "C:\\GAMES\\PLAY.EXE"},   // a name from the root ignores the related object
      {"\\C:\\OWN.COM", nullptr, "C:\\OWN.COM"},            // a name that carried its drive prefix
  };
  for (const auto& c : kCases) {
    FILE_OBJECT* f = Open(c.name, 1000, c.related);
    EXPECT_EQ(NameOf(f), c.expected) << c.name;
    Close(f);
  }
  // A direct open of a volume.
  FILE_OBJECT* volume = Open("", 1000, nullptr, 'D');
  EXPECT_EQ(NameOf(volume, 'D'), "D: DASD");
  Close(volume);
  // A name that cannot be read.
  FILE_OBJECT* bad = KernelAdoptFile(KernelDriveVolume('C'), "\\BAD.COM");
  bad->FileName.Length = 7;
  EXPECT_EQ(NameOf(bad), "C: ???");
  bad->FileName.Length = 16;
  Close(bad);
  // A name longer than a record holds is cut, and its event no longer
  // matches a watched pattern.
  std::string deep = "\\" + std::string(200, 'A') + "\\" + std::string(200, 'B') + ".COM";
  FILE_OBJECT* longName = Open(deep);
  EXPECT_EQ(NameOf(longName), ("C:" + deep).substr(0, kEventNameMax));
  Close(longName);
  Close(sub);
  Close(root);
  Close(dos);
  std::vector<Event> events = ReadAll();
  std::vector<std::string> names;
  for (const Event& e : events) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C:\\DOS\\FORMAT.COM", "C:\\DOS\\UTIL\\EDIT.COM", "C:\\A.COM",
                                             "C:\\GAMES\\PLAY.EXE", "C:\\OWN.COM", "C:\\BAD.COM"}));
}

// Two requests that miss the cache for one file object at the same time
// both insert it; its close must drop both entries, or the one left
// behind names whatever file object next has that address.
TEST_F(KvDrvTest, ACloseDropsEveryCacheEntryOfItsFileObject) {
  FILE_OBJECT* f = KernelAdoptFile(KernelDriveVolume('C'), "\\TWICE.COM");
  HashInsert(f, "C:\\FIRST.COM", SidInfo{nullptr, 0});
  HashInsert(f, "C:\\SECOND.COM", SidInfo{nullptr, 0});
  KorvFreeHashEntry(f);
  char name[kEventNameSize];
  SidInfo sid{nullptr, 0};
  EXPECT_FALSE(HashLookup(f, name, &sid));
  Close(f);
}

// ---------------------------------------------------------------------------
// Requests at the file systems

TEST_F(KvDrvTest, CompletionIsCountedOnSuccessErrorAndCancel) {
  StartRecording();
  uint32_t outstanding = 0;
  FILE_OBJECT* f = Open("\\HELD.COM");
  FileSystemBehaviour hold;
  hold.pend = true;
  const struct {
    NTSTATUS status;
    bool cancelled;
  } kCases[] = {{STATUS_SUCCESS, false}, {STATUS_ACCESS_DENIED, false}, {STATUS_CANCELLED, true}};
  for (const auto& c : kCases) {
    KernelSetFileSystemBehaviour(hold);
    EXPECT_EQ(KernelFileRequest(f, IRP_MJ_READ, 0, KernelRequester{}), STATUS_PENDING);
    EXPECT_EQ(KernelFileRequest(f, IRP_MJ_WRITE, 0, KernelRequester{}), STATUS_PENDING);
    KernelSetFileSystemBehaviour(FileSystemBehaviour{});
    // Held at the file system: prepare-unload reports them and unhooks
    // nothing.
    ASSERT_EQ(Ioctl(IOCTL_KORV_PREPARE_UNLOAD, nullptr, 0, kIoctlOutputSize, &outstanding), STATUS_SUCCESS);
    EXPECT_EQ(outstanding, 2u);
    EXPECT_NE(Top('C'), KernelDriveVolume('C'));
    EXPECT_EQ(KernelCompleteHeldRequests(c.status, c.cancelled), 2);
  }
  Close(f);
  // None is outstanding now: counting stops and every drive is unhooked.
  ASSERT_EQ(Ioctl(IOCTL_KORV_PREPARE_UNLOAD, nullptr, 0, kIoctlOutputSize, &outstanding), STATUS_SUCCESS);
  EXPECT_EQ(outstanding, 0u);
  EXPECT_EQ(Top('C'), KernelDriveVolume('C'));
  // Hooked again, requests pass without being counted.
  EXPECT_EQ(Hook(kMaskC), kMaskC);
  f = Open("\\HELD.COM");
  KernelSetFileSystemBehaviour(hold);
  EXPECT_EQ(KernelFileRequest(f, IRP_MJ_READ, 0, KernelRequester{}), STATUS_PENDING);
  KernelSetFileSystemBehaviour(FileSystemBehaviour{});
  ASSERT_EQ(Ioctl(IOCTL_KORV_PREPARE_UNLOAD, nullptr, 0, kIoctlOutputSize, &outstanding), STATUS_SUCCESS);
  EXPECT_EQ(outstanding, 0u);
  EXPECT_EQ(KernelCompleteHeldRequests(STATUS_SUCCESS, false), 1);
  Close(f);
}

// ---------------------------------------------------------------------------
// Load and unload

TEST_F(KvDrvTest, ManyOpensOfTheControlDeviceNeverStopTheRecording) {
  StartRecording();
  for (int i = 0; i < 300; i++) {
    KernelCloseDevice(control);
    ASSERT_EQ(KernelOpenDevice("\\\\.\\KvDrv", &control), STATUS_SUCCESS);
  }
  OpenClose("\\STILL.COM");
  EXPECT_EQ(ReadAll().size(), 1u);
}

TEST_F(KvDrvTest, TheFastIoTableFitsTheSystemsBuild) {
  EXPECT_EQ(FastIOHook.SizeOfFastIoDispatch, sizeof(FAST_IO_DISPATCH));
  KernelCloseDevice(control);
  control = nullptr;
  KernelUnloadDriver(driver);
  KernelSetBuildNumber(1057);
  ASSERT_EQ(KernelLoadDriver(DriverEntry, "KvDrv", &driver), STATUS_SUCCESS);
  EXPECT_EQ(FastIOHook.SizeOfFastIoDispatch, offsetof(FAST_IO_DISPATCH, FastIoDetachDevice) + sizeof(void*));
  // The device control routine is within the older table: the control
  // codes still work.
  ASSERT_EQ(KernelOpenDevice("\\\\.\\KvDrv", &control), STATUS_SUCCESS);
  EXPECT_EQ(Hook(kMaskC), kMaskC);
}

TEST_F(KvDrvTest, AFailedLoadLeavesNothingBehind) {
  KernelCloseDevice(control);
  control = nullptr;
  KernelUnloadDriver(driver);
  driver = nullptr;
  // No memory for the first block.
  KernelPoolFail(0, 1);
  EXPECT_EQ(KernelLoadDriver(DriverEntry, "KvDrv", &driver), STATUS_INSUFFICIENT_RESOURCES);
  KernelPoolFail(0, 0);
  FILE_OBJECT* f = nullptr;
  EXPECT_EQ(KernelOpenDevice("\\\\.\\KvDrv", &f), STATUS_OBJECT_NAME_NOT_FOUND);
  // The link's name is taken.
  char16_t linkName[] = u"\\DosDevices\\KvDrv", target[] = u"\\Device\\Elsewhere";
  UNICODE_STRING link, to;
  RtlInitUnicodeString(&link, linkName);
  RtlInitUnicodeString(&to, target);
  ASSERT_EQ(IoCreateSymbolicLink(&link, &to), STATUS_SUCCESS);
  EXPECT_EQ(KernelLoadDriver(DriverEntry, "KvDrv", &driver), STATUS_OBJECT_NAME_COLLISION);
  IoDeleteSymbolicLink(&link);
  ASSERT_EQ(KernelLoadDriver(DriverEntry, "KvDrv", &driver), STATUS_SUCCESS);
  ASSERT_EQ(KernelOpenDevice("\\\\.\\KvDrv", &control), STATUS_SUCCESS);
}

TEST_F(KvDrvTest, UnloadingWithDrivesHookedUnhooksThem) {
  StartRecording();
  FILE_OBJECT* f = Open("\\OPEN.COM");
  KernelCloseDevice(control);
  control = nullptr;
  KernelUnloadDriver(driver);
  driver = nullptr;
  EXPECT_EQ(Top('C'), KernelDriveVolume('C'));
  Close(f);   // reaches the file system directly now
}

}  // namespace
