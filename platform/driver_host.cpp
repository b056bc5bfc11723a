// The driver host: see driver_host.h.
#include "platform/driver_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common/ioctl.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/fanotify_source.h"
#include "platform/kernel_host.h"
#include "platform/local_socket.h"
#include "platform/machine.h"
#include "platform/services.h"

// With a single device its poll waits this long; with several, each is polled without waiting.
constexpr int kServeTickMs = 100;          // the stop is noticed within this
constexpr uint64_t kReportEveryMs = 60000; // lost events are reported at most this often
constexpr int kMaxDevices = 8;

// One named device of the driver, served as \\.\NAME.
struct ServedDevice {
  KernelDeviceName name;                    // "\\.\KvDrv", exclusive
  DeviceServerHandle server;                // its socket
  // Only opens the kernel accepted are recorded here.
  std::map<uint32_t, FILE_OBJECT*> opens;   // the open file of each client
};

static struct {
  DRIVER_OBJECT* driver;          // the loaded driver
  ServedDevice devices[kMaxDevices];
  int deviceCount;
  // Checked by Trace; when empty, nothing is written.
  std::string trace;              // kvdrv.log when tracing, else empty
  uint64_t lastReportMs;          // when the counters were last reported
  // Together with lastReportMs, this suppresses repeated notes when nothing new was lost.
  uint64_t lostReported;          // lost events and overflows reported so far
} gHost;

static void Trace(const std::string& line) {
  if (gHost.trace.empty()) return;
  // The file is opened in append mode, with "e" for close-on-exec, and closed again for each line,
  // so every line reaches the file before the next request.
  if (FILE* f = std::fopen(gHost.trace.c_str(), "ae")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

static void DeviceOpen(void* context, uint32_t client) {
  ServedDevice* d = (ServedDevice*)context;
  // Processes the file requests that came earlier before this open, keeping the order a kernel
  // would see.
  FanotifySourceSync();
  FILE_OBJECT* file = nullptr;
  NTSTATUS status = KernelOpenDevice(d->name.win32Name.c_str(), &file);
  // A failed open leaves the client unmapped, so its later requests get STATUS_INVALID_HANDLE.
  if (NT_SUCCESS(status)) d->opens[client] = file;
  Trace("open");
}

static void DeviceClose(void* context, uint32_t client) {
  ServedDevice* d = (ServedDevice*)context;
  FanotifySourceSync();
  auto it = d->opens.find(client);
  if (it != d->opens.end()) {
    KernelCloseDevice(it->second);
    d->opens.erase(it);
  }
  Trace("close");
}

static uint32_t DeviceControl(void* context, uint32_t client, uint32_t code, const uint8_t* in, uint32_t inLength,
                              uint8_t* out, uint32_t outLength, uint32_t* transferred) {
  ServedDevice* d = (ServedDevice*)context;
  FanotifySourceSync();
  auto it = d->opens.find(client);
  NTSTATUS status = it == d->opens.end()
                        ? STATUS_INVALID_HANDLE
                        : KernelDeviceIoControl(it->second, code, in, inLength, out, outLength, transferred);
  if (!gHost.trace.empty()) {
    char line[400];
    int n = std::snprintf(line, sizeof line, "ioctl 0x%08x in %u out %u", code, inLength, outLength);
    // The mask is read as a little-endian 32-bit value; the bytes 0c 00 00 00 give "mask 0xc".
    if (code == IOCTL_KORV_HOOK_DRIVES && inLength == 4)
      std::snprintf(line + n, sizeof line - n, " mask 0x%x",
                    (unsigned)(in[0] | in[1] << 8 | in[2] << 16 | (unsigned)in[3] << 24));
    else if (code == IOCTL_KORV_SET_OPEN_FILE)
      std::snprintf(line + n, sizeof line - n, " name %.*s", (int)strnlen((const char*)in, inLength),
                    (const char*)in);
    Trace(line);
  }
  return status;
}

static const DeviceRoutines kRoutines = {DeviceOpen, DeviceClose, DeviceControl};

// Notes lost events on the host's output, now and then.
static void ReportCounters(bool final) {
  FanotifyCounters c = FanotifySourceCounters();
  // Queue overflows count as lost together with single lost events.
  uint64_t lost = c.lost + c.overflows;
  uint64_t now = PlatTickCount();
  if (final) {
    std::fprintf(stderr, "KvDrv: %llu events, %llu opens answered, %llu lost, %llu overflows, %llu outside the drives\n",
                 (unsigned long long)c.events, (unsigned long long)c.permissions, (unsigned long long)c.lost,
                 (unsigned long long)c.overflows, (unsigned long long)c.foreign);
    return;
  }
  // A note is printed only when the count has changed and at least kReportEveryMs have passed
  // since the last one; lastReportMs starts at 0.
  if (lost == gHost.lostReported || now - gHost.lastReportMs < kReportEveryMs) return;
  std::fprintf(stderr, "KvDrv: %llu events lost so far (%llu queue overflows)\n", (unsigned long long)lost,
               (unsigned long long)c.overflows);
  gHost.lostReported = lost;
  gHost.lastReportMs = now;
}

// Used on every failure path and at the end. The source is stopped first, so no new requests
// arrive. Open files are closed before their servers are deleted, and the driver is unloaded
// before the source is closed.
static void Unload() {
  FanotifySourceStop();
  for (int i = 0; i < gHost.deviceCount; i++) {
    ServedDevice& d = gHost.devices[i];
    for (auto& open : d.opens) KernelCloseDevice(open.second);
    d.opens.clear();
    PlatDeleteDevice(d.server);
    d.server = nullptr;
  }
  gHost.deviceCount = 0;
  if (gHost.driver) KernelUnloadDriver(gHost.driver);
  gHost.driver = nullptr;
  FanotifySourceClose();
}

int DriverHostMain(DRIVER_INITIALIZE entry, const char* name) {
  std::string error;
  if (!MachineOpen(nullptr, &error)) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return 1;
  }
  const char* trace = std::getenv("KORVANE_DRIVER_TRACE");
  if (trace && *trace) gHost.trace = MachineDir() + "/kvdrv.log";
  std::string deviceDir = LocalObjectDir("device");
  if (deviceDir.empty()) {
    std::fprintf(stderr, "%s: the machine's device directory cannot be used\n", name);
    return 1;
  }
  std::string record = deviceDir + "/" + name + ".mounts";
  // Clears bind mounts recorded by an earlier run before new ones are made.
  FanotifyCleanLeftoverMounts(record);
  std::string reason;
  // Not fatal: the driver still loads and serves its devices without hooked drives.
  if (!FanotifySourceStart(record, &reason))
    std::fprintf(stderr, "%s: no drive can be hooked: %s\n", name, reason.c_str());

  NTSTATUS status = KernelLoadDriver(entry, name, &gHost.driver);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "%s: the driver did not load (status 0x%08x)\n", name, status);
    Unload();
    return 1;
  }
  KernelDeviceName names[kMaxDevices];
  // At most kMaxDevices names are taken.
  int count = KernelDriverDeviceNames(gHost.driver, names, kMaxDevices);
  for (int i = 0; i < count; i++) {
    // deviceCount advances only after a server is created, so Unload deletes only servers that
    // exist.
    ServedDevice& d = gHost.devices[gHost.deviceCount];
    d.name = names[i];
    d.server = PlatCreateDevice(d.name.win32Name.c_str(), d.name.exclusive);
    if (!d.server) {
      std::fprintf(stderr, "%s: the device %s cannot be created\n", name, d.name.win32Name.c_str());
      Unload();
      return 1;
    }
    gHost.deviceCount++;
  }
  if (!PlatReportDriverLoaded()) {
    std::fprintf(stderr, "%s: not started as a driver\n", name);
    Unload();
    // A distinct exit value for a start outside the service manager.
    return 2;
  }
  while (!PlatDriverUnloadRequested()) {
    for (int i = 0; i < gHost.deviceCount; i++) {
      ServedDevice& d = gHost.devices[i];
      // A device that can no longer be served ends this round early; the loop still goes on until
      // an unload is requested.
      if (!PlatServeDevice(d.server, kRoutines, &d, gHost.deviceCount > 1 ? 0 : kServeTickMs)) break;
    }
    ReportCounters(false);
  }
  Unload();
  // The final counters are printed after the source has stopped, so they no longer change.
  ReportCounters(true);
  return 0;
}
