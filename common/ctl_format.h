// The layout of the virus database file QUELTAN.CTL: one definition that
// the engine's loader (engine/virus_db.cpp), the macro scanner and the
// database builder (tools/ctlbuild) all read.
//
// The file is a header of 817 bytes, then fifteen sections of fixed-size
// records, each found through the header's section directory (offset and
// length). Integers are little-endian.
//
// State: none.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// The header.

constexpr int kCtlHeaderSize = 817;
constexpr int kCtlTitleSize = 80;            // bytes 0..79, NUL-padded
constexpr int kCtlChecksumAAt = 80;          // uint32 checksumA
constexpr int kCtlChecksumBAt = 84;          // uint32 checksumB
constexpr int kCtlChecksumFrom = 88;         // first byte the sums cover
constexpr int kCtlChecksumChunk = 8096;      // byte numbering restarts per chunk
constexpr int kCtlSignatureCountAt = 349;    // int16 N
constexpr int kCtlExeListCountAt = 351;      // int16 entries of section 2
constexpr int kCtlComListCountAt = 353;      // int16 entries of section 1
constexpr int kCtlConfirmCountAt = 355;      // int16 entries of section 3
constexpr int kCtlVaccineCountAt = 357;      // int16 entries of sections 8 and 9
constexpr int kCtlNameCountAt = 359;         // int16 entries of sections 10 and 11
constexpr int kCtlMacroCountAt = 369;        // int16 M
constexpr int kCtlDirectoryAt = 375;         // 15 entries (uint32 offset, uint32 length)
constexpr int kCtlSectionEntrySize = 8;
constexpr int kCtlSectionCount = 15;

// The sections, in directory (and file) order.
enum CtlSection {
  kCtlSecHeads = 0, kCtlSecComList, kCtlSecExeList, kCtlSecConfirmIndex,
  kCtlSecComFirst, kCtlSecExeFirst, kCtlSecTails, kCtlSecConfirmPatterns,
  kCtlSecVaccineIndex, kCtlSecVaccines, kCtlSecNameIndex, kCtlSecNames,
  kCtlSecMacros, kCtlSecMacroIds, kCtlSecMacroNames,
};

// Every section stays below this many bytes: the loader keeps only the low
// 16 bits of the length of sections 1-5, 8 and 10, and refuses N x 20 and a
// macro section that reach it.
constexpr uint32_t kCtlSectionLimit = 65536;

// ---------------------------------------------------------------------------
// Records.

constexpr int kCtlHeadSize = 8;              // section 0
constexpr int kCtlListEntrySize = 2;         // sections 1, 2, 8 and 10: an int16
constexpr int kCtlConfirmIndexSize = 4;      // section 3: uint16 pattern, int16 virus
constexpr int kCtlFirstByteSize = 4;         // sections 4 and 5: uint16 start, uint16 count
constexpr int kCtlFirstByteTableSize = 256 * kCtlFirstByteSize;
constexpr int kCtlTailSize = 20;             // section 6
constexpr int kCtlConfirmPatternSize = 20;   // section 7
constexpr int kCtlVaccineSize = 34;          // section 9
constexpr int kCtlNameRecordSize = 27;       // section 11
constexpr int kCtlMacroRecordSize = 54;      // section 12
constexpr int kCtlMacroIdSize = 44;          // section 13: the identifier first
constexpr int kCtlMacroNamesSize = 594;      // section 14

// The record size of each section, by section number.
inline constexpr int kCtlRecordSize[kCtlSectionCount] = {
    kCtlHeadSize,         kCtlListEntrySize,      kCtlListEntrySize,   kCtlConfirmIndexSize,
    kCtlFirstByteSize,    kCtlFirstByteSize,      kCtlTailSize,        kCtlConfirmPatternSize,
    kCtlListEntrySize,    kCtlVaccineSize,        kCtlListEntrySize,   kCtlNameRecordSize,
    kCtlMacroRecordSize,  kCtlMacroIdSize,        kCtlMacroNamesSize,
};

// A signature head: int16 COM offset, int16 EXE offset, the first four
// pattern bytes.
constexpr int kCtlHeadBytesAt = 4;

// A signature tail and a confirmation pattern share their layout: int16
// virus number (unused in a confirmation pattern), int16 COM offset, int16
// EXE offset, int8 length, 12 pattern bytes; a tail then has the byte that
// asks for confirmation.
enum : int {
  kCtlPatternVirusAt = 0,
  kCtlPatternComAt = 2,
  kCtlPatternExeAt = 4,
  kCtlPatternLengthAt = 6,
  kCtlPatternBytesAt = 7,
  kCtlTailConfirmAt = 19,
};
constexpr int kCtlPatternBytes = 12;

// A virus-name record: int16 virus number, the name (25 bytes, NUL-padded,
// no terminator when it fills them).
constexpr int kCtlNameAt = 2;
constexpr int kCtlMaxName = 25;

// A macro virus record: its display name as a name record has it, the
// count of names its name block uses, its kind and 20 pattern bytes.
enum : int { kCtlMacroNameAt = 2, kCtlMacroNameCountAt = 27, kCtlMacroKindAt = 31, kCtlMacroPatternAt = 33 };
constexpr int kCtlMacroPatternSize = 20;
// A macro name block: names at 25-byte steps, each with its NUL.
constexpr int kCtlMacroNameStep = 25;
constexpr int kCtlMaxMacroNames = 23;        // 23 x 25 = 575 <= 594

// The pattern byte that matches any byte of a file.
constexpr uint8_t kCtlWildcard = 0x90;
