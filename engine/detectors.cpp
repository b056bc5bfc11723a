// The special detectors' framework and table: see detectors.h.
//
// Reads. Every program meets every detector, so the detectors read the
// file through two copies that a pass takes once: the bytes from the entry
// point on (where decryption loops sit and most searches run) and the last
// bytes of the file (where appended virus bodies sit). Both, and any read
// that neither copy holds, are read at their position without disturbing
// the file layer's buffer, which keeps holding the program's start for the
// searches and the signature pass. The instruction searches from the entry
// point are answered by a walk through its instructions, taken once as far
// as they need, the way FindInstruction walks them; so are the searches
// from later on that the walk shows cannot succeed.
//
// Cures. ConfirmDetection closes the scanned file and opens it again in the
// vaccine executor's cleaning context; the detectors then write through
// CleanWrite and CleanSetLength, whose undo copy lets FinishCleaning put a
// failed cure's file back as it was.
//
// State: gDet below, the view of the file of the current pass and the
// state of its cure. Service thread only.
#include "engine/detectors.h"

#include <cstring>

#include "cure/macro.h"
#include "cure/vaccine.h"
#include "engine/decoder.h"
#include "engine/file_scanner.h"
#include "engine/target_file.h"
#include "platform/files.h"

// Bytes kept from the entry point: enough for the longest chain of
// searches a detector runs from there (five searches of 100 bytes).
constexpr int32_t kEntryView = kMaxReach;
// Bytes kept from the end of a non-MZ program: the farthest fixed distance
// from the end that a detector reads there is 3,551 bytes (SysLock3551.E),
// and five detectors read between it and the end. In an MZ program only
// NoFrills.Dudley reads there as a rule (32 bytes), and Natas.4744 and
// Predator2448 when the program passes their first tests: those few bytes
// are read where they lie, which costs less than copying the end.
constexpr int32_t kTailView = 3584;

// The instructions from the entry point as FindInstruction walks them with
// jumpMode on: at most one per byte of its 100-byte window.
struct WalkStep {
  uint16_t at;                   // offset from the entry point
  uint8_t b0, b1;                // its first two bytes
};

enum CureState : uint8_t {
  kCureNone,        // no detection confirmed in this pass
  kCureOpen,        // the file is open for cleaning
  kCureNotOpen,     // the reopen failed, or the file changed since the scan
  kCureOff,         // curing is off: the detection is only recorded
};

static struct {
  const TargetFile* scanner;     // the scanner's file and layout (fixed records)
  const ProgramLayout* layout;
  ScannedProgram program;        // the program of this pass
  FileHandle handle = kNoFile;   // the scanning handle the copies come from
  int32_t headHeld;              // bytes in head
  uint8_t head[8];               // the file's first bytes
  int32_t startJump;             // non-MZ: target of the jump at offset 0, or -1
  int32_t entryStart;            // file offset of atEntry[0]
  int32_t entryHeld;             // bytes in atEntry
  uint8_t atEntry[kEntryView];   // the file's bytes from the entry point
  int32_t tailStart = -1;        // file offset of tail[0]; -1 not taken, -2 failed
  int32_t tailHeld;              // bytes in tail
  uint8_t tail[kTailView];       // the last bytes of the file
  CureState cure;                // the cure of this pass
  int64_t cutTo = -1;            // the length the cure leaves; -1 not set
  bool walked;                   // the walk below is started
  bool walkDone;                 // ... and has come to its end
  bool walkClosed;               // a walk from any of its steps ends where it ends
  bool walkAtEnd;                // the walk's bytes run to the end of the file
  int32_t walkNext;              // offset of its next instruction
  int32_t walkGot;               // bytes FindInstruction would have read
  int walkSteps;                 // steps in walk
  WalkStep walk[kFindWindow];    // FindInstruction's walk from the entry point
} gDet;

static void EnsureView();

const ScannedProgram& Program() {
  EnsureView();
  return gDet.program;
}

static FileHandle ScanHandle() { return gDet.scanner->handle; }

// Reads n bytes at pos straight from the scanning handle.
static bool ReadFromFile(int64_t pos, void* buf, uint32_t n) {
  FileHandle h = ScanHandle();
  return h != kNoFile && PlatReadFileAt(h, pos, buf, n) == (int32_t)n;
}



void BeginDetectorPass() {
  gDet.scanner = ScannerFile();
  gDet.layout = Layout();
  const ProgramLayout* L = gDet.layout;
  ScannedProgram& p = gDet.program;
  p.length = L->fileLength;
  p.entry = L->entryOffset;
  p.mz = L->isMZ;
  p.ip = p.cs = p.ss = p.sp = 0;
  if (p.mz) {
    const uint8_t* h = MzHeaderCopy();
    p.ip = MzWord(h, kMzIP);
    p.cs = MzWord(h, kMzCS);
    p.ss = MzWord(h, kMzSS);
    p.sp = MzWord(h, kMzSP);
  }
  gDet.handle = ScanHandle();
  gDet.tailStart = -1;
  gDet.tailHeld = 0;
  gDet.cure = kCureNone;
  gDet.cutTo = -1;
  gDet.walked = false;
  gDet.entryStart = p.entry;
  gDet.entryHeld = 0;
  if (p.entry >= 0 && p.entry < p.length) {
    int32_t n = p.length - p.entry < kEntryView ? p.length - p.entry : kEntryView;
    if (ReadFromFile(p.entry, gDet.atEntry, (uint32_t)n)) gDet.entryHeld = n;
  }
  // The first bytes: in hand as the MZ header, or as the bytes from an
  // entry point at offset 0.
  gDet.headHeld = 0;
  int32_t n = p.length < (int32_t)sizeof gDet.head ? p.length : (int32_t)sizeof gDet.head;
  if (p.mz && n == (int32_t)sizeof gDet.head) {
    std::memcpy(gDet.head, MzHeaderCopy(), sizeof gDet.head);
    gDet.headHeld = n;
  } else if (gDet.entryStart == 0 && gDet.entryHeld >= n && n > 0) {
    std::memcpy(gDet.head, gDet.atEntry, (size_t)n);
    gDet.headHeld = n;
  } else if (n > 0 && ReadFromFile(0, gDet.head, (uint32_t)n)) {
    gDet.headHeld = n;
  }
  // The jump at offset 0, taken as the scanner follows branches.
  gDet.startJump = -1;
  uint8_t op = gDet.headHeld > 0 ? gDet.head[0] : 0;
  if (!p.mz && gDet.headHeld >= (op == 0xE9 ? 3 : 2) && (op == 0xE9 || op == 0xEB)) {
    int32_t t = RelativeBranchTarget(0, gDet.head, false, L->moduleBase);
    gDet.startJump = t == kNotBranch ? -1 : t;
  }
}

// The view belongs to the file of the pass: the first detector of the
// table starts it for each pass; a detector called on another file, or
// before any pass, starts a new one. Every detector asks for Program()
// before it reads.
static void EnsureView() {
  const ProgramLayout* L = gDet.layout;
  if (!L || gDet.handle != gDet.scanner->handle || gDet.program.entry != L->entryOffset) BeginDetectorPass();
}

static void TakeTail() {
  int32_t length = gDet.program.length;
  int32_t start = length > kTailView ? length - kTailView : 0;
  gDet.tailStart = -2;
  if (ReadFromFile(start, gDet.tail, (uint32_t)(length - start))) {
    gDet.tailStart = start;
    gDet.tailHeld = length - start;
  }
}

// The copy that holds [pos, pos + n), or null.
static const uint8_t* Held(int64_t pos, int64_t n) {
  if (pos >= gDet.entryStart && pos + n <= (int64_t)gDet.entryStart + gDet.entryHeld)
    return gDet.atEntry + (pos - gDet.entryStart);
  if (gDet.tailStart == -1 && !gDet.program.mz && pos >= (int64_t)gDet.program.length - kTailView) TakeTail();
  if (gDet.tailStart >= 0 && pos >= gDet.tailStart && pos + n <= (int64_t)gDet.tailStart + gDet.tailHeld)
    return gDet.tail + (pos - gDet.tailStart);
  return nullptr;
}

bool InsideFile(int64_t pos, int64_t n) {
  return pos >= 0 && n >= 0 && pos <= (int64_t)gDet.program.length - n;
}

bool ReadScanned(int64_t pos, void* buf, uint32_t n) {
  // Most reads fall in the bytes from the entry point or the first bytes.
  if (pos >= gDet.entryStart && pos + n <= (int64_t)gDet.entryStart + gDet.entryHeld) {
    std::memcpy(buf, gDet.atEntry + (pos - gDet.entryStart), n);
    return true;
  }
  if (pos >= 0 && pos + n <= gDet.headHeld) {
    std::memcpy(buf, gDet.head + pos, n);
    return true;
  }
  if (!InsideFile(pos, n)) return false;
  if (n == 0) return true;
  if (const uint8_t* held = Held(pos, n)) {
    std::memcpy(buf, held, n);
    return true;
  }
  return ReadFromFile(pos, buf, n);
}

int ScannedByte(int64_t pos) {
  uint8_t b;
  return ReadScanned(pos, &b, 1) ? b : -1;
}

bool ScannedWord(int64_t pos, uint16_t* out) {
  uint8_t b[2];
  if (!ReadScanned(pos, b, 2)) return false;
  *out = GetU16(b);
  return true;
}

bool FileBytes(int64_t from, int32_t reach, uint8_t* buf, const uint8_t** p, int32_t* n) {
  if (from < 0 || reach > kMaxReach) return false;
  int64_t end = from + reach;
  if (end > gDet.program.length) end = gDet.program.length;
  if (from >= end) {
    *p = buf;
    *n = 0;
    return true;
  }
  *n = (int32_t)(end - from);
  if (const uint8_t* held = Held(from, *n)) {
    *p = held;
    return true;
  }
  if (!ReadFromFile(from, buf, (uint32_t)*n)) return false;
  *p = buf;
  return true;
}

bool BytePresent(int64_t from, int32_t reach, uint8_t a) {
  if (from == gDet.entryStart && reach <= gDet.entryHeld)
    return std::memchr(gDet.atEntry, a, (size_t)reach) != nullptr;
  uint8_t buf[kEntryView];
  if (reach > kEntryView) return true;
  const uint8_t* p;
  int32_t n;
  if (!FileBytes(from, reach, buf, &p, &n)) return true;
  return n > 0 && std::memchr(p, a, (size_t)n) != nullptr;
}

bool PairPresent(int64_t from, int32_t reach, uint8_t a, uint8_t lo, uint8_t hi) {
  uint8_t buf[kEntryView];
  if (reach >= kEntryView) return true;
  const uint8_t* p;
  int32_t n;
  // One byte more, for the second byte of a pair that starts at the end.
  if (!FileBytes(from, reach + 1, buf, &p, &n)) return true;
  for (int32_t i = 0; i + 1 < n; i++) {
    const uint8_t* q = (const uint8_t*)std::memchr(p + i, a, (size_t)(n - 1 - i));
    if (!q) return false;
    i = (int32_t)(q - p);
    if (q[1] >= lo && q[1] <= hi) return true;
  }
  return false;
}

// FindInstruction's walk from the entry point, taken from atEntry as far
// as the questions about it need: the same window, the same stop at the
// first jump and at an instruction that runs past the bytes read.
static void StartWalk() {
  gDet.walked = true;
  gDet.walkSteps = 0;
  gDet.walkNext = 0;
  gDet.walkClosed = false;
  int64_t left = (int64_t)gDet.program.length - gDet.entryStart;
  int32_t read = kFindWindow + kMaxInstructionLength - 1;
  gDet.walkGot = left < read ? (int32_t)left : read;
  gDet.walkAtEnd = gDet.walkGot < read;
  // Without all the bytes the search would read, the walk says nothing.
  gDet.walkDone = gDet.walkGot <= 0 || gDet.entryHeld < gDet.walkGot;
}

// Takes the walk's next instruction; false when the walk has ended.
static bool WalkOn() {
  if (gDet.walkDone) return false;
  int32_t got = gDet.walkGot, i = gDet.walkNext;
  int32_t window = got < kFindWindow ? got : kFindWindow;
  const uint8_t* b = gDet.atEntry;
  gDet.walkDone = true;
  if (i >= window) {
    // The end of the window closes the walk only where the file ends.
    gDet.walkClosed = gDet.walkAtEnd && window == got;
    return false;
  }
  if (b[i] == 0xE9 || b[i] == 0xEB) {
    gDet.walkClosed = true;
    return false;
  }
  int32_t length = InstructionLength(b + i, (size_t)(got - i));
  if (i + length > got) {
    gDet.walkClosed = gDet.walkAtEnd;
    return false;
  }
  gDet.walk[gDet.walkSteps++] = {(uint16_t)i, b[i], i + 1 < got ? b[i + 1] : (uint8_t)0};
  gDet.walkNext = i + length;
  gDet.walkDone = false;
  return true;
}

// What FindInstruction takes for an instruction of each kind.
static bool KindMatches(int kind, const WalkStep& s) {
  switch (kind) {
    case 1: return false;   // jumps end a walk with jumpMode on
    case 2: return s.b0 >= 0xB8 && s.b0 <= 0xBF;
    case 3: return s.b0 == 0x81 && s.b1 >= 0xC0 && s.b1 <= 0xC7;
    case 4: return s.b0 == 0x30 && s.b1 == 0x97;
    default: return kind >= 0 && kind <= 0xFF && s.b0 == kind;
  }
}

// What the walk knows of a search with jumpMode on from pos.
enum WalkAnswer { kWalkUnknown, kWalkNone, kWalkFound };

// FindInstruction's answer for an instruction found at step j of the walk.
static void WalkResult(int j, int kind, int32_t* result, int32_t* value) {
  const WalkStep& s = gDet.walk[j];
  const uint8_t* b = gDet.atEntry + s.at;
  *result = gDet.entryStart + s.at;
  if (kind == 2) *value = GetU16(b + 1);
  if (kind == 3 || kind == 4) {
    *value = GetU16(b + 2);
    *result += 1;
  }
}

// From the entry point the walk is the search itself: it finds what the
// search finds. From a later step of the walk, when every walk from its
// steps ends where it ends, it knows when the search finds nothing.
static WalkAnswer AskWalk(int64_t pos, int kind, int32_t* result, int32_t* value) {
  if (!gDet.walked) StartWalk();
  if (pos == gDet.entryStart) {
    if (gDet.walkGot <= 0 || gDet.entryHeld < gDet.walkGot) return kWalkUnknown;
    for (int j = 0; j < gDet.walkSteps || WalkOn(); j++)
      if (KindMatches(kind, gDet.walk[j])) {
        WalkResult(j, kind, result, value);
        return kWalkFound;
      }
    return kWalkNone;
  }
  // Only a start inside the walk's window can be one of its steps.
  if (pos < gDet.entryStart || pos >= (int64_t)gDet.entryStart + kFindWindow) return kWalkUnknown;
  while (WalkOn()) {
  }
  if (!gDet.walkClosed) return kWalkUnknown;
  int first = -1;
  for (int j = 0; j < gDet.walkSteps && first < 0; j++)
    if (gDet.entryStart + gDet.walk[j].at == pos) first = j;
  if (first < 0) return kWalkUnknown;
  for (int j = first; j < gDet.walkSteps; j++)
    if (KindMatches(kind, gDet.walk[j])) return kWalkUnknown;
  return kWalkNone;
}

bool AddOrXorCanGive(const uint8_t* bytes, const uint8_t* reference, int n, bool* add, bool* xorKey) {
  uint8_t addKey = (uint8_t)(reference[0] - bytes[0]), xorValue = (uint8_t)(reference[0] ^ bytes[0]);
  *add = *xorKey = true;
  for (int i = 1; i < n && (*add || *xorKey); i++) {
    if ((uint8_t)(reference[i] - bytes[i]) != addKey) *add = false;
    if ((reference[i] ^ bytes[i]) != xorValue) *xorKey = false;
  }
  return *add || *xorKey;
}

int32_t FindFrom(int64_t pos, int kind, int32_t* value) {
  FileHandle h = ScanHandle();
  if (h == kNoFile || pos < 0 || pos >= gDet.program.length) return -1;
  if (JumpMode()) {
    int32_t result, found = 0;
    switch (AskWalk(pos, kind, &result, &found)) {
      case kWalkNone: return -1;
      case kWalkFound:
        if (value && kind >= 1 && kind <= 4) *value = found;
        return result;
      case kWalkUnknown: break;
    }
  }
  if (PlatSeek(h, pos, kSeekBegin) != pos) return -1;
  int32_t ignored = 0;
  return FindInstruction(kind, value ? value : &ignored);
}

int32_t JumpTarget(int64_t pos) {
  uint8_t b[3] = {0, 0, 0};
  int op = ScannedByte(pos);
  if (op != 0xE9 && op != 0xEB) return -1;
  if (!ReadScanned(pos, b, op == 0xE9 ? 3 : 2)) return -1;
  const ProgramLayout* L = Layout();
  int32_t t = RelativeBranchTarget((int32_t)pos, b, false, L->moduleBase);
  return t == kNotBranch ? -1 : t;
}

int32_t StartJumpTarget() { return gDet.startJump; }

// ---------------------------------------------------------------------------
// Confirmation

// Opens the file again, for cleaning, in the executor's context.
static CureState OpenForCleaning() {
  CleaningContext& c = Cleaning();
  const char* file = SpecialPassFile();
  if (!OpenForCure(file, nullptr, false)) return kCureNotOpen;
  // The file as it was before its first cure, for passes that end badly
  // and for a scan killed during them.
  if (KeepOriginal(file)) {
    CloseTargetFile(c.path, &c.target);
    return kCureNotOpen;
  }
  // The cure works from the bytes scanned: a file that has changed since
  // is left alone.
  if (c.target.size != gDet.program.length || c.target.isMZ != gDet.program.mz) {
    CloseTargetFile(c.path, &c.target);
    return kCureNotOpen;
  }
  return kCureOpen;
}

bool ConfirmDetection(const char* virusName, const uint8_t* reference, const uint8_t* bytes, size_t n) {
  if (n != 0 && std::memcmp(reference, bytes, n) != 0) return false;
  ScanVerdict& v = Verdict();
  gDet.cutTo = -1;
  if (!CureEnabled()) {
    v.infected = true;
    RecordDetection(virusName);
    gDet.cure = kCureOff;
    return true;
  }
  CloseTargetFile(SpecialPassFile(), ScannerFile());
  v.infected = true;
  RecordDetection(virusName);
  gDet.cure = OpenForCleaning();
  return true;
}

bool CureReady(int* answer) {
  switch (gDet.cure) {
    case kCureOpen:
      return true;
    case kCureOff:
      *answer = kSpecialRecorded;
      return false;
    default:
      *answer = kSpecialError;
      return false;
  }
}

// ---------------------------------------------------------------------------
// Cure operations

static bool CureOpen() { return gDet.cure == kCureOpen && Cleaning().target.handle != kNoFile; }

bool CureRead(int64_t pos, void* buf, uint32_t n) {
  return CureOpen() && InsideFile(pos, n) && CleanReadAt(pos, buf, n) == (int32_t)n;
}

bool CureWrite(int64_t pos, const void* bytes, uint32_t n) {
  return CureOpen() && InsideFile(pos, n) && CleanWriteAt(pos, bytes, n) == (int32_t)n;
}

bool WriteStart(const void* bytes, uint32_t n) { return CureWrite(0, bytes, n); }

void CopyHeader(uint8_t* header) { std::memcpy(header, MzHeaderCopy(), kMzHeaderSize); }

bool WriteHeader(const uint8_t* header) { return CureWrite(0, header, kMzHeaderSize); }


bool TruncateFile(int32_t length, int32_t cut) {
  if ((int64_t)length - cut <= 0) return false;
  return TruncateTo((int64_t)length - cut);
}

bool TruncateTo(int64_t newLength) {
  if (newLength <= 0 || newLength >= gDet.program.length) return false;
  gDet.cutTo = newLength;
  return true;
}

int FinishCure(bool ok, bool setsCuredThisPass) {
  CleaningContext& c = Cleaning();
  if (!CureOpen()) return kSpecialError;
  gDet.cure = kCureNone;
  if (gDet.cutTo < 0) ok = false;
  c.length = (int32_t)(ok ? gDet.cutTo : c.target.size);
  c.message = nullptr;
  FinishCleaning(ok ? 1 : 0);
  // FinishCleaning leaves a message only when the cut failed (the file is
  // then back as it was).
  if (!ok || c.message != nullptr) return kSpecialError;
  if (setsCuredThisPass) Verdict().curedThisPass = true;
  return kSpecialCured;
}

int CureMz(const MzFields& f, int64_t newLength, bool clearChecksum, bool setsCuredThisPass) {
  uint8_t h[kMzHeaderSize];
  CopyHeader(h);
  if (f.has & kSetIP) SetMzWord(h, kMzIP, f.ip);
  if (f.has & kSetCS) SetMzWord(h, kMzCS, f.cs);
  if (f.has & kSetSS) SetMzWord(h, kMzSS, f.ss);
  if (f.has & kSetSP) SetMzWord(h, kMzSP, f.sp);
  if (clearChecksum) SetMzWord(h, kMzCsum, 0);
  bool ok = TruncateTo(newLength);
  if (ok) SetMzLength(h, (uint32_t)newLength);
  ok = ok && WriteHeader(h);
  return FinishCure(ok, setsCuredThisPass);
}

int CureStart(const uint8_t* start, uint32_t n, int64_t newLength, bool setsCuredThisPass) {
  bool ok = TruncateTo(newLength) && WriteStart(start, n);
  return FinishCure(ok, setsCuredThisPass);
}

// ---------------------------------------------------------------------------
// The table

// Rows: {virus name, routine}. The order is the order of the special pass:
// a file is cured of the first virus found, and the pass then runs again
// from the top for a further layer. The macro virus check comes first, so
// that a document ends the table at once. One-Half, the first encrypting
// virus, starts each pass's view of the file. A null name ends the table.
constexpr SpecialDetector kSpecialDetectors[] = {
    {"MacroVirus", MacroVirus},
    {"One-Half", OneHalf},
    {"Invisible-Man", InvisibleMan},
    {"Natas.4744", Natas4744},
    {"Haifa", Haifa},
    {"Necropolis.1963", Necropolis1963},
    {"HareKrsna.7786", HareKrsna7786},
    {"NoFrills.Dudley", NoFrillsDudley},
    {"Maltese_Amoeba", MalteseAmoeba},
    {"Predator2448", Predator2448},
    {"Campana3784", Campana3784},
    {"Tequila", Tequila},
    {"V2Px.Casper", V2PxCasper},
    {"V2P6", V2P6},
    {"V2P2", V2P2},
    {"V2Px.1260", V2Px1260},
    {"SysLock3551.E", SysLock3551E},
    {"SysLock2232", SysLock2232},
    {"SysLock2764", SysLock2764},
    {"FourOn", FourOn},
    {"BW.Test1", BWTest1},
    {"DoomsDay.733", DoomsDay733},
    {"DoomsDay.715", DoomsDay715},
    {nullptr, nullptr},
};

// The encrypting viruses close the table in this order, each with its
// routine, One-Half first of them.
constexpr const char* kEncryptedOrder[] = {
    "One-Half", "Invisible-Man", "Natas.4744", "Haifa", "Necropolis.1963", "HareKrsna.7786",
    "NoFrills.Dudley", "Maltese_Amoeba", "Predator2448", "Campana3784", "Tequila", "V2Px.Casper",
    "V2P6", "V2P2", "V2Px.1260", "SysLock3551.E", "SysLock2232", "SysLock2764", "FourOn",
    "BW.Test1", "DoomsDay.733", "DoomsDay.715"};
constexpr int kEncryptedDetectors = 22;
static_assert(sizeof kEncryptedOrder / sizeof kEncryptedOrder[0] == kEncryptedDetectors);

static constexpr bool SameText(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

static constexpr bool TableEndsWithEncryptedViruses() {
  constexpr int rows = sizeof kSpecialDetectors / sizeof kSpecialDetectors[0];
  if (rows < kEncryptedDetectors + 1 || kSpecialDetectors[rows - 1].name != nullptr) return false;
  for (int i = 0; i < rows - 1; i++)
    if (!kSpecialDetectors[i].name || !kSpecialDetectors[i].routine) return false;
  for (int i = 0; i < kEncryptedDetectors; i++) {
    const SpecialDetector& row = kSpecialDetectors[rows - 1 - kEncryptedDetectors + i];
    if (!SameText(row.name, kEncryptedOrder[i])) return false;
  }
  return kSpecialDetectors[rows - 1 - kEncryptedDetectors].routine == OneHalf;
}
static_assert(TableEndsWithEncryptedViruses(), "the special-detector table is out of order");
