// Last error and error texts: see errors.h.
#include "platform/errors.h"

// Each thread has its own value, so one thread's failures never overwrite another's; it starts at
// zero in every thread.
static thread_local uint32_t tLastError;   // the calling thread's last error

uint32_t PlatGetLastError() { return tLastError; }
// Platform calls set this on both failure and success paths, so read it right after the call that
// failed.
void PlatSetLastError(uint32_t code) { tLastError = code; }

// Error numbers and the texts the system prints for them.
static const struct {
  uint32_t code;
  const char* text;
} kErrorTexts[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough storage is available to process this command."},
    {kErrorGenFailure, "A device attached to the system is not functioning."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorBrokenPipe, "The pipe has been ended."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kErrorBadExeFormat, "The program is not a valid application."},
    {kErrorPipeBusy, "All pipe instances are busy."},
    {kErrorNoData, "The pipe is being closed."},
    {kErrorPipeNotConnected, "No process is on the other end of the pipe."},
    {kErrorMoreData, "More data is available."},
    {kErrorPipeListening, "Waiting for a process to open the other end of the pipe."},
    {kErrorInvalidServiceControl, "The requested control is not valid for this service."},
    {kErrorServiceRequestTimeout,
     "The service did not respond to the start or control request in a timely fashion."},
    {kErrorServiceAlreadyRunning, "An instance of the service is already running."},
    {kErrorServiceDisabled,
     "The service cannot be started, either because it is disabled or because it has no "
     "enabled devices associated with it."},
    {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
    {kErrorServiceCannotAcceptCtrl, "The service cannot accept control messages at this time."},
    {kErrorServiceNotActive, "The service has not been started."},
    {kErrorFailedServiceControllerConnect,
     "The service process could not connect to the service controller."},
    {kErrorProcessAborted, "The process terminated unexpectedly."},
    {kErrorServiceMarkedForDelete, "The specified service has been marked for deletion."},
    {kErrorServiceExists, "The specified service already exists."},
    {kErrorNoneMapped, "No mapping between account names and security IDs was done."},
    {kErrorInvalidSid, "The security ID structure is invalid."},
    {kErrorInternalError, "An internal error occurred."},
    {kNerrNameNotFound, "The message alias could not be found on the network."},
};

// A linear search over a short table; the first matching entry wins, and any code that is not
// listed, including kNerrNameNotFound's neighbors, gets "Unknown error." rather than a null
// pointer.
const char* PlatErrorText(uint32_t code) {
  for (const auto& e : kErrorTexts)
    if (e.code == code) return e.text;
  return "Unknown error.";
}
