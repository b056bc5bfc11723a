// KvDrv.sys: the filter driver KvDrv in its driver host, the program the
// service manager runs for the kernel-driver service "KvDrv".
#include "ctldrv/kvdrv.h"
#include "platform/driver_host.h"

int main() { return DriverHostMain(DriverEntry, "KvDrv"); }
