// Network alerts: see alerts.h.
//
// The parcel in the send buffer carries the text and a copy of everything
// the worker reads, so the worker never reads gConfig, the online user or
// the authorized users list, which the service thread changes and frees.
// Each worker takes a ticket when it takes its parcel; the tickets set the
// order in which workers send, so messages leave in the order raised even
// when a later worker starts sending first.
#include "cure/alerts.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/config.h"
#include "engine/status.h"
#include "platform/clock.h"
#include "platform/lanman.h"
#include "platform/memory.h"
#include "platform/threads.h"

constexpr size_t kComputerNameChars = 256;      // characters of the cached name
constexpr size_t kSessionBufferBytes = 2024;    // preferred size of a session list
constexpr size_t kSessionUserChars = 21;        // characters of a user name looked up
constexpr int kPendingWaits = 20;               // waits for the last text to be taken
constexpr unsigned kPendingWaitMs = 100;        // each

// What a worker needs for one alert.
struct AlertParcel {
  bool toConsole;                               // send to this computer
  bool toUsers;                                 // send to the users' sessions
  char computer[kComputerNameChars + 1];        // this computer
  char onlineUser[kOnlineUserNameSize];         // user of the online event, or empty
  char (*users)[kUserNameSize];                 // authorized users, in list order
  size_t userCount;
  size_t length;                                // characters of text
  char16_t text[kAlertTextMax + 1];             // the text, terminated
};

static struct {
  MutexHandle mutex;                  // "MesgMutex", from the first alert on
  AlertParcel sendBuffer;             // the text handed over, guarded by mutex
  std::atomic<bool> pending;          // sendBuffer waits for its worker
  char computerName[kComputerNameChars + 1];   // cached; empty until fetched
  ThreadHandle worker;                // the last worker, or null
  std::atomic<int> running;           // workers started and not yet ended
  uint64_t nextTicket;                // the next taken parcel's place, guarded by mutex
  std::mutex turnLock;                // guards nowSending
  std::condition_variable turnTaken;  // nowSending moved on
  uint64_t nowSending;                // the ticket whose worker may send
} gAlerts;

// Windows-1252 bytes 0x80 to 0x9F; the other bytes are their own code.
static const char16_t kAnsiHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The 16-bit character of an ANSI byte. (Widening with sign extension
// would turn every byte above 127, the "®" of the product's texts among
// them, into a character that does not exist.)
static char16_t Widen(unsigned char c) {
  return c >= 0x80 && c <= 0x9F ? kAnsiHigh[c - 0x80] : (char16_t)c;
}

void AlertForgetComputerName() { gAlerts.computerName[0] = 0; }

void SendToUserSessions(const char* userName, size_t byteCount, const char16_t* text) {
  if (!userName || !userName[0]) return;
  char name[kSessionUserChars + 1];
  size_t n = strnlen(userName, kSessionUserChars);
  std::memcpy(name, userName, n);
  name[n] = 0;
  std::vector<std::string> computers;
  uint32_t result = PlatEnumUserSessions(name, kSessionBufferBytes, &computers);
  if (result != 0 && result != 234) return;   // success or more data
  std::u16string_view message(text, byteCount / 2);
  for (const std::string& c : computers) PlatSendMessage(c.c_str(), message);   // outcome ignored
}

static void WaitTurn(uint64_t ticket) {
  std::unique_lock<std::mutex> g(gAlerts.turnLock);
  gAlerts.turnTaken.wait(g, [ticket] { return gAlerts.nowSending == ticket; });
}

static void PassTurn() {
  {
    std::lock_guard<std::mutex> g(gAlerts.turnLock);
    gAlerts.nowSending++;
  }
  gAlerts.turnTaken.notify_all();
}

static uint32_t AlertWorker(void*) {
  uint32_t result = 1;
  AlertParcel* mine = nullptr;
  uint64_t ticket = 0;
  PlatWaitMutex(gAlerts.mutex, kWaitInfinite);
  ticket = gAlerts.nextTicket++;
  // The worker's memory is not the fault injector's: tests arm faults for
  // the service thread's allocations.
  mine = new (std::nothrow) AlertParcel;
  if (mine) {
    *mine = gAlerts.sendBuffer;
  } else {
    PlatFree(gAlerts.sendBuffer.users);
    result = 0;
  }
  gAlerts.sendBuffer.users = nullptr;
  gAlerts.pending = false;
  PlatReleaseMutex(gAlerts.mutex);

  WaitTurn(ticket);
  if (mine) {
    std::u16string_view text(mine->text, mine->length);
    size_t bytes = 2 * mine->length;
    if (mine->toConsole) PlatSendMessage(mine->computer, text);
    if (mine->toUsers) {
      if (mine->onlineUser[0]) SendToUserSessions(mine->onlineUser, bytes, mine->text);
      for (size_t i = 0; i < mine->userCount; i++) SendToUserSessions(mine->users[i], bytes, mine->text);
    }
    PlatFree(mine->users);
    delete mine;
  }
  PassTurn();
  gAlerts.running--;
  return result;
}

// Fills the send buffer; the caller holds the mutex. False without memory
// for the users list.
static bool FillSendBuffer(const char* text, size_t length) {
  AlertParcel& p = gAlerts.sendBuffer;
  p.toConsole = gConfig.sendToConsole != 0;
  p.toUsers = gConfig.sendToUsers != 0;
  std::memcpy(p.computer, gAlerts.computerName, sizeof p.computer);
  std::memcpy(p.onlineUser, OnlineUserName(), sizeof p.onlineUser);
  p.onlineUser[sizeof p.onlineUser - 1] = 0;
  size_t count = 0;
  for (const AuthorizedUser* u = &gConfig.authorizedUsers; u; u = u->next) count++;
  p.users = (char(*)[kUserNameSize])PlatAlloc(count * kUserNameSize);
  if (!p.users) return false;
  p.userCount = 0;
  for (const AuthorizedUser* u = &gConfig.authorizedUsers; u; u = u->next) {
    std::memcpy(p.users[p.userCount], u->name, kUserNameSize);
    p.users[p.userCount++][kUserNameSize - 1] = 0;
  }
  for (size_t i = 0; i < length; i++) p.text[i] = Widen((unsigned char)text[i]);
  p.text[length] = 0;
  p.length = length;
  return true;
}

int RaiseAlert(const char* text) {
  if (!gConfig.sendToConsole && !gConfig.sendToUsers) return 1;
  if (!gAlerts.mutex) {
    MutexHandle created = PlatCreateMutex("MesgMutex", false);
    if (!created) return 0;
    gAlerts.mutex = PlatOpenMutex("MesgMutex");
    PlatCloseMutex(created);
    if (!gAlerts.mutex) return 0;
  }
  if (gAlerts.worker) {
    PlatCloseThread(gAlerts.worker);   // not waited for
    gAlerts.worker = nullptr;
  }
  if (!gAlerts.computerName[0]) {
    std::string name = PlatGetComputerName();
    size_t n = name.size() < kComputerNameChars ? name.size() : kComputerNameChars;
    std::memcpy(gAlerts.computerName, name.data(), n);
    gAlerts.computerName[n] = 0;
  }
  if (!text) return 0;
  size_t length = strnlen(text, kAlertTextMax + 1);
  if (length > kAlertTextMax) return 0;
  // The last text must have been taken; this wait bounds a hand-over
  // between threads, so it does not shrink with the time scale.
  for (int i = 0; gAlerts.pending && i < kPendingWaits; i++) PlatSleepUnscaled(kPendingWaitMs);
  if (gAlerts.pending) return 0;
  if (!PlatWaitMutex(gAlerts.mutex, kWaitInfinite)) return 0;
  bool filled = FillSendBuffer(text, length);
  if (filled) gAlerts.pending = true;
  PlatReleaseMutex(gAlerts.mutex);
  if (!filled) return 0;
  gAlerts.running++;
  gAlerts.worker = PlatCreateThread(AlertWorker, nullptr);
  if (!gAlerts.worker) {
    // No worker will take the text: take it back, or every later alert
    // would wait for it and be dropped.
    PlatWaitMutex(gAlerts.mutex, kWaitInfinite);
    PlatFree(gAlerts.sendBuffer.users);
    gAlerts.sendBuffer.users = nullptr;
    gAlerts.pending = false;
    PlatReleaseMutex(gAlerts.mutex);
    gAlerts.running--;
    return 0;
  }
  return 1;
}

bool AlertWaitIdle(unsigned timeoutMs) {
  uint64_t start = PlatTickCount();
  while (gAlerts.running > 0) {
    if (PlatTickCount() - start >= timeoutMs) return false;
    PlatSleepUnscaled(2);
  }
  return true;
}
