// Device I/O control in Windows terms: both ends.
//
// "\\.\NAME" opened with PlatOpenDevice is the Unix domain socket
// device/NAME in the machine directory. The driver's side creates the
// device with PlatCreateDevice and answers with PlatServeDevice; the
// client sends a control code, its input bytes and the size of its output
// buffer, and gets back a status, a transfer size and that many output
// bytes. An exclusive device refuses a second open while one is open.
//
// On the wire (little-endian 32-bit words): the open is answered with one
// byte, 1 accepted or 0 refused; a request is code, input length, output
// length, then the input bytes; a reply is the NT status, the transfer
// size, then the output bytes. Lengths above kDeviceBufferMax are refused.
//
// State: none beyond the handles. A client handle is used by one thread at
// a time; a device is served by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kDeviceBufferMax = 65536;

// NT status values that a device returns.
enum : uint32_t {
  kStatusSuccess = 0x00000000u,
  kStatusBufferOverflow = 0x80000005u,
  kStatusInvalidParameter = 0xC000000Du,
  kStatusInvalidDeviceRequest = 0xC0000010u,
  kStatusBufferTooSmall = 0xC0000023u,
};

// ---------------------------------------------------------------------------
// Client

struct PlatDevice;
using DeviceHandle = PlatDevice*;
constexpr DeviceHandle kNoDevice = nullptr;

// Opens "\\.\NAME"; kNoDevice with the last error set (kErrorFileNotFound
// no such device, kErrorAccessDenied refused or not allowed).
DeviceHandle PlatOpenDevice(const char* name);
// Sends one control request. True when the device answered with a success
// status; *returned gets the transfer size in every case it answered.
// Fails with the status's Windows error, or kErrorGenFailure when the
// device has gone.
bool PlatDeviceIoControl(DeviceHandle device, uint32_t code, const void* in, uint32_t inLength,
                         void* out, uint32_t outLength, uint32_t* returned);
void PlatCloseDevice(DeviceHandle device);

// ---------------------------------------------------------------------------
// The driver's side

struct PlatDeviceServer;
using DeviceServerHandle = PlatDeviceServer*;

// What a device does; each routine gets the context given to
// PlatServeDevice and the number of the open handle (counted from 1).
struct DeviceRoutines {
  void (*open)(void* context, uint32_t client);
  void (*close)(void* context, uint32_t client);
  // Carries out one request: in holds inLength bytes, out has room for
  // outLength; returns an NT status and sets *transferred (at most
  // outLength).
  uint32_t (*control)(void* context, uint32_t client, uint32_t code, const uint8_t* in,
                      uint32_t inLength, uint8_t* out, uint32_t outLength, uint32_t* transferred);
};

// Creates "\\.\NAME"; null with the last error set (kErrorAlreadyExists
// when another device of that name exists).
DeviceServerHandle PlatCreateDevice(const char* name, bool exclusive);
// Serves opens, requests and closes for up to timeoutMs; false when the
// device can no longer be served.
bool PlatServeDevice(DeviceServerHandle device, const DeviceRoutines& routines, void* context,
                     int timeoutMs);
void PlatDeleteDevice(DeviceServerHandle device);
