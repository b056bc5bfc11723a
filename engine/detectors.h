// The special detectors of encrypting viruses and what they share.
//
// Some DOS viruses encrypt their body with a key that changes from copy to
// copy, so no fixed signature finds them. A special detector reads the
// virus's decryption loop near the program's entry point to learn the key
// (with FindInstruction), decodes part of the body, compares a reference
// pattern and, when it matches, cures the program: the host's first bytes
// (non-MZ) or header fields (MZ), which the virus keeps in its body, go
// back, and the virus is cut off the end of the file.
//
// The framework here gives the detectors:
// - reads of the scanned file that never leave it, served from copies of
//   the bytes at the entry point and at the end of the file that each pass
//   takes once, so that the 22 detectors cost few reads per file;
// - ConfirmDetection, which records a detection and reopens the file for
//   cleaning;
// - the cure operations, which write through the vaccine executor's
//   cleaning file: a cure that fails puts the file back byte for byte.
//
// Every position a detector computes from file bytes is checked against the
// file and the work buffer before it is used: scanned files are hostile.
//
// State: the pass's view of the file (copies, the name the pass opened it
// by, whether a cure is under way), module state of detectors.cpp. Service
// thread only; the detectors run one at a time inside the special pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/le.h"
#include "common/mz.h"
#include "engine/dispatch.h"

// A detector's answer when it finds nothing. Any answer but kSpecialCured
// and kSpecialError means not found to the special pass.
constexpr int kSpecialNotFound = 1;
// A detection recorded while curing is off: the file is left alone and the
// pass goes on as for not found.
constexpr int kSpecialRecorded = 2;

// The detectors, in the order of the special pass.
int OneHalf(const char* name);
int InvisibleMan(const char* name);
int Natas4744(const char* name);
int Haifa(const char* name);
int Necropolis1963(const char* name);
int HareKrsna7786(const char* name);
int NoFrillsDudley(const char* name);
int MalteseAmoeba(const char* name);
int Predator2448(const char* name);
int Campana3784(const char* name);
int Tequila(const char* name);
int V2PxCasper(const char* name);
int V2P6(const char* name);
int V2P2(const char* name);
int V2Px1260(const char* name);
int SysLock3551E(const char* name);
int SysLock2232(const char* name);
int SysLock2764(const char* name);
int FourOn(const char* name);
int BWTest1(const char* name);
int DoomsDay733(const char* name);
int DoomsDay715(const char* name);

// ---------------------------------------------------------------------------
// The program under examination

// What the detectors know of the program: the scanner's layout and, for an
// MZ program, its header as LocateEntryPoint read it. A detector takes it
// before any read: it ties the framework's copies to the file.
struct ScannedProgram {
  int32_t length;          // the file's length
  int32_t entry;           // entryOffset
  bool mz;                 // MZ program
  uint16_t ip, cs, ss, sp; // header fields (MZ), 0 otherwise
};
const ScannedProgram& Program();

// Starts the pass's view of the file: the first detector of the table
// calls it, with the file open for scanning and the layout filled.
void BeginDetectorPass();

// Whether [pos, pos + n) lies inside the file.
bool InsideFile(int64_t pos, int64_t n);
// Reads n bytes at pos of the file open for scanning: true only when they
// lie inside the file and all were read.
bool ReadScanned(int64_t pos, void* buf, uint32_t n);
// The byte at pos, or -1 when it cannot be had.
int ScannedByte(int64_t pos);
// The little-endian word at pos into *out; false when it cannot be had.
bool ScannedWord(int64_t pos, uint16_t* out);

// Quick tests that decide "not found" before any search: whether the
// file's bytes in [from, from + reach) hold the byte a, or a followed by a
// byte in [lo, hi]. They answer true when the bytes are not at hand, so a
// false answer is always exact: the search they guard cannot succeed.
bool BytePresent(int64_t from, int32_t reach, uint8_t a);
bool PairPresent(int64_t from, int32_t reach, uint8_t a, uint8_t lo, uint8_t hi);
// The file's bytes in [from, from + reach) (reach at most kMaxReach), cut
// at the end of the file: *p and *n, buf taking them when no copy does.
// False when they cannot be had.
constexpr int32_t kMaxReach = 640;
bool FileBytes(int64_t from, int32_t reach, uint8_t* buf, const uint8_t** p, int32_t* n);
// Whether the n bytes could be the reference after adding one key byte to
// each, or XORing one key byte into each, whatever the key.
bool AddOrXorCanGive(const uint8_t* bytes, const uint8_t* reference, int n, bool* add, bool* xorKey);
// How far the searches of a chain can reach from their start: n searches,
// each starting `skip` bytes past the previous hit.
constexpr int32_t SearchReach(int searches, int skip) { return searches * (100 + skip) + 6; }

// FindInstruction (kind, *value) started at pos; -1 when pos lies outside
// the file or nothing is found. value may be null for the opcode kinds.
int32_t FindFrom(int64_t pos, int kind, int32_t* value);

// Non-MZ programs: the target of the jump (E9 or EB) at offset 0, as the
// entry point was located; -1 when the file does not start with a jump.
int32_t StartJumpTarget();

// The target of the relative jump at pos (E9 or EB), wrapped in the entry
// point's segment as the scanner follows branches; -1 when there is none.
int32_t JumpTarget(int64_t pos);

// ---------------------------------------------------------------------------
// Confirmation and cure

// True when the n bytes equal the reference (n may be 0: the detector has
// made its own tests). On equality: closes the file, marks the verdict
// infected, records the detection (RecordDetection) and reopens the file
// for cleaning. With curing off only the detection is recorded.
bool ConfirmDetection(const char* virusName, const uint8_t* reference, const uint8_t* bytes, size_t n);

// After a confirmed detection: true when the cure may go ahead. Otherwise
// *answer is what the detector returns: kSpecialError when the file could
// not be reopened for cleaning or has changed since it was scanned,
// kSpecialRecorded when curing is off.
bool CureReady(int* answer);

// Cure operations on the file reopened for cleaning. Each is false when it
// fails; positions are checked against the file first.
bool CureRead(int64_t pos, void* buf, uint32_t n);
bool CureWrite(int64_t pos, const void* bytes, uint32_t n);
// The first n bytes of the file.
bool WriteStart(const void* bytes, uint32_t n);
// A copy of the MZ header as the scanner read it, to edit and write back.
void CopyHeader(uint8_t* header);
bool WriteHeader(const uint8_t* header);
// Its fields are read and set with MzWord, SetMzWord and SetMzLength
// (common/mz.h).
// The length the cure leaves: length - cut when that is above 0. A cut
// that would leave nothing fails: the virus could not be removed.
bool TruncateFile(int32_t length, int32_t cut);
// The cure leaves the file at newLength, which must be above 0 and below
// the file's length.
bool TruncateTo(int64_t newLength);
// Ends the cure: cuts the file to the length set, or, when ok is false or
// the cut fails, puts it back as it was; closes it and restores its
// attributes. kSpecialCured (setting the verdict's curedThisPass when
// asked) or kSpecialError.
int FinishCure(bool ok, bool setsCuredThisPass);

// ---------------------------------------------------------------------------
// Shared pieces of the cures

// The MZ cure of most rows: IP, CS, SS, SP into the header (each only when
// its `has` bit is set), the checksum cleared when asked, the size fields
// for newLength, the header written back, the file cut to newLength.
enum : unsigned { kSetIP = 1, kSetCS = 2, kSetSS = 4, kSetSP = 8, kSetAll = 15 };
struct MzFields {
  unsigned has;
  uint16_t ip, cs, ss, sp;
};
int CureMz(const MzFields& f, int64_t newLength, bool clearChecksum, bool setsCuredThisPass);
// The non-MZ cure: n bytes back at offset 0, the file cut to newLength.
int CureStart(const uint8_t* start, uint32_t n, int64_t newLength, bool setsCuredThisPass);
