// Inert samples of the encrypting viruses that the special detectors find.
//
// Each row of the table builds, from a clean host program, the file that
// one encrypting virus leaves: the host with synthetic virus bytes appended
// (and its first bytes or MZ header fields changed so that the virus would
// run first), a decryption loop made of the instructions the detector
// looks for, and a body that holds the virus's reference pattern and the
// host's saved start or header fields, encrypted with the virus's
// algorithm and key. The rows are written from the description of each
// virus, not from the detectors' code, so that a misreading on one side
// shows up as a sample that does not clean back to its host.
//
// The virus bytes are filler, the reference pattern and a decryption loop
// that is never run; nothing here is, or makes, a self-replicating program.
//
// State: none; the table is constant and every routine works on the values
// it is given.
#pragma once

#include <cstdint>
#include <string>

#include "tools/samplegen/samples.h"

enum EncryptedKinds : uint8_t {
  kEncCom = 1,       // non-MZ programs
  kEncMz = 2,        // MZ programs
};

// What the host of a row's sample must be for its cure to give it back.
enum EncryptedHostNeeds : uint8_t {
  kNeedsNothing = 0,
  kNeedsChecksum = 1,     // MZ: the cure leaves the checksum alone; the host keeps a non-zero one
  kNeedsXorStart = 2,     // non-MZ: an XOR r/m16 among the host's first instructions (its third
                          // byte is the gap between the host and the encrypted body)
};

struct EncryptedSample {
  Bytes file;             // the infected program
  Bytes expected;         // the program as the cure leaves it
  bool cured;             // false: the detection is a vaccination error and the file stays as it is
  bool restoresHost;      // expected is the host it was built from, byte for byte
};

struct EncryptedVirus;
// Builds the sample of variant v (0 to variants - 1) from host; false when
// the host cannot take it.
using EncryptedBuild = bool (*)(const EncryptedVirus& row, const Bytes& host, bool mz, int v,
                                EncryptedSample* out);

struct EncryptedVirus {
  const char* name;       // the virus name a scanner reports
  const char* file;       // base of the sample's file name (8.3)
  uint8_t kinds;          // kEncCom | kEncMz
  uint8_t needs;          // EncryptedHostNeeds of the host
  int variants;           // different samples per kind (keys, loop forms)
  EncryptedBuild build;
};

constexpr int kEncryptedViruses = 22;
extern const EncryptedVirus kEncryptedVirusTable[kEncryptedViruses];

const EncryptedVirus* FindEncryptedVirus(const std::string& name);

// A host, printing text, that the row's sample can be built from and that
// its cure gives back.
Bytes EncryptedHost(const EncryptedVirus& row, bool mz, const std::string& text);

// The sample of variant v of the row for one kind of program.
bool BuildEncryptedSample(const EncryptedVirus& row, const Bytes& host, bool mz, int v, EncryptedSample* out);
