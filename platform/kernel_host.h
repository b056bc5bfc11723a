// The kernel's other side: what the driver host and tests use to load a
// driver, to reach its devices the way a program does (\\.\NAME, device
// I/O control), and to send it the file requests of the drives' file
// systems.
//
// Requests carry the identity of who makes them (KernelRequester): the
// kernel makes it the current thread's for the time of the call, so that a
// driver that opens the current thread's or process's token finds that
// user. Without one, requests run as the host process itself.
//
// The file systems are the drives' host directories (kernel.h). A volume
// is watched while a device is attached to it: the request source
// installed with KernelSetVolumeWatcher is told, and may refuse the
// attachment when it cannot see the directory's requests.
//
// State: that of kernel.h. Any thread; one request is carried out on the
// calling thread from start to completion unless the file system holds it
// (tests only, KernelSetFileSystemBehaviour).
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel.h"

// Loads a driver: a driver object, then DriverEntry. On failure the
// driver's devices and links are removed and *driver is null.
NTSTATUS KernelLoadDriver(DRIVER_INITIALIZE entry, const char* name, DRIVER_OBJECT** driver);
// Calls the driver's unload routine and removes what it left behind.
void KernelUnloadDriver(DRIVER_OBJECT* driver);

// The user-mode names ("\\.\NAME") of the symbolic links to a driver's
// named devices, and whether that device is exclusive.
struct KernelDeviceName {
  std::string win32Name;
  bool exclusive;
};
int KernelDriverDeviceNames(DRIVER_OBJECT* driver, KernelDeviceName* names, int max);

// A program's open of "\\.\NAME": the create request goes to the device
// the link \DosDevices\NAME leads to. STATUS_OBJECT_NAME_NOT_FOUND for no
// such device, STATUS_ACCESS_DENIED for an exclusive device already open.
NTSTATUS KernelOpenDevice(const char* win32Name, FILE_OBJECT** file);
// Device I/O control as the I/O manager does it: the driver's fast I/O
// device control first; when that does not handle the call, a request
// with the code's transfer method (buffered: a system buffer copied in and
// out; neither: the caller's buffers as they are). *returned gets the
// transfer size, at most outLength.
NTSTATUS KernelDeviceIoControl(FILE_OBJECT* file, uint32_t code, const void* in, uint32_t inLength,
                               void* out, uint32_t outLength, uint32_t* returned);
// Cleanup and close requests, then the file object goes.
void KernelCloseDevice(FILE_OBJECT* file);

// Who makes a request: the user ids of the thread's impersonation token
// and of the process's token; -1 for none.
struct KernelRequester {
  int64_t processUid = -1;
  int64_t threadUid = -1;
};

// The file-system device of a drive's directory, created when first asked
// for; null when the letter is not a drive of the machine or its directory
// is missing.
DEVICE_OBJECT* KernelDriveVolume(char letter);
// The host directory a volume stands for.
const char* KernelVolumeDirectory(DEVICE_OBJECT* volume);
// The file system goes away: the devices attached to it are told through
// their drivers' fast I/O detach routine, then the volume is deleted.
void KernelDismountVolume(DEVICE_OBJECT* volume);

// An open of a volume's file: a file object named relative to the volume
// ("\GAMES\PLAY.EXE"; empty for the volume itself) or to `related`, and
// the create request down the volume's stack. On success *file holds the
// open file; the caller ends it with KernelCloseFile.
NTSTATUS KernelCreateFile(DEVICE_OBJECT* volume, const char* name, FILE_OBJECT* related,
                          const KernelRequester& who, FILE_OBJECT** file);
// A file object for a file that was opened before its volume was watched:
// no create request is sent for it.
FILE_OBJECT* KernelAdoptFile(DEVICE_OBJECT* volume, const char* name);
// The last handle of the file went: cleanup and close requests down the
// stack, then the file object is released.
NTSTATUS KernelCloseFile(FILE_OBJECT* file, const KernelRequester& who);
// Releases a file object without any request (the host is going away).
void KernelAbandonFile(FILE_OBJECT* file);
// One request of the given type for an open file (query and set
// information, read, write, ...), with an information class where the
// type has one.
NTSTATUS KernelFileRequest(FILE_OBJECT* file, uint8_t major, uint32_t infoClass, const KernelRequester& who);
// A query of basic information through the fast I/O table of the top of
// the file's stack; false when no fast routine answered it.
bool KernelFastQueryBasicInfo(FILE_OBJECT* file, FILE_BASIC_INFORMATION* info, IO_STATUS_BLOCK* status);

// The request source: told when a volume gets its first attached device
// (watch; false refuses the attachment) and when it loses its last
// (unwatch). Called on the thread that attaches or detaches.
struct VolumeWatcher {
  bool (*watch)(void* context, DEVICE_OBJECT* volume, const char* hostDirectory);
  void (*unwatch)(void* context, DEVICE_OBJECT* volume, const char* hostDirectory);
};
// Null: volumes are not watched, and attachments are allowed (tests).
void KernelSetVolumeWatcher(const VolumeWatcher* watcher, void* context);

// Tests: what the file systems do with requests. By default they complete
// each at once with success. With pend they hold it (STATUS_PENDING) until
// KernelCompleteHeldRequests completes every held request with a status,
// as cancelled when asked.
struct FileSystemBehaviour {
  NTSTATUS status = STATUS_SUCCESS;
  bool pend = false;
};
void KernelSetFileSystemBehaviour(const FileSystemBehaviour& behaviour);
int KernelCompleteHeldRequests(NTSTATUS status, bool cancelled);

// Tests: the pool fails `count` allocations after letting `skip` pass; the
// system's build number is `build` (0 restores 1381).
void KernelPoolFail(int skip, int count);
void KernelSetBuildNumber(uint32_t build);
// Pool blocks allocated and not yet freed.
int64_t KernelPoolOutstanding();

// The SID of a host user (28 bytes: the machine's domain SID and the user
// id as the last sub-authority) into out; its length, 0 when out is too
// small.
uint32_t KernelUserSid(uint32_t uid, uint8_t* out, uint32_t size);
