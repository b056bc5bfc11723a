// Haifa, Campana3784, Tequila, BW.Test1, DoomsDay.733 and DoomsDay.715:
// bodies decoded byte by byte with a key byte (or, for Tequila, the bytes
// of the decryption loop itself) added, subtracted or XORed.
//
// State: none of its own (the framework's view and the work buffer).
#include <cstring>

#include "engine/detectors.h"
#include "engine/work_buffer.h"

enum ByteOp : uint8_t { kByteAdd, kByteSub, kByteXor };

static void DecodeBytes(uint8_t* b, size_t n, ByteOp op, uint8_t key) {
  for (size_t i = 0; i < n; i++)
    b[i] = op == kByteAdd ? (uint8_t)(b[i] + key) : op == kByteSub ? (uint8_t)(b[i] - key) : (uint8_t)(b[i] ^ key);
}

// ---------------------------------------------------------------------------
// Haifa: the loop's CS: ADD or XOR byte [..],key; the body keeps the host's
// header fields (MZ) or start, and the host's length.

static const uint8_t kHaifaPattern[20] = {0xA1, 0x2E, 0x07, 0x8A, 0x1E, 0x30, 0x07, 0x2E, 0x89, 0x05,
                                          0x2E, 0x88, 0x5D, 0x02, 0x1F, 0x8C, 0xDB, 0x83, 0xEB, 0x10};

int Haifa(const char* name) {
  const ScannedProgram& p = Program();
  // No key turns these bytes into the pattern: nothing to search for.
  uint8_t d[20];
  bool addFits, xorFits;
  if (!ReadScanned((int64_t)p.entry + 51, d, sizeof d) ||
      !AddOrXorCanGive(d, kHaifaPattern, sizeof d, &addFits, &xorFits))
    return kSpecialNotFound;
  int32_t at = FindFrom(p.entry, 0x2E, nullptr);
  uint8_t op[3];
  if (at < 0 || !ReadScanned(at + 1, op, 3) || op[0] != 0x80) return kSpecialNotFound;
  ByteOp how;
  if (op[1] >> 4 == 0x0)
    how = kByteAdd;
  else if (op[1] >> 4 == 0x3)
    how = kByteXor;
  else
    return kSpecialNotFound;
  uint8_t key = op[2];
  DecodeBytes(d, sizeof d, how, key);
  if (!ConfirmDetection(name, kHaifaPattern, d, sizeof kHaifaPattern)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  if (p.mz) {
    // IP, CS, (one byte), SP, SS; then the host's length, kept apart.
    uint8_t s[13];
    if (!CureRead((int64_t)p.entry + 2343, s, 9) || !CureRead((int64_t)p.entry + 1612, s + 9, 4))
      return FinishCure(false, false);
    DecodeBytes(s, sizeof s, how, key);
    MzFields f{kSetAll, GetU16(s), GetU16(s + 2), GetU16(s + 7), GetU16(s + 5)};
    return CureMz(f, GetU32(s + 9), false, false);
  }
  uint8_t s[34];
  if (!CureRead((int64_t)p.entry + 1582, s, sizeof s)) return FinishCure(false, false);
  DecodeBytes(s, sizeof s, how, key);
  return CureStart(s, 3, GetU32(s + 30), false);
}

// ---------------------------------------------------------------------------
// Campana3784: ADD BL,key or XOR BL,key in the loop; the host's first three
// bytes are kept 239 bytes before the end.

static const uint8_t kCampanaPattern[14] = {0x1E, 0x33, 0xC0, 0x8E, 0xD8, 0xA0, 0xBC,
                                            0x01, 0x34, 0x13, 0x8A, 0x26, 0xBD, 0x01};
constexpr int32_t kCampanaLength = 3784;
constexpr int kCampanaBodyAt = 79;            // from the entry point
constexpr int kCampanaSavedFromEnd = 239;

int Campana3784(const char* name) {
  const ScannedProgram& p = Program();
  uint8_t d[32];
  bool addFits, xorFits;
  if (!ReadScanned((int64_t)p.entry + kCampanaBodyAt, d, sizeof d) ||
      !AddOrXorCanGive(d, kCampanaPattern, sizeof kCampanaPattern, &addFits, &xorFits))
    return kSpecialNotFound;
  int32_t at = FindFrom(p.entry, 0x80, nullptr);
  uint8_t op[3];
  if (at < 0 || !ReadScanned(at, op, 3)) return kSpecialNotFound;
  ByteOp how;
  if (op[1] == 0xC3)
    how = kByteAdd;
  else if (op[1] == 0xF3)
    how = kByteXor;
  else
    return kSpecialNotFound;
  DecodeBytes(d, sizeof d, how, op[2]);
  if (!ConfirmDetection(name, kCampanaPattern, d, sizeof kCampanaPattern)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  // The saved bytes lie inside the body that starts at entry + 79.
  int64_t saved = (int64_t)p.length - kCampanaSavedFromEnd;
  uint8_t s[3];
  if (saved < (int64_t)p.entry + kCampanaBodyAt || !CureRead(saved, s, 3)) return FinishCure(false, false);
  DecodeBytes(s, 3, how, op[2]);
  return CureStart(s, 3, (int64_t)p.length - kCampanaLength, false);
}

// ---------------------------------------------------------------------------
// Tequila (MZ): the 63 bytes of the decryption loop are the key, XORed or
// added byte by byte (the 64th position of each round is left as it is).

static const uint8_t kTequilaPattern[13] = {0xE8, 0x00, 0x00, 0x5E, 0x81, 0xEE, 0x8F,
                                            0x02, 0x56, 0x50, 0x06, 0x0E, 0x1F};
constexpr int32_t kTequilaLength = 2468;
constexpr int32_t kTequilaBodyBefore = 2400;  // the body starts this far before the entry
constexpr int kTequilaBytes = 768;
constexpr int kTequilaKey = 63;
constexpr int kTequilaConfirmAt = 652;

int Tequila(const char* name) {
  const ScannedProgram& p = Program();
  if (!p.mz || p.entry < kTequilaBodyBefore) return kSpecialNotFound;
  int64_t body = (int64_t)p.entry - kTequilaBodyBefore;
  uint8_t key[64] = {};
  uint8_t c[sizeof kTequilaPattern];
  if (!InsideFile(body, kTequilaBytes) || !ReadScanned(p.entry, key, kTequilaKey) ||
      !ReadScanned(body + kTequilaConfirmAt, c, sizeof c))
    return kSpecialNotFound;
  // Neither way of applying the key turns these bytes into the pattern:
  // nothing to search for.
  bool xorFits = true, addFits = true;
  for (int i = 0; i < (int)sizeof c; i++) {
    int k = (kTequilaConfirmAt + i) % 64;
    uint8_t x = k == kTequilaKey ? c[i] : (uint8_t)(c[i] ^ key[k]);
    uint8_t a = k == kTequilaKey ? c[i] : (uint8_t)(c[i] + key[k]);
    xorFits = xorFits && x == kTequilaPattern[i];
    addFits = addFits && a == kTequilaPattern[i];
  }
  if (!xorFits && !addFits) return kSpecialNotFound;
  bool xorLoop = FindFrom(p.entry, 0x30, nullptr) >= 0;
  if (!xorLoop) {
    int32_t at = FindFrom(p.entry, 0x00, nullptr);
    int m = at < 0 ? -1 : ScannedByte(at + 1);
    if (m != 0x14 && m != 0x17) return kSpecialNotFound;
  }
  uint8_t* d = WorkBuffer();
  if (!ReadScanned(body, d, kTequilaBytes)) return kSpecialNotFound;
  for (int i = 0; i < kTequilaBytes; i++) {
    if (i % 64 == kTequilaKey) continue;
    d[i] = xorLoop ? (uint8_t)(d[i] ^ key[i % 64]) : (uint8_t)(d[i] + key[i % 64]);
  }
  if (!ConfirmDetection(name, kTequilaPattern, d + kTequilaConfirmAt, sizeof kTequilaPattern))
    return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  MzFields f{kSetIP | kSetCS | kSetSS, GetU16(d), (uint16_t)(GetU16(d + 2) - 16), (uint16_t)(GetU16(d + 4) - 16),
             0};
  return CureMz(f, (int64_t)p.length - kTequilaLength, true, false);
}

// ---------------------------------------------------------------------------
// BW.Test1: ADD, SUB or XOR byte [SI|DI|BP|BX],key in the loop, the pointer
// from the MOV into that register. MZ programs keep their header fields in
// the body; non-MZ programs their first three bytes just before the entry.

static const uint8_t kPointerMov[4] = {0xBE, 0xBF, 0xBD, 0xBB};   // SI, DI, BP, BX

// Whether the loop's bytes can be among the first instructions from b: an
// 80 whose ModR/M names [SI], [DI], [BP] or [BX] and ADD, SUB or XOR, and
// the MOV into that register.
static bool BWLoopBytesPresent(int64_t b) {
  uint8_t buf[kMaxReach];
  const uint8_t* w;
  int32_t n;
  if (!FileBytes(b, SearchReach(1, 0), buf, &w, &n)) return true;
  for (int32_t i = 0; i + 1 < n; i++) {
    const uint8_t* q = (const uint8_t*)std::memchr(w + i, 0x80, (size_t)(n - 1 - i));
    if (!q) return false;
    i = (int32_t)(q - w);
    int rm = w[i + 1] & 7, reg = (w[i + 1] >> 3) & 7;
    if (rm >= 4 && (reg == 0 || reg == 5 || reg == 6) && std::memchr(w, kPointerMov[rm - 4], (size_t)n))
      return true;
  }
  return false;
}

static const uint8_t kBWTest1Pattern[16] = {0xE8, 0x00, 0x00, 0x5D, 0x81, 0xED, 0x0B, 0x00,
                                            0x33, 0xC0, 0x8E, 0xC0, 0xBF, 0x06, 0x00, 0xAB};
constexpr int kBWTest1Bytes = 256;
constexpr int kBWTest1ConfirmAt = 2;

int BWTest1(const char* name) {
  const ScannedProgram& p = Program();
  int64_t b = p.mz ? p.entry : StartJumpTarget();
  if (b < 0 || !BWLoopBytesPresent(b)) return kSpecialNotFound;
  int32_t at = FindFrom(b, 0x80, nullptr);
  uint8_t op[3];
  if (at < 0 || !ReadScanned(at + 1, op, 2)) return kSpecialNotFound;
  uint8_t m = op[0], key = op[1];
  if (key == 0) {
    int next = ScannedByte(at + 3);
    if (next < 0) return kSpecialNotFound;
    key = (uint8_t)next;
  }
  int rm = m & 7, reg = (m >> 3) & 7;
  if (rm < 4) return kSpecialNotFound;
  ByteOp how;
  if (reg == 0)
    how = kByteAdd;
  else if (reg == 5)
    how = kByteSub;
  else if (reg == 6)
    how = kByteXor;
  else
    return kSpecialNotFound;
  int32_t movAt = FindFrom(b, kPointerMov[rm - 4], nullptr);
  uint16_t pointer;
  if (movAt < 0 || !ScannedWord(movAt + 1, &pointer)) return kSpecialNotFound;
  int64_t start = p.mz ? pointer + b - p.ip : (int64_t)pointer - 0x100;
  uint8_t* d = WorkBuffer();
  if (!ReadScanned(start, d, kBWTest1Bytes)) return kSpecialNotFound;
  DecodeBytes(d, kBWTest1Bytes, how, key);
  if (!ConfirmDetection(name, kBWTest1Pattern, d + kBWTest1ConfirmAt, sizeof kBWTest1Pattern))
    return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  if (p.mz) {
    MzFields f{kSetAll, GetU16(d + 172), GetU16(d + 170), GetU16(d + 176), GetU16(d + 174)};
    return CureMz(f, b, false, false);
  }
  uint8_t s[3];
  if (b < 3 || !CureRead(b - 3, s, 3)) return FinishCure(false, false);
  return CureStart(s, 3, b - 3, false);
}

// ---------------------------------------------------------------------------
// DoomsDay.733 and DoomsDay.715 (non-MZ): the key byte sits in the virus's
// own start (offset 3) or 4 bytes into its code; the host's first bytes
// are kept near the end, less the key.

struct DoomsDayRow {
  bool keyAfterJump;       // the key is 4 bytes past the jump's target, not at offset 3
  int32_t length;          // bytes cut
  int32_t bodyFromEnd;     // the 16 bytes compared start this far from the end
  int32_t savedFromEnd;    // the 5 saved bytes start this far from the end
  uint32_t restored;       // saved bytes written back at offset 0
};
static const uint8_t kDoomsDay733Pattern[15] = {0xFC, 0x8B, 0x54, 0x07, 0x89, 0x16, 0x00, 0x01,
                                                0x8B, 0x54, 0x09, 0x89, 0x16, 0x02, 0x01};
static const uint8_t kDoomsDay715Pattern[15] = {0xFC, 0x8B, 0x54, 0x07, 0x89, 0x16, 0x00, 0x01,
                                                0x8A, 0x54, 0x09, 0x88, 0x16, 0x02, 0x01};

static int DoomsDay(const char* name, const DoomsDayRow& row, const uint8_t* pattern) {
  const ScannedProgram& p = Program();
  if (p.mz) return kSpecialNotFound;
  int key;
  if (row.keyAfterJump) {
    int32_t target = StartJumpTarget();
    key = target < 0 ? -1 : ScannedByte((int64_t)target + 4);
  } else {
    key = ScannedByte(3);
  }
  uint8_t d[16];
  if (key < 0 || !ReadScanned((int64_t)p.length - row.bodyFromEnd, d, sizeof d) ||
      (uint8_t)(d[0] - key) != pattern[0])
    return kSpecialNotFound;
  DecodeBytes(d, sizeof d, kByteSub, (uint8_t)key);
  if (!ConfirmDetection(name, pattern, d, 15)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  uint8_t s[5];
  if (!CureRead((int64_t)p.length - row.savedFromEnd, s, sizeof s)) return FinishCure(false, false);
  DecodeBytes(s, sizeof s, kByteSub, (uint8_t)key);
  return CureStart(s, row.restored, (int64_t)p.length - row.length, false);
}

int DoomsDay733(const char* name) {
  static const DoomsDayRow kRow = {false, 733, 374, 712, 4};
  return DoomsDay(name, kRow, kDoomsDay733Pattern);
}

int DoomsDay715(const char* name) {
  static const DoomsDayRow kRow = {true, 715, 363, 695, 3};
  return DoomsDay(name, kRow, kDoomsDay715Pattern);
}
