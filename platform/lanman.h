// LAN Manager services in Windows terms: the computer name, the sessions
// of a user on this server, and messages.
//
// The computer name is the host name upper-cased, unless the machine
// directory's file computername names one (its first line).
//
// The session table: the host's logged-in users from utmp (a local login
// is a session from this computer, a login from a remote host one from
// that host, its name upper-cased) and the lines "USER COMPUTER" of the
// machine directory's file sessions (written by tests and by Samba
// set-ups; '#' starts a comment). User names compare without regard to
// case. A machine directory that holds a file utmp (a test machine) has
// its logins read from there instead of the host's.
//
// A message to a computer is appended to messages/COMPUTER in the machine
// directory as one block: a line "Message from SENDER to RECIPIENT on
// DD/MM/YYYY HH:MM:SS" (UTC), the text with its line feeds, and a blank
// line. When the recipient is this computer the text is also written to
// the terminal of each local login whose terminal accepts messages (group
// write permission, as write(1) checks), control characters shown as ^X.
// A recipient that is neither this computer nor a computer of the session
// table is skipped: the send fails with kNerrNameNotFound and nothing is
// written.
//
// State: none. Every routine may run on any thread; they read the machine
// directory through MachineDirCopy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The computer name; empty when it cannot be found.
std::string PlatGetComputerName();

// The client computers of the sessions of user on this server, in table
// order, each once. Entries are counted against preferredBytes as the
// system counts level-0 session entries (a 4-byte pointer and the name in
// 16-bit characters with its terminator); entries beyond it are left out
// and the result is kErrorMoreData, else kErrorSuccess.
uint32_t PlatEnumUserSessions(const char* user, size_t preferredBytes,
                              std::vector<std::string>* computers);

// Sends text (16-bit characters) from this computer to the computer named;
// kErrorSuccess, or the reason it was not delivered.
uint32_t PlatSendMessage(const char* toComputer, std::u16string_view text);
