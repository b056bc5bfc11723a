// The control codes of the driver's control device \\.\KvDrv, shared by
// the service that sends them and the driver that answers them.
//
// All use device type 0x8300 and any access; all but the read of events
// are buffered. The service passes a 500-byte output buffer with each.
//
// State: none.
#pragma once

#include <cstdint>

enum : uint32_t {
  IOCTL_KORV_HOOK_DRIVES = 0x83000000,      // input: the 4-byte drive mask
  IOCTL_KORV_CLEAR_STORE = 0x83000004,      // empty the event store
  IOCTL_KORV_READ_EVENTS = 0x8300000b,      // move the oldest events out
  IOCTL_KORV_PREPARE_UNLOAD = 0x8300000c,   // count requests still out
  IOCTL_KORV_FILTER_OFF = 0x83000010,       // stop recording events
  IOCTL_KORV_FILTER_ON = 0x83000014,        // record events
  IOCTL_KORV_RESET_FILTER = 0x83000018,     // reset the filter definition
  IOCTL_KORV_SET_OPEN_FILE = 0x8300001c,    // input: the file the service reads
  IOCTL_KORV_CLEAR_OPEN_FILE = 0x83000020,  // the service has finished with it
};

constexpr uint32_t kIoctlOutputSize = 500;   // the service's output buffer
