// The I/O manager and object manager of the kernel layer: drivers,
// devices, the object namespace, device stacks, requests, file objects and
// handles, and the file systems of the drives' host directories. See
// kernel.h and kernel_host.h.
//
// Device stacks change (attach, detach, delete) on the thread of a driver's
// control request while requests travel them on other threads. The stack
// pointers are changed and followed under gIo.stackLock; a request holds
// the device it was sent to busy (DEVICE_OBJECT::Busy), and a device being
// deleted is freed only once no request is inside it.
//
// State: the namespace (named devices, symbolic links), the volumes, the
// host file system's driver and its held requests, the volume watcher
// (module state gIo, guarded by gIo.lock); the stack pointers of devices
// (guarded by gIo.stackLock). Any thread.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/kernel_host.h"
#include "platform/kernel_internal.h"
#include "platform/machine.h"

// A volume: the file-system device of one host directory.
struct Volume {
  DEVICE_OBJECT* device;     // its file-system device
  std::string directory;     // the directory, as the host resolves it
  // Lookups in KernelDriveVolume match dev, ino and the resolved directory text together, so two
  // letters whose host directories resolve to the same real path share one volume and one device.
  dev_t dev;                 // its identity: two letters of one directory
  ino_t ino;                 //   lead to one volume
  // Set on the first attachment only when a watcher was installed then, and cleared on the last
  // detachment; unwatch is called only for a volume with this set.
  bool watched;              // the watcher watches it (a device is attached)
};

// A symbolic link of the namespace.
struct SymbolicLink {
  std::u16string link;       // "\DosDevices\KvDrv"
  std::u16string target;     // "\Device\KvDrv"
};

// The two mutexes are never held at once in this file: a routine that needs both takes one,
// releases it, then takes the other, and the watcher's callbacks run with neither held.
static struct {
  std::mutex lock;                       // guards everything below but the stacks
  std::mutex stackLock;                  // guards AttachedDevice and AttachedTo of every device
  std::vector<DEVICE_OBJECT*> named;     // devices with a name
  std::vector<SymbolicLink> links;       // symbolic links
  std::vector<Volume*> volumes;          // the volumes made so far
  DRIVER_OBJECT* hostFs;                 // the host file system's driver, made with the first volume
  FAST_IO_DISPATCH hostFsFastIo;         // its fast I/O table
  const VolumeWatcher* watcher;          // the request source, or null
  void* watcherContext;                  // handed to the watcher
  FileSystemBehaviour behaviour;         // what the file system does with requests
  std::vector<IRP*> held;                // requests the file system holds
} gIo;

OBJECT_TYPE* IoFileObjectType = (OBJECT_TYPE*)&gIo;   // a distinct address, never read

// Widens byte by byte with no UTF-8 decoding: each byte becomes the unit of the same value, so
// "C:" gives u"C:"; a null pointer gives an empty text.
static std::u16string Wide(const char* s) {
  std::u16string w;
  for (; s && *s; s++) w.push_back((char16_t)(unsigned char)*s);
  return w;
}

// Length is in bytes, so Length 6 gives three units; a missing buffer or an odd length gives an
// empty text, which IoCreateDevice takes as no name and symbolic links as an invalid one.
static std::u16string TextOf(const UNICODE_STRING* s) {
  if (!s || !s->Buffer || (s->Length & 1)) return std::u16string();
  return std::u16string(s->Buffer, s->Length / 2);
}

static bool SameText(const std::u16string& a, const std::u16string& b) {
  return KernelTextEqual(a.data(), a.size(), b.data(), b.size());
}

// On a match *rest is the index where the remainder begins: "\DosDevices\KvDrv" against
// "\DosDevices\" sets 12; on no match *rest is left untouched.
static bool StartsWith(const std::u16string& s, const char16_t* prefix, size_t* rest) {
  size_t n = KernelTextLength(prefix);
  if (s.size() < n || !KernelTextEqual(s.data(), n, prefix, n)) return false;
  *rest = n;
  return true;
}

// ---------------------------------------------------------------------------
// Drivers' default and devices

static NTSTATUS InvalidDeviceRequest(DEVICE_OBJECT*, IRP* irp) {
  // Completing here, not just returning, lets completion routines above still run and drops the
  // completion's ownership of the request.
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

static DRIVER_OBJECT* NewDriverObject() {
  DRIVER_OBJECT* d = new (std::nothrow) DRIVER_OBJECT{};
  if (!d) return nullptr;
  // Every slot gets the default, so a driver that fills only some entries still answers the rest
  // with STATUS_INVALID_DEVICE_REQUEST.
  for (DRIVER_DISPATCH& f : d->MajorFunction) f = InvalidDeviceRequest;
  return d;
}

// The caller holds gIo.lock; names compare with ASCII letters folded, so "\Device\KVDRV" finds
// "\Device\KvDrv".
static DEVICE_OBJECT* FindNamedLocked(const std::u16string& name) {
  for (DEVICE_OBJECT* d : gIo.named)
    if (SameText(d->Name, name)) return d;
  return nullptr;
}

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, uint32_t extensionSize, UNICODE_STRING* name,
                        uint32_t deviceType, uint32_t characteristics, bool exclusive,
                        DEVICE_OBJECT** device) {
  if (!driver || !device) return STATUS_INVALID_PARAMETER;
  *device = nullptr;
  std::u16string n = TextOf(name);
  std::lock_guard<std::mutex> g(gIo.lock);
  // The check and the registration happen under one hold of gIo.lock, so two creators cannot both
  // register one name; an empty or unreadable name makes an unnamed device and skips the check.
  if (!n.empty() && FindNamedLocked(n)) return STATUS_OBJECT_NAME_COLLISION;
  DEVICE_OBJECT* d = new (std::nothrow) DEVICE_OBJECT{};
  void* extension = extensionSize ? std::calloc(1, extensionSize) : nullptr;
  char16_t* copy = nullptr;
  if (!n.empty()) {
    // One unit more than the text, zero-filled, so Name is terminated as its conversion to a
    // u16string in FindNamedLocked needs.
    copy = (char16_t*)std::calloc(n.size() + 1, sizeof(char16_t));
    if (copy) std::memcpy(copy, n.data(), n.size() * sizeof(char16_t));
  }
  // Any failed allocation frees all three (deleting or freeing null does nothing) and leaves
  // *device null.
  if (!d || (extensionSize && !extension) || (!n.empty() && !copy)) {
    delete d;
    std::free(extension);
    std::free(copy);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  d->Type = IO_TYPE_DEVICE;
  d->DriverObject = driver;
  d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0u);
  d->Characteristics = characteristics;
  d->DeviceExtension = extension;
  d->DeviceType = deviceType;
  d->StackSize = 1;
  d->Name = copy;
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  if (copy) gIo.named.push_back(d);
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* d) {
  if (!d) return;
  // A device still attached is taken off its stack first, so that nothing
  // points at freed memory.
  DEVICE_OBJECT* below;
  {
    std::lock_guard<std::mutex> s(gIo.stackLock);
    // Read under stackLock, which is released before IoDetachDevice because that routine takes
    // stackLock itself and may call the watcher.
    below = d->AttachedTo;
  }
  // IoDetachDevice removes whatever sits directly above `below`, which is d, and joins any device
  // above d down onto `below`.
  if (below) IoDetachDevice(below);
  {
    std::lock_guard<std::mutex> s(gIo.stackLock);
    // For an attached d the detach has already cleared this; it matters for a device at the bottom
    // of a stack, whose upper device is left with nothing below it.
    if (d->AttachedDevice) d->AttachedDevice->AttachedTo = nullptr;
    d->AttachedDevice = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(gIo.lock);
    gIo.named.erase(std::remove(gIo.named.begin(), gIo.named.end(), d), gIo.named.end());
    // Walks the driver's list through the address of each link field, so unlinking the head and a
    // later device are one step; a device not in the list leaves it unchanged.
    DEVICE_OBJECT** p = &d->DriverObject->DeviceObject;
    while (*p && *p != d) p = &(*p)->NextDevice;
    if (*p) *p = d->NextDevice;
  }
  // Requests that reached the device before it left its stack finish first.
  while (d->Busy.load() > 0) usleep(100);
  // Reached only once Busy is zero, polled every 100 microseconds; AcquireTop and IoCallDriver
  // count the requests inside.
  std::free(d->DeviceExtension);
  std::free(d->Name);
  delete d;
}

NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target) {
  std::u16string l = TextOf(link), t = TextOf(target);
  // The target is not looked up here but each time FindDevice follows the link, so a link may name
  // a device created later.
  if (l.empty() || t.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> g(gIo.lock);
  for (const SymbolicLink& s : gIo.links)
    if (SameText(s.link, l)) return STATUS_OBJECT_NAME_COLLISION;
  gIo.links.push_back(SymbolicLink{l, t});
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link) {
  std::u16string l = TextOf(link);
  std::lock_guard<std::mutex> g(gIo.lock);
  for (size_t i = 0; i < gIo.links.size(); i++)
    if (SameText(gIo.links[i].link, l)) {
      gIo.links.erase(gIo.links.begin() + (long)i);
      return STATUS_SUCCESS;
    }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Device stacks

static DEVICE_OBJECT* TopLocked(DEVICE_OBJECT* d) {
  while (d && d->AttachedDevice) d = d->AttachedDevice;
  return d;
}

static DEVICE_OBJECT* BottomLocked(DEVICE_OBJECT* d) {
  while (d && d->AttachedTo) d = d->AttachedTo;
  return d;
}

DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* d) {
  std::lock_guard<std::mutex> s(gIo.stackLock);
  return TopLocked(d);
}

DEVICE_OBJECT* IoGetRelatedDeviceObject(FILE_OBJECT* f) {
  // The file object records the bottom device, so its requests start at the stack's current top,
  // including filters attached after the open.
  if (!f || f->Type != IO_TYPE_FILE) return nullptr;
  return IoGetAttachedDevice(f->DeviceObject);
}

// The top of a stack, held busy until ReleaseDevice: it cannot be freed
// while the caller sends it a request.
static DEVICE_OBJECT* AcquireTop(DEVICE_OBJECT* d) {
  // Busy rises under the lock that IoDetachDevice takes to unlink, so a device being deleted is
  // either already off the stack and not found, or counted before IoDeleteDevice starts waiting.
  std::lock_guard<std::mutex> s(gIo.stackLock);
  DEVICE_OBJECT* top = TopLocked(d);
  if (top) top->Busy++;
  return top;
}

static void ReleaseDevice(DEVICE_OBJECT* d) {
  if (d) d->Busy--;
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  if (!source || !target) return nullptr;
  DEVICE_OBJECT* bottom;
  bool first;
  {
    std::lock_guard<std::mutex> s(gIo.stackLock);
    // The bottom is found even when target sits mid-stack; `first` is true only when nothing is
    // attached to that bottom yet.
    bottom = BottomLocked(target);
    first = bottom->AttachedDevice == nullptr;
  }
  // The first device on a volume: its file system's requests must reach
  // the stack from now on, or the attachment is refused.
  Volume* v = (Volume*)bottom->Volume;
  if (v && first) {
    const VolumeWatcher* w;
    void* context;
    {
      std::lock_guard<std::mutex> g(gIo.lock);
      w = gIo.watcher;
      context = gIo.watcherContext;
    }
    // Neither lock is held while the watcher runs; a refusal returns null with the stack
    // unchanged.
    if (w && !w->watch(context, bottom, v->directory.c_str())) return nullptr;
    v->watched = w != nullptr;
  }
  std::lock_guard<std::mutex> s(gIo.stackLock);
  // The top is found again under the lock, so source goes onto whatever top the stack has now.
  DEVICE_OBJECT* top = TopLocked(target);
  top->AttachedDevice = source;
  source->AttachedTo = top;
  // One more location than the device below: a volume (1) with two filters gives them 2 and 3, so
  // a request allocated with the top's StackSize has a location for each device.
  source->StackSize = (int8_t)(top->StackSize + 1);
  return top;
}

// Removes the device directly above target and joins the one above it to target: for volume V with
// filters A then B, IoDetachDevice(V) leaves B on V.
void IoDetachDevice(DEVICE_OBJECT* target) {
  if (!target) return;
  DEVICE_OBJECT* bottom;
  bool last;
  {
    std::lock_guard<std::mutex> s(gIo.stackLock);
    DEVICE_OBJECT* a = target->AttachedDevice;
    if (!a) return;
    target->AttachedDevice = a->AttachedDevice;
    if (a->AttachedDevice) a->AttachedDevice->AttachedTo = target;
    a->AttachedDevice = a->AttachedTo = nullptr;
    bottom = BottomLocked(target);
    // `last` is true once nothing remains above the bottom, when the volume stops being watched.
    last = bottom->AttachedDevice == nullptr;
  }
  Volume* v = (Volume*)bottom->Volume;
  if (v && last && v->watched) {
    const VolumeWatcher* w;
    void* context;
    {
      std::lock_guard<std::mutex> g(gIo.lock);
      w = gIo.watcher;
      context = gIo.watcherContext;
    }
    // Cleared before unwatch, which runs outside both locks.
    v->watched = false;
    if (w) w->unwatch(context, bottom, v->directory.c_str());
  }
}

void KernelSetVolumeWatcher(const VolumeWatcher* watcher, void* context) {
  // The new watcher matters only at later first attachments and last detachments; a volume already
  // watched is unwatched through whichever watcher is installed when it loses its last device.
  std::lock_guard<std::mutex> g(gIo.lock);
  gIo.watcher = watcher;
  gIo.watcherContext = context;
}

// ---------------------------------------------------------------------------
// Requests

IRP* IoAllocateIrp(int8_t stackSize) {
  if (stackSize < 1) return nullptr;
  IRP* irp = new (std::nothrow) IRP{};
  IO_STACK_LOCATION* stack = new (std::nothrow) IO_STACK_LOCATION[(size_t)stackSize]{};
  if (!irp || !stack) {
    delete irp;
    delete[] stack;
    return nullptr;
  }
  irp->Type = 6;
  irp->StackCount = stackSize;
  // Location n is Stack[n - 1]; starting at StackCount + 1 there is no current location and the
  // next is the top entry: with size 2, CurrentLocation is 3 and the sender fills Stack[1], which
  // IoCallDriver makes current.
  irp->CurrentLocation = (int8_t)(stackSize + 1);
  irp->Stack = stack;
  // One owner: a request a driver allocates and sends itself is freed when completion passes its
  // top, unless a routine returns STATUS_MORE_PROCESSING_REQUIRED; SendRequest raises this to 2.
  irp->Owners = 1;
  return irp;
}

void IoFreeIrp(IRP* irp) {
  if (!irp) return;
  delete[] irp->Stack;
  delete irp;
}

// Drops one owner; the last one frees the request and the I/O manager's
// buffers.
static void ReleaseIrp(IRP* irp) {
  // fetch_sub returns the count before the decrement, so only the owner that took it from 1 to 0
  // frees; the MDL is just a description of the caller's buffer.
  if (irp->Owners.fetch_sub(1) != 1) return;
  std::free(irp->AssociatedIrp.SystemBuffer);
  delete irp->MdlAddress;
  IoFreeIrp(irp);
}

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) {
  // Valid locations are 1 to StackCount; a request not yet sent, or completed past its top, has
  // none.
  if (irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) return nullptr;
  return &irp->Stack[irp->CurrentLocation - 1];
}

IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
  // At location 1 there is no next one, so the bottom driver cannot set a completion routine or
  // copy its location down.
  if (irp->CurrentLocation < 2 || irp->CurrentLocation > irp->StackCount + 1) return nullptr;
  return &irp->Stack[irp->CurrentLocation - 2];
}

void IoSetNextIrpStackLocation(IRP* irp) { irp->CurrentLocation--; }

// Undoes the move IoCallDriver makes next, so the lower driver gets this same location with its
// parameters and completion routine.
void IoSkipCurrentIrpStackLocation(IRP* irp) { irp->CurrentLocation++; }

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  IO_STACK_LOCATION* cur = IoGetCurrentIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  if (!cur || !next) return;
  next->MajorFunction = cur->MajorFunction;
  next->MinorFunction = cur->MinorFunction;
  next->Flags = cur->Flags;
  // Routine, context and Control are cleared so the lower location does not run this location's
  // routine again; the driver sets its own afterwards with IoSetCompletionRoutine.
  next->Control = 0;
  next->Parameters = cur->Parameters;
  next->DeviceObject = cur->DeviceObject;
  next->FileObject = cur->FileObject;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
}

void IoSetCompletionRoutine(IRP* irp, IO_COMPLETION_ROUTINE routine, void* context, bool onSuccess,
                            bool onError, bool onCancel) {
  // Stored in the lower driver's location: IoCompleteRequest calls it after moving up past that
  // location, passing the device of the location above, the driver that set it.
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  if (!next) return;
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (onError) next->Control |= SL_INVOKE_ON_ERROR;
  if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

void IoMarkIrpPending(IRP* irp) {
  if (IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp)) s->Control |= SL_PENDING_RETURNED;
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  if (!device || !irp) return STATUS_INVALID_PARAMETER;
  // A request with no location left for this device cannot go on; it is
  // completed here as refused.
  if (irp->CurrentLocation <= 1) {
    // At location 1 the request is at Stack[0]; moving down again would go below the array.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The location the sender filled becomes current; recording the device there gives completion
  // routines above their own device.
  IoSetNextIrpStackLocation(irp);
  IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
  s->DeviceObject = device;
  // A code beyond the table uses the last slot, so 0x30 goes through slot 0x1b instead of reading
  // past the array.
  uint8_t major = std::min<uint8_t>(s->MajorFunction, IRP_MJ_MAXIMUM_FUNCTION);
  DRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[major];
  // Busy covers only the dispatch call; a request the driver pends no longer keeps this device
  // busy once it returns.
  device->Busy++;
  NTSTATUS status = dispatch ? dispatch(device, irp) : InvalidDeviceRequest(device, irp);
  device->Busy--;
  return status;
}

void IoCompleteRequest(IRP* irp, int8_t) {
  NTSTATUS status = irp->IoStatus.Status;
  for (;;) {
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    if (!s) break;
    irp->PendingReturned = (s->Control & SL_PENDING_RETURNED) != 0;
    IO_COMPLETION_ROUTINE routine = s->CompletionRoutine;
    void* context = s->Context;
    uint8_t control = s->Control;
    // Moved up before the routine runs, so inside it the current location belongs to the driver
    // that set it.
    irp->CurrentLocation++;
    IO_STACK_LOCATION* upper = IoGetCurrentIrpStackLocation(irp);
    // Read again each round because an earlier routine may have changed it.
    status = irp->IoStatus.Status;
    // A cancelled request runs routines that asked for cancel whatever its status; otherwise
    // success or error decides.
    bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                              (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // The walk stops here: the request is neither marked completed nor released, and the
      // routine's driver must complete or free it.
      if (routine(upper ? upper->DeviceObject : nullptr, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
        return;
    } else if (irp->PendingReturned && upper) {
      IoMarkIrpPending(irp);
    }
  }
  irp->Completed = true;
  ReleaseIrp(irp);
}

// Sends a request the I/O manager built to the top of a stack, for its
// sender: the sender and the completion each own it, and the sender's
// part is dropped by FinishRequest.
static NTSTATUS SendRequest(DEVICE_OBJECT* top, IRP* irp) {
  // Whichever order: completed at once, the completion drops to 1 and FinishRequest frees; held by
  // the file system, FinishRequest drops to 1 and KernelCompleteHeldRequests frees later.
  irp->Owners = 2;
  return IoCallDriver(top, irp);
}

static void FinishRequest(IRP* irp) { ReleaseIrp(irp); }

// ---------------------------------------------------------------------------
// File objects and handles

static FILE_OBJECT* NewFileObject(DEVICE_OBJECT* device, const std::u16string& name, FILE_OBJECT* related) {
  FILE_OBJECT* f = new (std::nothrow) FILE_OBJECT{};
  if (!f) return nullptr;
  char16_t* storage = (char16_t*)std::calloc(name.size() + 1, sizeof(char16_t));
  // The name must fit a UNICODE_STRING: 32766 units give MaximumLength 65534 bytes, while 32767
  // would need 65536, past uint16_t.
  if (!storage || name.size() > 32766) {
    std::free(storage);
    delete f;
    return nullptr;
  }
  std::memcpy(storage, name.data(), name.size() * sizeof(char16_t));
  f->Type = IO_TYPE_FILE;
  f->DeviceObject = device;
  f->FileName = UNICODE_STRING{(uint16_t)(name.size() * 2), (uint16_t)(name.size() * 2 + 2), storage};
  f->RelatedFileObject = related;
  f->NameStorage = storage;
  f->ReferenceCount = 1;
  // The related file stays alive while this name is relative to it; FreeFileObject drops the
  // reference.
  if (related) related->ReferenceCount++;
  return f;
}

static void FreeFileObject(FILE_OBJECT* f) {
  // No request is sent for f; the related file is dereferenced only after f is gone, and that may
  // send the related file's own close.
  FILE_OBJECT* related = f->RelatedFileObject;
  std::free(f->NameStorage);
  f->Type = 0;
  delete f;
  if (related) ObDereferenceObject(related);
}

// A request of one type for a file object, built and sent down its stack
// on behalf of `who`.
static NTSTATUS FileRequest(FILE_OBJECT* f, uint8_t major, uint32_t infoClass, const KernelRequester* who) {
  // The requester stays current for the whole send, so a driver opening the thread's or process's
  // token in its dispatch sees `who`.
  RequesterScope scope(who);
  DEVICE_OBJECT* top = AcquireTop(f->DeviceObject);
  if (!top) return STATUS_NO_SUCH_DEVICE;
  IRP* irp = IoAllocateIrp(top->StackSize);
  if (!irp) {
    ReleaseDevice(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The next location is the one IoCallDriver makes current for the top device.
  IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
  s->MajorFunction = major;
  s->FileObject = f;
  // QueryFile and SetFile share one layout, so this field serves both types.
  if (major == IRP_MJ_QUERY_INFORMATION || major == IRP_MJ_SET_INFORMATION)
    s->Parameters.QueryFile.FileInformationClass = infoClass;
  NTSTATUS status = SendRequest(top, irp);
  ReleaseDevice(top);
  // STATUS_PENDING is returned as is, IoStatus not being final; otherwise the completed status
  // counts, not the dispatch return value.
  if (status != STATUS_PENDING) status = irp->IoStatus.Status;
  // Drops the sender's ownership; the request must not be read after this.
  FinishRequest(irp);
  return status;
}

void ObReferenceObject(void* object) {
  FILE_OBJECT* f = (FILE_OBJECT*)object;
  if (f && f->Type == IO_TYPE_FILE) f->ReferenceCount++;
}

void ObDereferenceObject(void* object) {
  FILE_OBJECT* f = (FILE_OBJECT*)object;
  if (!f || f->Type != IO_TYPE_FILE) return;
  if (f->ReferenceCount.fetch_sub(1) != 1) return;
  // The last reference: the close request, then the object goes.
  FileRequest(f, IRP_MJ_CLOSE, 0, KernelCurrentRequester());
  // The close goes as the thread's current requester; the open count falls only with the last
  // reference, not at cleanup.
  if (f->DeviceObject) f->DeviceObject->OpenCount--;
  FreeFileObject(f);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, uint32_t, OBJECT_TYPE* type, KPROCESSOR_MODE, void** object,
                                   void*) {
  KernelHandle* h = (KernelHandle*)handle;
  if (!object) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  if (!h || h->kind != kHandleFile) return STATUS_INVALID_HANDLE;
  if (type && type != IoFileObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  // The caller gets its own reference, so the object outlives ZwClose of the handle until
  // ObDereferenceObject.
  ObReferenceObject(h->file);
  *object = h->file;
  return STATUS_SUCCESS;
}

// Sends the create request of a new file object and counts the open; on
// failure the object is released without a close.
static NTSTATUS OpenFileObject(FILE_OBJECT* f, const KernelRequester* who) {
  DEVICE_OBJECT* device = f->DeviceObject;
  // An exclusive device with an open file refuses the create without sending it, and the new
  // object is freed.
  if ((device->Flags & DO_EXCLUSIVE) && device->OpenCount.load() > 0) {
    FreeFileObject(f);
    return STATUS_ACCESS_DENIED;
  }
  NTSTATUS status = FileRequest(f, IRP_MJ_CREATE, 0, who);
  // A create held by the file system counts as opened; other failures free the object with no
  // close.
  if (!NT_SUCCESS(status) && status != STATUS_PENDING) {
    FreeFileObject(f);
    return status;
  }
  device->OpenCount++;
  return STATUS_SUCCESS;
}

// The last handle: cleanup, then the handle's reference (the last one, or
// the close comes when the others are dropped).
static void CloseFileObject(FILE_OBJECT* f, const KernelRequester* who) {
  // The scope spans both requests: ObDereferenceObject sends the close with
  // KernelCurrentRequester(), which is `who` only inside this scope.
  RequesterScope scope(who);
  FileRequest(f, IRP_MJ_CLEANUP, 0, who);
  ObDereferenceObject(f);
}

// ---------------------------------------------------------------------------
// The host file system

// Completes a request as the file system behaves now.
static NTSTATUS HostFsDispatch(DEVICE_OBJECT*, IRP* irp) {
  FileSystemBehaviour b;
  {
    // Reading the behaviour and queuing under one hold of the lock means
    // KernelCompleteHeldRequests finds every request reported pending.
    std::lock_guard<std::mutex> g(gIo.lock);
    b = gIo.behaviour;
    if (b.pend) {
      // Marks the file system's location, so the pending state is carried up when the request is
      // completed later.
      IoMarkIrpPending(irp);
      gIo.held.push_back(irp);
    }
  }
  if (b.pend) return STATUS_PENDING;
  irp->IoStatus.Status = b.status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return b.status;
}

// The host path of an open file named from its volume's root.
static std::string HostPathOf(FILE_OBJECT* f) {
  Volume* v = f && f->DeviceObject ? (Volume*)f->DeviceObject->Volume : nullptr;
  // Only files named from the volume's root have a host path; an empty path makes the fast
  // routines answer false.
  if (!v || f->RelatedFileObject) return std::string();
  std::string path = v->directory;
  for (size_t i = 0; i < f->FileName.Length / 2u; i++) {
    char16_t c = f->FileName.Buffer[i];
    // Backslashes become slashes and units from 256 up become "?": "\GAMES\PLAY.EXE" on a volume
    // at /srv/c becomes "/srv/c/GAMES/PLAY.EXE".
    path.push_back(c == u'\\' ? '/' : (char)(c < 256 ? c : '?'));
  }
  return path;
}

static bool HostFsQueryBasic(FILE_OBJECT* f, bool, FILE_BASIC_INFORMATION* info, IO_STATUS_BLOCK* status,
                             DEVICE_OBJECT*) {
  struct stat st;
  std::string path = HostPathOf(f);
  // False when the path is unknown or lstat (of a link itself, not its target) fails, so the
  // caller falls back to a request.
  if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
  // 100-ns units since 1601.
  auto nt = [](const struct timespec& t) {
    // 11644473600 seconds separate 1601 from 1970: tv_sec 0 gives 116444736000000000, each second
    // adds 10000000; the creation time below reuses the modification time.
    return ((int64_t)t.tv_sec + 11644473600LL) * 10000000LL + t.tv_nsec / 100;
  };
  *info = FILE_BASIC_INFORMATION{nt(st.st_mtim), nt(st.st_atim), nt(st.st_mtim), nt(st.st_ctim),
                                 S_ISDIR(st.st_mode) ? 0x10u : 0x80u};
  *status = IO_STATUS_BLOCK{STATUS_SUCCESS, sizeof *info};
  return true;
}

static bool HostFsQueryStandard(FILE_OBJECT* f, bool, FILE_STANDARD_INFORMATION* info, IO_STATUS_BLOCK* status,
                                DEVICE_OBJECT*) {
  struct stat st;
  std::string path = HostPathOf(f);
  // Allocation size counts 512-byte blocks, so 8 blocks give 4096; a delete is never reported
  // pending.
  if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
  *info = FILE_STANDARD_INFORMATION{(int64_t)st.st_blocks * 512, (int64_t)st.st_size, (uint32_t)st.st_nlink,
                                    false, S_ISDIR(st.st_mode)};
  *status = IO_STATUS_BLOCK{STATUS_SUCCESS, sizeof *info};
  return true;
}

// The host file system's driver, made once. Called with gIo.lock held.
static DRIVER_OBJECT* HostFsLocked() {
  if (gIo.hostFs) return gIo.hostFs;
  DRIVER_OBJECT* d = NewDriverObject();
  if (!d) return nullptr;
  for (DRIVER_DISPATCH& f : d->MajorFunction) f = HostFsDispatch;
  gIo.hostFsFastIo = FAST_IO_DISPATCH{};
  // The full size makes FAST_IO_HAS admit every slot; only the two query routines are filled, so
  // the rest read as absent.
  gIo.hostFsFastIo.SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
  gIo.hostFsFastIo.FastIoQueryBasicInfo = HostFsQueryBasic;
  gIo.hostFsFastIo.FastIoQueryStandardInfo = HostFsQueryStandard;
  d->FastIoDispatch = &gIo.hostFsFastIo;
  gIo.hostFs = d;
  return d;
}

DEVICE_OBJECT* KernelDriveVolume(char letter) {
  const DriveInfo* drive = FindDrive(letter);
  if (!drive) return nullptr;
  char real[PATH_MAX];
  struct stat st;
  // realpath resolves links and relative parts, so the stored text and dev/ino name one real
  // directory; a missing or non-directory path gives null.
  if (!realpath(drive->hostDir.c_str(), real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  std::lock_guard<std::mutex> g(gIo.lock);
  for (Volume* v : gIo.volumes)
    if (v->dev == st.st_dev && v->ino == st.st_ino && v->directory == real) return v->device;
  DRIVER_OBJECT* fs = HostFsLocked();
  Volume* v = new (std::nothrow) Volume{nullptr, real, st.st_dev, st.st_ino, false};
  DEVICE_OBJECT* d = new (std::nothrow) DEVICE_OBJECT{};
  if (!fs || !v || !d) {
    delete v;
    delete d;
    return nullptr;
  }
  // No name and no initializing flag: it is reached through drive names and KernelDriveVolume
  // only.
  d->Type = IO_TYPE_DEVICE;
  d->DriverObject = fs;
  d->DeviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
  d->StackSize = 1;
  d->Volume = v;
  d->NextDevice = fs->DeviceObject;
  fs->DeviceObject = d;
  v->device = d;
  gIo.volumes.push_back(v);
  return d;
}

const char* KernelVolumeDirectory(DEVICE_OBJECT* volume) {
  Volume* v = volume ? (Volume*)volume->Volume : nullptr;
  return v ? v->directory.c_str() : "";
}

void KernelDismountVolume(DEVICE_OBJECT* volume) {
  Volume* v = volume ? (Volume*)volume->Volume : nullptr;
  if (!v) return;
  // The devices attached are told, each through its driver, until none is
  // left; a driver that does not detach is detached.
  for (;;) {
    DEVICE_OBJECT* above;
    {
      std::lock_guard<std::mutex> s(gIo.stackLock);
      above = volume->AttachedDevice;
    }
    if (!above) break;
    FAST_IO_DISPATCH* t = above->DriverObject->FastIoDispatch;
    if (FAST_IO_HAS(t, FastIoDetachDevice)) t->FastIoDetachDevice(above, volume);
    bool still;
    {
      std::lock_guard<std::mutex> s(gIo.stackLock);
      still = volume->AttachedDevice == above;
    }
    // A driver that left its device in place is detached here, so each round removes one device
    // and the loop ends.
    if (still) IoDetachDevice(volume);
  }
  {
    std::lock_guard<std::mutex> g(gIo.lock);
    // Out of the list before deletion, so KernelDriveVolume cannot return it while IoDeleteDevice
    // waits for requests inside.
    gIo.volumes.erase(std::remove(gIo.volumes.begin(), gIo.volumes.end(), v), gIo.volumes.end());
  }
  IoDeleteDevice(volume);
  delete v;
}

void KernelSetFileSystemBehaviour(const FileSystemBehaviour& behaviour) {
  std::lock_guard<std::mutex> g(gIo.lock);
  gIo.behaviour = behaviour;
}

int KernelCompleteHeldRequests(NTSTATUS status, bool cancelled) {
  std::vector<IRP*> held;
  {
    std::lock_guard<std::mutex> g(gIo.lock);
    // Taken under the lock and completed outside it; a request held meanwhile goes into the fresh
    // list and is not completed here.
    held.swap(gIo.held);
  }
  for (IRP* irp : held) {
    // Cancel makes routines that asked for cancel run even with a success status.
    irp->Cancel = cancelled;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  return (int)held.size();
}

// ---------------------------------------------------------------------------
// Named objects

// Parses "\DosDevices\X:\PATH" (or "\??\X:\PATH"): the letter and PATH.
static bool DriveName(const std::u16string& name, char* letter, std::u16string* rest) {
  size_t at;
  if (!StartsWith(name, u"\\DosDevices\\", &at) && !StartsWith(name, u"\\??\\", &at)) return false;
  if (name.size() < at + 2 || name[at + 1] != u':') return false;
  char16_t c = name[at];
  if (c >= u'a' && c <= u'z') c = (char16_t)(c - 32);
  if (c < u'A' || c > u'Z') return false;
  *letter = (char)c;
  *rest = name.substr(at + 2);
  // The path must be empty (the volume itself) or start with a backslash: "\DosDevices\C:FOO" is
  // not a drive name and goes to the device lookup.
  return rest->empty() || (*rest)[0] == u'\\';
}

// The device a name leads to, through at most a few symbolic links.
static DEVICE_OBJECT* FindDevice(std::u16string name) {
  std::lock_guard<std::mutex> g(gIo.lock);
  // At most 8 lookups, so a loop of links (A to B to A) ends as not found.
  for (int hops = 0; hops < 8; hops++) {
    if (DEVICE_OBJECT* d = FindNamedLocked(name)) return d;
    bool followed = false;
    for (const SymbolicLink& s : gIo.links)
      if (SameText(s.link, name)) {
        name = s.target;
        followed = true;
        break;
      }
    if (!followed) return nullptr;
  }
  return nullptr;
}

NTSTATUS ZwCreateFile(HANDLE* handle, uint32_t, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status, int64_t*,
                      uint32_t, uint32_t, uint32_t disposition, uint32_t options, void*, uint32_t) {
  if (!handle || !attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  std::u16string name = TextOf(attributes->ObjectName);
  FILE_OBJECT* f = nullptr;
  char letter;
  std::u16string rest;
  if (DriveName(name, &letter, &rest)) {
    DEVICE_OBJECT* volume = KernelDriveVolume(letter);
    if (!volume) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The file must be there: the request only reports an open.
    std::string windows(1, letter);
    // Rebuilt in Windows form for PlatHostPath; the volume itself becomes "C:\".
    windows += ':';
    for (char16_t c : rest) windows.push_back(c < 256 ? (char)c : '?');
    if (rest.empty()) windows += '\\';
    std::string host = PlatHostPath(windows.c_str());
    struct stat st;
    bool exists = !host.empty() && stat(host.c_str(), &st) == 0;
    // Only FILE_OPEN needs the file to exist on the host; other dispositions go on and report the
    // open.
    if (disposition == FILE_OPEN && !exists) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (exists && (options & FILE_DIRECTORY_FILE) && !S_ISDIR(st.st_mode)) return STATUS_NOT_A_DIRECTORY;
    f = NewFileObject(volume, rest, nullptr);
  } else {
    DEVICE_OBJECT* d = FindDevice(name);
    if (!d) return STATUS_OBJECT_NAME_NOT_FOUND;
    f = NewFileObject(d, std::u16string(), nullptr);
  }
  if (!f) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS s = OpenFileObject(f, KernelCurrentRequester());
  // The status block gets the create's outcome even on failure.
  if (status) *status = IO_STATUS_BLOCK{s, 0};
  if (!NT_SUCCESS(s)) return s;
  KernelHandle* h = new (std::nothrow) KernelHandle{kHandleFile, f, -1};
  if (!h) {
    // The file was already opened, so it gets cleanup and close before the failure returns.
    CloseFileObject(f, KernelCurrentRequester());
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *handle = h;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  KernelHandle* h = (KernelHandle*)handle;
  if (!h || (h->kind != kHandleFile && h->kind != kHandleToken)) return STATUS_INVALID_HANDLE;
  uint32_t kind = h->kind;
  FILE_OBJECT* f = h->file;
  // Marked dead before it is freed; the close goes out after the handle is gone, and a token
  // handle only loses its memory.
  h->kind = kHandleDead;
  delete h;
  if (kind == kHandleFile) CloseFileObject(f, KernelCurrentRequester());
  return STATUS_SUCCESS;
}

void* MmGetSystemAddressForMdl(MDL* mdl) { return mdl ? mdl->MappedSystemVa : nullptr; }

// ---------------------------------------------------------------------------
// Loading drivers

NTSTATUS KernelLoadDriver(DRIVER_INITIALIZE entry, const char* name, DRIVER_OBJECT** driver) {
  if (!entry || !driver) return STATUS_INVALID_PARAMETER;
  *driver = nullptr;
  DRIVER_OBJECT* d = NewDriverObject();
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + Wide(name);
  // Neither length counts a terminator; the text lives only during DriverEntry.
  UNICODE_STRING registry{(uint16_t)(path.size() * 2), (uint16_t)(path.size() * 2), path.data()};
  NTSTATUS status = entry(d, &registry);
  if (!NT_SUCCESS(status)) {
    // A driver that fails its load leaves nothing behind.
    while (d->DeviceObject) IoDeleteDevice(d->DeviceObject);
    // Every device the failed DriverEntry made has been deleted, newest first.
    delete d;
    return status;
  }
  *driver = d;
  return STATUS_SUCCESS;
}

void KernelUnloadDriver(DRIVER_OBJECT* d) {
  if (!d) return;
  if (d->DriverUnload) d->DriverUnload(d);
  while (d->DeviceObject) IoDeleteDevice(d->DeviceObject);
  // Links the driver left that lead nowhere now.
  {
    std::lock_guard<std::mutex> g(gIo.lock);
    // Walked backwards so erasing does not skip an entry; each link whose target names no device
    // is removed, other drivers' included.
    for (size_t i = gIo.links.size(); i-- > 0;) {
      std::u16string target = gIo.links[i].target;
      if (!FindNamedLocked(target)) gIo.links.erase(gIo.links.begin() + (long)i);
    }
  }
  delete d;
}

int KernelDriverDeviceNames(DRIVER_OBJECT* driver, KernelDeviceName* names, int max) {
  int n = 0;
  std::lock_guard<std::mutex> g(gIo.lock);
  for (const SymbolicLink& s : gIo.links) {
    DEVICE_OBJECT* d = FindNamedLocked(s.target);
    size_t at;
    if (!d || d->DriverObject != driver || !StartsWith(s.link, u"\\DosDevices\\", &at)) continue;
    if (n >= max) break;
    std::string win32 = "\\\\.\\";
    // "\DosDevices\KvDrv" becomes "\\.\KvDrv".
    for (size_t i = at; i < s.link.size(); i++) win32.push_back(s.link[i] < 256 ? (char)s.link[i] : '?');
    names[n++] = KernelDeviceName{win32, (d->Flags & DO_EXCLUSIVE) != 0};
  }
  return n;
}

// ---------------------------------------------------------------------------
// Programs' side of devices

NTSTATUS KernelOpenDevice(const char* win32Name, FILE_OBJECT** file) {
  if (!file) return STATUS_INVALID_PARAMETER;
  *file = nullptr;
  if (!win32Name || std::strncmp(win32Name, "\\\\.\\", 4) != 0) return STATUS_OBJECT_NAME_INVALID;
  // "\\.\KvDrv" is looked up as "\DosDevices\KvDrv", then through links to the device.
  DEVICE_OBJECT* d = FindDevice(u"\\DosDevices\\" + Wide(win32Name + 4));
  if (!d) return STATUS_OBJECT_NAME_NOT_FOUND;
  FILE_OBJECT* f = NewFileObject(d, std::u16string(), nullptr);
  if (!f) return STATUS_INSUFFICIENT_RESOURCES;
  // No requester: the create runs as the host process.
  NTSTATUS s = OpenFileObject(f, nullptr);
  if (NT_SUCCESS(s)) *file = f;
  return s;
}

void KernelCloseDevice(FILE_OBJECT* file) {
  if (file && file->Type == IO_TYPE_FILE) CloseFileObject(file, nullptr);
}

NTSTATUS KernelDeviceIoControl(FILE_OBJECT* f, uint32_t code, const void* in, uint32_t inLength, void* out,
                               uint32_t outLength, uint32_t* returned) {
  if (returned) *returned = 0;
  if (!f || f->Type != IO_TYPE_FILE) return STATUS_INVALID_HANDLE;
  if ((inLength && !in) || (outLength && !out)) return STATUS_INVALID_PARAMETER;
  DEVICE_OBJECT* top = AcquireTop(f->DeviceObject);
  if (!top) return STATUS_NO_SUCH_DEVICE;
  // The fast path first: the driver may answer without a request.
  FAST_IO_DISPATCH* fast = top->DriverObject->FastIoDispatch;
  IO_STATUS_BLOCK iosb{STATUS_SUCCESS, 0};
  if (FAST_IO_HAS(fast, FastIoDeviceControl) &&
      fast->FastIoDeviceControl(f, true, const_cast<void*>(in), inLength, out, outLength, code, &iosb, top)) {
    ReleaseDevice(top);
    // Clamped to the caller's buffer: Information 100 with outLength 64 reports 64.
    if (returned) *returned = (uint32_t)std::min<uintptr_t>(iosb.Information, outLength);
    return iosb.Status;
  }
  IRP* irp = IoAllocateIrp(top->StackSize);
  if (!irp) {
    ReleaseDevice(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  uint32_t method = code & 3;
  IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
  s->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  s->FileObject = f;
  s->Parameters.DeviceIoControl.OutputBufferLength = outLength;
  s->Parameters.DeviceIoControl.InputBufferLength = inLength;
  s->Parameters.DeviceIoControl.IoControlCode = code;
  bool ok = true;
  if (method == METHOD_NEITHER) {
    s->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(in);
    irp->UserBuffer = out;
  } else {
    // The system buffer holds the input, and a buffered call's output.
    size_t size = std::max(inLength, method == METHOD_BUFFERED ? outLength : 0u);
    // Buffered calls get max(in, out) bytes, e.g. in 8 and out 64 give 64; direct calls get the
    // input's size only, their output going through an MDL over the caller's buffer.
    irp->AssociatedIrp.SystemBuffer = size ? std::calloc(1, size) : nullptr;
    ok = !size || irp->AssociatedIrp.SystemBuffer;
    if (ok && inLength) std::memcpy(irp->AssociatedIrp.SystemBuffer, in, inLength);
    if (ok && method != METHOD_BUFFERED && outLength) {
      irp->MdlAddress = new (std::nothrow) MDL{out, outLength};
      ok = irp->MdlAddress != nullptr;
    }
  }
  if (!ok) {
    // Still one owner, so this frees the request with its system buffer and MDL.
    ReleaseIrp(irp);
    ReleaseDevice(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = SendRequest(top, irp);
  ReleaseDevice(top);
  if (status != STATUS_PENDING) status = irp->IoStatus.Status;
  uint32_t size = (uint32_t)std::min<uintptr_t>(irp->IoStatus.Information, outLength);
  // Buffered output is copied back on success and on warnings.
  bool delivered = (NT_SUCCESS(status) && status != STATUS_PENDING) || (status >> 30) == 2;
  // Top bits 10 mark warnings: STATUS_BUFFER_OVERFLOW (0x80000005) shifted by 30 is 2, so partial
  // output is copied back; errors and pending calls copy nothing.
  if (method == METHOD_BUFFERED && size && delivered)
    std::memcpy(out, irp->AssociatedIrp.SystemBuffer, size);
  if (returned) *returned = status == STATUS_PENDING ? 0 : size;
  FinishRequest(irp);
  return status;
}

// ---------------------------------------------------------------------------
// The request source's side of files

NTSTATUS KernelCreateFile(DEVICE_OBJECT* volume, const char* name, FILE_OBJECT* related,
                          const KernelRequester& who, FILE_OBJECT** file) {
  if (!file || !volume) return STATUS_INVALID_PARAMETER;
  *file = nullptr;
  FILE_OBJECT* f = NewFileObject(volume, Wide(name), related);
  if (!f) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS s = OpenFileObject(f, &who);
  if (NT_SUCCESS(s)) *file = f;
  return s;
}

FILE_OBJECT* KernelAdoptFile(DEVICE_OBJECT* volume, const char* name) {
  if (!volume) return nullptr;
  FILE_OBJECT* f = NewFileObject(volume, Wide(name), nullptr);
  // Counted as an open without a create, so the close that ends it balances the count.
  if (f) volume->OpenCount++;
  return f;
}

NTSTATUS KernelCloseFile(FILE_OBJECT* file, const KernelRequester& who) {
  if (!file || file->Type != IO_TYPE_FILE) return STATUS_INVALID_HANDLE;
  CloseFileObject(file, &who);
  return STATUS_SUCCESS;
}

void KernelAbandonFile(FILE_OBJECT* file) {
  if (!file || file->Type != IO_TYPE_FILE) return;
  // Freed whatever its reference count, with no cleanup or close.
  if (file->DeviceObject) file->DeviceObject->OpenCount--;
  FreeFileObject(file);
}

NTSTATUS KernelFileRequest(FILE_OBJECT* file, uint8_t major, uint32_t infoClass, const KernelRequester& who) {
  if (!file || file->Type != IO_TYPE_FILE || major > IRP_MJ_MAXIMUM_FUNCTION) return STATUS_INVALID_PARAMETER;
  return FileRequest(file, major, infoClass, &who);
}

bool KernelFastQueryBasicInfo(FILE_OBJECT* file, FILE_BASIC_INFORMATION* info, IO_STATUS_BLOCK* status) {
  if (!file || file->Type != IO_TYPE_FILE || !info || !status) return false;
  DEVICE_OBJECT* top = AcquireTop(file->DeviceObject);
  if (!top) return false;
  FAST_IO_DISPATCH* fast = top->DriverObject->FastIoDispatch;
  // Only the top's table is asked: a filter without FastIoQueryBasicInfo makes this false though
  // the host file system has one, and no request is sent instead.
  bool answered = FAST_IO_HAS(fast, FastIoQueryBasicInfo) && fast->FastIoQueryBasicInfo(file, true, info, status, top);
  ReleaseDevice(top);
  return answered;
}
