// One-Half and Invisible-Man: running keys learnt from a chain of MOV and
// ADD instructions of the decryption loop.
//
// State: none of its own (the framework's view and the work buffer).
#include <cstring>

#include "engine/decoder.h"
#include "engine/detectors.h"
#include "engine/file_scanner.h"
#include "engine/work_buffer.h"

// ---------------------------------------------------------------------------
// One-Half. The loop holds MOV r16,pointer / MOV r16,key / ADD r16,step;
// the body is decoded with a 16-bit key that grows by step after each byte
// and touches two bytes at a time. The body keeps ten 10-byte pieces of
// the host that the virus overwrote with parts of its loop, the addresses
// they belong at, and the host's start (MZ: its whole header).

static const uint8_t kOneHalfPattern[18] = {0xAA, 0xE8, 0xC2, 0xFF, 0xC3, 0xB6, 0x05, 0xBB, 0x05,
                                            0xBE, 0x05, 0xB2, 0x05, 0xBB, 0x05, 0xC2, 0x05, 0xC5};
constexpr int32_t kOneHalfBody = 3544;       // bytes decoded, and cut
constexpr int kOneHalfConfirmAt = 1551;
constexpr int kOneHalfHeaderAt = 16;         // the host's header (MZ) or first bytes
constexpr int kOneHalfAddressesAt = 42;      // ten words: where the pieces go
constexpr int kOneHalfPiecesAt = 64;         // ten pieces of ten bytes
constexpr int kOneHalfPieces = 10;
constexpr int kOneHalfPieceSize = 10;

int OneHalf(const char* name) {
  BeginDetectorPass();
  const ScannedProgram& p = Program();
  // The ADD r16,imm16 that gives the step must be within the searches' reach.
  if (!PairPresent(p.entry, SearchReach(3, 3), 0x81, 0xC0, 0xC7)) return kSpecialNotFound;
  int32_t pointer, key0, step;
  int32_t at = FindFrom(p.entry, 2, &pointer);
  if (at < 0 || (at = FindFrom(at + 3, 2, &key0)) < 0 || FindFrom(at + 3, 3, &step) < 0)
    return kSpecialNotFound;
  // b: the load module's start (MZ); non-MZ programs are loaded at 0x100.
  int64_t base = p.mz ? (int64_t)p.entry - p.ip : -0x100;
  int64_t body = pointer + base;
  uint8_t* d = WorkBuffer();
  if (!ReadScanned(body, d, kOneHalfBody)) return kSpecialNotFound;
  d[kOneHalfBody] = 0;
  uint16_t k = (uint16_t)key0;
  for (int i = 0; i < kOneHalfBody; i++) {
    d[i] ^= (uint8_t)k;
    d[i + 1] ^= (uint8_t)(k >> 8);
    k = (uint16_t)(k + step);
  }
  if (!ConfirmDetection(name, kOneHalfPattern, d + kOneHalfConfirmAt, sizeof kOneHalfPattern))
    return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  bool ok = true;
  for (int j = 0; ok && j < kOneHalfPieces; j++) {
    int64_t to = GetU16(d + kOneHalfAddressesAt + 2 * j) + base;
    ok = CureWrite(to, d + kOneHalfPiecesAt + kOneHalfPieceSize * j, kOneHalfPieceSize);
  }
  if (ok && p.mz) {
    uint8_t h[kMzHeaderSize];
    std::memcpy(h, d + kOneHalfHeaderAt, kMzHeaderSize);
    SetMzWord(h, kMzCsum, 0);
    SetMzWord(h, kMzOverlay, 0);
    ok = WriteHeader(h);
  } else if (ok) {
    ok = WriteStart(d + kOneHalfHeaderAt, 3);
  }
  ok = ok && TruncateFile(p.length, kOneHalfBody);
  return FinishCure(ok, true);
}

// ---------------------------------------------------------------------------
// Invisible-Man. The loop holds three MOV r16 (the third gives the key in
// its low byte and the step in its high byte), an ADD r16 and an XOR
// [BX+disp16],DL, then a LOOP followed by a jump into the body, possibly
// behind a jump of length zero. The body before the jump's target keeps
// the host's start.

static const uint8_t kInvisibleManPattern[20] = {0xE8, 0x00, 0x00, 0x5E, 0x81, 0xEE, 0xC3,
                                                 0x00, 0x56, 0x50, 0x06, 0x0E, 0x1F, 0x8C,
                                                 0xC0, 0x01, 0x44, 0x16, 0x01, 0x44};
constexpr int32_t kInvisibleManLength = 2926;
constexpr int kInvisibleManBefore = 192;      // decoded bytes start this far before the target
constexpr int kInvisibleManBytes = 222;

// The next jump from pos with jumpMode off; a jump of length zero is passed
// over once. Its position, or -1.
static int32_t NextRealJump(int64_t pos) {
  bool was = SetJumpMode(false);
  int32_t displacement;
  int32_t at = FindFrom(pos, 1, &displacement);
  if (at >= 0 && displacement == 0) {
    int op = ScannedByte(at);
    at = FindFrom(at + (op == 0xE9 ? 3 : 2), 1, &displacement);
  }
  SetJumpMode(was);
  return at;
}

int InvisibleMan(const char* name) {
  const ScannedProgram& p = Program();
  constexpr int32_t kReach = SearchReach(5, 4);
  if (!BytePresent(p.entry, SearchReach(1, 0), 0xE2) || !PairPresent(p.entry, kReach, 0x30, 0x97, 0x97) ||
      !PairPresent(p.entry, kReach, 0x81, 0xC0, 0xC7))
    return kSpecialNotFound;
  int32_t value, keyStep;
  int32_t at = FindFrom(p.entry, 2, &value);
  if (at < 0 || (at = FindFrom(at + 3, 2, &value)) < 0 || (at = FindFrom(at + 3, 2, &keyStep)) < 0 ||
      (at = FindFrom(at + 3, 3, &value)) < 0 || FindFrom(at + 4, 4, &value) < 0)
    return kSpecialNotFound;
  int32_t loop = FindFrom(p.entry, 0xE2, nullptr);
  if (loop < 0) return kSpecialNotFound;
  int32_t jump = NextRealJump(loop + 2);
  int32_t target = jump < 0 ? -1 : JumpTarget(jump);
  if (target < 0) return kSpecialNotFound;
  uint8_t* d = WorkBuffer();
  if (!ReadScanned((int64_t)target - kInvisibleManBefore, d, kInvisibleManBytes)) return kSpecialNotFound;
  uint8_t key = (uint8_t)keyStep, step = (uint8_t)(keyStep >> 8);
  for (int i = 0; i < kInvisibleManBytes; i++) {
    d[i] ^= key;
    key = (uint8_t)(key + step);
  }
  if (!ConfirmDetection(name, kInvisibleManPattern, d + kInvisibleManBefore, sizeof kInvisibleManPattern))
    return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  int64_t newLength = (int64_t)p.length - kInvisibleManLength;
  if (p.mz) {
    MzFields f{kSetIP | kSetCS | kSetSS, GetU16(d + 20), (uint16_t)(GetU16(d + 22) - 16),
               (uint16_t)(GetU16(d + 24) - 16), 0};
    return CureMz(f, newLength, false, true);
  }
  return CureStart(d + 30, 3, newLength, true);
}
