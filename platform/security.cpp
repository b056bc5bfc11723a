// SIDs of the machine's users: see security.h.
#include "platform/security.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/le.h"
#include "platform/errors.h"
#include "platform/lanman.h"

constexpr uint8_t kSidRevision = 1;
constexpr uint8_t kSidMaxSubAuthorities = 15;
constexpr uint32_t kNtAuthority = 5;          // SECURITY_NT_AUTHORITY
constexpr uint32_t kNonUniqueAuthority = 21;  // SECURITY_NT_NON_UNIQUE: a machine's accounts
constexpr uint8_t kUserSubAuthorities = 5;    // 21, the machine's three, the user id

struct MachineDomain {
  std::string name;      // the computer name, the accounts' domain
  uint32_t part[3];      // the domain SID's three machine sub-authorities
};

// FNV-1a of the name, from a different start for each sub-authority.
static uint32_t NameHash(const std::string& name, uint32_t seed) {
  uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

static const MachineDomain& Domain() {
  static const MachineDomain domain = [] {
    MachineDomain d;
    d.name = PlatGetComputerName();
    if (d.name.empty()) d.name = "KORVANE";
    for (uint32_t i = 0; i < 3; i++) d.part[i] = NameHash(d.name, 0x9E3779B9u * (i + 1));
    return d;
  }();
  return domain;
}

uint32_t MachineUserSid(uint32_t uid, uint8_t* out, uint32_t size) {
  if (!out || size < kUserSidLength) return 0;
  const MachineDomain& d = Domain();
  out[0] = kSidRevision;
  out[1] = kUserSubAuthorities;
  std::memset(out + 2, 0, 5);
  out[7] = (uint8_t)kNtAuthority;
  PutU32(out + 8, kNonUniqueAuthority);
  PutU32(out + 12, d.part[0]);
  PutU32(out + 16, d.part[1]);
  PutU32(out + 20, d.part[2]);
  PutU32(out + 24, uid);
  return kUserSidLength;
}

bool IsValidSid(const void* sid) {
  if (!sid) return false;
  const uint8_t* b = (const uint8_t*)sid;
  return b[0] == kSidRevision && b[1] <= kSidMaxSubAuthorities;
}

uint32_t GetLengthSid(const void* sid) {
  if (!sid) return 0;
  return 8 + 4u * ((const uint8_t*)sid)[1];
}

// Copies text and its terminator when it fits in *size characters; sets
// *size to the length written, or to the room needed.
static bool PutName(const std::string& text, char* out, uint32_t* size) {
  uint32_t need = (uint32_t)text.size() + 1;
  if (!out || *size < need) {
    *size = need;
    return false;
  }
  std::memcpy(out, text.c_str(), need);
  *size = need - 1;
  return true;
}

bool LookupAccountSidA(const char* systemName, const void* sid, char* name, uint32_t* nameSize,
                       char* domain, uint32_t* domainSize, SID_NAME_USE* use) {
  if (systemName && *systemName) {
    PlatSetLastError(kErrorNoneMapped);
    return false;
  }
  if (!IsValidSid(sid) || !nameSize || !domainSize) {
    PlatSetLastError(kErrorInvalidSid);
    return false;
  }
  // The machine's user SIDs: S-1-5-21-a-b-c-uid with this machine's a, b, c.
  const uint8_t* b = (const uint8_t*)sid;
  const MachineDomain& d = Domain();
  static const uint8_t kAuthority[6] = {0, 0, 0, 0, 0, (uint8_t)kNtAuthority};
  if (b[1] != kUserSubAuthorities || std::memcmp(b + 2, kAuthority, 6) != 0 ||
      GetU32(b + 8) != kNonUniqueAuthority || GetU32(b + 12) != d.part[0] || GetU32(b + 16) != d.part[1] ||
      GetU32(b + 20) != d.part[2]) {
    PlatSetLastError(kErrorNoneMapped);
    return false;
  }
  uid_t uid = (uid_t)GetU32(b + 24);
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) {
    PlatSetLastError(kErrorNoneMapped);
    return false;
  }
  uint32_t nameRoom = *nameSize, domainRoom = *domainSize;
  bool nameFits = name && nameRoom >= std::strlen(found->pw_name) + 1;
  bool domainFits = domain && domainRoom >= d.name.size() + 1;
  if (!nameFits || !domainFits) {
    *nameSize = (uint32_t)std::strlen(found->pw_name) + 1;
    *domainSize = (uint32_t)d.name.size() + 1;
    PlatSetLastError(kErrorInsufficientBuffer);
    return false;
  }
  PutName(found->pw_name, name, nameSize);
  PutName(d.name, domain, domainSize);
  if (use) *use = SidTypeUser;
  PlatSetLastError(kErrorSuccess);
  return true;
}
