// Infections for the operations that take a length or an offset from the
// file: the virus keeps the host's length, or the place of the saved start
// bytes, where the cleaning length or the jump leads to them.
//
// State: none; see infections_draft.h.
#include <algorithm>

#include "common/mz.h"
#include "tools/samplegen/infections_draft.h"

// Code 21: the host length as the first word at end-1045.
static bool Mz21(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutW(&d, End(d, 1045), (uint16_t)host.size());
  PutW(&d, End(d, 1043), 0x2222);
  SaveRegsAtEnd(&d, HostRegs(host), &r);
  return true;
}

// Code 208: the host length where the recipe reads SP; SS and SP stay.
static bool Mz208(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  Regs v = HostRegs(host);
  SaveRegsAtEnd(&d, {v.cs, v.ip, 0xDEAD, (uint16_t)host.size()}, &r);
  return true;
}

// A body of k[0] bytes at the paragraph after the host, the start at its
// offset 4.
static bool ComRoundup(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutStart(&d, RoundUp16(d.host) + 4, host, 3);
  ComRecipe(&r, 0, kFromStart, 3, 3, Body(d));
  return true;
}

static Shape ComRoundupShape(const InfectionRow& row, const Bytes& host) {
  int32_t gap = RoundUp16((int32_t)host.size()) - (int32_t)host.size();
  return {kCarrierCom, gap + row.k[0], gap + 32};
}

// The start at the jump's displacement plus k[0].
static bool ComSavedFromJump(const InfectionRow& row, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutStart(&d, d.entry - 3 + row.k[0], host, 3);
  ComRecipe(&r, 0, kFromStart, 3, 3, Body(d));
  return true;
}

static Shape ComSavedFromJumpShape(const InfectionRow& row, const Bytes&) {
  return {kCarrierCom, std::max(48, 32 + row.k[0] + 3) + 64, 32};
}

// Code 205: the start 1991 bytes before the entry; the host's length as
// the word at end-2879.
static bool Com205(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutStart(&d, d.entry - 1991, host, 3);
  PutW(&d, End(d, 2879), (uint16_t)host.size());
  ComRecipe(&r, 0, kFromStart, 3, 3, 0);
  return true;
}

// Code 206: a body of exactly 648 bytes from the entry, the start 515 in.
static bool Com206(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutStart(&d, d.entry + 515, host, 3);
  ComRecipe(&r, 0, kFromStart, 3, 3, 648);
  return true;
}

// Code 209: the host's length as the word at end-2766.
static bool Com209(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutW(&d, End(d, 2766), (uint16_t)host.size());
  int32_t s = d.host + 48;
  PutStart(&d, s, host, 3);
  ComRecipe(&r, s - Size(d), kFromEnd, 3, 3, 0);
  return true;
}

// Code 215: the virus overwrote six start bytes, the host's length in
// paragraphs as the word at 4; the six kept 11 bytes into the body.
static bool Com215(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  if (host.size() % 16) return false;
  PutB(&d, 3, 0x5B);
  PutW(&d, 4, (uint16_t)(host.size() / 16));
  PutStart(&d, d.host + 11, host, 6);
  ComRecipe(&r, 0, kFromStart, 6, 6, 0);
  return true;
}

// Code 219: "COMMAND.COM" 327 bytes into a body of 2900 (its offset in the
// 522 bytes read at end-2756 gives the body's length), the start 2231 in.
static bool Com219(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  static const char kName[] = "COMMAND.COM";
  PutBytes(&d, d.host + 327, (const uint8_t*)kName, 11);
  PutStart(&d, d.host + 2231, host, 3);
  ComRecipe(&r, 0, kFromEnd, 3, 3, 0);
  return true;
}

// Code 223: the virus overwrote the host's first 24 bytes, a paragraph
// number at 22; the 24 kept at (that number + 16) x 16 + 1015.
static bool Com223(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  int32_t at = End(d, 24 + 64);
  PutW(&d, 22, (uint16_t)((at - 1015) / 16 - 16));
  PutStart(&d, at, host, 24);
  ComRecipe(&r, 0, kFromStart, 24, 24, Body(d));
  return true;
}

// The 24 go past the host and its first 48 bytes, at least at 1271, at a
// position 1015 past a paragraph boundary, with 64 bytes after them.
static Shape Com223Shape(const InfectionRow&, const Bytes& host) {
  int32_t hostLen = (int32_t)host.size();
  int32_t at = std::max(hostLen + 48, 1271);
  while ((at - 1015) % 16) at++;
  return {kCarrierCom, at - hostLen + 24 + 64, 16};
}

// Code 145: the body begins at the entry.
static bool Com145(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  int32_t s = d.host + 48;
  PutStart(&d, s, host, 3);
  ComRecipe(&r, s - Size(d), kFromEnd, 3, 3, 0);
  return true;
}

// ---------------------------------------------------------------------------
// The kind's appending infections: {fill, {carrier, body, at, steps,
// plusK}}, or {fill, {}, shape routine} (see Appender).

const Appender kMz21 = {Mz21, {kCarrierMz, 1100, 16, kOwnStack}};
const Appender kMz208 = {Mz208, {kCarrierMz, 256, 16}};
const Appender kComRoundup = {ComRoundup, {}, ComRoundupShape};
const Appender kComSavedFromJump = {ComSavedFromJump, {}, ComSavedFromJumpShape};
const Appender kCom205 = {Com205, {kCarrierCom, 3000, 2000}};
const Appender kCom206 = {Com206, {kCarrierCom, 648, 0}};
const Appender kCom209 = {Com209, {kCarrierCom, 2800, 16}};
const Appender kCom215 = {Com215, {kCarrierCom, 128, 32}};
const Appender kCom219 = {Com219, {kCarrierCom, 2900, 16}};
const Appender kCom223 = {Com223, {}, Com223Shape};
const Appender kCom145 = {Com145, {kCarrierCom, 128, 0}};
