// Infections for the marker operations: the virus body carries a text that
// the operation compares before it cuts the body and restores the start.
//
// State: none; see infections_draft.h.
#include <algorithm>
#include <cstring>

#include "tools/samplegen/infections_draft.h"

// The first 16-byte spot in a body of `body` bytes, from offset 16, that
// overlaps none of the n ranges [at[i], at[i] + len[i]) (body offsets).
static int32_t FreeSpot(int32_t body, const int32_t* at, const int32_t* len, int n) {
  for (int32_t spot = 16; spot + 16 <= body; spot += 16) {
    bool clear = true;
    for (int i = 0; i < n; i++)
      if (spot < at[i] + len[i] && at[i] < spot + 16) clear = false;
    if (clear) return spot;
  }
  return -1;
}

// The marker text at end-k[0]; the operation cuts k[1] and reads the
// start (k[3] bytes) at end-k[2]; the record cuts the rest of the body.
// The recipe first reads the file's own start, so that without the marker
// the start is written back unchanged.
static bool ComMarker(const InfectionRow& row, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutBytes(&d, End(d, row.k[0]), (const uint8_t*)row.text, std::strlen(row.text));
  PutStart(&d, End(d, row.k[2]), host, row.k[3]);
  ComRecipe(&r, 0, kFromStart, (uint16_t)row.k[3], (uint16_t)row.k[3], Body(d) - row.k[1]);
  d.markers = {Size(d) - row.k[0]};
  return true;
}

// The body reaches the farthest of the three places; the virus code goes
// where it overlaps neither the text nor the saved start.
static Shape ComMarkerShape(const InfectionRow& row, const Bytes&) {
  int32_t body = std::max({row.k[0], row.k[1], row.k[2]});
  int32_t textLen = (int32_t)std::strlen(row.text);
  int32_t at[2] = {body - row.k[0], body - row.k[2]}, len[2] = {textLen, row.k[3]};
  int32_t spot = FreeSpot(body, at, len, 2);
  if (spot < 0) return {kCarrierCom, -1, 0};
  return {kCarrierCom, body, spot};
}

// Code 70: two markers, "CPU test..." at end-27 (cut 29, start at end-162)
// and "This file was down" at end-128 (cut 128, six start bytes at
// end-256).
static bool Com70(const InfectionRow&, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  static const char kCpu[] = "CPU test:\x07  all ri";
  static const char kDown[] = "This file was down";
  PutBytes(&d, End(d, 27), (const uint8_t*)kCpu, 18);
  PutBytes(&d, End(d, 128), (const uint8_t*)kDown, 18);
  PutStart(&d, End(d, 162), host, 3);
  PutStart(&d, End(d, 256), host, 6);
  ComRecipe(&r, 0, kFromStart, 6, 6, 256 - 29 - 128);
  d.markers = {Size(d) - 27, Size(d) - 128};
  return true;
}

// Code 59: the warning text at end-471 of a body of 474 that the operation
// cuts; the recipe reads the start at the body's beginning.
static bool Com59(const InfectionRow& row, const Bytes& host, Draft& d, CtlVaccineRecord& r) {
  PutBytes(&d, End(d, 471), (const uint8_t*)row.text, 32);
  PutStart(&d, End(d, 474), host, 3);
  ComRecipe(&r, -474, kFromEnd, 3, 3, 0);
  d.markers = {Size(d) - 471};
  return true;
}

// ---------------------------------------------------------------------------
// The kind's appending infections: {fill, {carrier, body, at, steps,
// plusK}}, or {fill, {}, shape routine} (see Appender).

const Appender kComMarker = {ComMarker, {}, ComMarkerShape};
const Appender kCom70 = {Com70, {kCarrierCom, 256, 16}};
const Appender kCom59 = {Com59, {kCarrierCom, 474, 48}};
