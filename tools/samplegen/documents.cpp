// Word 6/95 documents: see documents.h.
//
// The compound file is laid out as FAT sectors, directory, mini-FAT, mini
// stream, then the large streams; chains are linked through the FAT (with
// `scatter` every chain runs backwards through the file, so that a reader
// that takes sectors to follow each other reads the wrong bytes). The
// Word document is the plain, non-complex kind: a FIB of 0x300 bytes whose
// fcMin/fcMac/ccpText give the text that follows it, then the command
// table at fcCmds, then the macro texts.
#include "tools/samplegen/documents.h"

#include <algorithm>
#include <cstring>

#include "common/le.h"

constexpr uint32_t kSector = 512;
constexpr uint32_t kMiniSector = 64;
constexpr uint32_t kMiniCutoff = 4096;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kFatMark = 0xFFFFFFFD;
constexpr uint32_t kHeaderFatList = 109;

// ---------------------------------------------------------------------------
// Compound files

// n sector numbers from first on, in chain order. Scattered, the chain
// starts at `first` and then runs backwards from the last: no link ever
// leads to the run's first sector, which for the mini stream can be sector
// 0, a link that readers take for "the next sector".
static std::vector<uint32_t> Run(uint32_t first, uint32_t n, bool scatter) {
  std::vector<uint32_t> chain(n);
  for (uint32_t i = 0; i < n; i++) chain[i] = scatter && i > 0 ? first + n - i : first + i;
  return chain;
}

static void Link(std::vector<uint32_t>* table, const std::vector<uint32_t>& chain) {
  for (size_t i = 0; i < chain.size(); i++) {
    uint32_t at = chain[i];
    if (table->size() <= at) table->resize(at + 1, kFree);
    (*table)[at] = i + 1 < chain.size() ? chain[i + 1] : kEnd;
  }
}

static void DirectoryEntry(uint8_t* e, const std::string& name, uint8_t type, uint32_t right,
                           uint32_t child, uint32_t start, uint32_t size) {
  std::memset(e, 0, 128);
  size_t n = std::min<size_t>(name.size(), 31);
  for (size_t k = 0; k < n; k++) PutU16(e + 2 * k, (uint8_t)name[k]);
  PutU16(e + 64, n ? (uint16_t)(2 * (n + 1)) : 0);
  e[66] = type;
  e[67] = 1;                       // black
  PutU32(e + 68, kFree);           // left sibling
  PutU32(e + 72, right);
  PutU32(e + 76, child);
  PutU32(e + 116, start);
  PutU32(e + 120, size);
}

CompoundFile WriteCompoundFile(const std::vector<CompoundStream>& streams,
                               const CompoundOptions& options) {
  CompoundFile cf;
  size_t count = streams.size();
  cf.chains.resize(count);
  cf.mini.resize(count);
  // The mini stream: the small streams, each in whole 64-byte sectors.
  std::vector<uint32_t> miniFat;
  uint32_t miniSectors = 0;
  for (size_t i = 0; i < count; i++) {
    cf.mini[i] = streams[i].data.size() < kMiniCutoff;
    if (!cf.mini[i]) continue;
    uint32_t n = (uint32_t)((streams[i].data.size() + kMiniSector - 1) / kMiniSector);
    cf.chains[i] = Run(miniSectors, n, options.scatter);
    Link(&miniFat, cf.chains[i]);
    miniSectors += n;
  }
  uint32_t miniFatSectors = (uint32_t)((miniFat.size() + 127) / 128);
  uint32_t rootSectors = (miniSectors * kMiniSector + kSector - 1) / kSector;
  uint32_t dirSectors = (uint32_t)((count + 1 + 3) / 4);
  uint32_t bigSectors = 0;
  for (size_t i = 0; i < count; i++)
    if (!cf.mini[i]) bigSectors += (uint32_t)((streams[i].data.size() + kSector - 1) / kSector);
  uint32_t others = dirSectors + miniFatSectors + rootSectors + bigSectors;
  uint32_t fatSectors = (uint32_t)std::max(options.minFatSectors, 1);
  while (fatSectors * 128 < fatSectors + others) fatSectors++;
  if (fatSectors > kHeaderFatList) return cf;   // too large for this writer
  uint32_t total = fatSectors + others;

  // Sectors, in file order.
  std::vector<uint32_t> fat;
  uint32_t next = 0;
  for (uint32_t s = 0; s < fatSectors; s++) {
    cf.fatSectors.push_back(next);
    if (fat.size() <= next) fat.resize(next + 1, kFree);
    fat[next++] = kFatMark;
  }
  std::vector<uint32_t> dirChain = Run(next, dirSectors, false);
  next += dirSectors;
  Link(&fat, dirChain);
  cf.directorySector = dirChain[0];
  std::vector<uint32_t> miniFatChain = Run(next, miniFatSectors, false);
  next += miniFatSectors;
  Link(&fat, miniFatChain);
  cf.miniFatSector = miniFatSectors ? miniFatChain[0] : kEnd;
  cf.rootChain = Run(next, rootSectors, options.scatter);
  next += rootSectors;
  Link(&fat, cf.rootChain);
  for (size_t i = 0; i < count; i++) {
    if (cf.mini[i]) continue;
    uint32_t n = (uint32_t)((streams[i].data.size() + kSector - 1) / kSector);
    cf.chains[i] = Run(next, n, options.scatter);
    next += n;
    Link(&fat, cf.chains[i]);
  }
  fat.resize(fatSectors * 128, kFree);

  cf.file.assign((size_t)(total + 1) * kSector, 0);
  auto sector = [&](uint32_t s) { return cf.file.data() + (size_t)(s + 1) * kSector; };
  // Header.
  uint8_t* h = cf.file.data();
  std::memcpy(h, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  PutU16(h + 24, 0x3E);            // minor version
  PutU16(h + 26, 3);               // major version: 512-byte sectors
  PutU16(h + 28, 0xFFFE);          // byte order
  PutU16(h + 30, 9);               // sector shift
  PutU16(h + 32, 6);               // mini sector shift
  PutU32(h + 44, fatSectors);
  PutU32(h + 48, cf.directorySector);
  PutU32(h + 56, kMiniCutoff);
  PutU32(h + 60, cf.miniFatSector);
  PutU32(h + 64, miniFatSectors);
  PutU32(h + 68, kEnd);            // no FAT list extension
  for (uint32_t i = 0; i < kHeaderFatList; i++)
    PutU32(h + 76 + 4 * i, i < fatSectors ? cf.fatSectors[i] : kFree);
  // FAT and mini-FAT.
  for (uint32_t s = 0; s < fatSectors; s++)
    for (uint32_t k = 0; k < 128; k++) PutU32(sector(cf.fatSectors[s]) + 4 * k, fat[s * 128 + k]);
  miniFat.resize(miniFatSectors * 128, kFree);
  for (uint32_t s = 0; s < miniFatSectors; s++)
    for (uint32_t k = 0; k < 128; k++) PutU32(sector(miniFatChain[s]) + 4 * k, miniFat[s * 128 + k]);
  // Directory: the root entry, then the streams, each the right sibling of
  // the one before.
  std::vector<uint8_t> dir((size_t)dirSectors * kSector, 0);
  for (size_t i = 0; i < dir.size() / 128; i++) DirectoryEntry(&dir[128 * i], "", 0, kFree, kFree, 0, 0);
  DirectoryEntry(&dir[0], "Root Entry", 5, kFree, count ? 1 : kFree,
                 rootSectors ? cf.rootChain[0] : kEnd, miniSectors * kMiniSector);
  for (size_t i = 0; i < count; i++) {
    const std::vector<uint32_t>& chain = cf.chains[i];
    DirectoryEntry(&dir[128 * (i + 1)], streams[i].name, 2, i + 1 < count ? (uint32_t)(i + 2) : kFree,
                   kFree, chain.empty() ? kEnd : chain[0], (uint32_t)streams[i].data.size());
  }
  for (uint32_t s = 0; s < dirSectors; s++) std::memcpy(sector(dirChain[s]), &dir[s * kSector], kSector);
  // Stream contents.
  for (size_t i = 0; i < count; i++) {
    const Bytes& data = streams[i].data;
    uint32_t unit = cf.mini[i] ? kMiniSector : kSector;
    for (size_t k = 0; k < cf.chains[i].size(); k++) {
      size_t from = k * unit;
      size_t n = std::min<size_t>(unit, data.size() - from);
      for (size_t b = 0; b < n; b += kMiniSector) {
        int64_t at = CompoundStreamOffset(cf, i, (uint32_t)(from + b));
        std::memcpy(cf.file.data() + at, data.data() + from + b, std::min<size_t>(kMiniSector, n - b));
      }
    }
  }
  return cf;
}

int64_t CompoundStreamOffset(const CompoundFile& cf, size_t stream, uint32_t offset) {
  if (stream >= cf.chains.size()) return -1;
  const std::vector<uint32_t>& chain = cf.chains[stream];
  if (cf.mini[stream]) {
    if (offset / kMiniSector >= chain.size()) return -1;
    uint32_t inMini = chain[offset / kMiniSector] * kMiniSector + offset % kMiniSector;
    if (inMini / kSector >= cf.rootChain.size()) return -1;
    return ((int64_t)cf.rootChain[inMini / kSector] + 1) * kSector + inMini % kSector;
  }
  if (offset / kSector >= chain.size()) return -1;
  return ((int64_t)chain[offset / kSector] + 1) * kSector + offset % kSector;
}

void SetFatEntry(CompoundFile* cf, uint32_t n, uint32_t value) {
  uint32_t index = n / 128;
  if (index >= cf->fatSectors.size()) return;
  PutU32(cf->file.data() + ((size_t)cf->fatSectors[index] + 1) * kSector + 4 * (n % 128), value);
}

// ---------------------------------------------------------------------------
// Word documents

// FIB fields (Word 6/95).
enum : uint32_t {
  kFibIdent = 0, kFibVersion = 2, kFibProduct = 4, kFibLanguage = 6, kFibFlags = 10,
  kFibVersionBack = 12, kFibTextStart = 24, kFibTextEnd = 28, kFibStreamEnd = 32,
  kFibTextChars = 52, kFibCommandsLength = 284,
};

static void PutI16(Bytes* b, int16_t v) {
  b->push_back((uint8_t)v);
  b->push_back((uint8_t)((uint16_t)v >> 8));
}

static void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

// Records the walk steps over: fixed-size tables (2, 3, 5), a block with
// its own length (16), record 18 and a menu record (6) with one group of
// two items, one of which has a counted string.
static Bytes OtherRecords() {
  Bytes r;
  r.push_back(2);
  PutI16(&r, 1);
  Append(&r, Bytes(4, 0x21));
  r.push_back(3);
  PutI16(&r, 1);
  Append(&r, Bytes(14, 0x22));
  r.push_back(5);
  PutI16(&r, 2);
  Append(&r, Bytes(24, 0x23));
  r.push_back(16);
  PutI16(&r, 2 + 5);               // the length counts its own two bytes
  Append(&r, Bytes(5, 0x24));
  r.push_back(18);
  PutI16(&r, 0);
  // Menu: a = 4 (header words at 0 and 4), b = 12, x, c = 1 group.
  r.push_back(6);
  PutI16(&r, 4);
  PutI16(&r, 12);
  PutI16(&r, 7);
  PutI16(&r, 1);
  PutI16(&r, 0);                   // f: not -1, so each item has 6 bytes more
  PutI16(&r, 0);
  PutI16(&r, 2);                   // g: two items
  for (int item = 0; item < 2; item++) {
    Bytes it(18, 0x25);
    it[17] = item == 0 ? 'F' : 0x01;   // only the first has a string
    Append(&r, it);
  }
  r.push_back(3);
  Append(&r, Bytes{'F', 'i', 'l'});
  return r;
}

WordDocument MakeWordDocument(const WordDocumentSpec& spec, const CompoundOptions& options) {
  WordDocument doc;
  Bytes& s = doc.stream;
  s.assign(kWordFibSize, 0);
  PutU16(&s[kFibIdent], 0xA5DC);   // Word 6/95
  PutU16(&s[kFibVersion], 0x65);
  PutU16(&s[kFibProduct], 0xC02D);
  PutU16(&s[kFibLanguage], 0x409);
  s[kFibFlags] = spec.templateBit ? 1 : 0;
  PutU16(&s[kFibVersionBack], 0x65);
  uint32_t textLength = (uint32_t)spec.text.size();
  PutU32(&s[kFibTextStart], kWordFibSize);
  PutU32(&s[kFibTextEnd], kWordFibSize + textLength);
  PutU32(&s[kFibTextChars], textLength);
  s.insert(s.end(), spec.text.begin(), spec.text.end());

  if (spec.commandTable) {
    if (spec.tableAt > s.size()) s.resize(spec.tableAt, 0);
    doc.tableAt = (uint32_t)s.size();
    Bytes t{0xFF};
    if (spec.otherRecords) Append(&t, OtherRecords());
    size_t n = spec.macros.size();
    std::vector<int16_t> ids(n);
    for (size_t i = 0; i < n; i++) ids[i] = spec.macros[i].nameId ? spec.macros[i].nameId : (int16_t)(i + 1);
    size_t entriesAt = 0;
    std::vector<size_t> nameAt(n, 0);
    if (n) {
      t.push_back(1);
      PutI16(&t, (int16_t)n);
      entriesAt = t.size();
      t.resize(t.size() + 24 * n, 0);
      t.push_back(17);
      size_t listed = 0;
      for (const WordMacro& m : spec.macros) listed += m.listed;
      PutI16(&t, (int16_t)listed);
      for (size_t i = 0; i < n; i++) {
        const WordMacro& m = spec.macros[i];
        if (!m.listed) continue;
        PutI16(&t, ids[i]);
        nameAt[i] = t.size();
        t.push_back((uint8_t)m.name.size());
        t.insert(t.end(), m.name.begin(), m.name.end());
        t.push_back(0);
      }
    }
    t.push_back(0x40);             // the end of the table
    PutU32(&s[kWordCommandTableAt], doc.tableAt);
    PutU32(&s[kFibCommandsLength], (uint32_t)t.size());
    // The macro texts follow the table.
    uint32_t base = doc.tableAt;
    doc.entriesAt = n ? base + (uint32_t)entriesAt : 0;
    size_t textsAt = base + t.size();
    doc.textAt.assign(n, 0);
    doc.nameAt.assign(n, 0);
    Bytes texts;
    for (size_t i = 0; i < n; i++) {
      const WordMacro& m = spec.macros[i];
      uint8_t* e = &t[entriesAt + 24 * i];
      e[0] = 0x55;
      PutU16(e + 2, (uint16_t)ids[i]);
      int16_t length = m.length >= 0 ? m.length : (int16_t)m.text.size();
      PutU16(e + 12, (uint16_t)length);
      e[16] = 0x5A;                // cleared when the macro is removed
      if (!m.text.empty()) {
        doc.textAt[i] = (uint32_t)(textsAt + texts.size());
        PutU32(e + 20, doc.textAt[i]);
        Append(&texts, m.text);
      }
      if (nameAt[i]) doc.nameAt[i] = base + (uint32_t)nameAt[i];
    }
    Append(&s, t);
    Append(&s, texts);
  }
  if (s.size() < spec.minSize) s.resize(spec.minSize, 0);
  PutU32(&s[kFibStreamEnd], (uint32_t)s.size());

  std::vector<CompoundStream> streams{{"WordDocument", s}};
  if (spec.withCompObj) {
    // A small second stream, as Word writes: it makes the mini stream.
    Bytes compObj(106, 0);
    PutU16(&compObj[0], 1);
    PutU16(&compObj[2], 0xFFFE);
    const char kType[] = "Microsoft Word 6.0 Document";
    std::memcpy(&compObj[40], kType, sizeof kType - 1);
    streams.push_back({"\1CompObj", compObj});
  }
  doc.storage = WriteCompoundFile(streams, options);
  return doc;
}

// ---------------------------------------------------------------------------
// Macros

// Filler for synthetic macro texts: printable, not a blank, and no
// language's code.
static Bytes Filler(size_t n, char c) {
  Bytes b(n);
  static const char kText[] = "KORVANE SYNTHETIC MACRO TEXT ";
  for (size_t i = 0; i < n; i++) b[i] = i % 8 == 7 ? (uint8_t)c : (uint8_t)kText[i % (sizeof kText - 1)];
  return b;
}

bool MacroVirusMacros(const CtlMacroRecord& virus, std::vector<WordMacro>* out) {
  size_t names = std::min<size_t>(virus.names.size(), (size_t)std::max<int16_t>(virus.nameCount, 0));
  bool byText = virus.kind == 55;
  int need = byText ? 31 + 12 : 20;
  if (names == 0 || virus.identifier < need) return false;
  out->clear();
  for (size_t i = 0; i < names; i++) {
    WordMacro m;
    m.name = virus.names[i];
    m.text = Filler((size_t)virus.identifier, (char)('a' + i % 26));
    std::memcpy(m.text.data(), virus.pattern, sizeof virus.pattern);
    if (byText) {
      // The first 10 bytes of the name field (padded with zeros).
      for (size_t k = 0; k < 10; k++) m.text[31 + k] = k < m.name.size() ? (uint8_t)m.name[k] : 0;
    }
    out->push_back(m);
  }
  return true;
}

std::vector<WordMacro> OwnMacros() {
  std::vector<WordMacro> own(2);
  own[0].name = "FormatLetter";
  own[0].text = Filler(64, '1');
  own[1].name = "PrintEnvelope";
  own[1].text = Filler(72, '2');
  return own;
}

std::vector<DocumentSample> DocumentSamples(const CtlDatabase& db) {
  std::vector<DocumentSample> out;
  WordDocumentSpec letter;
  letter.text = "Korvane sample document: a letter without macros.\r";
  letter.commandTable = false;
  out.push_back({"CLEAN/LETTER.DOC", MakeWordDocument(letter).storage.file, ""});
  for (size_t i = 0; i < db.macros.size(); i++) {
    const CtlMacroRecord& virus = db.macros[i];
    WordDocumentSpec spec;
    if (!MacroVirusMacros(virus, &spec.macros)) continue;
    std::vector<WordMacro> own = OwnMacros();
    spec.macros.insert(spec.macros.end(), own.begin(), own.end());
    spec.text = "Korvane sample document with the synthetic macros of " + virus.name + ".\r";
    spec.templateBit = true;
    out.push_back({"DOC/M" + std::to_string(i) + ".DOC", MakeWordDocument(spec).storage.file, virus.name});
  }
  return out;
}
