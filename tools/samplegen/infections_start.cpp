// Infections for the operations that write the start bytes of a COM file:
// the virus keeps the bytes it overwrote in pieces, swapped, moved, or as
// the end of its body, and the operation puts them back itself.
//
// State: none; see infections_draft.h.
#include <algorithm>

#include "tools/samplegen/infections_draft.h"

// Codes 50 and 51: seven saved bytes, the third start byte kept at offset
// k[1] of them (k[0] the byte it restores).
static bool ComMovedByte(const InfectionRow& row, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  int32_t s = d.host + 48;
  for (int i = 0; i < 3; i++) PutB(&d, s + (i == row.k[0] ? row.k[1] : i), H(host, i));
  ComRecipe(&r, s - Size(d), kFromEnd, 7, 3, 128);
  return true;
}

// The saved start with bytes k[0] and k[1] swapped.
static bool ComSwap(const InfectionRow& row, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  int32_t s = d.host + 48;
  uint8_t y[3] = {H(host, 0), H(host, 1), H(host, 2)};
  std::swap(y[row.k[0]], y[row.k[1]]);
  PutBytes(&d, s, y, 3);
  ComRecipe(&r, s, kFromStart, 3, 3, 128);
  return true;
}

// Code 191: a host that starts with a near jump; the virus saved only its
// displacement.
static bool ComForcedJump(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  int32_t s = d.host + 48;
  uint8_t y[3] = {0x33, H(host, 1), H(host, 2)};
  PutBytes(&d, s, y, 3);
  ComRecipe(&r, s - Size(d), kFromEnd, 3, 3, 128);
  return true;
}

// A host that starts with a near jump; its displacement at end-k[0].
static bool ComJumpDisplacement(const InfectionRow& row, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutB(&d, End(d, row.k[0]), H(host, 1));
  PutB(&d, End(d, row.k[0]) + 1, H(host, 2));
  ComRecipe(&r, 0, kFromStart, 0, 3, 128);
  return true;
}

// The start bytes in pieces: the recipe reads the first k[0] of them, then
// come pieces of k[2], k[4], k[6] bytes at end-k[1], end-k[3], end-k[5]
// (a count of 0 ends the list).
static bool ComPieces(const InfectionRow& row, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  int n = 0;
  int32_t s = d.host + 48;
  for (; n < row.k[0]; n++) PutB(&d, s + n, H(host, n));
  for (int p = 0; p < 3 && row.k[2 + 2 * p] > 0; p++)
    for (int i = 0; i < row.k[2 + 2 * p]; i++) PutB(&d, End(d, row.k[1 + 2 * p]) + i, H(host, n++));
  ComRecipe(&r, row.k[0] ? s : 0, kFromStart, (uint16_t)row.k[0], (uint16_t)n, Body(d));
  return true;
}

static Shape ComPiecesShape(const InfectionRow& row, const Bytes&) {
  return {kCarrierCom, std::max({row.k[1], row.k[3], row.k[5]}) + 64, 16};
}

// Code 158: the body begins at the entry; the start at E+935.
static bool Com158(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutStart(&d, d.entry + 935, host, 3);
  ComRecipe(&r, 0, kFromStart, 0, 3, 0);
  return true;
}

// Codes 272 and 273: the displacement of the host's own jump kept raised
// by 3 and 1. 272: the host starts with a near jump, as the file still
// does; 273 (k[0] = 1): the host's first byte as the last byte, its length
// as the word at end-8.
static bool ComJumpStep(const InfectionRow& row, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  bool keepsLength = row.k[0] == 1;
  int32_t s = d.host + 48;
  uint8_t y[3] = {0x29, (uint8_t)(H(host, 1) + 3), (uint8_t)(H(host, 2) + 1)};
  PutBytes(&d, s, y, 3);
  if (keepsLength) {
    PutW(&d, End(d, 8), (uint16_t)host.size());
    PutB(&d, End(d, 1), H(host, 0));
  }
  ComRecipe(&r, s - Size(d), kFromEnd, 3, 3, keepsLength ? 0 : 128);
  return true;
}

// Code 138: the body begins at the entry, the start 21 bytes in.
static bool Com138(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutStart(&d, d.entry + 21, host, 3);
  ComRecipe(&r, 0, kFromStart, 0, 3, 0);
  return true;
}

// The host's first k[0] bytes at end-k[1], XORed with the key byte at
// end-k[3] (or, k[3] = 0, with k[4]), a body of k[2]. When the saved bytes
// are the whole body, the virus wrote itself over the host's start.
bool InfectComStartFromEnd(const InfectionRow& row, const Bytes& host, const Bytes& pro,
                                  Infection* out) {
  int32_t n = row.k[0];
  if ((int32_t)host.size() < n) return false;
  bool over = n == row.k[2] && n == row.k[1];
  Draft d;
  if (over) {
    d = Prepend(Bytes(host.begin() + n, host.end()), pro, n);
    d.host = (int32_t)host.size();
    for (int32_t i = 0; i < n; i++) d.f.push_back(0);
  } else {
    d = ComAppend(host, pro, row.k[2], 16);
    for (int32_t i = 3; i < n; i++) PutB(&d, i, Filler((size_t)i));
  }
  CtlVaccineRecord r = Named(row);
  uint8_t k = (uint8_t)row.k[4];
  if (row.k[3]) {
    k = 0x8B;
    PutB(&d, End(d, row.k[3]), k);
  }
  for (int32_t i = 0; i < n; i++) PutB(&d, End(d, row.k[1]) + i, H(host, i) ^ k);
  return Done(&d, r, host, out);
}

// Code 88: the start eleven bytes before the entry, in a body of 3445.
static bool Com88(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord&) {
  PutStart(&d, d.entry - 11, host, 3);
  return true;
}

// Code 132: the virus wrote its first 600 bytes over the host's (the word
// at 3 saying where they went) and keeps them as the last 600 of a body of
// 2219.
static bool Com132(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord&) {
  const int32_t n = 600;
  if ((int32_t)host.size() < n) return false;
  for (int32_t i = 5; i < n; i++) PutB(&d, i, Filler((size_t)i));
  int32_t saved = Size(d) - n;
  PutW(&d, 3, (uint16_t)saved);
  PutBytes(&d, saved, host.data(), (size_t)n);
  return true;
}

// ---------------------------------------------------------------------------
// The kind's appending infections: {fill, {carrier, body, at, steps,
// plusK}}, or {fill, {}, shape routine} (see Appender).

const Appender kComMovedByte = {ComMovedByte, {kCarrierCom, 128, 16}};
const Appender kComSwap = {ComSwap, {kCarrierCom, 128, 16}};
const Appender kComForcedJump = {ComForcedJump, {kCarrierCom, 128, 16}};
const Appender kComJumpDisplacement = {ComJumpDisplacement, {kCarrierCom, 128, 16}};
const Appender kComPieces = {ComPieces, {}, ComPiecesShape};
const Appender kCom158 = {Com158, {kCarrierCom, 1000, 0}};
const Appender kComJumpStep = {ComJumpStep, {kCarrierCom, 128, 16}};
const Appender kCom138 = {Com138, {kCarrierCom, 128, 0}};
const Appender kCom88 = {Com88, {kCarrierCom, 3445, 16}};
const Appender kCom132 = {Com132, {kCarrierCom, 2219, 16}};
