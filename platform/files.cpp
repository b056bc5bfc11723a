// File services over the host file system, names and paths: see files.h
// (files_io.cpp opens and reads files, files_find.cpp enumerates
// directories).
//
// Every path is taken apart into a drive and components and walked from the
// drive's root one component at a time with openat(O_NOFOLLOW), so that no
// link below a drive root is ever followed, even when the tree changes while
// we walk it. A component that is not found exactly is matched without
// regard to case against the directory's entries.
//
// Names cross between their two forms here only: the paths, patterns and
// entries this layer takes and gives are Windows names; what it hands the
// system calls are host names (PlatHostName, PlatWindowsName).
//
// State: the current directory text (gCwd) and the directory it names, held
// open (gCwdDir). Both belong to the thread that moves the current
// directory (the service thread), as the Windows current directory does;
// other threads use absolute paths.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "common/text.h"
#include "platform/dosattr.h"
#include "platform/faults.h"
#include "platform/files_internal.h"
#include "platform/machine.h"

static struct {
  bool known;              // text below has been set or derived
  char drive;              // drive letter of the current directory, 0 if none
  std::vector<std::string> comps;   // components below the drive root
} gCwd;

// The directory that PlatSetCurrentDirectory entered, held open so that a
// bare name is opened in it without walking the path from the drive root
// once more (Windows, too, keeps a handle to the current directory). Valid
// while the drive is mapped to the same host directory as when it was set.
static struct {
  int fd = -1;             // the directory, -1 when not held
  std::string root;        // host directory of its drive at that time
} gCwdDir;

// ---------------------------------------------------------------------------
// Errors

bool FilesFail(uint32_t code) {
  PlatSetLastError(code);
  return false;
}

uint32_t FilesErrorOf(int e, bool inPath) {
  switch (e) {
    case ENOENT: return inPath ? kErrorPathNotFound : kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ELOOP: return inPath ? kErrorPathNotFound : kErrorNotSupported;
    default: return kErrorGenFailure;
  }
}

bool FilesFailErrno(bool inPath) { return FilesFail(FilesErrorOf(errno, inPath)); }

// ---------------------------------------------------------------------------
// Names Windows cannot hold

// The private-use characters U+F000 + c, for c below 0x80, as UTF-8.
static bool IsPrivateMapped(const unsigned char* p, size_t left, unsigned char* c) {
  if (left < 3 || p[0] != 0xEF || (p[1] != 0x80 && p[1] != 0x81) || (p[2] & 0xC0) != 0x80) return false;
  *c = (unsigned char)(((p[1] & 0x01) << 6) | (p[2] & 0x3F));
  return true;
}

static bool ForbiddenInWindowsName(unsigned char c) {
  return (c >= 0x01 && c < 0x20) || (c != 0 && std::strchr("\"*:<>?\\|", c) != nullptr);
}

// The private-use characters the mapping gives a meaning to: U+F000 (the
// escape) and U+F000 + c for each byte c it maps.
static bool MappingCharacter(unsigned char c) { return c == 0 || ForbiddenInWindowsName(c); }

static void AppendPrivate(std::string* out, unsigned char c) {
  *out += (char)0xEF;
  *out += (char)(0x80 | (c >> 6));
  *out += (char)(0x80 | (c & 0x3F));
}

std::string PlatWindowsName(const std::string& host) {
  const unsigned char* p = (const unsigned char*)host.data();
  const size_t n = host.size();
  size_t i = 0;
  for (; i < n; i++)
    if (ForbiddenInWindowsName(p[i]) || p[i] == 0xEF) break;
  if (i == n) return host;   // the usual name: nothing to map
  std::string out = host.substr(0, i);
  for (; i < n; i++) {
    unsigned char c;
    if (ForbiddenInWindowsName(p[i])) {
      AppendPrivate(&out, p[i]);
    } else if (IsPrivateMapped(p + i, n - i, &c) && MappingCharacter(c)) {
      // A host name that holds a character the mapping uses keeps it,
      // behind the escape.
      AppendPrivate(&out, 0);
      out.append(host, i, 3);
      i += 2;
    } else {
      out += (char)p[i];
    }
  }
  return out;
}

std::string PlatHostName(const std::string& win) {
  if (win.find((char)0xEF) == std::string::npos) return win;
  const unsigned char* p = (const unsigned char*)win.data();
  const size_t n = win.size();
  std::string out;
  for (size_t i = 0; i < n; i++) {
    unsigned char c, d;
    if (IsPrivateMapped(p + i, n - i, &c) && c == 0 && IsPrivateMapped(p + i + 3, n - i - 3, &d) &&
        MappingCharacter(d)) {
      out.append(win, i + 3, 3);
      i += 5;
    } else if (IsPrivateMapped(p + i, n - i, &c) && ForbiddenInWindowsName(c)) {
      out += (char)c;
      i += 2;
    } else {
      out += (char)p[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Paths

static const char kTokenPrefix[] = "\\\\?\\";

// A Windows path taken apart: a drive letter (or a host token) and the
// normalized components below its root.
struct SplitPath {
  bool hostToken;                   // "\\?\..." names a host path
  char drive;                       // 'A'..'Z' when !hostToken
  std::vector<std::string> comps;   // no ".", "..", or empty names
};

static void EnsureCwd() {
  if (gCwd.known) return;
  gCwd.known = true;
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return;
  std::string win = PlatWindowsPath(buf);
  if (win.size() < 3) return;
  gCwd.drive = win[0];
  gCwd.comps.clear();
  size_t p = 3;
  while (p < win.size()) {
    size_t q = win.find('\\', p);
    if (q == std::string::npos) q = win.size();
    if (q > p) gCwd.comps.push_back(win.substr(p, q - p));
    p = q + 1;
  }
}

static void PushComponent(std::vector<std::string>* comps, const std::string& c) {
  if (c.empty() || c == ".") return;
  if (c == "..") {
    if (!comps->empty()) comps->pop_back();
    return;
  }
  comps->push_back(c);
}

static void AppendComponents(std::vector<std::string>* comps, const std::string& s) {
  size_t p = 0;
  while (p <= s.size()) {
    size_t q = s.find('\\', p);
    if (q == std::string::npos) q = s.size();
    PushComponent(comps, s.substr(p, q - p));
    p = q + 1;
  }
}

static bool Split(const char* path, SplitPath* out) {
  if (path == nullptr || *path == 0) return FilesFail(kErrorPathNotFound);
  std::string s(path);
  std::replace(s.begin(), s.end(), '/', '\\');
  out->comps.clear();
  out->hostToken = false;
  out->drive = 0;
  if (s.rfind(kTokenPrefix, 0) == 0) {
    out->hostToken = true;
    AppendComponents(&out->comps, s.substr(sizeof kTokenPrefix - 1));
    return true;
  }
  if (s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    out->drive = UpperAscii(s[0]);
    std::string rest = s.substr(2);
    if (rest.empty() || rest[0] != '\\') {
      // "C:NAME": relative to the current directory when it is on that drive.
      EnsureCwd();
      if (gCwd.drive == out->drive) out->comps = gCwd.comps;
    }
    AppendComponents(&out->comps, rest);
    return true;
  }
  EnsureCwd();
  if (gCwd.drive == 0) return FilesFail(kErrorPathNotFound);
  out->drive = gCwd.drive;
  if (s[0] != '\\') out->comps = gCwd.comps;
  AppendComponents(&out->comps, s);
  return true;
}

// Root host directory of a split path, or empty.
static std::string RootOf(const SplitPath& sp) {
  if (sp.hostToken) return "/";
  const DriveInfo* d = FindDrive(sp.drive);
  return d ? d->hostDir : std::string();
}

// ---------------------------------------------------------------------------
// Walking components with openat

bool FindNoCase(int dirfd, const std::string& want, std::string* found) {
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool ok = false;
  while (struct dirent* e = readdir(d)) {
    if (EqualNoCase(e->d_name, want.c_str())) {
      *found = e->d_name;
      ok = true;
      break;
    }
  }
  closedir(d);
  return ok;
}

bool Lookup(int dirfd, const std::string& name, std::string* onDisk) {
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *onDisk = name;
    return true;
  }
  const int e = errno;
  if (e == ENOENT && FindNoCase(dirfd, name, onDisk)) return true;
  *onDisk = name;
  return FilesFail(FilesErrorOf(e));
}

static std::string WinPrefix(const SplitPath& sp) {
  if (sp.hostToken) return kTokenPrefix;
  return std::string(1, sp.drive) + ":\\";
}

bool WalkPath(const char* path, Walked* w, bool resolveLast) {
  SplitPath sp;
  if (!Split(path, &sp)) return false;
  std::string root = RootOf(sp);
  if (root.empty()) return FilesFail(kErrorPathNotFound);
  int fd = -1;
  std::string host = root;
  std::string win = WinPrefix(sp);
  size_t first = 0;
  if (sp.hostToken && sp.comps.size() > 1) {
    // A host path is resolved as given, links included: when every
    // directory is there under its exact name, one open reaches the last.
    std::string dir, text;
    for (size_t i = 0; i + 1 < sp.comps.size(); i++) {
      dir += '/';
      dir += PlatHostName(sp.comps[i]);
      text += (i ? "\\" : "") + sp.comps[i];
    }
    int whole = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (whole >= 0) {
      fd = whole;
      host = dir;
      win += text;
      first = sp.comps.size() - 1;
    }
  }
  if (fd < 0) fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FilesFailErrno(true);
  for (size_t i = first; i + 1 < sp.comps.size(); i++) {
    // Host tokens name a path an administrator gave; drives never follow
    // links below their roots. The exact name is tried first; only a name
    // that is not there is looked for without regard to case.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (sp.hostToken ? 0 : O_NOFOLLOW);
    const std::string want = PlatHostName(sp.comps[i]);
    std::string disk = want;
    int next = openat(fd, disk.c_str(), flags);
    if (next < 0 && errno == ENOENT && FindNoCase(fd, want, &disk)) next = openat(fd, disk.c_str(), flags);
    const int e = errno;
    close(fd);
    if (next < 0) return FilesFail(FilesErrorOf(e, true));
    fd = next;
    if (host.back() != '/') host += '/';
    host += disk;
    if (win.back() != '\\') win += '\\';
    win += PlatWindowsName(disk);
  }
  w->parentFd = fd;
  w->winDir = win;
  if (sp.comps.empty()) {
    w->name.clear();
    w->exists = true;
    w->hostPath = host;
    return true;
  }
  if (!resolveLast) {
    w->name = PlatHostName(sp.comps.back());
    return true;
  }
  w->exists = Lookup(fd, PlatHostName(sp.comps.back()), &w->name);
  if (host.back() != '/') host += '/';
  w->hostPath = host + w->name;
  return true;
}

int HeldCurrentDirectory() {
  if (gCwdDir.fd < 0 || !gCwd.known) return -1;
  const DriveInfo* d = FindDrive(gCwd.drive);
  if (d == nullptr || d->hostDir != gCwdDir.root) return -1;
  return gCwdDir.fd;
}

int CurrentDirectoryFor(const char* path) {
  if (path == nullptr || path[0] == 0) return -1;
  if (std::strcmp(path, ".") == 0 || std::strcmp(path, "..") == 0) return -1;
  if (std::strpbrk(path, "\\/:") != nullptr) return -1;
  return HeldCurrentDirectory();
}

int OpenDirectoryPath(const char* path, std::string* winPath, std::string* hostPath) {
  Walked w;
  if (!WalkPath(path, &w)) return -1;
  if (w.name.empty()) {
    int fd = w.parentFd;
    w.parentFd = -1;
    if (winPath) *winPath = w.winDir;
    if (hostPath) *hostPath = w.hostPath;
    return fd;
  }
  int fd = openat(w.parentFd, w.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    FilesFailErrno(true);
    return -1;
  }
  if (winPath) *winPath = w.winDir + (w.winDir.back() == '\\' ? "" : "\\") + PlatWindowsName(w.name);
  if (hostPath) *hostPath = w.hostPath;
  return fd;
}

std::string PlatHostPath(const char* path) {
  Walked w;
  if (!WalkPath(path, &w)) return std::string();
  return w.hostPath;
}

std::string PlatWindowsPath(const std::string& hostPath) {
  const DriveInfo* best = nullptr;
  for (char c = 'A'; c <= 'Z'; c++) {
    const DriveInfo* d = FindDrive(c);
    if (!d) continue;
    const std::string& r = d->hostDir;
    bool inside = hostPath == r ||
                  (hostPath.size() > r.size() && hostPath.compare(0, r.size(), r) == 0 &&
                   (r == "/" || hostPath[r.size()] == '/'));
    if (inside && (!best || r.size() > best->hostDir.size())) best = d;
  }
  if (!best) return std::string();
  std::string rest = hostPath.substr(best->hostDir == "/" ? 0 : best->hostDir.size());
  std::string win(1, best->letter);
  win += ":\\";
  std::vector<std::string> comps;
  size_t p = 0;
  while (p <= rest.size()) {
    size_t q = rest.find('/', p);
    if (q == std::string::npos) q = rest.size();
    PushComponent(&comps, rest.substr(p, q - p));
    p = q + 1;
  }
  for (size_t i = 0; i < comps.size(); i++) {
    if (i) win += '\\';
    win += PlatWindowsName(comps[i]);
  }
  return win;
}

std::string HostPathToken(const std::string& hostPath) {
  std::string t = kTokenPrefix;
  size_t p = (!hostPath.empty() && hostPath[0] == '/') ? 1 : 0;
  while (p <= hostPath.size()) {
    size_t q = hostPath.find('/', p);
    if (q == std::string::npos) q = hostPath.size();
    if (t.size() > sizeof kTokenPrefix - 1) t += '\\';
    t += PlatWindowsName(hostPath.substr(p, q - p));
    p = q + 1;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Attributes

// Opens the last component of a path as an O_PATH descriptor, refusing
// links. Returns -1 on failure.
static int OpenEntry(const char* path, struct stat* st) {
  Walked w;
  if (!WalkPath(path, &w)) return -1;
  int fd;
  if (w.name.empty()) {
    fd = w.parentFd;
    w.parentFd = -1;
  } else {
    fd = openat(w.parentFd, w.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) FilesFailErrno();
  }
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || S_ISLNK(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

static std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

uint32_t PlatGetAttributes(const char* path) {
  if (FaultHit(kFaultAttributes)) {
    FilesFail(kErrorGenFailure);
    return kAttrInvalid;
  }
  struct stat st;
  int fd = OpenEntry(path, &st);
  if (fd < 0) return kAttrInvalid;
  uint32_t attrs = 0;
  if (S_ISDIR(st.st_mode)) attrs |= kAttrDirectory;
  else if (!S_ISREG(st.st_mode)) attrs |= kAttrReparse;
  if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) attrs |= kAttrReadOnly;
  uint8_t blob[256];
  ssize_t n = getxattr(ProcPath(fd).c_str(), kDosAttribName, blob, sizeof blob);
  close(fd);
  if (n > 0) {
    uint32_t dos = 0;
    if (DecodeDosAttrib(blob, (size_t)n, &dos, nullptr))
      attrs |= dos & (kAttrHidden | kAttrSystem | kAttrArchive);
  }
  if (attrs == 0) attrs = kAttrNormal;
  return attrs;
}

bool PlatSetAttributes(const char* path, uint32_t attrs) {
  if (FaultHit(kFaultAttributes)) return FilesFail(kErrorGenFailure);
  struct stat st;
  int fd = OpenEntry(path, &st);
  if (fd < 0) return false;
  if (attrs & kAttrNormal) attrs = 0;
  std::string proc = ProcPath(fd);
  mode_t mode = st.st_mode & 07777;
  mode_t want = mode;
  if (attrs & kAttrReadOnly)
    want &= ~(mode_t)(S_IWUSR | S_IWGRP | S_IWOTH);
  else if (!(mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
    want |= S_IWUSR;
  bool ok = true;
  if (want != mode && chmod(proc.c_str(), want) != 0) ok = false;
  // Hidden, system and archive: keep what else the blob holds (times).
  uint8_t old[256];
  ssize_t n = getxattr(proc.c_str(), kDosAttribName, old, sizeof old);
  uint32_t oldDos = 0;
  DosAttribTimes times{};
  bool hadBlob = n > 0 && DecodeDosAttrib(old, (size_t)n, &oldDos, &times);
  uint32_t dos = attrs & (kAttrHidden | kAttrSystem | kAttrArchive);
  if (S_ISDIR(st.st_mode)) dos |= kAttrDirectory;
  if (hadBlob || (attrs & (kAttrHidden | kAttrSystem | kAttrArchive))) {
    uint8_t blob[64];
    size_t len = EncodeDosAttrib(dos, hadBlob ? &times : nullptr, blob, sizeof blob);
    if (setxattr(proc.c_str(), kDosAttribName, blob, len, 0) != 0 &&
        errno != ENOTSUP && errno != EOPNOTSUPP)
      ok = false;
  }
  close(fd);
  return ok;
}

// ---------------------------------------------------------------------------
// Names

bool PlatDeleteFile(const char* path) {
  if (FaultHit(kFaultDelete)) return FilesFail(kErrorGenFailure);
  Walked w;
  if (!WalkPath(path, &w) || w.name.empty() || !w.exists) return false;
  struct stat st;
  if (fstatat(w.parentFd, w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
    return false;
  return unlinkat(w.parentFd, w.name.c_str(), 0) == 0;
}

bool PlatRenameFile(const char* oldPath, const char* newPath) {
  if (FaultHit(kFaultRename)) return FilesFail(kErrorGenFailure);
  Walked a, b;
  if (!WalkPath(oldPath, &a) || !a.exists || a.name.empty()) return false;
  if (!WalkPath(newPath, &b) || b.name.empty()) return false;
  if (!b.exists)
    return renameat2(a.parentFd, a.name.c_str(), b.parentFd, b.name.c_str(), RENAME_NOREPLACE) == 0;
  // An existing target is refused, unless it is the same entry spelled in
  // another case: then the rename changes the case of its name.
  if (a.hostPath != b.hostPath) return false;
  SplitPath sp;
  if (!Split(newPath, &sp) || sp.comps.empty()) return false;
  const std::string spelled = PlatHostName(sp.comps.back());
  if (spelled == a.name) return true;
  return renameat(a.parentFd, a.name.c_str(), b.parentFd, spelled.c_str()) == 0;
}

bool PlatCreateDirectory(const char* path) {
  if (FaultHit(kFaultMkdir)) return FilesFail(kErrorGenFailure);
  Walked w;
  if (!WalkPath(path, &w) || w.name.empty() || w.exists) return false;
  return mkdirat(w.parentFd, w.name.c_str(), 0777) == 0;
}

bool PlatRemoveDirectory(const char* path) {
  Walked w;
  if (!WalkPath(path, &w) || w.name.empty() || !w.exists) return false;
  return unlinkat(w.parentFd, w.name.c_str(), AT_REMOVEDIR) == 0;
}

bool PlatFileExists(const char* path) {
  Walked w;
  return WalkPath(path, &w) && w.exists;
}

// ---------------------------------------------------------------------------
// Current directory, volumes, module path

// Moves into a subdirectory of the held current directory, or to its
// parent, without walking the path from the drive root again (a walk does
// both for every directory it enters). False when the short way does not
// apply; the caller then takes the long one.
static bool StepCurrentDirectory(const char* path, bool* ok) {
  int held = HeldCurrentDirectory();
  if (held < 0) return false;
  bool up = std::strcmp(path, "..") == 0;
  if (up ? gCwd.comps.empty() : CurrentDirectoryFor(path) < 0) return false;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const std::string want = up ? std::string("..") : PlatHostName(path);
  std::string disk = want;
  int fd = openat(held, disk.c_str(), flags);
  if (fd < 0 && !up && errno == ENOENT && FindNoCase(held, want, &disk)) fd = openat(held, disk.c_str(), flags);
  *ok = false;
  if (fd < 0) {
    FilesFailErrno(true);
    return true;
  }
  if (fchdir(fd) != 0) {
    FilesFailErrno(true);
    close(fd);
    return true;
  }
  close(gCwdDir.fd);
  gCwdDir.fd = fd;
  if (up)
    gCwd.comps.pop_back();
  else
    gCwd.comps.push_back(PlatWindowsName(disk));
  *ok = true;
  return true;
}

bool PlatSetCurrentDirectory(const char* path) {
  bool stepped;
  if (path && StepCurrentDirectory(path, &stepped)) return stepped;
  SplitPath sp;
  if (!Split(path, &sp)) return false;
  if (sp.hostToken) return FilesFail(kErrorPathNotFound);
  std::string win;
  int fd = OpenDirectoryPath(path, &win, nullptr);
  if (fd < 0) return false;
  if (fchdir(fd) != 0) {
    FilesFailErrno(true);
    close(fd);
    return false;
  }
  if (gCwdDir.fd >= 0) close(gCwdDir.fd);
  gCwdDir.fd = fd;
  gCwdDir.root = RootOf(sp);
  gCwd.known = true;
  gCwd.drive = sp.drive;
  gCwd.comps.clear();
  AppendComponents(&gCwd.comps, win.substr(3));
  return true;
}

std::string PlatGetCurrentDirectory() {
  EnsureCwd();
  if (gCwd.drive == 0) return std::string();
  std::string s(1, gCwd.drive);
  s += ":\\";
  for (size_t i = 0; i < gCwd.comps.size(); i++) {
    if (i) s += '\\';
    s += gCwd.comps[i];
  }
  return s;
}

std::string PlatGetVolumeLabel(char letter) {
  const DriveInfo* d = FindDrive(letter);
  return d ? d->label : std::string();
}

std::string PlatGetModuleHostPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  return buf;
}

std::string PlatGetModulePath() {
  std::string host = PlatGetModuleHostPath();
  if (host.empty()) return host;
  std::string win = PlatWindowsPath(host);
  return win.empty() ? HostPathToken(host) : win;
}

