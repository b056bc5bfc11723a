// kvbench-corpus: writes the benchmark's test tree, the kind of tree a DOS
// software archive is.
//
//   kvbench-corpus [--small] [--files N] [--seed S] [--database CTL]
//                  [--manifest FILE] OUTDIR
//
// By default about 20,000 files in a few hundred directories (--small: about
// 2,000): COM programs of 1 to 60 KB, MZ programs of 10 to 600 KB, overlays
// (.OVL/.OVR, MZ or raw), Word documents (compound files) and other files
// (text, data) whose names no scan candidate test accepts. About 1 % of the
// programs carry the synthetic test viruses of the database, planted with
// the sample library, every other one of them an encrypting virus built on
// the program by the sample library's encrypted samples, and about 3 % of
// the documents the synthetic macros of its test macro viruses; every
// program is an inert host that prints a line and exits, whatever bytes
// follow its code. The same seed writes the same tree, byte for byte.
//
// The manifest lists every infected file as "RELATIVE/PATH<TAB>VIRUS NAME",
// sorted by path; an encrypting virus, which only Korvane's special
// detectors find, has a third field "special". The last line of standard
// output describes the tree:
//
//   corpus files N bytes B dirs D candidates C candidate_bytes CB infected I
//
// State: the generator's random stream (file static).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/le.h"
#include "tools/samplegen/documents.h"
#include "tools/samplegen/encrypted.h"
#include "tools/samplegen/samples.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The random stream (splitmix64): the same seed, the same tree on any host.

static uint64_t gRandom;

static uint64_t Next() {
  uint64_t z = (gRandom += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

static uint32_t Below(uint32_t n) { return (uint32_t)(((Next() >> 32) * n) >> 32); }
static double Unit() { return (double)(Next() >> 11) * (1.0 / 9007199254740992.0); }

// A size between lo and hi, small sizes more frequent than large ones (as
// in a real archive): log-uniform, skewed further towards lo.
static size_t SomeSize(size_t lo, size_t hi) {
  double u = Unit();
  return (size_t)((double)lo * std::pow((double)hi / (double)lo, u * u));
}

static void FillRandom(Bytes* b, size_t from) {
  size_t i = from;
  for (; i + 8 <= b->size(); i += 8) {
    uint64_t v = Next();
    std::memcpy(b->data() + i, &v, 8);
  }
  for (; i < b->size(); i++) (*b)[i] = (uint8_t)Next();
}

// ---------------------------------------------------------------------------
// Names

static const char* const kSyllables[] = {
    "AR", "BA", "CO", "DE", "DO", "EX", "FI", "GA", "HO", "IN", "JO", "KA", "LI", "MA",
    "NE", "OP", "PA", "QU", "RO", "SE", "TI", "UT", "VI", "WA", "XE", "ZO", "ST", "TR"};

static std::string SomeBase(int maxLen) {
  std::string s;
  int parts = 1 + (int)Below(4);
  for (int i = 0; i < parts && (int)s.size() + 2 <= maxLen; i++) s += kSyllables[Below(28)];
  if (Below(4) == 0 && (int)s.size() < maxLen) s += (char)('0' + Below(10));
  return s;
}

static std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
  return s;
}

// A name unique in its directory without regard to case; one name in five
// is lower case, as unpacked archives often have.
static std::string UniqueName(std::set<std::string>* taken, const std::string& ext) {
  for (;;) {
    std::string upper = SomeBase(8) + ext;
    if (!taken->insert(upper).second) continue;
    return Below(5) == 0 ? Lower(upper) : upper;
  }
}

// ---------------------------------------------------------------------------
// File contents

// Message of a host program: its name and a version.
static std::string HostText(const std::string& name) {
  return name + " version " + std::to_string(1 + Below(5)) + "." + std::to_string(Below(10));
}

// The host's code ends at its '$'; the bytes after it are never run. Fill
// them with something other than padding, as real program bodies are.
static void FillBody(Bytes* b, size_t codeStart) {
  auto dollar = std::find(b->begin() + (std::ptrdiff_t)codeStart, b->end(), (uint8_t)'$');
  FillRandom(b, (size_t)(dollar - b->begin()) + 1);
}

// A COM host; one in two starts with a jump over some data to its code
// (near or short), as many real COM programs do.
static Bytes ComProgram(const std::string& name, size_t size) {
  Bytes host = MakeComHost(HostText(name), size);
  FillBody(&host, 0);
  uint32_t kind = Below(4);
  if (kind >= 2) return host;
  size_t skip = kind == 0 ? 16 + Below(400) : 4 + Below(100);
  size_t head = kind == 0 ? 3 : 2;
  Bytes b(head + skip);
  FillRandom(&b, 0);
  b[0] = kind == 0 ? 0xE9 : 0xEB;
  if (kind == 0)
    PutU16(&b[1], (uint16_t)skip);
  else
    b[1] = (uint8_t)skip;
  // The code moves up by head + skip: so does its message.
  PutU16(&host[3], (uint16_t)(GetU16(&host[3]) + head + skip));
  b.insert(b.end(), host.begin(), host.end());
  if (b.size() > size && size >= head + skip + 64) b.resize(size);
  return b;
}

static Bytes MzProgram(const std::string& name, size_t size) {
  Bytes host = MakeExeHost(HostText(name), size > 32 ? size - 32 : 0);
  FillBody(&host, 32);
  return host;
}

// A Word 6/95 document of about `size` bytes: its text (words, a paragraph
// end now and then), a FIB and a command table. One in five carries macros
// of its own, and one in eight is marked a template. With a macro virus
// the document carries its synthetic macros too, before its own.
static Bytes WordDocument(size_t size, const CtlMacroRecord* virus) {
  static const char* const kWords[] = {"the", "archive", "program", "disk", "install", "copy",
                                       "manual", "chapter", "menu", "press", "key", "file"};
  WordDocumentSpec spec;
  spec.text.clear();
  size_t column = 0;
  while (spec.text.size() + kWordFibSize + 1024 < size) {
    spec.text += kWords[Below(12)];
    column += 8;
    spec.text += column > 64 ? '\r' : ' ';
    if (column > 64) column = 0;
  }
  spec.text += '\r';
  if (Below(5) == 0 || virus) spec.macros = OwnMacros();
  if (virus) {
    std::vector<WordMacro> macros;
    if (MacroVirusMacros(*virus, &macros)) spec.macros.insert(spec.macros.begin(), macros.begin(), macros.end());
  }
  spec.templateBit = virus || Below(8) == 0;
  return MakeWordDocument(spec).storage.file;
}

static Bytes TextFile(size_t size) {
  static const char* const kWords[] = {"This", "program", "is", "shareware", "register", "for",
                                       "the", "full", "version", "disk", "DOS", "run", "to", "and"};
  Bytes b;
  b.reserve(size + 16);
  size_t column = 0;
  while (b.size() < size) {
    const char* w = kWords[Below(14)];
    for (const char* p = w; *p; p++) b.push_back((uint8_t)*p);
    column += std::strlen(w) + 1;
    if (column > 64) {
      b.push_back('\r');
      b.push_back('\n');
      column = 0;
    } else {
      b.push_back(' ');
    }
  }
  return b;
}

static Bytes DataFile(size_t size) {
  Bytes b(size);
  FillRandom(&b, 0);
  return b;
}

// ---------------------------------------------------------------------------
// Infections: the database's signatures that can be planted, by kind.

struct Infection {
  const CtlSignatureDef* sig;
  std::vector<CtlConfirmDef> confirms;
  std::string name;
};

// The next encrypting virus, in table order from *next, that can infect the
// program; its name, or null when none can.
static const char* PlantEncrypted(size_t* next, bool mz, Bytes* content) {
  for (int k = 0; k < kEncryptedViruses; k++) {
    const EncryptedVirus& row = kEncryptedVirusTable[(*next + (size_t)k) % kEncryptedViruses];
    if (!(row.kinds & (mz ? kEncMz : kEncCom))) continue;
    EncryptedSample s;
    if (!BuildEncryptedSample(row, *content, mz, 0, &s)) continue;
    *content = s.file;
    *next += (size_t)k + 1;
    return row.name;
  }
  return nullptr;
}

static void CollectInfections(const CtlDatabase& db, std::vector<Infection>* com,
                              std::vector<Infection>* exe) {
  for (const CtlVirusDef& v : db.viruses) {
    std::string name = v.names.empty() ? "unknown" : v.names[0];
    for (const CtlSignatureDef& s : v.signatures) {
      Infection in{&s, s.needsConfirmation ? v.confirms : std::vector<CtlConfirmDef>{}, name};
      if (!s.comKeys.empty() && s.comKeys[0] != 0xE9) com->push_back(in);
      if (!s.exeKeys.empty() && s.exeKeys[0] != 0xE9) exe->push_back(in);
    }
  }
}

// ---------------------------------------------------------------------------
// The tree

enum Kind { kCom, kExe, kOverlayMz, kOverlayRaw, kDoc, kText, kData, kKinds };

struct Directory {
  std::string path;              // relative to OUTDIR, "" for the root
  int depth;
  std::set<std::string> taken;   // names in use, upper case
};

static bool WriteBytes(const fs::path& p, const Bytes& b) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

static const char kUsage[] =
    "Usage: kvbench-corpus [--small] [--files N] [--seed S] [--database CTL]\n"
    "                      [--manifest FILE] OUTDIR\n";

int main(int argc, char** argv) {
  long files = 20000;
  uint64_t seed = 1;
  const char* database = nullptr;
  const char* manifestPath = nullptr;
  const char* outDir = nullptr;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    bool more = i + 1 < argc;
    if (std::strcmp(a, "--small") == 0) {
      files = 2000;
    } else if (std::strcmp(a, "--files") == 0 && more) {
      files = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(a, "--seed") == 0 && more) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(a, "--database") == 0 && more) {
      database = argv[++i];
    } else if (std::strcmp(a, "--manifest") == 0 && more) {
      manifestPath = argv[++i];
    } else if (a[0] == '-') {
      std::fprintf(stderr, "kvbench-corpus: unknown option %s\n%s", a, kUsage);
      return 2;
    } else {
      outDir = a;
    }
  }
  if (!outDir || !database || files < 10) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  FILE* f = std::fopen(database, "rb");
  Bytes raw;
  if (f) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.insert(raw.end(), buf, buf + n);
    std::fclose(f);
  }
  CtlImage image;
  std::string err;
  if (raw.empty() || !ReadCtlImage(raw, &image, &err)) {
    std::fprintf(stderr, "kvbench-corpus: cannot read %s %s\n", database, err.c_str());
    return 1;
  }
  CtlDatabase db = DecompileCtlImage(image);
  std::vector<Infection> comInfections, exeInfections;
  CollectInfections(db, &comInfections, &exeInfections);
  if (comInfections.empty() && exeInfections.empty()) {
    std::fprintf(stderr, "kvbench-corpus: %s has no signature to plant\n", database);
    return 1;
  }

  gRandom = seed;
  fs::path out(outDir);
  std::error_code ec;
  if (fs::exists(out, ec) && !fs::is_empty(out, ec)) {
    std::fprintf(stderr, "kvbench-corpus: %s exists and is not empty\n", outDir);
    return 1;
  }

  // Directories: a dozen top-level collections, then program directories
  // below them, at most four levels deep; about one per 60 files.
  static const char* const kTop[] = {"GAMES", "UTILS", "DEV", "BBS", "DOCS", "GRAPHICS",
                                     "SOUND", "COMM", "DISKUTIL", "EDUCAT", "BUSINESS", "MISC"};
  std::vector<Directory> dirs;
  dirs.push_back({"", 0, {}});
  long wantDirs = std::max<long>(13, files / 60);
  for (const char* t : kTop) {
    if ((long)dirs.size() >= wantDirs) break;
    dirs[0].taken.insert(t);
    dirs.push_back({t, 1, {}});
  }
  while ((long)dirs.size() < wantDirs) {
    size_t parent = 1 + Below((uint32_t)dirs.size() - 1);
    if (dirs[parent].depth >= 4) continue;
    std::string name = UniqueName(&dirs[parent].taken, "");
    dirs.push_back({dirs[parent].path + "/" + name, dirs[parent].depth + 1, {}});
  }
  for (const Directory& d : dirs) fs::create_directories(out / d.path, ec);

  // Files. The mix: COM 22 %, MZ 33 %, overlays 5 % (three in five MZ),
  // documents 10 %, text 15 %, data 15 %.
  static const int kPercent[kKinds] = {22, 33, 3, 2, 10, 15, 15};
  static const char* const kTextExt[] = {".TXT", ".DIZ", ".NFO", ".BAT", ".CFG", ".ME", ".LST"};
  static const char* const kDataExt[] = {".DAT", ".PIC", ".FNT", ".HLP", ".LIB", ".OBJ", ".ZIP"};
  long counts[kKinds] = {};
  long infected = 0, programs = 0, candidates = 0;
  unsigned long long bytes = 0, candidateBytes = 0;
  size_t nextCom = 0, nextExe = 0, nextMacro = 0, nextEncrypted = 0;
  bool encryptedTurn = false;
  // The macro viruses that can be planted in a document.
  std::vector<CtlMacroRecord> macroViruses;
  for (const CtlMacroRecord& m : db.macros) {
    std::vector<WordMacro> macros;
    if (MacroVirusMacros(m, &macros)) macroViruses.push_back(m);
  }
  std::vector<std::string> manifest;
  for (long i = 0; i < files; i++) {
    uint32_t r = Below(100);
    int kind = 0;
    for (int acc = kPercent[0]; (int)r >= acc; acc += kPercent[++kind]) {
    }
    Directory& d = dirs[Below(100) == 0 ? 0 : 1 + Below((uint32_t)dirs.size() - 1)];
    Bytes content;
    std::string ext;
    std::string infectedDoc;       // the macro virus a document carries
    bool program = false, mz = false;
    switch (kind) {
      case kCom:
        ext = ".COM";
        program = true;
        content = ComProgram("PROGRAM", SomeSize(1024, 60 * 1024));
        break;
      case kExe:
        ext = ".EXE";
        program = mz = true;
        content = MzProgram("PROGRAM", SomeSize(10 * 1024, 600 * 1024));
        break;
      case kOverlayMz:
        ext = Below(2) ? ".OVL" : ".OVR";
        program = mz = true;
        content = MzProgram("OVERLAY", SomeSize(10 * 1024, 300 * 1024));
        break;
      case kOverlayRaw:
        ext = Below(2) ? ".OVL" : ".OVR";
        content = DataFile(SomeSize(5 * 1024, 200 * 1024));
        break;
      case kDoc: {
        ext = Below(8) ? ".DOC" : ".DOT";
        // About three documents in a hundred carry a test macro virus,
        // the database's macro viruses in turn.
        const CtlMacroRecord* virus = nullptr;
        if (!macroViruses.empty() && Below(100) < 3) virus = &macroViruses[nextMacro++ % macroViruses.size()];
        content = WordDocument(SomeSize(8 * 1024, 200 * 1024), virus);
        if (virus) infectedDoc = virus->name;
        break;
      }
      case kText:
        ext = kTextExt[Below(7)];
        content = TextFile(SomeSize(1024, 100 * 1024));
        break;
      default:
        ext = kDataExt[Below(7)];
        content = DataFile(SomeSize(1024, 300 * 1024));
        break;
    }
    std::string name = UniqueName(&d.taken, ext);
    std::string rel = d.path.empty() ? name : d.path + "/" + name;
    if (program) {
      programs++;
      // About one program in a hundred is infected; the infections take
      // the database's signatures in turn.
      std::vector<Infection>& pool = mz ? exeInfections : comInfections;
      if (!pool.empty() && Below(100) == 0) {
        encryptedTurn = !encryptedTurn;
        const char* encrypted = encryptedTurn ? PlantEncrypted(&nextEncrypted, mz, &content) : nullptr;
        if (encrypted) {
          manifest.push_back(rel + "\t" + encrypted + "\tspecial");
          infected++;
        } else {
          size_t& next = mz ? nextExe : nextCom;
          const Infection& in = pool[next++ % pool.size()];
          Planted p;
          if (PlantSignature(content, mz, *in.sig, in.confirms, &p)) {
            content = p.file;
            manifest.push_back(rel + "\t" + in.name);
            infected++;
          }
        }
      }
    }
    if (!infectedDoc.empty()) {
      manifest.push_back(rel + "\t" + infectedDoc);
      infected++;
    }
    if (!WriteBytes(out / rel, content)) {
      std::fprintf(stderr, "kvbench-corpus: cannot write %s\n", (out / rel).c_str());
      return 1;
    }
    counts[kind]++;
    bytes += content.size();
    if (kind != kText && kind != kData) {
      candidates++;
      candidateBytes += content.size();
    }
  }
  // The EICAR test file itself, once, at the root.
  if (!comInfections.empty()) {
    for (const Infection& in : comInfections) {
      if (in.name != "EICAR-Test-File") continue;
      std::string name = UniqueName(&dirs[0].taken, ".COM");
      Bytes e = EicarTestFile();
      if (!WriteBytes(out / name, e)) return 1;
      manifest.push_back(name + "\t" + in.name);
      infected++;
      candidates++;
      candidateBytes += e.size();
      bytes += e.size();
      files++;
      counts[kCom]++;
      break;
    }
  }

  std::sort(manifest.begin(), manifest.end());
  if (manifestPath) {
    FILE* m = std::fopen(manifestPath, "w");
    if (!m) {
      std::fprintf(stderr, "kvbench-corpus: cannot write %s\n", manifestPath);
      return 1;
    }
    for (const std::string& line : manifest) std::fprintf(m, "%s\n", line.c_str());
    std::fclose(m);
  }
  std::printf("COM %ld, MZ %ld, overlays %ld, documents %ld, text %ld, data %ld; %ld programs, %ld infected\n",
              counts[kCom], counts[kExe], counts[kOverlayMz] + counts[kOverlayRaw], counts[kDoc],
              counts[kText], counts[kData], programs, infected);
  std::printf("corpus files %ld bytes %llu dirs %zu candidates %ld candidate_bytes %llu infected %ld\n",
              files, bytes, dirs.size(), candidates, candidateBytes, infected);
  return 0;
}
