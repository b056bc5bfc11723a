// LAN Manager services: see lanman.h.
//
// utmp is read as a file of records rather than through getutxent, whose
// static state would not be safe for the alert workers that call here.
#include "platform/lanman.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/machine.h"

constexpr size_t kComputerNameMax = 256;   // characters of a computer name

// The machine's own utmp when it has one (a test machine), else the
// system's.
static std::string UtmpFile() {
  std::string own = MachineDirCopy() + "/utmp";
  if (access(own.c_str(), F_OK) == 0) return own;
  return _PATH_UTMPX;
}

static std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 32);
  return s;
}

// A computer name that can name a spool file: 1 to 256 characters, none of
// them a blank, "/", "\" or control character, and not starting with ".".
static bool ComputerNameValid(const std::string& name) {
  if (name.empty() || name.size() > kComputerNameMax || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

static bool ReadSmallFile(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  text->clear();
  while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() < (1u << 20)) text->append(buf, (size_t)n);
  close(fd);
  return true;
}

std::string PlatGetComputerName() {
  std::string text;
  if (ReadSmallFile(MachineDirCopy() + "/computername", &text)) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b != std::string::npos) {
      size_t e = text.find_first_of(" \t\r\n", b);
      std::string name = Upper(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (ComputerNameValid(name)) return name;
    }
  }
  char host[kComputerNameMax + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) return std::string();
  std::string name(host);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  name = Upper(name);
  return ComputerNameValid(name) ? name : std::string();
}

// ---------------------------------------------------------------------------
// The session table

struct Session {
  std::string user;       // as logged in
  std::string computer;   // upper-cased client computer
  std::string tty;        // local logins: the terminal's name below /dev
};

static std::string Field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

// The logins of utmp.
static void UtmpSessions(const std::string& self, std::vector<Session>* out) {
  int fd = open(UtmpFile().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct utmpx u;
  while (read(fd, &u, sizeof u) == (ssize_t)sizeof u) {
    if (u.ut_type != USER_PROCESS) continue;
    Session s;
    s.user = Field(u.ut_user, sizeof u.ut_user);
    std::string host = Field(u.ut_host, sizeof u.ut_host);
    // An X display (":0") or nothing is a login at this computer; a
    // "host:display" is one from that host (an IPv6 address keeps its colons).
    size_t colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) host.resize(colon);
    if (host.empty()) {
      s.computer = self;
      s.tty = Field(u.ut_line, sizeof u.ut_line);
    } else {
      s.computer = Upper(host);
    }
    if (!s.user.empty() && ComputerNameValid(s.computer)) out->push_back(s);
  }
  close(fd);
}

// The lines "USER COMPUTER" of the machine's sessions file.
static void FileSessions(std::vector<Session>* out) {
  std::string text;
  if (!ReadSmallFile(MachineDirCopy() + "/sessions", &text)) return;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    char user[257], computer[257];
    if (std::sscanf(line.c_str(), "%256s %256s", user, computer) != 2) continue;
    Session s{user, Upper(computer), ""};
    if (ComputerNameValid(s.computer)) out->push_back(s);
  }
}

static std::vector<Session> SessionTable(const std::string& self) {
  std::vector<Session> all;
  UtmpSessions(self, &all);
  FileSessions(&all);
  return all;
}

uint32_t PlatEnumUserSessions(const char* user, size_t preferredBytes,
                              std::vector<std::string>* computers) {
  computers->clear();
  if (!user || !*user) return kErrorSuccess;
  size_t used = 0;
  for (const Session& s : SessionTable(PlatGetComputerName())) {
    if (strcasecmp(s.user.c_str(), user) != 0) continue;
    bool seen = false;
    for (const std::string& c : *computers) seen = seen || c == s.computer;
    if (seen) continue;
    size_t entry = 4 + 2 * (s.computer.size() + 1);
    if (!computers->empty() && used + entry > preferredBytes) return kErrorMoreData;
    used += entry;
    computers->push_back(s.computer);
  }
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------
// Messages

// UTF-8 of 16-bit text; a lone surrogate becomes U+FFFD.
static std::string Utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += (char)(0xE0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      out += (char)(0xF0 | (c >> 18));
      out += (char)(0x80 | ((c >> 12) & 0x3F));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// True at a C1 control character (U+0080 to U+009F) of UTF-8 text: CSI,
// NEL and their kind drive a terminal as ESC sequences do.
static bool C1At(const std::string& text, size_t i) {
  return (unsigned char)text[i] == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80 &&
         (unsigned char)text[i + 1] <= 0x9F;
}

// The text as a spool shows it: line feeds kept, other control characters
// (which a file name may carry) shown as "?", so a message cannot forge
// the look of another.
static std::string SpoolText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = (unsigned char)text[i];
    if (C1At(text, i)) {
      out += '?';
      i++;
    } else {
      out += (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F ? '?' : (char)c;
    }
  }
  return out;
}

// The text for a terminal: CR LF line ends, control characters as ^X (as
// write(1) shows them) and C1 ones as "?", so a message cannot drive the
// terminal.
static std::string TerminalText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = (unsigned char)text[i];
    if (C1At(text, i)) {
      out += '?';
      i++;
    } else if (c == '\n') {
      out += "\r\n";
    } else if (c < 0x20 && c != '\t') {
      out += '^';
      out += (char)(c + '@');
    } else if (c == 0x7F) {
      out += "^?";
    } else {
      out += (char)c;
    }
  }
  return out;
}

static bool AppendToSpool(const std::string& computer, const std::string& block) {
  std::string dir = MachineDirCopy() + "/messages";
  if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return false;
  std::string path = dir + "/" + computer;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  // One write per block, so blocks of several senders never interleave.
  bool ok = write(fd, block.data(), block.size()) == (ssize_t)block.size();
  close(fd);
  return ok;
}

// Writes to the terminal of a local login if it accepts messages.
static void WriteToTerminal(const std::string& tty, const std::string& text) {
  if (tty.empty() || tty.find("..") != std::string::npos || tty[0] == '/') return;
  std::string path = "/dev/" + tty;
  int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && (st.st_mode & S_IWGRP)) {
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;   // a terminal that does not take it now loses the message
  }
  close(fd);
}

uint32_t PlatSendMessage(const char* toComputer, std::u16string_view text) {
  std::string to = Upper(toComputer ? toComputer : "");
  std::string self = PlatGetComputerName();
  if (!ComputerNameValid(to) || self.empty()) return kNerrNameNotFound;
  std::vector<Session> table = SessionTable(self);
  bool known = to == self;
  for (const Session& s : table) known = known || s.computer == to;
  if (!known) return kNerrNameNotFound;

  SystemTime t;
  PlatGetSystemTimeUtc(&t);
  char when[32];
  std::snprintf(when, sizeof when, "%02d/%02d/%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour,
                t.minute, t.second);
  std::string header = "Message from " + self + " to " + to + " on " + when;
  std::string body = Utf8(text);
  std::string block = header + "\n" + SpoolText(body);
  if (block.back() != '\n') block += '\n';
  block += '\n';
  if (!AppendToSpool(to, block)) return kErrorAccessDenied;

  if (to == self) {
    std::string shown = "\r\n" + header + "\r\n" + TerminalText(body) + "\r\n";
    std::vector<std::string> done;
    for (const Session& s : table) {
      if (s.tty.empty()) continue;
      bool seen = false;
      for (const std::string& d : done) seen = seen || d == s.tty;
      if (seen) continue;
      done.push_back(s.tty);
      WriteToTerminal(s.tty, shown);
    }
  }
  return kErrorSuccess;
}
