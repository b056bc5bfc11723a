// What the three files of the file layer share (see files.h):
//   files.cpp       names and paths: the two forms of a name, path walking,
//                   the current directory, attributes, and the calls that
//                   work on names (delete, rename, directories)
//   files_io.cpp    handles and I/O: opening, the sharing locks, and the
//                   handles' slots with their positions and read buffers
//   files_find.cpp  directory enumeration
//
// State: none here; files.cpp owns the current directory and the held
// directory, files_io.cpp the slots (see their opening comments).
#pragma once

#include <cstdint>
#include <string>
#include <unistd.h>

// Sets the last error; returns false.
bool FilesFail(uint32_t code);
// The Windows error number of a failed system call. inPath: the name was a
// directory on the way to the one asked for.
uint32_t FilesErrorOf(int e, bool inPath = false);
// FilesFail with the error of errno.
bool FilesFailErrno(bool inPath = false);

// Finds the entry of directory dirfd whose name equals want without regard
// to case. Returns false when none does.
bool FindNoCase(int dirfd, const std::string& want, std::string* found);

// Looks one host name up in dirfd: exactly, then without regard to case.
// Returns the on-disk name in *onDisk and whether it exists (when not, the
// last error says why).
bool Lookup(int dirfd, const std::string& name, std::string* onDisk);

// The result of walking a path: the directory that holds its last
// component, open, and the last component's name as it is on disk (or as
// given, when it does not exist).
struct Walked {
  int parentFd = -1;        // directory fd, -1 on failure
  std::string name;         // last component; empty for a drive root
  std::string hostPath;     // host path of the whole thing
  std::string winDir;       // Windows path of the parent, with on-disk names
  bool exists = false;      // last component found
  ~Walked() {
    if (parentFd >= 0) close(parentFd);
  }
};

// Walks every component but the last, entering directories without
// following links. For a drive root (no components) the parent is the root
// itself and name is empty. With resolveLast false the last component is
// left as given (name, exists and hostPath are then not looked up).
bool WalkPath(const char* path, Walked* w, bool resolveLast = true);

// The held current directory, or -1 when none is held for the current
// drive's mapping.
int HeldCurrentDirectory();
// The held current directory when path is a bare name in it (no drive, no
// separator, not "." or ".."); -1 otherwise. Such a name resolves to the
// same directory as walking the current directory's path would.
int CurrentDirectoryFor(const char* path);

// Opens a directory path (including the last component) without following
// links. Returns the fd or -1; *winPath and *hostPath (when not null) get
// its two forms.
int OpenDirectoryPath(const char* path, std::string* winPath, std::string* hostPath);
