// Word 6/95 documents for samples, tests and the benchmark: a small
// compound file (OLE2 structured storage) writer, a plain Word document
// that word processors open (its text, a FIB and nothing else), and its
// command table with macros, among them the synthetic macros of a test
// definition of the database.
//
// A "macro" here is a few bytes that stand where Word keeps a macro's
// text; nothing written here is, or runs as, a macro.
//
// State: none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/ctlbuild/ctl_image.h"
#include "tools/samplegen/samples.h"

// ---------------------------------------------------------------------------
// Compound files

struct CompoundStream {
  std::string name;                // directory name (ASCII, at most 31 characters)
  Bytes data;                      // below 4,096 bytes it goes into the mini stream
};

struct CompoundOptions {
  bool scatter = false;            // lay every chain out backwards after its first
                                   // sector: sector i + 1 of a stream comes before
                                   // sector i in the file
  int minFatSectors = 1;           // at least this many FAT sectors
};

// What was written where, so that tests can damage a file on purpose.
struct CompoundFile {
  Bytes file;
  std::vector<std::vector<uint32_t>> chains;   // per stream, in order: its sectors
                                               // (mini sectors for a mini stream one)
  std::vector<bool> mini;                      // per stream: it lives in the mini stream
  std::vector<uint32_t> fatSectors;            // the FAT sectors, as the header lists them
  uint32_t directorySector = 0;
  uint32_t miniFatSector = 0;                  // 0xFFFFFFFE when there is none
  std::vector<uint32_t> rootChain;             // the mini stream's sectors
};

// Streams in directory order, after the root entry. At most 109 FAT
// sectors (a file of about 7 MB).
CompoundFile WriteCompoundFile(const std::vector<CompoundStream>& streams,
                               const CompoundOptions& options = CompoundOptions{});

// File offset of byte `offset` of stream i, or -1.
int64_t CompoundStreamOffset(const CompoundFile& cf, size_t stream, uint32_t offset);

// Sets the FAT entry of sector n.
void SetFatEntry(CompoundFile* cf, uint32_t n, uint32_t value);

// ---------------------------------------------------------------------------
// Word documents

// A macro of the command table.
struct WordMacro {
  std::string name;                // its entry in the names list
  bool listed = true;              // false: no names-list entry for its id
  int16_t nameId = 0;              // 0: given in order from 1
  Bytes text;                      // its text; empty: text offset 0
  int16_t length = -1;             // the entry's length field; -1: the text's size
};

struct WordDocumentSpec {
  std::string text = "Korvane sample document.\r";  // the body (CR ends a paragraph)
  bool templateBit = false;        // bit 0 of the FIB flags: a template
  bool commandTable = true;        // the command table (with or without macros)
  bool otherRecords = true;        // table records 2, 3, 5, 6, 16 and 18 before the macros
  std::vector<WordMacro> macros;   // none: a table without record 1
  uint32_t tableAt = 0;            // stream offset of the table; 0: right after the text
  uint32_t minSize = 0;            // pad the stream to at least this size
  bool withCompObj = true;         // a small \1CompObj stream too (a mini stream)
};

// Where the parts of a document stand in its WordDocument stream.
struct WordDocument {
  CompoundFile storage;
  Bytes stream;                    // the WordDocument stream
  uint32_t tableAt = 0;            // the command table's first byte
  uint32_t entriesAt = 0;          // the first macro entry (24 bytes each)
  std::vector<uint32_t> nameAt;    // per macro: its name's length byte (0 none)
  std::vector<uint32_t> textAt;    // per macro: its text (0 none)
};

constexpr uint32_t kWordFibSize = 0x300;   // the text starts here
constexpr uint32_t kWordCommandTableAt = 280;

// The WordDocument stream (FIB, text, command table, macro texts) and the
// compound file holding it, the stream named "WordDocument" first.
WordDocument MakeWordDocument(const WordDocumentSpec& spec,
                              const CompoundOptions& options = CompoundOptions{});

// The macros of a test macro virus: one per name of the definition, each
// text beginning with the pattern and as long as the identifier; for a
// virus told by its text (kind 55) the name stands 31 bytes into the text.
// False when the definition cannot be planted (an identifier below the
// pattern, or too short for the name, or no name).
bool MacroVirusMacros(const CtlMacroRecord& virus, std::vector<WordMacro>* out);

// The document's own macros, kept by a removal that tells the virus's
// macros by name.
std::vector<WordMacro> OwnMacros();

// The document samples of a database: for each macro virus that can be
// planted, DOC/M<n>.DOC, a document marked a template (as such viruses save
// it) with the virus's macros and two of its own; and CLEAN/LETTER.DOC, a
// document without macros.
struct DocumentSample {
  std::string path;                // relative, with '/'
  Bytes file;
  std::string virus;               // the name a scanner must report; "" none
};
std::vector<DocumentSample> DocumentSamples(const CtlDatabase& db);
