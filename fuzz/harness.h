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
