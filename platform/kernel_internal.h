// What the kernel layer's files share (platform-internal): handles, the
// identity of the current thread's request, and the pool's accounting.
//
// State: the current requester is per thread (thread_local in
// kernel_support.cpp); handles are owned by whoever holds them.
#pragma once

#include <cstdint>

#include "platform/kernel.h"
#include "platform/kernel_host.h"

// Every handle starts with its kind, so that a stale or foreign pointer is
// refused instead of used.
enum : uint32_t {
  kHandleFile = 0x454C4946u,    // "FILE"
  kHandleToken = 0x4E4B4F54u,   // "TOKN"
  kHandleDead = 0xDEADDEADu,
};

struct KernelHandle {
  uint32_t kind;          // kHandleFile or kHandleToken
  FILE_OBJECT* file;      // a file handle's object
  int64_t uid;            // a token's user
};

// The requester of the request the calling thread is carrying out; null
// outside any (the host process itself).
const KernelRequester* KernelCurrentRequester();

// Makes `who` the calling thread's requester for its lifetime.
class RequesterScope {
 public:
  explicit RequesterScope(const KernelRequester* who);
  ~RequesterScope();
  RequesterScope(const RequesterScope&) = delete;
  RequesterScope& operator=(const RequesterScope&) = delete;

 private:
  const KernelRequester* saved_;   // the requester before this scope
};

// 16-bit text helpers for the layer's names.
size_t KernelTextLength(const char16_t* s);
// Case-insensitive (ASCII letters) comparison of two counted texts.
bool KernelTextEqual(const char16_t* a, size_t an, const char16_t* b, size_t bn);
