// Windows security for programs: the SIDs of the machine's users and
// their account names.
//
// A user's SID is the machine's domain SID, S-1-5-21 followed by three
// sub-authorities derived from the computer name, and then the host user
// id as the relative id: 28 bytes. The kernel's tokens (kernel.h) carry
// these SIDs; the account name of one is the host user's name from the
// host's user database, and its domain the computer name.
//
// State: the machine's domain sub-authorities, computed once (a static
// initialised on first use). Any thread.
#pragma once

#include <cstdint>

enum SID_NAME_USE : int { SidTypeUser = 1 };

constexpr uint32_t kUserSidLength = 28;

// True when the bytes at sid form a SID: revision 1 and at most 15
// sub-authorities. It reads the first 8 bytes, and the caller must know
// that the whole length (GetLengthSid) lies in its buffer.
bool IsValidSid(const void* sid);
// 8 + 4 × the count of sub-authorities.
uint32_t GetLengthSid(const void* sid);
// The account name and domain of a SID on the local machine (systemName
// null or empty). Sizes count characters with the terminator: on entry the
// room in name and domain, on return the length written without it, or,
// when it fails for lack of room (kErrorInsufficientBuffer), the room
// needed. kErrorNoneMapped for a SID of no user of this machine;
// kErrorInvalidSid for bytes that are not a SID.
bool LookupAccountSidA(const char* systemName, const void* sid, char* name, uint32_t* nameSize,
                       char* domain, uint32_t* domainSize, SID_NAME_USE* use);

// Writes the SID of host user uid into out (at least kUserSidLength
// bytes); returns its length, 0 when out is too small.
uint32_t MachineUserSid(uint32_t uid, uint8_t* out, uint32_t size);
