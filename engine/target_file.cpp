// Target file: see target_file.h.
#include "engine/target_file.h"

#include <cstdint>

#include "common/mz.h"

static TargetFile gScannerFile = {0, false, kNoFile, -1, false, kModeNotOpen};

TargetFile* ScannerFile() { return &gScannerFile; }

FileHandle OpenTargetFile(const char* path, TargetMode mode, TargetFile* tf) {
  tf->haveSavedAttributes = false;
  tf->savedAttributes = 0;
  if (mode == kModeClean) {
    uint32_t attrs = PlatGetAttributes(path);
    if (attrs != kAttrInvalid) {
      tf->savedAttributes = attrs;
      tf->haveSavedAttributes = true;
      PlatSetAttributes(path, kAttrNormal);
    }
  }
  FileHandle h = PlatOpenFile(path, mode == kModeScan ? (kAccessRead | kShareDenyWrite)
                                                      : kAccessReadWrite);
  // Reset before the outcome is known, so a failed open leaves size -1, isMZ false and mode not
  // open.
  tf->size = -1;
  tf->isMZ = false;
  tf->mode = kModeNotOpen;
  // A failed clean open restores the attributes here, because CloseTargetFile restores nothing
  // when the handle is kNoFile.
  if (h == kNoFile && mode == kModeClean && tf->haveSavedAttributes)
    PlatSetAttributes(path, tf->savedAttributes);
  if (h != kNoFile) {
    uint8_t sig[2];
    // A file shorter than two bytes reads fewer than 2 and stays non-MZ.
    if (PlatReadFile(h, sig, 2) == 2 && IsMzSignature(sig)) tf->isMZ = true;
    tf->size = PlatFileSize(h);
    // Rewinds past the signature read so callers start at offset 0.
    PlatSeek(h, 0, kSeekBegin);
    tf->mode = mode;
  }
  tf->handle = h;
  return h;
}

void CloseTargetFile(const char* path, TargetFile* tf) {
  if (tf->handle != kNoFile) {
    PlatCloseFile(tf->handle);
    if (tf->mode != kModeScan && tf->haveSavedAttributes)
      PlatSetAttributes(path, tf->savedAttributes);
  }
  // Reset even when nothing was open, so the state reads as closed either way.
  tf->handle = kNoFile;
  tf->mode = kModeNotOpen;
}
