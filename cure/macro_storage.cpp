// The compound file reader and writer of the macro virus scanner: see
// macro.h.
//
// Only what the scanner needs of the format is read: 512-byte sectors, 64-
// byte mini sectors (the header's size fields are not read), the FAT
// sectors the header itself lists (never extension sectors), the first
// mini-FAT sector, and the first directory sector. Sector s lies at file
// offset (s + 1) x 512. Every 32-bit value taken from the file (sector
// numbers, sizes, offsets) must be smaller than the file size, or the read
// that needed it fails; every read must return all the bytes it asked for.
// A chain that loops or leaves the file therefore ends in a failed read, and
// no walk along a chain takes more steps than the offset it looks for.
//
// State: the one CompoundFile (gCf): the open document's geometry, its FAT
// cache, mini-FAT copy, chain shortcuts and byte window, and the undo
// journal of the writes of one removal. Service thread only.
#include <cstring>

#include "common/le.h"
#include "cure/macro.h"
#include "cure/vaccine_ops.h"
#include "platform/memory.h"

constexpr int64_t kSector = 512;
constexpr int64_t kMiniSector = 64;
constexpr uint32_t kMiniStreamCutoff = 4096;   // smaller streams live in the mini stream
constexpr int kFatSlots = 3;
constexpr int kEntriesPerFatSector = 128;
constexpr int32_t kFatListEntries = 106;       // FAT sectors reachable through the header
constexpr uint32_t kMiniFatMax = 512;          // the first mini-FAT sector only
constexpr int kShortcuts = 10;
constexpr uint32_t kWindowSize = 200;

// Header offsets.
enum : int {
  kHdrFatSectors = 44,
  kHdrFirstDirectory = 48,
  kHdrFirstMiniFat = 60,
  kHdrFatList = 76,
};
// Directory entry offsets.
enum : int { kDirStart = 116, kDirSize = 120 };

// The stream name as it stands in a directory entry: "WordDocument" in
// UTF-16LE, 24 bytes.
static const uint8_t kWordDocumentName[24] = {'W', 0, 'o', 0, 'r', 0, 'd', 0, 'D', 0, 'o', 0,
                                              'c', 0, 'u', 0, 'm', 0, 'e', 0, 'n', 0, 't', 0};

static struct {
  FileHandle file;                 // the document, open for reading (or writing)
  int64_t fileSize;                // its size: every value read must be below it
  bool open;                       // the buffers below are held
  uint8_t header[512];             // the header sector (the FAT sector list at 76)
  int64_t fatBase;                 // file offset of the first FAT sector
  int64_t miniFatBase;             // file offset of the first mini-FAT sector
  int64_t directoryBase;           // file offset of the first directory sector
  uint32_t rootStart;              // the mini stream's first sector
  uint32_t rootSize;               // the mini stream's size
  uint32_t documentStart;          // the WordDocument stream's first (mini) sector
  uint32_t documentSize;           // its size; below 4,096 it lives in the mini stream
  int64_t fatBytes;                // FAT sectors x 512
  int16_t shortcutSpacing;         // chain steps between two shortcuts (16-bit, as stored)
  uint32_t miniFatSize;            // bytes of the mini-FAT copy
  uint8_t* fatCache;               // kFatSlots sectors of the FAT
  int32_t slotIndex[kFatSlots];    // which FAT sector (0, 1, ...) each slot holds; -1 none
  int nextSlot;                    // the slot the next FAT read replaces
  uint8_t* miniFat;                // the first miniFatSize bytes of the mini-FAT
  uint32_t shortcut[kShortcuts];   // sector reached after (i + 1) x spacing steps
  int shortcuts;                   // how many of them are recorded (in order)
  uint8_t window[kWindowSize];     // a copy of stream bytes
  uint32_t windowStart;            // the stream offset of window[0]
  uint32_t windowLength;           // bytes valid in the window; 0 = empty
  bool journaling;                 // writes keep the bytes they replace
  uint8_t* journal;                // records: old bytes, int64 offset, uint32 length
  size_t journalUsed;              // bytes of records
  size_t journalSize;              // bytes allocated
} gCf;

// ---------------------------------------------------------------------------
// File access

static bool ReadFileAt(int64_t pos, void* dst, uint32_t n) {
  return PlatReadFileFrom(gCf.file, pos, dst, n) == (int32_t)n;
}

static bool WriteFileAt(int64_t pos, const void* src, uint32_t n) {
  if (pos < 0 || PlatSeek(gCf.file, pos, kSeekBegin) != pos) return false;
  return PlatWriteFile(gCf.file, src, n) == (int32_t)n;
}

// A 32-bit value from the file, accepted only below the file size.
static bool Checked(uint32_t value, uint32_t* out) {
  if ((int64_t)value >= gCf.fileSize) return false;
  *out = value;
  return true;
}

static int64_t SectorOffset(uint32_t sector) { return ((int64_t)sector + 1) * kSector; }

// ---------------------------------------------------------------------------
// FAT and mini-FAT

// The FAT entry of sector n, through the three-slot cache.
static bool FatEntry(uint32_t n, uint32_t* out) {
  if ((int64_t)n * 4 + 4 > gCf.fatBytes) return false;
  int32_t index = (int32_t)(n / kEntriesPerFatSector);
  if (index >= kFatListEntries) return false;
  int slot = -1;
  for (int i = 0; i < kFatSlots; i++)
    if (gCf.slotIndex[i] == index) slot = i;
  if (slot < 0) {
    uint32_t sector;
    slot = gCf.nextSlot;
    gCf.nextSlot = (gCf.nextSlot + 1) % kFatSlots;
    gCf.slotIndex[slot] = -1;
    if (!Checked(GetU32(gCf.header + kHdrFatList + 4 * index), &sector) ||
        !ReadFileAt(SectorOffset(sector), gCf.fatCache + slot * kSector, kSector))
      return false;
    gCf.slotIndex[slot] = index;
  }
  return Checked(GetU32(gCf.fatCache + slot * kSector + 4 * (n % kEntriesPerFatSector)), out);
}

static bool MiniFatEntry(uint32_t n, uint32_t* out) {
  if ((int64_t)n * 4 + 4 > gCf.miniFatSize) return false;
  return Checked(GetU32(gCf.miniFat + 4 * n), out);
}

// The sector after s in its chain; an entry of 0 means the next sector of
// the file.
static bool NextSector(bool mini, uint32_t s, uint32_t* next) {
  uint32_t e;
  if (!(mini ? MiniFatEntry(s, &e) : FatEntry(s, &e))) return false;
  if (e == 0) return Checked(s + 1, next);
  *next = e;
  return true;
}

// The sector reached after `steps` steps along the chain from start,
// entered at the latest recorded shortcut that does not lie beyond it; the
// shortcuts passed on the way are recorded.
static bool WalkChain(uint32_t start, uint32_t steps, uint32_t* out) {
  int32_t spacing = gCf.shortcutSpacing;
  uint32_t s = start, done = 0;
  if (spacing > 0) {
    int i = gCf.shortcuts;
    while (i > 0 && (uint32_t)i * (uint32_t)spacing > steps) i--;
    if (i > 0) {
      s = gCf.shortcut[i - 1];
      done = (uint32_t)i * (uint32_t)spacing;
    }
  }
  while (done < steps) {
    if (!NextSector(false, s, &s)) return false;
    done++;
    if (spacing > 0 && done % (uint32_t)spacing == 0) {
      uint32_t k = done / (uint32_t)spacing;
      if (k == (uint32_t)gCf.shortcuts + 1 && k <= (uint32_t)kShortcuts) {
        gCf.shortcut[k - 1] = s;
        gCf.shortcuts = (int)k;
      }
    }
  }
  *out = s;
  return true;
}

static bool InMiniStream() { return gCf.documentSize < kMiniStreamCutoff; }

int64_t StreamToFileOffset(uint32_t o) {
  if (!gCf.open || (int64_t)o >= gCf.fileSize) return -1;
  uint32_t start = gCf.documentStart;
  if (InMiniStream()) {
    // The mini sector holding o, then the same place in the mini stream,
    // which the root entry's chain holds.
    uint32_t m = gCf.documentStart;
    for (uint32_t i = 0; i < o / kMiniSector; i++)
      if (!NextSector(true, m, &m)) return -1;
    int64_t inMini = (int64_t)m * kMiniSector + o % kMiniSector;
    if (inMini >= gCf.fileSize) return -1;
    o = (uint32_t)inMini;
    start = gCf.rootStart;
  }
  uint32_t s;
  if (!WalkChain(start, o / kSector, &s)) return -1;
  return SectorOffset(s) + o % kSector;
}

// ---------------------------------------------------------------------------
// Streams

// Splits [o, o + n) where the stream's sectors end: 512 bytes, or 64 in the
// mini stream, whose sectors need not follow each other in the file.
static uint32_t PartLength(uint32_t o, uint32_t n) {
  uint32_t unit = InMiniStream() ? (uint32_t)kMiniSector : (uint32_t)kSector;
  uint32_t room = unit - o % unit;
  return n < room ? n : room;
}

static bool InRange(uint32_t o, uint32_t n) { return (uint64_t)o + n <= UINT32_MAX; }

bool ReadStream(uint32_t o, uint32_t n, uint8_t* buf) {
  if (!InRange(o, n)) return false;
  while (n > 0) {
    uint32_t part = PartLength(o, n);
    int64_t f = StreamToFileOffset(o);
    if (f < 0 || !ReadFileAt(f, buf, part)) return false;
    o += part;
    buf += part;
    n -= part;
  }
  return true;
}

// Keeps the part's present bytes in the journal before it is written.
static bool Journal(int64_t f, uint32_t n) {
  size_t need = gCf.journalUsed + n + 12;
  if (need > gCf.journalSize) {
    size_t size = gCf.journalSize ? gCf.journalSize : 4096;
    while (size < need) size *= 2;
    uint8_t* grown = (uint8_t*)PlatAlloc(size);
    if (!grown) return false;
    if (gCf.journalUsed) std::memcpy(grown, gCf.journal, gCf.journalUsed);
    PlatFree(gCf.journal);
    gCf.journal = grown;
    gCf.journalSize = size;
  }
  uint8_t* r = gCf.journal + gCf.journalUsed;
  if (!ReadFileAt(f, r, n)) return false;
  PutU32(r + n, (uint32_t)f);
  PutU32(r + n + 4, (uint32_t)(f >> 32));
  PutU32(r + n + 8, n);
  gCf.journalUsed = need;
  return true;
}

bool WriteStream(uint32_t o, uint32_t n, const uint8_t* buf) {
  if (!InRange(o, n)) return false;
  gCf.windowLength = 0;
  uint8_t zeros[kSector];
  while (n > 0) {
    uint32_t part = PartLength(o, n);
    int64_t f = StreamToFileOffset(o);
    if (f < 0) return false;
    const uint8_t* src = buf;
    if (!buf) {
      std::memset(zeros, 0, part);
      src = zeros;
    }
    if (gCf.journaling && !Journal(f, part)) return false;
    if (!WriteFileAt(f, src, part)) return false;
    o += part;
    if (buf) buf += part;
    n -= part;
  }
  return true;
}

bool ReadStreamCached(uint32_t o, uint32_t n, uint8_t* dst) {
  if (n >= kWindowSize) return ReadStream(o, n, dst);
  if (!InRange(o, n)) return false;
  bool inside = gCf.windowLength > 0 && o >= gCf.windowStart &&
                (uint64_t)o + n <= (uint64_t)gCf.windowStart + gCf.windowLength;
  if (!inside) {
    gCf.windowLength = 0;
    if (ReadStream(o, kWindowSize, gCf.window))
      gCf.windowLength = kWindowSize;
    else if (ReadStream(o, n, gCf.window))
      gCf.windowLength = n;
    else
      return false;
    gCf.windowStart = o;
  }
  std::memcpy(dst, gCf.window + (o - gCf.windowStart), n);
  return true;
}

// ---------------------------------------------------------------------------
// The journal

void BeginStreamJournal() {
  EndStreamJournal();
  gCf.journaling = true;
}

bool UndoStreamWrites() {
  bool ok = true;
  gCf.windowLength = 0;
  size_t end = gCf.journalUsed;
  while (end >= 12) {
    const uint8_t* t = gCf.journal + end - 12;
    int64_t f = (int64_t)GetU32(t) | (int64_t)GetU32(t + 4) << 32;
    uint32_t n = GetU32(t + 8);
    if (n > end - 12) break;
    const uint8_t* bytes = t - n;
    // Once more on failure: a passing fault must not leave the file changed.
    if (!WriteFileAt(f, bytes, n) && !WriteFileAt(f, bytes, n)) ok = false;
    end -= 12 + n;
  }
  gCf.journalUsed = 0;
  return ok;
}

void EndStreamJournal() {
  PlatFree(gCf.journal);
  gCf.journal = nullptr;
  gCf.journalUsed = gCf.journalSize = 0;
  gCf.journaling = false;
}

// ---------------------------------------------------------------------------
// Opening

void ReleaseCompoundFile() {
  PlatFree(gCf.fatCache);
  PlatFree(gCf.miniFat);
  gCf.fatCache = gCf.miniFat = nullptr;
  gCf.open = false;
  gCf.windowLength = 0;
  EndStreamJournal();
}

void SetCompoundFileHandle(FileHandle file) { gCf.file = file; }
uint32_t DocumentStreamSize() { return gCf.documentSize; }

static bool OpenGeometry() {
  uint32_t v;
  // The header, and where the FAT, the mini-FAT and the directory begin.
  if (!ReadFileAt(0, gCf.header, sizeof gCf.header)) return false;
  if (!Checked(GetU32(gCf.header + kHdrFatList), &v)) return false;
  gCf.fatBase = SectorOffset(v);
  if (!Checked(GetU32(gCf.header + kHdrFirstMiniFat), &v)) return false;
  gCf.miniFatBase = SectorOffset(v);
  if (!Checked(GetU32(gCf.header + kHdrFirstDirectory), &v)) return false;
  gCf.directoryBase = SectorOffset(v);
  // The directory's first entry is the root, which holds the mini stream.
  uint8_t dir[kSector];
  if (!ReadFileAt(gCf.directoryBase, dir, sizeof dir)) return false;
  if (dir[0] != 'R' || dir[1] != 0 || dir[2] != 'o' || dir[3] != 0) return false;
  if (!Checked(GetU32(dir + kDirStart), &gCf.rootStart) || gCf.rootStart == 0) return false;
  if (!Checked(GetU32(dir + kDirSize), &gCf.rootSize) || gCf.rootSize == 0) return false;
  // The WordDocument stream's entry, among the directory's first four.
  int32_t at = PatternOffset(dir, sizeof dir, kWordDocumentName, sizeof kWordDocumentName);
  if (at < 0) return false;
  uint8_t e[8];
  if (!ReadFileAt(gCf.directoryBase + at + kDirStart, e, sizeof e)) return false;
  if ((int32_t)GetU32(e) < 0 || !Checked(GetU32(e), &gCf.documentStart)) return false;
  if (!Checked(GetU32(e + 4), &gCf.documentSize) || gCf.documentSize == 0) return false;
  // The sizes of the FAT and the mini-FAT.
  if (!Checked(GetU32(gCf.header + kHdrFatSectors), &v)) return false;
  gCf.fatBytes = (int64_t)v * kSector;
  gCf.shortcutSpacing = (int16_t)((int16_t)(v * kEntriesPerFatSector) / 10);
  gCf.miniFatSize = gCf.rootSize / 16;
  if (gCf.miniFatSize == 0) return false;
  if (gCf.miniFatSize > kMiniFatMax) gCf.miniFatSize = kMiniFatMax;
  return true;
}

bool OpenCompoundFile(FileHandle file, int64_t fileSize) {
  ReleaseCompoundFile();
  gCf.file = file;
  gCf.fileSize = fileSize;
  gCf.shortcuts = 0;
  gCf.windowLength = 0;
  if (fileSize <= 0 || !OpenGeometry()) return false;
  gCf.fatCache = (uint8_t*)PlatAlloc(kFatSlots * kSector);
  gCf.miniFat = (uint8_t*)PlatAlloc(gCf.miniFatSize);
  if (!gCf.fatCache || !gCf.miniFat) {
    ReleaseCompoundFile();
    return false;
  }
  for (int i = 0; i < kFatSlots; i++) gCf.slotIndex[i] = -1;
  gCf.nextSlot = 1;
  gCf.open = true;
  if (!ReadFileAt(gCf.fatBase, gCf.fatCache, kSector) ||
      !ReadFileAt(gCf.miniFatBase, gCf.miniFat, gCf.miniFatSize)) {
    ReleaseCompoundFile();
    return false;
  }
  gCf.slotIndex[0] = 0;
  // A Word document's stream starts with its identifier, A5DC.
  uint8_t ident[2];
  if (!ReadStream(0, 2, ident) || ident[0] != 0xDC || ident[1] != 0xA5) {
    ReleaseCompoundFile();
    return false;
  }
  return true;
}
