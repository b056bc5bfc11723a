// KvServ's frame: the process entry, the service entry and its control
// handler, status reports, start-up, the initial scan of every fixed drive,
// the driver's start, the main loop and the stop sequence.
//
// Everything the service does runs on its one service thread; the control
// handler runs on the dispatcher's thread and only reports stop-pending and
// sets stopRequested, which every walk reads between files.
//
// The service finds its virus database beside its own program and its
// configuration and report log in the QUELTAN directory of its program's
// drive, so it is installed as C:\QUELTAN\KvServ.Exe with QUELTAN.CTL beside.
//
// State: the status record and its checkpoint counter (guarded by a lock:
// both threads report), the exit code, the fixed drives, the module path,
// the working buffers and the driver's handle (module state of host.cpp).
// Service thread, except ServiceControlHandler and the status record.
#pragma once

#include <cstdint>

#include "platform/services.h"

constexpr const char* kServiceName = "KorvaneService";
constexpr size_t kModulePathSize = 215;
constexpr size_t kDriveRootSize = 5;

// Bit n set when drive "A" + n is fixed; the fixed drives' roots ("C:\") in
// letter order and their count; the program's own Windows path.
extern uint32_t fixedDriveMask;
extern char fixedDriveRoots[26][kDriveRootSize];
extern int fixedDriveCount;
extern char modulePath[kModulePathSize];

// The process entry: runs the dispatcher; returns the process's exit value.
int ServiceProcessMain();
void ServiceMain(uint32_t argc, char** argv);
void ServiceControlHandler(uint32_t control);
// Reports a state; false (and an event log entry) when the report failed.
bool ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
// Stores the last error as the exit code and writes an error entry with
// the text to the event log.
void ReportServiceError(const char* text);
void RunService();
bool InitializeService();
bool StartDriverService(ScManagerHandle manager);
void ReleaseServiceResources();
