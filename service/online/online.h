// The online scanning loop: the files that users work with, scanned about
// a second after the driver saw them closed (or their information queried
// or set), under the name of the user who opened them.
//
// OnlinePoll reads one block of DriveEvent records from the driver, and
// scans each run of records for one file once, telling the driver
// beforehand which file the service is about to read, so that its own
// reading makes no new events. The account name of a record's SID goes to
// onlineUserName, which the scan reports as the user of every result.
//
// State: the event buffer, the name sent to the driver, the lookup's domain
// buffer and the driver's handle (module state of online.cpp). Service
// thread only.
#pragma once

#include <cstddef>

#include "platform/device.h"

constexpr size_t kEventBufferSize = 8250;   // one read of events
constexpr size_t kEventBlockMax = 8240;     // a read claiming more is not believed

// The driver's control device that OnlinePoll reads (kNoDevice: none).
void SetOnlineDriver(DeviceHandle driver);

// One poll: false only when a driver control request failed (the service
// then stops); true otherwise, also when a stop or a console command ended
// it early (the records of the block not reached are dropped).
bool OnlinePoll();
