// Integrity database: the drive states of C:\QUELTAN\QUELTAN.CDI (see
// integrity.h), which tell for every drive whether its files were closed
// cleanly. Without the file the states are kept in memory for the life of
// the process.
#include "engine/integrity_internal.h"

#include "common/le.h"
#include "common/text.h"
#include "cure/report_log.h"

int DriveNumber(char letter) { return UpperAscii(letter) - 'A'; }

bool IntegrityStateFileOpen() { return gIntegrity.stateFile != kNoFile; }

void CloseIntegrityStateFile() {
  PlatCloseFile(gIntegrity.stateFile);
  gIntegrity.stateFile = kNoFile;
}

static bool CreateStateFile() {
  FileHandle h = PlatOpenFile(kStateFilePath, kAccessReadWrite | kOpenCreate | kOpenCreateNew | kOpenPrivate);
  if (h == kNoFile) return false;
  for (int i = 0; i < kDriveStates; i++) {
    uint8_t rec[kDriveStateSize] = {};
    PutU32(rec, kMarkerClean);
    if (!DbWriteAt(h, (int64_t)i * kDriveStateSize, rec, sizeof rec)) {
      PlatCloseFile(h);
      return false;
    }
  }
  gIntegrity.stateFile = h;
  return true;
}

bool OpenIntegrityStateFile() {
  CloseIntegrityStateFile();
  uint32_t attrs = PlatGetAttributes(kStateFilePath);
  if (attrs != kAttrInvalid && (attrs & kAttrReadOnly) && !(attrs & kAttrDirectory))
    PlatSetAttributes(kStateFilePath, attrs & ~(uint32_t)kAttrReadOnly);
  FileHandle h = PlatOpenFile(kStateFilePath, kAccessReadWrite);
  if (h == kNoFile) {
    // Not there (or not a plain file, which the create then refuses).
    return CreateStateFile();
  }
  // A state file someone else could have written says nothing: it is made
  // anew, every drive clean (each database is still checked as it is used).
  if (const char* problem = PrivateFileProblem(h)) {
    PlatCloseFile(h);
    ReportUntrusted("Drive states", kStateFilePath, problem);
    PlatDeleteFile(kStateFilePath);
    return CreateStateFile();
  }
  // A file cut short gets its missing records, all clean; the records it
  // has keep their markers and reserved bytes.
  int64_t size = PlatFileSize(h);
  int64_t have = size < 0 ? 0 : size / kDriveStateSize;
  for (int64_t i = have; i < kDriveStates; i++) {
    uint8_t rec[kDriveStateSize] = {};
    PutU32(rec, kMarkerClean);
    if (!DbWriteAt(h, i * kDriveStateSize, rec, sizeof rec)) {
      PlatCloseFile(h);
      return false;
    }
  }
  gIntegrity.stateFile = h;
  return true;
}

uint32_t ReadDriveMarker(char letter) {
  int i = DriveNumber(letter);
  uint8_t b[4];
  if (gIntegrity.stateFile != kNoFile && DbReadAt(gIntegrity.stateFile, (int64_t)i * kDriveStateSize, b, 4))
    return GetU32(b);
  return gIntegrity.dirtyInMemory[i] ? kMarkerDirty : kMarkerClean;
}

// Only the marker is written: the reserved bytes stay as they are.
void WriteDriveMarker(char letter, uint32_t marker) {
  int i = DriveNumber(letter);
  gIntegrity.dirtyInMemory[i] = marker != kMarkerClean;
  if (gIntegrity.stateFile == kNoFile) return;
  uint8_t b[4];
  PutU32(b, marker);
  DbWriteAt(gIntegrity.stateFile, (int64_t)i * kDriveStateSize, b, 4);
}

void MarkDriveDirty() {
  if (gIntegrity.dirty) return;
  WriteDriveMarker(gIntegrity.drive, kMarkerDirty);
  gIntegrity.dirty = true;
}

