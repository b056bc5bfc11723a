// Small text helpers shared by every layer: ASCII case folding and bounded
// copies of zero-terminated texts.
//
// Windows names and the texts of the configuration file, the pipe records
// and the report log are compared without regard to case the way DOS did:
// only a..z fold to A..Z, every other byte stays as it is (names hold UTF-8
// and Latin-1 bytes that must never fold). A copy into a fixed buffer is
// cut to fit and always terminated.
//
// State: none. Header-only, so that the platform layer may use it too.
#pragma once

#include <cstddef>
#include <cstring>

inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

// Folds a..z of s to upper case, in place.
inline void UpperCaseAscii(char* s) {
  for (; *s; s++) *s = UpperAscii(*s);
}

// Whether a and b are the same text without regard to case.
inline bool EqualNoCase(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (UpperAscii(*a) != UpperAscii(*b)) return false;
  return *a == *b;
}

// Whether a and b agree over their first `max` characters (or up to the end
// of both, when that comes first), without regard to case.
inline bool EqualNoCaseN(const char* a, const char* b, size_t max) {
  for (size_t i = 0; i < max; i++) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

// Whether the first `limit` characters of text hold `word`, without regard
// to case. `word` is given in upper case.
inline bool ContainsNoCase(const char* text, size_t limit, const char* word) {
  const size_t n = std::strlen(word);
  const size_t len = strnlen(text, limit);
  for (size_t at = 0; at + n <= len; at++) {
    size_t i = 0;
    while (i < n && UpperAscii(text[at + i]) == word[i]) i++;
    if (i == n) return true;
  }
  return false;
}

// Copies src (null: the empty text) into dst of `size` bytes (size > 0),
// cut to size - 1 characters, and terminates it. dst and src may overlap.
inline void CopyText(char* dst, size_t size, const char* src) {
  const size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memmove(dst, src, n);
  dst[n] = 0;
}
