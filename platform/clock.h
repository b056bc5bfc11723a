// The system time in UTC, ticks and sleeps. Tests may pin the clock to a
// fixed instant.
//
// Sleeps that pace the programs' loops (the service's main loop, its waits
// for the driver) go through PlatSleep, which multiplies them by the factor
// in the environment variable KORVANE_TIME_SCALE (default 1), so that tests
// run the real loops fast. Waits that bound a hand-over between threads or
// processes use PlatSleepUnscaled: they must not shrink with the factor.
//
// State: the pinned instant, if any, and the time scale read once from the
// environment (module state of clock.cpp); both safe from any thread.
#pragma once

#include <cstdint>

struct SystemTime {
  int year, month, day, hour, minute, second;
};

void PlatGetSystemTimeUtc(SystemTime* out);
// Pins the clock to a Unix time; a negative value returns to the real clock.
void PlatSetTestClock(int64_t unixSeconds);
// Milliseconds since an arbitrary start, for timing.
uint64_t PlatTickCount();
// Sleeps milliseconds × the time scale.
void PlatSleep(unsigned milliseconds);
void PlatSleepUnscaled(unsigned milliseconds);
// The factor of KORVANE_TIME_SCALE: a positive number, 1 when the variable
// is unset or not a positive number.
double PlatTimeScale();
// Milliseconds × the time scale, at least 1 for a non-zero input.
unsigned PlatScaledMilliseconds(unsigned milliseconds);
