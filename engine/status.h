// What the engine tells the console, and the flags every walk obeys.
//
// The engine keeps the texts that every status record carries (the current
// action, file and virus, and the last infection's action, file, virus and
// user), the six counters and the Activity code, and fills them as it scans.
// SendStatusLine builds a StatusLine from them and hands it to the status
// sink: the service's pipe when the service runs, otherwise an in-process
// outbox that tests and tools read. PollConsoleCommand is the hand-off to
// the service's command pipe, and does nothing without a service.
//
// The service flags are set by the service's control handler (another
// thread) and by the command poll; walks test them between files.
//
// State: the status texts, counters, activity, the online user name, the
// sinks and the outbox (module state of status.cpp); the service flags
// (atomics). Service thread, except the flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/records.h"
#include "common/text.h"

// Service flags: 32-bit words read by every walk between files.
extern std::atomic<int32_t> stopRequested;
extern std::atomic<int32_t> commandPending;
extern std::atomic<int32_t> abortRequested;

// The six counters, in record order.
struct ScanCounters {
  int32_t totalFiles;
  int32_t copied;
  int32_t cleaned;
  int32_t infected;
  int32_t reconstructed;
  int32_t modified;
};
ScanCounters& Counters();

// The status texts, each sized for its field's limit in the record and
// the terminator.
struct StatusTexts {
  char currentAction[kActionChars + 1];
  char currentFile[kFileChars + 1];
  char currentVirus[kVirusChars + 1];
  char lastAction[kActionChars + 1];
  char lastFile[kFileChars + 1];
  char lastVirus[kVirusChars + 1];
  char lastUser[kUserChars + 1];
};
StatusTexts& Status();

int32_t& CurrentActivity();

// The user whose file access is being scanned (online scan), empty
// otherwise.
char* OnlineUserName();
constexpr size_t kOnlineUserNameSize = 257;

// Builds the record (and, with an event, clears the current action and
// virus so the next record does not repeat them).
void BuildStatusLine(bool withEvent, StatusLine* out);
// Builds and delivers one record; returns whether it was delivered whole.
bool SendStatusLine(bool withEvent);
// Reads a console command if one arrived; sets commandPending and
// abortRequested. Returns false without a service.
bool PollConsoleCommand();

// The service installs its pipe ends here; a null sink restores the
// outbox. The sink is called with the context given here.
using StatusSink = bool (*)(void* context, const StatusLine& record);
using CommandPoll = bool (*)();
void SetStatusSink(StatusSink sink, void* context = nullptr);
void SetCommandPoll(CommandPoll poll);

// The outbox: the last kStatusOutboxLimit records delivered while no sink
// is installed, oldest first. A full outbox overwrites its oldest record.
constexpr size_t kStatusOutboxLimit = 4096;
class StatusOutboxView {
 public:
  size_t size() const;
  bool empty() const { return size() == 0; }
  const StatusLine& operator[](size_t i) const;   // i < size()
  const StatusLine& back() const { return (*this)[size() - 1]; }
  struct Iterator {
    const StatusOutboxView* view;
    size_t i;
    const StatusLine& operator*() const { return (*view)[i]; }
    Iterator& operator++() {
      i++;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i != o.i; }
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }
};
StatusOutboxView StatusOutbox();
void ClearStatusOutbox();
