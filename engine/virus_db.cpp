// The virus database: see virus_db.h.
//
// The file is hostile input like any other: counts are checked before they
// size a table, every table is read at most to the size it was given, and
// every record read on demand is checked for a whole read.
#include "engine/virus_db.h"

#include <cstring>
#include <string>

#include "common/le.h"
#include "platform/files.h"
#include "platform/memory.h"

static VirusDatabase gVirusDb;

constexpr int32_t kTableLimit = (int32_t)kCtlSectionLimit;   // no table of N records may reach this

const VirusDatabase& VirusDb() { return gVirusDb; }

void DecodeVaccineRecord(const uint8_t* r, VaccineRecord* v) {
  v->firstWord = GetU16(r + 0);
  v->exeRoutine = GetU16(r + 2);
  v->csFromEnd = GetU16(r + 4);
  v->ipFromEnd = GetU16(r + 6);
  v->ssFromEnd = GetU16(r + 8);
  v->spFromEnd = GetU16(r + 10);
  v->exeCutLength = GetU16(r + 12);
  v->exePreOp = GetU16(r + 14);
  v->comRoutine = GetU16(r + 16);
  v->comPreOp = GetU16(r + 18);
  v->savedOffset = GetI32(r + 20);
  v->savedLength = GetU16(r + 24);
  v->savedOrigin = GetU16(r + 26);
  v->restoreLength = GetU16(r + 28);
  v->comCutLength = GetU16(r + 30);
  v->comPostOp = GetU16(r + 32);
}

// A pattern length read from the file, clamped to the bytes a record holds.
static int8_t PatternLength(const uint8_t* r) {
  int8_t len = (int8_t)r[kCtlPatternLengthAt];
  return len < 0 ? 0 : len > kCtlPatternBytes ? kCtlPatternBytes : len;
}

static void DecodeTail(const uint8_t* r, SignatureTail* t) {
  t->virusNumber = GetI16(r + kCtlPatternVirusAt);
  t->comOffset = GetI16(r + kCtlPatternComAt);
  t->exeOffset = GetI16(r + kCtlPatternExeAt);
  t->tailLength = PatternLength(r);
  std::memcpy(t->tail, r + kCtlPatternBytesAt, kCtlPatternBytes);
  t->needsConfirmation = r[kCtlTailConfirmAt];
}

void FreeVirusDatabase() {
  PlatFree(gVirusDb.heads);
  PlatFree(gVirusDb.comList);
  PlatFree(gVirusDb.exeList);
  PlatFree(gVirusDb.confirmIndex);
  PlatFree(gVirusDb.vaccineIndex);
  PlatFree(gVirusDb.nameIndex);
  PlatFree(gVirusDb.tails);
  PlatFree(gVirusDb.macroRecords);
  PlatFree(gVirusDb.macroIdentifiers);
  PlatFree(gVirusDb.macroNames);
  char path[sizeof gVirusDb.path];
  std::memcpy(path, gVirusDb.path, sizeof path);
  gVirusDb = VirusDatabase{};
  std::memcpy(gVirusDb.path, path, sizeof path);
}

// Checks the two sums over bytes 88 .. L-1. Returns nullptr when they
// match, else the failure text.
static const char* VerifyChecksum(FileHandle h) {
  int64_t length = PlatSeek(h, 0, kSeekEnd);
  if (length <= 0) return kDbReadFailure;
  gVirusDb.fileLength = length;
  if (PlatSeek(h, kCtlChecksumFrom, kSeekBegin) < 0) return kDbReadFailure;
  uint32_t chunk = length < (int64_t)kCtlChecksumChunk ? (uint32_t)length : kCtlChecksumChunk;
  static uint8_t buf[kCtlChecksumChunk];
  uint32_t a = 0, b = 0;
  for (;;) {
    int32_t n = PlatReadFile(h, buf, chunk);
    if (n <= 0) break;
    for (int32_t i = 0; i < n; i++) {
      uint32_t t = buf[i] ^ (uint32_t)(i & 0xFF);
      a += t;
      b += 255 - t;
    }
  }
  if (a != GetU32(gVirusDb.header + kCtlChecksumAAt) || b != GetU32(gVirusDb.header + kCtlChecksumBAt))
    return kDbChecksumFailure;
  return nullptr;
}

// Seeks to a section and reads up to want bytes into dst; the rest of dst
// stays zero. The directory length (limited to its low 16 bits for the
// small tables) decides how much is read, but never more than the table.
static bool ReadSection(FileHandle h, int section, void* dst, uint32_t tableBytes,
                        uint32_t dirLength) {
  uint32_t want = dirLength < tableBytes ? dirLength : tableBytes;
  if (PlatSeek(h, gVirusDb.sections[section].offset, kSeekBegin) < 0) return false;
  if (want == 0) return true;
  return PlatReadFile(h, dst, want) == (int32_t)want;
}

static void* TakeTable(int32_t count, int recordSize, bool* ok) {
  void* p = PlatAlloc((size_t)(count > 0 ? count : 1) * (size_t)recordSize);
  if (!p) *ok = false;
  return p;
}

static const char* LoadTables(FileHandle h) {
  // The header: the counts and the section directory.
  if (PlatSeek(h, 0, kSeekBegin) < 0) return kDbReadFailure;
  if (PlatReadFile(h, gVirusDb.header, kCtlHeaderSize) != kCtlHeaderSize) return kDbReadFailure;
  const uint8_t* hd = gVirusDb.header;
  gVirusDb.signatureCount = GetI16(hd + kCtlSignatureCountAt);
  gVirusDb.exeListCount = GetI16(hd + kCtlExeListCountAt);
  gVirusDb.comListCount = GetI16(hd + kCtlComListCountAt);
  gVirusDb.confirmCount = GetI16(hd + kCtlConfirmCountAt);
  gVirusDb.vaccineCount = GetI16(hd + kCtlVaccineCountAt);
  gVirusDb.nameCount = GetI16(hd + kCtlNameCountAt);
  gVirusDb.macroVirusCount = GetI16(hd + kCtlMacroCountAt);
  for (int s = 0; s < kCtlSectionCount; s++) {
    const uint8_t* e = hd + kCtlDirectoryAt + kCtlSectionEntrySize * s;
    gVirusDb.sections[s].offset = GetU32(e);
    gVirusDb.sections[s].length = GetU32(e + 4);
  }

  // Nothing is believed before the sums agree.
  if (const char* why = VerifyChecksum(h)) return why;

  // Counts must describe tables that can exist: none negative, the
  // signature tables and the macro blocks below 65,536 bytes.
  int32_t n = gVirusDb.signatureCount;
  if (n < 0 || gVirusDb.exeListCount < 0 || gVirusDb.comListCount < 0 || gVirusDb.confirmCount < 0 ||
      gVirusDb.vaccineCount < 0 || gVirusDb.nameCount < 0 || gVirusDb.macroVirusCount < 0)
    return kDbReadFailure;
  if (n * kCtlHeadSize >= kTableLimit || n * kCtlTailSize >= kTableLimit) return kDbReadFailure;
  for (int s = kCtlSecMacros; s <= kCtlSecMacroNames; s++)
    if (gVirusDb.sections[s].length >= kCtlSectionLimit) return kDbReadFailure;

  // Memory for the tables.
  bool ok = true;
  gVirusDb.heads = (SignatureHead*)TakeTable(n, sizeof(SignatureHead), &ok);
  gVirusDb.comList = (int16_t*)TakeTable(gVirusDb.comListCount, 2, &ok);
  gVirusDb.exeList = (int16_t*)TakeTable(gVirusDb.exeListCount, 2, &ok);
  gVirusDb.confirmIndex = (ConfirmIndexEntry*)TakeTable(gVirusDb.confirmCount, sizeof(ConfirmIndexEntry), &ok);
  gVirusDb.vaccineIndex = (int16_t*)TakeTable(gVirusDb.vaccineCount, 2, &ok);
  gVirusDb.nameIndex = (int16_t*)TakeTable(gVirusDb.nameCount, 2, &ok);
  for (int s = kCtlSecMacros; s <= kCtlSecMacroNames; s++)
    gVirusDb.macroLengths[s - kCtlSecMacros] = gVirusDb.sections[s].length;
  gVirusDb.macroRecords = (uint8_t*)TakeTable((int32_t)gVirusDb.macroLengths[0], 1, &ok);
  gVirusDb.macroIdentifiers = (uint8_t*)TakeTable((int32_t)gVirusDb.macroLengths[1], 1, &ok);
  gVirusDb.macroNames = (uint8_t*)TakeTable((int32_t)gVirusDb.macroLengths[2], 1, &ok);
  if (!ok) return kDbMemoryFailure;

  // The tails, when the memory can be had (else each is read when its
  // head has matched).
  uint8_t* raw = (uint8_t*)PlatAlloc((size_t)(n > 0 ? n : 1) * kCtlTailSize);
  if (raw) {
    gVirusDb.tails = (SignatureTail*)PlatAlloc((size_t)(n > 0 ? n : 1) * sizeof(SignatureTail));
    if (!gVirusDb.tails) {
      PlatFree(raw);
      raw = nullptr;
    }
  }
  if (raw) {
    uint32_t bytes = (uint32_t)n * kCtlTailSize;
    bool read = PlatSeek(h, gVirusDb.sections[kCtlSecTails].offset, kSeekBegin) >= 0 &&
                (bytes == 0 || PlatReadFile(h, raw, bytes) == (int32_t)bytes);
    if (!read) {
      PlatFree(raw);
      return kDbReadFailure;
    }
    for (int32_t i = 0; i < n; i++) DecodeTail(raw + kCtlTailSize * i, &gVirusDb.tails[i]);
    PlatFree(raw);
    gVirusDb.tailsInMemory = true;
  }

  // The sections kept in memory. The heads are read by their count; the
  // small tables by the low 16 bits of their directory lengths.
  auto len16 = [](int s) { return gVirusDb.sections[s].length & 0xFFFFu; };
  {
    uint32_t bytes = (uint32_t)n * kCtlHeadSize;
    uint8_t* h0 = (uint8_t*)PlatAlloc(bytes ? bytes : 1);
    if (!h0) return kDbMemoryFailure;
    bool read = ReadSection(h, kCtlSecHeads, h0, bytes, bytes);
    for (int32_t i = 0; read && i < n; i++) {
      const uint8_t* r = h0 + kCtlHeadSize * i;
      gVirusDb.heads[i].comOffset = GetI16(r);
      gVirusDb.heads[i].exeOffset = GetI16(r + 2);
      std::memcpy(gVirusDb.heads[i].head, r + kCtlHeadBytesAt, 4);
    }
    PlatFree(h0);
    if (!read) return kDbReadFailure;
  }
  // Lists and indexes are stored little-endian; decode after reading.
  static uint8_t table[kTableLimit];
  struct {
    CtlSection section;
    int32_t count;
  } const lists[] = {
      {kCtlSecComList, gVirusDb.comListCount}, {kCtlSecExeList, gVirusDb.exeListCount},
      {kCtlSecConfirmIndex, gVirusDb.confirmCount}, {kCtlSecComFirst, 256},
      {kCtlSecExeFirst, 256}, {kCtlSecVaccineIndex, gVirusDb.vaccineCount},
      {kCtlSecNameIndex, gVirusDb.nameCount},
  };
  for (const auto& l : lists) {
    const int recordSize = kCtlRecordSize[l.section];
    uint32_t bytes = (uint32_t)l.count * (uint32_t)recordSize;
    if (bytes > sizeof table) bytes = sizeof table;
    std::memset(table, 0, bytes);
    if (!ReadSection(h, l.section, table, bytes, len16(l.section))) return kDbReadFailure;
    for (int32_t i = 0; i < l.count && (uint32_t)(i * recordSize) < bytes; i++) {
      const uint8_t* r = table + i * recordSize;
      switch (l.section) {
        case kCtlSecComList: gVirusDb.comList[i] = GetI16(r); break;
        case kCtlSecExeList: gVirusDb.exeList[i] = GetI16(r); break;
        case kCtlSecConfirmIndex: gVirusDb.confirmIndex[i] = {GetU16(r), GetI16(r + 2)}; break;
        case kCtlSecComFirst: gVirusDb.comFirst[i] = {GetU16(r), GetU16(r + 2)}; break;
        case kCtlSecExeFirst: gVirusDb.exeFirst[i] = {GetU16(r), GetU16(r + 2)}; break;
        case kCtlSecVaccineIndex: gVirusDb.vaccineIndex[i] = GetI16(r); break;
        case kCtlSecNameIndex: gVirusDb.nameIndex[i] = GetI16(r); break;
        default: break;
      }
    }
  }
  uint8_t* const macroTables[3] = {gVirusDb.macroRecords, gVirusDb.macroIdentifiers, gVirusDb.macroNames};
  for (int s = kCtlSecMacros; s <= kCtlSecMacroNames; s++) {
    uint32_t len = gVirusDb.macroLengths[s - kCtlSecMacros];
    if (!ReadSection(h, s, macroTables[s - kCtlSecMacros], len, len)) return kDbReadFailure;
  }
  return nullptr;
}

bool LoadVirusDatabaseFrom(const char* path, const char** failure) {
  FreeVirusDatabase();
  gVirusDb.path[0] = 0;
  // A path that does not fit is refused rather than cut, so that a cut
  // name can never open some other file.
  if (std::strlen(path) > kDbPathMax) {
    *failure = kDbOpenFailure;
    return false;
  }
  std::strcpy(gVirusDb.path, path);
  // Opened shared with other readers and writers.
  FileHandle h = PlatOpenFile(gVirusDb.path, kAccessRead);
  if (h == kNoFile) {
    *failure = kDbOpenFailure;
    return false;
  }
  const char* why = LoadTables(h);
  PlatCloseFile(h);
  if (why) {
    FreeVirusDatabase();
    *failure = why;
    return false;
  }
  *failure = nullptr;
  return true;
}

bool LoadVirusDatabase(const char** failure) {
  std::string path = PlatGetModulePath();
  size_t cut = path.find_last_of('\\');
  path = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  path += "QUELTAN.CTL";
  return LoadVirusDatabaseFrom(path.c_str(), failure);
}

// Reads one record of a section: opens the file, reads, closes. A record
// that lies past the end of the file as it was loaded fails without an
// open: an index of thousands of such entries costs no file operations.
static bool ReadRecord(int section, int32_t number, void* out) {
  if (number < 0 || gVirusDb.path[0] == 0) return false;
  int64_t pos = (int64_t)gVirusDb.sections[section].offset + (int64_t)number * kCtlRecordSize[section];
  int size = kCtlRecordSize[section];
  if (pos + size > gVirusDb.fileLength) return false;
  FileHandle h = PlatOpenFile(gVirusDb.path, kAccessRead);
  if (h == kNoFile) return false;
  bool ok = PlatReadFileFrom(h, pos, out, (uint32_t)size) == size;
  PlatCloseFile(h);
  return ok;
}

bool GetSignatureTail(int32_t signatureNumber, SignatureTail* out) {
  if (signatureNumber < 0 || signatureNumber >= gVirusDb.signatureCount) return false;
  if (gVirusDb.tailsInMemory) {
    *out = gVirusDb.tails[signatureNumber];
    return true;
  }
  uint8_t raw[kCtlTailSize];
  if (!ReadRecord(kCtlSecTails, signatureNumber, raw)) return false;
  DecodeTail(raw, out);
  return true;
}

bool ReadConfirmPattern(int32_t patternNumber, ConfirmPattern* out) {
  uint8_t raw[kCtlConfirmPatternSize];
  if (!ReadRecord(kCtlSecConfirmPatterns, patternNumber, raw)) return false;
  out->comOffset = GetI16(raw + kCtlPatternComAt);
  out->exeOffset = GetI16(raw + kCtlPatternExeAt);
  out->length = PatternLength(raw);
  std::memcpy(out->bytes, raw + kCtlPatternBytesAt, kCtlPatternBytes);
  return true;
}

void FindVirusName(int16_t virusNumber, char* out) {
  for (int32_t k = 0; k < gVirusDb.nameCount; k++) {
    if (gVirusDb.nameIndex[k] != virusNumber) continue;
    uint8_t raw[kCtlNameRecordSize];
    if (!ReadRecord(kCtlSecNames, k, raw)) continue;
    std::memcpy(out, raw + kCtlNameAt, kCtlMaxName);
    out[kCtlMaxName] = 0;
    return;
  }
  std::strcpy(out, "unknown");
}

VaccineLookup FindVaccine(int16_t virusNumber, VaccineRecord* out) {
  for (int32_t k = 0; k < gVirusDb.vaccineCount; k++) {
    if (gVirusDb.vaccineIndex[k] != virusNumber) continue;
    uint8_t raw[kCtlVaccineSize];
    if (!ReadRecord(kCtlSecVaccines, k, raw)) return kVaccineUnreadable;
    DecodeVaccineRecord(raw, out);
    return kVaccineFound;
  }
  return kVaccineNotFound;
}
