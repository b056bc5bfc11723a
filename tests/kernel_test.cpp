// The kernel layer that drivers run on: device stacks and requests with
// their completion, the object namespace, device I/O control as the I/O
// manager does it, pool faults, spin locks, and the SIDs of the machine's
// users with their account names.
#include <gtest/gtest.h>

#include <pwd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/le.h"
#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/kernel_host.h"
#include "platform/security.h"
#include "tests/fixtures/fixtures.h"

namespace {

// A small driver of the test's own, whose behaviour the tests set: each
// of its devices records the requests that reach it and passes them on to
// the device it is attached to, or completes them.
struct Trace {
  std::vector<std::string> lines;   // what happened, in order
  // Status the bottom device completes every request with; Dispatch also returns it, so a failing
  // value here makes the whole open fail with that status.
  NTSTATUS complete = STATUS_SUCCESS;
  // When false, filters pass requests down without setting Done, and no "done" lines are recorded.
  bool setRoutine = true;
  // Done returns this; success lets completion carry on up to the next device's routine.
  NTSTATUS routineAnswer = STATUS_SUCCESS;
};
// Global because the dispatch and completion callbacks get no test object; SetUp resets it before
// each test.
Trace gTrace;
IRP* gKept;   // a request a completion routine kept

// Each device's extension holds the name used in trace lines and the device it passes requests to;
// lower is null only for the bottom device, which completes requests itself.
struct TestExtension {
  const char* name;
  DEVICE_OBJECT* lower;
};

// Adds a "done <context> at <device>" line, where context is the name of the filter that set the
// routine, and adds " pending" when a lower driver returned pending.
NTSTATUS Done(DEVICE_OBJECT* device, IRP* irp, void* context) {
  gTrace.lines.push_back(std::string("done ") + (const char*)context + " at " +
                         (device ? ((TestExtension*)device->DeviceExtension)->name : "top") +
                         (irp->PendingReturned ? " pending" : ""));
  // A routine that sees PendingReturned marks its own stack location pending, so the pending state
  // is passed on to the callers above it.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return gTrace.routineAnswer;
}

// Filters forward to their lower device; the bottom device completes with gTrace.complete, so a
// request on a three-deep stack gives three "request" lines.
NTSTATUS Dispatch(DEVICE_OBJECT* device, IRP* irp) {
  TestExtension* e = (TestExtension*)device->DeviceExtension;
  gTrace.lines.push_back(std::string("request at ") + e->name);
  if (e->lower) {
    // The lower driver reads the next stack location, so the current parameters are copied down
    // before the call.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The last three arguments ask for the routine on success and cancel but not on error, which
    // is why a failed request adds no "done" lines.
    if (gTrace.setRoutine) IoSetCompletionRoutine(irp, Done, (void*)e->name, true, false, true);
    return IoCallDriver(e->lower, irp);
  }
  irp->IoStatus.Status = gTrace.complete;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return gTrace.complete;
}

// Sets every major function to Dispatch, creates the named bottom device and links
// \DosDevices\TestDev to it; the tests open the device through that link as \\.\TestDev.
NTSTATUS TestEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
  for (DRIVER_DISPATCH& f : driver->MajorFunction) f = Dispatch;
  char16_t name[] = u"\\Device\\Bottom";
  UNICODE_STRING n;
  RtlInitUnicodeString(&n, name);
  DEVICE_OBJECT* bottom;
  NTSTATUS s = IoCreateDevice(driver, sizeof(TestExtension), &n, 0x22, 0, false, &bottom);
  if (!NT_SUCCESS(s)) return s;
  *(TestExtension*)bottom->DeviceExtension = TestExtension{"bottom", nullptr};
  char16_t link[] = u"\\DosDevices\\TestDev";
  UNICODE_STRING l;
  RtlInitUnicodeString(&l, link);
  return IoCreateSymbolicLink(&l, &n);
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gTrace = Trace{};
    // bottom is the driver's first device object, the one TestEntry created.
    ASSERT_EQ(KernelLoadDriver(TestEntry, "TestDrv", &driver), STATUS_SUCCESS);
    bottom = driver->DeviceObject;
  }
  void TearDown() override {
    KernelUnloadDriver(driver);
    // Puts the default file-system behaviour back, so a test that holds requests does not leave
    // later tests holding them.
    KernelSetFileSystemBehaviour(FileSystemBehaviour{});
  }
  // Creates an unnamed filter and attaches it above whatever is currently on top of bottom's
  // stack; the device it was attached to becomes its lower device, so attaching middle and then
  // top chains top, middle, bottom.
  DEVICE_OBJECT* AttachFilter(const char* name) {
    DEVICE_OBJECT* d;
    EXPECT_EQ(IoCreateDevice(driver, sizeof(TestExtension), nullptr, 0x22, 0, false, &d), STATUS_SUCCESS);
    TestExtension* e = (TestExtension*)d->DeviceExtension;
    e->name = name;
    e->lower = IoAttachDeviceToDeviceStack(d, bottom);
    return d;
  }
  DRIVER_OBJECT* driver = nullptr;
  DEVICE_OBJECT* bottom = nullptr;
};

TEST_F(KernelTest, RequestsGoDownTheStackAndCompleteBackUp) {
  DEVICE_OBJECT* middle = AttachFilter("middle");
  DEVICE_OBJECT* top = AttachFilter("top");
  EXPECT_EQ(((TestExtension*)top->DeviceExtension)->lower, middle);
  EXPECT_EQ(IoGetAttachedDevice(bottom), top);
  // One stack location for bottom and one more for each attached filter.
  EXPECT_EQ(top->StackSize, 3);
  const struct {
    NTSTATUS complete;
    std::vector<std::string> expected;
  } kCases[] = {
      // A success runs the routines from the lowest up; an error calls
      // none, as they asked for success and cancel only.
      {STATUS_SUCCESS,
       {"request at top", "request at middle", "request at bottom", "done middle at middle", "done top at top"}},
      {STATUS_ACCESS_DENIED, {"request at top", "request at middle", "request at bottom"}},
  };
  for (const auto& c : kCases) {
    gTrace.lines.clear();
    gTrace.complete = c.complete;
    FILE_OBJECT* f = nullptr;
    // The open's create request runs down the stack, so its status is the one the bottom device
    // completed with.
    ASSERT_EQ(KernelOpenDevice("\\\\.\\TestDev", &f), c.complete) << std::hex << c.complete;
    EXPECT_EQ(gTrace.lines, c.expected);
    // f is only set when the open succeeded.
    if (f) KernelCloseDevice(f);
  }
}

TEST_F(KernelTest, APendingRequestIsMarkedUpTheStackAndARoutineCanStopTheCompletion) {
  // A filter of the test's driver on a drive's file system, which holds
  // requests until told to complete them.
  TempMachine m;
  m.AddDrive('C');
  DEVICE_OBJECT* volume = KernelDriveVolume('C');
  DEVICE_OBJECT* top;
  ASSERT_EQ(IoCreateDevice(driver, sizeof(TestExtension), nullptr, 0x22, 0, false, &top), STATUS_SUCCESS);
  *(TestExtension*)top->DeviceExtension = TestExtension{"top", IoAttachDeviceToDeviceStack(top, volume)};
  FILE_OBJECT* f = nullptr;
  // The create is not held, so it completes at once and Done runs a single time at the filter.
  ASSERT_EQ(KernelCreateFile(volume, "\\X.COM", nullptr, KernelRequester{}, &f), STATUS_SUCCESS);
  EXPECT_EQ(gTrace.lines, (std::vector<std::string>{"request at top", "done top at top"}));

  FileSystemBehaviour hold;
  hold.pend = true;
  KernelSetFileSystemBehaviour(hold);
  gTrace.lines.clear();
  EXPECT_EQ(KernelFileRequest(f, IRP_MJ_READ, 0, KernelRequester{}), STATUS_PENDING);
  // The count returned is the number of held requests completed, here the single read.
  EXPECT_EQ(KernelCompleteHeldRequests(STATUS_SUCCESS, false), 1);
  EXPECT_EQ(gTrace.lines, (std::vector<std::string>{"request at top", "done top at top pending"}));

  // Cancelled: the routine asked for cancels too.
  gTrace.lines.clear();
  EXPECT_EQ(KernelFileRequest(f, IRP_MJ_READ, 0, KernelRequester{}), STATUS_PENDING);
  // Done was set to run on cancel, so the cancelled read still records both a request line and a
  // done line.
  EXPECT_EQ(KernelCompleteHeldRequests(STATUS_CANCELLED, true), 1);
  EXPECT_EQ(gTrace.lines.size(), 2u);

  // A routine that asks for more processing keeps the request: the
  // completion stops there until the routine's owner completes it again.
  struct Keep {
    static NTSTATUS Routine(DEVICE_OBJECT*, IRP* irp, void*) {
      gKept = irp;
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    static NTSTATUS Dispatch(DEVICE_OBJECT* device, IRP* irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      // Unlike Dispatch, this routine is asked for on success, error and cancel alike.
      IoSetCompletionRoutine(irp, Routine, nullptr, true, true, true);
      return IoCallDriver(((TestExtension*)device->DeviceExtension)->lower, irp);
    }
  };
  gKept = nullptr;
  // Only reads go through Keep; the close below still uses Dispatch.
  driver->MajorFunction[IRP_MJ_READ] = Keep::Dispatch;
  EXPECT_EQ(KernelFileRequest(f, IRP_MJ_READ, 0, KernelRequester{}), STATUS_PENDING);
  EXPECT_EQ(KernelCompleteHeldRequests(STATUS_SUCCESS, false), 1);
  ASSERT_NE(gKept, nullptr);
  // STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the request stays uncompleted until
  // IoCompleteRequest is called on it again.
  EXPECT_FALSE(gKept->Completed.load());
  IoCompleteRequest(gKept, IO_NO_INCREMENT);
  KernelSetFileSystemBehaviour(FileSystemBehaviour{});
  KernelCloseFile(f, KernelRequester{});
}

TEST_F(KernelTest, DeviceControlCopiesOnlyWhatTheDriverTransferred) {
  // Buffered: the output is the system buffer's first bytes; neither: the
  // caller's buffers as they are.
  struct Control {
    static NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* irp) {
      IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
      uint32_t code = s->Parameters.DeviceIoControl.IoControlCode;
      // The low two bits of the code give the transfer method: with neither, the driver writes
      // straight into the caller's buffers; otherwise in and out share the system buffer.
      uint8_t* out = (code & 3) == METHOD_NEITHER ? (uint8_t*)irp->UserBuffer : (uint8_t*)irp->AssociatedIrp.SystemBuffer;
      const uint8_t* in = (code & 3) == METHOD_NEITHER ? (const uint8_t*)s->Parameters.DeviceIoControl.Type3InputBuffer
                                                        : (const uint8_t*)irp->AssociatedIrp.SystemBuffer;
      uint8_t first = in[0];
      // Writes first, first+1, … over all 6 output bytes but reports only 3 as transferred in
      // Information.
      for (uint32_t i = 0; i < s->Parameters.DeviceIoControl.OutputBufferLength; i++) out[i] = (uint8_t)(first + i);
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = 3;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    }
  };
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control::Dispatch;
  FILE_OBJECT* f = nullptr;
  ASSERT_EQ(KernelOpenDevice("\\\\.\\TestDev", &f), STATUS_SUCCESS);
  for (uint32_t method : {METHOD_BUFFERED, METHOD_NEITHER}) {
    uint8_t in[2] = {10, 0}, out[8];
    std::memset(out, 0xEE, sizeof out);
    uint32_t returned = 0;
    // The method goes in the code's low two bits, where Dispatch reads it back; the output length
    // is 6 of the 8 bytes.
    EXPECT_EQ(KernelDeviceIoControl(f, 0x00220000u | method, in, 2, out, 6, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(out[0], 10);
    // out[0..2] are 10, 11, 12 either way: the three bytes the driver reported.
    EXPECT_EQ(out[2], 12);
    // Buffered output beyond the transfer size is not copied back.
    EXPECT_EQ(out[3], method == METHOD_BUFFERED ? 0xEE : 13) << method;
    // Byte 6 lies past the 6-byte output length, so neither method writes it.
    EXPECT_EQ(out[6], 0xEE) << method;
  }
  KernelCloseDevice(f);
}

TEST_F(KernelTest, NamesLeadToDevicesThroughLinksAndDrivesToTheirVolumes) {
  TempMachine m;
  m.AddDrive('C');
  m.Write("C:\\DIR\\FILE.COM", Bytes(10, 1));
  const struct {
    const char16_t* name;
    uint32_t options;
    NTSTATUS status;
  } kCases[] = {
      {u"\\DosDevices\\C:\\", FILE_DIRECTORY_FILE, STATUS_SUCCESS},
      {u"\\??\\c:\\dir", FILE_DIRECTORY_FILE, STATUS_SUCCESS},
      {u"\\DosDevices\\C:\\DIR\\FILE.COM", FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
      {u"\\DosDevices\\C:\\NONE", 0, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\DosDevices\\Q:\\", FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\DosDevices\\TestDev", 0, STATUS_SUCCESS},
      {u"\\Device\\Bottom", 0, STATUS_SUCCESS},
      {u"\\Device\\Nothing", 0, STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const auto& c : kCases) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, c.name);
    OBJECT_ATTRIBUTES a{&name, OBJ_CASE_INSENSITIVE};
    IO_STATUS_BLOCK iosb;
    HANDLE h = nullptr;
    EXPECT_EQ(ZwCreateFile(&h, SYNCHRONIZE, &a, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, c.options, nullptr, 0),
              c.status)
        << &c - kCases;
    // A failed open leaves no handle to check.
    if (!h) continue;
    void* object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(h, 0, IoFileObjectType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    DEVICE_OBJECT* device = IoGetRelatedDeviceObject((FILE_OBJECT*)object);
    ObDereferenceObject(object);
    // Names through TestDev or \Device\Bottom end at the test's bottom device; drive names end at
    // C's volume.
    EXPECT_TRUE(device == bottom || device == KernelDriveVolume('C'));
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  }
  EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
  // Two letters of one directory are one volume.
  MapDrive('E', kDriveFixed, m.Host("C:\\"));
  EXPECT_EQ(KernelDriveVolume('E'), KernelDriveVolume('C'));
  // The volume's directory is the canonical host path behind C:\.
  EXPECT_EQ(std::string(KernelVolumeDirectory(KernelDriveVolume('C'))), std::filesystem::canonical(m.Host("C:\\")).string());
}

TEST(KernelSupportTest, PoolFaultsSpinLocksAndCounters) {
  // From the results below, allocations are counted across both pool types: the second and third
  // fail, the first and fourth succeed.
  KernelPoolFail(1, 2);
  void* a = ExAllocatePool(NonPagedPool, 10);
  void* b = ExAllocatePool(NonPagedPool, 10);
  void* c = ExAllocatePool(PagedPool, 10);
  void* d = ExAllocatePool(PagedPool, 10);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  ExFreePool(a);
  ExFreePool(d);
  // Only a and d were handed out, and both are freed, so nothing is left outstanding.
  EXPECT_EQ(KernelPoolOutstanding(), 0);

  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  int64_t plain = 0;
  volatile int32_t counted = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        plain++;
        KeReleaseSpinLock(&lock, irql);
        InterlockedIncrement(&counted);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(plain, 80000);
  EXPECT_EQ(counted, 80000);
  uint32_t major, minor, build;
  PsGetVersion(&major, &minor, &build, nullptr);
  EXPECT_EQ(build, 1381u);
}

TEST(SecurityTest, AUsersSidNamesTheUserOfThisMachine) {
  TempMachine m;
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  uint8_t sid[64];
  // 28 bytes: an 8-byte header (revision, sub-authority count, 6-byte authority) plus five 4-byte
  // sub-authorities.
  ASSERT_EQ(KernelUserSid(nobody->pw_uid, sid, sizeof sid), 28u);
  // 27 bytes is one short of the 28 a SID needs, so nothing is written and 0 is returned.
  EXPECT_EQ(KernelUserSid(0, sid, 27), 0u);
  ASSERT_EQ(KernelUserSid(nobody->pw_uid, sid, sizeof sid), 28u);
  // S-1-5-21-a-b-c-uid.
  EXPECT_EQ(sid[0], 1);
  EXPECT_EQ(sid[1], 5);
  // The authority's six bytes end at offset 7.
  EXPECT_EQ(sid[7], 5);
  EXPECT_EQ(GetU32(sid + 8), 21u);
  // The last of the five sub-authorities, at 8 + 4 × 4 = 24, holds the user id.
  EXPECT_EQ(GetU32(sid + 24), (uint32_t)nobody->pw_uid);
  EXPECT_TRUE(IsValidSid(sid));
  EXPECT_EQ(GetLengthSid(sid), 28u);

  char name[256], domain[256];
  uint32_t nameSize = sizeof name, domainSize = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use));
  EXPECT_STREQ(name, "nobody");
  // On success the size is the name's length without its terminator: 6 for "nobody".
  EXPECT_EQ(nameSize, 6u);
  EXPECT_FALSE(std::string(domain).empty());
  EXPECT_EQ(use, SidTypeUser);

  // Too little room: the sizes needed.
  nameSize = 3;
  domainSize = sizeof domain;
  EXPECT_FALSE(LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use));
  EXPECT_EQ(PlatGetLastError(), kErrorInsufficientBuffer);
  // On failure the size is what is needed with the terminator: 6 + 1 = 7.
  EXPECT_EQ(nameSize, 7u);

  // Not a user of this machine, or not a SID at all.
  const struct {
    size_t at;
    uint8_t value;
    uint32_t error;
  } kBroken[] = {
      {12, 0x55, kErrorNoneMapped},   // another machine's domain
      {8, 32, kErrorNoneMapped},      // a built-in authority
      {0, 2, kErrorInvalidSid},       // revision 2
      {1, 16, kErrorInvalidSid},      // 16 sub-authorities
  };
  // Each case changes one byte of a fresh copy: offset 12 is the first domain sub-authority,
  // offset 8 the first sub-authority (21), offset 0 the revision and offset 1 the sub-authority
  // count.
  for (const auto& b : kBroken) {
    uint8_t copy[64];
    std::memcpy(copy, sid, sizeof copy);
    copy[b.at] = b.value;
    // A failed lookup can overwrite the sizes with the sizes it needs, so they are reset before
    // each call.
    nameSize = domainSize = 256;
    EXPECT_FALSE(LookupAccountSidA(nullptr, copy, name, &nameSize, domain, &domainSize, &use)) << b.at;
    EXPECT_EQ(PlatGetLastError(), b.error) << b.at;
  }
  // A user id the host does not know.
  PutU32(sid + 24, 3999999999u);
  nameSize = domainSize = 256;
  EXPECT_FALSE(LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use));
  EXPECT_EQ(PlatGetLastError(), kErrorNoneMapped);
}

}  // namespace
