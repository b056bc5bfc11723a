// The service control manager in Windows terms: the administrator's side
// (create, open, start, control, query, delete services) and the service
// program's side (dispatcher, control handler, status reports).
//
// The service database lives in services/ in the machine directory: one
// file NAME.svc per service (name, display name, type, start type, error
// control, program path as a Windows path of a drive of the machine,
// account) and, once it has run, its status in NAME.status, which every
// process that asks reads, so the state is the same whoever asks and
// outlives the process that started the service.
//
// Starting a service runs its program (the Windows path mapped to the host
// file) as a process of its own, in a session of its own, with a minimal
// environment (PATH, KORVANE_MACHINE, KORVANE_SERVICE naming the service,
// and KORVANE_TIME_SCALE and the sanitizers' options when the starter has
// them), standard input from /dev/null and its output appended to
// machine.log in the machine directory. A small monitor process waits for
// it and, when it ends without having reported itself stopped, reports it
// stopped with its exit status as the exit code (kErrorProcessAborted when
// it was killed or exited with 0).
//
// An own-process service connects with PlatStartServiceCtrlDispatcher,
// which listens on services/NAME.ctl: a control sent with
// PlatControlService is carried out by the service's handler on the
// dispatcher's thread, and the reply is the status after it. A
// kernel-driver service is a driver host program: it reports itself loaded
// once its device exists (PlatReportDriverLoaded) and is stopped with
// SIGTERM, which PlatDriverUnloadRequested reports.
//
// Every status report is also written as a line to machine.log.
//
// State: the dispatcher's record (module state of services.cpp), guarded by
// its lock: the handler on the dispatcher thread and the service thread
// both report status. The administrator's routines keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Service types.
enum : uint32_t {
  kServiceKernelDriver = 0x01,
  kServiceWin32OwnProcess = 0x10,
};
// Start types.
enum : uint32_t {
  kServiceAutoStart = 2,
  kServiceDemandStart = 3,
  kServiceDisabled = 4,
};
// Error control.
enum : uint32_t { kServiceErrorNormal = 1 };
// States.
enum : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};
// Controls and the bit that accepts them.
enum : uint32_t {
  kServiceControlStop = 1,
  kServiceControlInterrogate = 4,
  kServiceAcceptStop = 1,
};
// Access rights that matter here: reading needs nothing; anything that
// changes the database or a service needs the write right to services/.
enum : uint32_t {
  kScManagerAllAccess = 0xF003F,
  kScManagerRead = 0x20015,
  kServiceAllAccess = 0xF01FF,
  kServiceRead = 0x2008D,
};

struct ServiceStatus {
  uint32_t serviceType;
  uint32_t currentState;
  uint32_t controlsAccepted;
  uint32_t win32ExitCode;
  uint32_t serviceSpecificExitCode;
  uint32_t checkPoint;
  uint32_t waitHint;
};

struct ServiceConfig {
  std::string name;          // as created
  std::string displayName;
  uint32_t serviceType;      // kServiceKernelDriver or kServiceWin32OwnProcess
  uint32_t startType;        // kServiceAutoStart, kServiceDemandStart, kServiceDisabled
  uint32_t errorControl;
  std::string binaryPath;    // Windows path of a drive of the machine ("C:\QUELTAN\KvServ.Exe")
  std::string account;       // "LocalSystem"
};

struct PlatScManager;
struct PlatService;
using ScManagerHandle = PlatScManager*;
using ServiceHandle = PlatService*;

// ---------------------------------------------------------------------------
// The administrator's side. Failures return null or false and leave the
// Windows error in PlatGetLastError.

// Opens the manager of the local machine (machine null or empty).
ScManagerHandle PlatOpenSCManager(const char* machine, uint32_t access);
void PlatCloseSCManager(ScManagerHandle manager);

// kErrorServiceExists for an existing name; kErrorServiceMarkedForDelete
// while a deleted service of that name still runs; kErrorInvalidParameter
// or kErrorInvalidName for a bad field.
ServiceHandle PlatCreateService(ScManagerHandle manager, const ServiceConfig& config,
                                uint32_t access);
// kErrorServiceDoesNotExist for an unknown name (names compare without
// regard to case).
ServiceHandle PlatOpenService(ScManagerHandle manager, const char* name, uint32_t access);
void PlatCloseServiceHandle(ServiceHandle service);

bool PlatQueryServiceConfig(ServiceHandle service, ServiceConfig* config);
// The status, and the process of a service that is not stopped (0 when
// none) in *processId.
bool PlatQueryServiceStatus(ServiceHandle service, ServiceStatus* status,
                            uint32_t* processId = nullptr);
// Runs the service's program and returns once its dispatcher has
// connected (a driver: once it reports loaded), or fails:
// kErrorServiceAlreadyRunning, kErrorServiceDisabled, kErrorFileNotFound
// (no program), kErrorProcessAborted or the exit code the service
// reported when it stopped before connecting, kErrorServiceRequestTimeout.
bool PlatStartService(ServiceHandle service);
// Sends a control; *status gets the status after it. kErrorServiceNotActive
// for a stopped service, kErrorServiceCannotAcceptCtrl while pending,
// kErrorInvalidServiceControl for a control it does not accept.
bool PlatControlService(ServiceHandle service, uint32_t control, ServiceStatus* status);
// Removes the service from the database; one that still runs is removed
// when it stops.
bool PlatDeleteService(ServiceHandle service);
// The configurations of every service, sorted by name.
bool PlatEnumServices(ScManagerHandle manager, std::vector<ServiceConfig>* services);

// ---------------------------------------------------------------------------
// The service program's side

using ServiceMainRoutine = void (*)(uint32_t argc, char** argv);
using ServiceHandlerRoutine = void (*)(uint32_t control);
struct ServiceTableEntry {
  const char* name;
  ServiceMainRoutine main;
};
struct PlatServiceStatusRecord;
using ServiceStatusHandle = PlatServiceStatusRecord*;

// Connects the process to the manager, runs table[0]'s main on a new
// thread, and carries out controls on the calling thread until that main
// returns. False with kErrorFailedServiceControllerConnect when the
// process was not started by the manager as that service.
bool PlatStartServiceCtrlDispatcher(const ServiceTableEntry* table);
ServiceStatusHandle PlatRegisterServiceCtrlHandler(const char* name,
                                                   ServiceHandlerRoutine handler);
bool PlatSetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// A driver host: reports the driver started (running, stop accepted);
// false when the process was not started by the manager as a driver.
bool PlatReportDriverLoaded();
// True once the manager has asked the driver to stop.
bool PlatDriverUnloadRequested();
