// kvdrvstub: a recording stand-in for the driver's control device. The
// service tests register it as the kernel-driver service "KvDrv" in place
// of the driver, so that they can check which control codes KvServ sends,
// in which order and with which buffers.
//
// It creates the exclusive device \\.\KvDrv, reports itself loaded and
// answers the driver's control codes: the drive mask of a hook request
// (exactly 4 input bytes and at least 4 output bytes, or
// STATUS_INVALID_PARAMETER), no events for a read of events (at least 8184
// output bytes), success for the other known codes and
// STATUS_INVALID_DEVICE_REQUEST for unknown ones. Every open, request and
// close is appended to <machine>/kvdrv.log:
//     open
//     ioctl 0x83000000 in 4 out 500 mask 0x4
//     close
// It ends when the service manager stops it.
//
// State: the log's path (a file static); one thread.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/ioctl.h"
#include "common/le.h"
#include "platform/device.h"
#include "platform/machine.h"
#include "platform/services.h"

static std::string gLog;

static void Log(const std::string& line) {
  if (FILE* f = std::fopen(gLog.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

static void Open(void*, uint32_t) { Log("open"); }
static void Close(void*, uint32_t) { Log("close"); }

static uint32_t Control(void*, uint32_t, uint32_t code, const uint8_t* in, uint32_t inLength,
                        uint8_t* out, uint32_t outLength, uint32_t* transferred) {
  char line[128];
  std::snprintf(line, sizeof line, "ioctl 0x%08x in %u out %u", code, inLength, outLength);
  std::string text = line;
  uint32_t status = kStatusSuccess;
  switch (code) {
    case IOCTL_KORV_HOOK_DRIVES:
      if (inLength != 4 || outLength < 4) {
        status = kStatusInvalidParameter;
        break;
      }
      std::snprintf(line, sizeof line, " mask 0x%x", GetU32(in));
      text += line;
      std::memcpy(out, in, 4);
      *transferred = 4;
      break;
    case IOCTL_KORV_READ_EVENTS:   // no events
      if (outLength < 8184) status = kStatusInvalidParameter;
      break;
    case IOCTL_KORV_CLEAR_STORE: case IOCTL_KORV_PREPARE_UNLOAD: case IOCTL_KORV_FILTER_OFF:
    case IOCTL_KORV_FILTER_ON: case IOCTL_KORV_RESET_FILTER: case IOCTL_KORV_SET_OPEN_FILE:
    case IOCTL_KORV_CLEAR_OPEN_FILE:
      break;
    default:
      status = kStatusInvalidDeviceRequest;
  }
  Log(text);
  return status;
}

int main() {
  gLog = MachineDir() + "/kvdrv.log";
  DeviceServerHandle device = PlatCreateDevice("\\\\.\\KvDrv", true);
  if (!device) {
    std::fprintf(stderr, "kvdrvstub: cannot create the device\n");
    return 2;
  }
  if (!PlatReportDriverLoaded()) {
    std::fprintf(stderr, "kvdrvstub: not started as a driver\n");
    PlatDeleteDevice(device);
    return 2;
  }
  DeviceRoutines routines{Open, Close, Control};
  while (!PlatDriverUnloadRequested())
    if (!PlatServeDevice(device, routines, nullptr, 100)) break;
  PlatDeleteDevice(device);
  return 0;
}
