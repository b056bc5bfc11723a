// The kernel's support routines: strings, pool, spin locks, interlocked
// counters, the version, SIDs and tokens. See kernel.h.
//
// State: the pool's fault counters and outstanding count, the reported
// build number (atomics, any thread) and the current thread's requester
// (thread_local).
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/kernel.h"
#include "platform/kernel_host.h"
#include "platform/kernel_internal.h"
#include "platform/security.h"

// Build number reported by default; KernelSetBuildNumber(0) returns to it.
constexpr uint32_t kNtBuild = 1381;      // Windows NT 4.0
constexpr int kSpinsBeforeYield = 64;    // a held spin lock's waiter gives way after these

static struct {
  std::atomic<int> failSkip{0};        // pool allocations still to let through
  std::atomic<int> failCount{0};       // pool allocations to fail after that
  std::atomic<int64_t> outstanding{0}; // pool blocks not yet freed
  std::atomic<uint32_t> build{kNtBuild};   // the build PsGetVersion reports
} gSupport;

// Zero-initialised, so a thread outside any RequesterScope sees null. Being thread_local, requests
// carried out at once on different threads each see their own.
static thread_local const KernelRequester* tRequester;   // the request being carried out

// ---------------------------------------------------------------------------
// Requesters

const KernelRequester* KernelCurrentRequester() { return tRequester; }

// Saves the previous requester and puts it back on destruction, so scopes nest: when an inner
// scope ends, the outer requester is current again.
RequesterScope::RequesterScope(const KernelRequester* who) : saved_(tRequester) { tRequester = who; }
RequesterScope::~RequesterScope() { tRequester = saved_; }

// ---------------------------------------------------------------------------
// Strings

size_t KernelTextLength(const char16_t* s) {
  // A null pointer counts as an empty string, length 0.
  size_t n = 0;
  while (s && s[n]) n++;
  return n;
}

// Only ASCII a to z are folded (u'q' 0x71 becomes 0x51 u'Q'). Every other character, accented ones
// included, compares exactly.
static char16_t FoldCase(char16_t c) { return (c >= u'a' && c <= u'z') ? (char16_t)(c - 32) : c; }

bool KernelTextEqual(const char16_t* a, size_t an, const char16_t* b, size_t bn) {
  // Differing lengths fail before the loop, so neither array is read past its given length.
  if (an != bn) return false;
  for (size_t i = 0; i < an; i++)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

void RtlInitUnicodeString(UNICODE_STRING* s, const char16_t* text) {
  size_t n = KernelTextLength(text);
  // Length counts bytes in 16 bits. Capping at 32766 characters keeps Length at 65532 and
  // MaximumLength, with the terminator, at 65534, both within uint16_t.
  if (n > 32766) n = 32766;
  s->Buffer = const_cast<char16_t*>(text);
  s->Length = (uint16_t)(n * 2);
  // Null text gives a null Buffer with both lengths 0.
  s->MaximumLength = text ? (uint16_t)(n * 2 + 2) : 0;
}

NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* dst, const UNICODE_STRING* src, bool allocate) {
  // Refuses an odd byte length (half a character), a length beyond capacity, and a non-empty
  // string without a buffer.
  if (!dst || !src || (src->Length & 1) || src->Length > src->MaximumLength ||
      (src->Length && !src->Buffer))
    return STATUS_INVALID_PARAMETER;
  size_t n = src->Length / 2;
  if (allocate) {
    // One extra byte for the terminator. The buffer comes from the pool, so it counts as
    // outstanding and can hit injected failures; RtlFreeAnsiString returns it.
    dst->Buffer = (char*)ExAllocatePool(PagedPool, n + 1);
    if (!dst->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
    dst->MaximumLength = (uint16_t)(n + 1);
  } else if (!dst->Buffer || dst->MaximumLength < n) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < n; i++) {
    char16_t c = src->Buffer[i];
    // Characters 0 to 255 keep their value as one byte (u'é' 0xE9 gives byte 0xE9); anything above
    // becomes '?' (u'€' 0x20AC).
    dst->Buffer[i] = c < 256 ? (char)(unsigned char)c : '?';
  }
  if (dst->MaximumLength > n) dst->Buffer[n] = 0;
  dst->Length = (uint16_t)n;
  return STATUS_SUCCESS;
}

void RtlFreeAnsiString(ANSI_STRING* s) {
  if (!s || !s->Buffer) return;
  ExFreePool(s->Buffer);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

// ---------------------------------------------------------------------------
// Pool

void* ExAllocatePool(POOL_TYPE, size_t bytes) {
  // Failure injection: with skip 2 and count 1, the first two allocations pass and decrement
  // failSkip, the third takes failCount to 0 and returns null, and later calls allocate normally.
  if (gSupport.failCount.load(std::memory_order_relaxed) > 0) {
    if (gSupport.failSkip.load() > 0) {
      gSupport.failSkip--;
    } else if (gSupport.failCount-- > 0) {
      return nullptr;
    }
  }
  // A zero-byte request becomes one byte, so it still gets its own non-null block and keeps the
  // outstanding count balanced with ExFreePool.
  void* p = std::malloc(bytes ? bytes : 1);
  // Only successful blocks are counted. After every block is freed the count is back to its
  // starting value, so a higher count means some block is still held.
  if (p) gSupport.outstanding++;
  return p;
}

void ExFreePool(void* p) {
  if (!p) return;
  // A null pointer returns early above, so it never lowers the count.
  gSupport.outstanding--;
  std::free(p);
}

// A count of 0 turns injection off whatever skip is, since ExAllocatePool checks failCount first.
void KernelPoolFail(int skip, int count) {
  gSupport.failSkip = skip;
  gSupport.failCount = count;
}

int64_t KernelPoolOutstanding() { return gSupport.outstanding.load(); }

// ---------------------------------------------------------------------------
// Spin locks and counters

void KeInitializeSpinLock(KSPIN_LOCK* lock) { lock->held.store(false); }

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  *oldIrql = 0;
  int spins = 0;
  // exchange returns the previous value; the loop ends only when this thread turned false into
  // true. The inner loop waits with plain loads, and spins is never reset, so after 64 checks the
  // waiter yields on every check.
  while (lock->held.exchange(true, std::memory_order_acquire)) {
    while (lock->held.load(std::memory_order_relaxed))
      if (++spins > kSpinsBeforeYield) sched_yield();
  }
}

// The release store pairs with the acquire exchange, so writes made under the lock are seen by the
// next holder.
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL) { lock->held.store(false, std::memory_order_release); }

int32_t InterlockedIncrement(volatile int32_t* value) {
  // Returns the new value: 5 becomes 6 and 6 is returned.
  return __atomic_add_fetch(const_cast<int32_t*>(value), 1, __ATOMIC_SEQ_CST);
}

int32_t InterlockedDecrement(volatile int32_t* value) {
  return __atomic_sub_fetch(const_cast<int32_t*>(value), 1, __ATOMIC_SEQ_CST);
}

bool PsGetVersion(uint32_t* major, uint32_t* minor, uint32_t* build, UNICODE_STRING* csdVersion) {
  // Always reports 4.0 with the configured build and an empty csdVersion (null buffer); the result
  // is false whatever is asked.
  if (major) *major = 4;
  if (minor) *minor = 0;
  if (build) *build = gSupport.build.load();
  if (csdVersion) RtlInitUnicodeString(csdVersion, nullptr);
  return false;
}

void KernelSetBuildNumber(uint32_t build) { gSupport.build = build ? build : kNtBuild; }

// ---------------------------------------------------------------------------
// SIDs and tokens

bool RtlValidSid(const SID* sid) { return IsValidSid(sid); }
uint32_t RtlLengthSid(const SID* sid) { return GetLengthSid(sid); }

uint32_t KernelUserSid(uint32_t uid, uint8_t* out, uint32_t size) { return MachineUserSid(uid, out, size); }

// Pseudo handles of the current thread and process, as the system's.
HANDLE NtCurrentThread() { return (HANDLE)(intptr_t)-2; }
HANDLE NtCurrentProcess() { return (HANDLE)(intptr_t)-1; }

static NTSTATUS OpenToken(int64_t uid, HANDLE* token) {
  if (!token) return STATUS_INVALID_PARAMETER;
  *token = nullptr;
  // -1 (no requester) and values beyond 32 bits give STATUS_NO_TOKEN and leave *token null.
  if (uid < 0 || uid > UINT32_MAX) return STATUS_NO_TOKEN;
  // nothrow new turns allocation failure into a status instead of an exception. The uid kept in
  // the handle is what ZwQueryInformationToken turns into a SID.
  KernelHandle* h = new (std::nothrow) KernelHandle{kHandleToken, nullptr, uid};
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  *token = h;
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenThreadToken(HANDLE thread, uint32_t, bool, HANDLE* token) {
  // Only the current-thread pseudo handle is accepted; real thread handles are refused.
  if (thread != NtCurrentThread()) return STATUS_INVALID_HANDLE;
  const KernelRequester* who = KernelCurrentRequester();
  // Uses the requester's thread uid. With no requester, -1 makes OpenToken answer STATUS_NO_TOKEN.
  return OpenToken(who ? who->threadUid : -1, token);
}

NTSTATUS ZwOpenProcessToken(HANDLE process, uint32_t, HANDLE* token) {
  if (process != NtCurrentProcess()) return STATUS_INVALID_HANDLE;
  const KernelRequester* who = KernelCurrentRequester();
  // Outside any request the current process is the host itself.
  return OpenToken(who ? who->processUid : (int64_t)geteuid(), token);
}

NTSTATUS ZwQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS what, void* buffer,
                                 uint32_t length, uint32_t* returned) {
  KernelHandle* h = (KernelHandle*)token;
  // Handles of other kinds are refused before their uid is read.
  if (!h || h->kind != kHandleToken) return STATUS_INVALID_HANDLE;
  if (what != TokenUser) return STATUS_INVALID_PARAMETER;
  uint8_t sid[kUserSidLength];
  uint32_t sidLength = MachineUserSid((uint32_t)h->uid, sid, sizeof sid);
  // TOKEN_USER is followed by the SID bytes in the same buffer. Its Sid pointer points into the
  // buffer, so the result is valid only where the buffer lies.
  uint32_t need = (uint32_t)sizeof(TOKEN_USER) + sidLength;
  // The needed size is reported even on failure, so a caller can ask with a null buffer and then
  // call again with enough room.
  if (returned) *returned = need;
  if (!buffer || length < need) return STATUS_BUFFER_TOO_SMALL;
  uint8_t* out = (uint8_t*)buffer;
  // The SID goes in first; the header is then written with Sid pointing just past itself and
  // attributes 0.
  std::memcpy(out + sizeof(TOKEN_USER), sid, sidLength);
  TOKEN_USER user{{(SID*)(out + sizeof(TOKEN_USER)), 0}};
  std::memcpy(out, &user, sizeof user);
  return STATUS_SUCCESS;
}
