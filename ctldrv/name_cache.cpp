// KvDrv's name cache: for every file object the driver has named, its full
// name and the SID of the user who opened it, kept from the open to the
// close so that the close's event names the opener.
//
// 256 buckets chosen by bits 2 to 9 of the file object's address; new
// entries at the head of their bucket. Released entries, without their
// name and SID copies, wait on FreeEntries and are used again before new
// ones are allocated.
//
// State: HashTable, FreeEntries (module state of name_cache.cpp), guarded
// by HashMutex. Requests of any thread.
#include <cstring>

#include "ctldrv/kvdrv.h"

constexpr size_t kHashBuckets = 256;

struct HashEntry {
  FILE_OBJECT* FileObject;   // the key
  char* Name;                // a private copy of the full name
  SID* Sid;                  // a private copy of the opener's SID, or null
  uint32_t SidLength;        // its length, 0 without one
  HashEntry* Next;           // the bucket's or the free list's next
};

static struct {
  HashEntry* HashTable[kHashBuckets];   // the buckets
  HashEntry* FreeEntries;               // entries to use again
  KSPIN_LOCK HashMutex;                 // guards the two fields above
} gCache;

static size_t Bucket(const FILE_OBJECT* file) { return ((uintptr_t)file / 4) % kHashBuckets; }

void HashStart() {
  KeInitializeSpinLock(&gCache.HashMutex);
  for (HashEntry*& b : gCache.HashTable) b = nullptr;
  gCache.FreeEntries = nullptr;
}

bool HashLookup(FILE_OBJECT* file, char* name, SidInfo* sid) {
  bool found = false;
  KIRQL irql;
  KeAcquireSpinLock(&gCache.HashMutex, &irql);
  for (HashEntry* e = gCache.HashTable[Bucket(file)]; e; e = e->Next) {
    if (e->FileObject != file) continue;
    std::memset(name, 0, kEventNameSize);
    std::strncpy(name, e->Name, kEventNameMax);
    *sid = SidInfo{e->Sid, e->SidLength};
    found = true;
    break;
  }
  KeReleaseSpinLock(&gCache.HashMutex, irql);
  return found;
}

void HashInsert(FILE_OBJECT* file, const char* name, const SidInfo& sid) {
  KIRQL irql;
  KeAcquireSpinLock(&gCache.HashMutex, &irql);
  HashEntry* e = gCache.FreeEntries;
  if (e) {
    gCache.FreeEntries = e->Next;
  } else {
    e = (HashEntry*)ExAllocatePool(NonPagedPool, sizeof(HashEntry));
  }
  if (e) {
    size_t n = std::strlen(name);
    e->Name = (char*)ExAllocatePool(NonPagedPool, n + 1);
    if (!e->Name) {
      e->Next = gCache.FreeEntries;
      gCache.FreeEntries = e;
    } else {
      std::memcpy(e->Name, name, n + 1);
      e->FileObject = file;
      e->Sid = nullptr;
      e->SidLength = 0;
      e->Next = gCache.HashTable[Bucket(file)];
      gCache.HashTable[Bucket(file)] = e;
      if (sid.Sid && sid.Length) {
        e->Sid = (SID*)ExAllocatePool(NonPagedPool, sid.Length);
        if (e->Sid) {
          std::memcpy(e->Sid, sid.Sid, sid.Length);
          e->SidLength = sid.Length;
        }
      }
    }
  }
  KeReleaseSpinLock(&gCache.HashMutex, irql);
}

// Drops every entry of the file object: two requests that both missed the
// cache for one file object (on two processors) both insert it, and an
// entry left behind would name the next file object at that address.
void KorvFreeHashEntry(FILE_OBJECT* file) {
  KIRQL irql;
  KeAcquireSpinLock(&gCache.HashMutex, &irql);
  for (HashEntry** p = &gCache.HashTable[Bucket(file)]; *p;) {
    HashEntry* e = *p;
    if (e->FileObject != file) {
      p = &e->Next;
      continue;
    }
    *p = e->Next;
    ExFreePool(e->Name);
    ExFreePool(e->Sid);
    e->Next = gCache.FreeEntries;
    gCache.FreeEntries = e;
  }
  KeReleaseSpinLock(&gCache.HashMutex, irql);
}

void KorvHashCleanup() {
  KIRQL irql;
  KeAcquireSpinLock(&gCache.HashMutex, &irql);
  for (HashEntry*& bucket : gCache.HashTable) {
    while (HashEntry* e = bucket) {
      bucket = e->Next;
      ExFreePool(e->Name);
      ExFreePool(e->Sid);
      ExFreePool(e);
    }
  }
  while (HashEntry* e = gCache.FreeEntries) {
    gCache.FreeEntries = e->Next;
    ExFreePool(e);
  }
  KeReleaseSpinLock(&gCache.HashMutex, irql);
}
