// The machine directory and its drive map: see machine.h.
#include "platform/machine.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// An empty dir means not yet resolved; MachineDir fills it on first use.
static struct {
  std::mutex dirLock;                           // guards changes of dir
  std::string dir;                              // machine directory in use
  // Indexed by letter minus 'A': C: is slot 2.
  std::array<std::optional<DriveInfo>, 26> drives;  // by letter - 'A'
} gMachine;

static const struct {
  const char* word;
  DriveType type;
} kDriveTypes[] = {
    {"fixed", kDriveFixed},     {"removable", kDriveRemovable},
    {"cdrom", kDriveCdrom},     {"remote", kDriveRemote},
    {"ramdisk", kDriveRamdisk},
};

// The directory as an absolute path: the programs move their current
// directory as they walk drives, and a relative name would then point
// elsewhere.
static std::string Absolute(const std::string& dir) {
  // If getcwd fails, the relative name is kept as given.
  if (dir.empty() || dir[0] == '/') return dir;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return dir;
  return std::string(cwd) + "/" + dir;
}

// The reference is to the shared string, so a later MachineOpen changes what it refers to;
// MachineDirCopy returns a copy taken under the lock.
const std::string& MachineDir() {
  std::lock_guard<std::mutex> g(gMachine.dirLock);
  if (gMachine.dir.empty()) {
    const char* env = std::getenv("KORVANE_MACHINE");
    gMachine.dir = Absolute((env && *env) ? env : kDefaultMachineDir);
  }
  return gMachine.dir;
}

std::string MachineDirCopy() {
  // Resolves the default first, then locks again. The mutex is not recursive, so MachineDir cannot
  // be called while holding it.
  MachineDir();
  std::lock_guard<std::mutex> g(gMachine.dirLock);
  return gMachine.dir;
}

// Splits one line into words; a word in double quotes may hold blanks
// (written as key="a b" or "a b"). Returns false on an unclosed quote.
static bool SplitWords(const std::string& line, std::vector<std::string>* words) {
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    // '#' starts a comment only at the start of a word: a#b stays one word.
    if (i >= n || line[i] == '#') break;
    std::string w;
    while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      // Quotes may open mid-word: key="a b" yields the word key=a b.
      if (line[i] == '"') {
        size_t close = line.find('"', i + 1);
        if (close == std::string::npos) return false;
        w.append(line, i + 1, close - i - 1);
        i = close + 1;
      } else if (line[i] == '#' && w.empty()) {
        break;
      } else {
        w.push_back(line[i++]);
      }
    }
    // The check of the previous character lets "" stand as an empty word.
    if (!w.empty() || (i > 0 && line[i - 1] == '"')) words->push_back(w);
  }
  return true;
}

bool ParseDrivesConf(const std::string& text, const std::string& name,
                     std::string* error) {
  // Parsed into a local array; gMachine.drives is replaced only once the whole text parses.
  std::array<std::optional<DriveInfo>, 26> drives;
  size_t pos = 0;
  int lineNo = 0;
  auto fail = [&](const std::string& why) {
    *error = name + ":" + std::to_string(lineNo) + ": " + why;
    return false;
  };
  // <= lets a last line without a line feed be read. The breaks at 873 and 901 stop after the
  // final line; empty text yields one empty line and ends.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    lineNo++;
    std::vector<std::string> words;
    if (!SplitWords(line, &words)) return fail("unclosed double quote");
    if (words.empty()) {
      if (eol == text.size()) break;
      continue;
    }
    const std::string& d = words[0];
    if (d.size() != 2 || d[1] != ':' || !std::isalpha((unsigned char)d[0]))
      return fail("expected a drive letter such as C:, found \"" + d + "\"");
    // The letter is case-insensitive: c: maps to drive C.
    char letter = (char)std::toupper((unsigned char)d[0]);
    if (words.size() < 3) return fail("expected LETTER: TYPE HOSTDIR");
    DriveInfo info{letter, kDriveUnknown, words[2], "", ""};
    for (const auto& t : kDriveTypes)
      if (words[1] == t.word) info.type = t.type;
    // A type word missing from kDriveTypes leaves kDriveUnknown and is rejected.
    if (info.type == kDriveUnknown)
      return fail("unknown drive type \"" + words[1] +
                  "\" (fixed, removable, cdrom, remote or ramdisk)");
    if (info.hostDir.empty() || info.hostDir[0] != '/')
      return fail("host directory must be an absolute path");
    while (info.hostDir.size() > 1 && info.hostDir.back() == '/') info.hostDir.pop_back();
    for (size_t k = 3; k < words.size(); k++) {
      const std::string& w = words[k];
      if (w.rfind("label=", 0) == 0)
        info.label = w.substr(6);
      else if (w.rfind("image=", 0) == 0)
        info.image = w.substr(6);
      else
        return fail("unknown option \"" + w + "\" (label= or image=)");
    }
    // A letter given twice is an error, reported at its second line.
    if (drives[letter - 'A']) return fail(std::string("drive ") + letter + ": given twice");
    drives[letter - 'A'] = info;
    if (eol == text.size()) break;
  }
  gMachine.drives = drives;
  return true;
}

bool MachineOpen(const char* dir, std::string* error) {
  {
    std::lock_guard<std::mutex> g(gMachine.dirLock);
    // Cleared so that without a dir argument MachineDir resolves again from the environment or the
    // default.
    gMachine.dir.clear();
  }
  // Drives are cleared before reading, so a missing drive map or a parse error leaves no drives.
  for (auto& d : gMachine.drives) d.reset();
  if (dir && *dir) {
    // A machine named on the command line must be there.
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (error) *error = std::string(dir) + ": no such machine directory";
      return false;
    }
    std::lock_guard<std::mutex> g(gMachine.dirLock);
    gMachine.dir = Absolute(dir);
  }
  std::string path = MachineDir() + "/drives.conf";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return true;   // no drive map yet: no drives
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  if (!ParseDrivesConf(text, path, error)) {
    for (auto& d : gMachine.drives) d.reset();
    return false;
  }
  // A relative image= is the machine directory's, whatever directory the
  // process is in when the image is opened (walks move it).
  char* abs = realpath(MachineDir().c_str(), nullptr);
  // realpath resolves links; if it fails, the directory as held is used. image=disk.img under /m
  // becomes /m/disk.img.
  const std::string base = abs ? abs : MachineDir();
  std::free(abs);
  for (auto& d : gMachine.drives)
    if (d && !d->image.empty() && d->image[0] != '/') d->image = base + "/" + d->image;
  return true;
}

const DriveInfo* FindDrive(char letter) {
  int c = std::toupper((unsigned char)letter);
  // Lower case is accepted; anything outside A to Z gives null.
  if (c < 'A' || c > 'Z') return nullptr;
  const auto& d = gMachine.drives[c - 'A'];
  return d ? &*d : nullptr;
}

DriveType GetDriveType(char letter) {
  const DriveInfo* d = FindDrive(letter);
  // An unmapped letter reports kDriveNoRoot.
  return d ? d->type : kDriveNoRoot;
}

bool MapDrive(char letter, DriveType type, const std::string& hostDir,
              const std::string& label, const std::string& image) {
  int c = std::toupper((unsigned char)letter);
  // Unlike drives.conf, mapping a letter that is already mapped replaces it.
  if (c < 'A' || c > 'Z' || hostDir.empty() || hostDir[0] != '/') return false;
  std::string dir = hostDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  gMachine.drives[c - 'A'] = DriveInfo{(char)c, type, dir, label, image};
  return true;
}

void UnmapDrive(char letter) {
  int c = std::toupper((unsigned char)letter);
  if (c >= 'A' && c <= 'Z') gMachine.drives[c - 'A'].reset();
}

unsigned FixedDriveMask() {
  unsigned mask = 0;
  for (int i = 0; i < 26; i++)
    if (gMachine.drives[i] && gMachine.drives[i]->type == kDriveFixed) mask |= 1u << i;
  return mask;
}
