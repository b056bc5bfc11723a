// The boot virus pattern table and its unscrambling: see boot.h.
//
// The patterns come from data/boot_patterns.inc, stored scrambled; the table
// the detection pass searches is a copy that UnscrambleBootPatterns turns
// into the real bytes once.
//
// State: the table and whether it has been unscrambled (file statics).
// Service thread only: unscrambled at start, then only read.
#include <array>

#include "cure/boot.h"

#include "data/boot_patterns.inc"

static_assert(sizeof kScrambledBootPatterns / sizeof kScrambledBootPatterns[0] == kBootPatternCount,
              "the boot pattern table must hold exactly the 93 patterns");

static constexpr bool PatternLengthsValid() {
  for (const BootPattern& p : kScrambledBootPatterns)
    if (p.length < 8 || p.length > kBootPatternMax) return false;
  return true;
}
static_assert(PatternLengthsValid(), "a boot pattern is shorter than 8 or longer than 16 bytes");

// The table starts as the stored, scrambled copy (constant-initialized, so
// it is there before any code runs).
static constexpr std::array<BootPattern, kBootPatternCount> StoredTable() {
  std::array<BootPattern, kBootPatternCount> t{};
  for (int i = 0; i < kBootPatternCount; i++) t[i] = kScrambledBootPatterns[i];
  return t;
}

static struct {
  std::array<BootPattern, kBootPatternCount> table;   // the patterns as searched
  bool unscrambled;                                   // UnscrambleBootPatterns has run
} gPatterns = {StoredTable(), false};

std::span<const BootPattern> BootPatternTable() { return gPatterns.table; }

void UnscrambleBootPatterns(uint8_t key) {
  if (gPatterns.unscrambled) return;
  for (BootPattern& p : gPatterns.table)
    for (size_t i = 0; i < p.length; i++) p.bytes[i] ^= key;
  gPatterns.unscrambled = true;
}

uint8_t BootPatternKey() { return kBootPatternKey; }
