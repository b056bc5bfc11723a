// NoFrills.Dudley, Maltese_Amoeba, Predator2448 and FourOn: bodies decoded
// with 16-bit keys taken from the decryption loop's immediates (and, for
// Predator2448, by running the loop's two operations).
//
// State: none of its own (the framework's view and the work buffer).
#include <cstring>

#include "engine/decoder.h"
#include "engine/detectors.h"
#include "engine/work_buffer.h"

// ---------------------------------------------------------------------------
// NoFrills.Dudley: MOV AX,key|k2<<8 starts the loop (at the entry of an MZ
// program, at offset 0 of another); the last 1,153 bytes are decoded with
// two byte keys, one rising and one falling, each byte touched by both.
// The XOR r/m16 of the loop gives in its third byte the distance from the
// host's end to those 1,153 bytes.

static const uint8_t kNoFrillsPattern[20] = {0xE8, 0x00, 0x00, 0x5E, 0x81, 0xEE, 0x03,
                                             0x01, 0x8C, 0xC5, 0xB8, 0x54, 0x54, 0xCD,
                                             0x21, 0x0B, 0xC0, 0x74, 0x48, 0x8C};
constexpr int32_t kNoFrillsBody = 1153;

static void NoFrillsDecode(uint8_t* b, int n, uint8_t key, uint8_t k2) {
  b[n] = 0;
  for (int c = 0; c < n; c++) {
    b[c] ^= key;
    b[c + 1] ^= (uint8_t)(k2 - c);
    key = (uint8_t)(key + 1);
  }
}

int NoFrillsDudley(const char* name) {
  const ScannedProgram& p = Program();
  int64_t from = p.mz ? p.entry : 0;
  if (p.length < kNoFrillsBody || !BytePresent(from, SearchReach(1, 0), 0xB8)) return kSpecialNotFound;
  int32_t at = FindFrom(from, 0xB8, nullptr);
  uint16_t keys;
  if (at < 0 || !ScannedWord(at + 1, &keys)) return kSpecialNotFound;
  uint8_t d[33];
  // The first byte, XORed with the key alone, decides for almost every file.
  if (!ReadScanned((int64_t)p.length - kNoFrillsBody, d, 32) || (uint8_t)(d[0] ^ keys) != kNoFrillsPattern[0])
    return kSpecialNotFound;
  NoFrillsDecode(d, 32, (uint8_t)keys, (uint8_t)(keys >> 8));
  if (std::memcmp(d, kNoFrillsPattern, sizeof kNoFrillsPattern) != 0) return kSpecialNotFound;
  // The distance is read while the file is still open for scanning.
  int32_t xorAt = FindFrom(from, 0x31, nullptr);
  int gap = xorAt < 0 ? -1 : ScannedByte(xorAt + 2);
  if (!ConfirmDetection(name, kNoFrillsPattern, d, sizeof kNoFrillsPattern)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  uint8_t* b = WorkBuffer();
  if (gap < 0 || !CureRead((int64_t)p.length - kNoFrillsBody, b, kNoFrillsBody)) return FinishCure(false, false);
  NoFrillsDecode(b, kNoFrillsBody, (uint8_t)keys, (uint8_t)(keys >> 8));
  int64_t newLength = (int64_t)p.length - gap - kNoFrillsBody;
  if (p.mz) {
    MzFields f{kSetAll, GetU16(b + 1149), GetU16(b + 1151), GetU16(b + 1145), GetU16(b + 1147)};
    return CureMz(f, newLength, true, false);
  }
  return CureStart(b + 1145, 5, newLength, false);
}

// ---------------------------------------------------------------------------
// Maltese_Amoeba: MOV CX,count, MOV DI,pointer (MZ) or MOV SI,pointer and
// XOR AX,key; the body's words are XORed with the key. An MZ program's
// original length is what the infected header's SP and IP leave of it.

static const uint8_t kMaltesePattern[14] = {0x52, 0xB8, 0x16, 0x2B, 0xB9, 0x43, 0x06,
                                            0xCD, 0x21, 0x3D, 0x03, 0x16, 0x75, 0x47};
constexpr int32_t kMalteseComLength = 2504;

static void XorWords(uint8_t* b, int32_t n, uint16_t key) {
  for (int32_t i = 0; i < n; i += 2) {
    b[i] ^= (uint8_t)key;
    b[i + 1] ^= (uint8_t)(key >> 8);
  }
}

int MalteseAmoeba(const char* name) {
  const ScannedProgram& p = Program();
  uint8_t pointerMov = p.mz ? 0xBF : 0xBE;
  int32_t reach = SearchReach(1, 0);
  if (!BytePresent(p.entry, reach, 0xB9) || !BytePresent(p.entry, reach, pointerMov) ||
      !BytePresent(p.entry, reach, 0x35))
    return kSpecialNotFound;
  int32_t count, pointer, key;
  uint16_t w;
  int32_t at = FindFrom(p.entry, 0xB9, nullptr);
  if (at < 0 || !ScannedWord(at + 1, &w)) return kSpecialNotFound;
  count = w;
  at = FindFrom(p.entry, pointerMov, nullptr);
  if (at < 0 || !ScannedWord(at + 1, &w)) return kSpecialNotFound;
  pointer = w;
  at = FindFrom(p.entry, 0x35, nullptr);
  if (at < 0 || !ScannedWord(at + 1, &w)) return kSpecialNotFound;
  key = w;
  int64_t start = p.mz ? (int64_t)pointer + p.entry - p.ip : (int64_t)pointer - 0x100;
  uint8_t* d = WorkBuffer();
  if (!ReadScanned(start, d, 80)) return kSpecialNotFound;
  XorWords(d, 80, (uint16_t)key);
  if (!ConfirmDetection(name, kMaltesePattern, d + 13, sizeof kMaltesePattern)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  // The whole body, which must hold the saved values.
  int32_t need = p.mz ? 376 : 371;
  if (count < need || count >= (int32_t)kWorkBufferSize || !CureRead(start, d, (uint32_t)count))
    return FinishCure(false, false);
  XorWords(d, count, (uint16_t)key);
  if (p.mz) {
    int64_t newLength = (int64_t)p.length + p.ip - p.sp - 2;
    MzFields f{kSetAll, GetU16(d + 53), (uint16_t)(GetU16(d + 55) - 16), (uint16_t)(GetU16(d + 372) - 16),
               GetU16(d + 374)};
    return CureMz(f, newLength, false, false);
  }
  return CureStart(d + 368, 3, (int64_t)p.length - kMalteseComLength, false);
}

// ---------------------------------------------------------------------------
// Predator2448: MOV DI / MOV AX,key / MOV CX,count at fixed places of the
// loop, then two operations (bytes 14-15 and 16-17) that the loop applies
// to each word of the body, last word first. They are run here as the
// virus runs them.

static const uint8_t kPredatorPattern[13] = {0x06, 0x33, 0xED, 0xB8, 0xFD, 0x50, 0xCD,
                                             0x13, 0x3D, 0x50, 0xFD, 0x74, 0x72};
constexpr int32_t kPredatorLength = 2448;

// What a loop operation works on, what it does, and with what.
enum PredatorTarget : uint8_t { kOnWord, kOnAX, kOnAL, kOnAH };
enum PredatorAction : uint8_t { kDoAdd, kDoSub, kDoXor, kDoRol, kDoRor, kDoNot, kDoNeg };
enum PredatorOperand : uint8_t { kWithAX, kWithCX, kWithCL, kWithCH, kWithOne, kWithNone };

// One operation of the loop by its two bytes (first byte * 256 + second).
struct PredatorOp {
  uint16_t code;
  PredatorTarget target;
  PredatorAction action;
  PredatorOperand operand;
};

static const PredatorOp kPredatorOps[] = {
    {0x0105, kOnWord, kDoAdd, kWithAX},  {0x010D, kOnWord, kDoAdd, kWithCX},   // add [di],ax|cx
    {0x2905, kOnWord, kDoSub, kWithAX},  {0x290D, kOnWord, kDoSub, kWithCX},   // sub [di],ax|cx
    {0x3105, kOnWord, kDoXor, kWithAX},  {0x310D, kOnWord, kDoXor, kWithCX},   // xor [di],ax|cx
    {0x02C1, kOnAL, kDoAdd, kWithCL},    {0x02C5, kOnAL, kDoAdd, kWithCH},     // add al,cl|ch
    {0x02E1, kOnAH, kDoAdd, kWithCL},    {0x02E5, kOnAH, kDoAdd, kWithCH},     // add ah,cl|ch
    {0x2AC1, kOnAL, kDoSub, kWithCL},    {0x2AC5, kOnAL, kDoSub, kWithCH},     // sub al,cl|ch
    {0x2AE1, kOnAH, kDoSub, kWithCL},    {0x2AE5, kOnAH, kDoSub, kWithCH},     // sub ah,cl|ch
    {0xD105, kOnWord, kDoRol, kWithOne}, {0xD10D, kOnWord, kDoRor, kWithOne},  // rol|ror [di],1
    {0xD305, kOnWord, kDoRol, kWithCL},  {0xD30D, kOnWord, kDoRor, kWithCL},   // rol|ror [di],cl
    {0xD1C0, kOnAX, kDoRol, kWithOne},   {0xD1C8, kOnAX, kDoRor, kWithOne},    // rol|ror ax,1
    {0xD3C0, kOnAX, kDoRol, kWithCL},    {0xD3C8, kOnAX, kDoRor, kWithCL},     // rol|ror ax,cl
    {0xD2C0, kOnAL, kDoRol, kWithCL},    {0xD2C4, kOnAH, kDoRol, kWithCL},     // rol al|ah,cl
    {0xD2C8, kOnAL, kDoRor, kWithCL},    {0xD2CC, kOnAH, kDoRor, kWithCL},     // ror al|ah,cl
    {0xF715, kOnWord, kDoNot, kWithNone}, {0xF71D, kOnWord, kDoNeg, kWithNone}, // not|neg [di]
    {0xF7D0, kOnAX, kDoNot, kWithNone},  {0xF7D8, kOnAX, kDoNeg, kWithNone},   // not|neg ax
};
constexpr int kPredatorOpCount = 30;
static_assert(sizeof kPredatorOps / sizeof kPredatorOps[0] == kPredatorOpCount);

static const PredatorOp* FindPredatorOp(uint16_t code) {
  for (const PredatorOp& op : kPredatorOps)
    if (op.code == code) return &op;
  return nullptr;
}

static uint16_t ApplyWord(PredatorAction a, uint16_t v, uint16_t by) {
  switch (a) {
    case kDoAdd: return (uint16_t)(v + by);
    case kDoSub: return (uint16_t)(v - by);
    case kDoXor: return (uint16_t)(v ^ by);
    case kDoRol: return RotateLeft16(v, by);
    case kDoRor: return RotateRight16(v, by);
    case kDoNot: return (uint16_t)~v;
    default: return (uint16_t)-v;
  }
}

static uint8_t ApplyByte(PredatorAction a, uint8_t v, uint8_t by) {
  switch (a) {
    case kDoAdd: return (uint8_t)(v + by);
    case kDoSub: return (uint8_t)(v - by);
    case kDoXor: return (uint8_t)(v ^ by);
    case kDoRol: return RotateLeft8(v, by);
    case kDoRor: return RotateRight8(v, by);
    case kDoNot: return (uint8_t)~v;
    default: return (uint8_t)-v;
  }
}

// One operation on AX and the word at *w, with CX the loop's counter. An
// operation that is not in the table changes nothing.
static void RunPredatorOp(uint16_t code, uint16_t cx, uint16_t* ax, uint8_t* w) {
  const PredatorOp* op = FindPredatorOp(code);
  if (!op) return;
  uint16_t by = 0;
  switch (op->operand) {
    case kWithAX: by = *ax; break;
    case kWithCX: by = cx; break;
    case kWithCL: by = (uint8_t)cx; break;
    case kWithCH: by = (uint8_t)(cx >> 8); break;
    case kWithOne: by = 1; break;
    case kWithNone: break;
  }
  switch (op->target) {
    case kOnWord: PutU16(w, ApplyWord(op->action, GetU16(w), by)); break;
    case kOnAX: *ax = ApplyWord(op->action, *ax, by); break;
    case kOnAL: *ax = (uint16_t)((*ax & 0xFF00) | ApplyByte(op->action, (uint8_t)*ax, (uint8_t)by)); break;
    case kOnAH: *ax = (uint16_t)((*ax & 0x00FF) | ApplyByte(op->action, (uint8_t)(*ax >> 8), (uint8_t)by) << 8); break;
  }
}

int Predator2448(const char* name) {
  const ScannedProgram& p = Program();
  uint8_t loop[20];
  if (!ReadScanned(p.entry, loop, sizeof loop) || loop[2] != 0xBF || loop[5] != 0xB8 || loop[8] != 0xB9)
    return kSpecialNotFound;
  uint16_t ax = GetU16(loop + 6);
  int32_t count = GetU16(loop + 9);
  uint16_t op1 = (uint16_t)(loop[14] << 8 | loop[15]), op2 = (uint16_t)(loop[16] << 8 | loop[17]);
  int32_t n = 2 * count;
  uint8_t* d = WorkBuffer();
  if (n < (int32_t)sizeof kPredatorPattern || n > (int32_t)kWorkBufferSize ||
      !ReadScanned((int64_t)p.length - n, d, (uint32_t)n))
    return kSpecialNotFound;
  for (int32_t cx = count - 1; cx >= 0; cx--) {
    RunPredatorOp(op1, (uint16_t)cx, &ax, d + 2 * cx);
    RunPredatorOp(op2, (uint16_t)cx, &ax, d + 2 * cx);
  }
  if (!ConfirmDetection(name, kPredatorPattern, d, sizeof kPredatorPattern)) return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  int64_t newLength = (int64_t)p.length - kPredatorLength;
  if (p.mz) {
    if (n < 315) return FinishCure(false, false);
    MzFields f{kSetAll, GetU16(d + n - 315), GetU16(d + n - 313), GetU16(d + n - 309), GetU16(d + n - 311)};
    return CureMz(f, newLength, false, false);
  }
  if (n < 317) return FinishCure(false, false);
  return CureStart(d + n - 317, 3, newLength, false);
}

// ---------------------------------------------------------------------------
// FourOn (MZ): two XOR AX,imm16 give four key bytes that the loop XORs in
// turn into the body after its JNZ. The host's CS is kept as a distance
// from the infected one; its SS lies 84 paragraphs below the infected one.

static const uint8_t kFourOnPattern[14] = {0x0E, 0x1F, 0xE8, 0x1C, 0x00, 0x72, 0x04,
                                           0x0E, 0xE8, 0x24, 0x00, 0x8C, 0xC8, 0x2E};
constexpr int32_t kFourOnLength = 1347;
constexpr int kFourOnBytes = 1344;
constexpr int kFourOnConfirmAt = 64;

int FourOn(const char* name) {
  const ScannedProgram& p = Program();
  if (!p.mz || !InsideFile(p.entry, kFourOnBytes)) return kSpecialNotFound;
  // The pattern's bytes are XORed with four key bytes in turn, unless the
  // loop starts after them: anything else cannot be FourOn.
  uint8_t x[sizeof kFourOnPattern];
  if (!ReadScanned((int64_t)p.entry + kFourOnConfirmAt, x, sizeof x)) return kSpecialNotFound;
  bool periodic = true;
  for (int i = 0; i < (int)sizeof x; i++) {
    x[i] ^= kFourOnPattern[i];
    if (i >= 4 && x[i] != x[i - 4]) periodic = false;
  }
  int32_t reach = SearchReach(1, 0);
  if ((!periodic && x[0] != 0) || !BytePresent(p.entry, reach, 0x35) || !BytePresent(p.entry, reach, 0x75))
    return kSpecialNotFound;
  int32_t at1 = FindFrom(p.entry, 0x35, nullptr);
  int32_t at2 = at1 < 0 ? -1 : FindFrom(at1 + 3, 0x35, nullptr);
  int32_t jnz = at2 < 0 ? -1 : FindFrom(p.entry, 0x75, nullptr);
  uint16_t k1, k2;
  if (jnz < 0 || !ScannedWord(at1 + 1, &k1) || !ScannedWord(at2 + 1, &k2)) return kSpecialNotFound;
  const uint8_t key[4] = {(uint8_t)k1, (uint8_t)(k1 >> 8), (uint8_t)k2, (uint8_t)(k2 >> 8)};
  int32_t from = jnz - p.entry + 2;   // the loop decodes what follows its JNZ
  uint8_t* d = WorkBuffer();
  if (!ReadScanned(p.entry, d, kFourOnBytes)) return kSpecialNotFound;
  for (int32_t i = from; i < kFourOnBytes; i++) d[i] ^= key[(i - from) % 4];
  if (!ConfirmDetection(name, kFourOnPattern, d + kFourOnConfirmAt, sizeof kFourOnPattern))
    return kSpecialNotFound;
  int answer;
  if (!CureReady(&answer)) return answer;
  MzFields f{kSetIP | kSetCS | kSetSS, GetU16(d + 1335), (uint16_t)(p.cs - GetU16(d + 1333) + 4),
             (uint16_t)(p.ss - 84), 0};
  return CureMz(f, (int64_t)p.length - kFourOnLength, false, false);
}
