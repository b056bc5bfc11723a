// Raw diskette access: the sectors of drives A: and B: by head, cylinder
// and sector, below any file system.
//
// A diskette drive's raw device ("\\.\A:") is the file or block device named
// by `image=` on its line of drives.conf (machine.h; a relative name there
// is the machine directory's). A drive without one has no raw device
// and every transfer on it fails. The device is opened and closed again for
// every transfer and every geometry query, as a drive whose diskette may be
// changed at any moment must be.
//
// The geometry of a floppy device is the floppy driver's own; that of an
// image file or another block device follows from its size, which must be
// one of the diskette sizes below (any other size fails the query):
//
//     bytes       media type   cylinders  heads  sectors per track
//     163,840        10            40       1        8
//     184,320         9            40       1        9
//     327,680         8            40       2        8
//     368,640         6            40       2        9
//     737,280         5            80       2        9
//   1,228,800         1            80       2       15
//   1,474,560         2            80       2       18
//   2,949,120         3            80       2       36
//
// Media type codes are the drive geometry query's (5.25" 160 KB is 10, 3.5"
// 1.44 MB is 2, ...); sectors are 512 bytes.
//
// State: none; every call opens, uses and closes the device. Any thread,
// though the engine calls it from the service thread only.
#pragma once

#include <cstdint>
#include <span>

constexpr uint32_t kRawSectorBytes = 512;
constexpr int kRawDriveCount = 2;   // drive indexes 0 (A:) and 1 (B:)

enum RawTransfer : int { kRawRead = 0, kRawWrite = 1 };

struct DiskGeometry {
  uint32_t cylinders;
  uint32_t tracksPerCylinder;   // heads
  uint32_t sectorsPerTrack;
  uint32_t bytesPerSector;
  int mediaType;                // the codes above
};

// Reads or writes `count` sectors from head/cylinder/sector (sectors count
// from 1) of drive index `drive` (0 A:, 1 B:) into or from `buffer`. The
// address is refused unless cylinder < cylinders, head < heads and
// 1 <= sector <= sectors per track; the transfer is refused when it runs
// past the last sector of the diskette or past the end of the buffer, or
// when count is 0. A write is on the diskette when this returns true. A read
// of a device that cannot be opened for writing (a write-protected diskette,
// a read-only image) opens it for reading only.
bool ReadWriteSectors(RawTransfer op, int drive, uint32_t head, uint32_t cylinder,
                      uint32_t sector, uint32_t count, std::span<uint8_t> buffer);

// The drive's geometry; false when the drive has no raw device, the device
// cannot be opened, or its size is not a diskette size.
bool GetDiskGeometry(int drive, DiskGeometry* out);

// The media type code of the drive's geometry, 0 on failure.
int GetMediaType(int drive);

// True when the drive has a raw device at all (an `image=` in drives.conf).
bool HasRawDevice(int drive);
