// Network alerts, first cut: see alerts.h.
//
// RaiseAlert here checks what the sender will check before any network work
// (is anything to be sent, is the text within its limit) and then queues the
// text in the outbox synchronously. The network sender, with its worker
// thread and its mutex, takes over this body.
#include "cure/alerts.h"

#include <cstring>

#include "common/config.h"

static struct {
  char text[kAlertOutboxSize][kAlertTextMax + 1];  // ring of raised texts
  size_t first;                                    // slot of the oldest text
  size_t count;                                    // texts held
} gOutbox;

int RaiseAlert(const char* text) {
  if (!gConfig.sendToConsole && !gConfig.sendToUsers) return 1;
  if (!text) return 0;
  size_t len = strnlen(text, kAlertTextMax + 1);
  if (len > kAlertTextMax) return 0;
  size_t slot = (gOutbox.first + gOutbox.count) % kAlertOutboxSize;
  if (gOutbox.count == kAlertOutboxSize)
    gOutbox.first = (gOutbox.first + 1) % kAlertOutboxSize;
  else
    gOutbox.count++;
  memcpy(gOutbox.text[slot], text, len);
  gOutbox.text[slot][len] = 0;
  return 1;
}

void AlertForgetComputerName() {}
bool AlertWaitIdle(unsigned) { return true; }

size_t AlertOutboxCount() { return gOutbox.count; }

const char* AlertOutboxText(size_t i) {
  if (i >= gOutbox.count) return nullptr;
  return gOutbox.text[(gOutbox.first + i) % kAlertOutboxSize];
}

void AlertOutboxClear() {
  gOutbox.first = 0;
  gOutbox.count = 0;
}
