// KvDrv's event store: DriveEvent records waiting for the service, in a
// chain of blocks from the newest (Store, the only one appended to) to the
// oldest (the next one handed out).
//
// A block holds 8184 bytes of whole records, oldest first. When the
// current block is full a new one is chained in front of it; the chain
// holds at most MaxStore blocks, and a full chain discards the records of
// its current block to make room, so that the older blocks, which the
// service reads first, are kept: about a megabyte of events while the
// service is busy. The service reads one block per control code.
//
// State: the chain and its count (module state of store.cpp), guarded by
// StoreMutex. Appends run on the threads of requests, reads, clears and
// resets on the control device's thread.
#include <cstring>

#include "ctldrv/kvdrv.h"

struct StoreBlock {
  uint32_t used;                           // record bytes in use, at most kStoreRecordBytes
  StoreBlock* older;                       // the next older block, or null
  uint8_t records[kStoreRecordBytes];      // DriveEvent records, oldest first
};

static struct {
  StoreBlock* Store;        // the current (newest) block, never null after StoreStart
  int32_t NumStore;         // blocks in the chain
  KSPIN_LOCK StoreMutex;    // guards the two fields above and the blocks
} gStore;

static StoreBlock* NewBlock(StoreBlock* older) {
  StoreBlock* b = (StoreBlock*)ExAllocatePool(NonPagedPool, sizeof(StoreBlock));
  if (!b) return nullptr;
  b->used = 0;
  b->older = older;
  return b;
}

bool StoreStart() {
  KeInitializeSpinLock(&gStore.StoreMutex);
  gStore.Store = NewBlock(nullptr);
  gStore.NumStore = gStore.Store ? 1 : 0;
  return gStore.Store != nullptr;
}

// Makes room in front of a full current block. Called with StoreMutex
// held.
static void KorvNewStore() {
  StoreBlock* current = gStore.Store;
  if (gStore.NumStore >= MaxStore) {
    current->used = 0;   // the newest records go; the older blocks stay
    return;
  }
  if (current->used == 0) return;
  StoreBlock* fresh = NewBlock(current);
  if (!fresh) {
    current->used = 0;
    return;
  }
  gStore.Store = fresh;
  gStore.NumStore++;
}

// Unlinks and returns the oldest block; the chain must hold more than one.
// Called with StoreMutex held.
static StoreBlock* KorvOldestStore() {
  StoreBlock* before = gStore.Store;
  while (before->older && before->older->older) before = before->older;
  StoreBlock* oldest = before->older;
  before->older = nullptr;
  gStore.NumStore--;
  return oldest;
}

void UpdateStore(const char* name, const SID* sid, uint32_t sidLength) {
  if (!Recording()) return;
  // Only SIDs that GetOurObjectName could have taken fit a record.
  if (!sid || sidLength >= kSidLengthLimit) sidLength = 0;
  KIRQL irql;
  KeAcquireSpinLock(&gStore.StoreMutex, &irql);
  StoreBlock* b = gStore.Store;
  if (b->used > kStoreAppendLimit - sidLength) {
    KorvNewStore();
    b = gStore.Store;
  }
  if (b->used <= kStoreAppendLimit - sidLength) {
    uint8_t* r = b->records + b->used;
    for (int i = 0; i < 4; i++) r[i] = (uint8_t)(sidLength >> (8 * i));
    // The name field is zero-filled whole: nothing of a discarded record
    // shows through.
    std::memset(r + 4, 0, kEventNameSize);
    size_t n = 0;
    while (n < kEventNameMax && name[n]) n++;
    std::memcpy(r + 4, name, n);
    b->used += kEventHeaderSize;
    if (sidLength) {
      std::memcpy(b->records + b->used, sid, sidLength);
      b->used += sidLength;
    }
  }
  KeReleaseSpinLock(&gStore.StoreMutex, irql);
}

// Moves the oldest block's records to out (kStoreRecordBytes bytes) and
// returns their length; 0 when the store is empty.
uint32_t StoreReadEvents(uint8_t* out) {
  KIRQL irql;
  KeAcquireSpinLock(&gStore.StoreMutex, &irql);
  StoreBlock* current = gStore.Store;
  if (current->used == 0 && !current->older) {
    KeReleaseSpinLock(&gStore.StoreMutex, irql);
    return 0;
  }
  // The current block is never handed out: when it is the only one, a new
  // block takes its place first. When none can be had, its records are
  // handed out from here instead of being lost.
  if (!current->older) {
    StoreBlock* fresh = NewBlock(current);
    if (!fresh) {
      uint32_t n = current->used;
      std::memcpy(out, current->records, n);
      current->used = 0;
      KeReleaseSpinLock(&gStore.StoreMutex, irql);
      return n;
    }
    gStore.Store = fresh;
    gStore.NumStore++;
  }
  StoreBlock* oldest = KorvOldestStore();
  KeReleaseSpinLock(&gStore.StoreMutex, irql);
  // Nobody else reaches the block now: it is copied without the lock.
  uint32_t n = oldest->used;
  std::memcpy(out, oldest->records, n);
  ExFreePool(oldest);
  return n;
}

// Frees every block older than the current one. Called with StoreMutex
// held.
static void FreeOlderBlocks() {
  StoreBlock* b = gStore.Store->older;
  gStore.Store->older = nullptr;
  while (b) {
    StoreBlock* next = b->older;
    ExFreePool(b);
    gStore.NumStore--;
    b = next;
  }
}

void StoreClear() {
  KIRQL irql;
  KeAcquireSpinLock(&gStore.StoreMutex, &irql);
  FreeOlderBlocks();
  gStore.Store->used = 0;
  KeReleaseSpinLock(&gStore.StoreMutex, irql);
}

void KorvResetStore() {
  KIRQL irql;
  KeAcquireSpinLock(&gStore.StoreMutex, &irql);
  FreeOlderBlocks();
  gStore.Store->used = 0;
  gStore.NumStore = 1;
  KeReleaseSpinLock(&gStore.StoreMutex, irql);
}

void KorvFreeStore() {
  StoreBlock* b = gStore.Store;
  while (b) {
    StoreBlock* next = b->older;
    ExFreePool(b);
    b = next;
  }
  gStore.Store = nullptr;
  gStore.NumStore = 0;
}
