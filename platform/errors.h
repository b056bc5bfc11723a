// System error codes in Windows terms, and the calling thread's last error.
//
// Platform calls that fail leave a Windows error number here, the way the
// system's own calls leave theirs for GetLastError; callers read it with
// PlatGetLastError and print it with its text (kvsc does, as "1056 An
// instance of the service is already running.").
//
// State: the last error, one per thread (thread_local in errors.cpp).
#pragma once

#include <cstdint>

enum : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorGenFailure = 31,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorAlreadyExists = 183,
  kErrorBadExeFormat = 193,
  kErrorPipeBusy = 231,
  kErrorNoData = 232,
  kErrorPipeNotConnected = 233,
  kErrorMoreData = 234,
  kErrorPipeListening = 536,
  kErrorInvalidServiceControl = 1052,
  kErrorServiceRequestTimeout = 1053,
  kErrorServiceAlreadyRunning = 1056,
  kErrorServiceDisabled = 1058,
  kErrorServiceDoesNotExist = 1060,
  kErrorServiceCannotAcceptCtrl = 1061,
  kErrorServiceNotActive = 1062,
  kErrorFailedServiceControllerConnect = 1063,
  kErrorProcessAborted = 1067,
  kErrorServiceMarkedForDelete = 1072,
  kErrorServiceExists = 1073,
  kErrorNoneMapped = 1332,
  kErrorInvalidSid = 1337,
  kErrorInternalError = 1359,
  kNerrNameNotFound = 2273,
};

uint32_t PlatGetLastError();
void PlatSetLastError(uint32_t code);
// The system's text for an error number ("The specified service already
// exists."); a generic text for numbers it does not know.
const char* PlatErrorText(uint32_t code);
