// The records that cross the pipes between the service and the console.
//
// Both are fixed-size, little-endian, without padding; texts are
// zero-terminated and zero-padded, cut by the sender to the field size minus
// one. The structs here are the in-memory form; EncodeStatusLine and friends
// give the exact bytes.
//
// State: none.
#pragma once

#include <cstddef>
#include <cstdint>

// Activity codes: what the service is doing.
enum Activity : int32_t {
  kActivityInitialScan = 100,
  kActivityOnlineScan = 110,
  kActivityManualScan = 120,
  kActivityConfigReload = 130,
  kActivityPipeReset = 140,
};

// Console command codes.
enum : int32_t {
  kCommandScanPath = 10,
  kCommandReadConfig = 20,
  kCommandConsoleClosing = 30,
  kCommandStopScan = 40,
};

constexpr size_t kConsoleCommandSize = 304;
constexpr size_t kStatusLineSize = 853;

struct ConsoleCommand {
  int32_t code;
  char text[300];          // at most 299 characters
};

struct StatusLine {
  int32_t counters[6];     // total, copied, cleaned, infected, reconstructed, modified
  int32_t activity;
  char lastAction[50];     // at most 39 characters
  char lastFile[300];      // at most 299
  char lastVirus[30];      // at most 29
  char lastUser[20];       // at most 19
  char currentAction[50];  // at most 39
  char currentFile[300];   // at most 299
  char currentVirus[30];   // at most 29
  char currentUser[20];    // at most 19
  char currentTime[25];    // the 21-character time stamp
};

// The structs lay their fields out at the records' byte offsets (the
// integers come first and are naturally aligned, the texts are bytes), so
// both ends can check the layout here. StatusLine's struct carries three
// bytes of tail padding beyond the 853 bytes that cross the pipe.
#define KORVANE_FIELD_AT(type, field, offset, size)                      \
  static_assert(offsetof(type, field) == (offset) && sizeof(type::field) == (size), \
                #type "." #field " is not at its record offset")
KORVANE_FIELD_AT(ConsoleCommand, code, 0, 4);
KORVANE_FIELD_AT(ConsoleCommand, text, 4, 300);
static_assert(sizeof(ConsoleCommand) == kConsoleCommandSize, "ConsoleCommand is 304 bytes");
KORVANE_FIELD_AT(StatusLine, counters, 0, 24);
KORVANE_FIELD_AT(StatusLine, activity, 24, 4);
KORVANE_FIELD_AT(StatusLine, lastAction, 28, 50);
KORVANE_FIELD_AT(StatusLine, lastFile, 78, 300);
KORVANE_FIELD_AT(StatusLine, lastVirus, 378, 30);
KORVANE_FIELD_AT(StatusLine, lastUser, 408, 20);
KORVANE_FIELD_AT(StatusLine, currentAction, 428, 50);
KORVANE_FIELD_AT(StatusLine, currentFile, 478, 300);
KORVANE_FIELD_AT(StatusLine, currentVirus, 778, 30);
KORVANE_FIELD_AT(StatusLine, currentUser, 808, 20);
KORVANE_FIELD_AT(StatusLine, currentTime, 828, 25);
static_assert(offsetof(StatusLine, currentTime) + sizeof(StatusLine::currentTime) == kStatusLineSize,
              "StatusLine is 853 bytes");
static_assert(sizeof(StatusLine) - kStatusLineSize < alignof(StatusLine), "StatusLine has no gaps");
#undef KORVANE_FIELD_AT

// Field limits (characters, without the terminator) of the texts.
constexpr size_t kActionChars = 39;
constexpr size_t kFileChars = 299;
constexpr size_t kVirusChars = 29;
constexpr size_t kUserChars = 19;

void EncodeStatusLine(const StatusLine& s, uint8_t out[kStatusLineSize]);
void DecodeStatusLine(const uint8_t in[kStatusLineSize], StatusLine* s);
void EncodeConsoleCommand(const ConsoleCommand& c, uint8_t out[kConsoleCommandSize]);
void DecodeConsoleCommand(const uint8_t in[kConsoleCommandSize], ConsoleCommand* c);

// Copies at most limit characters of src into a zero-padded field of
// `size` bytes (limit < size).
void CopyField(char* dst, size_t size, const char* src, size_t limit);
