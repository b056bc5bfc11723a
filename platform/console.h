// The program's console: requests to stop from outside the program (the
// interrupt key, SIGINT, and a termination request, SIGTERM: what Ctrl+C
// and the console's close are to a Windows console program), and whether
// standard error is a terminal.
//
// PlatCatchStopSignals installs handlers that only store 1 in the flag they
// are given (the engine's stopRequested, which every walk tests between two
// files) and remember which request came, so that a scan finishes the file
// at hand, closes what it holds cleanly and reports before it ends. A second
// request of the same kind ends the program at once, the way it would
// without a handler.
//
// State: the flag to set and the request that came (module state of
// stop_signals.cpp, written by the handlers: lock-free atomics). Installed
// once, by the main thread.
#pragma once

#include <atomic>
#include <cstdint>

enum StopRequest : int {
  kStopNone = 0,
  kStopInterrupt = 1,   // SIGINT
  kStopTerminate = 2,   // SIGTERM
};

void PlatCatchStopSignals(std::atomic<int32_t>* flag);
// The first request that came, or kStopNone.
StopRequest PlatStopRequest();
// The exit status a command-line program ends with after a request, as the
// shell reports a program the signal ended: 130 (SIGINT), 143 (SIGTERM);
// 0 when none came.
int PlatStopExitStatus();
// True when standard error is a terminal (a progress line may be drawn).
bool PlatStderrIsTerminal();
// The width of that terminal in columns; 80 when it cannot be told.
int PlatStderrColumns();
