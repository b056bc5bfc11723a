// Diskette boot sectors: see boot.h.
//
// ScanBootSector reads the boot sector, runs a detection pass over it and,
// when the pass cured something, reads and searches it again; a few passes
// at most, so that two cures that keep undoing each other cannot hold the
// scan. A detection pass searches the 512 bytes for every pattern in index
// order, reports each one found and runs its cure; the first cure that
// succeeds ends the pass.
//
// State: gBoot below. Service thread only.
#include "cure/boot.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/le.h"
#include "cure/alerts.h"
#include "cure/boot_cures.h"
#include "cure/vaccine.h"
#include "cure/vaccine_ops.h"
#include "engine/dispatch.h"
#include "engine/status.h"
#include "engine/work_buffer.h"
#include "platform/rawdisk.h"

// Detection passes of one ScanBootSector at most. The last-cured rule ends
// the usual loops (a virus found again after its cure gets the clean
// sector, which no pattern matches); this bound ends the rest, such as two
// viruses whose cures put each other back, and leaves the sector as not
// clean.
constexpr int kMaxBootPasses = 6;

constexpr size_t kActionSize = 80;   // an action text with its message

// "Error: %s " with any of the messages fits the status record's action.
static constexpr bool MessagesFit() {
  for (const char* m : {kBootMsgNotRemoved, kBootMsgNoFormat, kBootMsgCannotRead, kBootMsgCannotWrite})
    if (std::char_traits<char>::length(m) + 8 > kActionChars) return false;
  return true;
}
static_assert(MessagesFit(), "a boot cure message is too long for the status record");

static struct {
  uint8_t sector[kBootSectorBufferSize];   // the boot sector as read, at the start
  uint8_t scratch[kBootSectorBytes];       // t of the special cures; a root directory sector
  bool found[kBootPatternCount];           // patterns found in this pass (and their pairs)
  int lastCured;                           // pattern cured last in this drive scan, -1 none
  char displayName[4];                     // "A:\" or "B:\"
  char heading[32];                        // "Boot sector of drive A"
  char detail[64];                         // "Infected by NAME virus."
  char action[kActionSize];                // the action text of the last cure
  BootObserver observer;                   // tool watching the results, or null
} gBoot;

uint8_t* BootSectorBuffer() { return gBoot.sector; }
uint8_t* BootScratch() { return gBoot.scratch; }
void SetBootObserver(BootObserver observer) { gBoot.observer = observer; }

void SetBootMessage(const char* message) {
  if (!Cleaning().message) Cleaning().message = message;
}

// ---------------------------------------------------------------------------
// Sectors

static bool InRange(int64_t v) { return v >= 0 && v <= (int64_t)UINT32_MAX; }

bool BootRead(int drive, BootAddress at, uint8_t* into) {
  if (!InRange(at.head) || !InRange(at.cylinder) || !InRange(at.sector)) return false;
  return ReadWriteSectors(kRawRead, drive, (uint32_t)at.head, (uint32_t)at.cylinder, (uint32_t)at.sector, 1,
                          std::span<uint8_t>(into, kBootSectorBytes));
}

bool BootReadBootSector(int drive, uint8_t* into) { return BootRead(drive, {0, 0, 1}, into); }

// A boot sector this diskette can be read with: signature, 512-byte
// sectors, a FAT layout that fits, and the diskette's sector count.
static bool IsBootSectorFor(const uint8_t* s, const DiskGeometry& g) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  const uint32_t bytesPerSector = GetU16(s + 11);
  const uint32_t perCluster = s[13];
  const uint32_t reserved = GetU16(s + 14);
  const uint32_t fats = s[16];
  const uint32_t rootEntries = GetU16(s + 17);
  const uint32_t total = GetU16(s + 19) ? GetU16(s + 19) : GetU32(s + 32);
  const uint32_t perFat = GetU16(s + 22);
  if (bytesPerSector != g.bytesPerSector || bytesPerSector != kBootSectorBytes) return false;
  if (perCluster == 0 || (perCluster & (perCluster - 1)) != 0) return false;
  if (reserved == 0 || fats == 0 || fats > 2 || rootEntries == 0 || perFat == 0 || s[21] < 0xF0) return false;
  if (total != g.cylinders * g.tracksPerCylinder * g.sectorsPerTrack) return false;
  const uint32_t rootSectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
  return reserved + fats * perFat + rootSectors < total;
}

BootWriteResult BootWriteBootSector(int drive, const uint8_t* sector) {
  DiskGeometry g;
  if (!GetDiskGeometry(drive, &g) || !IsBootSectorFor(sector, g)) return kBootNotABootSector;
  // The raw layer takes a writable span; the sector is copied so that a
  // caller's constant bytes are never handed out as writable.
  uint8_t copy[kBootSectorBytes];
  std::memcpy(copy, sector, sizeof copy);
  if (!ReadWriteSectors(kRawWrite, drive, 0, 0, 1, 1, std::span<uint8_t>(copy, sizeof copy)))
    return kBootWriteFailed;
  return kBootWritten;
}

// ---------------------------------------------------------------------------
// The clean boot sector

// The diskette formats a clean boot sector can be built for, by the media
// type codes of the geometry query (320 KB has two). The BPB values are
// those DOS formats the diskette with; rootHead/rootSector (cylinder 0) is
// the first root directory sector, where the system files are looked for.
struct DisketteFormat {
  int mediaType;
  int otherMediaType;        // 0 when none
  uint16_t bytesPerSector;
  uint8_t sectorsPerCluster;
  uint16_t reservedSectors;
  uint8_t fats;
  uint16_t rootEntries;
  uint16_t totalSectors;
  uint8_t media;
  uint16_t sectorsPerFat;
  uint16_t sectorsPerTrack;
  uint16_t heads;
  uint8_t rootHead;
  uint8_t rootSector;
};

static constexpr DisketteFormat kDisketteFormats[] = {
    {10, 0, 512, 1, 1, 2, 64, 320, 0xFE, 1, 8, 1, 0, 4},     // 160 KB
    {7, 8, 512, 2, 1, 2, 112, 640, 0xFF, 1, 8, 2, 0, 4},     // 320 KB
    {9, 0, 512, 1, 1, 2, 64, 360, 0xFC, 2, 9, 1, 0, 6},      // 180 KB
    {6, 0, 512, 2, 1, 2, 112, 720, 0xFD, 2, 9, 2, 0, 6},     // 360 KB
    {5, 0, 512, 2, 1, 2, 112, 1440, 0xF9, 3, 9, 2, 0, 8},    // 720 KB
    {1, 0, 512, 1, 1, 2, 224, 2400, 0xF9, 7, 15, 2, 1, 1},   // 1.2 MB
    {2, 0, 512, 1, 1, 2, 224, 2880, 0xF0, 9, 18, 2, 1, 2},   // 1.44 MB
};

// Each row's root directory address is where its BPB puts the root, on the
// first cylinder, and its FATs map every cluster of the data area.
static constexpr bool FormatsConsistent() {
  for (const DisketteFormat& f : kDisketteFormats) {
    const uint32_t rootAt = f.reservedSectors + f.fats * f.sectorsPerFat;
    if (rootAt / f.sectorsPerTrack / f.heads != 0) return false;
    if ((rootAt / f.sectorsPerTrack) % f.heads != f.rootHead) return false;
    if (rootAt % f.sectorsPerTrack + 1 != f.rootSector) return false;
    const uint32_t rootSectors = (f.rootEntries * 32u + f.bytesPerSector - 1) / f.bytesPerSector;
    const uint32_t clusters = (f.totalSectors - rootAt - rootSectors) / f.sectorsPerCluster;
    if ((clusters + 2) * 3 > (uint32_t)f.sectorsPerFat * f.bytesPerSector * 2) return false;   // 12-bit entries
    if (f.totalSectors % (f.sectorsPerTrack * f.heads) != 0) return false;
  }
  return true;
}
static_assert(FormatsConsistent(), "a diskette format's root directory or FAT size disagrees with its BPB");

static const DisketteFormat* FindFormat(int mediaType) {
  if (mediaType == 0) return nullptr;
  for (const DisketteFormat& f : kDisketteFormats)
    if (f.mediaType == mediaType || f.otherMediaType == mediaType) return &f;
  return nullptr;
}

// The system files whose names the clean sector takes when they are the
// first two entries of the root directory.
static const char* const kSystemFiles[][2] = {
    {"IO      SYS", "MSDOS   SYS"},
    {"IBMBIO  COM", "IBMDOS  COM"},
};
constexpr size_t kDirNameBytes = 11;
constexpr size_t kDirEntryBytes = 32;

bool CreateCleanBootSector(int drive) {
  const int mediaType = GetMediaType(drive);
  const DisketteFormat* f = FindFormat(mediaType);
  if (!f) {
    SetBootMessage(mediaType == 0 ? kBootMsgCannotRead : kBootMsgNoFormat);
    return false;
  }
  uint8_t* image = WorkBuffer();
  std::memcpy(image, kCleanBootImage, kBootSectorBytes);
  const uint8_t* dir = gBoot.scratch;
  if (BootRead(drive, {f->rootHead, 0, f->rootSector}, gBoot.scratch)) {
    for (const auto& names : kSystemFiles) {
      if (std::memcmp(dir, names[0], kDirNameBytes) != 0 ||
          std::memcmp(dir + kDirEntryBytes, names[1], kDirNameBytes) != 0)
        continue;
      std::memcpy(image + kSystemFileNameAt1, dir, kDirNameBytes);
      std::memcpy(image + kSystemFileNameAt2, dir + kDirEntryBytes, kDirNameBytes);
      break;
    }
  }
  static const uint8_t kJump[3] = {0xEB, 0x3C, 0x90};
  static const char kOemName[8] = {'Q', 'U', 'E', 'L', 'T', 'A', 'N', 0};
  std::memcpy(image, kJump, sizeof kJump);
  std::memcpy(image + 3, kOemName, sizeof kOemName);
  PutU16(image + 11, f->bytesPerSector);
  image[13] = f->sectorsPerCluster;
  PutU16(image + 14, f->reservedSectors);
  image[16] = f->fats;
  PutU16(image + 17, f->rootEntries);
  PutU16(image + 19, f->totalSectors);
  image[21] = f->media;
  PutU16(image + 22, f->sectorsPerFat);
  PutU16(image + 24, f->sectorsPerTrack);
  PutU16(image + 26, f->heads);
  PutU32(image + 28, 0);   // hidden sectors
  switch (BootWriteBootSector(drive, image)) {
    case kBootWritten: return true;
    case kBootNotABootSector: SetBootMessage(kBootMsgNoFormat); return false;
    case kBootWriteFailed: SetBootMessage(kBootMsgCannotWrite); return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The generic cure

// One coordinate of a moved sector's address: byte `byte` of the infected
// sector plus `add`, or `add` alone when byte is kConstant.
constexpr int16_t kConstant = -1;
struct LocatorField {
  int16_t byte;
  int16_t add;
};

// A locator: where the moved boot sector is, read from the sector in the
// work buffer. Rows made of bytes share LocateFromBytes and carry their
// fields; L10, L12 and L13 compute theirs.
struct LocatorRow {
  BootLocator code;
  bool (*locate)(const LocatorRow& row, const uint8_t* b, int drive, BootAddress* out);
  LocatorField head;
  LocatorField cylinder;
  LocatorField sector;
};

static int64_t FieldValue(LocatorField f, const uint8_t* b) {
  return (f.byte == kConstant ? 0 : (int64_t)b[f.byte]) + f.add;
}

static bool LocateFromBytes(const LocatorRow& row, const uint8_t* b, int, BootAddress* out) {
  *out = BootAddress{FieldValue(row.head, b), FieldValue(row.cylinder, b), FieldValue(row.sector, b)};
  return true;
}

// L10: a cylinder/sector word as int 13h takes it, from a 32-bit value.
static bool LocateL10(const LocatorRow&, const uint8_t* b, int, BootAddress* out) {
  const uint32_t y = GetU32(b + 77) + 2;
  *out = BootAddress{b[80], (int64_t)(((y & 0xC0) * 4) | ((y >> 8) & 0xFF)), (int64_t)(y & 0x3F)};
  return true;
}

// L12: the last sector of the second side's first track, by media type.
static bool LocateL12(const LocatorRow&, const uint8_t*, int drive, BootAddress* out) {
  const int media = GetMediaType(drive);
  if (media == 0) return false;
  *out = BootAddress{1, media == 9 ? 39 : 79, media};
  return true;
}

// L13: by the size of the FAT the infected sector gives.
static bool LocateL13(const LocatorRow&, const uint8_t* b, int, BootAddress* out) {
  *out = BootAddress{1, 0, b[22] < 3 ? 3 : b[22] < 7 ? 5 : 14};
  return true;
}

// Fields of each locator: head, cylinder, sector. The rows are in code
// order, L1 first; a row is found by its code.
static constexpr LocatorRow kLocators[] = {
    {kLocateL1, LocateFromBytes, {6, 0}, {8, 0}, {7, 0}},
    {kLocateL2, LocateFromBytes, {kConstant, 0}, {30, 0}, {31, 7}},
    {kLocateL3, LocateFromBytes, {6, 0}, {5, 0}, {4, 0}},
    {kLocateL4, LocateFromBytes, {kConstant, 1}, {kConstant, 0}, {14, 0}},
    {kLocateL6, LocateFromBytes, {kConstant, 1}, {9, 0}, {8, 0}},
    {kLocateL7, LocateFromBytes, {39, 0}, {40, 0}, {kConstant, 6}},
    {kLocateL8, LocateFromBytes, {kConstant, 1}, {64, 0}, {kConstant, 5}},
    {kLocateL9, LocateFromBytes, {110, 0}, {109, 0}, {108, 0}},
    {kLocateL10, LocateL10, {}, {}, {}},
    {kLocateL11, LocateFromBytes, {176, 0}, {4, 0}, {171, -1}},
    {kLocateL12, LocateL12, {}, {}, {}},
    {kLocateL13, LocateL13, {}, {}, {}},
};
constexpr int kLocatorRows = kLocateL13 - kLocateL1 + 1;
static_assert(sizeof kLocators / sizeof kLocators[0] == kLocatorRows);

static constexpr bool LocatorsInOrder() {
  for (int i = 0; i < kLocatorRows; i++) {
    const LocatorRow& r = kLocators[i];
    if (r.code != kLocateL1 + i) return false;
    for (LocatorField f : {r.head, r.cylinder, r.sector})
      if (f.byte != kConstant && (f.byte < 0 || f.byte >= (int)kBootSectorBytes)) return false;
  }
  return true;
}
static_assert(LocatorsInOrder(), "locator rows out of code order, or reading outside the sector");

// Reads the row's sector; then the clean sector, or the sector a locator
// names; and puts what was read on the boot sector.
static bool GenericCure(int drive, const BootCureRow& row) {
  uint8_t* wb = WorkBuffer();
  if (!BootRead(drive, {row.head, row.cylinder, row.sector}, wb)) return false;
  if (row.locator == kLocateCleanSector) return CreateCleanBootSector(drive);
  if (row.locator >= kLocateL1 && row.locator <= kLocateL13) {
    const LocatorRow& l = kLocators[row.locator - kLocateL1];
    BootAddress at;
    if (!l.locate(l, wb, drive, &at) || !BootRead(drive, at, wb)) return false;
  }
  return BootWriteBootSector(drive, wb) == kBootWritten;
}

// ---------------------------------------------------------------------------
// Reports

static void Notify(int drive, const char* virus, BootOutcome outcome, const char* action) {
  if (!gBoot.observer) return;
  BootEvent e{(char)('A' + drive), virus, outcome, action};
  gBoot.observer(e);
}

// A virus found: the last-infection texts, and the alert.
static void ReportVirus(int pattern) {
  const char* name = BootPatternTable()[pattern].name;
  StatusTexts& st = Status();
  CopyText(st.currentVirus, sizeof st.currentVirus, name);
  CopyText(st.lastVirus, sizeof st.lastVirus, name);
  CopyText(st.lastFile, sizeof st.lastFile, gBoot.displayName);
  CopyText(st.lastUser, sizeof st.lastUser, kBootUser);
  std::snprintf(gBoot.detail, sizeof gBoot.detail, kBootDetail, name);
  char alert[sizeof gBoot.heading + sizeof gBoot.detail + 1];
  std::snprintf(alert, sizeof alert, "%s\n%s", gBoot.heading, gBoot.detail);
  RaiseAlert(alert);
}

// What became of it: the console's record with the action, and the tool.
static void ReportOutcome(int drive, int pattern, BootOutcome outcome, const char* action) {
  const char* name = BootPatternTable()[pattern].name;
  StatusTexts& st = Status();
  CopyText(st.currentVirus, sizeof st.currentVirus, name);
  CopyText(st.currentAction, sizeof st.currentAction, action);
  if (action[0]) CopyText(st.lastAction, sizeof st.lastAction, action);
  SendStatusLine(true);
  Notify(drive, name, outcome, action);
}

// ---------------------------------------------------------------------------
// Detection and cure

// Cures pattern i on the drive; true when the boot sector was repaired.
static bool Cure(int drive, int pattern) {
  ResetCleaningResult();
  bool cured;
  if (pattern == gBoot.lastCured) {
    // Back right after its cure: what was put back was infected too.
    cured = CreateCleanBootSector(drive);
  } else {
    const BootCureRow* row = FindBootCure(pattern);
    if (!row) {
      ReportOutcome(drive, pattern, kBootNoVaccine, kBootActionNoVaccine);
      return false;
    }
    cured = row->special ? row->special(drive) : GenericCure(drive, *row);
    if (!cured) cured = CreateCleanBootSector(drive);
  }
  if (cured) {
    gBoot.lastCured = pattern;
    ReportOutcome(drive, pattern, kBootRemoved, kBootActionRemoved);
    return true;
  }
  gBoot.lastCured = -1;
  const char* message = CleaningMessage()[0] ? CleaningMessage() : kBootMsgNotRemoved;
  std::snprintf(gBoot.action, sizeof gBoot.action, kBootActionError, message);
  ReportOutcome(drive, pattern, kBootCureFailed, gBoot.action);
  return false;
}

static void MarkFound(int pattern) {
  gBoot.found[pattern] = true;
  for (const auto& pair : kBootPairs) {
    if (pair[0] == pattern) gBoot.found[pair[1]] = true;
    if (pair[1] == pattern) gBoot.found[pair[0]] = true;
  }
}

// Searches the sector for every pattern not found yet; true when a cure
// succeeded (the sector must be read again).
static bool DetectionPass(int drive) {
  std::memset(gBoot.found, 0, sizeof gBoot.found);
  std::span<const BootPattern> patterns = BootPatternTable();
  for (int i = 0; i < kBootPatternCount; i++) {
    if (gBoot.found[i]) continue;
    const BootPattern& p = patterns[i];
    if (!FindPattern(gBoot.sector, kBootSectorBytes, p.bytes, p.length)) continue;
    ReportVirus(i);
    MarkFound(i);
    if (!CureEnabled()) {
      ReportOutcome(drive, i, kBootDetected, "");
      continue;
    }
    if (Cure(drive, i)) return true;
  }
  return false;
}

int ScanBootSector(int drive) {
  if (drive < 0 || drive >= kRawDriveCount) return 0;
  const char letter = (char)('A' + drive);
  gBoot.lastCured = -1;
  std::snprintf(gBoot.displayName, sizeof gBoot.displayName, "%c:\\", letter);
  CopyText(Status().currentFile, sizeof Status().currentFile, gBoot.displayName);
  SendStatusLine(true);
  for (int pass = 0; pass < kMaxBootPasses; pass++) {
    if (!BootReadBootSector(drive, gBoot.sector)) {
      if (HasRawDevice(drive)) Notify(drive, "", kBootUnreadable, "");
      return 0;
    }
    std::snprintf(gBoot.heading, sizeof gBoot.heading, kBootHeading, letter);
    if (!DetectionPass(drive)) return 1;
  }
  return 1;
}
