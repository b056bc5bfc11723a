// kvmsg: shows the network messages sent to a computer of the machine, as
// the messenger would show them.
//
// Messages are kept in messages/COMPUTER in the machine directory, one
// block each: a line "Message from SENDER to RECIPIENT on DD/MM/YYYY
// HH:MM:SS", the text, and a blank line. kvmsg prints each block with a
// blank line under its first line; with --follow it goes on printing the
// messages that arrive until it is interrupted.
//
// State: none beyond main's locals.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/machine.h"

static const char kUsage[] =
    "Usage: kvmsg [--machine DIR] [--follow] COMPUTER\n"
    "\n"
    "Shows the network messages sent to COMPUTER (this computer's name for the\n"
    "messages to the server console) on the machine (--machine DIR, default\n"
    "$KORVANE_MACHINE, else /var/lib/korvane/machine). --follow keeps showing new\n"
    "messages as they arrive.\n";

constexpr unsigned kFollowPollMs = 300;   // checks for new messages

// Prints spool text; a block's first line gets a blank line under it.
static void Show(const std::string& text, bool* atBlockStart) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos + 1);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    out += line;
    if (*atBlockStart && line.rfind("Message from ", 0) == 0) out += "\n";
    *atBlockStart = line == "\n";
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  const char* machine = nullptr;
  bool follow = false;
  std::string computer;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--machine") == 0 && i + 1 < argc) {
      machine = argv[++i];
    } else if (std::strcmp(argv[i], "--follow") == 0) {
      follow = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (computer.empty() && argv[i][0] != '-') {
      computer = argv[i];
    } else {
      std::fprintf(stderr, "kvmsg: unexpected argument %s\n\n%s", argv[i], kUsage);
      return 2;
    }
  }
  for (char& c : computer)
    if (c >= 'a' && c <= 'z') c = (char)(c - 32);
  if (computer.empty() || computer[0] == '.' || computer.find('/') != std::string::npos) {
    std::fprintf(stderr, "kvmsg: name a computer\n\n%s", kUsage);
    return 2;
  }
  std::string error;
  if (!MachineOpen(machine, &error)) {
    std::fprintf(stderr, "kvmsg: %s\n", error.c_str());
    return 2;
  }
  std::string path = MachineDir() + "/messages/" + computer;
  std::streamoff shown = 0;
  bool atBlockStart = true;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      in.seekg(0, std::ios::end);
      std::streamoff size = in.tellg();
      if (size < shown) {   // the spool was emptied: start again
        shown = 0;
        atBlockStart = true;
      }
      if (size > shown) {
        std::string text((size_t)(size - shown), '\0');
        in.seekg(shown);
        in.read(text.data(), (std::streamsize)text.size());
        text.resize((size_t)in.gcount());
        shown += (std::streamoff)text.size();
        Show(text, &atBlockStart);
      }
    } else if (!follow) {
      std::printf("No messages for %s.\n", computer.c_str());
      return 0;
    }
    if (!follow) return 0;
    PlatSleepUnscaled(kFollowPollMs);
  }
}
