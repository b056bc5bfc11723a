// The service's end of the console pipes.
//
// The status pipe \\.\pipe\Korv is the service's: it creates it and writes
// StatusLine records to whichever console has opened it. The command pipe
// \\.\pipe\KorvCM is the console's: the service opens it at a poll and
// reads ConsoleCommand records from it. There is no handshake: a console
// sees the effect of a command in the status records that follow.
//
// CreateStatusPipe also plugs the pipes into the engine: records the engine
// sends (SendStatusLine) go through WriteStatusRecord, and the engine's
// command polls (PollConsoleCommand) read the command pipe.
//
// A console that ends without saying good-bye (command 30) is noticed when
// its end of a pipe is found gone; both pipes are then reset as command 30
// resets them, so the next console connects without a restart of the
// service.
//
// State: both pipe handles, the created flag and the last command (module
// state of pipes.cpp). Service thread only.
#pragma once

#include <cstdint>

#include "common/records.h"

constexpr const char* kStatusPipeName = "\\\\.\\pipe\\Korv";
constexpr const char* kCommandPipeName = "\\\\.\\pipe\\KorvCM";
constexpr size_t kCommandTextSize = 300;   // 299 characters and the terminator

// Creates the status pipe and installs the pipes in the engine; returns
// whether the pipe was created.
bool CreateStatusPipe();
// Whether the status pipe was created and is open.
bool StatusPipeExists();
// Reads a command if a whole one is waiting: sets commandPending and
// abortRequested and keeps its code and text. Installed as the engine's
// command poll.
bool PollCommandPipe();
// The last command read.
int32_t LastCommandCode();
const char* LastCommandText();
// Carries out one command; always succeeds.
bool RunConsoleCommand(int32_t code, const char* text);
// The engine's status sink: writes a record whole to the status pipe, or
// drops it when no console reads the pipe, the console has left bytes at
// the service's end, or the record cannot be written without waiting.
bool WriteStatusRecord(void* context, const StatusLine& record);
// Command 30's reset: both ends closed, the status pipe created anew.
void ResetConsolePipes();
// The service's stop: both ends closed, the engine back to its outbox.
void CloseConsolePipes();
