// File services over the host file system, handles and I/O: see files.h.
//
// State: the handles' slots (gSlots, 16 of them, each with its file
// position and a read buffer of 8 KB), the slot used last and the counts
// of what the slots did, all guarded by gSlotLock and shared by every
// thread; see "File positions and read buffers" below.
#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/faults.h"
#include "platform/files_internal.h"

// ---------------------------------------------------------------------------
// Sharing locks
//
// Open file description locks on two bytes far beyond any real file's end:
// one marks "open with write access", the other "denies writers". A writer
// fails while another description denies writers, and a denier fails while
// another description writes.

constexpr off_t kLockWriteAccess = 0x7FFFFFFF00000000LL;
constexpr off_t kLockDenyWrite = kLockWriteAccess + 1;

static bool LockHeldByOther(int fd, off_t where) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = where;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

static bool TakeMarker(int fd, off_t where) {
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = where;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// ---------------------------------------------------------------------------
// File positions and read buffers
//
// Each open handle has a slot that keeps its file position, so a seek costs
// no system call and a read or write is one pread or pwrite at it. A handle
// without write access also reads through a buffer: a read that misses it
// fetches the 8 KB around the position with one pread, and the reads after
// it that stay inside are served from memory. Positions, counts and bytes
// are those that reading and writing the file directly give. A handle that
// reads and denies writers keeps the size taken at its opening, since no
// writer can change the file meanwhile; other handles use that size only to
// keep a fill from reading past the end of the file.

// The slots are shared by every thread of the process (a handle may be
// used or closed on another thread than the one that opened it), so each
// public routine that touches them holds gSlotLock while it does; the one
// exception is a seek of the handle used last, which stores its position
// and nothing else (its slot and handle number are atomics for it). A
// handle opened while all 16 slots are taken works on the system's file
// position without a buffer: correct, but a system call per seek and read.
// The counts below show whether that happens: a program run with the
// environment variable KORVANE_FILE_COUNTS naming a file appends them to it
// when it ends, and bench/run reports them.
//
// A write or a length change through any handle may change what another
// handle of this process reads (two handles can name one file), so it
// drops every slot's buffer and kept size, not only its own.
constexpr int kSlots = 16;
constexpr int64_t kReadBuffer = 8192;
constexpr int64_t kReadBehind = 512;     // fills start up to 1 KB before the position

struct FileSlot {
  std::atomic<int> fd{-1};   // the handle; -1 when the slot is free
  bool buffered = false;     // opened without write access
  int64_t pos = 0;           // the handle's file position
  int64_t start = 0;         // file offset of buf[0]
  int64_t held = 0;          // bytes in buf
  bool ended = false;        // the file ended after those bytes when they were read
  int64_t size = -1;         // size kept from the opening; -1 when not kept
  int64_t hint = -1;         // size at the opening, a bound for fills only
  uint8_t buf[kReadBuffer];
};
static FileSlot gSlots[kSlots];
static std::mutex gSlotLock;   // guards gSlots, gLastSlot and gCounts

// The slot of the handle used last: a scan works on one handle at a time.
static std::atomic<FileSlot*> gLastSlot{&gSlots[0]};

static FileLayerCounts gCounts;   // what the slots did since the start

// Drops every buffer and kept size (see above).
static void ForgetHeldBytes() {
  bool any = false;
  for (FileSlot& s : gSlots) {
    any = any || s.held > 0;
    s.held = 0;
    s.ended = false;
    s.size = s.hint = -1;
  }
  if (any) gCounts.dropped++;
}

static FileSlot* SlotOf(int fd) {
  FileSlot* last = gLastSlot.load(std::memory_order_relaxed);
  if (fd >= 0 && last->fd == fd) return last;
  for (FileSlot& s : gSlots)
    if (s.fd == fd) {
      gLastSlot.store(&s, std::memory_order_relaxed);
      return &s;
    }
  return nullptr;
}

// Without a free slot the handle works on the system's file position.
static void TakeSlot(int fd, bool buffered, int64_t size, int64_t hint) {
  gCounts.opened++;
  // The system has just handed out this number: a slot still naming it
  // belongs to a handle closed behind this layer's back.
  for (FileSlot& s : gSlots)
    if (s.fd == fd) s.fd = -1;
  for (FileSlot& s : gSlots) {
    if (s.fd >= 0) continue;
    s.fd = fd;
    s.buffered = buffered;
    s.pos = s.start = s.held = 0;
    s.ended = false;
    s.size = size;
    s.hint = hint;
    return;
  }
  gCounts.withoutSlot++;
}

// Reads n bytes at pos, as many as there are: the count, or -1 when the
// first read fails. *ended tells whether the end of the file was met.
static int32_t ReadAtMost(int fd, void* buf, int64_t n, int64_t pos, bool* ended) {
  int64_t done = 0;
  *ended = false;
  while (done < n) {
    ssize_t r = pread(fd, (char*)buf + done, (size_t)(n - done), (off_t)(pos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return done ? (int32_t)done : -1;
    }
    if (r == 0) {
      *ended = true;
      break;
    }
    done += r;
  }
  return (int32_t)done;
}

// Serves a read from the buffer; -2 when the buffer cannot answer it.
static int32_t ReadHeld(FileSlot* s, void* buf, uint32_t n) {
  int64_t end = s->start + s->held;
  if (s->pos < s->start || s->pos > end) return -2;
  int64_t avail = end - s->pos;
  if (avail < (int64_t)n && !s->ended) return -2;
  int64_t take = avail < (int64_t)n ? avail : (int64_t)n;
  std::memcpy(buf, s->buf + (s->pos - s->start), (size_t)take);
  s->pos += take;
  return (int32_t)take;
}

// Fills the buffer for a read of n bytes at the position. A handle that
// denies writers is a scan's: it reads the first page, or the 8 KB around
// the position, since the reads that follow stay near. Any other handle
// reads only the 512-byte blocks the read touches.
static void Fill(FileSlot* s, uint32_t n) {
  int64_t from, want;
  if (s->size >= 0) {
    if (s->pos + (int64_t)n <= 4096) {
      from = 0;
      want = 4096;
    } else {
      from = s->pos >= 2 * kReadBehind ? (s->pos - kReadBehind) & ~(kReadBehind - 1) : 0;
      want = kReadBuffer;
    }
  } else {
    // The blocks the read touches: the two ends of a program that the
    // integrity check reads. A handle that also writes (the integrity
    // files, read a record after another) reads at least 4 KB ahead.
    from = s->pos & ~(kReadBehind - 1);
    want = (s->pos + (int64_t)n - from + kReadBehind - 1) & ~(kReadBehind - 1);
    if (s->hint < 0 && want < 4096) want = 4096;
    if (want > kReadBuffer) want = kReadBuffer;
  }
  int64_t bound = s->size >= 0 ? s->size : s->hint;
  if (bound >= 0 && bound - from < want) want = bound > from ? bound - from : 0;
  bool ended = false;
  gCounts.fills++;
  int32_t got = want > 0 ? ReadAtMost(s->fd, s->buf, want, from, &ended) : 0;
  // With the size kept, the end of the file is known without a read to
  // find it; with only the hint, it is known when a read meets it.
  if (s->size >= 0 && got == want && from + got == s->size) ended = true;
  s->start = from;
  s->held = got > 0 ? got : 0;
  s->ended = ended && got >= 0;
}

static int32_t ReadThroughSlot(FileSlot* s, void* buf, uint32_t n) {
  if (n == 0) return 0;
  if (s->buffered && s->pos < INT64_MAX / 2) {
    int32_t got = ReadHeld(s, buf, n);
    if (got != -2) return got;
    if ((int64_t)n + 2 * kReadBehind <= kReadBuffer) {
      Fill(s, n);
      got = ReadHeld(s, buf, n);
      if (got != -2) return got;
    }
  }
  // Unbuffered, a large read, or one the fill could not serve.
  bool ended;
  int32_t got = ReadAtMost(s->fd, buf, n, s->pos, &ended);
  if (got > 0) s->pos += got;
  return got;
}

// ---------------------------------------------------------------------------
// Files

FileHandle PlatOpenFile(const char* path, unsigned flags) {
  if (FaultHit(kFaultOpen, path)) {
    PlatSetLastError(kErrorGenFailure);
    return kNoFile;
  }
  int oflags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if ((flags & kAccessReadWrite) == kAccessReadWrite)
    oflags |= O_RDWR;
  else if (flags & kAccessWrite)
    oflags |= O_WRONLY;
  else
    oflags |= O_RDONLY;
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if ((flags & kOpenCreate) && (flags & kOpenCreateNew)) oflags |= O_EXCL;
  // Created files get owner-only access from the first moment when asked;
  // otherwise what the umask leaves of read and write for everyone.
  const mode_t createMode = (flags & kOpenPrivate) ? 0600 : 0666;
  // A bare name is opened in the held current directory; any other path is
  // walked from its drive's root. An existing file is opened by its exact
  // name first and looked for without regard to case only when that name
  // is not there; a file to be created is looked for first, so that it is
  // never made beside one whose name differs only in case.
  Walked w;
  int dirfd = CurrentDirectoryFor(path);
  std::string name;
  if (dirfd >= 0) {
    name = PlatHostName(path);
  } else {
    if (!WalkPath(path, &w, false)) return kNoFile;
    if (w.name.empty()) {
      PlatSetLastError(kErrorAccessDenied);   // a drive's root is no file
      return kNoFile;
    }
    dirfd = w.parentFd;
    name = w.name;
  }
  int fd;
  if (flags & kOpenCreate) {
    std::string disk;
    Lookup(dirfd, name, &disk);
    fd = openat(dirfd, disk.c_str(), oflags, createMode);
  } else {
    fd = openat(dirfd, name.c_str(), oflags, createMode);
    std::string disk;
    if (fd < 0 && errno == ENOENT && FindNoCase(dirfd, name, &disk))
      fd = openat(dirfd, disk.c_str(), oflags, createMode);
  }
  if (fd < 0) {
    // A directory opened for writing says EISDIR; opened for reading it
    // opens, and is refused below.
    PlatSetLastError(errno == EISDIR ? kErrorAccessDenied : FilesErrorOf(errno));
    return kNoFile;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    PlatSetLastError(S_ISDIR(st.st_mode) ? kErrorAccessDenied : kErrorNotSupported);
    close(fd);
    return kNoFile;
  }
  // O_NONBLOCK only keeps the open itself from waiting (on a FIFO put in
  // the file's place); it has no effect on a regular file's reads and
  // writes, so it is left set.
  // Locks need a readable description; write-only opens skip the markers.
  if (flags & kAccessRead) {
    if (((flags & kAccessWrite) && LockHeldByOther(fd, kLockDenyWrite)) ||
        ((flags & kShareDenyWrite) && LockHeldByOther(fd, kLockWriteAccess))) {
      PlatSetLastError(kErrorSharingViolation);
      close(fd);
      return kNoFile;
    }
    if (flags & kAccessWrite) TakeMarker(fd, kLockWriteAccess);
    if (flags & kShareDenyWrite) TakeMarker(fd, kLockDenyWrite);
  }
  if ((flags & kOpenTruncate) && ftruncate(fd, 0) != 0) {
    PlatSetLastError(FilesErrorOf(errno));
    close(fd);
    return kNoFile;
  }
  // Every readable handle reads through its buffer; any write in the
  // process drops all buffers, so a handle always reads what is in the file.
  bool reader = !(flags & kAccessWrite);
  int64_t size = (flags & kOpenTruncate) ? 0 : (int64_t)st.st_size;
  std::lock_guard<std::mutex> g(gSlotLock);
  TakeSlot(fd, (flags & kAccessRead) != 0, reader && (flags & kShareDenyWrite) ? size : -1,
           reader ? size : -1);
  return fd;
}

void PlatCloseFile(FileHandle h) {
  if (h < 0) return;
  {
    std::lock_guard<std::mutex> g(gSlotLock);
    if (FileSlot* s = SlotOf(h)) s->fd = -1;
  }
  close(h);
}

int32_t PlatReadFile(FileHandle h, void* buf, uint32_t n) {
  if (h < 0 || FaultHit(kFaultRead)) return -1;
  {
    std::lock_guard<std::mutex> g(gSlotLock);
    if (FileSlot* s = SlotOf(h)) return ReadThroughSlot(s, buf, n);
  }
  uint32_t done = 0;
  while (done < n) {
    ssize_t r = read(h, (char*)buf + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return done ? (int32_t)done : -1;
    }
    if (r == 0) break;
    done += (uint32_t)r;
  }
  return (int32_t)done;
}

int32_t PlatReadFileAt(FileHandle h, int64_t pos, void* buf, uint32_t n) {
  if (h < 0 || pos < 0 || FaultHit(kFaultRead)) return -1;
  if (n == 0) return 0;
  {
    std::lock_guard<std::mutex> g(gSlotLock);
    FileSlot* s = SlotOf(h);
    if (s && s->buffered && pos >= s->start) {
      int64_t end = s->start + s->held;
      if (pos + (int64_t)n <= end || (s->ended && pos <= end)) {
        int64_t take = end - pos < (int64_t)n ? end - pos : (int64_t)n;
        std::memcpy(buf, s->buf + (pos - s->start), (size_t)take);
        return (int32_t)take;
      }
    }
  }
  bool ended;
  return ReadAtMost(h, buf, n, pos, &ended);
}

int32_t PlatReadFileFrom(FileHandle h, int64_t pos, void* buf, uint32_t n) {
  if (pos < 0 || PlatSeek(h, pos, kSeekBegin) != pos) return -1;
  return PlatReadFile(h, buf, n);
}

int32_t PlatWriteFile(FileHandle h, const void* buf, uint32_t n) {
  if (h < 0 || FaultHit(kFaultWrite)) return -1;
  std::lock_guard<std::mutex> g(gSlotLock);
  ForgetHeldBytes();
  FileSlot* s = SlotOf(h);
  uint32_t done = 0;
  while (done < n) {
    ssize_t r = s ? pwrite(h, (const char*)buf + done, n - done, (off_t)(s->pos + done))
                  : write(h, (const char*)buf + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return -1;
      break;
    }
    if (r == 0) break;
    done += (uint32_t)r;
  }
  if (s) s->pos += done;
  return (int32_t)done;
}

static int64_t FileSizeLocked(FileHandle h);

int64_t PlatSeek(FileHandle h, int64_t offset, int origin) {
  if (h < 0 || FaultHit(kFaultSeek)) return -1;
  // The common case, a move to a position of the handle used last: only
  // that handle's position changes, so no lock is taken.
  FileSlot* last = gLastSlot.load(std::memory_order_relaxed);
  if (origin == kSeekBegin && offset >= 0 && last->fd.load(std::memory_order_relaxed) == h)
    return last->pos = offset;
  int whence = origin == kSeekBegin ? SEEK_SET : origin == kSeekCurrent ? SEEK_CUR : SEEK_END;
  std::lock_guard<std::mutex> g(gSlotLock);
  FileSlot* s = SlotOf(h);
  if (!s) {
    off_t r = lseek(h, (off_t)offset, whence);
    return r < 0 ? -1 : (int64_t)r;
  }
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : FileSizeLocked(h);
  if (base < 0) return -1;
  if (offset > 0 && base > INT64_MAX - offset) return -1;
  int64_t target = base + offset;
  if (target < 0) return -1;
  s->pos = target;
  return target;
}

int64_t PlatFileSize(FileHandle h) {
  std::lock_guard<std::mutex> g(gSlotLock);
  return FileSizeLocked(h);
}

// PlatFileSize with gSlotLock held.
static int64_t FileSizeLocked(FileHandle h) {
  if (h < 0) return -1;
  // A read-only handle answers with the size taken at its opening until
  // some write of this process drops it: the integrity check asks for the
  // size right after opening the file.
  if (FileSlot* s = SlotOf(h)) {
    if (s->size >= 0) return s->size;
    if (s->hint >= 0) return s->hint;
  }
  struct stat st;
  if (fstat(h, &st) != 0) return -1;
  return (int64_t)st.st_size;
}

bool PlatSetFileLength(FileHandle h, int64_t length) {
  if (h < 0 || length < 0 || FaultHit(kFaultSetLength)) return false;
  std::lock_guard<std::mutex> g(gSlotLock);
  ForgetHeldBytes();
  return ftruncate(h, (off_t)length) == 0;
}

bool PlatGetFileInformation(FileHandle h, FileInformation* out) {
  struct stat st;
  if (h < 0 || fstat(h, &st) != 0) return false;
  out->volume = (uint64_t)st.st_dev;
  out->index = (uint64_t)st.st_ino;
  out->links = (uint32_t)st.st_nlink;
  out->size = (int64_t)st.st_size;
  out->modified = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
  out->ownedByCaller = st.st_uid == geteuid();
  out->ownedBySystem = st.st_uid == 0;
  out->othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  out->othersMayRead = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
  return true;
}

bool PlatSetFileModified(FileHandle h, int64_t modified) {
  if (h < 0 || modified < 0) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = (time_t)(modified / 1000000000);
  times[1].tv_nsec = (long)(modified % 1000000000);
  return futimens(h, times) == 0;
}

FileLayerCounts PlatFileLayerCounts() {
  std::lock_guard<std::mutex> g(gSlotLock);
  return gCounts;
}

// At the end of the process, the counts go to the file that
// KORVANE_FILE_COUNTS names, one line, when it is set. (Defined after the
// lock and the counts, so that it is destroyed before them.)
static struct CountsAtExit {
  ~CountsAtExit() {
    const char* path = std::getenv("KORVANE_FILE_COUNTS");
    if (!path || !*path) return;
    const FileLayerCounts c = PlatFileLayerCounts();
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "opened %llu without-slot %llu fills %llu dropped %llu\n", (unsigned long long)c.opened,
                   (unsigned long long)c.withoutSlot, (unsigned long long)c.fills, (unsigned long long)c.dropped);
      std::fclose(f);
    }
  }
} gCountsAtExit;
