// KvDrv's fast I/O table: the calls a file system answers without a
// request. On a hook device every call goes on unchanged to the routine of
// the same place in the table of the file system below (with that device);
// when the file system has no such routine, the call answers "not handled"
// (false) or STATUS_NOT_SUPPORTED. Fast calls record no events: only
// requests do.
//
// Exceptions: device control on the control device is its control-code
// handler; the section acquire and release calls find the hook device as
// the top of the file's stack; the detach call on a hook device means the
// file system is going away; compressed reads are never passed on (false
// makes the system fall back to a read request).
//
// State: the table FastIOHook, whose size field DriverEntry sets. Any
// thread.
#include "common/ioctl.h"
#include "ctldrv/kvdrv.h"

// The device below a hook device, or null for any other device.
static DEVICE_OBJECT* LowerOf(DEVICE_OBJECT* device) {
  if (!device || device == Kv.GUIDevice || device->DriverObject != Kv.Driver || !device->DeviceExtension)
    return nullptr;
  return ((HookExtension*)device->DeviceExtension)->LowerDevice;
}

// The lower file system's routine at the place of `field`, when its table
// reaches that far and has one; *lower gets the device to give it.
template <typename Routine>
static Routine LowerRoutine(DEVICE_OBJECT* device, Routine FAST_IO_DISPATCH::*field, DEVICE_OBJECT** lower) {
  *lower = LowerOf(device);
  if (!*lower) return nullptr;
  FAST_IO_DISPATCH* table = (*lower)->DriverObject->FastIoDispatch;
  if (!table) return nullptr;
  size_t at = (size_t)((const char*)&(table->*field) - (const char*)table);
  if (table->SizeOfFastIoDispatch < at + sizeof(void*)) return nullptr;
  return table->*field;
}

static bool KorvFastIoCheckifPossible(FILE_OBJECT* f, int64_t* offset, uint32_t length, bool wait, uint32_t key,
                                      bool forRead, IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoCheckIfPossible, &lower);
  return r ? r(f, offset, length, wait, key, forRead, st, lower) : false;
}

static bool KorvFastIoRead(FILE_OBJECT* f, int64_t* offset, uint32_t length, bool wait, uint32_t key, void* buffer,
                           IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoRead, &lower);
  return r ? r(f, offset, length, wait, key, buffer, st, lower) : false;
}

static bool KorvFastIoWrite(FILE_OBJECT* f, int64_t* offset, uint32_t length, bool wait, uint32_t key, void* buffer,
                            IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoWrite, &lower);
  return r ? r(f, offset, length, wait, key, buffer, st, lower) : false;
}

static bool KorvFastIoQueryBasicInfo(FILE_OBJECT* f, bool wait, FILE_BASIC_INFORMATION* info, IO_STATUS_BLOCK* st,
                                     DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoQueryBasicInfo, &lower);
  return r ? r(f, wait, info, st, lower) : false;
}

static bool KorvFastIoQueryStandardInfo(FILE_OBJECT* f, bool wait, FILE_STANDARD_INFORMATION* info,
                                        IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoQueryStandardInfo, &lower);
  return r ? r(f, wait, info, st, lower) : false;
}

static bool KorvFastIoLock(FILE_OBJECT* f, int64_t* offset, int64_t* length, EPROCESS* process, uint32_t key,
                           bool failImmediately, bool exclusive, IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoLock, &lower);
  return r ? r(f, offset, length, process, key, failImmediately, exclusive, st, lower) : false;
}

static bool KorvFastIoUnlockSingle(FILE_OBJECT* f, int64_t* offset, int64_t* length, EPROCESS* process,
                                   uint32_t key, IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoUnlockSingle, &lower);
  return r ? r(f, offset, length, process, key, st, lower) : false;
}

static bool KorvFastIoUnlockAll(FILE_OBJECT* f, EPROCESS* process, IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoUnlockAll, &lower);
  return r ? r(f, process, st, lower) : false;
}

static bool KorvFastIoUnlockAllByKey(FILE_OBJECT* f, void* process, uint32_t key, IO_STATUS_BLOCK* st,
                                     DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoUnlockAllByKey, &lower);
  return r ? r(f, process, key, st, lower) : false;
}

// On the control device: the control codes. False only for a read of
// events refused for its buffer size, so that the call comes again as a
// request (which refuses it the same way).
static bool KorvFastIoDeviceControl(FILE_OBJECT* f, bool wait, void* in, uint32_t inLength, void* out,
                                    uint32_t outLength, uint32_t code, IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  if (d && d == Kv.GUIDevice) {
    st->Status = STATUS_SUCCESS;
    st->Information = 0;
    uintptr_t information = 0;
    NTSTATUS status = KorvIoctl(code, in, inLength, out, outLength, &information);
    if (code == IOCTL_KORV_READ_EVENTS && status == STATUS_INVALID_PARAMETER) return false;
    st->Status = status;
    st->Information = information;
    return true;
  }
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoDeviceControl, &lower);
  return r ? r(f, wait, in, inLength, out, outLength, code, st, lower) : false;
}

static void KorvFastIoAcquireFile(FILE_OBJECT* f) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(IoGetRelatedDeviceObject(f), &FAST_IO_DISPATCH::AcquireFileForNtCreateSection, &lower);
  if (r) r(f);
}

static void KorvFastIoReleaseFile(FILE_OBJECT* f) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(IoGetRelatedDeviceObject(f), &FAST_IO_DISPATCH::ReleaseFileForNtCreateSection, &lower);
  if (r) r(f);
}

// The file system below a hook device goes away: the hook device goes with
// it, and the letters it served are unhooked.
static void KorvFastIoDetachDevice(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  if (IsHookDevice(source)) {
    IoDetachDevice(target);
    ForgetHookDevice(source);
    IoDeleteDevice(source);
    return;
  }
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(source, &FAST_IO_DISPATCH::FastIoDetachDevice, &lower);
  if (r) r(lower, target);
}

static bool KorvFastIoQueryNetworkOpenInfo(FILE_OBJECT* f, bool wait, FILE_NETWORK_OPEN_INFORMATION* info,
                                           IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoQueryNetworkOpenInfo, &lower);
  return r ? r(f, wait, info, st, lower) : false;
}

static NTSTATUS KorvFastIoAcquireForModWrite(FILE_OBJECT* f, int64_t* ending, ERESOURCE** toRelease,
                                             DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::AcquireForModWrite, &lower);
  return r ? r(f, ending, toRelease, lower) : STATUS_NOT_SUPPORTED;
}

static bool KorvFastIoMdlRead(FILE_OBJECT* f, int64_t* offset, uint32_t length, uint32_t key, MDL** chain,
                              IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::MdlRead, &lower);
  return r ? r(f, offset, length, key, chain, st, lower) : false;
}

static bool KorvFastIoMdlReadComplete(FILE_OBJECT* f, MDL* chain, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::MdlReadComplete, &lower);
  return r ? r(f, chain, lower) : false;
}

static bool KorvFastIoPrepareMdlWrite(FILE_OBJECT* f, int64_t* offset, uint32_t length, uint32_t key, MDL** chain,
                                      IO_STATUS_BLOCK* st, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::PrepareMdlWrite, &lower);
  return r ? r(f, offset, length, key, chain, st, lower) : false;
}

static bool KorvFastIoMdlWriteComplete(FILE_OBJECT* f, int64_t* offset, MDL* chain, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::MdlWriteComplete, &lower);
  return r ? r(f, offset, chain, lower) : false;
}

// Never passed on: "not handled" is always a safe answer, and the system
// then reads through a request.
static bool KorvFastIoReadCompressed(FILE_OBJECT*, int64_t*, uint32_t, uint32_t, void*, MDL**, IO_STATUS_BLOCK*,
                                     COMPRESSED_DATA_INFO*, uint32_t, DEVICE_OBJECT*) {
  return false;
}

static bool KorvFastIoWriteCompressed(FILE_OBJECT* f, int64_t* offset, uint32_t length, uint32_t key, void* buffer,
                                      MDL** chain, IO_STATUS_BLOCK* st, COMPRESSED_DATA_INFO* info,
                                      uint32_t infoLength, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoWriteCompressed, &lower);
  return r ? r(f, offset, length, key, buffer, chain, st, info, infoLength, lower) : false;
}

static bool KorvFastIoMdlReadCompleteCompressed(FILE_OBJECT* f, MDL* chain, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::MdlReadCompleteCompressed, &lower);
  return r ? r(f, chain, lower) : false;
}

static bool KorvFastIoMdlWriteCompleteCompressed(FILE_OBJECT* f, int64_t* offset, MDL* chain, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::MdlWriteCompleteCompressed, &lower);
  return r ? r(f, offset, chain, lower) : false;
}

// The request's location is handed on as the lower device's for the call,
// and given back afterwards.
static bool KorvFastIoQueryOpen(IRP* irp, FILE_NETWORK_OPEN_INFORMATION* info, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::FastIoQueryOpen, &lower);
  if (!r || !IoGetNextIrpStackLocation(irp)) return false;
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = lower;
  bool answered = r(irp, info, lower);
  IoSkipCurrentIrpStackLocation(irp);
  return answered;
}

static NTSTATUS KorvFastIoReleaseForModWrite(FILE_OBJECT* f, ERESOURCE* toRelease, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::ReleaseForModWrite, &lower);
  return r ? r(f, toRelease, lower) : STATUS_NOT_SUPPORTED;
}

static NTSTATUS KorvFastIoAcquireForCcFlush(FILE_OBJECT* f, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::AcquireForCcFlush, &lower);
  return r ? r(f, lower) : STATUS_NOT_SUPPORTED;
}

static NTSTATUS KorvFastIoReleaseForCcFlush(FILE_OBJECT* f, DEVICE_OBJECT* d) {
  DEVICE_OBJECT* lower;
  auto r = LowerRoutine(d, &FAST_IO_DISPATCH::ReleaseForCcFlush, &lower);
  return r ? r(f, lower) : STATUS_NOT_SUPPORTED;
}

// The table given to the system: the size field (set at load: the whole
// table, or up to the detach routine on systems before build 1381), then
// the 27 routines in the system's order.
FAST_IO_DISPATCH FastIOHook = {
    sizeof(FAST_IO_DISPATCH),
    KorvFastIoCheckifPossible,
    KorvFastIoRead,
    KorvFastIoWrite,
    KorvFastIoQueryBasicInfo,
    KorvFastIoQueryStandardInfo,
    KorvFastIoLock,
    KorvFastIoUnlockSingle,
    KorvFastIoUnlockAll,
    KorvFastIoUnlockAllByKey,
    KorvFastIoDeviceControl,
    KorvFastIoAcquireFile,
    KorvFastIoReleaseFile,
    KorvFastIoDetachDevice,
    KorvFastIoQueryNetworkOpenInfo,
    KorvFastIoAcquireForModWrite,
    KorvFastIoMdlRead,
    KorvFastIoMdlReadComplete,
    KorvFastIoPrepareMdlWrite,
    KorvFastIoMdlWriteComplete,
    KorvFastIoReadCompressed,
    KorvFastIoWriteCompressed,
    KorvFastIoMdlReadCompleteCompressed,
    KorvFastIoMdlWriteCompleteCompressed,
    KorvFastIoQueryOpen,
    KorvFastIoReleaseForModWrite,
    KorvFastIoAcquireForCcFlush,
    KorvFastIoReleaseForCcFlush,
};
