// Diskette boot sectors: the check of a diskette's boot sector for boot
// viruses before its files are scanned, and its repair.
//
// ScanBootSector reads head 0, cylinder 0, sector 1 of drive A: or B:
// through the raw device (platform/rawdisk.h), searches it for the 93
// patterns of BootPatternTable, reports each virus found (alert, status
// record) and cures it: the row of the virus in BootCureTable either puts
// back the boot sector the virus moved elsewhere on the diskette (the
// generic cure, at a fixed address or one a locator reads from the infected
// sector) or runs a routine of the virus's own (special cures). A cure that
// fails, and a virus that is found again right after its cure, get a clean
// boot sector built for the diskette's format instead. After every cure the
// sector is read and searched again. Nothing goes to the report log.
//
// Whatever a cure would put on the boot sector must be a boot sector for
// this diskette (signature, a BPB whose size is the diskette's); anything
// else fails the cure, and the clean sector is written instead, so that a
// cure never leaves a diskette that no system can read.
//
// With curing off (kvscan --no-cure) viruses are reported and nothing is
// written to the diskette.
//
// State: the boot sector buffer, the found marks of a pass, the last cured
// pattern, the texts of a report, the observer (module state of boot.cpp);
// the pattern table, unscrambled once (boot_patterns.cpp). Service thread
// only; cures use the engine's work buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr int kBootPatternCount = 93;
constexpr size_t kBootPatternMax = 16;       // bytes of the longest pattern
constexpr size_t kBootSectorBufferSize = 4000;
constexpr size_t kBootSectorBytes = 512;

// Texts of the reports.
constexpr const char* kBootHeading = "Boot sector of drive %c";
constexpr const char* kBootDetail = "Infected by %s virus.";
constexpr const char* kBootUser = "System";
constexpr const char* kBootActionRemoved = "Virus Removed Successfully";
constexpr const char* kBootActionNoVaccine = "Vaccine not available for this virus.";
constexpr const char* kBootActionError = "Error: %s ";
// Cleaning messages of a failed boot cure (the %s of the error action; at
// most 31 characters, so that the action fits the status record's 39).
constexpr const char* kBootMsgNotRemoved = "Virus not removed";
constexpr const char* kBootMsgNoFormat = "Diskette format not supported.";
constexpr const char* kBootMsgCannotRead = "Unable to read the diskette.";
constexpr const char* kBootMsgCannotWrite = "Unable to write the diskette.";

// One boot virus pattern: the virus's display name and 8 to 16 bytes that
// are found anywhere in an infected boot sector.
struct BootPattern {
  const char* name;
  uint8_t length;
  uint8_t bytes[kBootPatternMax];
};

// The 93 patterns in index order. Their bytes are scrambled until
// UnscrambleBootPatterns has run.
std::span<const BootPattern> BootPatternTable();
// XORs every pattern's bytes with the key, once per process: later calls
// change nothing. The service (and kvscan) call it at start with
// BootPatternKey().
void UnscrambleBootPatterns(uint8_t key);
uint8_t BootPatternKey();

// Found together: a sector that shows one of a pair has the other's virus
// reported no more in that pass.
constexpr int kBootPairs[][2] = {{3, 15}, {7, 32}};

// A cure routine of a virus of its own; true when the boot sector was
// repaired.
using BootCure = bool (*)(int drive);

// Where the generic cure finds the moved boot sector after reading the row's
// sector: nowhere else (the row's sector is it), through a locator L1 to
// L13 that reads the address from the sector read, or a clean boot sector.
enum BootLocator : uint8_t {
  kLocateNone,
  kLocateL1, kLocateL2, kLocateL3, kLocateL4, kLocateL6, kLocateL7, kLocateL8,
  kLocateL9, kLocateL10, kLocateL11, kLocateL12, kLocateL13,
  kLocateCleanSector,
  kBootLocatorCount
};

// One curable pattern: a special routine, or (special null) the generic
// cure that reads head/cylinder/sector first and applies the locator.
struct BootCureRow {
  uint8_t pattern;       // index into BootPatternTable
  BootCure special;      // the virus's own routine, or null
  uint8_t head;          // generic: the sector read first
  uint8_t cylinder;
  uint8_t sector;        // 0 is refused by raw access: the cure always fails
  BootLocator locator;
};
constexpr int kBootCureRows = 52;
extern const BootCureRow BootCureTable[kBootCureRows];
// The row of a pattern, or null when it has none.
const BootCureRow* FindBootCure(int pattern);

// The clean boot sector before it is fitted to a diskette: a DOS 4-style
// FAT12 boot sector for a 720 KB diskette whose code loads the system files
// named at kSystemFileNameAt1/2 (cure/bootcode/cleanboot.asm).
extern const uint8_t kCleanBootImage[kBootSectorBytes];
constexpr size_t kSystemFileNameAt1 = 475;
constexpr size_t kSystemFileNameAt2 = 486;
constexpr size_t kCleanCodeAt = 62;

// Checks the boot sector of drive index 0 (A:) or 1 (B:). Returns 1 when the
// sector was read and ends up clean or cannot be cured, 0 when it cannot be
// read (no raw device, no diskette, unknown size): the file scan goes on
// either way.
int ScanBootSector(int drive);

// Writes a clean boot sector fitted to the diskette's format and to the
// system files found first in its root directory. False (with a cleaning
// message) when the format is unknown or the diskette cannot be written.
bool CreateCleanBootSector(int drive);

// Tools watch the results (kvscan prints them); null = nobody.
enum BootOutcome : int {
  kBootDetected,     // curing is off: reported only
  kBootRemoved,      // the sector was repaired
  kBootNoVaccine,    // no cure row: the sector is left as it was
  kBootCureFailed,   // the cure and the clean sector failed
  kBootUnreadable,   // the drive has a raw device, but its boot sector cannot be read
};
struct BootEvent {
  char drive;               // 'A' or 'B'
  const char* virusName;    // "" for kBootUnreadable
  BootOutcome outcome;
  const char* actionText;   // as the status record carries it; "" for kBootDetected and kBootUnreadable
};
using BootObserver = void (*)(const BootEvent& event);
void SetBootObserver(BootObserver observer);
