// The kernel that drivers are written for: a small Windows NT kernel in
// user space, enough for a file-system filter driver such as KvDrv.
//
// What it offers, with the kernel's names:
// - the I/O manager: driver objects with their dispatch table and fast I/O
//   table, devices (named, with symbolic links, or unnamed with an
//   extension), device stacks (attach, detach), file objects, requests
//   (IRPs) with stack locations, completion routines, pending marking;
// - the object manager's handles and references for file objects;
// - tokens of the current thread and process, with their user's SID;
// - pool memory, spin locks, interlocked increments and the system's
//   version (build 1381, NT 4.0).
//
// The file systems below the drivers are the host directories of the
// machine's drives (machine.h): "\DosDevices\C:\" leads to the file-system
// device of drive C:'s directory; two letters of one directory lead to one
// device, as two letters of one volume do. Requests reach those devices
// from the request source of the driver host (file opens and closes seen
// by fanotify) and from tests (kernel_host.h); they have already happened
// on the host, so the file system completes every request at once.
//
// State: the object namespace, the handle and volume tables (module state
// of kernel_io.cpp, guarded by its lock), the pool's fault counters and the
// build number (kernel_support.cpp, atomics). Any thread may call every
// routine; a driver's own data is the driver's to guard, with spin locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Status values

using NTSTATUS = uint32_t;

constexpr NTSTATUS STATUS_SUCCESS = 0x00000000u;
constexpr NTSTATUS STATUS_PENDING = 0x00000103u;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = 0x80000005u;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001u;
constexpr NTSTATUS STATUS_INVALID_HANDLE = 0xC0000008u;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000Du;
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = 0xC000000Eu;
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = 0xC0000010u;
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016u;
constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022u;
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = 0xC0000023u;
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = 0xC0000024u;
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = 0xC0000033u;
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u;
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = 0xC0000035u;
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003Au;
constexpr NTSTATUS STATUS_NO_TOKEN = 0xC000007Cu;
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009Au;
constexpr NTSTATUS STATUS_NOT_SUPPORTED = 0xC00000BBu;
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = 0xC0000103u;
constexpr NTSTATUS STATUS_CANCELLED = 0xC0000120u;

inline bool NT_SUCCESS(NTSTATUS s) { return (int32_t)s >= 0; }

// ---------------------------------------------------------------------------
// Strings: counted, not necessarily terminated; lengths in bytes.

struct UNICODE_STRING {
  uint16_t Length;          // bytes in use
  uint16_t MaximumLength;   // bytes of Buffer
  char16_t* Buffer;
};

struct ANSI_STRING {
  uint16_t Length;          // characters in use, without the terminator
  uint16_t MaximumLength;   // bytes of Buffer
  char* Buffer;
};

// Points s at a terminated text (null: an empty string).
void RtlInitUnicodeString(UNICODE_STRING* s, const char16_t* text);
// Converts to the ANSI code page of the machine, whose file names are the
// host's bytes: each 16-bit unit below 256 becomes that byte, others "?".
// With allocate the buffer comes from the pool (free it with
// RtlFreeAnsiString); otherwise dst's buffer must hold the text and, when
// there is room, its terminator (STATUS_BUFFER_OVERFLOW otherwise).
// STATUS_INVALID_PARAMETER for a source that cannot be read (no buffer
// for its length, an odd length, a length beyond its maximum).
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* dst, const UNICODE_STRING* src, bool allocate);
void RtlFreeAnsiString(ANSI_STRING* s);

// ---------------------------------------------------------------------------
// Memory, locks, counters, version

enum POOL_TYPE : int { NonPagedPool = 0, PagedPool = 1 };

// Null when the pool is exhausted (or a test made this allocation fail).
void* ExAllocatePool(POOL_TYPE type, size_t bytes);
void ExFreePool(void* p);

// A spin lock: held only for a few instructions, never across a wait.
using KIRQL = uint8_t;
struct KSPIN_LOCK {
  std::atomic<bool> held{false};
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);

// The new value.
int32_t InterlockedIncrement(volatile int32_t* value);
int32_t InterlockedDecrement(volatile int32_t* value);

// The system's version: 4.0, build 1381. True for a checked build (never).
bool PsGetVersion(uint32_t* major, uint32_t* minor, uint32_t* build, UNICODE_STRING* csdVersion);

// ---------------------------------------------------------------------------
// Security: SIDs and tokens

// A SID as the system stores it: revision 1, the count of sub-authorities,
// a 6-byte identifier authority (big-endian), then the sub-authorities
// (32-bit, little-endian). Only pointers to SIDs are passed around.
struct SID;

bool RtlValidSid(const SID* sid);
uint32_t RtlLengthSid(const SID* sid);

using HANDLE = void*;
HANDLE NtCurrentThread();
HANDLE NtCurrentProcess();

enum TOKEN_INFORMATION_CLASS : int { TokenUser = 1 };
struct SID_AND_ATTRIBUTES {
  SID* Sid;
  uint32_t Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

constexpr uint32_t TOKEN_ALL_ACCESS = 0xF01FF;

// The impersonation token of the thread: STATUS_NO_TOKEN when the thread
// is not impersonating anyone.
NTSTATUS ZwOpenThreadToken(HANDLE thread, uint32_t access, bool openAsSelf, HANDLE* token);
NTSTATUS ZwOpenProcessToken(HANDLE process, uint32_t access, HANDLE* token);
// TokenUser: a TOKEN_USER followed by the SID it points to, in buffer.
// STATUS_BUFFER_TOO_SMALL with *returned set to the size needed.
NTSTATUS ZwQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS what, void* buffer,
                                 uint32_t length, uint32_t* returned);

// ---------------------------------------------------------------------------
// The I/O manager's objects

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct FILE_OBJECT;
struct IRP;
struct MDL;
struct ERESOURCE;
struct EPROCESS;
struct COMPRESSED_DATA_INFO;

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  uintptr_t Information;    // the transfer size, for most requests
};

// Request types.
enum : uint8_t {
  IRP_MJ_CREATE = 0x00,
  IRP_MJ_CREATE_NAMED_PIPE = 0x01,
  IRP_MJ_CLOSE = 0x02,
  IRP_MJ_READ = 0x03,
  IRP_MJ_WRITE = 0x04,
  IRP_MJ_QUERY_INFORMATION = 0x05,
  IRP_MJ_SET_INFORMATION = 0x06,
  IRP_MJ_QUERY_EA = 0x07,
  IRP_MJ_SET_EA = 0x08,
  IRP_MJ_FLUSH_BUFFERS = 0x09,
  IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0a,
  IRP_MJ_SET_VOLUME_INFORMATION = 0x0b,
  IRP_MJ_DIRECTORY_CONTROL = 0x0c,
  IRP_MJ_FILE_SYSTEM_CONTROL = 0x0d,
  IRP_MJ_DEVICE_CONTROL = 0x0e,
  IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f,
  IRP_MJ_SHUTDOWN = 0x10,
  IRP_MJ_LOCK_CONTROL = 0x11,
  IRP_MJ_CLEANUP = 0x12,
  IRP_MJ_CREATE_MAILSLOT = 0x13,
  IRP_MJ_QUERY_SECURITY = 0x14,
  IRP_MJ_SET_SECURITY = 0x15,
  IRP_MJ_MAXIMUM_FUNCTION = 0x1b,
};

// Device types, flags and the transfer methods of control codes.
enum : uint32_t {
  FILE_DEVICE_DISK_FILE_SYSTEM = 0x00000008,
  DO_EXCLUSIVE = 0x00000008,
  DO_BUFFERED_IO = 0x00000004,
  DO_DEVICE_INITIALIZING = 0x00000080,
  METHOD_BUFFERED = 0,
  METHOD_IN_DIRECT = 1,
  METHOD_OUT_DIRECT = 2,
  METHOD_NEITHER = 3,
};

// ZwCreateFile's options that matter here.
enum : uint32_t {
  SYNCHRONIZE = 0x00100000,
  FILE_SHARE_READ = 0x01,
  FILE_SHARE_WRITE = 0x02,
  FILE_OPEN = 0x01,
  FILE_DIRECTORY_FILE = 0x01,
  FILE_SYNCHRONOUS_IO_NONALERT = 0x20,
  OBJ_CASE_INSENSITIVE = 0x40,
};

// File information classes.
enum : uint32_t {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileNetworkOpenInformation = 34,
};

struct FILE_BASIC_INFORMATION {
  int64_t CreationTime, LastAccessTime, LastWriteTime, ChangeTime;   // 100 ns since 1601
  uint32_t FileAttributes;
};
struct FILE_STANDARD_INFORMATION {
  int64_t AllocationSize, EndOfFile;
  uint32_t NumberOfLinks;
  bool DeletePending, Directory;
};
struct FILE_NETWORK_OPEN_INFORMATION {
  int64_t CreationTime, LastAccessTime, LastWriteTime, ChangeTime;
  int64_t AllocationSize, EndOfFile;
  uint32_t FileAttributes;
};

// A described buffer (the mapped buffer description of a direct-transfer
// request).
struct MDL {
  void* MappedSystemVa;     // where the buffer is mapped
  uint32_t ByteCount;       // its size
};
void* MmGetSystemAddressForMdl(MDL* mdl);

// Object types of the header field Type.
enum : int16_t { IO_TYPE_DEVICE = 3, IO_TYPE_FILE = 5 };

struct DEVICE_OBJECT {
  int16_t Type;                     // IO_TYPE_DEVICE
  DRIVER_OBJECT* DriverObject;      // its driver
  DEVICE_OBJECT* NextDevice;        // the next device of the same driver
  DEVICE_OBJECT* AttachedDevice;    // the device attached on top of this one, or null
  DEVICE_OBJECT* AttachedTo;        // the device this one is attached to, or null
  uint32_t Flags;                   // DO_*
  uint32_t Characteristics;
  void* DeviceExtension;            // zero-filled, of the size asked at creation
  uint32_t DeviceType;
  int8_t StackSize;                 // stack locations a request to it needs
  // The I/O manager's own.
  char16_t* Name;                   // "\Device\NAME" of a named device, else null
  std::atomic<int32_t> OpenCount;   // file objects open on it (exclusive devices: at most 1)
  std::atomic<int32_t> Busy;        // requests inside it now; it is freed only at 0
  void* Volume;                     // the volume of a file-system device, else null
};

struct FILE_OBJECT {
  int16_t Type;                     // IO_TYPE_FILE
  DEVICE_OBJECT* DeviceObject;      // the device it was opened on (the bottom of its stack)
  UNICODE_STRING FileName;          // relative to the volume, or to RelatedFileObject
  FILE_OBJECT* RelatedFileObject;   // the open file the name is relative to, or null
  void* FsContext;
  uint32_t Flags;
  // The I/O manager's own.
  std::atomic<int32_t> ReferenceCount;   // the handle's and every reference's
  char16_t* NameStorage;            // the buffer FileName was made with
};

using DRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using DRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);
using DRIVER_INITIALIZE = NTSTATUS (*)(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);
using IO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, void* context);

// The fast I/O table: calls a file system answers without a request. A
// size field, then 27 routines in this order; the I/O manager calls only
// the routines that lie within the size.
struct FAST_IO_DISPATCH {
  uint32_t SizeOfFastIoDispatch;
  bool (*FastIoCheckIfPossible)(FILE_OBJECT*, int64_t* fileOffset, uint32_t length, bool wait,
                                uint32_t lockKey, bool checkForRead, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  bool (*FastIoRead)(FILE_OBJECT*, int64_t* fileOffset, uint32_t length, bool wait, uint32_t lockKey,
                     void* buffer, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  bool (*FastIoWrite)(FILE_OBJECT*, int64_t* fileOffset, uint32_t length, bool wait, uint32_t lockKey,
                      void* buffer, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  bool (*FastIoQueryBasicInfo)(FILE_OBJECT*, bool wait, FILE_BASIC_INFORMATION*, IO_STATUS_BLOCK*,
                               DEVICE_OBJECT*);
  bool (*FastIoQueryStandardInfo)(FILE_OBJECT*, bool wait, FILE_STANDARD_INFORMATION*, IO_STATUS_BLOCK*,
                                  DEVICE_OBJECT*);
  bool (*FastIoLock)(FILE_OBJECT*, int64_t* fileOffset, int64_t* length, EPROCESS* process, uint32_t key,
                     bool failImmediately, bool exclusive, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  bool (*FastIoUnlockSingle)(FILE_OBJECT*, int64_t* fileOffset, int64_t* length, EPROCESS* process,
                             uint32_t key, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  bool (*FastIoUnlockAll)(FILE_OBJECT*, EPROCESS* process, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  bool (*FastIoUnlockAllByKey)(FILE_OBJECT*, void* processId, uint32_t key, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  bool (*FastIoDeviceControl)(FILE_OBJECT*, bool wait, void* input, uint32_t inputLength, void* output,
                              uint32_t outputLength, uint32_t code, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  void (*AcquireFileForNtCreateSection)(FILE_OBJECT*);
  void (*ReleaseFileForNtCreateSection)(FILE_OBJECT*);
  void (*FastIoDetachDevice)(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
  bool (*FastIoQueryNetworkOpenInfo)(FILE_OBJECT*, bool wait, FILE_NETWORK_OPEN_INFORMATION*,
                                     IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  NTSTATUS (*AcquireForModWrite)(FILE_OBJECT*, int64_t* endingOffset, ERESOURCE** toRelease, DEVICE_OBJECT*);
  bool (*MdlRead)(FILE_OBJECT*, int64_t* fileOffset, uint32_t length, uint32_t lockKey, MDL** chain,
                  IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  bool (*MdlReadComplete)(FILE_OBJECT*, MDL* chain, DEVICE_OBJECT*);
  bool (*PrepareMdlWrite)(FILE_OBJECT*, int64_t* fileOffset, uint32_t length, uint32_t lockKey, MDL** chain,
                          IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  bool (*MdlWriteComplete)(FILE_OBJECT*, int64_t* fileOffset, MDL* chain, DEVICE_OBJECT*);
  bool (*FastIoReadCompressed)(FILE_OBJECT*, int64_t* fileOffset, uint32_t length, uint32_t lockKey,
                               void* buffer, MDL** chain, IO_STATUS_BLOCK*, COMPRESSED_DATA_INFO*,
                               uint32_t infoLength, DEVICE_OBJECT*);
  bool (*FastIoWriteCompressed)(FILE_OBJECT*, int64_t* fileOffset, uint32_t length, uint32_t lockKey,
                                void* buffer, MDL** chain, IO_STATUS_BLOCK*, COMPRESSED_DATA_INFO*,
                                uint32_t infoLength, DEVICE_OBJECT*);
  bool (*MdlReadCompleteCompressed)(FILE_OBJECT*, MDL* chain, DEVICE_OBJECT*);
  bool (*MdlWriteCompleteCompressed)(FILE_OBJECT*, int64_t* fileOffset, MDL* chain, DEVICE_OBJECT*);
  bool (*FastIoQueryOpen)(IRP*, FILE_NETWORK_OPEN_INFORMATION*, DEVICE_OBJECT*);
  NTSTATUS (*ReleaseForModWrite)(FILE_OBJECT*, ERESOURCE* toRelease, DEVICE_OBJECT*);
  NTSTATUS (*AcquireForCcFlush)(FILE_OBJECT*, DEVICE_OBJECT*);
  NTSTATUS (*ReleaseForCcFlush)(FILE_OBJECT*, DEVICE_OBJECT*);
};
constexpr size_t kFastIoRoutines = 27;
static_assert(sizeof(FAST_IO_DISPATCH) == offsetof(FAST_IO_DISPATCH, FastIoCheckIfPossible) +
                                              kFastIoRoutines * sizeof(void*),
              "the size field and 27 routines");

// True when the table holds the routine at that offset (its size reaches
// past it) and the routine is there.
#define FAST_IO_HAS(table, routine)                                                      \
  ((table) && (table)->SizeOfFastIoDispatch >=                                           \
                  offsetof(FAST_IO_DISPATCH, routine) + sizeof(void*) && (table)->routine)

struct DRIVER_OBJECT {
  DEVICE_OBJECT* DeviceObject;                           // its devices, newest first
  FAST_IO_DISPATCH* FastIoDispatch;                      // or null
  DRIVER_UNLOAD DriverUnload;                            // or null
  DRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct IO_STACK_LOCATION {
  uint8_t MajorFunction;
  uint8_t MinorFunction;
  uint8_t Flags;
  uint8_t Control;          // SL_*
  union {
    struct {
      uint32_t Options;
      uint16_t FileAttributes;
      uint16_t ShareAccess;
    } Create;
    struct {
      uint32_t Length;
      uint32_t FileInformationClass;
    } QueryFile;
    struct {
      uint32_t Length;
      uint32_t FileInformationClass;
    } SetFile;
    struct {
      uint32_t OutputBufferLength;
      uint32_t InputBufferLength;
      uint32_t IoControlCode;
      void* Type3InputBuffer;
    } DeviceIoControl;
    struct {
      uint32_t Length;
      uint32_t Key;
      int64_t ByteOffset;
    } Read;
  } Parameters;
  DEVICE_OBJECT* DeviceObject;             // the device this location is for
  FILE_OBJECT* FileObject;
  IO_COMPLETION_ROUTINE CompletionRoutine; // called as the request completes past this location
  void* Context;
};

// Control bits of a stack location.
enum : uint8_t {
  SL_PENDING_RETURNED = 0x01,
  SL_INVOKE_ON_CANCEL = 0x20,
  SL_INVOKE_ON_SUCCESS = 0x40,
  SL_INVOKE_ON_ERROR = 0x80,
};

struct IRP {
  int16_t Type;
  IO_STATUS_BLOCK IoStatus;
  MDL* MdlAddress;                   // a direct transfer's buffer, or null
  struct {
    void* SystemBuffer;              // a buffered transfer's buffer, or null
  } AssociatedIrp;
  void* UserBuffer;                  // the caller's output buffer (transfer "neither")
  bool PendingReturned;
  bool Cancel;
  int8_t StackCount;                 // locations
  int8_t CurrentLocation;            // StackCount + 1 before the first call, then down to 1
  IO_STACK_LOCATION* Stack;          // StackCount locations; location n is Stack[n - 1]
  // The I/O manager's own.
  std::atomic<int32_t> Owners;       // the sender and the completion: the last one frees it
  std::atomic<bool> Completed;       // completion has gone past the top location
};

// ---------------------------------------------------------------------------
// The I/O manager's routines

// Creates a device of the driver; a name ("\Device\KvDrv") makes it
// reachable in the object namespace. The device starts with
// DO_DEVICE_INITIALIZING set and a stack size of 1.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, uint32_t extensionSize, UNICODE_STRING* name,
                        uint32_t deviceType, uint32_t characteristics, bool exclusive,
                        DEVICE_OBJECT** device);
// Removes the device from its driver and the namespace and frees it; a
// device still attached to another is detached first.
void IoDeleteDevice(DEVICE_OBJECT* device);
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target);
NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link);

// Attaches source on top of target's stack; returns the device it now sits
// on (the top of the stack before), or null when the attachment is refused
// (the file system below cannot report its requests).
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
// Detaches the device attached on top of target.
void IoDetachDevice(DEVICE_OBJECT* target);
// The top of the device stack that the file object's requests go to.
DEVICE_OBJECT* IoGetRelatedDeviceObject(FILE_OBJECT* file);
DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device);

// Requests.
IRP* IoAllocateIrp(int8_t stackSize);
void IoFreeIrp(IRP* irp);
IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp);
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp);
void IoSetNextIrpStackLocation(IRP* irp);
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void IoSkipCurrentIrpStackLocation(IRP* irp);
// Sets the routine that is called when the lower device completes the
// request, on success, error or cancel as asked.
void IoSetCompletionRoutine(IRP* irp, IO_COMPLETION_ROUTINE routine, void* context, bool onSuccess,
                            bool onError, bool onCancel);
void IoMarkIrpPending(IRP* irp);
// Passes the request to the device's driver (its next stack location).
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
// Completes the request: runs the completion routines from the current
// location up, as their invocation bits ask, until one asks for more
// processing.
void IoCompleteRequest(IRP* irp, int8_t priorityBoost);
constexpr int8_t IO_NO_INCREMENT = 0;

// ---------------------------------------------------------------------------
// Handles and references

struct OBJECT_ATTRIBUTES {
  UNICODE_STRING* ObjectName;
  uint32_t Attributes;       // OBJ_CASE_INSENSITIVE
};

// Opens a named object: "\DosDevices\X:\PATH" (the drive's volume and a
// file or directory of it), "\DosDevices\NAME" (a symbolic link) or
// "\Device\NAME". The create request goes down the device's stack.
NTSTATUS ZwCreateFile(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* status, int64_t* allocationSize, uint32_t fileAttributes,
                      uint32_t shareAccess, uint32_t disposition, uint32_t options, void* ea,
                      uint32_t eaLength);
NTSTATUS ZwClose(HANDLE handle);

enum KPROCESSOR_MODE : int { KernelMode = 0, UserMode = 1 };
struct OBJECT_TYPE;
extern OBJECT_TYPE* IoFileObjectType;

// The object behind a file handle, with a reference the caller drops with
// ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, uint32_t access, OBJECT_TYPE* type,
                                   KPROCESSOR_MODE mode, void** object, void* information);
void ObReferenceObject(void* object);
void ObDereferenceObject(void* object);
