// Raw diskette access: see rawdisk.h.
//
// The Windows device name "\\.\A:" (the drive letter patched in) is looked
// up in the drive map; its `image=` is the host file or block device. Only
// regular files and block devices are opened (a FIFO or a terminal named by
// mistake could hold the scan forever). Transfers use positioned reads and
// writes and are complete or fail; a write is flushed to the device before
// it counts as done.
//
// State: none (the size table is constant). Any thread.
#include "platform/rawdisk.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/faults.h"
#include "platform/machine.h"

constexpr unsigned kFloppyMajor = 2;   // block major number of the floppy driver

// The diskette sizes and their geometries (see rawdisk.h), in media-type
// order of the geometry query's codes; looked up by size.
static constexpr struct DisketteSize {
  uint64_t bytes;
  int mediaType;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectorsPerTrack;
} kDisketteSizes[] = {
    {1228800, 1, 80, 2, 15},   // 5.25" 1.2 MB
    {1474560, 2, 80, 2, 18},   // 3.5" 1.44 MB
    {2949120, 3, 80, 2, 36},   // 3.5" 2.88 MB
    {737280, 5, 80, 2, 9},     // 3.5" 720 KB
    {368640, 6, 40, 2, 9},     // 5.25" 360 KB
    {327680, 8, 40, 2, 8},     // 5.25" 320 KB
    {184320, 9, 40, 1, 9},     // 5.25" 180 KB
    {163840, 10, 40, 1, 8},    // 5.25" 160 KB
};

static constexpr bool SizesMatchGeometries() {
  for (const DisketteSize& d : kDisketteSizes)
    if (d.bytes != (uint64_t)d.cylinders * d.heads * d.sectorsPerTrack * kRawSectorBytes) return false;
  return true;
}
static_assert(SizesMatchGeometries(), "a diskette size disagrees with its geometry");

// An open raw device, closed when it goes out of scope.
struct RawDevice {
  int fd = -1;
  RawDevice() = default;
  RawDevice(const RawDevice&) = delete;
  RawDevice& operator=(const RawDevice&) = delete;
  ~RawDevice() {
    if (fd >= 0) close(fd);
  }
};

// The host path of the raw device "\\.\A:" of drive index `drive`, or false
// when the drive has none.
static bool RawDevicePath(int drive, std::string* host) {
  if (drive < 0 || drive >= kRawDriveCount) return false;
  char device[] = "\\\\.\\A:";
  device[4] = (char)('A' + drive);
  const DriveInfo* d = FindDrive(device[4]);
  if (!d || d->image.empty()) return false;
  *host = d->image;
  return true;
}

static bool IsDeviceKind(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

// Opens the device for reading and writing (others may go on reading it);
// a read falls back to read-only access when writing is not allowed.
static bool OpenRawDevice(int drive, bool forWrite, RawDevice* dev) {
  std::string path;
  if (!RawDevicePath(drive, &path)) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !IsDeviceKind(st)) return false;
  if (FaultHit(kFaultOpen, path.c_str())) return false;
  dev->fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (dev->fd < 0 && !forWrite && (errno == EACCES || errno == EROFS || errno == EPERM))
    dev->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (dev->fd < 0) return false;
  // The name may have been replaced between the look and the open.
  if (fstat(dev->fd, &st) != 0 || !IsDeviceKind(st)) return false;
  return true;
}

static const DisketteSize* SizeEntry(uint64_t bytes) {
  for (const DisketteSize& d : kDisketteSizes)
    if (d.bytes == bytes) return &d;
  return nullptr;
}

// The geometry of an open device: the floppy driver's parameters for a
// floppy device, else what its size says.
static bool QueryGeometry(int fd, DiskGeometry* g) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode) && major(st.st_rdev) == kFloppyMajor) {
    struct floppy_struct fs;
    if (ioctl(fd, FDGETPRM, &fs) != 0 || fs.sect == 0 || fs.head == 0 || fs.track == 0) return false;
    const DisketteSize* d = SizeEntry((uint64_t)fs.size * kRawSectorBytes);
    if (!d) return false;
    *g = DiskGeometry{fs.track, fs.head, fs.sect, kRawSectorBytes, d->mediaType};
    return true;
  }
  if (S_ISBLK(st.st_mode)) {
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
  } else {
    bytes = (uint64_t)st.st_size;
  }
  const DisketteSize* d = SizeEntry(bytes);
  if (!d) return false;
  *g = DiskGeometry{d->cylinders, d->heads, d->sectorsPerTrack, kRawSectorBytes, d->mediaType};
  return true;
}

bool ReadWriteSectors(RawTransfer op, int drive, uint32_t head, uint32_t cylinder,
                      uint32_t sector, uint32_t count, std::span<uint8_t> buffer) {
  RawDevice dev;
  if (!OpenRawDevice(drive, op == kRawWrite, &dev)) return false;
  DiskGeometry g;
  if (!QueryGeometry(dev.fd, &g)) return false;
  if (cylinder >= g.cylinders || head >= g.tracksPerCylinder || sector < 1 || sector > g.sectorsPerTrack)
    return false;
  const uint64_t total = (uint64_t)g.cylinders * g.tracksPerCylinder * g.sectorsPerTrack;
  const uint64_t first = ((uint64_t)cylinder * g.tracksPerCylinder + head) * g.sectorsPerTrack + sector - 1;
  if (count == 0 || first + count > total) return false;
  const uint64_t bytes = (uint64_t)count * g.bytesPerSector;
  if (bytes > buffer.size()) return false;
  const off_t at = (off_t)(first * g.bytesPerSector);
  uint64_t done = 0;
  while (done < bytes) {
    ssize_t n;
    if (op == kRawWrite) {
      if (FaultHit(kFaultWrite)) return false;
      n = pwrite(dev.fd, buffer.data() + done, (size_t)(bytes - done), at + (off_t)done);
    } else {
      if (FaultHit(kFaultRead)) return false;
      n = pread(dev.fd, buffer.data() + done, (size_t)(bytes - done), at + (off_t)done);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (uint64_t)n;
  }
  if (op == kRawWrite && fdatasync(dev.fd) != 0) return false;
  return true;
}

bool GetDiskGeometry(int drive, DiskGeometry* out) {
  RawDevice dev;
  return OpenRawDevice(drive, false, &dev) && QueryGeometry(dev.fd, out);
}

int GetMediaType(int drive) {
  DiskGeometry g;
  return GetDiskGeometry(drive, &g) ? g.mediaType : 0;
}

bool HasRawDevice(int drive) {
  std::string path;
  return RawDevicePath(drive, &path);
}
