// The online scanning loop: see online.h.
//
// A block holds whole records one after the other: a 32-bit SID length N,
// the file's name in 300 bytes, N bytes of SID. The block comes from the
// driver, but its bytes are read as untrusted all the same: a record whose
// SID runs past the bytes read ends the block, and a SID is looked up only
// when its stated length lies within the record.
#include "service/online/online.h"

#include <cstring>

#include "common/ioctl.h"
#include "common/le.h"
#include "common/text.h"
#include "engine/status.h"
#include "engine/walker.h"
#include "platform/clock.h"
#include "platform/security.h"
#include "service/pipes/pipes.h"

constexpr size_t kRecordHeader = 304;       // the SID length and the name
constexpr size_t kRecordName = 300;         // the name field
constexpr size_t kAccountNameMax = 256;     // room for the account name and the domain
constexpr unsigned kAfterScanMs = 1000;     // the file stays named in the driver this long after its scan

static struct {
  DeviceHandle driver = kNoDevice;          // \\.\KvDrv
  uint8_t events[kEventBufferSize];         // the block read
  char ioctl[kIoctlOutputSize];             // the name sent, upper-cased
  char out[kIoctlOutputSize];               // the control requests' output
  char domain[kAccountNameMax];             // filled by the lookup, not used
} gOnline;

void SetOnlineDriver(DeviceHandle driver) { gOnline.driver = driver; }

static bool Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                    uint32_t* returned) {
  return PlatDeviceIoControl(gOnline.driver, code, in, inLength, out, outLength, returned);
}

static bool StopOrCommand() { return stopRequested || commandPending; }

// The record at `at` of a block of `size` bytes: its length, or 0 when no
// whole record starts there.
static size_t RecordLength(size_t at, size_t size) {
  if (size - at < kRecordHeader) return 0;
  uint32_t sidLength = GetU32(gOnline.events + at);
  if (sidLength > size - at - kRecordHeader) return 0;
  return kRecordHeader + sidLength;
}

// The record's name, terminated within its field.
static void RecordName(size_t at, char* name) {
  CopyText(name, kRecordName, (const char*)gOnline.events + at + 4);
}

// Looks up the account name of the record's SID into onlineUserName; a SID
// that is missing, invalid or of no known user leaves it empty.
static void LookUpUser(size_t at) {
  uint32_t sidLength = GetU32(gOnline.events + at);
  const uint8_t* sid = gOnline.events + at + kRecordHeader;
  char* user = OnlineUserName();
  if (sidLength < 8 || GetLengthSid(sid) > sidLength || !IsValidSid(sid)) return;
  uint32_t nameSize = kAccountNameMax, domainSize = kAccountNameMax;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, sid, user, &nameSize, gOnline.domain, &domainSize, &use)) user[0] = 0;
}

bool OnlinePoll() {
  uint32_t size = 0;
  if (!Control(IOCTL_KORV_READ_EVENTS, nullptr, 0, gOnline.events, kEventBufferSize, &size)) return false;
  if (size == 0 || size > kEventBlockMax) return true;
  size_t at = 0;
  char run[kRecordName];
  for (;;) {
    if (stopRequested || abortRequested) return true;
    size_t length = RecordLength(at, size);
    if (length == 0) return true;
    OnlineUserName()[0] = 0;
    RecordName(at, run);
    if (!commandPending) PollConsoleCommand();
    if (StopOrCommand()) return true;
    if (GetU32(gOnline.events + at) > 0) LookUpUser(at);
    at += length;
    // The records that follow for the same file join the run; the first
    // SID that names a user names the run's.
    while ((length = RecordLength(at, size)) != 0) {
      if (StopOrCommand()) return true;
      char next[kRecordName];
      RecordName(at, next);
      if (!EqualNoCase(next, run)) break;
      std::memcpy(run, next, sizeof run);
      if (GetU32(gOnline.events + at) > 0 && !OnlineUserName()[0]) LookUpUser(at);
      at += length;
    }
    if (StopOrCommand()) return true;
    CopyText(Status().currentFile, sizeof Status().currentFile, run);
    CopyText(gOnline.ioctl, sizeof gOnline.ioctl, run);
    UpperCaseAscii(gOnline.ioctl);
    size_t n = std::strlen(gOnline.ioctl);
    uint32_t returned = 0;
    if (!Control(IOCTL_KORV_SET_OPEN_FILE, gOnline.ioctl, (uint32_t)n + 1, gOnline.out, sizeof gOnline.out, &returned))
      return false;
    ScanSingleFile(run);
    PlatSleep(kAfterScanMs);
    if (!Control(IOCTL_KORV_CLEAR_OPEN_FILE, nullptr, 0, gOnline.out, sizeof gOnline.out, &returned)) return false;
    if (StatusPipeExists()) SendStatusLine(false);
    if (!commandPending) PollConsoleCommand();
    if (StopOrCommand()) return true;
  }
}
