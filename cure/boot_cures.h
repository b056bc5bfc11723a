// What the boot-sector cures share (boot.cpp and boot_cures.cpp): sector
// transfers by address, the buffers, the cleaning message, and the special
// cure routines that BootCureTable names.
//
// State: none here; see boot.h.
#pragma once

#include <cstdint>

#include "cure/boot.h"

// A sector address as a cure computes it from bytes of a sector. Kept wide
// so that a value out of raw access's range is refused, never cut down to
// one that happens to be valid.
struct BootAddress {
  int64_t head;
  int64_t cylinder;
  int64_t sector;
};

// Reads one sector into `into` (kBootSectorBytes). False when the address
// is out of range or the read fails.
bool BootRead(int drive, BootAddress at, uint8_t* into);
// Reads head 0, cylinder 0, sector 1.
bool BootReadBootSector(int drive, uint8_t* into);

enum BootWriteResult : int {
  kBootWritten,
  kBootNotABootSector,   // the sector is no boot sector for this diskette: nothing written
  kBootWriteFailed,
};
// Writes `sector` to head 0, cylinder 0, sector 1 when it is a boot sector
// for the diskette in the drive: the 55 AA signature and a BPB of 512-byte
// sectors whose layout fits and whose sector count is the diskette's.
BootWriteResult BootWriteBootSector(int drive, const uint8_t* sector);

// The boot sector as the detection pass read it (at the start of the
// 4000-byte buffer), and a scratch sector for the cures (t).
uint8_t* BootSectorBuffer();
uint8_t* BootScratch();

// Sets the cleaning message of the running cure unless one is set already:
// the first reason of a failure is the one reported.
void SetBootMessage(const char* message);

// The special cures, S1 to S18 (boot_cures.cpp).
bool CureS1(int drive);
bool CureFixedDiskForm(int drive);    // S2, S7, S11
bool CureCleanSector(int drive);      // S3, S16
bool CureS4(int drive);
bool CureS5(int drive);
bool CureFails(int drive);            // S6, S13
bool CureS8(int drive);
bool CureS9(int drive);
bool CureS10(int drive);
bool CureS12(int drive);
bool CureS14(int drive);
bool CureS15(int drive);
bool CureS17(int drive);
bool CureS18(int drive);
