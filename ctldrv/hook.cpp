// KvDrv's drives: the hook devices attached on top of the drives' file
// systems, and the requests that pass them.
//
// A hook device serves one file system; letters that lead to the same file
// system share it and a group number (LDriveMap), and hooking or unhooking
// one letter of a group does it for all. Every request on a hooked drive
// goes on to the file system at once: a create names the file (and keeps
// the opener's SID with the name), and a close or a query or set of
// information of a watched file records an event while recording is on.
//
// State: the drive tables LDriveDevices, LDriveMap, LDriveGroup (module
// state of hook.cpp). They are changed by HookDriveSet on the control
// device's thread and by KorvFastIoDetachDevice when a file system goes
// away, and read on those paths only; requests read only their device's
// extension.
#include <cstring>

#include "ctldrv/kvdrv.h"

constexpr int kDrives = 26;
constexpr size_t kRelatedDepthMax = 64;     // related file objects followed when naming
constexpr size_t kBuiltNameMax = 65536;     // a longer name is not built at all

static struct {
  DEVICE_OBJECT* LDriveDevices[kDrives];   // the hook device serving each letter, or null
  int32_t LDriveMap[kDrives];              // each letter's group, 0 before its first hook
  int32_t LDriveGroup;                     // the last group number given out
} gDrives;

void DriveTablesStart() { gDrives = {}; }

int32_t KorvIncrement(volatile int32_t* value) { return InterlockedIncrement(value); }

bool IsHookDevice(DEVICE_OBJECT* device) {
  if (!device) return false;
  for (DEVICE_OBJECT* d : gDrives.LDriveDevices)
    if (d == device) return true;
  return false;
}

void ForgetHookDevice(DEVICE_OBJECT* device) {
  for (int n = 0; n < kDrives; n++)
    if (gDrives.LDriveDevices[n] == device) {
      gDrives.LDriveDevices[n] = nullptr;
      gDrives.LDriveMap[n] = 0;
    }
}

// ---------------------------------------------------------------------------
// Hooking

static int DriveNumber(int letter) {
  char c = ToUpper((char)letter);
  return (c >= 'A' && c <= 'Z') ? c - 'A' : -1;
}

bool HookDrive(int letter, DRIVER_OBJECT* driver) {
  int n = DriveNumber(letter);
  if (n < 0) return false;
  if (gDrives.LDriveDevices[n]) return true;

  char16_t root[] = u"\\DosDevices\\A:\\";
  root[12] = (char16_t)(u'A' + n);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, root);
  OBJECT_ATTRIBUTES attributes{&name, OBJ_CASE_INSENSITIVE};
  IO_STATUS_BLOCK iosb;
  HANDLE handle = nullptr;
  NTSTATUS status = ZwCreateFile(&handle, SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE, nullptr, 0);
  if (!NT_SUCCESS(status)) return false;
  void* object = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, &object, nullptr))) {
    ZwClose(handle);
    return false;
  }
  DEVICE_OBJECT* lower = IoGetRelatedDeviceObject((FILE_OBJECT*)object);
  ObDereferenceObject(object);
  if (!lower) {
    ZwClose(handle);
    return false;
  }
  // Another letter of the same file system is hooked already.
  for (int m = 0; m < kDrives; m++) {
    if (gDrives.LDriveDevices[m] != lower) continue;
    ZwClose(handle);
    gDrives.LDriveDevices[n] = lower;
    gDrives.LDriveMap[n] = gDrives.LDriveMap[m];
    return true;
  }
  DEVICE_OBJECT* hook = nullptr;
  status = IoCreateDevice(driver, sizeof(HookExtension), nullptr, lower->DeviceType, 0, false, &hook);
  if (!NT_SUCCESS(status)) {
    ZwClose(handle);
    return false;
  }
  hook->Flags &= ~DO_DEVICE_INITIALIZING;
  HookExtension* extension = (HookExtension*)hook->DeviceExtension;
  extension->DriveLetter = (uint32_t)('A' + n);
  extension->LowerDevice = IoAttachDeviceToDeviceStack(hook, lower);
  if (!extension->LowerDevice) {
    IoDeleteDevice(hook);
    ZwClose(handle);
    return false;
  }
  if (gDrives.LDriveMap[n] == 0) gDrives.LDriveMap[n] = ++gDrives.LDriveGroup;
  ZwClose(handle);
  gDrives.LDriveDevices[n] = hook;
  return true;
}

bool UnhookDrive(int letter) {
  int n = DriveNumber(letter);
  if (n < 0) return true;
  DEVICE_OBJECT* hook = gDrives.LDriveDevices[n];
  if (!hook) return true;
  HookExtension* extension = (HookExtension*)hook->DeviceExtension;
  IoDetachDevice(extension->LowerDevice);
  IoDeleteDevice(hook);
  gDrives.LDriveDevices[n] = nullptr;
  return true;
}

uint32_t HookDriveSet(uint32_t mask, DRIVER_OBJECT* driver) {
  // Bits 26 to 31 name no letter; left in, they would be answered as hooked.
  mask &= (1u << kDrives) - 1;
  for (int n = 0; n < kDrives; n++) {
    uint32_t bit = 1u << n;
    int32_t group = gDrives.LDriveMap[n];
    if (mask & bit) {
      if (!HookDrive('A' + n, driver)) {
        mask &= ~bit;
        continue;
      }
      // The other letters of its group share the hook, asked for or not.
      group = gDrives.LDriveMap[n];
      for (int m = 0; m < kDrives; m++)
        if (m != n && group && gDrives.LDriveMap[m] == group && !gDrives.LDriveDevices[m]) {
          gDrives.LDriveDevices[m] = gDrives.LDriveDevices[n];
          mask |= 1u << m;
        }
    } else {
      UnhookDrive('A' + n);
      // The hook is gone for the whole group.
      for (int m = 0; m < kDrives; m++)
        if (m != n && group && gDrives.LDriveMap[m] == group && gDrives.LDriveDevices[m]) {
          gDrives.LDriveDevices[m] = nullptr;
          mask &= ~(1u << m);
        }
    }
  }
  return mask;
}

// ---------------------------------------------------------------------------
// Names

// Writes the drive's "%C: TEXT" name.
static void DriveText(char* name, uint32_t letter, const char* text) {
  std::memset(name, 0, kEventNameSize);
  name[0] = (char)letter;
  name[1] = ':';
  std::strncpy(name + 2, text, kEventNameMax - 2);
}

// Converts a file object's name into place; false when its name cannot be
// read (which a kernel sees as an access fault).
static bool PutName(char* at, size_t room, const UNICODE_STRING& from) {
  ANSI_STRING to{0, (uint16_t)(room > 65535 ? 65535 : room), at};
  return NT_SUCCESS(RtlUnicodeStringToAnsiString(&to, &from, false)) && to.Length == from.Length / 2;
}

static bool NameReadable(const UNICODE_STRING& s) {
  return !(s.Length & 1) && s.Length <= s.MaximumLength && (s.Length == 0 || s.Buffer);
}

// Builds the full name of an open file: "%C:", then the names of the
// related file objects from the farthest in, each followed by "\", then
// the file's own name. False when a name cannot be read, the chain of
// related objects does not end, or the result would be absurdly long.
// The result may be longer than a record holds; the caller cuts it.
static bool BuildName(FILE_OBJECT* file, uint32_t letter, char* out, size_t outSize) {
  const UNICODE_STRING& own = file->FileName;
  if (!NameReadable(own)) return false;
  size_t ownLength = own.Length / 2;
  bool relative = ownLength == 0 || own.Buffer[0] != u'\\';
  size_t total = ownLength + 2;
  size_t depth = 0;
  if (relative) {
    for (FILE_OBJECT* r = file->RelatedFileObject; r; r = r->RelatedFileObject) {
      if (++depth > kRelatedDepthMax || !NameReadable(r->FileName)) return false;
      total += r->FileName.Length / 2 + 1;
    }
  }
  if (total >= kBuiltNameMax) return false;
  char* built = (char*)ExAllocatePool(PagedPool, total + 1);
  if (!built) return false;
  built[0] = (char)letter;
  built[1] = ':';
  size_t at = total - ownLength;
  bool ok = PutName(built + at, ownLength + 1, own);
  if (relative) {
    for (FILE_OBJECT* r = file->RelatedFileObject; ok && r; r = r->RelatedFileObject) {
      size_t length = r->FileName.Length / 2;
      built[--at] = '\\';
      at -= length;
      ok = PutName(built + at, length, r->FileName);   // no room for a terminator: none is written
    }
  }
  built[total] = 0;
  if (ok) {
    size_t n = total;
    // "C:\\NAME" (a relative name against the root) loses one "\".
    if (n > 3 && built[2] == '\\' && built[3] == '\\') {
      std::memmove(built + 2, built + 3, n - 2);
      n--;
    }
    // "C:\D:\NAME": the name carried its own drive prefix.
    if (n > 5 && built[4] == ':' && built[5] == '\\') {
      std::memmove(built, built + 3, n - 2);
      n -= 3;
    }
    // A record holds 299 characters: a longer name is cut there.
    std::memset(out, 0, outSize);
    std::memcpy(out, built, n < outSize - 1 ? n : outSize - 1);
  }
  ExFreePool(built);
  return ok;
}

void KorvGetFullPath(FILE_OBJECT* file, HookExtension* extension, char* name, SidInfo* sid) {
  if (!Recording()) return;
  if (file && HashLookup(file, name, sid)) return;
  uint32_t letter = extension->DriveLetter;
  if (!file || file->FileName.Length == 0) {
    DriveText(name, letter, " DASD");   // a direct open of the volume
    return;
  }
  if (!BuildName(file, letter, name, kEventNameSize)) {
    DriveText(name, letter, " ???");
    return;
  }
  HashInsert(file, name, *sid);
}

// ---------------------------------------------------------------------------
// Requests

NTSTATUS KorvHookRoutine(DEVICE_OBJECT* device, IRP* irp) {
  HookExtension* extension = (HookExtension*)device->DeviceExtension;
  int32_t sequence = KorvIncrement(&Kv.Sequence);
  IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
  FILE_OBJECT* file = s->FileObject;
  char name[kEventNameSize] = {};
  SidInfo sid{nullptr, 0};
  switch (s->MajorFunction) {
    case IRP_MJ_CREATE:
      // A new file object may have the address of one gone before.
      KorvFreeHashEntry(file);
      if (Recording()) {
        SidInfo opener;
        GetOurObjectName(&opener);
        KorvGetFullPath(file, extension, name, &opener);
        ExFreePool(opener.Sid);
      }
      break;
    case IRP_MJ_CLOSE:
      if (Recording()) {
        KorvGetFullPath(file, extension, name, &sid);
        if (ApplyNameFilter(name)) UpdateStore(name, sid.Sid, sid.Length);
      }
      KorvFreeHashEntry(file);
      break;
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
      if (Recording()) {
        KorvGetFullPath(file, extension, name, &sid);
        if (ApplyNameFilter(name)) UpdateStore(name, sid.Sid, sid.Length);
      }
      break;
    default:
      break;
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  KIRQL irql;
  KeAcquireSpinLock(&Kv.CountMutex, &irql);
  if (!Kv.UnloadInProgress) {
    Kv.OutstandingIRPCount++;
    IoSetCompletionRoutine(irp, KorvHookDone, (void*)(intptr_t)sequence, true, true, true);
  }
  KeReleaseSpinLock(&Kv.CountMutex, irql);
  return IoCallDriver(extension->LowerDevice, irp);
}

NTSTATUS KorvHookDone(DEVICE_OBJECT*, IRP* irp, void*) {
  KIRQL irql;
  KeAcquireSpinLock(&Kv.CountMutex, &irql);
  Kv.OutstandingIRPCount--;
  KeReleaseSpinLock(&Kv.CountMutex, irql);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return irp->IoStatus.Status;
}
