// Infections for the operations that adjust an MZ header or the saved entry
// words by constants: the virus changed a header field by a known amount,
// or keeps the host's entry registers shifted by a key, and the cure takes
// it back.
//
// State: none; see infections_draft.h.
#include "common/mz.h"
#include "tools/samplegen/infections_draft.h"

// The virus moved CS:IP (and, where saved, SS:SP) into its body, keeping
// the host's values as the body's last eight bytes, and added k[1] to
// header word k[0]. k[2]: bit 0 the host's SS is saved (else SS stays the
// host's), bit 1 the host's SP is saved. k[3], k[4]: added to the saved CS
// and SS.
static bool MzAdjust(const InfectionRow& row, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  Regs v = HostRegs(host);
  bool ss = row.k[2] & 1, sp = row.k[2] & 2;
  PutRegs(&d, End(d, 8), (uint16_t)(v.cs + row.k[3]), v.ip, (uint16_t)(v.ss + row.k[4]), v.sp);
  MzDistances(&r, 8, 6, ss ? 4 : 0, sp ? 2 : 0);
  if (ss) SetHW(&d, kMzSS, (uint16_t)(HW(&d, kMzCS) + 0x20));
  if (sp) SetHW(&d, kMzSP, 0x0800);
  SetHW(&d, row.k[0], (uint16_t)(HW(host, row.k[0]) + row.k[1]));
  return true;
}

// The saved registers minus a key word at end-k[0]; the checksum marks the
// file.
static bool MzSavedMinusKey(const InfectionRow& row, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  uint16_t x = 0x1234;
  PutW(&d, End(d, row.k[0]), x);
  Regs v = HostRegs(host);
  SaveRegsAtEnd(&d, {(uint16_t)(v.cs - x), (uint16_t)(v.ip - x), (uint16_t)(v.ss - x), (uint16_t)(v.sp - x)}, &r);
  SetHW(&d, kMzCsum, 0x4B56);
  return true;
}

// ---------------------------------------------------------------------------
// The kind's appending infections: {fill, {carrier, body, at, steps,
// plusK}}, or {fill, {}, shape routine} (see Appender).

const Appender kMzAdjust = {MzAdjust, {kCarrierMz, 512, 16, kCutBody}};
const Appender kMzSavedMinusKey = {MzSavedMinusKey, {kCarrierMz, 64, 16, kOwnStack | kCutBody, 0}};
