// Fault injector: see faults.h.
#include "platform/faults.h"

#include <cstring>
#include <string>

static struct {
  int skip[kFaultKinds];       // calls still to let through
  int count[kFaultKinds];      // calls to fail after that
  std::string pathPart;        // open faults: only paths containing this
  FaultKind hookKind;          // the kind whose call runs the hook
  int hookSkip;                // calls of that kind still to let by first
  void (*hook)();              // what another program does then; null when none
} gFaults;

// Some counter, or the hook, may be armed (read inline by FaultHit).
bool gFaultArmed;

void FaultArmHook(FaultKind kind, int skip, void (*hook)()) {
  gFaults.hookKind = kind;
  gFaults.hookSkip = skip;
  gFaults.hook = hook;
  gFaultArmed = true;
}

void FaultArm(FaultKind kind, int skip, int count, const char* pathPart) {
  gFaults.skip[kind] = skip;
  gFaults.count[kind] = count;
  if (kind == kFaultOpen) gFaults.pathPart = pathPart ? pathPart : "";
  gFaultArmed = true;
}

int FaultPending(FaultKind kind) { return gFaults.count[kind]; }

void FaultReset() {
  for (int k = 0; k < kFaultKinds; k++) gFaults.skip[k] = gFaults.count[k] = 0;
  gFaults.pathPart.clear();
  gFaults.hook = nullptr;
  gFaultArmed = false;
}

bool FaultHitArmed(FaultKind kind, const char* path) {
  if (gFaults.hook && kind == gFaults.hookKind && gFaults.hookSkip-- == 0) {
    void (*hook)() = gFaults.hook;
    gFaults.hook = nullptr;
    hook();
  }
  if (gFaults.count[kind] <= 0) return false;
  if (kind == kFaultOpen && !gFaults.pathPart.empty() &&
      (path == nullptr || std::strstr(path, gFaults.pathPart.c_str()) == nullptr))
    return false;
  if (gFaults.skip[kind] > 0) {
    gFaults.skip[kind]--;
    return false;
  }
  gFaults.count[kind]--;
  return true;
}
