// Status texts, counters and service flags: see status.h.
#include "engine/status.h"

#include <cstring>
#include <vector>

#include "cure/report_log.h"

std::atomic<int32_t> stopRequested{0};
std::atomic<int32_t> commandPending{0};
std::atomic<int32_t> abortRequested{0};

static struct {
  ScanCounters counters;              // the six counters
  StatusTexts texts;                  // what the next record carries
  int32_t activity;                   // Activity code
  char onlineUser[kOnlineUserNameSize];   // user of the online event
  StatusSink sink;                    // service's status pipe, or null
  void* sinkContext;                  // handed to the sink
  CommandPoll poll;                   // service's command pipe, or null
  // Records delivered without a sink: a ring that grows to
  // kStatusOutboxLimit records and then overwrites its oldest, so that a
  // long run without a reader neither grows without bound nor moves every
  // record for each new one.
  std::vector<StatusLine> outbox;
  size_t outboxFirst;                 // index of the oldest record once full
} gStatus = {{}, {}, kActivityInitialScan, {}, nullptr, nullptr, nullptr, {}, 0};

ScanCounters& Counters() { return gStatus.counters; }
StatusTexts& Status() { return gStatus.texts; }
int32_t& CurrentActivity() { return gStatus.activity; }
char* OnlineUserName() { return gStatus.onlineUser; }

void BuildStatusLine(bool withEvent, StatusLine* s) {
  std::memset(s, 0, sizeof *s);
  const ScanCounters& c = gStatus.counters;
  int32_t counters[6] = {c.totalFiles, c.copied, c.cleaned, c.infected, c.reconstructed, c.modified};
  std::memcpy(s->counters, counters, sizeof counters);
  s->activity = gStatus.activity;
  StatusTexts& t = gStatus.texts;
  CopyField(s->lastAction, sizeof s->lastAction, t.lastAction, kActionChars);
  CopyField(s->lastFile, sizeof s->lastFile, t.lastFile, kFileChars);
  CopyField(s->lastVirus, sizeof s->lastVirus, t.lastVirus, kVirusChars);
  CopyField(s->lastUser, sizeof s->lastUser, t.lastUser, kUserChars);
  if (!withEvent) return;
  CopyField(s->currentAction, sizeof s->currentAction, t.currentAction, kActionChars);
  CopyField(s->currentFile, sizeof s->currentFile, t.currentFile, kFileChars);
  CopyField(s->currentVirus, sizeof s->currentVirus, t.currentVirus, kVirusChars);
  if (s->currentVirus[0]) {
    char stamp[32];
    FormatTimeStamp(stamp);
    CopyField(s->currentTime, sizeof s->currentTime, stamp, 24);
    const char* user = gStatus.onlineUser[0] ? gStatus.onlineUser : "System";
    CopyField(s->currentUser, sizeof s->currentUser, user, kUserChars);
  }
  t.currentAction[0] = 0;
  t.currentVirus[0] = 0;
}

bool SendStatusLine(bool withEvent) {
  StatusLine s;
  BuildStatusLine(withEvent, &s);
  if (gStatus.sink) return gStatus.sink(gStatus.sinkContext, s);
  if (gStatus.outbox.size() < kStatusOutboxLimit) {
    gStatus.outbox.push_back(s);
  } else {
    gStatus.outbox[gStatus.outboxFirst] = s;
    gStatus.outboxFirst = (gStatus.outboxFirst + 1) % kStatusOutboxLimit;
  }
  return true;
}

bool PollConsoleCommand() { return gStatus.poll ? gStatus.poll() : false; }

void SetStatusSink(StatusSink sink, void* context) {
  gStatus.sink = sink;
  gStatus.sinkContext = context;
}

void SetCommandPoll(CommandPoll poll) { gStatus.poll = poll; }

size_t StatusOutboxView::size() const { return gStatus.outbox.size(); }

const StatusLine& StatusOutboxView::operator[](size_t i) const {
  size_t n = gStatus.outbox.size();
  return gStatus.outbox[(gStatus.outboxFirst + i) % n];
}

StatusOutboxView StatusOutbox() { return StatusOutboxView{}; }

void ClearStatusOutbox() {
  gStatus.outbox.clear();
  gStatus.outboxFirst = 0;
}
