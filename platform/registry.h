// The machine's registry: small named values that Korvane keeps about the
// machine and must be able to trust, as a Windows program keeps them under
// HKEY_LOCAL_MACHINE. The integrity database records there the identity of
// the files it created, so that a file put in their place is recognised.
//
// Each value is one file <machine>/registry/<key>, written whole under a
// temporary name and renamed into place, with owner-only access. A value is
// believed only when its file is a plain file (never a link) owned by the
// user this program runs as or by the system, and writable by no one else;
// anything else reads as missing.
//
// State: none beyond the files. Callers serialise their own keys.
#pragma once

#include <string>

// Keys are names of letters, digits, '.', '-' and '_'; anything else is
// refused. Values are text of at most 4 KB.
bool PlatRegistryRead(const char* key, std::string* value);
bool PlatRegistryWrite(const char* key, const std::string& value);
bool PlatRegistryDelete(const char* key);
