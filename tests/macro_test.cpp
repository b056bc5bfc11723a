// The macro virus scanner: the compound file reader on scattered and
// damaged files, the command table walk, detection and removal through
// scan dispatch, a removal that fails at any write, and a real document
// that LibreOffice reads before and after cleaning.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/config.h"
#include "common/le.h"
#include "cure/alerts.h"
#include "cure/macro.h"
#include "engine/dispatch.h"
#include "engine/status.h"
#include "engine/target_file.h"
#include "engine/virus_db.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "tests/fixtures/fixtures.h"
#include "tools/samplegen/documents.h"

namespace {

CtlMacroRecord MacroDef(const char* name, int16_t kind, int16_t id, const char* pattern,
                        std::vector<std::string> names) {
  CtlMacroRecord m{};
  m.name = name;
  m.kind = kind;
  m.identifier = id;
  std::memcpy(m.pattern, pattern, 20);
  m.names = names;
  m.nameCount = (int16_t)names.size();
  return m;
}

// The test database. The first macro virus is the one whose names match
// through '?'. A signature filed under the compound file's first byte
// would find every document, if documents had a signature pass.
const CtlMacroRecord kByName = MacroDef("Test.ByName", 50, 120, "KV-TEST-BY-NAME-0001", {"AutoOpen", "KvPayload"});
const CtlMacroRecord kByText = MacroDef("Test.ByText", 55, 96, "KV-TEST-BY-TEXT-0002", {"KVTESTAUTO", "KVTESTSAVE"});
const CtlMacroRecord kOddKind = MacroDef("Test.OddKind", 51, 100, "KV-TEST-ODD-KIND-003", {"OddMacro"});

std::vector<WordMacro> VirusMacros(const CtlMacroRecord& v) {
  std::vector<WordMacro> m;
  EXPECT_TRUE(MacroVirusMacros(v, &m));
  return m;
}

std::vector<WordMacro> Join(std::vector<WordMacro> a, const std::vector<WordMacro>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A change of the WordDocument stream: bytes at a stream offset.
struct Edit {
  uint32_t at;
  Bytes bytes;
};

// The changes that erase macro i: its name, its entry's byte 16 and text
// offset, its text.
std::vector<Edit> Erased(const WordDocument& d, const WordDocumentSpec& spec, size_t i) {
  std::vector<Edit> e;
  const WordMacro& m = spec.macros[i];
  if (d.nameAt[i]) e.push_back({d.nameAt[i] + 1, Bytes(m.name.size(), 0)});
  uint32_t entry = d.entriesAt + 24 * (uint32_t)i;
  e.push_back({entry + 16, Bytes(1, 0)});
  e.push_back({entry + 20, Bytes(4, 0)});
  e.push_back({d.textAt[i], Bytes(m.text.size(), 0)});
  return e;
}

Bytes Apply(const WordDocument& d, const std::vector<Edit>& edits) {
  Bytes f = d.storage.file;
  for (const Edit& e : edits)
    for (size_t k = 0; k < e.bytes.size(); k++) {
      int64_t at = CompoundStreamOffset(d.storage, 0, e.at + (uint32_t)k);
      EXPECT_GE(at, 0);
      if (at >= 0) f[(size_t)at] = e.bytes[k];
    }
  return f;
}

Edit TableDisabled(const WordDocument& d) { return {d.tableAt, Bytes{0x40}}; }
Edit TemplateCleared(const WordDocument& d) { return {10, Bytes{(uint8_t)(d.stream[10] & ~1)}}; }

class MacroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.AddDrive('C');
    PlatCreateDirectory("C:\\QUELTAN");
    FaultReset();
    saved = gConfig;
    std::strcpy(gConfig.reportFileName, "C:\\QUELTAN\\QUELTAN.LOG");
    gConfig.generateReport = 1;
    PlatSetTestClock(880634153);
    CtlDatabase db;
    CtlVirusDef sig{};
    sig.number = 7;
    sig.names = {"Test.CompoundSig"};
    sig.signatures = {Sig(0, 0, "D0 CF 11 E0 A1 B1", "", "")};
    sig.signatures[0].comKeys = {0xD0};
    db.viruses.push_back(sig);
    db.macros = {kByName, kByText, kOddKind};
    m.Write("C:\\QUELTAN\\QUELTAN.CTL", BuildDatabase(db));
    const char* failure = nullptr;
    ASSERT_TRUE(LoadVirusDatabaseFrom("C:\\QUELTAN\\QUELTAN.CTL", &failure));
    Counters() = ScanCounters{};
    ClearStatusOutbox();
    m.ClearMessages();
    OnlineUserName()[0] = 0;
    SetCureEnabled(true);
  }
  void TearDown() override {
    FaultReset();
    SetCureEnabled(true);
    FreeVirusDatabase();
    gConfig = saved;
    PlatSetTestClock(-1);
  }
  // Writes the file as C:\DOCS\name and scans it the way the walker does.
  void Scan(const std::string& name, const Bytes& file) {
    m.Write("C:\\DOCS\\" + name, file);
    ASSERT_TRUE(PlatSetCurrentDirectory("C:\\DOCS"));
    std::snprintf(Request().directory, kNameMax, "C:\\DOCS");
    std::snprintf(Request().displayName, kNameMax, "C:\\DOCS\\%s", name.c_str());
    DispatchFile(name.c_str(), true);
  }
  Bytes Read(const std::string& name) { return m.Read("C:\\DOCS\\" + name); }
  std::string Log() {
    Bytes b = m.Exists("C:\\QUELTAN\\QUELTAN.LOG") ? m.Read("C:\\QUELTAN\\QUELTAN.LOG") : Bytes{};
    return std::string(b.begin(), b.end());
  }
  void ClearLog() { PlatDeleteFile("C:\\QUELTAN\\QUELTAN.LOG"); }
  TempMachine m;
  Config saved;
};

// ---------------------------------------------------------------------------
// The reader

// Opens a compound file with the reader, as MacroVirus does.
class OpenedFile {
 public:
  OpenedFile(TempMachine& m, const Bytes& file) : path_("C:\\DOCS\\R.DOC") {
    m.Write(path_, file);
    handle_ = PlatOpenFile(path_.c_str(), kAccessRead | kShareDenyWrite);
    ok_ = handle_ != kNoFile && OpenCompoundFile(handle_, (int64_t)file.size());
  }
  ~OpenedFile() {
    ReleaseCompoundFile();
    PlatCloseFile(handle_);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  FileHandle handle_ = kNoFile;
  bool ok_ = false;
};

TEST_F(MacroTest, TheReaderMapsEveryStreamOffsetOfScatteredStreams) {
  // A mini stream document and one of 600 KB (ten FAT sectors, so the
  // FAT cache must replace slots), each with every chain running
  // backwards, read at offsets in a shuffled order so that the chain
  // shortcuts are entered both before and after they are recorded.
  struct Case {
    const char* what;
    uint32_t size;
  } const cases[] = {{"mini stream", 3000}, {"large", 600 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WordDocumentSpec spec;
    spec.minSize = c.size;
    CompoundOptions scattered;
    scattered.scatter = true;
    WordDocument d = MakeWordDocument(spec, scattered);
    ASSERT_EQ(d.storage.mini[0], c.size < 4096);
    OpenedFile f(m, d.storage.file);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(DocumentStreamSize(), d.stream.size());
    std::vector<uint32_t> offsets;
    for (uint32_t o = 0; o < d.stream.size(); o += 61) offsets.push_back(o);
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
    for (uint32_t o : offsets) ASSERT_EQ(StreamToFileOffset(o), CompoundStreamOffset(d.storage, 0, o)) << o;
    Bytes whole(d.stream.size());
    ASSERT_TRUE(ReadStream(0, (uint32_t)whole.size(), whole.data()));
    EXPECT_EQ(whole, d.stream);
    // Cached reads give the same bytes, across the window's edges too.
    for (uint32_t o : {0u, 190u, 199u, 200u, 1000u, 150u}) {
      uint8_t b[30];
      ASSERT_TRUE(ReadStreamCached(o, sizeof b, b));
      EXPECT_EQ(0, std::memcmp(b, &d.stream[o], sizeof b)) << o;
    }
  }
}

TEST_F(MacroTest, AFatEntryOfZeroMeansTheNextSector) {
  WordDocumentSpec spec;
  spec.minSize = 20000;
  WordDocument d = MakeWordDocument(spec);
  for (uint32_t s : d.storage.chains[0])
    if (s != d.storage.chains[0].back()) SetFatEntry(&d.storage, s, 0);
  OpenedFile f(m, d.storage.file);
  ASSERT_TRUE(f.ok());
  Bytes whole(d.stream.size());
  ASSERT_TRUE(ReadStream(0, (uint32_t)whole.size(), whole.data()));
  EXPECT_EQ(whole, d.stream);
}

TEST_F(MacroTest, WritesGoWhereReadsComeFromAndTheJournalUndoesThem) {
  WordDocumentSpec spec;
  spec.minSize = 9000;
  CompoundOptions scattered;
  scattered.scatter = true;
  WordDocument d = MakeWordDocument(spec, scattered);
  Bytes before = d.storage.file;
  {
    OpenedFile f(m, d.storage.file);
    ASSERT_TRUE(f.ok());
  }
  FileHandle h = PlatOpenFile("C:\\DOCS\\R.DOC", kAccessReadWrite);
  ASSERT_NE(h, kNoFile);
  ASSERT_TRUE(OpenCompoundFile(h, (int64_t)before.size()));
  BeginStreamJournal();
  Bytes mark(700, 0xAB);
  ASSERT_TRUE(WriteStream(1000, (uint32_t)mark.size(), mark.data()));   // across two sectors
  ASSERT_TRUE(WriteStream(5000, 100, nullptr));
  uint8_t back[700];
  ASSERT_TRUE(ReadStreamCached(1000, 150, back));
  EXPECT_EQ(back[0], 0xAB);
  ASSERT_TRUE(ReadStream(1000, 700, back));
  EXPECT_EQ(Bytes(back, back + 700), mark);
  ASSERT_TRUE(UndoStreamWrites());
  EndStreamJournal();
  ReleaseCompoundFile();
  PlatCloseFile(h);
  EXPECT_EQ(m.Read("C:\\DOCS\\R.DOC"), before);
}

TEST_F(MacroTest, DamagedChainsEndInAFailedReadNotAHang) {
  // A document whose command table lies deep in its stream; its chain is
  // broken in the ways a hostile file can break it. Each scan must end,
  // find nothing and change nothing.
  WordDocumentSpec spec;
  spec.macros = VirusMacros(kByName);
  spec.tableAt = 200000;
  WordDocument d = MakeWordDocument(spec);
  const std::vector<uint32_t>& chain = d.storage.chains[0];
  uint32_t mid = chain[chain.size() / 2];
  uint64_t size = d.storage.file.size();
  struct Case {
    const char* what;
    uint32_t sector;
    uint32_t value;
  } const cases[] = {
      {"a sector that points to itself", mid, mid},
      {"a loop back to the chain's start", mid, chain[0]},
      {"a sector number beyond the file", mid, (uint32_t)size + 5},
      {"a sector number inside the size but past the last sector", mid, (uint32_t)(size / 512) + 3},
      {"a free sector in the chain", mid, 0xFFFFFFFF},
      {"an early end of the chain", mid, 0xFFFFFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompoundFile cf = d.storage;
    SetFatEntry(&cf, c.sector, c.value);
    Scan("BROKEN.DOC", cf.file);
    EXPECT_EQ(Read("BROKEN.DOC"), cf.file);
    EXPECT_FALSE(Verdict().infected);
    EXPECT_TRUE(Verdict().documentFile);
  }
  // The header's FAT sector list and the mini-FAT: a sector past the file.
  ASSERT_GE(d.storage.fatSectors.size(), 2u);
  Bytes bad = d.storage.file;
  PutU32(&bad[76 + 4], (uint32_t)size + 1);
  Scan("BROKEN.DOC", bad);
  EXPECT_EQ(Read("BROKEN.DOC"), bad);
  EXPECT_FALSE(Verdict().infected);
  WordDocumentSpec small;
  small.macros = VirusMacros(kByName);
  WordDocument s = MakeWordDocument(small);
  ASSERT_TRUE(s.storage.mini[0]);
  CompoundFile looped = s.storage;
  uint8_t* miniFat = &looped.file[(looped.miniFatSector + 1) * 512];
  uint32_t last = s.storage.chains[0].back();
  PutU32(miniFat + 4 * last, s.storage.chains[0][0]);   // the mini chain loops
  PutU32(miniFat + 4 * s.storage.chains[0][2], s.storage.chains[0][2]);
  Scan("LOOP.DOC", looped.file);
  EXPECT_EQ(Read("LOOP.DOC"), looped.file);
  EXPECT_EQ(Counters().infected, 0);
}

TEST_F(MacroTest, HostileFilesNeverCrashAndOnlyCleanedFilesChange) {
  // Truncations and random damage of an infected document; under the
  // sanitizers any read outside a buffer fails the test.
  WordDocumentSpec spec;
  spec.macros = Join(VirusMacros(kByName), OwnMacros());
  WordDocument d = MakeWordDocument(spec);
  std::mt19937 rng(11);
  for (int i = 0; i < 160; i++) {
    Bytes f = d.storage.file;
    if (i % 4 == 0) {
      f.resize(rng() % f.size());
    } else {
      for (int k = 0; k < 1 + i % 6; k++) {
        // Aim at the header, the directory and the stream's tables.
        size_t at = k % 2 ? rng() % 1024 : rng() % f.size();
        f[at] = (uint8_t)rng();
      }
    }
    Scan("FUZZ.DOC", f);
    Bytes after = Read("FUZZ.DOC");
    if (!Verdict().curedAny) {
      EXPECT_EQ(after, f) << i;
    }
    EXPECT_EQ(after.size(), f.size());
  }
}

// ---------------------------------------------------------------------------
// Detection and removal

TEST_F(MacroTest, DocumentsAreCleanedAsTheirMacrosRequire) {
  struct Case {
    const char* what;
    const char* name;                      // file name (".DOT" keeps the template bit)
    std::vector<WordMacro> macros;
    std::vector<size_t> erased;            // macros whose bytes are erased
    bool tableDisabled;                    // the table's first byte becomes 40
    const char* virus;                     // nullptr: not infected
    bool templateBit = true;               // the document is marked a template
  };
  std::vector<WordMacro> questionMarks = VirusMacros(kByName);
  questionMarks[0].name = std::string(questionMarks[0].name.size(), '?');
  questionMarks[1].name = std::string(questionMarks[1].name.size() + 2, '?');
  std::vector<WordMacro> renamed = VirusMacros(kByName);
  renamed[0].name = "Renamed1";
  renamed[1].name = "Renamed2";
  std::vector<WordMacro> textless = Join({WordMacro{}}, VirusMacros(kByName));
  textless[0].name = "NoText";
  std::vector<WordMacro> textlessLast = Join(VirusMacros(kByName), {WordMacro{}});
  textlessLast[2].name = "NoText";
  std::vector<WordMacro> patternless = VirusMacros(kByName);
  patternless[0].text[0] ^= 1;
  patternless[1].text[0] ^= 1;
  std::vector<WordMacro> blankAt31 = Join(VirusMacros(kByText), {OwnMacros()[0]});
  blankAt31[2].text[31] = ' ';             // read as a name, it is blank
  std::vector<WordMacro> lengthOnly = OwnMacros();
  lengthOnly[0].text.resize(120, 'x');     // the identifier's length, not its text
  const Case cases[] = {
      {"no macros", "PLAIN.DOC", {}, {}, false, nullptr},
      {"own macros only", "OWN.DOC", OwnMacros(), {}, false, nullptr},
      {"a macro of the identifier's length without the pattern", "LEN.DOC", lengthOnly, {}, false, nullptr},
      {"macros that lost the pattern", "NOPAT.DOC", patternless, {}, false, nullptr},
      {"the virus's macros only", "VIRUS.DOC", VirusMacros(kByName), {0, 1}, true, "Test.ByName"},
      {"the virus's and the document's own macros", "MIXED.DOC", Join(OwnMacros(), VirusMacros(kByName)),
       {2, 3}, false, "Test.ByName"},
      {"told by text, alone", "TEXT.DOC", VirusMacros(kByText), {0, 1}, true, "Test.ByText"},
      {"told by text, with the document's own", "TEXTMIX.DOC", Join(VirusMacros(kByText), OwnMacros()),
       {0, 1}, false, "Test.ByText"},
      {"told by text: a macro whose name there is blank goes too", "BLANK.DOC", blankAt31, {0, 1, 2}, true,
       "Test.ByText"},
      {"names shown as question marks", "QUEST.DOC", questionMarks, {0, 1}, true, "Test.ByName"},
      {"no macro told by name: the table is disabled", "RENAMED.DOC", renamed, {}, true, "Test.ByName"},
      {"a template keeps its template bit", "NORMAL.DOT", VirusMacros(kByName), {0, 1}, true, "Test.ByName"},
      {"an entry without text counts as removed", "NOTEXT.DOC", textless, {1, 2}, true, "Test.ByName"},
      {"an entry without text after the last with text", "NOTEXT2.DOC", textlessLast, {0, 1}, false,
       "Test.ByName"},
      {"a plain document, not a template", "PLAINV.DOC", VirusMacros(kByName), {0, 1}, true, "Test.ByName",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WordDocumentSpec spec;
    spec.templateBit = c.templateBit;
    spec.macros = c.macros;
    WordDocument d = MakeWordDocument(spec);
    std::vector<Edit> edits;
    for (size_t i : c.erased) {
      std::vector<Edit> e = Erased(d, spec, i);
      edits.insert(edits.end(), e.begin(), e.end());
    }
    bool isTemplate = std::strstr(c.name, ".DOT") != nullptr;
    if (c.tableDisabled) {
      edits.push_back(TableDisabled(d));
      if (!isTemplate) edits.push_back(TemplateCleared(d));
    }
    Counters() = ScanCounters{};
    ClearLog();
    Scan(c.name, d.storage.file);
    EXPECT_EQ(Read(c.name), c.virus ? Apply(d, edits) : d.storage.file);
    EXPECT_TRUE(Verdict().documentFile);
    EXPECT_FALSE(Verdict().notClean);
    EXPECT_EQ(Counters().infected, c.virus ? 1 : 0);
    EXPECT_EQ(Counters().cleaned, c.virus ? 1 : 0);
    if (c.virus) {
      EXPECT_STREQ(Verdict().virusName, c.virus);
      EXPECT_STREQ(MacroVirusName(), c.virus);
      std::string log = Log();
      EXPECT_NE(log.find(std::string("File   : C:\\DOCS\\") + c.name + "\r\r\nVirus  : " + c.virus +
                         "\r\r\nStatus : Infection\r\r\nResult : File is cleaned."),
                std::string::npos)
          << log;
      ASSERT_FALSE(StatusOutbox().empty());
      EXPECT_STREQ(StatusOutbox().back().lastVirus, c.virus);
      // The cleaned document is scanned again: nothing is left to find.
      Bytes cleaned = Read(c.name);
      Counters() = ScanCounters{};
      Scan(c.name, cleaned);
      EXPECT_EQ(Counters().infected, 0);
      EXPECT_EQ(Read(c.name), cleaned);
    } else {
      EXPECT_EQ(Log(), "");   // not even the signature that every compound file carries
    }
  }
}

TEST_F(MacroTest, DocumentsLargeAndSmall) {
  // The virus in a mini stream document (its mini sectors scattered) and
  // in a large one whose table lies past many chain shortcuts.
  struct Case {
    const char* what;
    uint32_t tableAt;
    bool scatter;
  } const cases[] = {{"mini stream", 0, true}, {"large, contiguous", 300000, false},
                     {"large, scattered", 300000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WordDocumentSpec spec;
    spec.macros = Join(VirusMacros(kByText), OwnMacros());
    spec.tableAt = c.tableAt;
    CompoundOptions options;
    options.scatter = c.scatter;
    WordDocument d = MakeWordDocument(spec, options);
    ASSERT_EQ(d.storage.mini[0], c.tableAt == 0);
    std::vector<Edit> edits = Erased(d, spec, 0);
    std::vector<Edit> more = Erased(d, spec, 1);
    edits.insert(edits.end(), more.begin(), more.end());
    Scan("SIZE.DOC", d.storage.file);
    EXPECT_EQ(Read("SIZE.DOC"), Apply(d, edits));
    EXPECT_STREQ(Verdict().virusName, "Test.ByText");
  }
}

TEST_F(MacroTest, TheEntryLimit) {
  // 4,000 macros are examined, 4,001 are not: the virus's macro is last.
  for (int count : {4000, 4001}) {
    SCOPED_TRACE(count);
    WordDocumentSpec spec;
    spec.otherRecords = false;
    for (int i = 0; i < count - 1; i++) {
      WordMacro own;
      own.listed = false;
      own.length = 7;
      spec.macros.push_back(own);
    }
    spec.macros.push_back(VirusMacros(kByName)[0]);
    WordDocument d = MakeWordDocument(spec);
    Counters() = ScanCounters{};
    Scan("MANY.DOC", d.storage.file);
    EXPECT_EQ(Counters().infected, count == 4000 ? 1 : 0);
    if (count == 4001) {
      EXPECT_EQ(Read("MANY.DOC"), d.storage.file);
    }
  }
}

TEST_F(MacroTest, FilesThatAreNotWordDocuments) {
  struct Case {
    const char* what;
    Bytes file;
    bool document;     // carries the compound file signature
  };
  WordDocumentSpec spec;
  spec.macros = VirusMacros(kByName);
  WordDocument d = MakeWordDocument(spec);
  // A compound file with the same stream under another name, and one with
  // the WordDocument entry fifth in the directory.
  CompoundFile other = WriteCompoundFile({{"Workbook", d.stream}, {"\1CompObj", Bytes(100, 1)}});
  CompoundFile fifth = WriteCompoundFile(
      {{"A", Bytes(100, 1)}, {"B", Bytes(100, 2)}, {"C", Bytes(100, 3)}, {"D", Bytes(100, 4)},
       {"WordDocument", d.stream}});
  Bytes wrongIdent = d.storage.file;
  wrongIdent[(size_t)CompoundStreamOffset(d.storage, 0, 0)] = 0xEC;   // a Word 97 document
  Bytes noMarker = d.storage.file;
  noMarker[(size_t)CompoundStreamOffset(d.storage, 0, d.tableAt)] = 0x40;
  Bytes text(600, 'a');
  const Case cases[] = {
      {"another compound file", other.file, true},
      {"the stream fifth in the directory", fifth.file, true},
      {"another Word version", wrongIdent, true},
      {"a disabled table", noMarker, true},
      {"a text file", text, false},
      {"the signature and nothing of a compound file", Concat(Bytes(kCompoundSignature, kCompoundSignature + 8), Bytes(12, 0)), true},
      {"the signature in a file shorter than 20 bytes", Bytes(kCompoundSignature, kCompoundSignature + 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Counters() = ScanCounters{};
    Scan("X.DOC", c.file);
    EXPECT_EQ(Read("X.DOC"), c.file);
    EXPECT_EQ(Verdict().documentFile, c.document);
    EXPECT_EQ(Counters().infected, 0);
  }
}

TEST_F(MacroTest, AProgramStillGetsItsSignaturePass) {
  // The macro check comes first for every file, and says nothing of a
  // program: the signature is found as before.
  Bytes com = Concat(Hex("D0 CF 11 E0 A1 B1 C3"), MakeComHost("x", 100));
  Scan("P.COM", com);
  EXPECT_FALSE(Verdict().documentFile);
  EXPECT_EQ(Counters().infected, 1);
  EXPECT_STREQ(Verdict().virusName, "Test.CompoundSig");
}

TEST_F(MacroTest, NoNameMatchedIsDecidedForEachDocument) {
  // The first document's macros are told by name; the second's are not,
  // and its table is disabled all the same.
  WordDocumentSpec first;
  first.macros = Join(OwnMacros(), VirusMacros(kByName));
  Scan("ONE.DOC", MakeWordDocument(first).storage.file);
  WordDocumentSpec second;
  second.macros = VirusMacros(kByName);
  second.macros[0].name = "Other1";
  second.macros[1].name = "Other2";
  WordDocument d = MakeWordDocument(second);
  Scan("TWO.DOC", d.storage.file);
  EXPECT_EQ(Read("TWO.DOC"), Apply(d, {TableDisabled(d)}));
}

TEST_F(MacroTest, ARemovalThatFailsLeavesTheDocumentAsItWas) {
  // Every write of the removal is made to fail in turn; each time the
  // document must come back byte for byte and be reported as a
  // vaccination error. Then one that succeeds.
  WordDocumentSpec spec;
  spec.templateBit = true;
  spec.macros = Join(VirusMacros(kByName), OwnMacros());
  spec.macros[3].name = "?";   // a one-letter name does not match through '?'
  WordDocument d = MakeWordDocument(spec);
  std::vector<Edit> edits = Erased(d, spec, 0);
  std::vector<Edit> more = Erased(d, spec, 1);
  edits.insert(edits.end(), more.begin(), more.end());
  Bytes cured = Apply(d, edits);
  gConfig.generateReport = 0;   // the removal's writes are the only ones
  int failures = 0;
  for (int skip = 0; skip < 40; skip++) {
    ClearStatusOutbox();
    FaultArm(kFaultWrite, skip, 1);
    Scan("W.DOC", d.storage.file);
    FaultReset();
    Bytes after = Read("W.DOC");
    if (after == cured) break;
    failures++;
    EXPECT_EQ(after, d.storage.file) << skip;
    EXPECT_TRUE(Verdict().notClean) << skip;
    ASSERT_FALSE(StatusOutbox().empty());
    EXPECT_STREQ(StatusOutbox().back().currentAction, "Vaccination Error : File is corrupt.");
  }
  EXPECT_GE(failures, 8);   // two names, two entries of two fields, two texts
  EXPECT_EQ(Read("W.DOC"), cured);
}

// A removal whose undo fails too (the failing write, then both attempts to
// put back each change, the failed one included): the document comes back
// from the copy taken before the removal, never half erased.
TEST_F(MacroTest, ARemovalWhoseUndoFailsIsPutBackFromTheCopy) {
  WordDocumentSpec spec;
  spec.macros = Join(VirusMacros(kByName), OwnMacros());
  WordDocument d = MakeWordDocument(spec);
  gConfig.generateReport = 0;
  int failures = 0;
  for (int skip = 1; skip < 40; skip++) {
    const int count = 2 * skip + 3;
    FaultArm(kFaultWrite, skip, count);
    Scan("U.DOC", d.storage.file);
    bool hit = FaultPending(kFaultWrite) < count;
    FaultReset();
    if (!hit) break;
    failures++;
    EXPECT_EQ(Read("U.DOC"), d.storage.file) << skip;
    EXPECT_TRUE(Verdict().notClean) << skip;
  }
  EXPECT_GE(failures, 4);
}

TEST_F(MacroTest, FailuresBeforeAnyChange) {
  WordDocumentSpec spec;
  spec.macros = VirusMacros(kByName);
  WordDocument d = MakeWordDocument(spec);
  // The reopen for writing fails: a vaccination error, nothing changed.
  FaultArm(kFaultOpen, 1, 1, "R2.DOC");
  Scan("R2.DOC", d.storage.file);
  FaultReset();
  EXPECT_EQ(Read("R2.DOC"), d.storage.file);
  EXPECT_TRUE(Verdict().infected);
  EXPECT_TRUE(Verdict().notClean);
  EXPECT_NE(Log().find("Result : Vaccination error."), std::string::npos);
  // A virus of a kind this scanner cannot remove.
  WordDocumentSpec odd;
  std::vector<WordMacro> oddMacros;
  CtlMacroRecord asByName = kOddKind;
  asByName.kind = 50;
  ASSERT_TRUE(MacroVirusMacros(asByName, &oddMacros));
  odd.macros = oddMacros;
  WordDocument o = MakeWordDocument(odd);
  Scan("ODD.DOC", o.storage.file);
  EXPECT_EQ(Read("ODD.DOC"), o.storage.file);
  EXPECT_STREQ(Verdict().virusName, "Test.OddKind");
  EXPECT_TRUE(Verdict().notClean);
  // The buffers cannot be had: nothing is found.
  Counters() = ScanCounters{};
  FaultArm(kFaultAlloc, 0, 100);
  Scan("MEM.DOC", d.storage.file);
  FaultReset();
  EXPECT_EQ(Counters().infected, 0);
  EXPECT_EQ(Read("MEM.DOC"), d.storage.file);
  // Without curing the detection is reported and the file left alone.
  SetCureEnabled(false);
  Counters() = ScanCounters{};
  Scan("NC.DOC", d.storage.file);
  SetCureEnabled(true);
  EXPECT_EQ(Read("NC.DOC"), d.storage.file);
  EXPECT_EQ(Counters().infected, 1);
  EXPECT_TRUE(Verdict().notClean);
}

TEST_F(MacroTest, TheMatchedMacroStayingDisablesTheTable) {
  // A document macro without a names-list entry has an empty name, which
  // counts as told by name; if the virus's own macros cannot be told by
  // name, the removal must still not leave the virus behind: the table is
  // disabled.
  WordDocumentSpec spec;
  spec.macros = VirusMacros(kByName);
  spec.macros[0].name = "Other1";
  spec.macros[1].name = "Other2";
  WordMacro unnamed = OwnMacros()[0];
  unnamed.listed = false;
  spec.macros.push_back(unnamed);
  WordDocument d = MakeWordDocument(spec);
  Scan("UN.DOC", d.storage.file);
  EXPECT_EQ(Read("UN.DOC"), Apply(d, {TableDisabled(d)}));
  EXPECT_FALSE(Verdict().notClean);
}

TEST_F(MacroTest, KvscanCleansTheDocumentSamplesOfTheShippedDatabase) {
  // samplegen writes a document for each test macro virus; kvscan names
  // the virus and cleans it, and a second scan finds nothing.
  std::string bin = KORVANE_BIN_DIR;
  std::string tree = m.root() + "/samples";
  ASSERT_EQ(RunCommand(bin + "/samplegen " + tree).status, 0);
  std::ifstream manifest(tree + "/SAMPLES.TXT");
  std::vector<std::string> cured;
  for (std::string line; std::getline(manifest, line);) {
    if (line.rfind("DOC/", 0) != 0) continue;
    size_t tab = line.find('\t');
    std::string virus = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
    cured.push_back("{\"event\":\"cured\",\"path\":\"" + tree + "/" + line.substr(0, tab) +
                    "\",\"file\":\"A:\\\\" + line.substr(4, tab - 4) + "\",\"virus\":\"" + virus + "\"");
  }
  ASSERT_EQ(cured.size(), 2u);
  std::string scan = bin + "/kvscan --machine " + m.root() + " --report " + m.root() + "/SCAN.LOG --json " +
                     tree + "/DOC " + tree + "/CLEAN/LETTER.DOC";
  CommandResult first = RunCommand(scan);
  EXPECT_EQ(first.status, 1) << first.out;
  for (const std::string& c : cured) EXPECT_NE(first.out.find(c), std::string::npos) << c << "\n" << first.out;
  CommandResult second = RunCommand(scan);
  EXPECT_EQ(second.status, 0) << second.out;
}

// ---------------------------------------------------------------------------
// A real document

// Runs LibreOffice's text export on a document; the text, or "" when the
// conversion failed.
std::string LibreOfficeText(const std::string& dir, const std::string& doc) {
  std::string profile = dir + "/lo-profile";
  std::string cmd = "cd '" + dir + "' && HOME='" + dir + "' timeout 180 soffice --headless --norestore "
                    "-env:UserInstallation=file://" + profile + " --convert-to txt:Text --outdir '" + dir +
                    "/out' '" + doc + "' 2>&1";
  CommandResult r = RunCommand(cmd);
  std::string base = doc.substr(0, doc.rfind('.'));
  std::ifstream in(dir + "/out/" + base + ".txt", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) ADD_FAILURE() << r.out;
  return text;
}

TEST_F(MacroTest, LibreOfficeReadsTheDocumentBeforeAndAfterCleaning) {
  if (RunCommand("command -v soffice >/dev/null 2>&1").status != 0)
    GTEST_SKIP() << "LibreOffice (soffice) is not installed; scripts/deps.sh test installs it";
  ASSERT_TRUE(PlatSetCurrentDirectory("C:\\"));   // the shell starts in a directory that exists
  const std::string words = "Korvane reads this Word 6 document before and after its macros go.";
  WordDocumentSpec plain;
  plain.text = words + "\r";
  plain.commandTable = false;
  WordDocument clean = MakeWordDocument(plain);
  std::string dir = m.root() + "/lo";
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir + "/plain.doc", std::ios::binary)
        .write((const char*)clean.storage.file.data(), (std::streamsize)clean.storage.file.size());
  }
  ASSERT_EQ(LibreOfficeText(dir, "plain.doc"), words);

  // The same document with a command table and the test virus's macros
  // injected into its stream, marked a template as such viruses save it.
  WordDocumentSpec infected = plain;
  infected.commandTable = true;
  infected.templateBit = true;
  infected.macros = VirusMacros(kByName);
  WordDocument d = MakeWordDocument(infected);
  Scan("LETTER.DOC", d.storage.file);
  ASSERT_STREQ(Verdict().virusName, "Test.ByName");
  Bytes cleaned = Read("LETTER.DOC");
  ASSERT_NE(cleaned, d.storage.file);
  {
    std::ofstream(dir + "/letter.doc", std::ios::binary)
        .write((const char*)cleaned.data(), (std::streamsize)cleaned.size());
  }
  EXPECT_EQ(LibreOfficeText(dir, "letter.doc"), words);
}

}  // namespace
