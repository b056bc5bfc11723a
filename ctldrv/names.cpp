// KvDrv's name tests: which names are watched, and the one file the
// service is reading.
//
// A pattern's "*" matches any run of characters, "\" included; every other
// character matches itself, and letters match without regard to case (the
// patterns are upper case and names are upper-cased first). "*.COM"
// matches C:\DOS\FORMAT.COM but neither C:\FORMAT.COMX nor C:\A.COM.BAK.
//
// State: the pattern list ValidExtn (constant). Requests of any thread.
#include <cstring>

#include "ctldrv/kvdrv.h"

// The watched patterns, tried in order, ending at the first empty slot.
const char* const ValidExtn[100] = {"*.COM", "*.EXE", "*.OVL", "*.OVR", "*.DOC", "*.DOT"};

char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; }

bool IsEquali(const char* a, const char* b) {
  if (!a || !b) return true;
  size_t n = std::strlen(a);
  if (n != std::strlen(b)) return false;
  for (size_t i = 0; i < n; i++)
    if (ToUpper(a[i]) != ToUpper(b[i])) return false;
  return true;
}

// True when what is left of a pattern can match the end of a name.
bool MatchOkay(const char* p) { return *p == 0 || *p == '*'; }

bool MatchWithPatternCore(const char* p, const char* s) {
  for (;;) {
    if (*p == 0) return false;
    if (*p == '*') {
      p++;
      if (*s == 0) return MatchOkay(p);
      // Each place the character after the "*" could stand.
      for (; *s; s++)
        if ((*s == *p || *p == '*') && MatchWithPatternCore(p + 1, s + 1)) return true;
      return MatchOkay(p);
    }
    if (*s == 0) return MatchOkay(p);
    while (*p != '*' && *s) {
      if (*p != *s) return false;
      p++;
      s++;
    }
    if (*s == 0) return MatchOkay(p);
  }
}

bool MatchWithPattern(const char* pattern, const char* name) {
  size_t n = std::strlen(name);
  // The upper-cased copy is made outside any lock, in paged memory.
  char* upper = (char*)ExAllocatePool(PagedPool, n + 1);
  if (!upper) return false;
  for (size_t i = 0; i <= n; i++) upper[i] = ToUpper(name[i]);
  bool match = MatchWithPatternCore(pattern, upper);
  ExFreePool(upper);
  return match;
}

bool ApplyNameFilter(const char* name) {
  char open[kEventNameSize];
  CopyOpenFileName(open);
  if (IsEquali(open, name)) return false;
  for (const char* pattern : ValidExtn) {
    if (!pattern || !*pattern) break;
    if (MatchWithPattern(pattern, name)) return true;
  }
  return false;
}
