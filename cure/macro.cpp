// The macro virus scanner: see macro.h.
//
// The command table that Word keeps in the WordDocument stream starts with
// the byte FF and is a run of records, each opened by a type byte: 1 the
// macros (24-byte entries), 17 their names (id, length byte, name, 0),
// 2, 3, 5, 6, 16 and 18 other tables that the walk steps over. The walk
// ends at the first type it does not know (Word ends the table with 40),
// at a read that fails, and, since every count and length in the table
// comes from the file, at a record that would not move it forward or that
// runs out of the stream: no table, however made, holds the walk longer
// than the stream is long.
//
// State: the MacroTable of the document being examined (gMacro), reset for
// every file. Service thread only, during the special pass.
#include "cure/macro.h"

#include <cstring>

#include "common/le.h"
#include "cure/vaccine.h"
#include "engine/dispatch.h"
#include "engine/target_file.h"
#include "engine/virus_db.h"
#include "engine/work_buffer.h"

constexpr uint32_t kCommandTableAt = 280;    // stream offset of the table's own offset
constexpr uint32_t kDocumentFlagsAt = 10;    // stream offset of the byte with the template bit
constexpr uint8_t kTemplateBit = 0x01;
constexpr uint8_t kTableMarker = 0xFF;       // first byte of a table with macros
constexpr uint8_t kTableDisabled = 0x40;     // the byte that ends a table: an empty one
constexpr int32_t kMacroEntrySize = 24;
constexpr int32_t kMacroEntryLimit = 4001;   // this many macros or more: not examined
constexpr int kComparisonSize = 256;

// A macro entry's fields, by offset.
enum : uint32_t { kEntryNameId = 2, kEntryLength = 12, kEntryKey = 16, kEntryText = 20 };

// How a virus's macros are told apart from the others.
enum : int16_t {
  kKindByName = 50,    // by the macro's name in the names list
  kKindByText = 55,    // by 12 bytes of the macro's text, 31 bytes in
};

static struct {
  bool markerKnown;            // the table's first byte was found
  uint32_t markerPosition;     // its stream offset
  uint32_t entriesPosition;    // stream offset of the first macro entry
  int32_t macroCount;          // macro entries (0 = none found)
  bool namesKnown;             // a names list was found
  uint32_t namesPosition;      // stream offset of the first name's length byte
  int32_t nameCount;           // entries of the names list
  int32_t matchedVirus;        // database macro virus found, -1 none
  int32_t matchedEntry;        // the macro whose text matched its pattern
  bool noNameMatched;          // no macro of this document was told by name
  int64_t fileSize;            // the document's size
  char virusName[kCtlMaxName + 1];   // display name of the virus found
} gMacro;

const char* MacroVirusName() { return gMacro.virusName; }

// ---------------------------------------------------------------------------
// Reading the table

static bool Byte(int64_t t, uint8_t* out) {
  if (t < 0 || t > UINT32_MAX) return false;
  return ReadStreamCached((uint32_t)t, 1, out);
}

static bool Int16(int64_t t, int16_t* out) {
  uint8_t b[2];
  if (t < 0 || t > UINT32_MAX || !ReadStreamCached((uint32_t)t, 2, b)) return false;
  *out = GetI16(b);
  return true;
}

static bool Uint32(int64_t t, uint32_t* out) {
  uint8_t b[4];
  if (t < 0 || t > UINT32_MAX || !ReadStreamCached((uint32_t)t, 4, b)) return false;
  *out = GetU32(b);
  return true;
}

// Record 6 (menus): four counts a, b, x, c, then c groups of a header of
// a + 2 bytes whose words at 0 and a are f and g, each followed by g items
// of b bytes (6 more when f is not -1); the items whose byte 11 is a
// character 40..7F have a counted string each after the last group. False
// where the walk ends.
static bool SkipMenuRecord(int64_t* at, int64_t end) {
  int64_t t = *at;
  int16_t a, b, x, c;
  if (!Int16(t + 1, &a) || !Int16(t + 3, &b) || !Int16(t + 5, &x) || !Int16(t + 7, &c)) return false;
  if (c <= 0) return false;
  t += 9;
  int64_t strings = 0;
  for (int16_t group = 0; group < c; group++) {
    int16_t f, g;
    if (!Int16(t, &f) || !Int16(t + a, &g) || g < 0) return false;
    if (a + 2 <= 0) return false;
    t += a + 2;
    for (int16_t item = 0; item < g; item++) {
      int64_t from = t;
      if (f != -1) t += 6;
      uint8_t kind;
      if (!Byte(t + 11, &kind)) return false;
      if (kind >= 0x40 && kind <= 0x7F) strings++;
      t += b;
      if (t <= from || t > end) return false;
    }
  }
  for (int64_t i = 0; i < strings; i++) {
    uint8_t length;
    if (!Byte(t, &length)) return false;
    t += 1 + length;
    if (t > end) return false;
  }
  *at = t;
  return true;
}

// Walks the command table at stream offset start and fills gMacro.
static void WalkCommandTable(uint32_t start) {
  uint8_t b;
  if (!Byte(start, &b) || b != kTableMarker) return;
  gMacro.markerKnown = true;
  gMacro.markerPosition = start;
  int64_t end = DocumentStreamSize();
  int64_t t = (int64_t)start + 1;
  while (t < end) {
    int64_t from = t;
    uint8_t type;
    int16_t k;
    if (!Byte(t, &type)) return;
    switch (type) {
      case 1:   // the macros
        if (!Int16(t + 1, &k) || k < 0) return;
        gMacro.entriesPosition = (uint32_t)(t + 3);
        gMacro.macroCount = k;
        t += 3 + (int64_t)kMacroEntrySize * k;
        break;
      case 2:
      case 3:
      case 5: {   // tables of fixed-size items
        if (!Int16(t + 1, &k) || k < 0) return;
        int64_t size = type == 2 ? 4 : type == 3 ? 14 : 12;
        t += 3 + size * k;
        break;
      }
      case 6:
        if (!SkipMenuRecord(&t, end)) return;
        break;
      case 16:  // a block with its own length
        if (!Int16(t + 1, &k)) return;
        t += 1 + k;
        break;
      case 17:  // the macro names
        if (!Int16(t + 1, &k) || k < 0) return;
        gMacro.namesKnown = true;
        gMacro.namesPosition = (uint32_t)(t + 5);
        gMacro.nameCount = k;
        t += 3;
        for (int16_t i = 0; i < k; i++) {
          uint8_t length;
          if (!Byte(t + 2, &length)) return;
          t += length + 4;
          if (t > end) return;
        }
        break;
      case 18:
        t += 3;
        break;
      default:  // the end of the table, or a record not known
        return;
    }
    if (t <= from) return;
  }
}

// ---------------------------------------------------------------------------
// The database's macro viruses

static int32_t MacroVirusCount() {
  const VirusDatabase& db = VirusDb();
  if (!db.macroRecords || !db.macroIdentifiers || !db.macroNames || db.macroVirusCount <= 0) return 0;
  // As many as all three sections hold whole.
  uint32_t m = (uint32_t)db.macroVirusCount;
  if (db.macroLengths[0] / kCtlMacroRecordSize < m) m = db.macroLengths[0] / kCtlMacroRecordSize;
  if (db.macroLengths[1] / kCtlMacroIdSize < m) m = db.macroLengths[1] / kCtlMacroIdSize;
  if (db.macroLengths[2] / kCtlMacroNamesSize < m) m = db.macroLengths[2] / kCtlMacroNamesSize;
  return (int32_t)m;
}

static const uint8_t* MacroRecord(int32_t i) { return VirusDb().macroRecords + kCtlMacroRecordSize * i; }
static int16_t MacroIdentifier(int32_t i) { return GetI16(VirusDb().macroIdentifiers + kCtlMacroIdSize * i); }
static const uint8_t* MacroNameBlock(int32_t i) { return VirusDb().macroNames + kCtlMacroNamesSize * i; }

static uint32_t EntryAt(int32_t j) { return gMacro.entriesPosition + (uint32_t)(kMacroEntrySize * j); }

// ---------------------------------------------------------------------------
// Detection

// Finds the first database macro virus (in database order) one of whose
// macros has the virus's identifier as its length and its pattern as the
// first 20 bytes of its text. True when one was found.
static bool Detect() {
  int32_t count = gMacro.macroCount;
  if (count >= kMacroEntryLimit) return false;
  uint8_t* lengths = WorkBuffer();
  static_assert((kMacroEntryLimit - 1) * 2 <= (int)kWorkBufferSize, "lengths fit the work buffer");
  for (int32_t j = 0; j < count; j++) {
    int16_t length;
    if (!Int16((int64_t)EntryAt(j) + kEntryLength, &length)) return false;
    PutU16(lengths + 2 * j, (uint16_t)length);
  }
  int32_t viruses = MacroVirusCount();
  for (int32_t i = 0; i < viruses; i++) {
    int16_t id = MacroIdentifier(i);
    for (int32_t j = 0; j < count; j++) {
      if (GetI16(lengths + 2 * j) != id) continue;
      uint32_t x;
      if (!Uint32((int64_t)EntryAt(j) + kEntryText, &x) || (int64_t)x >= gMacro.fileSize) return false;
      if (x == 0) continue;
      uint8_t text[kCtlMacroPatternSize];
      if (!ReadStreamCached(x, sizeof text, text)) continue;
      if (std::memcmp(text, MacroRecord(i) + kCtlMacroPatternAt, kCtlMacroPatternSize) == 0) {
        gMacro.matchedVirus = i;
        gMacro.matchedEntry = j;
        return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Removal

// Looks the name id up in the names list. *found tells whether it is
// there, with the stream offset of its length byte and the length. False
// when the list cannot be read.
static bool FindName(int16_t id, bool* found, uint32_t* lengthAt, uint8_t* length) {
  *found = false;
  if (!gMacro.namesKnown) return true;
  int64_t p = gMacro.namesPosition;
  for (int32_t i = 0; i < gMacro.nameCount; i++) {
    int16_t entryId;
    uint8_t l;
    if (!Int16(p - 2, &entryId) || !Byte(p, &l)) return false;
    if (entryId == id) {
      *found = true;
      *lengthAt = (uint32_t)p;
      *length = l;
      return true;
    }
    p += l + 4;
  }
  return true;
}

// Whether a macro's comparison text names the virus: kind 55 compares the
// first 10 bytes with each of the virus's names; kind 50 compares whole
// names, and for the first virus of the database also the name with its
// first `length` characters made '?' (names a document shows as question
// marks). An empty text, or one that starts with a blank, always matches.
static bool NameMatches(int16_t kind, bool firstVirus, const uint8_t* block, int names,
                        const char* text, uint8_t length) {
  for (int j = 0; j < names; j++) {
    const uint8_t* name = block + kCtlMacroNameStep * j;
    if (kind == kKindByText) {
      if (std::memcmp(name, text, 10) == 0) return true;
      continue;
    }
    char dbName[kComparisonSize] = {};
    std::memcpy(dbName, name, strnlen((const char*)name, kCtlMacroNameStep));
    if (std::strcmp(dbName, text) == 0) return true;
    if (firstVirus) {
      std::memset(dbName, '?', length);
      if (std::strcmp(dbName, text) == 0) return true;
    }
  }
  return text[0] == 0 || text[0] == ' ';
}

// Clears the template bit (not for a template: a path with ".DOT") and
// makes the table's first byte the end of a table.
static bool Finish(const char* upperPath) {
  if (!std::strstr(upperPath, ".DOT")) {
    uint8_t flags;
    if (!ReadStream(kDocumentFlagsAt, 1, &flags)) return false;
    if (flags & kTemplateBit) {
      flags = (uint8_t)(flags & ~kTemplateBit);
      if (!WriteStream(kDocumentFlagsAt, 1, &flags)) return false;
    }
  }
  if (gMacro.markerKnown && !WriteStream(gMacro.markerPosition, 1, &kTableDisabled)) return false;
  return true;
}

// Removes the matched virus's macros. False on any failed read or write,
// and for a kind of virus this scanner cannot remove.
static bool Remove(const char* upperPath) {
  int32_t v = gMacro.matchedVirus;
  const uint8_t* rec = MacroRecord(v);
  int16_t kind = GetI16(rec + kCtlMacroKindAt);
  int names = GetI16(rec + kCtlMacroNameCountAt);
  if (names < 0) names = 0;
  if (names > kCtlMaxMacroNames) names = kCtlMaxMacroNames;
  const uint8_t* block = MacroNameBlock(v);
  // A kind not known would be "removed" without a byte changed and the
  // document reported clean: it counts as a removal that failed.
  if (kind != kKindByName && kind != kKindByText) return false;

  int32_t count = gMacro.macroCount;
  int32_t handled = 0;
  bool matchedErased = false;
  for (int32_t j = 0; j < count; j++) {
    uint32_t e = EntryAt(j);
    int16_t id, length;
    uint32_t x;
    if (!Int16((int64_t)e + kEntryNameId, &id) || !Int16((int64_t)e + kEntryLength, &length) ||
        !Uint32((int64_t)e + kEntryText, &x))
      return false;
    if ((int64_t)x >= gMacro.fileSize) return false;
    if (x == 0) {
      handled++;
      continue;
    }
    char text[kComparisonSize] = {};
    bool found = false, candidate = false;
    uint32_t lengthAt = 0;
    uint8_t nameLength = 0;
    if (kind == kKindByText) {
      if (!ReadStreamCached(x + 31, 12, (uint8_t*)text)) return false;
      if (!FindName(id, &found, &lengthAt, &nameLength)) return false;
      candidate = true;
    } else {
      if (!FindName(id, &found, &lengthAt, &nameLength)) return false;
      if (found) {
        candidate = true;
        if (!ReadStreamCached(lengthAt + 1, nameLength, (uint8_t*)text)) return false;
      }
    }
    bool match = NameMatches(kind, v == 0, block, names, text, nameLength);
    if (match) gMacro.noNameMatched = false;
    if (candidate && match) {
      handled++;
      if (found && !WriteStream(lengthAt + 1, nameLength, nullptr)) return false;
      if (!WriteStream(e + kEntryKey, 1, nullptr) || !WriteStream(e + kEntryText, 4, nullptr) ||
          !WriteStream(x, (uint16_t)length, nullptr))
        return false;
      if (j == gMacro.matchedEntry) matchedErased = true;
    }
    if (handled == count) return Finish(upperPath);
  }
  // Some macros stay. When some were told by name they are the document's
  // own, and stay; but if the macro that carried the virus's pattern is
  // still there, the virus is too: then, as when nothing was told by name,
  // the whole table is disabled.
  if (!gMacro.noNameMatched && matchedErased) return true;
  if (!gMacro.markerKnown) return false;
  return Finish(upperPath);
}

// ---------------------------------------------------------------------------
// The detector

// Records the detection and reopens the file for writing, as the other
// special detectors do on a confirmed match. False when curing is off or
// the file cannot be reopened; *reopenFailed tells the second case.
static bool ReportAndReopen(bool* reopenFailed) {
  TargetFile* tf = ScannerFile();
  const char* path = SpecialPassFile();
  Verdict().infected = true;
  *reopenFailed = false;
  if (!CureEnabled()) {
    RecordDetection(gMacro.virusName);
    return false;
  }
  CloseTargetFile(path, tf);
  RecordDetection(gMacro.virusName);
  if (OpenTargetFile(path, kModeClean, tf) == kNoFile) {
    *reopenFailed = true;
    return false;
  }
  // The document as it was, for a scan killed during the removal.
  if (KeepOriginal(path)) {
    CloseTargetFile(path, tf);
    *reopenFailed = true;
    return false;
  }
  SetCompoundFileHandle(tf->handle);
  return true;
}

static int Done(int result) {
  ReleaseCompoundFile();
  return result;
}

int MacroVirus(const char*) {
  ScanVerdict& verdict = Verdict();
  TargetFile* tf = ScannerFile();
  gMacro = {};
  gMacro.matchedVirus = gMacro.matchedEntry = -1;
  gMacro.noNameMatched = true;
  // A document is a compound file: its signature first (the bytes the
  // opening has read already), so that other files cost one read.
  uint8_t head[20];
  if (PlatSeek(tf->handle, 0, kSeekBegin) != 0 || PlatReadFile(tf->handle, head, sizeof head) != (int32_t)sizeof head ||
      std::memcmp(head, kCompoundSignature, sizeof kCompoundSignature) != 0) {
    verdict.documentFile = false;
    return kMacroClean;
  }
  verdict.documentFile = true;
  // The compound file and the macro command table in its Word stream.
  gMacro.fileSize = tf->size;
  if (gMacro.fileSize <= 0) return kMacroNoTable;
  if (!OpenCompoundFile(tf->handle, gMacro.fileSize)) return Done(kMacroNoTable);
  uint32_t table;
  if (Uint32(kCommandTableAt, &table)) WalkCommandTable(table);
  if (gMacro.macroCount <= 0) return Done(kMacroNoTable);
  // A virus whose macros the table holds.
  if (!Detect()) return Done(kMacroClean);
  const uint8_t* rec = MacroRecord(gMacro.matchedVirus);
  std::memcpy(gMacro.virusName, rec + kCtlMacroNameAt, kCtlMaxName);
  gMacro.virusName[kCtlMaxName] = 0;
  // The detection is reported, and the file reopened for writing.
  bool reopenFailed;
  if (!ReportAndReopen(&reopenFailed)) return Done(reopenFailed ? kMacroFailed : kMacroClean);
  // The virus's macros removed; a removal that fails puts back what it
  // changed.
  BeginStreamJournal();
  bool removed = Remove(SpecialPassName());
  if (!removed && !UndoStreamWrites()) NeedOriginal();
  EndStreamJournal();
  return Done(removed ? kMacroRemoved : kMacroFailed);
}
