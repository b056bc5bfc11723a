// The program's console: see console.h.
#include "platform/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

static struct {
  std::atomic<std::atomic<int32_t>*> flag{nullptr};   // the flag the handlers set
  std::atomic<int> request{kStopNone};                 // the first request that came
} gStop;

static_assert(std::atomic<std::atomic<int32_t>*>::is_always_lock_free &&
                  std::atomic<int32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the handlers may only touch lock-free atomics");

// Only async-signal-safe work: atomic stores. SA_RESETHAND has put the
// default action back, so a second signal of this kind ends the program.
static void OnStopSignal(int signo) {
  int expected = kStopNone;
  gStop.request.compare_exchange_strong(expected, signo == SIGINT ? kStopInterrupt : kStopTerminate);
  if (std::atomic<int32_t>* flag = gStop.flag.load()) flag->store(1);
}

void PlatCatchStopSignals(std::atomic<int32_t>* flag) {
  gStop.flag.store(flag);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // Interrupted system calls go on: the flag is read between two files.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

StopRequest PlatStopRequest() { return (StopRequest)gStop.request.load(); }

int PlatStopExitStatus() {
  switch (PlatStopRequest()) {
    case kStopInterrupt: return 128 + SIGINT;
    case kStopTerminate: return 128 + SIGTERM;
    default: return 0;
  }
}

bool PlatStderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int PlatStderrColumns() {
  struct winsize ws {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}
