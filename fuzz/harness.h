// What the fuzz targets and their seed generator share: the machine they
// run on, the databases they load and the files they start from.
//
// Every target runs the engine the way the service does, on a temporary
// machine with a fixed drive C: (with C:\QUELTAN) and a diskette drive A:,
// and with the engine quiet: no network messages (the alerts are off in
// the configuration), a small report log, status records into the
// in-process outbox. The seed generator (fuzzseeds) builds each target's
// seed corpus from the same pieces, so that a seed is what the target
// expects to be given (the integrity target's tree, for one, is the tree
// its seeds were recorded from).
//
// State: the one FuzzMachine of the process (made by FuzzSetUp). Single
// thread: libFuzzer runs one input at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/fixtures.h"

// The machine: C: fixed, A: removable; the engine quiet. Made once per
// process; later calls return the same one.
TempMachine& FuzzSetUp();

// Puts the engine's settings back to the quiet ones the targets run with
// (after an input that re-read the configuration, for one).
void QuietEngine();

// Writes bytes to a host path in one go; false when that fails.
bool WriteHostFile(const std::string& path, const uint8_t* data, size_t size);
inline bool WriteHostFile(const std::string& path, const Bytes& b) {
  return WriteHostFile(path, b.data(), b.size());
}
// The bytes of a host file; empty when it cannot be read.
Bytes ReadHostFile(const std::string& path);
// Removes everything below a host directory and makes it again, empty.
void EmptyHostDirectory(const std::string& dir);

// Writes a database to winPath on the machine and loads it; with
// withIntegrity, opens the integrity state file too. Ends the process,
// naming the target, when that fails: a target that cannot set up finds
// nothing.
void LoadFuzzDatabase(const char* target, const char* winPath, const Bytes& db, bool withIntegrity);

// Writes the input as C:\FZ\name (the directory emptied first) and
// scans it with cures on, the way a walk of C:\FZ does.
void ScanFuzzFile(const char* name, const uint8_t* data, size_t size);
// Traps, naming the target and why, unless C:\FZ\name holds the input.
void RequireUnchanged(const char* target, const char* name, const uint8_t* data, size_t size,
                      const char* why);

// The shipped database's source (data/queltan.src).
std::string ShippedSource();

// The database of the scan target: the shipped definitions, and one test
// virus per cleaning operation whose vaccine is the one the operation's
// infection needs, its signature a tag at the entry point
// (E8 00 00 5D "KF" and the row's number in three digits).
Bytes OperationDatabase();
constexpr int16_t kFirstOperationVirus = 1000;   // virus number of row 0
// The signature bytes of an infection row's test virus.
Bytes OperationTag(int row);

// Named files, for seeds.
using NamedFiles = std::vector<std::pair<std::string, Bytes>>;

// The programs of the scan target's seeds: every operation's infection
// (with its tag), every encrypting virus's samples, the clean hosts, the
// EICAR test file.
NamedFiles ProgramSeeds();
// Word documents: clean, with each test macro virus, and of the kinds the
// macro tests damage.
NamedFiles DocumentSeeds();

// The small tree of the integrity target, as (Windows path, bytes): `after`
// false is the tree as recorded, true the tree the target scans (a program
// changed at its start and end as a file virus would, one infected with a
// known virus, one deleted and one new).
NamedFiles IntegrityTree(bool after);
// The integrity target's database (one curable test virus).
Bytes IntegrityDatabase();
// Writes a tree onto the drives (its files only; nothing else is removed).
void WriteTree(TempMachine& m, const NamedFiles& tree);

// The integrity target's input: two 16-bit little-endian lengths, then
// KVNET.IMP's bytes, KVNET.ORT's bytes, and KVNET.ANT's (the rest). Bit 15
// of the first length is not part of it: it asks for the drive to be marked
// dirty, as a scan killed midway leaves it.
struct IntegrityFiles {
  Bytes imp, ort, ant;
  bool dirty = false;
};
IntegrityFiles SplitIntegrityInput(const uint8_t* data, size_t size);
Bytes JoinIntegrityInput(const IntegrityFiles& files);

// The boot target's input: the boot sector (its first 512 bytes, the rest
// zero), and the bytes after it, repeated over every other sector of a
// 1.44 MB image (zeros when there are none), so that whatever sector a cure
// reads holds fuzzed bytes.
constexpr size_t kImageBytes = 1474560;
void BuildDisketteImage(const uint8_t* data, size_t size, Bytes* image);

// The ioctl target's input: a sequence of steps, each a byte that says
// what it is, then its fields.
// - Low four bits 0 to 11: a control request with the code kIoctlCodes[n];
//   12: a control request with the arbitrary code in the 4 bytes that
//   follow (little-endian). Then the input size and the output size (16-bit
//   little-endian each) and the input bytes: as many as follow, up to the
//   input size; the rest of the input is zero.
// - 13 and 14: a file of drive C: (13) or A: (14) opened and closed by a
//   user: the user's number (1000 plus one byte), the name's length (a
//   byte) and the name, relative to the drive's root.
// - 15: the control device closed and opened again.
// Bit 4 makes the pool fail one allocation during the step, after letting
// as many pass as bits 5 and 6 say. Bit 7 is not used. A short step ends
// the sequence; at most kIoctlStepsMax steps are taken.
enum IoctlStepKind { kIoctlControl, kIoctlFile, kIoctlReopen };
struct IoctlStep {
  IoctlStepKind kind = kIoctlControl;
  uint32_t code = 0;          // kIoctlControl: the control code
  uint32_t inLength = 0;      // kIoctlControl: the input and output sizes
  uint32_t outLength = 0;
  Bytes input;                // kIoctlControl: the input's given bytes (at most inLength)
  char drive = 'C';           // kIoctlFile: C or A
  uint8_t user = 0;           // kIoctlFile: the user, 1000 + user
  std::string name;           // kIoctlFile: the name below the root, at most 255 bytes
  int poolFaultAfter = -1;    // allocations let pass before one fails; -1 none
};
constexpr size_t kIoctlStepsMax = 256;
// The codes a step names by number: the driver's nine, then neighbours it
// must refuse (the buffered code of function 2, function 9, another
// device type, method bits on a known function).
extern const uint32_t kIoctlCodes[12];
std::vector<IoctlStep> DecodeIoctlSteps(const uint8_t* data, size_t size);
Bytes EncodeIoctlSteps(const std::vector<IoctlStep>& steps);
