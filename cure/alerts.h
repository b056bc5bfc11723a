// Network alerts, first cut: RaiseAlert.
//
// A caller hands RaiseAlert its text (at most kAlertTextMax characters),
// which RaiseAlert copies before it returns. Until the network sender
// exists, RaiseAlert keeps each text it accepts in an in-process outbox, a
// ring of the last kAlertOutboxSize texts, which tests read and clear; the
// sender replaces RaiseAlert's body and keeps its interface.
//
// State: the outbox (module state of alerts.cpp). Service thread only.
#pragma once

#include <cstddef>

constexpr size_t kAlertTextMax = 1120;   // characters, without the terminator
constexpr size_t kAlertOutboxSize = 16;  // texts kept, the oldest dropped first

// Sends text. Returns 1 when the text was handed on or nothing is to be
// sent (both send flags of gConfig off), 0 when it was dropped (null, or
// longer than kAlertTextMax characters).
int RaiseAlert(const char* text);

// Forgets the cached computer name, so the next alert looks it up again.
void AlertForgetComputerName();
// Waits up to timeoutMs for the alerts still being sent; true when none is.
bool AlertWaitIdle(unsigned timeoutMs);

// The outbox: texts handed on by RaiseAlert, oldest first.
size_t AlertOutboxCount();
// The i-th text held, or null when i >= AlertOutboxCount().
const char* AlertOutboxText(size_t i);
void AlertOutboxClear();
