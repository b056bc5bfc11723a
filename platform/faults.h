// Fault injection for tests: any open, read, write, seek, length change,
// rename, delete, attribute read or change, directory creation, allocation
// or directory enumeration of the platform layer can be made to fail on
// request, so that every failure path of the engine (and the message it
// sets) can be reached.
//
// State: one counter pair per kind (module state of faults.cpp). Only tests
// arm faults; in normal runs every check is one load of a zero counter.
#pragma once

enum FaultKind : int {
  kFaultOpen,
  kFaultRead,
  kFaultWrite,
  kFaultSeek,
  kFaultSetLength,
  kFaultRename,
  kFaultDelete,
  kFaultAlloc,
  kFaultFind,
  kFaultAttributes,   // PlatGetAttributes and PlatSetAttributes
  kFaultMkdir,        // PlatCreateDirectory
  kFaultKinds
};

// Lets `skip` calls of the kind pass, then fails the next `count`.
// A pathPart (opens only) limits the fault to paths containing it.
void FaultArm(FaultKind kind, int skip, int count = 1, const char* pathPart = nullptr);
void FaultReset();
// Faults of the kind armed and not yet made: a walk over every call of a
// piece of work arms the n-th call, and is done once a run leaves it
// pending (the work makes fewer calls than that).
int FaultPending(FaultKind kind);
// Runs hook once, just before the call of the kind after `skip` others (the
// call itself then goes on): what another program does to a file while
// this one works on it.
void FaultArmHook(FaultKind kind, int skip, void (*hook)());

// Used inside the platform layer: true when this call must fail. While no
// fault is armed the answer costs one load, for the calls made per file.
extern bool gFaultArmed;
bool FaultHitArmed(FaultKind kind, const char* path);
inline bool FaultHit(FaultKind kind, const char* path = nullptr) {
  return gFaultArmed && FaultHitArmed(kind, path);
}
