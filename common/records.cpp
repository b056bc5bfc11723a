// Pipe records: see records.h.
#include "common/records.h"

#include <cstring>

#include "common/le.h"
#include "common/text.h"

// Converts the pipe records between their in-memory structs and the exact little-endian bytes that
// cross the pipe. Encoding zeroes the whole record, then writes integers with PutU32 and texts
// through CopyField, so every unused byte is zero. Decoding reads integers with GetI32, copies
// each text field whole and forces its last byte to zero. STATUS_TEXTS lists the nine text fields
// once, so both directions walk the same offsets and sizes.
void CopyField(char* dst, size_t size, const char* src, size_t limit) {
  std::memset(dst, 0, size);
  // CopyText gets limit + 1 bytes, capped at size; for size 300 and limit 299 it copies at most
  // 299 characters and the terminator, leaving the rest of the field zero.
  CopyText(dst, limit + 1 < size ? limit + 1 : size, src);
}

// Byte offsets of the StatusLine fields: those of the struct, which
// records.h checks against the record layout.
enum : size_t {
  kSlCounters = offsetof(StatusLine, counters),
  kSlActivity = offsetof(StatusLine, activity),
  kSlLastAction = offsetof(StatusLine, lastAction),
  kSlLastFile = offsetof(StatusLine, lastFile),
  kSlLastVirus = offsetof(StatusLine, lastVirus),
  kSlLastUser = offsetof(StatusLine, lastUser),
  kSlCurAction = offsetof(StatusLine, currentAction),
  kSlCurFile = offsetof(StatusLine, currentFile),
  kSlCurVirus = offsetof(StatusLine, currentVirus),
  kSlCurUser = offsetof(StatusLine, currentUser),
  kSlCurTime = offsetof(StatusLine, currentTime),
};

// The text fields in record order, with their offsets and sizes.
#define STATUS_TEXTS(X)                 \
  X(lastAction, kSlLastAction, 50)      \
  X(lastFile, kSlLastFile, 300)         \
  X(lastVirus, kSlLastVirus, 30)        \
  X(lastUser, kSlLastUser, 20)          \
  X(currentAction, kSlCurAction, 50)    \
  X(currentFile, kSlCurFile, 300)       \
  X(currentVirus, kSlCurVirus, 30)      \
  X(currentUser, kSlCurUser, 20)        \
  X(currentTime, kSlCurTime, 25)

void EncodeStatusLine(const StatusLine& s, uint8_t out[kStatusLineSize]) {
  std::memset(out, 0, kStatusLineSize);
  // The six counters lie back to back at offset 0; the cast keeps the bit pattern of negative
  // values, which GetI32 restores.
  for (int i = 0; i < 6; i++) PutU32(out + kSlCounters + 4 * i, (uint32_t)s.counters[i]);
  PutU32(out + kSlActivity, (uint32_t)s.activity);
// A limit of size - 1 keeps a terminator inside each field.
#define PUT(f, off, size) CopyField((char*)out + off, size, s.f, size - 1);
  STATUS_TEXTS(PUT)
#undef PUT
}

void DecodeStatusLine(const uint8_t in[kStatusLineSize], StatusLine* s) {
  for (int i = 0; i < 6; i++) s->counters[i] = GetI32(in + kSlCounters + 4 * i);
  s->activity = GetI32(in + kSlActivity);
#define GET(f, off, size)                \
  std::memcpy(s->f, in + off, size);     \
  s->f[size - 1] = 0;
  // Forcing the last byte to zero keeps a received field without a terminator readable as a
  // string.
  STATUS_TEXTS(GET)
#undef GET
}

void EncodeConsoleCommand(const ConsoleCommand& c, uint8_t out[kConsoleCommandSize]) {
  std::memset(out, 0, kConsoleCommandSize);
  PutU32(out, (uint32_t)c.code);
  CopyField((char*)out + 4, 300, c.text, 299);
}

void DecodeConsoleCommand(const uint8_t in[kConsoleCommandSize], ConsoleCommand* c) {
  c->code = GetI32(in);
  // The last byte of the text is not significant and never read.
  std::memcpy(c->text, in + 4, 299);
  c->text[299] = 0;
}
