// Integrity database: the layouts of the records of KVNET.IMP and
// KVNET.ORT, the checks a record read from them must pass before it is
// used, and the checksums of a file's fingerprint (see integrity.h).
//
// Damage. A record is used only when its own position is where it was read,
// its state is in use or free, its links are -1 or record positions other
// than its own, and its counts are within the sampling constants and its
// length. Any failure marks the database inconsistent; the walk then ends
// and the files are deleted, so that the next scan builds them anew.
#include "engine/integrity_internal.h"

#include <cstring>

#include "common/le.h"

// ---------------------------------------------------------------------------
// Checksums

void HeadSums(const uint8_t* bytes, size_t n, uint16_t* a, uint16_t* b) {
  uint16_t sa = 0, sb = 0;
  for (size_t i = 0; i < n; i++) {
    int v = (int8_t)bytes[i];
    int k = (int)(i & 0xFF);
    sa = (uint16_t)(sa + (uint16_t)(v ^ k));
    sb = (uint16_t)(sb + (uint16_t)(v ^ (255 - k)));
  }
  *a = sa;
  *b = sb;
}

void SampleSums(const uint8_t* bytes, size_t n, uint32_t* a, uint32_t* b) {
  uint32_t sa = 0, sb = 0;
  for (size_t i = 0; i < n; i++) {
    int32_t v = (int8_t)bytes[i];
    int32_t k = (int32_t)(i & 0xFF);
    sa += (uint32_t)(v ^ k);
    sb += (uint32_t)(v ^ (255 - k));
  }
  *a = sa;
  *b = sb;
}

// ---------------------------------------------------------------------------
// Layouts

static void PutI32(uint8_t* p, int32_t v) { PutU32(p, (uint32_t)v); }

// Copies a name field; a field without its terminator gives a name of 256
// characters, which no record in use may have.
static void DecodeName(const uint8_t* field, char* out) {
  size_t n = 0;
  while (n < kRecordNameField && field[n]) n++;
  std::memcpy(out, field, n);
  out[n] = 0;
}

void EncodeDirectoryRecord(const DirectoryRecord& r, uint8_t* b) {
  PutI32(b + 0, r.own);
  PutI32(b + 4, r.unused);
  std::memset(b + 8, 0, kRecordNameField);
  std::memcpy(b + 8, r.name, strnlen(r.name, kRecordNameField - 1));
  PutI32(b + 264, r.parent);
  PutI32(b + 268, r.firstChild);
  PutI32(b + 272, r.prev);
  PutI32(b + 276, r.next);
  b[280] = r.depth;
  b[281] = r.state;
  PutI32(b + 282, r.firstFile);
}

void DecodeDirectoryRecord(const uint8_t* b, DirectoryRecord* r) {
  r->own = GetI32(b + 0);
  r->unused = GetI32(b + 4);
  DecodeName(b + 8, r->name);
  r->parent = GetI32(b + 264);
  r->firstChild = GetI32(b + 268);
  r->prev = GetI32(b + 272);
  r->next = GetI32(b + 276);
  r->depth = b[280];
  r->state = b[281];
  r->firstFile = GetI32(b + 282);
}

void EncodeFileRecord(const FileRecord& r, uint8_t* b) {
  PutI32(b + 0, r.own);
  PutI32(b + 4, r.unused);
  size_t n = strnlen(r.name, kRecordNameField - 1);
  std::memset(b + 8, ' ', kRecordNameField);
  std::memcpy(b + 8, r.name, n);
  b[8 + n] = 0;
  PutI32(b + 264, r.prev);
  PutI32(b + 268, r.next);
  PutU16(b + 272, r.headSumA);
  PutU16(b + 274, r.headSumB);
  PutU32(b + 276, r.sampleSumA);
  PutU32(b + 280, r.sampleSumB);
  PutU16(b + 284, r.firstCount);
  PutU16(b + 286, r.lastCount);
  PutU16(b + 288, r.headLength);
  PutU16(b + 290, r.middleLength);
  PutU16(b + 292, r.tailLength);
  PutI32(b + 294, r.length);
  PutI32(b + 298, r.saveBlock);
  b[302] = r.state;
}

void DecodeFileRecord(const uint8_t* b, FileRecord* r) {
  r->own = GetI32(b + 0);
  r->unused = GetI32(b + 4);
  DecodeName(b + 8, r->name);
  r->prev = GetI32(b + 264);
  r->next = GetI32(b + 268);
  r->headSumA = GetU16(b + 272);
  r->headSumB = GetU16(b + 274);
  r->sampleSumA = GetU32(b + 276);
  r->sampleSumB = GetU32(b + 280);
  r->firstCount = GetU16(b + 284);
  r->lastCount = GetU16(b + 286);
  r->headLength = GetU16(b + 288);
  r->middleLength = GetU16(b + 290);
  r->tailLength = GetU16(b + 292);
  r->length = GetI32(b + 294);
  r->saveBlock = GetI32(b + 298);
  r->state = b[302];
}

// ---------------------------------------------------------------------------
// Records: what a record must satisfy before it is used

// A link to a record of a list: none, or a record position (record 0 is
// the root or the header, never in a list).
static bool ListLink(int32_t p, uint32_t size) { return p == -1 || (p > 0 && p % (int32_t)size == 0); }

static bool UsableState(uint8_t state) { return state == kRecordInUse || state == kRecordFree; }

static bool UsableDirectory(const DirectoryRecord& r, int32_t pos) {
  bool parentOk = r.parent == -1 || (r.parent >= 0 && r.parent % (int32_t)kDirectoryRecordSize == 0);
  return r.own == pos && std::strlen(r.name) < kRecordNameField && UsableState(r.state) && parentOk &&
         ListLink(r.firstChild, kDirectoryRecordSize) && ListLink(r.prev, kDirectoryRecordSize) &&
         ListLink(r.next, kDirectoryRecordSize) && ListLink(r.firstFile, kFileRecordSize) &&
         r.parent != pos && r.firstChild != pos && r.prev != pos && r.next != pos;
}

static bool UsableFile(const FileRecord& r, int32_t pos) {
  return r.own == pos && std::strlen(r.name) < kRecordNameField && UsableState(r.state) &&
         ListLink(r.prev, kFileRecordSize) && ListLink(r.next, kFileRecordSize) && r.prev != pos &&
         r.next != pos && r.firstCount <= kFirstBytes && r.lastCount <= kLastBytes &&
         r.headLength <= kSampleBytes && r.middleLength <= kSampleBytes && r.tailLength <= kSampleBytes &&
         r.length >= 0 && r.saveBlock >= -1 && r.firstCount + r.lastCount <= r.length &&
         r.headLength + r.middleLength + r.tailLength <= r.length;
}

bool LoadRecord(int32_t pos, DirectoryRecord* r) {
  uint8_t b[kDirectoryRecordSize];
  if (!DbReadAt(Imp(), pos, b, sizeof b)) return MarkDamaged();
  DecodeDirectoryRecord(b, r);
  return UsableDirectory(*r, pos) || MarkDamaged();
}

bool StoreRecord(const DirectoryRecord& r) {
  uint8_t b[kDirectoryRecordSize];
  EncodeDirectoryRecord(r, b);
  return DbWriteAt(Imp(), r.own, b, sizeof b) || MarkDamaged();
}

bool LoadRecord(int32_t pos, FileRecord* r) {
  uint8_t b[kFileRecordSize];
  if (pos <= 0 || !DbReadAt(Ort(), pos, b, sizeof b)) return MarkDamaged();
  DecodeFileRecord(b, r);
  return UsableFile(*r, pos) || MarkDamaged();
}

bool StoreRecord(const FileRecord& r) {
  uint8_t b[kFileRecordSize];
  EncodeFileRecord(r, b);
  MarkDriveDirty();
  return DbWriteAt(Ort(), r.own, b, sizeof b) || MarkDamaged();
}

bool LoadListHeader(FileRecord* h) {
  uint8_t b[kFileRecordSize];
  if (!DbReadAt(Ort(), 0, b, sizeof b)) return MarkDamaged();
  DecodeFileRecord(b, h);
  return (h->own == 0 && ListLink(h->next, kFileRecordSize)) || MarkDamaged();
}

bool StoreListHeader(const FileRecord& h) {
  uint8_t b[kFileRecordSize];
  EncodeFileRecord(h, b);
  MarkDriveDirty();
  return DbWriteAt(Ort(), 0, b, sizeof b) || MarkDamaged();
}

DirectoryRecord NewRootRecord() {
  DirectoryRecord r{};
  r.own = 0;
  r.unused = -1;
  std::strcpy(r.name, "\\");
  r.parent = r.firstChild = r.prev = r.next = r.firstFile = -1;
  r.depth = 0;
  r.state = kRecordInUse;
  return r;
}

FileRecord NewHeaderRecord() {
  FileRecord h{};
  h.own = 0;
  h.unused = -1;
  std::strcpy(h.name, kFileListHeaderName);
  h.prev = h.next = -1;
  h.headSumA = (uint16_t)kFileListFormat;
  h.headSumB = (uint16_t)kFileListRevision;
  h.saveBlock = -1;
  h.state = 0;
  return h;
}

