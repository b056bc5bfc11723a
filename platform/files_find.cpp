// File services over the host file system, directory enumeration: see
// files.h. An enumeration reads the whole directory at its first call and
// keeps the matching entries, sorted, in its FindState until it is closed.
//
// State: none beyond the FindState of each open enumeration, which belongs
// to its caller.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/text.h"
#include "platform/faults.h"
#include "platform/files_internal.h"

// ---------------------------------------------------------------------------
// Enumeration

bool PlatMatchPattern(const char* pattern, const char* name) {
  if (std::strcmp(pattern, "*") == 0 || std::strcmp(pattern, "*.*") == 0) return true;
  // Iterative wildcard match with one backtrack point for the last '*'.
  const char* p = pattern;
  const char* n = name;
  const char* star = nullptr;
  const char* mark = nullptr;
  while (*n) {
    if (*p == '*') {
      star = p++;
      mark = n;
    } else if (*p == '?' || (*p && UpperAscii(*p) == UpperAscii(*n))) {
      p++;
      n++;
    } else if (star) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (*p == '*') p++;
  return *p == 0;
}

// An enumeration's entries, kept compact (a FindData has room for the
// longest name) and sorted once.
struct FoundEntry {
  uint32_t nameAt;          // offset of the name, with its terminator, in names
  uint32_t attributes;
  int64_t size;
};
struct FindState {
  std::string names;                 // every name found, one after the other
  std::vector<FoundEntry> entries;   // sorted by name
  size_t next;                       // the entry PlatFindNext gives next
};

static void GiveEntry(const FindState& st, const FoundEntry& e, FindData* out) {
  const char* name = st.names.data() + e.nameAt;
  std::memcpy(out->name, name, std::strlen(name) + 1);
  out->attributes = e.attributes;
  out->size = e.size;
}

FindHandle PlatFindFirst(const char* pattern, FindData* out, unsigned flags) {
  if (FaultHit(kFaultFind)) {
    PlatSetLastError(kErrorGenFailure);
    return kNoFind;
  }
  std::string s(pattern ? pattern : "");
  std::replace(s.begin(), s.end(), '/', '\\');
  size_t cut = s.find_last_of('\\');
  std::string dir, pat;
  if (cut == std::string::npos) {
    size_t colon = s.find(':');
    dir = colon == std::string::npos ? "." : s.substr(0, colon + 1) + ".";
    pat = colon == std::string::npos ? s : s.substr(colon + 1);
  } else {
    dir = s.substr(0, cut + 1);
    pat = s.substr(cut + 1);
  }
  if (pat.empty()) {
    PlatSetLastError(kErrorFileNotFound);
    return kNoFind;
  }
  int held = dir == "." ? HeldCurrentDirectory() : -1;
  int fd = held >= 0 ? openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : OpenDirectoryPath(dir.c_str(), nullptr, nullptr);
  if (fd < 0) {
    if (held >= 0) FilesFailErrno(true);
    return kNoFind;
  }
  int fd2 = dup(fd);
  DIR* d = fd2 >= 0 ? fdopendir(fd2) : nullptr;
  if (!d) {
    FilesFailErrno(true);
    if (fd2 >= 0) close(fd2);
    close(fd);
    return kNoFind;
  }
  auto* st = new FindState{{}, {}, 0};
  int readError = 0;
  for (;;) {
    // readdir ends with errno untouched at the end of the directory, and
    // sets it when reading the directory failed.
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      readError = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Entries are given by their Windows names, which always fit.
    const std::string winName = PlatWindowsName(e->d_name);
    if (winName.size() >= sizeof(FindData::name) || !PlatMatchPattern(pat.c_str(), winName.c_str())) continue;
    FoundEntry fdat{(uint32_t)st->names.size(), 0, 0};
    auto keep = [&](const FoundEntry& found) {
      st->names.append(winName.c_str(), winName.size() + 1);
      st->entries.push_back(found);
    };
    // The entry's type from the directory itself spares a stat where the
    // stat would add nothing: directories and links have no size to
    // report, and a search for directories passes over everything else.
    if (e->d_type == DT_DIR || e->d_type == DT_LNK) {
      fdat.attributes = e->d_type == DT_DIR ? kAttrDirectory : kAttrReparse;
      if (!(flags & kFindDirectoriesOnly) || e->d_type == DT_DIR) keep(fdat);
      continue;
    }
    if ((flags & kFindDirectoriesOnly) && e->d_type != DT_UNKNOWN) continue;
    if ((flags & kFindNamesOnly) && e->d_type == DT_REG) {
      fdat.attributes = kAttrNormal;
      fdat.size = -1;
      keep(fdat);
      continue;
    }
    struct stat sb;
    if (fstatat(fd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if ((flags & kFindDirectoriesOnly) && !S_ISDIR(sb.st_mode)) continue;
    if (S_ISDIR(sb.st_mode))
      fdat.attributes = kAttrDirectory;
    else if (S_ISREG(sb.st_mode))
      fdat.attributes = (sb.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) ? kAttrNormal : kAttrReadOnly;
    else
      fdat.attributes = kAttrReparse;
    fdat.size = S_ISREG(sb.st_mode) ? (int64_t)sb.st_size : 0;
    keep(fdat);
  }
  closedir(d);
  close(fd);
  if (readError != 0) {
    delete st;
    PlatSetLastError(FilesErrorOf(readError, true));
    return kNoFind;
  }
  const char* pool = st->names.data();
  std::sort(st->entries.begin(), st->entries.end(), [pool](const FoundEntry& a, const FoundEntry& b) {
    const char *an = pool + a.nameAt, *bn = pool + b.nameAt;
    for (const char *x = an, *y = bn;; x++, y++) {
      char cx = UpperAscii(*x), cy = UpperAscii(*y);
      if (cx != cy) return (unsigned char)cx < (unsigned char)cy;
      if (!cx) return std::strcmp(an, bn) < 0;
    }
  });
  if (st->entries.empty()) {
    delete st;
    PlatSetLastError(kErrorFileNotFound);
    return kNoFind;
  }
  GiveEntry(*st, st->entries[0], out);
  st->next = 1;
  PlatSetLastError(kErrorSuccess);
  return st;
}

bool PlatFindNext(FindHandle h, FindData* out) {
  auto* st = static_cast<FindState*>(h);
  if (!st || st->next >= st->entries.size()) return false;
  GiveEntry(*st, st->entries[st->next++], out);
  return true;
}

void PlatFindClose(FindHandle h) { delete static_cast<FindState*>(h); }

