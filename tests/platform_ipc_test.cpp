// The platform's services between threads and processes: threads and named
// mutexes, named pipes, device I/O control, the event log and LAN Manager
// messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/le.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/lanman.h"
#include "platform/pipes.h"
#include "platform/threads.h"
#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so the event
// log and spool checks compare against "" rather than failing here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates any missing parent directories first, because the ofstream would otherwise fail without
// reporting it and the test would see no file at all.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs fn in a child process as the unprivileged user "nobody"; its
// result, or -1 when that is not possible here (not root, no such user).
int AsNobody(const std::function<int()>& fn) {
  // Returns -1 before forking when the process is not root or there is no user "nobody", which is
  // the signal PipeTest uses to skip.
  struct passwd* pw = getpwnam("nobody");
  if (geteuid() != 0 || !pw) return -1;
  pid_t child = fork();
  if (child == 0) {
    // Supplementary groups and the group are dropped before the user id, because once setuid
    // succeeds the process no longer has the privilege to change groups; any failure exits with
    // 100 so it cannot be mistaken for a result of fn.
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(100);
    // Uses _exit so the child runs no atexit handlers and does not flush stdio buffers it shares
    // with the parent; only the low 8 bits of fn's result reach the parent.
    _exit(fn());
  }
  int how = 0;
  waitpid(child, &how, 0);
  // A child ended by a signal reports 101, which is distinct from -1, from 100, and from the 0 to
  // 3 that fn returns in the pipe test.
  return WIFEXITED(how) ? WEXITSTATUS(how) : 101;
}

// ---------------------------------------------------------------------------
// Threads and named mutexes

uint32_t ReturnArgument(void* p) { return (uint32_t)(uintptr_t)p; }

TEST(Threads, WaitGivesTheResultAndAClosedHandleLetsTheThreadRun) {
  // The integer 42 travels through the void* argument, and ReturnArgument hands it back as the
  // thread's exit code, which PlatWaitThread stores in code.
  ThreadHandle t = PlatCreateThread(ReturnArgument, (void*)(uintptr_t)42);
  ASSERT_NE(t, nullptr);
  uint32_t code = 0;
  EXPECT_TRUE(PlatWaitThread(t, kWaitInfinite, &code));
  EXPECT_EQ(code, 42u);
  PlatCloseThread(t);

  // These are static because the thread routine is a lambda without captures, which can still
  // reach objects with static storage.
  static std::atomic<int> released{0}, finished{0};
  ThreadHandle slow = PlatCreateThread(
      [](void*) -> uint32_t {
        while (!released) PlatSleepUnscaled(1);
        finished = 1;
        return 0;
      },
      nullptr);
  ASSERT_NE(slow, nullptr);
  // The thread spins until released is set, so a 20 ms wait must time out.
  EXPECT_FALSE(PlatWaitThread(slow, 20));
  PlatCloseThread(slow);   // the thread runs on
  released = 1;
  // Waits at most about 2000 one-millisecond sleeps for the thread to finish after its handle has
  // been closed.
  for (int i = 0; i < 2000 && !finished; i++) PlatSleepUnscaled(1);
  EXPECT_EQ(finished.load(), 1);
}

TEST(Threads, NamedMutexIsFoundByNameAndOwnedByOneThread) {
  // Before anything has been created, opening the name fails with file-not-found.
  EXPECT_EQ(PlatOpenMutex("TestMutex"), nullptr);
  EXPECT_EQ(PlatGetLastError(), kErrorFileNotFound);
  MutexHandle a = PlatCreateMutex("TestMutex", false);
  ASSERT_NE(a, nullptr);
  MutexHandle b = PlatOpenMutex("TestMutex");
  ASSERT_NE(b, nullptr);
  // Creating an existing name still returns a handle to the same mutex, but records
  // already-exists; c is used below as a third handle to it.
  MutexHandle c = PlatCreateMutex("TestMutex", false);
  EXPECT_EQ(PlatGetLastError(), kErrorAlreadyExists);

  ASSERT_TRUE(PlatWaitMutex(a, kWaitInfinite));
  // Owning the mutex is recursive across handles: the owner takes it a second time without
  // waiting, so two releases are needed.
  EXPECT_TRUE(PlatWaitMutex(b, 0));   // the owner may take it again
  std::atomic<int> got{-1}, released{-1};
  std::thread other([&] {
    // The mutex is held by the test thread, so this 30 ms wait times out, and the release that
    // follows fails because this thread is not the owner.
    got = PlatWaitMutex(c, 30) ? 1 : 0;
    released = PlatReleaseMutex(c) ? 1 : 0;   // not the owner
  });
  other.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(released.load(), 0);
  EXPECT_TRUE(PlatReleaseMutex(a));
  EXPECT_TRUE(PlatReleaseMutex(b));
  // Both holds have already been released, so a third release has nothing left to give up.
  EXPECT_FALSE(PlatReleaseMutex(a));   // no hold left
  std::thread taker([&] {
    // With no holds left, a different thread can now take the mutex within the 1000 ms allowed.
    got = PlatWaitMutex(c, 1000) ? 1 : 0;
    PlatReleaseMutex(c);
  });
  taker.join();
  EXPECT_EQ(got.load(), 1);

  PlatCloseMutex(a);
  PlatCloseMutex(b);
  PlatCloseMutex(c);
  EXPECT_EQ(PlatOpenMutex("TestMutex"), nullptr);   // gone with its last handle
}

// ---------------------------------------------------------------------------
// Named pipes

class PipeTest : public ::testing::Test {
 protected:
  TempMachine m;
};

TEST_F(PipeTest, OneInstanceConnectedByTheClientsOpen) {
  // With no server, a client open fails with file-not-found; a slash inside the pipe name is
  // refused as an invalid name.
  EXPECT_EQ(PlatOpenPipe("\\\\.\\pipe\\Korv"), kNoPipe);
  EXPECT_EQ(PlatGetLastError(), kErrorFileNotFound);
  EXPECT_EQ(PlatCreateNamedPipe("\\\\.\\pipe\\a/b"), kNoPipe);
  EXPECT_EQ(PlatGetLastError(), kErrorInvalidName);

  PipeHandle server = PlatCreateNamedPipe("\\\\.\\pipe\\Korv");
  ASSERT_NE(server, kNoPipe);
  // A server pipe appears as a file under the machine root's pipe directory.
  EXPECT_TRUE(fs::exists(m.root() + "/pipe/Korv"));
  EXPECT_EQ(PlatCreateNamedPipe("\\\\.\\pipe\\Korv"), kNoPipe);   // one instance
  EXPECT_EQ(PlatGetLastError(), kErrorPipeBusy);
  uint32_t avail = 99;
  // Before any client has connected, peek fails with pipe-listening.
  EXPECT_FALSE(PlatPeekPipe(server, &avail));   // nobody yet
  EXPECT_EQ(PlatGetLastError(), kErrorPipeListening);

  // The client uses "PIPE" in upper case and still connects, so the prefix is matched regardless
  // of case.
  PipeHandle client = PlatOpenPipe("\\\\.\\PIPE\\Korv");
  ASSERT_NE(client, kNoPipe);
  EXPECT_EQ(PlatOpenPipe("\\\\.\\pipe\\Korv"), kNoPipe);   // the instance is taken
  EXPECT_EQ(PlatGetLastError(), kErrorPipeBusy);
  EXPECT_TRUE(PlatPeekPipe(server, &avail));
  EXPECT_EQ(avail, 0u);

  // Both directions, byte stream.
  ASSERT_TRUE(PlatWritePipe(client, "hello", 5));
  ASSERT_TRUE(PlatWritePipe(client, " world", 6));
  // Peeks up to 100 times until all 11 bytes have arrived, because the two writes may land at
  // different moments.
  for (int i = 0; i < 100 && avail < 11; i++) PlatPeekPipe(server, &avail);
  EXPECT_EQ(avail, 11u);
  char buf[32] = {};
  // A single read returns the 11 bytes of both writes joined, since the pipe is a byte stream with
  // no message boundaries.
  EXPECT_EQ(PlatReadPipe(server, buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "hello world");
  ASSERT_TRUE(PlatWritePipe(server, "back", 4));
  EXPECT_EQ(PlatReadPipe(client, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "back");

  // The client goes: the server's peek and read fail until it disconnects.
  PlatClosePipe(client);
  EXPECT_FALSE(PlatPeekPipe(server, &avail));
  EXPECT_EQ(PlatGetLastError(), kErrorBrokenPipe);
  EXPECT_EQ(PlatReadPipe(server, buf, 1), -1);
  EXPECT_FALSE(PlatWritePipe(server, "x", 1));
  EXPECT_EQ(PlatOpenPipe("\\\\.\\pipe\\Korv"), kNoPipe);
  ASSERT_TRUE(PlatDisconnectPipe(server));
  client = PlatOpenPipe("\\\\.\\pipe\\Korv");
  ASSERT_NE(client, kNoPipe);
  EXPECT_TRUE(PlatPeekPipe(server, &avail));

  // Closed: the name is free for a new creator and unknown to clients.
  PlatClosePipe(server);
  // Once the server is closed, the remaining client's peek fails as well.
  EXPECT_FALSE(PlatPeekPipe(client, &avail));
  PlatClosePipe(client);
  EXPECT_EQ(PlatOpenPipe("\\\\.\\pipe\\Korv"), kNoPipe);
  EXPECT_EQ(PlatGetLastError(), kErrorFileNotFound);
  server = PlatCreateNamedPipe("\\\\.\\pipe\\Korv");
  EXPECT_NE(server, kNoPipe);
  PlatClosePipe(server);
}

TEST_F(PipeTest, WholeWritesToAClientThatDoesNotReadAreDroppedNeverCut) {
  PipeHandle server = PlatCreateNamedPipe("\\\\.\\pipe\\Korv");
  ASSERT_NE(server, kNoPipe);
  PipeHandle client = PlatOpenPipe("\\\\.\\pipe\\Korv");
  ASSERT_NE(client, kNoPipe);
  // Each record is 853 bytes, and byte k of record i is (i + k) mod 256, so a record's first byte
  // identifies its position in the order.
  std::vector<uint8_t> record(853);
  int written = 0, dropped = 0;
  // At most 100000 writes are attempted, and the loop stops after the third dropped write; the
  // client never reads while this runs.
  for (int i = 0; i < 100000 && dropped < 3; i++) {
    for (size_t k = 0; k < record.size(); k++) record[k] = (uint8_t)(i + k);
    if (PlatWritePipeWhole(server, record.data(), (uint32_t)record.size()))
      written++;
    else
      dropped++;
  }
  EXPECT_EQ(dropped, 3) << "a writer that never waits must find the pipe full";
  EXPECT_EQ(PlatGetLastError(), kErrorPipeBusy);
  // A length above kPipeWholeWriteMax is refused outright, whatever room is left in the pipe.
  EXPECT_FALSE(PlatWritePipeWhole(server, record.data(), kPipeWholeWriteMax + 1));
  // Everything that arrived is whole records, in order.
  uint32_t avail = 0;
  ASSERT_TRUE(PlatPeekPipe(client, &avail));
  // The bytes available equal exactly written × 853, which shows that no dropped write left part
  // of a record behind.
  EXPECT_EQ(avail, (uint32_t)written * 853u);
  std::vector<uint8_t> got(853);
  for (int i = 0; i < written; i++) {
    size_t have = 0;
    while (have < got.size()) {
      // A read may return less than asked, so the loop accumulates until the whole 853-byte record
      // is in hand.
      int32_t n = PlatReadPipe(client, got.data() + have, (uint32_t)(got.size() - have));
      ASSERT_GT(n, 0);
      have += (size_t)n;
    }
    ASSERT_EQ(got[0], (uint8_t)i) << "record " << i;
  }
  PlatClosePipe(client);
  PlatClosePipe(server);
}

TEST_F(PipeTest, AnUnprivilegedUserCanNeitherCreateNorOpen) {
  // Opens the machine root to traversal and reading by others, so that the child's failures come
  // from the pipe's own checks and not from a root it cannot enter.
  fs::permissions(m.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  PipeHandle server = PlatCreateNamedPipe("\\\\.\\pipe\\Korv");
  ASSERT_NE(server, kNoPipe);
  // Each failed check returns its own code, 1 to 3, so the expected 0 tells which step went wrong
  // when it is missed.
  int r = AsNobody([] {
    if (PlatOpenPipe("\\\\.\\pipe\\Korv") != kNoPipe) return 1;
    if (PlatGetLastError() != kErrorAccessDenied) return 2;
    if (PlatCreateNamedPipe("\\\\.\\pipe\\KorvCM") != kNoPipe) return 3;
    return 0;
  });
  if (r == -1) GTEST_SKIP() << "needs root and the user nobody";
  EXPECT_EQ(r, 0);
  // And root's client still connects.
  PipeHandle client = PlatOpenPipe("\\\\.\\pipe\\Korv");
  EXPECT_NE(client, kNoPipe);
  PlatClosePipe(client);
  PlatClosePipe(server);
}

// A kind directory that others may write to could hold their planted
// sockets, locks and links: creators refuse it instead of serving there.
TEST_F(PipeTest, CreatorsRefuseAKindDirectoryOthersMayWriteTo) {
  // Write permission for others or for the group makes a creator refuse the directory; read
  // permission alone does not.
  const struct {
    const char* kind;
    fs::perms extra;
    bool refused;
  } cases[] = {
      {"pipe", fs::perms::others_write, true},
      {"device", fs::perms::group_write, true},
      {"pipe", fs::perms::group_read | fs::perms::others_read, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.refused ? " writable" : " readable"));
    std::string dir = m.root() + "/" + c.kind;
    fs::remove_all(dir);
    ASSERT_TRUE(fs::create_directory(dir));
    // Every case starts from mode 0711 and adds the case's extra bits.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec | c.extra);
    bool made;
    if (std::string(c.kind) == "pipe") {
      PipeHandle p = PlatCreateNamedPipe("\\\\.\\pipe\\Korv");
      made = p != kNoPipe;
      PlatClosePipe(p);
    } else {
      DeviceServerHandle d = PlatCreateDevice("\\\\.\\KvTest", true);
      made = d != nullptr;
      PlatDeleteDevice(d);
    }
    EXPECT_EQ(made, !c.refused);
    if (c.refused) {
      EXPECT_EQ(PlatGetLastError(), kErrorAccessDenied);
      // The directory must still be empty, which shows the refusal came before any socket or lock
      // was made.
      EXPECT_TRUE(fs::is_empty(dir));   // nothing made there
    }
  }
}

// ---------------------------------------------------------------------------
// Device I/O control

// What the serving thread saw; the test thread reads it while it serves.
struct DeviceLog {
  // Guards lines because the serving thread calls Add while the test thread calls Last.
  std::mutex lock;                   // guards lines
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(line);
  }
  std::string Last() {
    std::lock_guard<std::mutex> g(lock);
    return lines.empty() ? std::string() : lines.back();
  }
};

// The expected log shows the number as 1 for the first handle opened and 2 for the second.
void DevOpen(void* c, uint32_t n) { static_cast<DeviceLog*>(c)->Add("open " + std::to_string(n)); }
void DevClose(void* c, uint32_t n) { static_cast<DeviceLog*>(c)->Add("close " + std::to_string(n)); }
uint32_t DevControl(void* c, uint32_t, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                    uint32_t outLength, uint32_t* transferred) {
  static_cast<DeviceLog*>(c)->Add("code " + std::to_string(code));
  if (code == 1) {   // echo the input reversed
    if (outLength < inLength) return kStatusBufferTooSmall;
    for (uint32_t i = 0; i < inLength; i++) out[i] = in[inLength - 1 - i];
    *transferred = inLength;
    return kStatusSuccess;
  }
  // Code 2 maps to kErrorInvalidParameter on the client, and any other code maps to
  // kErrorInvalidFunction.
  if (code == 2) return kStatusInvalidParameter;
  return kStatusInvalidDeviceRequest;
}

TEST(Device, RequestsRepliesAndOneHandleAtATime) {
  TempMachine m;
  DeviceServerHandle dev = PlatCreateDevice("\\\\.\\KvTest", true);
  ASSERT_NE(dev, nullptr);
  // A second device with the same name is refused with already-exists.
  EXPECT_EQ(PlatCreateDevice("\\\\.\\KvTest", true), nullptr);
  EXPECT_EQ(PlatGetLastError(), kErrorAlreadyExists);
  DeviceLog log;
  std::atomic<bool> done{false};
  std::thread serve([&] {
    DeviceRoutines r{DevOpen, DevClose, DevControl};
    while (!done) PlatServeDevice(dev, r, &log, 20);
  });

  DeviceHandle h = PlatOpenDevice("\\\\.\\KvTest");
  ASSERT_NE(h, kNoDevice);
  // Only one handle may be open at a time, so a second open is denied.
  EXPECT_EQ(PlatOpenDevice("\\\\.\\KvTest"), kNoDevice);   // exclusive
  EXPECT_EQ(PlatGetLastError(), kErrorAccessDenied);
  uint8_t out[8] = {};
  uint32_t got = 99;
  ASSERT_TRUE(PlatDeviceIoControl(h, 1, "abc", 3, out, sizeof out, &got));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string((char*)out, 3), "cba");
  // Ten bytes of input cannot be reversed into the 8-byte output buffer.
  EXPECT_FALSE(PlatDeviceIoControl(h, 1, "abcdefghij", 10, out, sizeof out, &got));
  EXPECT_EQ(PlatGetLastError(), kErrorInsufficientBuffer);
  EXPECT_FALSE(PlatDeviceIoControl(h, 2, nullptr, 0, nullptr, 0, &got));
  EXPECT_EQ(PlatGetLastError(), kErrorInvalidParameter);
  EXPECT_FALSE(PlatDeviceIoControl(h, 77, nullptr, 0, nullptr, 0, &got));
  EXPECT_EQ(PlatGetLastError(), kErrorInvalidFunction);
  EXPECT_FALSE(PlatDeviceIoControl(h, 1, nullptr, 3, out, sizeof out, &got));   // no input buffer
  EXPECT_EQ(PlatGetLastError(), kErrorInvalidParameter);
  PlatCloseDevice(h);
  // Once closed, the device takes a new handle.
  DeviceHandle again = nullptr;
  // Retries up to 100 times, 10 ms apart, because the serving thread must first process the close
  // before the device accepts a new handle.
  for (int i = 0; i < 100 && !again; i++) {
    again = PlatOpenDevice("\\\\.\\KvTest");
    if (!again) PlatSleepUnscaled(10);
  }
  ASSERT_NE(again, kNoDevice);
  PlatCloseDevice(again);
  // Waits until the server has logged "close 2" before stopping it, so the log is compared only
  // when it is complete.
  for (int i = 0; i < 100 && log.Last() != "close 2"; i++) PlatSleepUnscaled(10);
  done = true;
  serve.join();
  PlatDeleteDevice(dev);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"open 1", "code 1", "code 1", "code 2", "code 77",
                                                  "close 1", "open 2", "close 2"}));
  // Once the device is deleted, opening it fails with file-not-found.
  EXPECT_EQ(PlatOpenDevice("\\\\.\\KvTest"), kNoDevice);
  EXPECT_EQ(PlatGetLastError(), kErrorFileNotFound);
}

// ---------------------------------------------------------------------------
// Event log

TEST(EventLog, AnEntryIsOneLineOfTheMachinesEventLog) {
  TempMachine m;
  PlatSetTestClock(880634153);   // 27/11/1997 12:35:53 UTC
  EventSourceHandle h = PlatRegisterEventSource(nullptr, "KorvaneService");
  ASSERT_NE(h, nullptr);
  // The entry joins its strings with ", " and turns the newline inside the second string into a
  // space, so one event stays on one line.
  const char* strings[] = {"KorvaneService error: 1063", "StartServiceCtrlDispatcher\nfailed."};
  EXPECT_TRUE(PlatReportEvent(h, kEventError, 0, 0, strings, 2));
  PlatDeregisterEventSource(h);
  PlatSetTestClock(-1);
  EXPECT_EQ(ReadAll(m.root() + "/eventlog.txt"),
            "27/11/1997 12:35:53 Error KorvaneService 0: KorvaneService error: 1063, "
            "StartServiceCtrlDispatcher failed.\n");
  // An empty source name is refused, and so is any non-null server name.
  EXPECT_EQ(PlatRegisterEventSource(nullptr, ""), nullptr);
  EXPECT_EQ(PlatRegisterEventSource("OTHER", "KorvaneService"), nullptr);
}

// ---------------------------------------------------------------------------
// LAN Manager

class LanmanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing newline is dropped and the name is upper-cased, giving "SERVER".
    WriteText(m.root() + "/computername", "server\n");
    PlatSetTestClock(880634153);
  }
  void TearDown() override {
    PlatSetTestClock(-1);
  }
  // Appends a raw utmpx record to the machine's utmp file; strncpy fills the fixed-width fields
  // and may leave a full field without a terminator, as utmp allows.
  void AddLogin(const char* user, const char* line, const char* host) {
    struct utmpx u{};
    u.ut_type = USER_PROCESS;
    u.ut_pid = getpid();
    std::strncpy(u.ut_user, user, sizeof u.ut_user);
    std::strncpy(u.ut_line, line, sizeof u.ut_line);
    std::strncpy(u.ut_host, host, sizeof u.ut_host);
    std::ofstream(m.root() + "/utmp", std::ios::binary | std::ios::app).write((const char*)&u, sizeof u);
  }
  std::string Spool(const std::string& computer) { return ReadAll(m.root() + "/messages/" + computer); }
  TempMachine m;
};

TEST_F(LanmanTest, ComputerNameComesFromTheMachineOrTheHost) {
  EXPECT_EQ(PlatGetComputerName(), "SERVER");
  fs::remove(m.root() + "/computername");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string expect(host);
  // The fallback is the host name cut at its first dot and upper-cased.
  expect = expect.substr(0, expect.find('.'));
  for (char& c : expect) c = (char)toupper((unsigned char)c);
  EXPECT_EQ(PlatGetComputerName(), expect);
}

TEST_F(LanmanTest, SessionsComeFromLoginsAndTheSessionsFile) {
  // A login with an empty host counts as a session at this computer, SERVER; "ws12:0" becomes WS12
  // once the display suffix is dropped and the name is upper-cased.
  AddLogin("alice", "pts/7", "");                  // at this computer
  AddLogin("alice", "pts/8", "ws12:0");            // from a workstation
  AddLogin("bob", "pts/9", "10.0.0.5");
  WriteText(m.root() + "/sessions", "# user computer\nALICE ws40\nalice WS12\nbob\nCAROL WS3 # comment\n");
  std::vector<std::string> got;
  EXPECT_EQ(PlatEnumUserSessions("ALICE", 2024, &got), kErrorSuccess);
  // ALICE and alice are the same user, and WS12, which appears both as a login and in the sessions
  // file, is listed only once; bob's line names no computer and adds nothing.
  EXPECT_EQ(got, (std::vector<std::string>{"SERVER", "WS12", "WS40"}));   // each once
  EXPECT_EQ(PlatEnumUserSessions("bob", 2024, &got), kErrorSuccess);
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(PlatEnumUserSessions("nobody", 2024, &got), kErrorSuccess);
  EXPECT_TRUE(got.empty());
  // A small buffer holds the first entries only.
  EXPECT_EQ(PlatEnumUserSessions("alice", 20, &got), kErrorMoreData);
  EXPECT_EQ(got, (std::vector<std::string>{"SERVER"}));
}

TEST_F(LanmanTest, MessagesGoToTheRecipientsSpoolAsOneBlock) {
  WriteText(m.root() + "/sessions", "ALICE WS12\n");
  EXPECT_EQ(PlatSendMessage("server", u"Detected X Virus !.\nFile Name   : C:\\A.COM"), kErrorSuccess);
  // ESC, the C1 CSI (U+009B) and NEL (U+0085) each become "?", while ® is written as UTF-8.
  EXPECT_EQ(PlatSendMessage("ws12", u"Korvane\u00ae is unloaded\x1b[2J\u009b2J\u0085"), kErrorSuccess);
  // Only computers named in the sessions table, or this one, can receive; ../x is refused the same
  // way, so nothing is written outside the spool directory.
  EXPECT_EQ(PlatSendMessage("WS99", u"to nobody"), kNerrNameNotFound);   // not in the table
  EXPECT_EQ(PlatSendMessage("../x", u"escape"), kNerrNameNotFound);
  // A block is a header line, the body, and a blank line that ends it.
  EXPECT_EQ(Spool("SERVER"),
            "Message from SERVER to SERVER on 27/11/1997 12:35:53\n"
            "Detected X Virus !.\nFile Name   : C:\\A.COM\n\n");
  EXPECT_EQ(Spool("WS12"),
            "Message from SERVER to WS12 on 27/11/1997 12:35:53\n"
            "Korvane\xc2\xae is unloaded?[2J?2J?\n\n");
  EXPECT_FALSE(fs::exists(m.root() + "/messages/WS99"));
}

TEST_F(LanmanTest, AMessageToThisComputerAlsoReachesAcceptingTerminals) {
  int master, slave;
  char name[64];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) GTEST_SKIP() << "no pty here";
  ASSERT_EQ(std::strncmp(name, "/dev/", 5), 0);
  // Group write permission on the terminal is what marks it as accepting messages.
  chmod(name, 0620);   // accepts messages
  // Dropping "/dev/" gives the line name as it appears in utmp.
  AddLogin("alice", name + 5, "");
  EXPECT_EQ(PlatSendMessage("SERVER", u"line one\nline two\x07 \u009b2J \u00e9"), kErrorSuccess);
  char buf[512] = {};
  ssize_t n = 0;
  // Polls the master side up to 100 times, 10 ms apart, for the copy sent to the terminal.
  for (int i = 0; i < 100 && n <= 0; i++) {
    n = read(master, buf, sizeof buf - 1);
    if (n <= 0) PlatSleepUnscaled(10);
  }
  std::string shown(buf, n > 0 ? (size_t)n : 0);
  EXPECT_NE(shown.find("Message from SERVER to SERVER on 27/11/1997 12:35:53"), std::string::npos) << shown;
  EXPECT_NE(shown.find("line one"), std::string::npos) << shown;
  // The bell is shown as the printable "^G".
  EXPECT_NE(shown.find("line two^G"), std::string::npos) << shown;   // never the bell itself
  // Nor a C1 control sequence introducer; other text of U+0080 and up stays.
  EXPECT_NE(shown.find(" ?2J \xc3\xa9"), std::string::npos) << shown;
  // A terminal that refuses messages gets nothing.
  chmod(name, 0600);
  EXPECT_EQ(PlatSendMessage("SERVER", u"quiet"), kErrorSuccess);
  // Allows 50 ms for any delivery, then drains the master without blocking so the absence of
  // "quiet" can be checked.
  PlatSleepUnscaled(50);
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string more;
  while ((n = read(master, buf, sizeof buf)) > 0) more.append(buf, (size_t)n);
  EXPECT_EQ(more.find("quiet"), std::string::npos);
  close(slave);
  close(master);
}

}  // namespace
