// The driver host: the program the service control manager runs for a
// kernel-driver service (the driver's file, such as C:\QUELTAN\KvDrv.sys,
// is this program built with the driver).
//
// It loads the driver (DriverEntry), starts the request source that feeds
// the driver the opens and closes of the drives it hooks
// (fanotify_source.h), makes the driver's named devices reachable as
// \\.\NAME (device.h: one client at a time for an exclusive device), and
// reports itself loaded. Each control request, open and close of a device
// is carried out after the file requests that came before it (a sync with
// the source), as a kernel running requests in the caller's thread would
// order them. When its service is stopped it stops the source, unloads the
// driver (KorvUnload) and undoes its bind mounts.
//
// With the environment variable KORVANE_DRIVER_TRACE set, every open,
// control request and close of a device is appended to kvdrv.log in the
// machine directory:
//     open
//     ioctl 0x83000000 in 4 out 500 mask 0xc
//     ioctl 0x8300001c in 18 out 500 name C:\GAMES\PLAY.COM
//     close
// The host's notes (a drive that cannot be watched, events lost) go to its
// output, which the service manager appends to machine.log.
//
// State: the driver, its devices' servers and their open files (module
// state of driver_host.cpp). The main thread only.
#pragma once

#include "platform/kernel.h"

// Runs the driver until its service is stopped; the process's exit value.
int DriverHostMain(DRIVER_INITIALIZE entry, const char* name);
