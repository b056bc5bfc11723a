// The macro virus scanner: finds the database's macro viruses in Word 6/95
// documents and templates and removes their macros in place.
//
// A Word document is a compound file (OLE2 structured storage) whose
// "WordDocument" stream holds the text and, at the stream offset given at
// offset 280 of that stream, the command table: the document's macros (24
// bytes each, with the stream offset and length of their text) and the
// list of their names. MacroVirus walks that table, compares each macro's
// text with the 20-byte pattern of every database macro virus whose
// identifier equals the macro's length, and on a match erases the virus's
// macros (their names, the entry fields that locate them and their text)
// or, when no macro can be told by name, disables the whole table. The
// compound file is read and written through the small reader of
// macro_storage.cpp: 512-byte sectors and 64-byte mini sectors, the FAT
// sectors named in the header only, three cached FAT sectors, the first
// mini-FAT sector, ten shortcuts into long chains and a 200-byte window for
// the many small reads of the tables.
//
// A removal that fails puts every byte it changed back as it was, so the
// document is either cleaned or left exactly as it was found.
//
// State: the CompoundFile of the open document (macro_storage.cpp) and the
// MacroTable of the document being examined (macro.cpp). Service thread
// only, during the special pass of one file.
#pragma once

#include <cstdint>

#include "platform/files.h"

// The compound file signature, the first 8 bytes of every such file.
constexpr uint8_t kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// MacroVirus's answers.
enum : int {
  kMacroRemoved = 3,     // a macro virus was found and removed
  kMacroFailed = -1,     // found, but the removal failed (the file is as it was)
  kMacroClean = 1,       // not a compound file, or not infected
  kMacroNoTable = 0,     // size unknown, not a Word document, or no macros
};

// The special detector's routine (the table name is not used). Works on
// the scanner's open file; sets the verdict's documentFile flag when the
// file carries the compound file signature and clears it otherwise.
int MacroVirus(const char* tableName);

// The display name of the macro virus the last MacroVirus found ("" when
// none).
const char* MacroVirusName();

// ---------------------------------------------------------------------------
// The compound file reader and writer (macro_storage.cpp)

// Opens the compound file on an open handle of a file of fileSize bytes:
// reads the header and the first directory sector, finds the WordDocument
// entry, takes the FAT cache and the mini-FAT copy, and checks the Word
// identifier at the start of the stream. False, with nothing held, when the
// file is not a Word document or the buffers cannot be had.
bool OpenCompoundFile(FileHandle file, int64_t fileSize);
// Releases the buffers; safe when nothing is open.
void ReleaseCompoundFile();
// The handle to use from now on (the same file, reopened for writing).
void SetCompoundFileHandle(FileHandle file);
// The WordDocument stream's size as its directory entry gives it.
uint32_t DocumentStreamSize();

// The file offset of a stream offset of the WordDocument stream, or -1.
int64_t StreamToFileOffset(uint32_t offset);
// Reads or writes length bytes of the stream at offset, every byte or
// fail. A null buffer writes zeros.
bool ReadStream(uint32_t offset, uint32_t length, uint8_t* buffer);
bool WriteStream(uint32_t offset, uint32_t length, const uint8_t* buffer);
// ReadStream through the 200-byte window.
bool ReadStreamCached(uint32_t offset, uint32_t length, uint8_t* destination);

// The undo journal: between BeginStreamJournal and EndStreamJournal every
// WriteStream first keeps the bytes it replaces (a write whose old bytes
// cannot be kept is not made). UndoStreamWrites puts them all back, the
// latest first; false when some could not be written back.
void BeginStreamJournal();
bool UndoStreamWrites();
void EndStreamJournal();
