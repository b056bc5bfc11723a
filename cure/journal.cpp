// The journal of work in progress: see journal.h.
//
// A record, all integers little-endian:
//   "KVJ1", u32 kind (1 cure, 2 rebuild), u64 checksum of what follows,
//   u32 n + n bytes: the file's host path,
//   u32 n + n bytes: the host path a dropper rename is giving it, or empty,
//   i64 length before, i64 length after (-1: a cure's), i64 modification time,
//   u32 regions, then per region: i64 offset, u32 n, n bytes before, and for
//   a rebuild n bytes after.
#include "cure/journal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/le.h"
#include "cure/report_log.h"
#include "engine/target_file.h"
#include "platform/files.h"
#include "platform/state.h"

constexpr const char* kRecordPrefix = "work-";
enum : uint32_t { kKindCure = 1, kKindRebuild = 2 };

static struct {
  StateHandle record = kNoState;     // the record of the work in progress
  std::vector<uint8_t> bytes;        // its bytes, for a rename to be noted
  size_t renamedAt = 0;              // where the renamed path's field starts
  std::vector<StateHandle> kept;     // records left for the next run (JournalKeep)
} gJournal;

// ---------------------------------------------------------------------------
// Records

static uint64_t Checksum(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

static void Put32(std::vector<uint8_t>* b, uint32_t v) {
  uint8_t x[4];
  PutU32(x, v);
  b->insert(b->end(), x, x + 4);
}
static void Put64(std::vector<uint8_t>* b, uint64_t v) {
  Put32(b, (uint32_t)v);
  Put32(b, (uint32_t)(v >> 32));
}
static void PutText(std::vector<uint8_t>* b, const std::string& s) {
  Put32(b, (uint32_t)s.size());
  b->insert(b->end(), s.begin(), s.end());
}

// Fills in the checksum of a record whose header is in place.
static void Seal(std::vector<uint8_t>* b) {
  uint64_t sum = Checksum(b->data() + 16, b->size() - 16);
  for (int i = 0; i < 8; i++) (*b)[8 + i] = (uint8_t)(sum >> (8 * i));
}

static std::vector<uint8_t> Header(uint32_t kind, const std::string& host, const std::string& renamed,
                                   size_t* renamedAt) {
  std::vector<uint8_t> b = {'K', 'V', 'J', '1'};
  Put32(&b, kind);
  Put64(&b, 0);
  PutText(&b, host);
  *renamedAt = b.size();
  PutText(&b, renamed);
  return b;
}

static bool Begin(std::vector<uint8_t>&& bytes, size_t renamedAt) {
  if (gJournal.record != kNoState) PlatStateRemove(gJournal.record);
  Seal(&bytes);
  gJournal.record = PlatStateCreate(kRecordPrefix, bytes.data(), bytes.size());
  gJournal.bytes = std::move(bytes);
  gJournal.renamedAt = renamedAt;
  return gJournal.record != kNoState;
}

bool JournalCure(const char* path, const uint8_t* bytes, size_t length, int64_t modified) {
  std::string host = PlatHostPath(path);
  if (host.empty()) return false;
  size_t renamedAt;
  std::vector<uint8_t> b = Header(kKindCure, host, std::string(), &renamedAt);
  Put64(&b, (uint64_t)length);
  Put64(&b, (uint64_t)-1);
  Put64(&b, (uint64_t)modified);
  Put32(&b, 1);
  Put64(&b, 0);
  Put32(&b, (uint32_t)length);
  b.insert(b.end(), bytes, bytes + length);
  return Begin(std::move(b), renamedAt);
}

void JournalRenaming(const char* newPath) {
  if (gJournal.record == kNoState) return;
  std::string host = PlatHostPath(newPath);
  std::vector<uint8_t>& b = gJournal.bytes;
  uint32_t old = GetU32(b.data() + gJournal.renamedAt);
  std::vector<uint8_t> field;
  PutText(&field, host);
  b.erase(b.begin() + (long)gJournal.renamedAt, b.begin() + (long)(gJournal.renamedAt + 4 + old));
  b.insert(b.begin() + (long)gJournal.renamedAt, field.begin(), field.end());
  Seal(&b);
  PlatStateReplace(&gJournal.record, b.data(), b.size());
}

bool JournalRebuild(const char* path, int64_t lengthBefore, int64_t lengthAfter, int64_t modified,
                    const JournalRegion* regions, int count) {
  std::string host = PlatHostPath(path);
  if (host.empty()) return false;
  size_t renamedAt;
  std::vector<uint8_t> b = Header(kKindRebuild, host, std::string(), &renamedAt);
  Put64(&b, (uint64_t)lengthBefore);
  Put64(&b, (uint64_t)lengthAfter);
  Put64(&b, (uint64_t)modified);
  Put32(&b, (uint32_t)count);
  for (int i = 0; i < count; i++) {
    Put64(&b, (uint64_t)regions[i].offset);
    Put32(&b, regions[i].length);
    b.insert(b.end(), regions[i].before, regions[i].before + regions[i].length);
    b.insert(b.end(), regions[i].after, regions[i].after + regions[i].length);
  }
  return Begin(std::move(b), renamedAt);
}

void JournalDone(const char* pathNow) {
  if (gJournal.record == kNoState) return;
  if (pathNow && pathNow[0]) PlatFlushFile(pathNow);
  PlatStateRemove(gJournal.record);
  gJournal.record = kNoState;
  gJournal.bytes.clear();
}

void JournalKeep() {
  if (gJournal.record == kNoState) return;
  gJournal.kept.push_back(gJournal.record);
  gJournal.record = kNoState;
  gJournal.bytes.clear();
}

// ---------------------------------------------------------------------------
// Recovery

// A record read back, every length checked against the bytes there are.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t at;
  bool ok;
  uint32_t U32() {
    if (at + 4 > b.size()) return ok = false, 0;
    uint32_t v = GetU32(b.data() + at);
    at += 4;
    return v;
  }
  int64_t I64() {
    uint64_t lo = U32(), hi = U32();
    return (int64_t)(lo | hi << 32);
  }
  std::string Text() {
    uint32_t n = U32();
    if (!ok || n > b.size() - at || n > 4096) return ok = false, std::string();
    std::string s((const char*)b.data() + at, n);
    at += n;
    return s;
  }
  const uint8_t* Bytes(uint32_t n) {
    if (!ok || n > b.size() - at) return ok = false, nullptr;
    const uint8_t* p = b.data() + at;
    at += n;
    return p;
  }
};

struct Region {
  int64_t offset;
  uint32_t length;
  const uint8_t* before;
  const uint8_t* after;
};

static bool ReadAt(FileHandle h, int64_t pos, uint8_t* buf, uint32_t n) {
  return PlatSeek(h, pos, kSeekBegin) == pos && PlatReadFile(h, buf, n) == (int32_t)n;
}

static bool WriteAt(FileHandle h, int64_t pos, const uint8_t* buf, uint32_t n) {
  return PlatSeek(h, pos, kSeekBegin) == pos && PlatWriteFile(h, buf, n) == (int32_t)n;
}

// Puts one file back from its record. Returns whether the record is done
// with; *putBack tells whether the file was changed back.
static bool PutBack(const std::vector<uint8_t>& bytes, std::string* shown, bool* putBack) {
  *putBack = false;
  if (bytes.size() < 16 || std::memcmp(bytes.data(), "KVJ1", 4) != 0) return false;
  uint64_t sum = 0;
  for (int i = 0; i < 8; i++) sum |= (uint64_t)bytes[8 + i] << (8 * i);
  if (sum != Checksum(bytes.data() + 16, bytes.size() - 16)) return false;
  Reader r{bytes, 4, true};
  uint32_t kind = r.U32();
  r.at = 16;
  std::string host = r.Text(), renamed = r.Text();
  int64_t before = r.I64(), after = r.I64(), modified = r.I64();
  uint32_t count = r.U32();
  if (!r.ok || count > 16 || (kind != kKindCure && kind != kKindRebuild) || before < 0) return false;
  std::vector<Region> regions;
  for (uint32_t i = 0; i < count; i++) {
    Region g{r.I64(), r.U32(), nullptr, nullptr};
    g.before = r.Bytes(g.length);
    if (kind == kKindRebuild) g.after = r.Bytes(g.length);
    if (!r.ok || g.offset < 0) return false;
    regions.push_back(g);
  }
  // Where the file is now: a dropper rename may have moved it.
  std::string path = HostPathToken(host);
  if (!PlatFileExists(path.c_str()) && !renamed.empty() && PlatFileExists(HostPathToken(renamed).c_str())) {
    path = HostPathToken(renamed);
    host = renamed;
  }
  std::string win = PlatWindowsPath(host);
  *shown = win.empty() ? host : win;
  TargetFile tf{};
  tf.handle = kNoFile;
  if (OpenTargetFile(path.c_str(), kModeClean, &tf) == kNoFile) return true;   // gone: nothing to put back
  FileHandle h = tf.handle;
  bool ok = true;
  if (kind == kKindRebuild) {
    // A rebuild that had finished (its length and bytes as it left them)
    // stays; one cut short is undone, unless the file is neither.
    bool finished = tf.size == after;
    for (const Region& g : regions) {
      std::vector<uint8_t> now(g.length);
      if (finished && (!ReadAt(h, g.offset, now.data(), g.length) || std::memcmp(now.data(), g.after, g.length)))
        finished = false;
    }
    if (!finished && tf.size == before) {
      for (const Region& g : regions) ok = ok && WriteAt(h, g.offset, g.before, g.length);
      PlatSetFileModified(h, modified);
      *putBack = ok;
    }
  } else {
    for (const Region& g : regions) ok = ok && WriteAt(h, g.offset, g.before, g.length);
    ok = ok && PlatSetFileLength(h, before);
    PlatSetFileModified(h, modified);
    *putBack = ok;
  }
  CloseTargetFile(path.c_str(), &tf);
  if (*putBack) PlatFlushFile(path.c_str());
  return ok;
}

static JournalTold gTold;

static bool RecoverOne(const std::vector<uint8_t>& bytes, void*) {
  std::string shown;
  bool putBack = false;
  bool done = PutBack(bytes, &shown, &putBack);
  if (putBack) {
    char text[700];
    std::snprintf(text, sizeof text,
                  "\n Error: The cleaning of %s was cut short.\n   The file is put back as it was before it.",
                  shown.c_str());
    ReportNotice(text);
  }
  if (gTold && !shown.empty()) gTold(shown.c_str(), putBack);
  return done;
}

int RecoverInterruptedWork(JournalTold told) {
  gTold = told;
  int n = PlatStateRecover(kRecordPrefix, RecoverOne, nullptr);
  gTold = nullptr;
  return n;
}
