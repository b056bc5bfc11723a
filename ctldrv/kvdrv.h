// KvDrv, the file-system filter driver: what its files share.
//
// The driver attaches a hook device on top of the file system of each drive
// the service asks for, and records a DriveEvent whenever a file of a
// watched type (ValidExtn) is closed or has its information queried or
// set: the file's full name and the SID of the user who opened it. It
// never holds, delays or refuses a request. The service reads the events
// through the control device \\.\KvDrv about once a second and scans those
// files afterwards.
//
// Files: device.cpp (load, unload, the control device and its control
// codes, the opener's SID), store.cpp (the event store), name_cache.cpp
// (each open file's name and opener), hook.cpp (the drives' hook devices
// and the requests that pass them), names.cpp (the name tests), fastio.cpp
// (the fast I/O table).
//
// Locks: three spin locks, never held together: StoreMutex (the event
// store), HashMutex (the name cache), CountMutex (OutstandingIRPCount and
// UnloadInProgress). FilterOn, GUIActive and KvOpenFileName are read
// without a lock by the requests of every thread: the two flags are
// atomics, and KvOpenFileName is read as a consistent copy (a sequence
// count around its writes). The drive tables are changed only by control
// requests and by a file system going away.
//
// State: each file's record (see each file); the globals below
// (device.cpp). Requests run on any thread; control requests on the thread
// that serves the control device.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel.h"

// DriveEvent: a 32-bit SID length N, the name in 300 bytes (at most 299
// characters, zero-padded), then N bytes of SID.
constexpr uint32_t kEventNameSize = 300;
constexpr uint32_t kEventNameMax = kEventNameSize - 1;
constexpr uint32_t kEventHeaderSize = 4 + kEventNameSize;
// A store block's record bytes, and the most a block may hold before an
// event of SID length N no longer fits: kStoreAppendLimit - N.
constexpr uint32_t kStoreRecordBytes = 8184;
constexpr uint32_t kStoreAppendLimit = kStoreRecordBytes - kEventHeaderSize;   // 7880
constexpr int32_t MaxStore = 122;
// SIDs are kept only when shorter than this.
constexpr uint32_t kSidLengthLimit = 1024;

constexpr uint32_t kKvDrvDeviceType = 0x8300;

// A SID and its length; null and 0 when there is none.
struct SidInfo {
  SID* Sid;
  uint32_t Length;
};

// The definition the console once filtered with; reset by a control code
// and read by nothing.
struct FilterDefinition {
  char ProcessPattern[32];
  char PathPattern[256];
  char ExcludePattern[256];
  uint8_t Enabled;
  uint8_t Exclude;
};

// The device extension of every hook device.
struct HookExtension {
  DEVICE_OBJECT* LowerDevice;   // the top of the drive's stack it sits on
  uint32_t DriveLetter;         // 'A' to 'Z', the prefix of its names
};

// Driver-wide flags and counters.
struct KvDrvGlobals {
  DRIVER_OBJECT* Driver;              // this driver
  DEVICE_OBJECT* GUIDevice;           // the control device
  std::atomic<uint8_t> FilterOn;      // events are recorded only while set
  std::atomic<uint8_t> GUIActive;     // 1 at load, +1 per open of the control device; recording needs it
  volatile int32_t Sequence;          // requests seen since the control device's last open
  int32_t OutstandingIRPCount;        // requests at the file systems, not yet completed (CountMutex)
  uint8_t UnloadInProgress;           // set once requests are no longer counted (CountMutex)
  KSPIN_LOCK CountMutex;              // guards the two fields above
  FilterDefinition FilterDef;         // see above
};
extern KvDrvGlobals Kv;

// True while events are recorded.
inline bool Recording() { return Kv.GUIActive.load() != 0 && Kv.FilterOn.load() != 0; }

// device.cpp
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);
void KorvUnload(DRIVER_OBJECT* driver);
NTSTATUS KorvDispatch(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS KorvDeviceRoutine(DEVICE_OBJECT* device, IRP* irp);
// Carries out one control code; *information gets the transfer size.
NTSTATUS KorvIoctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                   uintptr_t* information);
// The requesting user's SID, copied into pool memory the caller frees; no
// SID when it cannot be taken.
void GetOurObjectName(SidInfo* info);
// A consistent copy of KvOpenFileName (kEventNameSize bytes).
void CopyOpenFileName(char* out);

// store.cpp
bool StoreStart();
void UpdateStore(const char* name, const SID* sid, uint32_t sidLength);
uint32_t StoreReadEvents(uint8_t* out);
void StoreClear();
void KorvResetStore();
void KorvFreeStore();

// name_cache.cpp
void HashStart();
// On a hit: the name (kEventNameSize bytes) and the entry's SID, which
// stays the entry's until the file object's close.
bool HashLookup(FILE_OBJECT* file, char* name, SidInfo* sid);
void HashInsert(FILE_OBJECT* file, const char* name, const SidInfo& sid);
void KorvFreeHashEntry(FILE_OBJECT* file);
void KorvHashCleanup();

// hook.cpp
void DriveTablesStart();
bool HookDrive(int letter, DRIVER_OBJECT* driver);
bool UnhookDrive(int letter);
uint32_t HookDriveSet(uint32_t mask, DRIVER_OBJECT* driver);
NTSTATUS KorvHookRoutine(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS KorvHookDone(DEVICE_OBJECT* device, IRP* irp, void* context);
// The file's full name into name (kEventNameSize bytes); sid in: the SID to
// cache with a name built now; out: the cached opener's SID.
void KorvGetFullPath(FILE_OBJECT* file, HookExtension* extension, char* name, SidInfo* sid);
int32_t KorvIncrement(volatile int32_t* value);
// True when the device is one of the drives' hook devices.
bool IsHookDevice(DEVICE_OBJECT* device);
// The drive tables' view for KorvFastIoDetachDevice: forgets every letter
// served by the device.
void ForgetHookDevice(DEVICE_OBJECT* device);

// names.cpp
bool ApplyNameFilter(const char* name);
bool MatchWithPattern(const char* pattern, const char* name);
bool MatchWithPatternCore(const char* pattern, const char* name);
bool MatchOkay(const char* pattern);
bool IsEquali(const char* a, const char* b);
char ToUpper(char c);
extern const char* const ValidExtn[100];

// fastio.cpp
extern FAST_IO_DISPATCH FastIOHook;
