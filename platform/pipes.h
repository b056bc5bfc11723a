// Named pipes in Windows terms.
//
// "\\.\pipe\NAME" is the Unix domain socket pipe/NAME in the machine
// directory. A pipe has one instance: its creator (the server end) is the
// only one, a second creator is refused, and while a client is connected
// another client's open fails as busy. The creator does not wait for a
// client: a client's open connects it, and the server end sees the client
// at its next call. Data is a duplex byte stream.
//
// Access: the pipe directory is made mode 0700 and each socket 0660, so
// only root (or a group an administrator gives the directory) may create
// or open a pipe.
//
// Errors (PlatGetLastError): kErrorFileNotFound no such pipe,
// kErrorPipeBusy busy or a second creator, kErrorAccessDenied,
// kErrorPipeListening a server end without a client yet, kErrorBrokenPipe
// the other end has gone, kErrorNoData a write to a closed other end,
// kErrorInvalidName a name that is not "\\.\pipe\NAME".
//
// State: none beyond the handles. A handle is used by one thread at a time.
#pragma once

#include <cstdint>

struct PlatPipe;
using PipeHandle = PlatPipe*;
constexpr PipeHandle kNoPipe = nullptr;

// The largest write that PlatWritePipeWhole takes.
constexpr uint32_t kPipeWholeWriteMax = 2048;

// Creates the server end; kNoPipe on failure.
PipeHandle PlatCreateNamedPipe(const char* name);
// Opens the client end of an existing pipe; kNoPipe on failure.
PipeHandle PlatOpenPipe(const char* name);
// Bytes waiting to be read, without reading them. Fails when no client has
// connected (server end) or the other end has gone.
bool PlatPeekPipe(PipeHandle pipe, uint32_t* available);
// Reads up to n bytes, waiting for at least one; the count, or -1 when the
// other end has gone or the pipe has no client.
int32_t PlatReadPipe(PipeHandle pipe, void* buf, uint32_t n);
// Writes all n bytes, waiting while the other end has not read earlier
// data; false when the other end has gone (and nothing is known to have
// arrived).
bool PlatWritePipe(PipeHandle pipe, const void* buf, uint32_t n);
// Writes all n bytes (at most kPipeWholeWriteMax) at once, or nothing when
// that cannot be done without waiting; never a part.
bool PlatWritePipeWhole(PipeHandle pipe, const void* buf, uint32_t n);
// Server end: drops the client; the next client's open connects again.
bool PlatDisconnectPipe(PipeHandle pipe);
void PlatClosePipe(PipeHandle pipe);
