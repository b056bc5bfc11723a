// Fuzz target: the boot-sector check and its cures on an arbitrary 1.44 MB
// diskette.
//
// The input's first 512 bytes are the boot sector; the bytes after them are
// repeated over every other sector of the image (harness.h), so the sectors
// the cures read (where a virus hid the original, the root directory the
// clean sector looks at) are the fuzzer's too. The seeds are a clean boot
// sector with each of the 93 patterns planted in it, over a diskette whose
// every other sector is a clean boot sector. Beyond crashes, two promises
// are checked: no sector but the boot sector is ever written, and a boot
// sector that was replaced was replaced by one a 1.44 MB diskette can be
// read with.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/le.h"
#include "cure/boot.h"
#include "engine/status.h"
#include "fuzz/harness.h"

namespace {

std::string gImage;   // host path of A:'s image
Bytes gBefore;        // the image as written for the input

// The test's own reading of "a boot sector for a 1.44 MB diskette".
bool ReadableBootSector(const uint8_t* s) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  uint32_t bytesPerSector = GetU16(s + 11), perCluster = s[13], reserved = GetU16(s + 14), fats = s[16];
  uint32_t rootEntries = GetU16(s + 17), perFat = GetU16(s + 22);
  uint32_t total = GetU16(s + 19) ? GetU16(s + 19) : GetU32(s + 32);
  if (bytesPerSector != 512 || total != 2880 || perCluster == 0 || reserved == 0 || fats == 0 ||
      rootEntries == 0 || perFat == 0)
    return false;
  return reserved + fats * perFat + (rootEntries * 32 + 511) / 512 < total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TempMachine& m = FuzzSetUp();
  gImage = m.root() + "/A.IMG";
  MapDrive('A', kDriveRemovable, m.Host("A:\\"), "", gImage);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSetUp();
  QuietEngine();
  BuildDisketteImage(data, size, &gBefore);
  if (!WriteHostFile(gImage, gBefore)) std::abort();
  ScanBootSector(0);

  Bytes after = ReadHostFile(gImage);
  if (after.size() != kImageBytes) {
    std::fprintf(stderr, "boot_fuzz: the image is %zu bytes after the check\n", after.size());
    __builtin_trap();
  }
  if (std::memcmp(after.data() + kBootSectorBytes, gBefore.data() + kBootSectorBytes,
                  kImageBytes - kBootSectorBytes) != 0) {
    std::fprintf(stderr, "boot_fuzz: a sector other than the boot sector was written\n");
    __builtin_trap();
  }
  if (std::memcmp(after.data(), gBefore.data(), kBootSectorBytes) != 0 && !ReadableBootSector(after.data())) {
    std::fprintf(stderr, "boot_fuzz: the boot sector was replaced by one the diskette cannot be read with\n");
    __builtin_trap();
  }
  return 0;
}
