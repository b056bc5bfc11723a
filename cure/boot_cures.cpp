// The special boot-sector cures and BootCureTable: see boot.h.
//
// Each special cure knows where its virus keeps the boot sector it replaced
// (or what it changed in it) and rebuilds the sector in the work buffer
// (b below) from there, with a scratch sector (t) for a second read; the
// result goes to the boot sector only when it is a boot sector for the
// diskette (BootWriteBootSector). A failed read or write fails the cure.
// "The boot sector" is head 0, cylinder 0, sector 1.
//
// State: none beyond the work buffer and boot.cpp's buffers. Service thread
// only.
#include <cstring>

#include "common/le.h"
#include "cure/boot_cures.h"
#include "cure/vaccine.h"
#include "engine/work_buffer.h"
#include "platform/rawdisk.h"

// The drive number of a fixed disk in the BIOS's numbering, as some viruses
// address the drive: raw access refuses it.
constexpr int kFixedDiskForm = 126;

static bool WriteBack(int drive, const uint8_t* sector) {
  return BootWriteBootSector(drive, sector) == kBootWritten;
}

// Reads the sector at `at` and puts it on the boot sector.
static bool RestoreFrom(int drive, BootAddress at) {
  uint8_t* b = WorkBuffer();
  return BootRead(drive, at, b) && WriteBack(drive, b);
}

// S1: the original sits on the first track, at the sector after the one
// whose number the virus keeps at offset 505.
bool CureS1(int drive) {
  uint8_t* b = WorkBuffer();
  if (!BootReadBootSector(drive, b)) return false;
  return RestoreFrom(drive, {0, 0, (int64_t)GetU32(b + 505) + 1});
}

// S2, S7, S11: these viruses live on the fixed disk's partition sector,
// which is not this drive's to repair.
bool CureFixedDiskForm(int drive) {
  uint8_t* b = WorkBuffer();
  return ReadWriteSectors(kRawRead, drive + kFixedDiskForm, 0, 0, 1, 1, std::span<uint8_t>(b, kBootSectorBytes));
}

// S3, S16.
bool CureCleanSector(int drive) { return CreateCleanBootSector(drive); }

// S4: the original is on head 1, sector 1 with its code partly overwritten;
// that code comes back from the clean image.
bool CureS4(int drive) {
  constexpr size_t kFirst = 62, kLast = 144;
  uint8_t* b = WorkBuffer();
  if (!BootRead(drive, {1, 0, 1}, b)) return false;
  std::memcpy(b + kFirst, kCleanBootImage + kFirst, kLast - kFirst + 1);
  return WriteBack(drive, b);
}

// S5: the address is in the infected sector: head at 76, cylinder at 74,
// sector at 73.
bool CureS5(int drive) {
  if (!BootReadBootSector(drive, WorkBuffer())) return false;
  const uint8_t* s = BootSectorBuffer();
  return RestoreFrom(drive, {s[76], s[74], s[73]});
}

// S6, S13: nothing to put back; the clean sector follows.
bool CureFails(int) { return false; }

// S8: the first word and bytes 54 to 90 come back from the sector the virus
// names at 82 (head), 79 (cylinder), 78 (sector), which keeps them one after
// the other from its byte 6 on.
bool CureS8(int drive) {
  uint8_t* b = WorkBuffer();
  uint8_t* t = BootScratch();
  if (!BootReadBootSector(drive, b) || !BootRead(drive, {b[82], b[79], b[78]}, t)) return false;
  std::memcpy(b, t + 6, 2);
  std::memcpy(b + 54, t + 8, 36);
  b[90] = t[44];
  return WriteBack(drive, b);
}

// S9: the virus lowered the sector count by the media type code and keeps
// bytes 62 to 102 encrypted, with a rotating key, in the sector it names at
// 93 (head), 90 (cylinder), 89 (sector).
bool CureS9(int drive) {
  Cleaning().message = kBootMsgNotRemoved;
  uint8_t* b = WorkBuffer();
  uint8_t* t = BootScratch();
  if (!BootReadBootSector(drive, b)) return false;
  PutU32(b + 19, GetU32(b + 19) + (uint32_t)GetMediaType(drive));
  if (!BootRead(drive, {b[93], b[90], b[89]}, t)) return false;
  uint8_t k = t[70];
  for (int i = 0; i <= 40; i++) {
    b[62 + i] = (uint8_t)(k ^ t[71 + i]);
    k = (uint8_t)((k << 1) | (k >> 7));
  }
  return WriteBack(drive, b);
}

// S10: the infected sector holds, at the sum of its 32-bit values at 89 and
// 98, a cylinder/sector word as int 13h takes it with the head on top.
bool CureS10(int drive) {
  uint8_t* b = WorkBuffer();
  if (!BootReadBootSector(drive, b)) return false;
  const uint64_t p = (uint64_t)GetU32(b + 89) + GetU32(b + 98);
  if (p + 4 > kBootSectorBytes) return false;
  const uint32_t v = GetU32(b + p);
  return RestoreFrom(drive, {v >> 24, ((v & 0xC0) * 4) | ((v >> 8) & 0xFF), (v & 0x3F) + 5});
}

// S12: the first 77 bytes come back from the sector named at 43 (head) and
// 39 (sector) of the first cylinder.
bool CureS12(int drive) {
  uint8_t* b = WorkBuffer();
  uint8_t* t = BootScratch();
  if (!BootReadBootSector(drive, b) || !BootRead(drive, {b[43], 0, b[39]}, t)) return false;
  std::memcpy(b, t, 77);
  return WriteBack(drive, b);
}

// S14, S15: the original is on head 1 of the first cylinder, at the sector
// the virus keeps at 12 (S14) or 367 (S15).
static bool RestoreFromSideTwo(int drive, size_t at) {
  uint8_t* b = WorkBuffer();
  if (!BootReadBootSector(drive, b)) return false;
  return RestoreFrom(drive, {1, 0, b[at]});
}
bool CureS14(int drive) { return RestoreFromSideTwo(drive, 12); }
bool CureS15(int drive) { return RestoreFromSideTwo(drive, 367); }

// S17: the original is kept inverted in sector 2; it counts as the original
// only when its tail (bytes 446 to 509) matches the infected sector's.
bool CureS17(int drive) {
  constexpr size_t kFirst = 446, kEnd = 510;
  uint8_t* b = WorkBuffer();
  uint8_t* t = BootScratch();
  if (!BootRead(drive, {0, 0, 2}, b)) return false;
  for (size_t i = 0; i < kBootSectorBytes; i++) b[i] = (uint8_t)~b[i];
  if (!BootReadBootSector(drive, t)) return false;
  if (std::memcmp(b + kFirst, t + kFirst, kEnd - kFirst) != 0) return false;
  return WriteBack(drive, b);
}

// S18: the original is on head 1 of the first cylinder, at the sector whose
// number the virus keeps at offset 3.
bool CureS18(int drive) {
  uint8_t* b = WorkBuffer();
  if (!BootReadBootSector(drive, b)) return false;
  return RestoreFrom(drive, {1, 0, GetU32(b + 3)});
}

// ---------------------------------------------------------------------------
// The cure table: one row per curable pattern, by pattern index (the order
// FindBootCure relies on). A special row names its routine; a generic row
// carries the head, cylinder and sector read first and its locator.
#define SPECIAL(pattern, routine) {pattern, routine, 0, 0, 0, kLocateNone}
#define GENERIC(pattern, h, c, s, locator) {pattern, nullptr, h, c, s, locator}

constexpr BootCureRow BootCureTable[kBootCureRows] = {
    GENERIC(0, 0, 0, 1, kLocateL1),             // C Brain
    GENERIC(1, 1, 0, 3, kLocateNone),           // PC Stoned
    SPECIAL(3, CureS1),                         // Ping Pong B
    GENERIC(6, 0, 0, 1, kLocateL1),             // Ashar
    GENERIC(7, 1, 0, 3, kLocateNone),           // Print Screen
    GENERIC(8, 0, 0, 1, kLocateL2),             // Joshi
    SPECIAL(15, CureS1),                        // Ping Pong
    SPECIAL(31, CureS5),                        // Form
    GENERIC(32, 1, 0, 3, kLocateNone),          // Print Screen (second pattern)
    GENERIC(33, 0, 0, 1, kLocateNone),          // Flip
    GENERIC(34, 1, 0, 3, kLocateNone),          // Bloody
    GENERIC(39, 1, 39, 8, kLocateNone),         // Hong-Kong
    GENERIC(53, 0, 0, 1, kLocateL6),            // India (second pattern)
    GENERIC(54, 1, 0, 3, kLocateNone),          // March 6th
    SPECIAL(55, CureFixedDiskForm),             // Anticad 2 (S2)
    GENERIC(56, 0, 0, 1, kLocateNone),          // Tequila
    SPECIAL(57, CureS4),                        // UFO
    SPECIAL(58, CureCleanSector),               // BFD (S3)
    GENERIC(59, 1, 0, 3, kLocateNone),          // Volga
    GENERIC(60, 1, 0, 3, kLocateNone),          // Disk Washer
    GENERIC(61, 0, 0, 1, kLocateL3),            // Key Lock
    GENERIC(62, 1, 0, 3, kLocateNone),          // No Int
    GENERIC(63, 1, 0, 3, kLocateNone),          // Volga 2
    GENERIC(64, 1, 39, 9, kLocateNone),         // Generic
    GENERIC(65, 0, 0, 1, kLocateL4),            // Turbo Maniac
    GENERIC(66, 0, 0, 0, kLocateNone),          // Junk: sector 0, always fails
    GENERIC(67, 0, 0, 1, kLocateL7),            // Fat Avenger
    SPECIAL(68, CureFails),                     // One-Half (S6)
    GENERIC(69, 0, 0, 1, kLocateL8),            // November 30th
    GENERIC(70, 0, 0, 1, kLocateCleanSector),   // AntiCMOS
    GENERIC(71, 0, 0, 1, kLocateL9),            // Angel
    SPECIAL(72, CureFixedDiskForm),             // Monkey (S7)
    SPECIAL(73, CureS8),                        // Cansu
    SPECIAL(74, CureS9),                        // 4744Boot
    GENERIC(75, 0, 0, 1, kLocateL10),           // Mongolian
    SPECIAL(76, CureS10),                       // Boot Attacher
    SPECIAL(77, CureFixedDiskForm),             // Frankenstein (S11)
    GENERIC(78, 0, 0, 1, kLocateL11),           // Heal
    SPECIAL(79, CureS12),                       // Welcomeb/Beijing
    GENERIC(80, 0, 0, 1, kLocateL12),           // Stealth_Boot
    SPECIAL(81, CureFails),                     // NewYork Beauty (S13)
    SPECIAL(82, CureS14),                       // MidNight
    SPECIAL(83, CureS15),                       // Jack
    SPECIAL(84, CureCleanSector),               // Da'Boys (S16)
    GENERIC(85, 0, 0, 1, kLocateCleanSector),   // ExeBug
    SPECIAL(86, CureS17),                       // Predator
    GENERIC(87, 0, 0, 1, kLocateCleanSector),   // Fax_Free
    GENERIC(88, 0, 0, 0, kLocateNone),          // Campana: sector 0, always fails
    GENERIC(89, 0, 0, 0, kLocateNone),          // CrazyEddie: sector 0, always fails
    SPECIAL(90, CureS18),                       // PrintScreen
    GENERIC(91, 0, 0, 1, kLocateL13),           // Parity_Boot.B
    GENERIC(92, 0, 0, 0, kLocateNone),          // Compat: sector 0, always fails
};
#undef SPECIAL
#undef GENERIC

static constexpr bool CureRowsOrdered() {
  int previous = -1;
  for (const BootCureRow& r : BootCureTable) {
    if (r.pattern <= previous || r.pattern >= kBootPatternCount) return false;
    if (r.special && r.locator != kLocateNone) return false;
    previous = r.pattern;
  }
  return true;
}
static_assert(CureRowsOrdered(), "cure rows must be in pattern order, one per pattern");

const BootCureRow* FindBootCure(int pattern) {
  for (const BootCureRow& r : BootCureTable) {
    if (r.pattern == pattern) return &r;
    if (r.pattern > pattern) break;
  }
  return nullptr;
}
