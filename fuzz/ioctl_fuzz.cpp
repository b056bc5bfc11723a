// Fuzz target: KvDrv's control device under a sequence of control requests
// with arbitrary codes, buffers and sizes, mixed with files opened and
// closed on the hooked drives (so that there are events to read) and with
// reopens of the control device.
//
// Each input loads the driver afresh and opens \\.\KvDrv; every request
// goes through device I/O control as the driver host sends the service's
// requests (fast I/O first, then a request), in this process. The input
// and output buffers are allocated at exactly the sizes asked for, so that
// AddressSanitizer catches a read or write past either, and the output
// starts filled with a pattern.
//
// Beyond crashes, what the driver promises is checked after every step:
// - the status is the one its code and buffer sizes call for;
// - the transfer size is never larger than the output buffer, nothing is
//   written past it, and a refused request transfers nothing and changes
//   nothing (flags, filter definition, open file name, hooks, pool);
// - a hook reports exactly the drives whose file system it sits on;
// - a read of events returns whole records, zero-padded names of the
//   drives, SIDs short enough to have been captured;
// - the open file name is the input's first 299 characters at most;
// - closing the control device empties the store, and a second open while
//   it is open is refused;
// and after the last step, unloading the driver leaves no pool memory and
// no device on any drive.
//
// Input: harness.h's IoctlStep form.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/ioctl.h"
#include "common/le.h"
#include "ctldrv/kvdrv.h"
#include "fuzz/harness.h"
#include "platform/kernel_host.h"

namespace {

constexpr uint8_t kPattern = 0xA5;        // the output buffer's bytes before a request
constexpr char kDrives[] = {'A', 'C'};    // the fuzz machine's drives

[[noreturn]] void Fail(const char* what, uint32_t code) {
  std::fprintf(stderr, "ioctl_fuzz: %s (code 0x%08x)\n", what, code);
  __builtin_trap();
}

// What a refused request must leave as it was.
struct DriverState {
  uint8_t filterOn;
  uint8_t guiActive;
  uint8_t unloadInProgress;
  FilterDefinition filterDef;
  char openFile[kEventNameSize];
  DEVICE_OBJECT* top[sizeof kDrives];   // the top of each drive's stack
  int64_t pool;                         // pool blocks outstanding
};

DriverState Snapshot() {
  DriverState s{};
  s.filterOn = Kv.FilterOn.load();
  s.guiActive = Kv.GUIActive.load();
  s.unloadInProgress = Kv.UnloadInProgress;
  s.filterDef = Kv.FilterDef;
  CopyOpenFileName(s.openFile);
  for (size_t i = 0; i < sizeof kDrives; i++) s.top[i] = IoGetAttachedDevice(KernelDriveVolume(kDrives[i]));
  s.pool = KernelPoolOutstanding();
  return s;
}

bool SameState(const DriverState& a, const DriverState& b) {
  return a.filterOn == b.filterOn && a.guiActive == b.guiActive && a.unloadInProgress == b.unloadInProgress &&
         std::memcmp(&a.filterDef, &b.filterDef, sizeof a.filterDef) == 0 &&
         std::memcmp(a.openFile, b.openFile, sizeof a.openFile) == 0 &&
         std::memcmp(a.top, b.top, sizeof a.top) == 0 && a.pool == b.pool;
}

// The status the driver answers a code and buffer sizes with.
NTSTATUS ExpectedStatus(uint32_t code, uint32_t inLength, uint32_t outLength) {
  switch (code) {
    case IOCTL_KORV_HOOK_DRIVES:
      return inLength == 4 && outLength >= 4 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case IOCTL_KORV_READ_EVENTS:
      return outLength >= kStoreRecordBytes ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case IOCTL_KORV_CLEAR_STORE:
    case IOCTL_KORV_PREPARE_UNLOAD:
    case IOCTL_KORV_FILTER_OFF:
    case IOCTL_KORV_FILTER_ON:
    case IOCTL_KORV_RESET_FILTER:
    case IOCTL_KORV_SET_OPEN_FILE:
    case IOCTL_KORV_CLEAR_OPEN_FILE:
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

// A hook's answer names exactly the letters whose file system has one of
// the driver's hook devices on top, and only letters asked for.
void CheckHookMask(uint32_t asked, uint32_t answered) {
  for (int n = 0; n < 32; n++) {
    const uint32_t bit = 1u << n;
    DEVICE_OBJECT* volume = n < 26 ? KernelDriveVolume((char)('A' + n)) : nullptr;
    const bool hooked = volume && IsHookDevice(IoGetAttachedDevice(volume));
    if (((answered & bit) != 0) != hooked) Fail("the hook mask does not name the drives hooked", IOCTL_KORV_HOOK_DRIVES);
    if (hooked && !(asked & bit)) Fail("a drive not asked for was hooked", IOCTL_KORV_HOOK_DRIVES);
  }
}

// The records of one read: whole, names of a drive zero-padded through
// the field's next-to-last byte, SIDs shorter than the capture's limit.
void CheckEvents(const uint8_t* out, uint32_t size) {
  if (size > kStoreRecordBytes) Fail("a read of events larger than a block", IOCTL_KORV_READ_EVENTS);
  uint32_t at = 0;
  while (at < size) {
    if (size - at < kEventHeaderSize) Fail("a record's header cut off", IOCTL_KORV_READ_EVENTS);
    const uint32_t sid = GetU32(out + at);
    if (sid >= kSidLengthLimit || sid > size - at - kEventHeaderSize) Fail("a record's SID cut off", IOCTL_KORV_READ_EVENTS);
    const char* name = (const char*)out + at + 4;
    const size_t n = strnlen(name, kEventNameMax);
    if (n < 2 || name[1] != ':' || (name[0] != 'A' && name[0] != 'C')) Fail("a record names no drive", IOCTL_KORV_READ_EVENTS);
    for (size_t i = n; i < kEventNameMax; i++)
      if (name[i] != 0) Fail("a record's name is not zero-padded", IOCTL_KORV_READ_EVENTS);
    at += kEventHeaderSize + sid;
  }
}

struct Run {
  DRIVER_OBJECT* driver;   // the driver loaded for this input
  FILE_OBJECT* control;    // its control device, open
};

void Control(Run& run, const IoctlStep& s) {
  // Exactly the sizes asked for; no buffer at all for a size of 0, as the
  // service sends it.
  std::unique_ptr<uint8_t[]> in(s.inLength ? new uint8_t[s.inLength]() : nullptr);
  std::unique_ptr<uint8_t[]> out(s.outLength ? new uint8_t[s.outLength] : nullptr);
  if (!s.input.empty()) std::memcpy(in.get(), s.input.data(), s.input.size());
  if (s.outLength) std::memset(out.get(), kPattern, s.outLength);

  const DriverState before = Snapshot();
  uint32_t returned = 0xFFFFFFFFu;
  const NTSTATUS status =
      KernelDeviceIoControl(run.control, s.code, in.get(), s.inLength, out.get(), s.outLength, &returned);
  if (status != ExpectedStatus(s.code, s.inLength, s.outLength)) Fail("an unexpected status", s.code);
  if (returned > s.outLength) Fail("more bytes returned than the output buffer holds", s.code);
  for (uint32_t i = returned; i < s.outLength; i++)
    if (out[i] != kPattern) Fail("output written past the bytes returned", s.code);
  if (!NT_SUCCESS(status)) {
    if (returned != 0) Fail("a refused request returned bytes", s.code);
    if (!SameState(before, Snapshot())) Fail("a refused request changed the driver", s.code);
    return;
  }

  switch (s.code) {
    case IOCTL_KORV_HOOK_DRIVES:
      if (returned != 4) Fail("a hook's answer is not 4 bytes", s.code);
      CheckHookMask(GetU32(in.get()), GetU32(out.get()));
      break;
    case IOCTL_KORV_READ_EVENTS:
      CheckEvents(out.get(), returned);
      break;
    case IOCTL_KORV_PREPARE_UNLOAD:
      break;
    default:
      if (returned != 0) Fail("bytes returned by a code that has no output", s.code);
      break;
  }
  switch (s.code) {
    case IOCTL_KORV_FILTER_ON:
    case IOCTL_KORV_FILTER_OFF:
      if (Kv.FilterOn.load() != (s.code == IOCTL_KORV_FILTER_ON)) Fail("the filter flag is not as asked", s.code);
      break;
    case IOCTL_KORV_SET_OPEN_FILE:
    case IOCTL_KORV_CLEAR_OPEN_FILE: {
      size_t n = 0;
      if (s.code == IOCTL_KORV_SET_OPEN_FILE)
        while (n < s.inLength && n < kEventNameMax && in[n]) n++;
      char name[kEventNameSize];
      CopyOpenFileName(name);
      if (strnlen(name, kEventNameSize) != n || (n && std::memcmp(name, in.get(), n) != 0))
        Fail("the open file's name is not the input's", s.code);
      break;
    }
    default:
      break;
  }
}

void FileOpenedAndClosed(const IoctlStep& s) {
  DEVICE_OBJECT* volume = KernelDriveVolume(s.drive);
  if (!volume) Fail("a drive of the machine has no volume", 0);
  KernelRequester who;
  who.processUid = 1000 + s.user;
  FILE_OBJECT* f = nullptr;
  const std::string name = "\\" + s.name;
  if (!NT_SUCCESS(KernelCreateFile(volume, name.c_str(), nullptr, who, &f)) || !f) return;
  KernelFileRequest(f, IRP_MJ_QUERY_INFORMATION, FileBasicInformation, who);
  KernelCloseFile(f, who);
}

void Reopen(Run& run) {
  FILE_OBJECT* second = nullptr;
  if (KernelOpenDevice("\\\\.\\KvDrv", &second) != STATUS_ACCESS_DENIED || second)
    Fail("a second open of the exclusive control device was not refused", 0);
  KernelCloseDevice(run.control);
  run.control = nullptr;
  if (KernelOpenDevice("\\\\.\\KvDrv", &run.control) != STATUS_SUCCESS || !run.control)
    Fail("the control device cannot be opened again", 0);
  // The close emptied the store.
  std::unique_ptr<uint8_t[]> out(new uint8_t[kStoreRecordBytes]);
  uint32_t returned = 1;
  if (KernelDeviceIoControl(run.control, IOCTL_KORV_READ_EVENTS, nullptr, 0, out.get(), kStoreRecordBytes,
                            &returned) != STATUS_SUCCESS || returned != 0)
    Fail("events outlived the close of the control device", IOCTL_KORV_READ_EVENTS);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSetUp();
  const std::vector<IoctlStep> steps = DecodeIoctlSteps(data, size);
  Run run{};
  if (KernelLoadDriver(DriverEntry, "KvDrv", &run.driver) != STATUS_SUCCESS ||
      KernelOpenDevice("\\\\.\\KvDrv", &run.control) != STATUS_SUCCESS)
    Fail("the driver does not load", 0);
  for (const IoctlStep& s : steps) {
    if (s.poolFaultAfter >= 0) KernelPoolFail(s.poolFaultAfter, 1);
    switch (s.kind) {
      case kIoctlControl: Control(run, s); break;
      case kIoctlFile: FileOpenedAndClosed(s); break;
      case kIoctlReopen: Reopen(run); break;
    }
    KernelPoolFail(0, 0);
  }
  KernelCloseDevice(run.control);
  KernelUnloadDriver(run.driver);
  if (KernelPoolOutstanding() != 0) Fail("the driver's pool memory outlived its unload", 0);
  for (char d : kDrives)
    if (IoGetAttachedDevice(KernelDriveVolume(d)) != KernelDriveVolume(d)) Fail("a device left on a drive", 0);
  return 0;
}
