// V2Px.Casper, V2P6, V2P2 and V2Px.1260 (non-MZ): bodies decoded with two
// counters from MOV CX and MOV AX (V2P6: the key register and the operand
// that its XOR names), each byte position changing both.
//
// State: none of its own (the framework's view and the work buffer).
#include <cstring>

#include "engine/detectors.h"
#include "engine/work_buffer.h"

// The saved start of these viruses is three bytes, put back at offset 0.
constexpr uint32_t kV2PxRestored = 3;
// Their bodies start 39 bytes into the virus.
constexpr int32_t kV2PxBodyAfterJump = 39;

// ---------------------------------------------------------------------------
// V2Px.Casper, V2P2 and V2Px.1260 share their loop: MOV CX,c / MOV AX,a /
// MOV DI; for each byte position the word there is XORed with c and with
// a, then a rises and c falls.

struct V2PxRow {
  bool fromJump;             // the body lies after the jump at offset 0, and
                             // the file is cut at the jump's target
  int32_t bodyFromEnd;       // otherwise: the body starts this far from the end
  int32_t bytes;             // body bytes decoded
  int confirmAt;             // decoded offset of the pattern
  const uint8_t* pattern;
  int patternLength;
  int savedAt;               // decoded offset of the host's first three bytes
  int32_t cut;               // bytes cut from the end (when not fromJump)
};

static const uint8_t kCasperPattern[15] = {0xB4, 0x2A, 0xCD, 0x21, 0x81, 0xFA, 0x01, 0x04,
                                           0x75, 0x11, 0xB8, 0x15, 0x05, 0xB5, 0x00};
static const uint8_t kV2P2Pattern[16] = {0xE8, 0x35, 0x03, 0x8B, 0xF2, 0x81, 0xC6, 0x9D,
                                         0x00, 0xBF, 0x00, 0x01, 0xB9, 0x03, 0x00, 0xFC};
static const uint8_t kV2Px1260Pattern[16] = {0xE8, 0x38, 0x03, 0x8B, 0xF2, 0x81, 0xC6, 0x90,
                                             0x00, 0xBF, 0x00, 0x01, 0xB9, 0x03, 0x00, 0xFC};

static const V2PxRow kCasperRow = {false, 1161, 1152, 0, kCasperPattern, 15, 1034, 1200};
static const V2PxRow kV2P2Row = {true, 0, 1216, 45, kV2P2Pattern, 16, 1104, 0};
static const V2PxRow kV2Px1260Row = {false, 1221, 1216, 45, kV2Px1260Pattern, 16, 1094, 1260};

// The immediate of the first MOV with this opcode from the entry point.
static bool MovImmediate(const ScannedProgram& p, uint8_t opcode, uint16_t* value) {
  int32_t at = FindFrom(p.entry, opcode, nullptr);
  return at >= 0 && ScannedWord(at + 1, value);
}

static int V2Px(const char* name, const V2PxRow& row) {
  const ScannedProgram& p = Program();
  if (p.mz) return kSpecialNotFound;
  int32_t target = -1;
  if (row.fromJump && (target = StartJumpTarget()) < 0) return kSpecialNotFound;
  int32_t reach = SearchReach(1, 0);
  if (!BytePresent(p.entry, reach, 0xB9) || !BytePresent(p.entry, reach, 0xB8) ||
      !BytePresent(p.entry, reach, 0xBF))
    return kSpecialNotFound;
  uint16_t c, a, di;
  if (!MovImmediate(p, 0xB9, &c) || !MovImmediate(p, 0xB8, &a) || !MovImmediate(p, 0xBF, &di))
    return kSpecialNotFound;
  int64_t start = row.fromJump ? (int64_t)target + kV2PxBodyAfterJump : (int64_t)p.length - row.bodyFromEnd;
  uint8_t* d = WorkBuffer();
  if (!ReadScanned(start, d, (uint32_t)row.bytes)) return kSpecialNotFound;
  d[row.bytes] = 0;
  for (int32_t i = 0; i < row.bytes; i++) {
    uint16_t w = (uint16_t)(GetU16(d + i) ^ c ^ a);
    PutU16(d + i, w);
    a = (uint16_t)(a + 1);
    c = (uint16_t)(c - 1);
  }
  if (!ConfirmDetection(name, row.pattern, d + row.confirmAt, (size_t)row.patternLength)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  int64_t newLength = row.fromJump ? target : (int64_t)p.length - row.cut;
  return CureStart(d + row.savedAt, kV2PxRestored, newLength, false);
}

int V2PxCasper(const char* name) { return V2Px(name, kCasperRow); }
int V2P2(const char* name) { return V2Px(name, kV2P2Row); }
int V2Px1260(const char* name) { return V2Px(name, kV2Px1260Row); }

// ---------------------------------------------------------------------------
// V2P6: MOV CX,c; the key from MOV DX, else MOV AX, else MOV SI; an XOR
// r/m8 (byte mode) or XOR r/m16 (word mode) whose register field names the
// operand. Both key and c fall by one after each byte position.

static const uint8_t kV2P6Pattern[15] = {0xA1, 0x04, 0x00, 0x89, 0x46, 0xD8, 0xA1, 0x06,
                                         0x00, 0x89, 0x46, 0xDA, 0xA1, 0x0C, 0x00};
constexpr int32_t kV2P6Bytes = 1680;
constexpr int kV2P6ConfirmAt = 21;
constexpr int kV2P6SavedAt = 1674;

int V2P6(const char* name) {
  const ScannedProgram& p = Program();
  if (p.mz) return kSpecialNotFound;
  int32_t target = StartJumpTarget();
  if (target < 0) return kSpecialNotFound;
  int32_t reach = SearchReach(1, 0);
  if (!BytePresent(p.entry, reach, 0xB9) ||
      (!BytePresent(p.entry, reach, 0xBA) && !BytePresent(p.entry, reach, 0xB8) &&
       !BytePresent(p.entry, reach, 0xBE)) ||
      (!BytePresent(p.entry, reach, 0x30) && !BytePresent(p.entry, reach, 0x31)))
    return kSpecialNotFound;
  uint16_t c, key;
  if (!MovImmediate(p, 0xB9, &c)) return kSpecialNotFound;
  if (!MovImmediate(p, 0xBA, &key) && !MovImmediate(p, 0xB8, &key) && !MovImmediate(p, 0xBE, &key))
    return kSpecialNotFound;
  bool wordMode = false;
  int32_t at = FindFrom(p.entry, 0x30, nullptr);
  if (at < 0) {
    wordMode = true;
    at = FindFrom(p.entry, 0x31, nullptr);
  }
  int modrm = at < 0 ? -1 : ScannedByte(at + 1);
  if (modrm < 0) return kSpecialNotFound;
  int r = (modrm >> 3) & 7;
  uint8_t* d = WorkBuffer();
  if (!ReadScanned((int64_t)target + kV2PxBodyAfterJump, d, kV2P6Bytes)) return kSpecialNotFound;
  d[kV2P6Bytes] = 0;
  for (int32_t i = 0; i < kV2P6Bytes; i++) {
    if (r == 5) {
      d[i] ^= (uint8_t)(c >> 8);
    } else if (wordMode) {
      if (r == 0 || r == 2 || r == 4 || r == 6) PutU16(d + i, (uint16_t)(GetU16(d + i) ^ key));
      if (r == 1) PutU16(d + i, (uint16_t)(GetU16(d + i) ^ c));
    } else {
      if (r == 0 || r == 2) d[i] ^= (uint8_t)key;
      if (r == 1) d[i] ^= (uint8_t)c;
      if (r == 4 || r == 6) d[i] ^= (uint8_t)(key >> 8);
    }
    key = (uint16_t)(key - 1);
    c = (uint16_t)(c - 1);
  }
  if (!ConfirmDetection(name, kV2P6Pattern, d + kV2P6ConfirmAt, sizeof kV2P6Pattern)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  return CureStart(d + kV2P6SavedAt, kV2PxRestored, target, false);
}
