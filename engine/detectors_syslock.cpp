// SysLock3551.E, SysLock2232 and SysLock2764: the virus starts at its load
// module's start (MZ) or a fixed distance before the end, keeps its key as
// the word 20 bytes in, and XORs each word of its body with the key and a
// byte counter that falls by one per word.
//
// State: none of its own (the framework's view and the work buffer).
#include "engine/detectors.h"
#include "engine/work_buffer.h"

struct SysLockRow {
  int32_t length;            // the virus's length: cut, and its start from the end
  int32_t bodyAt;            // the body starts this far into the virus
  int32_t bytes;             // body bytes
  uint8_t counter;           // the counter's first value
  const uint8_t* pattern;    // compared at decoded offset 0
  int patternLength;
  int ipAt, csAt, ssAt, spAt;  // MZ: decoded offsets of the host's fields
  int startAt;               // non-MZ: decoded offset of the host's first 35 bytes
  bool clearChecksum;        // MZ: the checksum is set to 0
};

constexpr int kSysLockKeyAt = 20;
constexpr uint32_t kSysLockRestored = 35;

static const uint8_t kSysLockPattern[14] = {0x51, 0x52, 0x56, 0x8B, 0xF0, 0x46, 0xB4,
                                            0x2C, 0xCD, 0x21, 0x8B, 0xC1, 0x03, 0xC2};
static const uint8_t kSysLock2232Pattern[13] = {0xB4, 0x06, 0xB2, 0xFF, 0xCD, 0x21, 0x0A,
                                                0xC0, 0x74, 0xF6, 0x0C, 0x20, 0xC3};

static const SysLockRow k3551E = {3551, 89, 2048, 19, kSysLockPattern, 14, 2029, 2027, 2031, 2033, 1992, true};
static const SysLockRow k2232 = {2232, 85, 1792, 134, kSysLock2232Pattern, 13, 1757, 1755, 1759, 1761, 1719, false};
static const SysLockRow k2764 = {2764, 89, 1872, 142, kSysLockPattern, 14, 1827, 1825, 1829, 1831, 1789, false};

// Decodes the first n bytes (n even) of a body read into b.
static void SysLockDecode(uint8_t* b, int32_t n, uint8_t counter, uint16_t key) {
  for (int32_t i = 0; 2 * i < n; i++) {
    uint8_t k = (uint8_t)(counter - i);
    PutU16(b + 2 * i, (uint16_t)(GetU16(b + 2 * i) ^ (k * 0x101) ^ key));
  }
}

static int SysLock(const char* name, const SysLockRow& row) {
  const ScannedProgram& p = Program();
  int64_t s = p.mz ? (int64_t)p.entry - p.ip : (int64_t)p.length - row.length;
  uint16_t key;
  if (s < 0 || !ScannedWord(s + kSysLockKeyAt, &key)) return kSpecialNotFound;
  int64_t body = s + row.bodyAt;
  // The whole body must be in the file; the pattern decides on its first
  // bytes, and the rest is decoded for the cure only.
  uint8_t head[14];
  if (!InsideFile(body, row.bytes) || !ReadScanned(body, head, 2)) return kSpecialNotFound;
  // The first word decides for almost every file.
  SysLockDecode(head, 2, row.counter, key);
  if (head[0] != row.pattern[0] || head[1] != row.pattern[1]) return kSpecialNotFound;
  if (!ReadScanned(body, head, sizeof head)) return kSpecialNotFound;
  SysLockDecode(head, sizeof head, row.counter, key);
  if (!ConfirmDetection(name, row.pattern, head, (size_t)row.patternLength)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  uint8_t* d = WorkBuffer();
  if (!CureRead(body, d, (uint32_t)row.bytes)) return FinishCure(false, false);
  SysLockDecode(d, row.bytes, row.counter, key);
  int64_t newLength = (int64_t)p.length - row.length;
  if (p.mz) {
    MzFields f{kSetAll, GetU16(d + row.ipAt), GetU16(d + row.csAt), GetU16(d + row.ssAt), GetU16(d + row.spAt)};
    return CureMz(f, newLength, row.clearChecksum, false);
  }
  return CureStart(d + row.startAt, kSysLockRestored, newLength, false);
}

int SysLock3551E(const char* name) { return SysLock(name, k3551E); }
int SysLock2232(const char* name) { return SysLock(name, k2232); }
int SysLock2764(const char* name) { return SysLock(name, k2764); }
