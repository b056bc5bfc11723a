// KvDrv's load and unload, its control device \Device\KvDrv (the link
// \DosDevices\KvDrv, opened by the service as \\.\KvDrv) with its control
// codes, and the capture of the requesting user's SID.
//
// The control device is exclusive: one handle at a time, the service's.
// Its codes are carried out by KorvIoctl, from the fast I/O device control
// routine (the usual path) or from a device control request.
//
// State: the driver-wide globals Kv and KvOpenFileName with its sequence
// count (module state of device.cpp). Control codes run on the thread that
// serves the control device; requests of any thread read the flags and
// KvOpenFileName.
#include <cstring>

#include "common/ioctl.h"
#include "ctldrv/kvdrv.h"

KvDrvGlobals Kv;

// The file the service is reading now: its events are not recorded. Read
// by requests of any thread without a lock: a writer makes the count odd
// while it writes, and a reader copies until it saw one even count on
// both sides of its copy.
static struct {
  std::atomic<uint32_t> sequence;                      // odd while being written
  std::atomic<char> text[kEventNameSize];              // KvOpenFileName, zero-terminated
} KvOpenFileName;

static void SetOpenFileName(const char* name, size_t length) {
  if (length > kEventNameMax) length = kEventNameMax;
  KvOpenFileName.sequence.fetch_add(1, std::memory_order_acq_rel);
  for (size_t i = 0; i < kEventNameSize; i++)
    KvOpenFileName.text[i].store(i < length ? name[i] : 0, std::memory_order_relaxed);
  KvOpenFileName.sequence.fetch_add(1, std::memory_order_release);
}

void CopyOpenFileName(char* out) {
  for (;;) {
    uint32_t before = KvOpenFileName.sequence.load(std::memory_order_acquire);
    if (before & 1) continue;
    for (size_t i = 0; i < kEventNameSize; i++) out[i] = KvOpenFileName.text[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (KvOpenFileName.sequence.load(std::memory_order_relaxed) == before) break;
  }
  out[kEventNameMax] = 0;
}

// ---------------------------------------------------------------------------
// Control codes

struct IoctlCall {
  const uint8_t* in;          // input bytes, or null
  uint32_t inLength;
  uint8_t* out;               // output buffer, or null
  uint32_t outLength;
  uintptr_t* information;     // the transfer size
};

static NTSTATUS HookDrives(IoctlCall& c) {
  if (c.inLength != 4 || c.outLength < 4 || !c.in || !c.out) return STATUS_INVALID_PARAMETER;
  uint32_t mask = (uint32_t)c.in[0] | (uint32_t)c.in[1] << 8 | (uint32_t)c.in[2] << 16 | (uint32_t)c.in[3] << 24;
  mask = HookDriveSet(mask, Kv.Driver);
  for (int i = 0; i < 4; i++) c.out[i] = (uint8_t)(mask >> (8 * i));
  *c.information = 4;
  return STATUS_SUCCESS;
}

static NTSTATUS ClearStore(IoctlCall&) {
  StoreClear();
  return STATUS_SUCCESS;
}

static NTSTATUS ReadEvents(IoctlCall& c) {
  if (c.outLength < kStoreRecordBytes || !c.out) return STATUS_INVALID_PARAMETER;
  *c.information = StoreReadEvents(c.out);
  return STATUS_SUCCESS;
}

static NTSTATUS PrepareUnload(IoctlCall& c) {
  KIRQL irql;
  KeAcquireSpinLock(&Kv.CountMutex, &irql);
  int32_t outstanding = Kv.OutstandingIRPCount;
  if (outstanding == 0) Kv.UnloadInProgress = 1;
  KeReleaseSpinLock(&Kv.CountMutex, irql);
  *c.information = (uintptr_t)(outstanding > 0 ? outstanding : 0);
  if (outstanding == 0) HookDriveSet(0, Kv.Driver);
  return STATUS_SUCCESS;
}

static NTSTATUS FilterOff(IoctlCall&) {
  Kv.FilterOn = 0;
  return STATUS_SUCCESS;
}

static NTSTATUS FilterOnCode(IoctlCall&) {
  Kv.FilterOn = 1;
  return STATUS_SUCCESS;
}

static NTSTATUS ResetFilter(IoctlCall&) {
  FilterDefinition& f = Kv.FilterDef;
  f = FilterDefinition{};
  std::strcpy(f.ProcessPattern, "*");
  std::strcpy(f.PathPattern, "*.*");
  f.ExcludePattern[0] = 0;
  f.Enabled = f.Exclude = 0;
  return STATUS_SUCCESS;
}

// The name need not be terminated within the input: at most its bytes,
// and at most 299 characters, are taken.
static NTSTATUS SetOpenFile(IoctlCall& c) {
  size_t n = 0;
  while (c.in && n < c.inLength && n < kEventNameMax && c.in[n]) n++;
  SetOpenFileName((const char*)c.in, n);
  return STATUS_SUCCESS;
}

static NTSTATUS ClearOpenFile(IoctlCall&) {
  SetOpenFileName("", 0);
  return STATUS_SUCCESS;
}

// The control codes and what each does. Buffer checks are the routines'
// own; an unknown code is refused with STATUS_INVALID_DEVICE_REQUEST (the
// buffered code of function 2 too: only the untransferred one reads
// events).
static const struct {
  uint32_t code;
  NTSTATUS (*routine)(IoctlCall& call);
} kIoctls[] = {
    {IOCTL_KORV_HOOK_DRIVES, HookDrives},      {IOCTL_KORV_CLEAR_STORE, ClearStore},
    {IOCTL_KORV_READ_EVENTS, ReadEvents},      {IOCTL_KORV_PREPARE_UNLOAD, PrepareUnload},
    {IOCTL_KORV_FILTER_OFF, FilterOff},        {IOCTL_KORV_FILTER_ON, FilterOnCode},
    {IOCTL_KORV_RESET_FILTER, ResetFilter},    {IOCTL_KORV_SET_OPEN_FILE, SetOpenFile},
    {IOCTL_KORV_CLEAR_OPEN_FILE, ClearOpenFile},
};
static_assert(sizeof kIoctls / sizeof kIoctls[0] == 9, "nine control codes");

NTSTATUS KorvIoctl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                   uintptr_t* information) {
  *information = 0;
  IoctlCall call{(const uint8_t*)in, in ? inLength : 0, (uint8_t*)out, out ? outLength : 0, information};
  for (const auto& row : kIoctls)
    if (row.code == code) return row.routine(call);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// ---------------------------------------------------------------------------
// Requests

NTSTATUS KorvDeviceRoutine(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MajorFunction) {
    case IRP_MJ_CREATE: {
      __atomic_store_n(const_cast<int32_t*>(&Kv.Sequence), 0, __ATOMIC_SEQ_CST);
      // The count never wraps to 0, which would stop recording for good.
      uint8_t active = Kv.GUIActive.load();
      while (active < 255 && !Kv.GUIActive.compare_exchange_weak(active, (uint8_t)(active + 1))) {
      }
      break;
    }
    case IRP_MJ_CLOSE:
      KorvResetStore();
      break;
    case IRP_MJ_DEVICE_CONTROL: {
      void* out = irp->MdlAddress ? MmGetSystemAddressForMdl(irp->MdlAddress) : irp->AssociatedIrp.SystemBuffer;
      uintptr_t information = 0;
      irp->IoStatus.Status = KorvIoctl(s->Parameters.DeviceIoControl.IoControlCode, irp->AssociatedIrp.SystemBuffer,
                                       s->Parameters.DeviceIoControl.InputBufferLength, out,
                                       s->Parameters.DeviceIoControl.OutputBufferLength, &information);
      irp->IoStatus.Information = information;
      break;
    }
    default:
      break;
  }
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS KorvDispatch(DEVICE_OBJECT* device, IRP* irp) {
  if (device == Kv.GUIDevice) return KorvDeviceRoutine(device, irp);
  return KorvHookRoutine(device, irp);
}

// ---------------------------------------------------------------------------
// The requesting user's SID

// Takes the user SID from an open token into pool memory; false when the
// token gives none that is valid and shorter than kSidLengthLimit.
static bool CopyTokenSid(HANDLE token, SidInfo* info) {
  alignas(8) uint8_t buffer[100];
  uint32_t returned = 0;
  if (!NT_SUCCESS(ZwQueryInformationToken(token, TokenUser, buffer, sizeof buffer, &returned))) return false;
  TOKEN_USER user;
  std::memcpy(&user, buffer, sizeof user);
  // The SID lies in the buffer after the TOKEN_USER: no byte of it is read
  // from outside.
  const uint8_t* sid = (const uint8_t*)user.User.Sid;
  if (sid < buffer + sizeof user || sid + 8 > buffer + sizeof buffer) return false;
  if (!RtlValidSid((const SID*)sid)) return false;
  uint32_t length = RtlLengthSid((const SID*)sid);
  if (length == 0 || length >= kSidLengthLimit || sid + length > buffer + sizeof buffer) return false;
  uint8_t* copy = (uint8_t*)ExAllocatePool(NonPagedPool, length + 1);
  if (!copy) return false;
  std::memcpy(copy, sid, length);
  info->Sid = (SID*)copy;
  info->Length = length;
  return true;
}

void GetOurObjectName(SidInfo* info) {
  *info = SidInfo{nullptr, 0};
  HANDLE token = nullptr;
  if (NT_SUCCESS(ZwOpenThreadToken(NtCurrentThread(), TOKEN_ALL_ACCESS, true, &token))) {
    bool got = CopyTokenSid(token, info);
    ZwClose(token);
    if (got) return;
  }
  if (NT_SUCCESS(ZwOpenProcessToken(NtCurrentProcess(), TOKEN_ALL_ACCESS, &token))) {
    CopyTokenSid(token, info);
    ZwClose(token);
  }
}

// ---------------------------------------------------------------------------
// Load and unload

static char16_t kDeviceName[] = u"\\Device\\KvDrv";
static char16_t kLinkName[] = u"\\DosDevices\\KvDrv";

// The request types the driver sees; the others keep the system's default.
static const uint8_t kDispatched[] = {
    IRP_MJ_CREATE,         IRP_MJ_CLOSE,           IRP_MJ_READ,
    IRP_MJ_WRITE,          IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION,
    IRP_MJ_QUERY_EA,       IRP_MJ_SET_EA,          IRP_MJ_FLUSH_BUFFERS,
    IRP_MJ_QUERY_VOLUME_INFORMATION, IRP_MJ_SET_VOLUME_INFORMATION, IRP_MJ_DIRECTORY_CONTROL,
    IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MJ_DEVICE_CONTROL, IRP_MJ_SHUTDOWN,
    IRP_MJ_LOCK_CONTROL,   IRP_MJ_CLEANUP,         IRP_MJ_QUERY_SECURITY,
    IRP_MJ_SET_SECURITY,
};
static_assert(sizeof kDispatched == 19, "the nineteen request types of the driver");

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  // The fast I/O table of systems before NT 4.0 ends after the detach
  // routine.
  uint32_t build = 0;
  PsGetVersion(nullptr, nullptr, &build, nullptr);
  FastIOHook.SizeOfFastIoDispatch = build < 1381 ? (uint32_t)offsetof(FAST_IO_DISPATCH, FastIoQueryNetworkOpenInfo)
                                                 : (uint32_t)sizeof(FAST_IO_DISPATCH);

  Kv.Driver = driver;
  Kv.FilterOn = 0;
  Kv.GUIActive = 1;
  Kv.Sequence = 0;
  Kv.OutstandingIRPCount = 0;
  Kv.UnloadInProgress = 0;
  Kv.FilterDef = FilterDefinition{};
  SetOpenFileName("", 0);

  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, kDeviceName);
  RtlInitUnicodeString(&link, kLinkName);
  NTSTATUS status = IoCreateDevice(driver, 0, &name, kKvDrvDeviceType, 0, true, &Kv.GUIDevice);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(&link, &name);
  for (uint8_t major : kDispatched) driver->MajorFunction[major] = KorvDispatch;
  driver->DriverUnload = KorvUnload;
  driver->FastIoDispatch = &FastIOHook;
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(Kv.GUIDevice);
    Kv.GUIDevice = nullptr;
    return status;
  }
  DriveTablesStart();
  HashStart();
  KeInitializeSpinLock(&Kv.CountMutex);
  if (!StoreStart()) {
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(Kv.GUIDevice);
    Kv.GUIDevice = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// Drives still hooked are unhooked first, so that no file system is left
// with a device on top that is gone.
void KorvUnload(DRIVER_OBJECT* driver) {
  HookDriveSet(0, driver);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, kLinkName);
  IoDeleteSymbolicLink(&link);
  // Hook devices first, the control device last.
  for (DEVICE_OBJECT* d = driver->DeviceObject; d;) {
    DEVICE_OBJECT* next = d->NextDevice;
    if (d != Kv.GUIDevice) IoDeleteDevice(d);
    d = next;
  }
  IoDeleteDevice(Kv.GUIDevice);
  Kv.GUIDevice = nullptr;
  KorvHashCleanup();
  KorvFreeStore();
}
