// Inert samples of the encrypting viruses: see encrypted.h.
//
// Every builder below works the way the virus would leave a program: it
// appends the virus body after the host, writes a decryption loop at the
// virus's entry point, points the program's start (a jump at offset 0) or
// its MZ header (CS:IP) at that loop, stores the host's bytes the virus
// changed inside the body, and encrypts the body so that the virus's own
// loop would decrypt it. The decryption loops end in a jump, so that a
// search through them meets nothing after their last instruction.
#include "tools/samplegen/encrypted.h"

#include <algorithm>
#include <cstring>

#include "common/le.h"
#include "common/mz.h"

namespace {

// The reference patterns, as the viruses carry them in their bodies.
const Bytes kOneHalfPattern = {0xAA, 0xE8, 0xC2, 0xFF, 0xC3, 0xB6, 0x05, 0xBB, 0x05,
                               0xBE, 0x05, 0xB2, 0x05, 0xBB, 0x05, 0xC2, 0x05, 0xC5};
const Bytes kInvisibleManPattern = {0xE8, 0x00, 0x00, 0x5E, 0x81, 0xEE, 0xC3, 0x00, 0x56, 0x50,
                                    0x06, 0x0E, 0x1F, 0x8C, 0xC0, 0x01, 0x44, 0x16, 0x01, 0x44};
const Bytes kHaifaPattern = {0xA1, 0x2E, 0x07, 0x8A, 0x1E, 0x30, 0x07, 0x2E, 0x89, 0x05,
                             0x2E, 0x88, 0x5D, 0x02, 0x1F, 0x8C, 0xDB, 0x83, 0xEB, 0x10};
const Bytes kNecropolisPattern = {0x1E, 0xB8, 0x03, 0x12, 0xCD, 0x2F, 0x2E, 0x8C, 0x1E, 0x04,
                                  0x09, 0x33, 0xF6, 0x8E, 0xDE, 0xBF, 0x88, 0x02, 0x8C, 0xCE};
const Bytes kHareKrsnaPattern = {0xB8, 0x23, 0xFE, 0xCD, 0x21, 0x3D, 0x0D, 0x00, 0x56, 0x1E, 0x75, 0x03};
const Bytes kNoFrillsPattern = {0xE8, 0x00, 0x00, 0x5E, 0x81, 0xEE, 0x03, 0x01, 0x8C, 0xC5,
                                0xB8, 0x54, 0x54, 0xCD, 0x21, 0x0B, 0xC0, 0x74, 0x48, 0x8C};
const Bytes kMaltesePattern = {0x52, 0xB8, 0x16, 0x2B, 0xB9, 0x43, 0x06, 0xCD, 0x21, 0x3D, 0x03, 0x16, 0x75, 0x47};
const Bytes kPredatorPattern = {0x06, 0x33, 0xED, 0xB8, 0xFD, 0x50, 0xCD, 0x13, 0x3D, 0x50, 0xFD, 0x74, 0x72};
const Bytes kCampanaPattern = {0x1E, 0x33, 0xC0, 0x8E, 0xD8, 0xA0, 0xBC, 0x01, 0x34, 0x13, 0x8A, 0x26, 0xBD, 0x01};
const Bytes kTequilaPattern = {0xE8, 0x00, 0x00, 0x5E, 0x81, 0xEE, 0x8F, 0x02, 0x56, 0x50, 0x06, 0x0E, 0x1F};
const Bytes kCasperPattern = {0xB4, 0x2A, 0xCD, 0x21, 0x81, 0xFA, 0x01, 0x04, 0x75, 0x11, 0xB8, 0x15, 0x05, 0xB5, 0x00};
const Bytes kV2P6Pattern = {0xA1, 0x04, 0x00, 0x89, 0x46, 0xD8, 0xA1, 0x06, 0x00, 0x89, 0x46, 0xDA, 0xA1, 0x0C, 0x00};
const Bytes kV2P2Pattern = {0xE8, 0x35, 0x03, 0x8B, 0xF2, 0x81, 0xC6, 0x9D,
                            0x00, 0xBF, 0x00, 0x01, 0xB9, 0x03, 0x00, 0xFC};
const Bytes kV2Px1260Pattern = {0xE8, 0x38, 0x03, 0x8B, 0xF2, 0x81, 0xC6, 0x90,
                                0x00, 0xBF, 0x00, 0x01, 0xB9, 0x03, 0x00, 0xFC};
const Bytes kSysLockPattern = {0x51, 0x52, 0x56, 0x8B, 0xF0, 0x46, 0xB4, 0x2C, 0xCD, 0x21, 0x8B, 0xC1, 0x03, 0xC2};
const Bytes kSysLock2232Pattern = {0xB4, 0x06, 0xB2, 0xFF, 0xCD, 0x21, 0x0A, 0xC0, 0x74, 0xF6, 0x0C, 0x20, 0xC3};
const Bytes kFourOnPattern = {0x0E, 0x1F, 0xE8, 0x1C, 0x00, 0x72, 0x04, 0x0E, 0xE8, 0x24, 0x00, 0x8C, 0xC8, 0x2E};
const Bytes kBWTest1Pattern = {0xE8, 0x00, 0x00, 0x5D, 0x81, 0xED, 0x0B, 0x00,
                               0x33, 0xC0, 0x8E, 0xC0, 0xBF, 0x06, 0x00, 0xAB};
const Bytes kDoomsDay733Pattern = {0xFC, 0x8B, 0x54, 0x07, 0x89, 0x16, 0x00, 0x01,
                                   0x8B, 0x54, 0x09, 0x89, 0x16, 0x02, 0x01};
const Bytes kDoomsDay715Pattern = {0xFC, 0x8B, 0x54, 0x07, 0x89, 0x16, 0x00, 0x01,
                                   0x8A, 0x54, 0x09, 0x88, 0x16, 0x02, 0x01};

// Bytes that carry nothing: a seeded stream, so that each sample is the
// same every time and decoded garbage looks like garbage.
struct Stream {
  uint32_t s;
  uint8_t Next() {
    s = s * 1103515245u + 12345u;
    return (uint8_t)(s >> 16);
  }
};

// An infected program under construction: the host with the virus body
// appended. Writes outside the file mark it bad.
struct Infected {
  Bytes f;
  size_t host;           // the host's length: where the virus begins
  bool bad = false;

  void Put(int64_t at, const Bytes& b) {
    if (at < 0 || (size_t)at + b.size() > f.size()) {
      bad = true;
      return;
    }
    std::copy(b.begin(), b.end(), f.begin() + at);
  }
  void Put8(int64_t at, uint8_t v) { Put(at, Bytes{v}); }
  void Put16(int64_t at, uint16_t v) { Put(at, Bytes{(uint8_t)v, (uint8_t)(v >> 8)}); }
  void Put32(int64_t at, uint32_t v) { Put16(at, (uint16_t)v), Put16(at + 2, (uint16_t)(v >> 16)); }
  uint16_t Get16(size_t at) const { return at + 2 <= f.size() ? GetU16(&f[at]) : 0; }
  int64_t size() const { return (int64_t)f.size(); }
};

Infected Append(const Bytes& host, size_t virusLength, Stream* rng) {
  Infected x{host, host.size()};
  for (size_t i = 0; i < virusLength; i++) x.f.push_back(rng->Next());
  return x;
}

Bytes Random(size_t n, Stream* rng) {
  Bytes b(n);
  for (uint8_t& c : b) c = rng->Next();
  return b;
}

Bytes Slice(const Bytes& b, size_t at, size_t n) {
  if (at + n > b.size()) return Bytes(n, 0);
  return Bytes(b.begin() + (std::ptrdiff_t)at, b.begin() + (std::ptrdiff_t)(at + n));
}

Bytes Word16(uint16_t v) { return Bytes{(uint8_t)v, (uint8_t)(v >> 8)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// A 16-bit value (an offset in the program's segment); a value that does
// not fit marks the sample bad: the host is too large for the virus.
uint16_t Offset16(Infected* x, int64_t v) {
  if (v < 0 || v > 0xFFFF) x->bad = true;
  return (uint16_t)v;
}

// A non-MZ program's start: a near jump to the virus's entry point, which
// must lie in the program's 64 KB segment.
void JumpAtStart(Infected* x, int64_t entry) {
  x->Put8(0, 0xE9);
  x->Put16(1, Offset16(x, entry - 3));
}

// The MZ header's size in bytes.
size_t HeaderBytes(const Bytes& f) {
  return f.size() >= (size_t)MzAt(kMzHdrParas + 1) ? (size_t)MzWord(f.data(), kMzHdrParas) * 16 : 0;
}

// Points an MZ program's CS:IP at entry, the code segment starting at the
// last paragraph boundary of the load module at or before segmentAt.
void EntryAt(Infected* x, int64_t entry, int64_t segmentAt) {
  int64_t header = (int64_t)HeaderBytes(x->f);
  int64_t cs = (segmentAt - header) / 16;
  int64_t base = header + 16 * cs;
  if (cs < 0 || cs > 0xFFFF || entry - base < 0 || entry - base > 0xFFFF) {
    x->bad = true;
    return;
  }
  x->Put16(MzAt(kMzCS), (uint16_t)cs);
  x->Put16(MzAt(kMzIP), (uint16_t)(entry - base));
}

// The file offset of an MZ program's code segment (where IP counts from).
int64_t SegmentBase(const Infected& x) { return (int64_t)HeaderBytes(x.f) + 16 * (int64_t)x.Get16(MzAt(kMzCS)); }

// Page count and last-page bytes of an MZ file for its length.
void SizeFields(Infected* x) {
  size_t n = x->f.size();
  x->Put16(MzAt(kMzLastPage), (uint16_t)(n % 512));
  x->Put16(MzAt(kMzPages), (uint16_t)((n + 511) / 512));
}

// Completes a sample whose cure gives the host back.
bool Done(const Infected& x, const Bytes& host, EncryptedSample* out) {
  if (x.bad) return false;
  out->file = x.f;
  out->expected = host;
  out->cured = true;
  out->restoresHost = true;
  return true;
}

uint16_t HostField(const Bytes& host, size_t at) { return host.size() >= at + 2 ? GetU16(&host[at]) : 0; }

bool IsMz(const Bytes& b) { return b.size() >= 28 && b[0] == 'M' && b[1] == 'Z'; }

// ---------------------------------------------------------------------------
// One-Half: the loop's first piece is MOV SI,pointer / MOV AX,key /
// ADD AX,step; nine more pieces of its loop overwrite host bytes. The body
// (3,544 bytes, appended) is XORed with a 16-bit key that grows by step
// per byte and covers two bytes each time, so that every byte is XORed
// with the low byte of its own key and the high byte of the one before.

bool BuildOneHalf(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kBody = 3544;
  Stream rng{(uint32_t)(0x0E5A1F + v)};
  if (host.size() < 400 || (mz && (HostField(host, MzAt(kMzCsum)) != 0 || HostField(host, MzAt(kMzOverlay)) != 0)))
    return false;
  Infected x = Append(host, kBody, &rng);
  // b: the load module's start (CS 0), or -0x100 for a program loaded at 0x100.
  int64_t base = mz ? (int64_t)HeaderBytes(host) : -0x100;
  int64_t pieces[10];
  for (int j = 0; j < 10; j++) pieces[j] = (mz ? base : 0) + 48 + 24 * j;
  uint16_t key0 = (uint16_t)(0x1357 + 0x0F11 * v), step = (uint16_t)(0x2B0F + 0x0101 * v);
  Bytes plain = Random(kBody, &rng);
  if (mz)
    std::copy(host.begin(), host.begin() + 28, plain.begin() + 16);
  else
    std::copy(host.begin(), host.begin() + 3, plain.begin() + 16);
  for (int j = 0; j < 10; j++) {
    PutU16(&plain[42 + 2 * (size_t)j], (uint16_t)(pieces[j] - base));
    Bytes saved = Slice(host, (size_t)pieces[j], 10);
    std::copy(saved.begin(), saved.end(), plain.begin() + 64 + 10 * j);
  }
  std::copy(kOneHalfPattern.begin(), kOneHalfPattern.end(), plain.begin() + 1551);
  // Encrypt: byte i takes the low byte of key i and the high byte of key i - 1.
  for (size_t i = 0; i < kBody; i++) {
    uint16_t k = (uint16_t)(key0 + step * i);
    uint16_t before = (uint16_t)(key0 + step * (i - 1));
    uint8_t c = (uint8_t)(plain[i] ^ (uint8_t)k);
    if (i > 0) c ^= (uint8_t)(before >> 8);
    x.f[x.host + i] = c;
  }
  // The loop's pieces; the first holds the three instructions.
  uint16_t pointer = Offset16(&x, (int64_t)x.host - base);
  x.Put(pieces[0], Cat({{0xBE}, Word16(pointer), {0xB8}, Word16(key0), {0x81, 0xC0}, Word16(step)}));
  for (int j = 1; j < 10; j++) x.Put(pieces[j], Random(10, &rng));
  if (mz) {
    EntryAt(&x, pieces[0], base);
    x.Put16(MzAt(kMzCsum), 0x4F48);   // the cure clears it
    x.Put16(MzAt(kMzOverlay), 0x0001);    // and the overlay number
    SizeFields(&x);
  } else {
    JumpAtStart(&x, pieces[0]);
  }
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// Invisible-Man: MOV BX / MOV CX / MOV DX,key|step<<8 / ADD BX / NOP /
// XOR [BX+disp16],DL / ADD DL,DH / INC BX / LOOP, then (in odd variants) a
// jump of length zero and the jump to g. The 222 bytes from g - 192 are
// XORed with a byte key that grows by step. The virus is 2,926 bytes.

bool BuildInvisibleMan(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 2926;
  Stream rng{(uint32_t)(0x1A7 + v)};
  if (host.size() < 64) return false;
  Infected x = Append(host, kLength, &rng);
  int64_t entry = (int64_t)x.host;
  int64_t g = entry + 400;
  uint8_t key = (uint8_t)(0x5D + 17 * v), step = (uint8_t)(0x3B + 6 * v);
  Bytes loop = {0xBB, 0x00, 0x00, 0xB9, 0xDE, 0x00, 0xBA, key, step, 0x81, 0xC3, 0x01, 0x00, 0x90,
                0x30, 0x97, 0x00, 0x00, 0x02, 0xD6, 0x43, 0xE2, 0xF7};
  if (v % 2) loop.insert(loop.end(), {0xEB, 0x00});
  int64_t jmp = entry + (int64_t)loop.size();
  loop.push_back(0xE9);
  Bytes disp = Word16((uint16_t)(g - (jmp + 3)));
  loop.insert(loop.end(), disp.begin(), disp.end());
  x.Put(entry, loop);
  Bytes plain = Random(222, &rng);
  std::copy(kInvisibleManPattern.begin(), kInvisibleManPattern.end(), plain.begin() + 192);
  if (mz) {
    PutU16(&plain[20], HostField(host, MzAt(kMzIP)));
    PutU16(&plain[22], (uint16_t)(HostField(host, MzAt(kMzCS)) + 16));
    PutU16(&plain[24], (uint16_t)(HostField(host, MzAt(kMzSS)) + 16));
  } else {
    std::copy(host.begin(), host.begin() + 3, plain.begin() + 30);
  }
  for (size_t i = 0; i < plain.size(); i++) plain[i] ^= (uint8_t)(key + step * i);
  x.Put(g - 192, plain);
  if (mz) {
    EntryAt(&x, entry, entry);
    x.Put16(MzAt(kMzSS), (uint16_t)(x.Get16(MzAt(kMzCS)) + 0x40));
    SizeFields(&x);
  } else {
    JumpAtStart(&x, entry);
  }
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// Natas.4744: the last 24 bytes of the 4,744-byte virus are the host's
// first 24. A non-MZ start jumps to 174 bytes before the end; an MZ header
// gets SS = CS, SP = IP + 512 and 359 more minimum paragraphs.

bool BuildNatas(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 4744;
  Stream rng{(uint32_t)(0x4A7A5 + v)};
  if (host.size() < 64) return false;
  Infected x = Append(host, kLength, &rng);
  x.Put(x.size() - 24, Slice(host, 0, 24));
  if (mz) {
    int64_t entry = (int64_t)x.host + 100 + 16 * v;
    EntryAt(&x, entry, (int64_t)x.host);
    x.Put16(MzAt(kMzSS), x.Get16(MzAt(kMzCS)));
    x.Put16(MzAt(kMzSP), (uint16_t)(x.Get16(MzAt(kMzIP)) + 512));
    x.Put16(MzAt(kMzMinPara), (uint16_t)(HostField(host, MzAt(kMzMinPara)) + 359));
    SizeFields(&x);
  } else {
    JumpAtStart(&x, x.size() - 174);
  }
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// Haifa: MOV BX / MOV CX / CS: ADD (even variants) or XOR (odd) byte
// [BX],key. The virus (2,400 bytes here) keeps the pattern 51 bytes after
// its entry and the host's start and length (non-MZ, at 1,582) or IP, CS,
// SP, SS (at 2,343) and length (at 1,612), encrypted with the key.

bool BuildHaifa(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 2400;
  Stream rng{(uint32_t)(0x4A1FA + v)};
  if (host.size() < 64) return false;
  Infected x = Append(host, kLength, &rng);
  int64_t entry = (int64_t)x.host;
  bool add = v % 2 == 0;
  uint8_t key = (uint8_t)(0xA7 + 29 * v);
  x.Put(entry, {0xBB, 0x33, 0x00, 0xB9, 0x14, 0x00, 0x2E, 0x80, (uint8_t)(add ? 0x07 : 0x37), key, 0x43, 0xE2,
                0xF9, 0xEB, 0x24});
  // The loop adds (or XORs) the key: what it decrypts is stored less it.
  auto encrypt = [&](Bytes b) {
    for (uint8_t& c : b) c = add ? (uint8_t)(c - key) : (uint8_t)(c ^ key);
    return b;
  };
  x.Put(entry + 51, encrypt(kHaifaPattern));
  Bytes length(4);
  PutU32(length.data(), (uint32_t)host.size());
  if (mz) {
    Bytes fields = Cat({Word16(HostField(host, MzAt(kMzIP))), Word16(HostField(host, MzAt(kMzCS))), {0x00},
                        Word16(HostField(host, MzAt(kMzSP))), Word16(HostField(host, MzAt(kMzSS)))});
    x.Put(entry + 2343, encrypt(fields));
    x.Put(entry + 1612, encrypt(length));
    EntryAt(&x, entry, entry);
    SizeFields(&x);
  } else {
    Bytes saved = Cat({Slice(host, 0, 3), Random(27, &rng), length});
    x.Put(entry + 1582, encrypt(saved));
    JumpAtStart(&x, entry);
  }
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// Necropolis.1963: the plain pattern 235 bytes after the entry point. It
// cannot be cured; the file must stay as it is. Odd MZ variants put the
// code segment 64 KB further, so that the entry point lies past the end of
// the file and is found again within its segment.

bool BuildNecropolis(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 1963;
  Stream rng{(uint32_t)(0x1963 + v)};
  if (host.size() < 64) return false;
  Infected x = Append(host, kLength, &rng);
  int64_t entry = (int64_t)x.host;
  x.Put(entry, {0xEB, 0x7E});
  x.Put(entry + 235, kNecropolisPattern);
  if (mz) {
    EntryAt(&x, entry, entry);
    if (v % 2) {
      if ((x.host - HeaderBytes(host)) % 16 != 0) return false;
      x.Put16(MzAt(kMzCS), (uint16_t)(x.Get16(MzAt(kMzCS)) + 0x1000));
    }
    SizeFields(&x);
  } else {
    JumpAtStart(&x, entry);
  }
  if (x.bad) return false;
  out->file = x.f;
  out->expected = x.f;
  out->cured = false;
  out->restoresHost = false;
  return true;
}

// ---------------------------------------------------------------------------
// HareKrsna.7786: the 7,786-byte virus starts 7,786 bytes before the entry
// point with a block encoded by method m (variant v picks m = v % 12 + 1:
// XOR, SUB, ADD, NOT, NEG, rotate left 1-7), from which the key and a
// pointer to an inverted, encoded copy of the pattern are taken; 343 bytes
// after that copy lie the host's saved values.

uint8_t HareEncode(int m, uint8_t x, uint8_t key) {
  switch (m) {
    case 1: return (uint8_t)(x ^ key);
    case 2: return (uint8_t)(x - key);
    case 3: return (uint8_t)(x + key);
    case 4: return (uint8_t)~x;
    case 5: return (uint8_t)-x;
    default: {
      unsigned r = (unsigned)(m - 5);
      return (uint8_t)(x << r | x >> (8 - r));
    }
  }
}

// The byte that method m turns into y.
uint8_t HareStore(int m, uint8_t y, uint8_t key) {
  for (int c = 0; c < 256; c++)
    if (HareEncode(m, (uint8_t)c, key) == y) return (uint8_t)c;
  return 0;
}

bool BuildHareKrsna(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 7786;
  constexpr int64_t kToPattern = 1000;   // from the block to the pattern
  Stream rng{(uint32_t)(0x7786 + v)};
  if (host.size() < 64 || host.size() + kLength > 0xFF00) return false;
  int m = v % 12 + 1;
  Infected x = Append(host, kLength, &rng);
  int64_t s = (int64_t)x.host;
  // Byte 0 gives the key, byte 8 tells the method; no earlier method may
  // take byte 8 for its own.
  uint8_t b0 = 0, b8 = 0, key = 0;
  bool found = false;
  for (int k = 0; k < 256 && !found; k++) {
    b0 = (uint8_t)(k * 37 + v);
    key = HareEncode(m, b0, 190);
    b8 = HareStore(m, 191, key);
    found = true;
    for (int e = 1; e < m; e++)
      if (HareEncode(e, b8, HareEncode(e, b0, 190)) == 191) found = false;
  }
  if (!found) return false;
  Bytes block = Random(20, &rng);
  block[0] = b0;
  block[8] = b8;
  block[9] = HareStore(m, (uint8_t)kToPattern, key);
  block[10] = HareStore(m, (uint8_t)(kToPattern >> 8), key);
  x.Put(s, block);
  auto store = [&](const Bytes& plain) {
    Bytes b = plain;
    for (uint8_t& c : b) c = HareStore(m, (uint8_t)~c, key);
    return b;
  };
  x.Put(s + kToPattern, store(kHareKrsnaPattern));
  Bytes saved = mz ? Cat({Word16(HostField(host, MzAt(kMzIP))), Word16(HostField(host, MzAt(kMzCS))), Word16(HostField(host, MzAt(kMzSP))),
                          Word16(HostField(host, MzAt(kMzSS)))})
                   : Cat({Slice(host, 0, 3), Random(5, &rng)});
  x.Put(s + kToPattern + 343, store(saved));
  // The entry point is the end of the virus.
  int64_t entry = x.size();
  if (mz) {
    EntryAt(&x, entry, s);
    SizeFields(&x);
  } else {
    JumpAtStart(&x, entry);
  }
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// NoFrills.Dudley: MOV AX,key|k2<<8 begins the loop (an MZ program's entry;
// a non-MZ program's first five bytes become MOV AX,addr / JMP AX, the
// host's XOR r/m16 following); an XOR r/m16 whose third byte h is the gap
// between the host and the last 1,153 bytes. Those are XORed, byte c with
// key + c and byte c + 1 with k2 - c.

bool BuildNoFrills(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kBody = 1153;
  Stream rng{(uint32_t)(0xD0D1E + v)};
  if (host.size() < 64 || (mz && HostField(host, MzAt(kMzCsum)) != 0)) return false;
  size_t gap;
  if (mz) {
    gap = 64 + 8 * (size_t)v;
  } else {
    // The host's own XOR r/m16 right after the five bytes the virus takes.
    if (host[5] != 0x31) return false;
    gap = host[7];
  }
  if (gap < 16) return false;
  Infected x = Append(host, gap + kBody, &rng);
  int64_t entry = (int64_t)x.host;
  uint16_t keys = (uint16_t)(0x100 + x.host + 0x0D0D * v);
  uint8_t key = (uint8_t)keys, k2 = (uint8_t)(keys >> 8);
  if (mz)
    x.Put(entry, Cat({{0xB8}, Word16(keys), {0xBB, 0x00, 0x00, 0x31, 0x47, (uint8_t)gap, 0x43, 0xEB, 0x05}}));
  else
    x.Put(0, Cat({{0xB8}, Word16(keys), {0xFF, 0xE0}}));
  Bytes plain = Random(kBody, &rng);
  std::copy(kNoFrillsPattern.begin(), kNoFrillsPattern.end(), plain.begin());
  if (mz) {
    Bytes fields = Cat({Word16(HostField(host, MzAt(kMzSS))), Word16(HostField(host, MzAt(kMzSP))), Word16(HostField(host, MzAt(kMzIP))),
                        Word16(HostField(host, MzAt(kMzCS)))});
    std::copy(fields.begin(), fields.end(), plain.begin() + 1145);
  } else {
    std::copy(host.begin(), host.begin() + 5, plain.begin() + 1145);
  }
  for (size_t j = 0; j < kBody; j++) {
    uint8_t c = (uint8_t)(plain[j] ^ (uint8_t)(key + j));
    if (j > 0) c ^= (uint8_t)(k2 - (j - 1));
    plain[j] = c;
  }
  x.Put(x.size() - (int64_t)kBody, plain);
  if (mz) {
    EntryAt(&x, entry, entry);
    x.Put16(MzAt(kMzCsum), 0x4446);   // the cure clears it
    SizeFields(&x);
  }
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// Maltese_Amoeba: MOV CX,count / MOV DI,pointer (MZ) or MOV SI,pointer /
// XOR AX,key; the 400-byte body 100 bytes into the 2,504-byte virus is
// XORed word by word with the key. An MZ header's SP is IP - 2 + the
// virus's length, the length the cure takes off.

bool BuildMaltese(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 2504;
  constexpr uint16_t kCount = 400;
  Stream rng{(uint32_t)(0xA3EBA + v)};
  if (host.size() < 64) return false;
  Infected x = Append(host, kLength, &rng);
  int64_t entry = (int64_t)x.host + 16 * v;
  int64_t body = (int64_t)x.host + 100 + 16 * v;
  uint16_t key = (uint16_t)(0x7A15 + 0x1357 * v);
  if (mz) EntryAt(&x, entry, (int64_t)x.host);
  int64_t base = mz ? SegmentBase(x) : -0x100;
  uint16_t pointer = Offset16(&x, body - base);
  x.Put(entry, Cat({{0xB9}, Word16(kCount), {(uint8_t)(mz ? 0xBF : 0xBE)}, Word16(pointer), {0x35}, Word16(key),
                    {0x31, 0x05, 0x47, 0x47, 0xE2, 0xF9, 0xEB, 0x30}}));
  Bytes plain = Random(kCount, &rng);
  std::copy(kMaltesePattern.begin(), kMaltesePattern.end(), plain.begin() + 13);
  if (mz) {
    PutU16(&plain[53], HostField(host, MzAt(kMzIP)));
    PutU16(&plain[55], (uint16_t)(HostField(host, MzAt(kMzCS)) + 16));
    PutU16(&plain[372], (uint16_t)(HostField(host, MzAt(kMzSS)) + 16));
    PutU16(&plain[374], HostField(host, MzAt(kMzSP)));
  } else {
    std::copy(host.begin(), host.begin() + 3, plain.begin() + 368);
  }
  for (size_t i = 0; i < plain.size(); i += 2) {
    plain[i] ^= (uint8_t)key;
    plain[i + 1] ^= (uint8_t)(key >> 8);
  }
  x.Put(body, plain);
  if (mz) {
    x.Put16(MzAt(kMzSP), (uint16_t)(x.Get16(MzAt(kMzIP)) + kLength - 2));
    x.Put16(MzAt(kMzSS), (uint16_t)(x.Get16(MzAt(kMzCS)) + 0x100));
    SizeFields(&x);
  } else {
    JumpAtStart(&x, entry);
  }
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// Predator2448: the loop starts PUSH CS / POP DS / MOV DI / MOV AX,key /
// MOV CX,count, and its bytes 14-15 and 16-17 are two operations that it
// applies, for CX from count - 1 down to 0, to AX and the word at index
// CX of the last 2 * count bytes of the 2,448-byte virus. The sample's
// body is what those operations turn into the plain body.

enum PredOn : uint8_t { kPWord, kPAX, kPAL, kPAH };
enum PredDo : uint8_t { kPAdd, kPSub, kPXor, kPRol, kPRor, kPNot, kPNeg };
enum PredBy : uint8_t { kByAX, kByCX, kByCL, kByCH, kByOne, kByNothing };
struct PredOp {
  uint8_t b0, b1;          // the instruction's two bytes
  PredOn on;
  PredDo does;
  PredBy by;
};
// The 8086 instructions the loop may use: add/sub/xor [di],ax|cx; add|sub
// al|ah,cl|ch; rol|ror [di],1|cl; rol|ror ax,1|cl; rol|ror al|ah,cl;
// not|neg [di]; not|neg ax.
const PredOp kPredTable[] = {
    {0x01, 0x05, kPWord, kPAdd, kByAX}, {0x01, 0x0D, kPWord, kPAdd, kByCX}, {0x29, 0x05, kPWord, kPSub, kByAX},
    {0x29, 0x0D, kPWord, kPSub, kByCX}, {0x31, 0x05, kPWord, kPXor, kByAX}, {0x31, 0x0D, kPWord, kPXor, kByCX},
    {0xD1, 0x05, kPWord, kPRol, kByOne}, {0xD1, 0x0D, kPWord, kPRor, kByOne}, {0xD3, 0x05, kPWord, kPRol, kByCL},
    {0xD3, 0x0D, kPWord, kPRor, kByCL}, {0xF7, 0x15, kPWord, kPNot, kByNothing}, {0xF7, 0x1D, kPWord, kPNeg, kByNothing},
    {0x02, 0xC1, kPAL, kPAdd, kByCL},   {0x02, 0xC5, kPAL, kPAdd, kByCH},   {0x02, 0xE1, kPAH, kPAdd, kByCL},
    {0x02, 0xE5, kPAH, kPAdd, kByCH},   {0x2A, 0xC1, kPAL, kPSub, kByCL},   {0x2A, 0xC5, kPAL, kPSub, kByCH},
    {0x2A, 0xE1, kPAH, kPSub, kByCL},   {0x2A, 0xE5, kPAH, kPSub, kByCH},   {0xD1, 0xC0, kPAX, kPRol, kByOne},
    {0xD1, 0xC8, kPAX, kPRor, kByOne},  {0xD3, 0xC0, kPAX, kPRol, kByCL},   {0xD3, 0xC8, kPAX, kPRor, kByCL},
    {0xD2, 0xC0, kPAL, kPRol, kByCL},   {0xD2, 0xC4, kPAH, kPRol, kByCL},   {0xD2, 0xC8, kPAL, kPRor, kByCL},
    {0xD2, 0xCC, kPAH, kPRor, kByCL},   {0xF7, 0xD0, kPAX, kPNot, kByNothing}, {0xF7, 0xD8, kPAX, kPNeg, kByNothing},
};
constexpr int kPredWordOps = 12;
constexpr int kPredOps = (int)(sizeof kPredTable / sizeof kPredTable[0]);
constexpr int kPredatorVariants = kPredOps - kPredWordOps + 1;

uint16_t Rot16(uint16_t x, unsigned n, bool left) {
  n &= 15;
  if (!n) return x;
  return left ? (uint16_t)(x << n | x >> (16 - n)) : (uint16_t)(x >> n | x << (16 - n));
}
uint8_t Rot8(uint8_t x, unsigned n, bool left) {
  n &= 7;
  if (!n) return x;
  return left ? (uint8_t)(x << n | x >> (8 - n)) : (uint8_t)(x >> n | x << (8 - n));
}

uint16_t PredOperand(const PredOp& op, uint16_t ax, uint16_t cx) {
  switch (op.by) {
    case kByAX: return ax;
    case kByCX: return cx;
    case kByCL: return (uint8_t)cx;
    case kByCH: return (uint8_t)(cx >> 8);
    case kByOne: return 1;
    default: return 0;
  }
}

// AX after an operation that works on AX, AL or AH.
uint16_t PredAx(const PredOp& op, uint16_t ax, uint16_t cx) {
  uint16_t by = PredOperand(op, ax, cx);
  auto byteOp = [&](uint8_t r) -> uint8_t {
    switch (op.does) {
      case kPAdd: return (uint8_t)(r + by);
      case kPSub: return (uint8_t)(r - by);
      case kPRol: return Rot8(r, by, true);
      default: return Rot8(r, by, false);
    }
  };
  switch (op.on) {
    case kPAL: return (uint16_t)((ax & 0xFF00) | byteOp((uint8_t)ax));
    case kPAH: return (uint16_t)((ax & 0x00FF) | byteOp((uint8_t)(ax >> 8)) << 8);
    case kPAX:
      switch (op.does) {
        case kPRol: return Rot16(ax, by, true);
        case kPRor: return Rot16(ax, by, false);
        case kPNot: return (uint16_t)~ax;
        default: return (uint16_t)-ax;
      }
    default: return ax;
  }
}

// The word that an operation on [DI] turns into w.
uint16_t PredUndo(const PredOp& op, uint16_t w, uint16_t ax, uint16_t cx) {
  uint16_t by = PredOperand(op, ax, cx);
  switch (op.does) {
    case kPAdd: return (uint16_t)(w - by);
    case kPSub: return (uint16_t)(w + by);
    case kPXor: return (uint16_t)(w ^ by);
    case kPRol: return Rot16(w, by, false);
    case kPRor: return Rot16(w, by, true);
    case kPNot: return (uint16_t)~w;
    default: return (uint16_t)-w;
  }
}

bool BuildPredator(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 2448;
  constexpr uint16_t kCount = 1000;
  Stream rng{(uint32_t)(0x2448 + v)};
  if (host.size() < 64) return false;
  // Variant v pairs an AX operation with an operation on [DI], in either
  // order; the last variant has a first operation the loop does not know
  // (it changes nothing).
  const PredOp* a = &kPredTable[kPredWordOps + v % (kPredOps - kPredWordOps)];
  const PredOp* w = &kPredTable[v % kPredWordOps];
  bool wordFirst = v % 2 == 0;
  const PredOp* op1 = wordFirst ? w : a;
  const PredOp* op2 = wordFirst ? a : w;
  uint8_t first[2] = {op1->b0, op1->b1};
  if (v == kPredatorVariants - 1) {
    op1 = nullptr;        // two bytes that are no operation of the loop
    first[0] = first[1] = 0x90;
    op2 = &kPredTable[4];
  }
  Infected x = Append(host, kLength, &rng);
  int64_t entry = (int64_t)x.host;
  uint16_t key = (uint16_t)(0xC0DE + 0x3119 * v);
  x.Put(entry, {0x0E, 0x1F, 0xBF, 0x00, 0x00, 0xB8, (uint8_t)key, (uint8_t)(key >> 8), 0xB9, (uint8_t)kCount,
                (uint8_t)(kCount >> 8), 0x90, 0x90, 0x90, first[0], first[1], op2->b0, op2->b1, 0x47, 0x47, 0xEB,
                0x10});
  size_t n = 2 * kCount;
  Bytes plain = Random(n, &rng);
  std::copy(kPredatorPattern.begin(), kPredatorPattern.end(), plain.begin());
  if (mz) {
    PutU16(&plain[n - 315], HostField(host, MzAt(kMzIP)));
    PutU16(&plain[n - 313], HostField(host, MzAt(kMzCS)));
    PutU16(&plain[n - 311], HostField(host, MzAt(kMzSP)));
    PutU16(&plain[n - 309], HostField(host, MzAt(kMzSS)));
  } else {
    std::copy(host.begin(), host.begin() + 3, plain.begin() + (std::ptrdiff_t)(n - 317));
  }
  // Run the loop's AX forward; store each word as what the two operations
  // turn into its plain value.
  uint16_t ax = key;
  for (int cx = kCount - 1; cx >= 0; cx--) {
    uint16_t c = (uint16_t)cx;
    uint16_t ax1 = !op1 || op1->on == kPWord ? ax : PredAx(*op1, ax, c);
    uint16_t ax2 = op2->on == kPWord ? ax1 : PredAx(*op2, ax1, c);
    uint16_t word = GetU16(&plain[2 * (size_t)cx]);
    if (op2->on == kPWord) word = PredUndo(*op2, word, ax1, c);
    if (op1 && op1->on == kPWord) word = PredUndo(*op1, word, ax, c);
    PutU16(&plain[2 * (size_t)cx], word);
    ax = ax2;
  }
  x.Put(x.size() - (int64_t)n, plain);
  if (mz) {
    EntryAt(&x, entry, entry);
    SizeFields(&x);
  } else {
    JumpAtStart(&x, entry);
  }
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// Campana3784: MOV BX / ADD BL,key (even variants) or XOR BL,key; 32 bytes
// 79 bytes after the entry start with the pattern, and the host's first
// three bytes lie 239 bytes before the end of the 3,784-byte virus, all
// stored less (or XORed with) the key. The cure writes those three bytes
// back and cuts the virus off. An MZ program's header would keep the rest
// of what the virus changed (its entry point and size, which no longer fit
// the cut file): that is no program DOS could load, so the cure is refused
// as a vaccination error and the file stays as it is.

bool BuildCampana(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 3784;
  Stream rng{(uint32_t)(0x3784 + v)};
  if (host.size() < 64) return false;
  Infected x = Append(host, kLength, &rng);
  int64_t entry = (int64_t)x.host + 8 * v;
  bool add = v % 2 == 0;
  uint8_t key = (uint8_t)(0x3C + 41 * v);
  x.Put(entry, {0xBB, 0x4F, 0x00, 0x80, (uint8_t)(add ? 0xC3 : 0xF3), key, 0x90, 0xEB, 0x40});
  auto encrypt = [&](Bytes b) {
    for (uint8_t& c : b) c = add ? (uint8_t)(c - key) : (uint8_t)(c ^ key);
    return b;
  };
  x.Put(entry + 79, encrypt(Cat({kCampanaPattern, Random(18, &rng)})));
  x.Put(x.size() - 239, encrypt(Slice(host, 0, 3)));
  if (mz) {
    EntryAt(&x, entry, (int64_t)x.host);
    SizeFields(&x);
  } else {
    JumpAtStart(&x, entry);
  }
  if (x.bad) return false;
  out->file = x.f;
  if (mz) {
    out->expected = x.f;
    out->cured = false;
    out->restoresHost = false;
    return true;
  }
  out->expected = Bytes(x.f.begin(), x.f.begin() + (std::ptrdiff_t)x.host);
  std::copy(host.begin(), host.begin() + 3, out->expected.begin());
  out->cured = true;
  out->restoresHost = out->expected == host;
  return true;
}

// ---------------------------------------------------------------------------
// Tequila (MZ): the loop (MOV SI / MOV CX / XOR [SI],DL or ADD [SI],DL or
// ADD [BX],DL / INC / LOOP / JMP, then filler to 63 bytes) starts 2,400
// bytes into the 2,468-byte virus, and its 63 bytes are the key: byte i of
// the 768-byte body at the virus's start is XORed with, or stored less,
// loop byte i mod 64 (position 63 of each round stays as it is).

bool BuildTequila(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 2468;
  Stream rng{(uint32_t)(0x7E9 + v)};
  if (!mz || host.size() < 64 || HostField(host, MzAt(kMzCsum)) != 0) return false;
  Infected x = Append(host, kLength, &rng);
  int64_t entry = (int64_t)x.host + 2400;
  int form = v % 3;   // 0 XOR [SI],DL; 1 ADD [SI],DL; 2 ADD [BX],DL
  Bytes loop = {(uint8_t)(form == 2 ? 0xBB : 0xBE), 0x00, 0x00, 0xB9, 0x00, 0x03,
                (uint8_t)(form == 0 ? 0x30 : 0x00), (uint8_t)(form == 2 ? 0x17 : 0x14),
                (uint8_t)(form == 2 ? 0x43 : 0x46), 0xE2, 0xFB, 0xEB, 0x31};
  Bytes rest = Random(63 - loop.size(), &rng);
  loop.insert(loop.end(), rest.begin(), rest.end());
  x.Put(entry, loop);
  Bytes plain = Random(768, &rng);
  PutU16(&plain[0], HostField(host, MzAt(kMzIP)));
  PutU16(&plain[2], (uint16_t)(HostField(host, MzAt(kMzCS)) + 16));
  PutU16(&plain[4], (uint16_t)(HostField(host, MzAt(kMzSS)) + 16));
  std::copy(kTequilaPattern.begin(), kTequilaPattern.end(), plain.begin() + 652);
  for (size_t i = 0; i < plain.size(); i++) {
    if (i % 64 == 63) continue;
    plain[i] = form == 0 ? (uint8_t)(plain[i] ^ loop[i % 64]) : (uint8_t)(plain[i] - loop[i % 64]);
  }
  x.Put((int64_t)x.host, plain);
  EntryAt(&x, entry, (int64_t)x.host);
  x.Put16(MzAt(kMzSS), (uint16_t)(x.Get16(MzAt(kMzCS)) + 0x90));
  x.Put16(MzAt(kMzCsum), 0x5445);   // the cure clears it
  SizeFields(&x);
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// V2Px.Casper, V2P2 and V2Px.1260 (non-MZ): MOV CX,c / MOV AX,a / MOV DI /
// XOR [DI],CX / XOR [DI],AX / INC AX / DEC CX / INC DI / JMP; the body,
// 39 bytes into the virus, is decrypted by XORing the word at each byte
// position with c and with a, then a rises and c falls; so byte j is XORed
// with the low bytes of c - j and a + j and the high bytes of c - j + 1
// and a + j - 1.

void V2PxEncrypt(Bytes* b, uint16_t c, uint16_t a) {
  for (size_t j = 0; j < b->size(); j++) {
    uint8_t m = (uint8_t)((uint8_t)(c - j) ^ (uint8_t)(a + j));
    if (j > 0) m ^= (uint8_t)((uint16_t)(c - (j - 1)) >> 8) ^ (uint8_t)((uint16_t)(a + (j - 1)) >> 8);
    (*b)[j] ^= m;
  }
}

struct V2PxShape {
  size_t length;         // the virus's length
  size_t bodyBytes;
  size_t patternAt;
  const Bytes* pattern;
  size_t savedAt;        // the host's first three bytes
};

bool BuildV2PxShape(const V2PxShape& shape, const Bytes& host, bool mz, int v, uint32_t seed, EncryptedSample* out) {
  Stream rng{seed + (uint32_t)v};
  if (mz || host.size() < 64) return false;
  Infected x = Append(host, shape.length, &rng);
  int64_t entry = (int64_t)x.host;
  uint16_t c = (uint16_t)(0x0480 + 0x0111 * v), a = (uint16_t)(0x9A3C + 0x0707 * v);
  x.Put(entry, Cat({{0xB9}, Word16(c), {0xB8}, Word16(a), {0xBF, 0x27, 0x01, 0x31, 0x0D, 0x31, 0x05, 0x40, 0x49,
                                                            0x47, 0xEB, 0x10}}));
  Bytes plain = Random(shape.bodyBytes, &rng);
  std::copy(shape.pattern->begin(), shape.pattern->end(), plain.begin() + (std::ptrdiff_t)shape.patternAt);
  std::copy(host.begin(), host.begin() + 3, plain.begin() + (std::ptrdiff_t)shape.savedAt);
  V2PxEncrypt(&plain, c, a);
  x.Put(entry + 39, plain);
  JumpAtStart(&x, entry);
  return Done(x, host, out);
}

bool BuildCasper(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  // The body ends 9 bytes before the end of the 1,200-byte virus.
  static const V2PxShape kShape = {1200, 1152, 0, &kCasperPattern, 1034};
  return BuildV2PxShape(kShape, host, mz, v, 0xCA5E, out);
}

bool BuildV2P2(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  static const V2PxShape kShape = {1300, 1216, 45, &kV2P2Pattern, 1104};
  return BuildV2PxShape(kShape, host, mz, v, 0xF2F2, out);
}

bool BuildV2Px1260(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  static const V2PxShape kShape = {1260, 1216, 45, &kV2Px1260Pattern, 1094};
  return BuildV2PxShape(kShape, host, mz, v, 0x1260, out);
}

// ---------------------------------------------------------------------------
// V2P6 (non-MZ): MOV CX,c, the key from MOV DX, MOV AX or MOV SI, then an
// XOR byte or word [DI] with a register: the register decides what each
// byte position of the 1,680-byte body (39 bytes into the virus) is XORed
// with, and key and c fall by one after each position.

struct V2P6Form {
  uint8_t keyMov;        // BA, B8 or BE
  uint8_t xorOp;         // 30 (byte) or 31 (word)
  uint8_t modrm;         // register field r, memory [DI]
};
const V2P6Form kV2P6Forms[] = {
    {0xBA, 0x30, 0x15},  // xor [di],dl: the key's low byte
    {0xB8, 0x31, 0x05},  // xor [di],ax: the key
    {0xBE, 0x30, 0x35},  // xor [di],dh: the key's high byte
    {0xB8, 0x30, 0x0D},  // xor [di],cl: c's low byte
    {0xBA, 0x31, 0x0D},  // xor [di],cx: c
    {0xBE, 0x30, 0x2D},  // xor [di],ch: c's high byte
    {0xB8, 0x31, 0x2D},  // xor [di],bp: taken as c's high byte
    {0xBA, 0x30, 0x1D},  // xor [di],bl: nothing the loop keeps
    {0xBE, 0x31, 0x25},  // xor [di],sp: taken as the key
    {0xBA, 0x30, 0x05},  // xor [di],al: the key's low byte
};
constexpr int kV2P6Variants = (int)(sizeof kV2P6Forms / sizeof kV2P6Forms[0]);

bool BuildV2P6(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 1760;
  constexpr size_t kBody = 1680;
  Stream rng{(uint32_t)(0x26 + v)};
  if (mz || host.size() < 64) return false;
  const V2P6Form& form = kV2P6Forms[v % kV2P6Variants];
  Infected x = Append(host, kLength, &rng);
  int64_t entry = (int64_t)x.host;
  uint16_t c = (uint16_t)(0x0690 + 0x0123 * v), key = (uint16_t)(0xB00B + 0x0B0B * v);
  x.Put(entry, Cat({{0xB9}, Word16(c), {form.keyMov}, Word16(key), {0xBF, 0x27, 0x01, form.xorOp, form.modrm,
                                                                    0x4A, 0x49, 0x47, 0xEB, 0x10}}));
  Bytes plain = Random(kBody, &rng);
  std::copy(kV2P6Pattern.begin(), kV2P6Pattern.end(), plain.begin() + 21);
  std::copy(host.begin(), host.begin() + 3, plain.begin() + 1674);
  int r = (form.modrm >> 3) & 7;
  bool word = form.xorOp == 0x31;
  // What the loop XORs in at each position, with the values of that step.
  Bytes mask(kBody + 1, 0);
  for (size_t i = 0; i < kBody; i++) {
    uint16_t k = (uint16_t)(key - i), cc = (uint16_t)(c - i);
    if (r == 5) {
      mask[i] ^= (uint8_t)(cc >> 8);
    } else if (word && (r == 0 || r == 2 || r == 4 || r == 6)) {
      mask[i] ^= (uint8_t)k;
      mask[i + 1] ^= (uint8_t)(k >> 8);
    } else if (word && r == 1) {
      mask[i] ^= (uint8_t)cc;
      mask[i + 1] ^= (uint8_t)(cc >> 8);
    } else if (!word && (r == 0 || r == 2)) {
      mask[i] ^= (uint8_t)k;
    } else if (!word && r == 1) {
      mask[i] ^= (uint8_t)cc;
    } else if (!word && (r == 4 || r == 6)) {
      mask[i] ^= (uint8_t)(k >> 8);
    }
  }
  for (size_t i = 0; i < kBody; i++) plain[i] ^= mask[i];
  x.Put(entry + 39, plain);
  JumpAtStart(&x, entry);
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// SysLock3551.E, SysLock2232 and SysLock2764: the virus begins at its load
// module's start (MZ: the host is paragraph-aligned, CS points at the
// virus) or is the last N bytes of a non-MZ program, whose first 35 bytes
// it overwrites. Its key is the word 20 bytes in; each word i of the body
// is XORed with the key and with (counter - i) in both bytes.

struct SysLockShape {
  size_t length;
  size_t bodyAt, bodyBytes;
  uint8_t counter;
  const Bytes* pattern;
  size_t ipAt, csAt, ssAt, spAt, startAt;
  bool clearsChecksum;
};

bool BuildSysLockShape(const SysLockShape& shape, const Bytes& host, bool mz, int v, uint32_t seed,
                       EncryptedSample* out) {
  Stream rng{seed + (uint32_t)v};
  if (host.size() < 64 || (mz && (host.size() - HeaderBytes(host)) % 16 != 0)) return false;
  if (mz && shape.clearsChecksum && HostField(host, MzAt(kMzCsum)) != 0) return false;
  Infected x = Append(host, shape.length, &rng);
  int64_t s = (int64_t)x.host;
  uint16_t key = (uint16_t)(0x5151 + 0x2345 * v);
  x.Put16(s + 20, key);
  Bytes plain = Random(shape.bodyBytes, &rng);
  std::copy(shape.pattern->begin(), shape.pattern->end(), plain.begin());
  if (mz) {
    PutU16(&plain[shape.ipAt], HostField(host, MzAt(kMzIP)));
    PutU16(&plain[shape.csAt], HostField(host, MzAt(kMzCS)));
    PutU16(&plain[shape.ssAt], HostField(host, MzAt(kMzSS)));
    PutU16(&plain[shape.spAt], HostField(host, MzAt(kMzSP)));
  } else {
    std::copy(host.begin(), host.begin() + 35, plain.begin() + (std::ptrdiff_t)shape.startAt);
  }
  for (size_t i = 0; 2 * i < plain.size(); i++) {
    uint8_t k = (uint8_t)(shape.counter - i);
    plain[2 * i] ^= (uint8_t)(k ^ (uint8_t)key);
    plain[2 * i + 1] ^= (uint8_t)(k ^ (uint8_t)(key >> 8));
  }
  x.Put(s + (int64_t)shape.bodyAt, plain);
  if (mz) {
    EntryAt(&x, s + 0x100, s);
    x.Put16(MzAt(kMzSS), (uint16_t)(x.Get16(MzAt(kMzCS)) + 0x120));
    x.Put16(MzAt(kMzSP), 0x0400);
    if (shape.clearsChecksum) x.Put16(MzAt(kMzCsum), 0x534C);
    SizeFields(&x);
  } else {
    x.Put(0, Cat({{0xE9}, Word16(Offset16(&x, s + 0x100 - 3)), Random(32, &rng)}));
  }
  return Done(x, host, out);
}

bool BuildSysLock3551E(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  static const SysLockShape kShape = {3551, 89, 2048, 19, &kSysLockPattern, 2029, 2027, 2031, 2033, 1992, true};
  return BuildSysLockShape(kShape, host, mz, v, 0x3551, out);
}

bool BuildSysLock2232(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  static const SysLockShape kShape = {2232, 85, 1792, 134, &kSysLock2232Pattern, 1757, 1755, 1759, 1761, 1719, false};
  return BuildSysLockShape(kShape, host, mz, v, 0x2232, out);
}

bool BuildSysLock2764(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  static const SysLockShape kShape = {2764, 89, 1872, 142, &kSysLockPattern, 1827, 1825, 1829, 1831, 1789, false};
  return BuildSysLockShape(kShape, host, mz, v, 0x2764, out);
}

// ---------------------------------------------------------------------------
// FourOn (MZ): the 1,347-byte virus is 3 bytes of padding and then its
// code: MOV SI / MOV CX / XOR AX,k1 / XOR AX,k2 / XOR [SI],AX / INC SI
// (twice) / DEC CX / JNZ; everything after the JNZ is XORed in turn with
// k1's low and high and k2's low and high byte. The body keeps the host's
// IP, and its CS as the infected CS less it plus 4; the infected SS is the
// host's plus 84.

bool BuildFourOn(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 1347;
  constexpr size_t kCode = 1344;
  Stream rng{(uint32_t)(0x404 + v)};
  if (!mz || host.size() < 64) return false;
  Infected x = Append(host, kLength, &rng);
  int64_t entry = (int64_t)x.host + 3;
  EntryAt(&x, entry, entry);
  uint16_t k1 = (uint16_t)(0x4F4E + 0x0F0F * v), k2 = (uint16_t)(0x3420 + 0x1111 * v);
  Bytes code = Random(kCode, &rng);
  Bytes loop = Cat({{0xBE, 0x13, 0x00, 0xB9, 0x9C, 0x02, 0x35}, Word16(k1), {0x35}, Word16(k2),
                    {0x31, 0x04, 0x46, 0x46, 0x49, 0x75, 0xF3}});
  std::copy(loop.begin(), loop.end(), code.begin());
  std::copy(kFourOnPattern.begin(), kFourOnPattern.end(), code.begin() + 64);
  PutU16(&code[1333], (uint16_t)(x.Get16(MzAt(kMzCS)) - HostField(host, MzAt(kMzCS)) + 4));
  PutU16(&code[1335], HostField(host, MzAt(kMzIP)));
  const uint8_t key[4] = {(uint8_t)k1, (uint8_t)(k1 >> 8), (uint8_t)k2, (uint8_t)(k2 >> 8)};
  for (size_t i = loop.size(); i < kCode; i++) code[i] ^= key[(i - loop.size()) % 4];
  x.Put(entry, code);
  x.Put16(MzAt(kMzSS), (uint16_t)(HostField(host, MzAt(kMzSS)) + 84));
  SizeFields(&x);
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// BW.Test1: MOV reg,pointer / MOV CX / ADD, SUB or XOR byte [reg],key (for
// [BP], with a displacement of 0 before the key) / INC / LOOP / JMP. The
// 256-byte body 32 bytes after the entry is stored so that the operation
// gives back the plain body. MZ: the virus starts at the entry point and
// keeps CS, IP, SP, SS in the body; non-MZ: it starts with the host's
// first three bytes, its code following them.

struct BWForm {
  uint8_t mov;           // the pointer's MOV
  uint8_t op[3];         // the operation's ModR/M and what follows it
  int opBytes;
  int does;              // 0 ADD, 5 SUB, 6 XOR
};
const BWForm kBWForms[] = {
    {0xBE, {0x34}, 1, 6},          // xor byte [si],key
    {0xBF, {0x05}, 1, 0},          // add byte [di],key
    {0xBB, {0x2F}, 1, 5},          // sub byte [bx],key
    {0xBD, {0x76, 0x00}, 2, 6},    // xor byte [bp+0],key
};
constexpr int kBWVariants = (int)(sizeof kBWForms / sizeof kBWForms[0]);

bool BuildBWTest1(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  constexpr size_t kLength = 600;
  Stream rng{(uint32_t)(0xB7 + v)};
  if (host.size() < 64) return false;
  const BWForm& form = kBWForms[v % kBWVariants];
  Infected x = Append(host, kLength, &rng);
  int64_t b = (int64_t)x.host + (mz ? 0 : 3);
  int64_t body = b + 32;
  uint8_t key = (uint8_t)(0x42 + 23 * v);
  if (key == 0) key = 1;
  if (mz) EntryAt(&x, b, b);
  int64_t base = mz ? SegmentBase(x) : -0x100;
  Bytes loop = Cat({{form.mov}, Word16(Offset16(&x, body - base)), {0xB9, 0x00, 0x01, 0x80}});
  loop.insert(loop.end(), form.op, form.op + form.opBytes);
  loop.insert(loop.end(), {key, 0x46, 0xE2, 0xF7, 0xEB, 0x08});
  x.Put(b, loop);
  Bytes plain = Random(256, &rng);
  std::copy(kBWTest1Pattern.begin(), kBWTest1Pattern.end(), plain.begin() + 2);
  if (mz) {
    PutU16(&plain[170], HostField(host, MzAt(kMzCS)));
    PutU16(&plain[172], HostField(host, MzAt(kMzIP)));
    PutU16(&plain[174], HostField(host, MzAt(kMzSP)));
    PutU16(&plain[176], HostField(host, MzAt(kMzSS)));
  }
  for (uint8_t& c : plain)
    c = form.does == 0 ? (uint8_t)(c - key) : form.does == 5 ? (uint8_t)(c + key) : (uint8_t)(c ^ key);
  x.Put(body, plain);
  if (mz) {
    SizeFields(&x);
  } else {
    x.Put((int64_t)x.host, Slice(host, 0, 3));
    JumpAtStart(&x, b);
  }
  return Done(x, host, out);
}

// ---------------------------------------------------------------------------
// DoomsDay.733 and DoomsDay.715 (non-MZ): the program starts with a jump
// to the virus; the key byte is the fourth byte of the file (733: the
// virus takes four bytes) or 4 bytes into the virus (715). The pattern and
// the host's first bytes are stored plus the key near the end.

struct DoomsDayShape {
  size_t length;
  bool keyInVirus;
  size_t patternFromEnd, savedFromEnd;
  size_t restored;
  const Bytes* pattern;
};

bool BuildDoomsDayShape(const DoomsDayShape& shape, const Bytes& host, bool mz, int v, uint32_t seed,
                        EncryptedSample* out) {
  Stream rng{seed + (uint32_t)v};
  if (mz || host.size() < 64) return false;
  Infected x = Append(host, shape.length, &rng);
  int64_t entry = (int64_t)x.host;
  // Variant 1 has the key 0: the stored bytes are the plain ones.
  uint8_t key = v == 1 ? 0 : (uint8_t)(0xD0 + 13 * v);
  JumpAtStart(&x, entry);
  if (shape.keyInVirus) {
    x.Put(entry, {0xFC, 0xBE, 0x00, 0x01, key, 0xEB, 0x20});
  } else {
    x.Put8(3, key);
    x.Put(entry, {0xFC, 0xBE, 0x00, 0x01, 0xEB, 0x20});
  }
  auto store = [&](Bytes b) {
    for (uint8_t& c : b) c = (uint8_t)(c + key);
    return b;
  };
  x.Put(x.size() - (int64_t)shape.patternFromEnd, store(Cat({*shape.pattern, Random(1, &rng)})));
  x.Put(x.size() - (int64_t)shape.savedFromEnd,
        store(Cat({Slice(host, 0, shape.restored), Random(5 - shape.restored, &rng)})));
  return Done(x, host, out);
}

bool BuildDoomsDay733(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  static const DoomsDayShape kShape = {733, false, 374, 712, 4, &kDoomsDay733Pattern};
  return BuildDoomsDayShape(kShape, host, mz, v, 0x733, out);
}

bool BuildDoomsDay715(const EncryptedVirus&, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  static const DoomsDayShape kShape = {715, true, 363, 695, 3, &kDoomsDay715Pattern};
  return BuildDoomsDayShape(kShape, host, mz, v, 0x715, out);
}

}  // namespace

// Rows: {virus name, sample file base, kinds, host needs, variants, builder}.
const EncryptedVirus kEncryptedVirusTable[kEncryptedViruses] = {
    {"One-Half", "ONEHALF", kEncCom | kEncMz, kNeedsNothing, 3, BuildOneHalf},
    {"Invisible-Man", "INVISMAN", kEncCom | kEncMz, kNeedsChecksum, 2, BuildInvisibleMan},
    {"Natas.4744", "NATAS", kEncCom | kEncMz, kNeedsChecksum, 2, BuildNatas},
    {"Haifa", "HAIFA", kEncCom | kEncMz, kNeedsChecksum, 2, BuildHaifa},
    {"Necropolis.1963", "NECROPOL", kEncCom | kEncMz, kNeedsNothing, 2, BuildNecropolis},
    {"HareKrsna.7786", "HAREKRSN", kEncCom | kEncMz, kNeedsChecksum, 12, BuildHareKrsna},
    {"NoFrills.Dudley", "NOFRILLS", kEncCom | kEncMz, kNeedsXorStart, 2, BuildNoFrills},
    {"Maltese_Amoeba", "MALTESE", kEncCom | kEncMz, kNeedsChecksum, 2, BuildMaltese},
    {"Predator2448", "PREDATOR", kEncCom | kEncMz, kNeedsChecksum, kPredatorVariants, BuildPredator},
    {"Campana3784", "CAMPANA", kEncCom | kEncMz, kNeedsChecksum, 2, BuildCampana},
    {"Tequila", "TEQUILA", kEncMz, kNeedsNothing, 3, BuildTequila},
    {"V2Px.Casper", "CASPER", kEncCom, kNeedsNothing, 2, BuildCasper},
    {"V2P6", "V2P6", kEncCom, kNeedsNothing, kV2P6Variants, BuildV2P6},
    {"V2P2", "V2P2", kEncCom, kNeedsNothing, 2, BuildV2P2},
    {"V2Px.1260", "V2PX1260", kEncCom, kNeedsNothing, 2, BuildV2Px1260},
    {"SysLock3551.E", "SYS3551E", kEncCom | kEncMz, kNeedsNothing, 2, BuildSysLock3551E},
    {"SysLock2232", "SYS2232", kEncCom | kEncMz, kNeedsChecksum, 2, BuildSysLock2232},
    {"SysLock2764", "SYS2764", kEncCom | kEncMz, kNeedsChecksum, 2, BuildSysLock2764},
    {"FourOn", "FOURON", kEncMz, kNeedsChecksum, 2, BuildFourOn},
    {"BW.Test1", "BWTEST1", kEncCom | kEncMz, kNeedsChecksum, kBWVariants, BuildBWTest1},
    {"DoomsDay.733", "DOOM733", kEncCom, kNeedsNothing, 3, BuildDoomsDay733},
    {"DoomsDay.715", "DOOM715", kEncCom, kNeedsNothing, 3, BuildDoomsDay715},
};

const EncryptedVirus* FindEncryptedVirus(const std::string& name) {
  for (const EncryptedVirus& row : kEncryptedVirusTable)
    if (name == row.name) return &row;
  return nullptr;
}

Bytes EncryptedHost(const EncryptedVirus& row, bool mz, const std::string& text) {
  if (!mz) {
    if (!(row.needs & kNeedsXorStart)) return MakeComHost(text, 600);
    // mov ah,9 / mov dx,msg / xor cx,cx / int 21h / mov ax,4C00h / int 21h / msg
    Bytes b = {0xB4, 0x09, 0xBA, 0x00, 0x00, 0x31, 0xC9, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
    PutU16(&b[3], (uint16_t)(0x100 + b.size()));
    for (char c : text) b.push_back((uint8_t)c);
    for (uint8_t c : {'\r', '\n', '$'}) b.push_back(c);
    b.resize(600, 0x90);
    return b;
  }
  // A load module of 608 bytes: the program is 640 bytes, a whole number
  // of paragraphs.
  Bytes b = MakeExeHost(text, 608);
  if (row.needs & kNeedsChecksum) PutU16(&b[18], 0x564B);
  return b;
}

bool BuildEncryptedSample(const EncryptedVirus& row, const Bytes& host, bool mz, int v, EncryptedSample* out) {
  if (!(row.kinds & (mz ? kEncMz : kEncCom)) || mz != IsMz(host) || v < 0 || v >= row.variants) return false;
  return row.build(row, host, mz, v, out);
}
