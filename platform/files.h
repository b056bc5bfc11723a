// File services in Windows terms, backed by the host file system.
//
// Paths are Windows paths: "C:\DIR\FILE.EXE", "\DIR" (root of the current
// drive), relative names, "." and ".."; "/" is accepted as "\". A drive path
// maps to the drive's host directory (machine.h). A name is looked up
// exactly first and then, component by component, without regard to case.
// A path of the form "\\?\home\x\FILE" names the host path /home/x/FILE
// directly (programs use it for files outside every drive, such as a
// database given on the command line); HostPathToken builds one.
//
// Symbolic links below a drive's root are never followed: a file is never
// opened through one, a directory is never entered through one, and an
// enumeration reports a link as a non-regular entry.
//
// Names Windows cannot hold. A Linux name may hold any byte but "/" and NUL;
// a Windows name may not hold '"', '*', ':', '<', '>', '?', '\', '|' or a
// control character. Each such byte c of a host name stands in the Windows
// name as the private-use character U+F000 + c (written in UTF-8), and back
// (the mapping Samba's "catia" module makes for its clients). A host name
// that itself holds one of those private-use characters, or U+F000, gets
// U+F000 in front of it, so that two host names never map to one Windows
// name. Every other name is the same in both forms, byte for byte.
//
// Errors. Every call of this layer that fails leaves a Windows error number
// for PlatGetLastError (platform/errors.h): kErrorFileNotFound (the last
// name is not there; also an enumeration that matched nothing),
// kErrorPathNotFound (a directory on the way is not there), kErrorAccessDenied,
// kErrorSharingViolation (another Korvane program denies the access),
// kErrorNotSupported (not a regular file: a link, a device, a FIFO), or
// kErrorGenFailure for anything else.
//
// Sharing: kShareDenyWrite keeps other writers out, and a writer is kept out
// while someone denies writers. These are advisory locks between Korvane's
// own programs; other Linux programs are not held back by them.
//
// State: the current directory text and the current directory itself, held
// open so that a bare name is opened in it without a walk (files.cpp); and
// 16 slots for open handles, each with the handle's file position and a
// read buffer of 8 KB, with counts of what they did (files_io.cpp). The
// current directory is moved for real and belongs to one thread (the
// service thread), like the Windows current directory it stands for; other
// threads use absolute paths. The slots are guarded by a lock, so a handle
// may be used or closed on any thread (one handle at a time on one thread:
// its file position is shared, as on Windows). A handle opened while all
// slots are taken works without a buffer. Enumerations keep their entries
// in the FindHandle their caller holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/errors.h"

// Error numbers of the file services beyond those of errors.h.
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorFilenameTooLong = 206;   // ERROR_FILENAME_EXCED_RANGE

using FileHandle = int;
constexpr FileHandle kNoFile = -1;

// PlatOpenFile flags.
enum : unsigned {
  kAccessRead = 0x01,
  kAccessWrite = 0x02,
  kAccessReadWrite = kAccessRead | kAccessWrite,
  kShareDenyWrite = 0x04,   // deny other writers while open
  kOpenCreate = 0x08,       // create the file when it does not exist
  kOpenTruncate = 0x10,     // cut an existing file to length 0
  kOpenCreateNew = 0x20,    // with kOpenCreate: fail when the name exists
  kOpenPrivate = 0x40,      // a file the open creates gets owner-only access
};

// Seek origins.
enum : int { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };

// File attributes with their Windows values.
enum : uint32_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
  kAttrReparse = 0x400,     // a link or other non-regular entry
  kAttrInvalid = 0xFFFFFFFFu,
};

// Opens a regular file; returns kNoFile on failure (missing, not a regular
// file, reached through a link, sharing conflict).
FileHandle PlatOpenFile(const char* path, unsigned flags);
void PlatCloseFile(FileHandle h);
// Bytes read or written, -1 on failure.
int32_t PlatReadFile(FileHandle h, void* buf, uint32_t n);
int32_t PlatWriteFile(FileHandle h, const void* buf, uint32_t n);
// Reads n bytes at pos (as many as there are; -1 on failure) without moving
// the handle's position or changing what its read buffer holds: for a read
// far from the others, such as a few bytes at the end of a file whose start
// the buffer holds. Served from the buffer when it holds them.
int32_t PlatReadFileAt(FileHandle h, int64_t pos, void* buf, uint32_t n);
// Moves the handle to pos and reads n bytes there, as PlatSeek and
// PlatReadFile do one after the other: the count read, -1 when pos is
// negative or the move or the read fails. The handle is left after the
// bytes read, and its read buffer serves the read as any other.
int32_t PlatReadFileFrom(FileHandle h, int64_t pos, void* buf, uint32_t n);
// New position, -1 on failure (also for a resulting negative position).
int64_t PlatSeek(FileHandle h, int64_t offset, int origin);
int64_t PlatFileSize(FileHandle h);
bool PlatSetFileLength(FileHandle h, int64_t length);

// What the system knows of an open file besides its bytes: its identity (the
// volume and the file's index on it, equal for two names of one file), how
// many names it has, its size and modification time, and who may use it.
// Files that Korvane trusts (its integrity files, its configuration, its
// report log) are checked with it, so that a file another user put in their
// place is never believed or written.
struct FileInformation {
  uint64_t volume;           // the device holding the file
  uint64_t index;            // the file's number on that device
  uint32_t links;            // names the file has
  int64_t size;
  int64_t modified;          // last modification, nanoseconds since 1970 UTC
  bool ownedByCaller;        // the owner is the user this program runs as
  bool ownedBySystem;        // the owner is the system (root)
  bool othersMayWrite;       // users other than the owner may write it
  bool othersMayRead;        // users other than the owner may read it
};
bool PlatGetFileInformation(FileHandle h, FileInformation* out);
// Sets the modification time (nanoseconds since 1970 UTC); a cure that
// rewrote a program gives it back its time.
bool PlatSetFileModified(FileHandle h, int64_t modified);

// What the handles' read buffers did since the program started, for
// benchmarks: handles opened; of those, handles that found all 16 slots
// taken and so read and seek through the system without a buffer; buffer
// fills; and writes or length changes that dropped buffered bytes (any
// write drops every handle's buffer).
struct FileLayerCounts {
  uint64_t opened;
  uint64_t withoutSlot;
  uint64_t fills;
  uint64_t dropped;
};
FileLayerCounts PlatFileLayerCounts();

// Attributes: read-only is the absence of write permission; hidden, system
// and archive live in the extended attribute user.DOSATTRIB. kAttrNormal
// clears them all.
uint32_t PlatGetAttributes(const char* path);
bool PlatSetAttributes(const char* path, uint32_t attrs);

bool PlatDeleteFile(const char* path);
// Fails when newPath exists.
bool PlatRenameFile(const char* oldPath, const char* newPath);
bool PlatCreateDirectory(const char* path);
bool PlatRemoveDirectory(const char* path);
bool PlatFileExists(const char* path);

// The current directory, as a Windows path ("C:\GAMES"). Setting it moves
// the process's current directory.
bool PlatSetCurrentDirectory(const char* path);
std::string PlatGetCurrentDirectory();

// Volume label of a drive; empty when it has none or the drive is unmapped.
std::string PlatGetVolumeLabel(char letter);

// Windows path of the running program; "\\?\..." when it lies outside every
// drive.
std::string PlatGetModulePath();
// Host path of the running program.
std::string PlatGetModuleHostPath();

// Host path of a Windows path, or empty when it cannot be mapped. The file
// need not exist; existing components are matched without regard to case.
std::string PlatHostPath(const char* path);
// Windows path of a host path inside a drive ("C:\DIR\F.EXE"), or empty.
std::string PlatWindowsPath(const std::string& hostPath);
// "\\?\..." token that names a host path directly.
std::string HostPathToken(const std::string& hostPath);

// One name (a path component) in its Windows form and back (see above).
std::string PlatWindowsName(const std::string& hostName);
std::string PlatHostName(const std::string& windowsName);

// Directory enumeration with the Windows pattern rules: '*' any run, '?' one
// character, "*.*" every name (also one without a dot), letters matched
// without regard to case. Entries come sorted by name; "." and ".." are not
// reported.
// Any Linux name (at most 255 bytes) fits in its Windows form: a byte
// becomes at most three.
constexpr size_t kFindNameSize = 768;
struct FindData {
  char name[kFindNameSize];
  uint32_t attributes;      // kAttrDirectory, kAttrReparse, ...
  int64_t size;
};
using FindHandle = void*;
constexpr FindHandle kNoFind = nullptr;
// "DIR\*.EXE" or a bare pattern in the current directory. kNoFind when the
// directory cannot be read, or nothing matches (then the last error is
// kErrorFileNotFound, as for an empty directory). With kFindDirectoriesOnly
// only the subdirectories are reported (a walk's search for them needs no
// look at its files); with kFindNamesOnly a regular file is reported with
// kAttrNormal and a size of -1, without a look at the file itself (a walk
// needs only its name).
enum : unsigned { kFindDirectoriesOnly = 0x01, kFindNamesOnly = 0x02 };
FindHandle PlatFindFirst(const char* pattern, FindData* out, unsigned flags = 0);
bool PlatFindNext(FindHandle h, FindData* out);
void PlatFindClose(FindHandle h);

// True when name matches the Windows wildcard pattern.
bool PlatMatchPattern(const char* pattern, const char* name);
