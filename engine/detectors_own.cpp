// Natas.4744, Necropolis.1963 and HareKrsna.7786: viruses recognised by
// their own tests on the file's layout or by a plain pattern, without a
// key taken from a decryption loop.
//
// State: none of its own (the framework's view).
#include <cstring>

#include "engine/decoder.h"
#include "engine/detectors.h"

// ---------------------------------------------------------------------------
// Natas.4744 keeps the host's first 24 bytes (its start, or its MZ header
// up to the CS field) as the last 24 bytes of the file, and leaves marks in
// the infected start or header that tie it to them.

constexpr int32_t kNatasLength = 4744;
constexpr int kNatasSaved = 24;
constexpr int32_t kNatasEntryFromEnd = 174;   // non-MZ: the jump at 0 lands this far before the end

int Natas4744(const char* name) {
  const ScannedProgram& p = Program();
  uint8_t tail[kNatasSaved];
  if (!p.mz) {
    if (ScannedByte(0) != 0xE9 || StartJumpTarget() != p.length - kNatasEntryFromEnd) return kSpecialNotFound;
    uint8_t start[kNatasSaved];
    if (!ReadScanned(0, start, kNatasSaved) || !ReadScanned(p.length - kNatasSaved, tail, kNatasSaved) ||
        std::memcmp(start + 3, tail + 3, kNatasSaved - 3) != 0)
      return kSpecialNotFound;
  } else {
    // The header's own marks first: the same segment for the stack and the
    // code, the stack 512 bytes above the entry.
    if (p.ss != p.cs || (uint16_t)(p.sp - p.ip) != 512) return kSpecialNotFound;
    if (p.length < kNatasLength || !ReadScanned(p.length - kNatasSaved, tail, kNatasSaved))
      return kSpecialNotFound;
    uint8_t h[kMzHeaderSize];
    CopyHeader(h);
    static const int kSameWords[] = {0, 6, 8, 12, 18};
    for (int at : kSameWords)
      if (GetU16(h + at) != GetU16(tail + at)) return kSpecialNotFound;
    int32_t host = p.length - kNatasLength;
    if ((uint16_t)(GetU16(h + 10) - GetU16(tail + 10)) != 359 || GetU16(tail + 2) != host % 512 ||
        GetU16(tail + 4) != (uint16_t)((host + 511) / 512))
      return kSpecialNotFound;
  }
  if (!ConfirmDetection(name, nullptr, nullptr, 0)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  bool ok = CureRead(p.length - kNatasSaved, tail, kNatasSaved) && WriteStart(tail, kNatasSaved) &&
            TruncateFile(p.length, kNatasLength);
  return FinishCure(ok, true);
}

// ---------------------------------------------------------------------------
// Necropolis.1963: a plain pattern behind the entry point. It cannot be
// cured: its detection is always reported as a vaccination error.

static const uint8_t kNecropolisPattern[20] = {0x1E, 0xB8, 0x03, 0x12, 0xCD, 0x2F, 0x2E,
                                               0x8C, 0x1E, 0x04, 0x09, 0x33, 0xF6, 0x8E,
                                               0xDE, 0xBF, 0x88, 0x02, 0x8C, 0xCE};

int Necropolis1963(const char* name) {
  const ScannedProgram& p = Program();
  int64_t entry = p.entry;
  // An entry point past the end of an MZ program is taken within its segment.
  if (p.mz && p.length < entry) entry %= 65536;
  uint8_t b[sizeof kNecropolisPattern];
  if (!ReadScanned(entry + 235, b, sizeof b)) return kSpecialNotFound;
  if (!ConfirmDetection(name, kNecropolisPattern, b, sizeof b)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  return FinishCure(false, false);
}

// ---------------------------------------------------------------------------
// HareKrsna.7786 starts 7,786 bytes before the entry point with a block
// encoded by one of twelve methods; the method is found from known values
// of its bytes 0 and 8, and bytes 9 and 10 point at an inverted copy of a
// known pattern, 343 bytes before the host's saved start.

static const uint8_t kHareKrsnaPattern[12] = {0xB8, 0x23, 0xFE, 0xCD, 0x21, 0x3D,
                                              0x0D, 0x00, 0x56, 0x1E, 0x75, 0x03};
constexpr int32_t kHareKrsnaLength = 7786;
constexpr int kHareKrsnaSavedAt = 343;       // from the pattern to the saved host bytes

// Method m (1-12) applied to x with y: XOR, SUB, ADD, NOT, NEG, then
// rotations left by 1 to 7.
static uint8_t HareOp(int m, uint8_t x, uint8_t y) {
  switch (m) {
    case 1: return (uint8_t)(x ^ y);
    case 2: return (uint8_t)(x - y);
    case 3: return (uint8_t)(x + y);
    case 4: return (uint8_t)~x;
    case 5: return (uint8_t)-x;
    default: return RotateLeft8(x, (unsigned)(m - 5));
  }
}

int HareKrsna7786(const char* name) {
  const ScannedProgram& p = Program();
  if (p.entry <= kHareKrsnaLength) return kSpecialNotFound;
  int64_t s = (int64_t)p.entry - kHareKrsnaLength;
  uint8_t b[20];
  if (!ReadScanned(s, b, sizeof b)) return kSpecialNotFound;
  int m = 1;
  uint8_t key = 0;
  for (; m <= 12; m++) {
    key = HareOp(m, b[0], 190);
    if (HareOp(m, b[8], key) == 191) break;
  }
  if (m > 12) return kSpecialNotFound;
  int64_t v = s + HareOp(m, b[10], key) * 256 + HareOp(m, b[9], key);
  uint8_t x[sizeof kHareKrsnaPattern];
  if (!ReadScanned(v, x, sizeof x)) return kSpecialNotFound;
  for (uint8_t& c : x) c = (uint8_t)~HareOp(m, c, key);
  if (std::memcmp(x, kHareKrsnaPattern, sizeof x) != 0) return kSpecialNotFound;
  if (!ConfirmDetection(name, nullptr, nullptr, 0)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  uint8_t d[8];
  if (!CureRead(v + kHareKrsnaSavedAt, d, sizeof d)) return FinishCure(false, false);
  for (uint8_t& c : d) c = (uint8_t)~HareOp(m, c, key);
  if (p.mz) {
    MzFields f{kSetAll, GetU16(d), GetU16(d + 2), GetU16(d + 6), GetU16(d + 4)};
    return CureMz(f, s, false, true);
  }
  return CureStart(d, 3, s, true);
}
