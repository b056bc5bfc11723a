// The MZ header of a DOS program: its first 28 bytes, fourteen
// little-endian words. The scanner reads it to find the entry point, the
// cures put the host's fields back into it, and samplegen builds hosts and
// infections with it; all of them name its fields here.
//
// A header is always a copy of 28 bytes that the caller has read whole, so
// the accessors index it without further checks.
//
// State: none.
#pragma once

#include <cstdint>

#include "common/le.h"

// The words of the header, by index (word i is bytes 2i and 2i + 1).
enum MzField : int {
  kMzSig = 0,        // "MZ"
  kMzLastPage,       // bytes in the last 512-byte page; 0 when it is full
  kMzPages,          // 512-byte pages, the last one counted
  kMzRelocs,         // relocation entries
  kMzHdrParas,       // header size in 16-byte paragraphs
  kMzMinPara,        // minimum extra paragraphs
  kMzMaxPara,        // maximum extra paragraphs
  kMzSS,             // initial SS, relative to the load module
  kMzSP,             // initial SP
  kMzCsum,           // checksum
  kMzIP,             // initial IP
  kMzCS,             // initial CS, relative to the load module
  kMzRelOff,         // file offset of the relocation table
  kMzOverlay,        // overlay number
  kMzWords,
};
constexpr int kMzHeaderSize = 2 * kMzWords;
static_assert(kMzHeaderSize == 28);

// The byte offset of a word.
constexpr int MzAt(int word) { return 2 * word; }

inline uint16_t MzWord(const uint8_t* header, int word) { return GetU16(header + MzAt(word)); }
inline void SetMzWord(uint8_t* header, int word, uint16_t v) { PutU16(header + MzAt(word), v); }

inline bool IsMzSignature(const uint8_t* p) { return p[0] == 'M' && p[1] == 'Z'; }

// File offset of the entry segment, (hdrparas + CS) x 16, and of the
// entry point, that + IP.
inline int32_t MzBase(const uint8_t* header) {
  return ((int32_t)MzWord(header, kMzHdrParas) + MzWord(header, kMzCS)) * 16;
}
inline int32_t MzEntry(const uint8_t* header) { return MzBase(header) + MzWord(header, kMzIP); }

// The page fields for a program of `length` bytes: whole pages, the last
// one counted, and the bytes in that last page.
inline void SetMzLength(uint8_t* header, uint32_t length) {
  SetMzWord(header, kMzPages, (uint16_t)(length / 512 + (length % 512 ? 1 : 0)));
  SetMzWord(header, kMzLastPage, (uint16_t)(length % 512));
}
