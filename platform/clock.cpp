// System clock and sleeps: see clock.h.
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <time.h>

// Holds the Unix time set by PlatSetTestClock; any negative value, and the initial -1, mean the
// real clock is read, because only values of zero or more are used.
static std::atomic<int64_t> gPinnedTime{-1};   // pinned Unix time, or -1 for the real clock

void PlatGetSystemTimeUtc(SystemTime* out) {
  int64_t pinned = gPinnedTime.load();
  time_t now = pinned >= 0 ? (time_t)pinned : time(nullptr);
  struct tm tmv;
  // gmtime_r gives UTC in a struct tm, where tm_year counts from 1900 and tm_mon from 0; hence the
  // offsets below.
  gmtime_r(&now, &tmv);
  out->year = tmv.tm_year + 1900;
  out->month = tmv.tm_mon + 1;
  out->day = tmv.tm_mday;
  out->hour = tmv.tm_hour;
  out->minute = tmv.tm_min;
  out->second = tmv.tm_sec;
}

void PlatSetTestClock(int64_t unixSeconds) { gPinnedTime.store(unixSeconds); }

uint64_t PlatTickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // CLOCK_MONOTONIC ignores both the pinned time and changes to the wall clock. For example,
  // tv_sec 5 and tv_nsec 250000000 give 5 × 1000 + 250 = 5250.
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

double PlatTimeScale() {
  // The factor is read once, on the first call, by a thread-safe static initializer; later changes
  // to the variable have no effect.
  static const double scale = [] {
    const char* text = std::getenv("KORVANE_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double f = std::strtod(text, &end);
    // Rejects text with trailing characters, such as "2x", as well as NaN, infinities, zero,
    // negatives and factors above 1000.
    if (end == text || *end != 0 || !std::isfinite(f) || f <= 0 || f > 1000) return 1.0;
    return f;
  }();
  return scale;
}

unsigned PlatScaledMilliseconds(unsigned milliseconds) {
  if (milliseconds == 0) return 0;
  double ms = milliseconds * PlatTimeScale();
  // For example, 50 ms × 0.01 = 0.5 gives 1, so a non-zero sleep never turns into no sleep at all.
  if (ms < 1) return 1;
  // The largest input times a factor of up to 1000 would overflow unsigned, so the result is
  // capped.
  if (ms > 4e9) return 4000000000u;
  return (unsigned)ms;
}

void PlatSleepUnscaled(unsigned milliseconds) {
  struct timespec ts{(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time still left into ts, so a sleep cut short by a signal resumes for the
  // rest rather than starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void PlatSleep(unsigned milliseconds) { PlatSleepUnscaled(PlatScaledMilliseconds(milliseconds)); }
