// Tests of the configuration reader and writer: the tokenizer's rules and
// both programs' flavours as a table of file texts, the report file name's
// life across re-reads, allocation and I/O failures, hostile files, the
// writer's exact bytes, the round trip, and the shipped QUELTAN.INI.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/config.h"
#include "fixtures/fixtures.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/machine.h"

using namespace std::string_literals;

namespace {

// The configuration file path the tests expect while the program's drive is C, which SetUp
// arranges; ConfigFilePath is checked against it below.
const char kIniPath[] = "C:\\QUELTAN\\QUELTAN.INI";
// The default report file name; ReadCase.log starts at this value, so a case that does not set
// .log expects the default to survive its read.
const char kDefaultLog[] = "C:\\QUELTAN\\QUELTAN.LOG";

// The lists in a compact form: "[name,S,K,N]" per skip entry (flags as Y or
// N), "[pattern]" per file specification, "[name]" per user.
std::string SkipText() {
  // Builds one bracketed group per skip entry in list order, so one string comparison checks the
  // names, the flags and their order. For example, name C:\DOS with flags 0, 1, 0 gives
  // "[C:\DOS,N,Y,N]", and an empty list gives "".
  std::string s;
  for (const SkipDirectory* d = gConfig.skipDirectories; d; d = d->next) {
    s += '[';
    s += d->name;
    s += std::string(",") + (d->SubDirsAlso ? "Y" : "N") + "," + (d->PreventKnownVirus ? "Y" : "N") + "," +
         (d->PreventNewVirus ? "Y" : "N") + "]";
  }
  return s;
}

std::string SpecText() {
  std::string s;
  // Each pattern is bracketed, so an empty pattern still shows as "[]" and counts as an entry.
  for (const FileSpec* f = gConfig.fileSpecs; f; f = f->next) s.append("[").append(f->pattern).append("]");
  return s;
}

std::string UserText() {
  std::string s;
  // The walk starts from the address of authorizedUsers, a node held inside gConfig rather than a
  // pointer, so the text is never empty; after ResetConfig it is "[ADMINISTRATOR]".
  for (const AuthorizedUser* u = &gConfig.authorizedUsers; u; u = u->next)
    s.append("[").append(u->name).append("]");
  return s;
}

// Each test runs on a temporary machine with drive C, where the programs'
// own drive letter (the test program lies outside every drive) puts
// C:\QUELTAN\QUELTAN.INI.
class ConfigTest : public ::testing::Test {
 protected:
  // Order: the drive first, then the install directory on it, then flavour and reset. Every test
  // therefore starts with the service flavour and a default Config, whatever the previous test
  // left in the globals.
  void SetUp() override {
    machine_.AddDrive('C');
    // The ASSERT stops the test here if the directory cannot be made, since every write to
    // kIniPath needs it.
    ASSERT_TRUE(PlatCreateDirectory("C:\\QUELTAN"));   // the install directory
    gConfigFlavor = kConfigService;
    ResetConfig();
  }
  void TearDown() override {
    // Faults are disarmed before ResetConfig, so a test that failed before its own FaultReset
    // cannot leave an armed fault for the reset or the next test.
    FaultReset();
    // gConfig and gConfigFlavor are globals shared by all tests; restoring them here keeps one
    // test's lists and flavour out of the next.
    gConfigFlavor = kConfigService;
    ResetConfig();
  }
  void WriteIni(const std::string& text) {
    // Writes the text byte for byte, embedded NUL bytes from "s" literals included, replacing any
    // earlier file.
    machine_.Write(kIniPath, Bytes(text.begin(), text.end()));
  }
  std::string ReadIni() {
    // Raw bytes are returned so writer tests can compare CR LF pairs and every other byte exactly.
    Bytes b = machine_.Read(kIniPath);
    return std::string(b.begin(), b.end());
  }
  // Built before SetUp and destroyed after TearDown, so drive C exists for both of them.
  TempMachine machine_;
};

// ---------------------------------------------------------------------------
// Reading: one file text, the flavour that reads it, and the Config after.

struct ReadCase {
  // Passed to SCOPED_TRACE, so a failing expectation names its case.
  const char* title;
  std::string text;
  // The fields after text hold the Config expected after the read. Their defaults are the values
  // after ResetConfig with the service flavour, so a case names only what it changes.
  ConfigFlavor flavor = kConfigService;
  int sendToUsers = 1;
  int sendToConsole = 1;
  int generateReport = 1;
  const char* log = kDefaultLog;
  // 100 is the size limit a read leaves when the file does not set SizeLimitInKB.
  int limit = 100;
  const char* skip = "";
  const char* specs = "";
  // ADMINISTRATOR comes first in every expectation, since the first user node is part of gConfig
  // itself.
  const char* users = "[ADMINISTRATOR]";
};

// Exactly 50 characters, the longest token the reader keeps according to the token-length cases. A
// 60-character value keeps these 50, and the rest is dropped or read as a line of its own.
const std::string kFifty = "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWX";   // 50 characters

// Designated initializers leave every unnamed field at its default, so each case states only what
// differs from a plain reset. The cases run in this order inside one test, each after its own
// ResetConfig.
const ReadCase kReadCases[] = {
    {.title = "empty file", .text = ""},
    {.title = "comment lines only",
     .text = "// ****** Korvane ******\r\n\r\n// Options = none\r\n   \r\n"},

    // Size limit: decimal, clamped to 5..999, saturating instead of wrapping.
    {.title = "size limit 4 gives 5", .text = "[Report]\r\nSizeLimitInKB = 4\r\n", .limit = 5},
    {.title = "size limit 1000 gives 999", .text = "[Report]\r\nSizeLimitInKB = 1000\r\n", .limit = 999},
    {.title = "size limit without digits gives 5", .text = "[Report]\r\nSizeLimitInKB = abc\r\n", .limit = 5},
    {.title = "size limit stops at the first non-digit",
     .text = "[Report]\r\nSizeLimitInKB = +0042KB\r\n", .limit = 42},
    {.title = "negative size limit gives 5", .text = "[Report]\r\nSizeLimitInKB = -300\r\n", .limit = 5},
    {.title = "size limit beyond 16 bits does not wrap",
     .text = "[Report]\r\nSizeLimitInKB = 65540\r\n", .limit = 999},
    {.title = "size limit of 40 digits saturates",
     .text = "[Report]\r\nSizeLimitInKB = 9999999999999999999999999999999999999999\r\n", .limit = 999},

    // Flags.
    {.title = "True and y give yes",
     .text = "[Messages]\r\nSendToUsers = No\r\nSendToConsole = No\r\n"
             "SendToUsers = True\r\nSendToConsole = y\r\n"},
    {.title = "1, Off and an empty value give no",
     .text = "[Messages]\r\nSendToUsers = 1\r\nSendToConsole = Off\r\n[Report]\r\nGenerateReport =\r\n",
     .sendToUsers = 0, .sendToConsole = 0, .generateReport = 0},

    // Skip directories.
    {.title = "directory name only takes the defaults",
     .text = "[DirectoryToSkip]\r\nDirectory = C:\\DOS\r\n", .skip = "[C:\\DOS,N,Y,N]"},
    {.title = "directory with one Yes sets only SubDirsAlso",
     .text = "[DirectoryToSkip]\r\nDirectory = C:\\DOS, Yes\r\n", .skip = "[C:\\DOS,Y,Y,N]"},
    {.title = "directory text after a fourth comma is dropped",
     .text = "[DirectoryToSkip]\r\nDirectory = d:\\games, no, no, yes, yes, more\r\n",
     .skip = "[D:\\GAMES,N,N,Y]"},
    {.title = "empty directory fields keep their defaults",
     .text = "[DirectoryToSkip]\r\nDirectory = C:\\TMP, , , Yes\r\n", .skip = "[C:\\TMP,N,Y,Y]"},
    {.title = "directory name is read without its blanks",
     .text = "[DirectoryToSkip]\r\nDirectory = C:\\MY DIR\\OLD FILES, Yes\r\n",
     .skip = "[C:\\MYDIR\\OLDFILES,Y,Y,N]"},
    {.title = "field names are not keys of their own",
     .text = "[DirectoryToSkip]\r\nSubDirsAlso = Yes\r\nDirectory = C:\\X\r\n", .skip = "[C:\\X,N,Y,N]"},
    {.title = "service keeps every directory line",
     .text = "[DirectoryToSkip]\r\nDirectory = C:\\DOS\r\nDirectory = c:\\dos, yes\r\n"
             "Directory = C:\\A|B\r\nDirectory = , yes\r\n",
     .skip = "[C:\\DOS,N,Y,N][C:\\DOS,Y,Y,N][C:\\A|B,N,Y,N][,Y,Y,N]"},
    {.title = "console filters names and drops duplicates and empty names",
     .text = "[DirectoryToSkip]\r\nDirectory = C:\\DOS\r\nDirectory = c:\\dos, yes\r\n"
             "Directory = C:\\A|B\r\nDirectory = , yes\r\n",
     .flavor = kConfigConsole, .skip = "[C:\\DOS,N,Y,N][C:\\A,N,Y,N]"},
    {.title = "console name range is . to {",
     .text = "[DirectoryToSkip]\r\nDirectory = C:\\GAMES~1\\X\r\nDirectory = C:\\{OK}\r\n"
             "Directory = -C:\\X\r\n",
     .flavor = kConfigConsole, .skip = "[C:\\GAMES,N,Y,N][C:\\{OK,N,Y,N]"},

    // Authorized users.
    {.title = "service user names are letters only",
     .text = "[AuthorizedUsers]\r\nUserName = administrator\r\nUserName = Admin istrator\r\n"
             "UserName = John\r\nUserName = JOHN2\r\nUserName = j_doe\r\nUserName = 123\r\n",
     .users = "[ADMINISTRATOR][JOHN][J]"},
    {.title = "console user names take digits and _",
     .text = "[AuthorizedUsers]\r\nUserName = administrator\r\nUserName = Admin istrator\r\n"
             "UserName = John\r\nUserName = JOHN2\r\nUserName = j_doe\r\nUserName = 123\r\n",
     .flavor = kConfigConsole, .users = "[ADMINISTRATOR][JOHN][JOHN2][J_DOE][123]"},
    {.title = "user names are cut at 19 before the duplicate test",
     .text = "[AuthorizedUsers]\r\nUserName = ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n"
             "UserName = abcdefghijklmnopqrsXYZ\r\n",
     .users = "[ADMINISTRATOR][ABCDEFGHIJKLMNOPQRS]"},

    // File specifications.
    {.title = "blanks and tabs vanish inside names and values",
     .text = "[File To Scan]\r\nFile Spec = *.E XE\r\n\tFile\tSpec\t=\t*.c om\t\r\n",
     .specs = "[*.EXE][*.COM]"},
    {.title = "file specs keep duplicates and empty values, sections repeat",
     .text = "[FileToScan]\r\nFileSpec = *.A\r\n[Report]\r\nSizeLimitInKB = 7\r\n"
             "[FileToScan]\r\nFileSpec = *.B\r\nFileSpec = *.A\r\nFileSpec =\r\n"
             "[Report]\r\nSizeLimitInKB = 8\r\n",
     .limit = 8, .specs = "[*.A][*.B][*.A][]"},
    {.title = "[ inside a line and a second = are ordinary",
     .text = "[FileToScan]\r\nFileSpec = [A]=B\r\n", .specs = "[[A]=B]"},

    // Token length.
    {.title = "a value of 60 characters is cut at 50, the rest ignored",
     .text = "[FileToScan]\r\nFileSpec = " + kFifty + "0123456789\r\n",
     .specs = "[ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWX]"},
    {.title = "the rest of a cut value is read as a line of its own",
     .text = "[FileToScan]\r\nFileSpec = " + kFifty + "FileSpec=*.COM\r\n",
     .specs = "[ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWX][*.COM]"},
    {.title = "a key of 50 characters matches nothing, the rest is a line",
     .text = "[Report]\r\n" + kFifty + "SizeLimitInKB = 7\r\n", .limit = 7},

    // Sections and lines.
    {.title = "header followed by text opens the section",
     .text = "[Report] trailing words\r\nSizeLimitInKB = 7\r\n", .limit = 7},
    {.title = "text after ] is read as the section's next line",
     .text = "[Report]SizeLimitInKB=8\r\n", .limit = 8},
    {.title = "key = value before the first header is ignored",
     .text = "SizeLimitInKB = 7\r\nFileSpec = *.BIN\r\n"},
    {.title = "top-level key named like a section opens it",
     .text = "Report = anything\r\nSizeLimitInKB = 7\r\n", .limit = 7},
    {.title = "[ without ] is no header",
     .text = "[Report\r\nSizeLimitInKB = 7\r\n"},
    {.title = "keys of another section are ignored",
     .text = "[Report]\r\nSendToUsers = No\r\nFileSpec = *.X\r\nMessages = x\r\nSizeLimitInKB = 7\r\n",
     .limit = 7},
    {.title = "reserved sections and keys change nothing",
     .text = "[Online]\r\nPriority = 3\r\n[FileHook]\r\nHookEnabled = No\r\nVolumeDelayInSeconds = 9\r\n"
             "[Logout]\r\nLogoutIfKnownVirus = Yes\r\nLogoutDelay = 5\r\n"
             "[AuthorizedGroups]\r\nGroupName = Guests\r\n"
             "[Messages]\r\nSendToGroups = No\r\nSendUnloadMessage = No\r\n"
             "MessageWithUserFullName = No\r\nDelayBetweenMessages = 9\r\n"
             "[Report]\r\nSizeLimitInKB = 7\r\n",
     .limit = 7},
    {.title = "last occurrence of a scalar wins",
     .text = "[Report]\r\nGenerateReport = No\r\nGenerateReport = Yes\r\nGenerateReport = No\r\n",
     .generateReport = 0},

    // Line ends and odd bytes.
    {.title = "bare LF line ends and lower case",
     .text = "[report]\nsizelimitinkb=7\n\ngeneratereport=no\n", .generateReport = 0, .limit = 7},
    {.title = "last line without a line end", .text = "[Report]\r\nSizeLimitInKB = 7", .limit = 7},
    {.title = "Ctrl-Z ends the file",
     .text = "[Report]\r\nSizeLimitInKB = 7\x1a\r\nGenerateReport = No\r\n", .limit = 7},
    {.title = "NUL bytes are dropped",
     .text = "[Re\0port]\r\nSize\0LimitInKB = 7\0\0\r\n"s, .limit = 7},

    // Report file name.
    {.title = "report file name is upper-cased and loses its blanks",
     .text = "[Report]\r\nReportFileName = d:\\my logs\\kv.log\r\n", .log = "D:\\MYLOGS\\KV.LOG"},
    {.title = "service keeps an empty report file name",
     .text = "[Report]\r\nReportFileName =\r\n", .log = ""},
    {.title = "console takes the default for an empty report file name",
     .text = "[Report]\r\nReportFileName =\r\n", .flavor = kConfigConsole},
};

// One test walks all cases. EXPECT rather than ASSERT lets a failing case report and the loop go
// on to the next.
TEST_F(ConfigTest, ReadsFileTexts) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.title);
    // The flavour is set before the reset and the write, so each case starts from a fresh Config
    // under its own reading rules.
    gConfigFlavor = c.flavor;
    ResetConfig();
    WriteIni(c.text);
    // Every case expects true, the empty file included: a file that is read but sets nothing still
    // counts as read. False appears only in later tests, where the file is missing, cannot be
    // opened or is refused.
    EXPECT_TRUE(ReadConfig());
    EXPECT_EQ(gConfig.sendToUsers, c.sendToUsers);
    EXPECT_EQ(gConfig.sendToConsole, c.sendToConsole);
    EXPECT_EQ(gConfig.generateReport, c.generateReport);
    // STREQ compares contents; reportFileName is a character array inside gConfig, as the strcpy
    // calls further down show.
    EXPECT_STREQ(gConfig.reportFileName, c.log);
    EXPECT_EQ(gConfig.sizeLimitInKB, c.limit);
    EXPECT_EQ(SkipText(), c.skip);
    EXPECT_EQ(SpecText(), c.specs);
    EXPECT_EQ(UserText(), c.users);
  }
}

// ---------------------------------------------------------------------------
// Re-reading: the service starts its lists and report file name again after
// FreeConfigLists; the console keeps its name; scalars persist in both.

TEST_F(ConfigTest, RereadAfterFreeingLists) {
  // One row per flavour with the report name expected at the two later stages.
  struct Case {
    ConfigFlavor flavor;
    const char* logAfterReread;     // the file no longer names a log
    const char* logAfterMissing;    // the file is gone
  };
  // After FreeConfigLists the service goes back to the default log; the console keeps D:\A.LOG
  // both when the file stops naming a log and when the file is gone.
  const Case cases[] = {
      {kConfigService, kDefaultLog, kDefaultLog},
      {kConfigConsole, "D:\\A.LOG", "D:\\A.LOG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flavor == kConfigService ? "service" : "console");
    gConfigFlavor = c.flavor;
    ResetConfig();
    // This file puts one entry in every list and also sets a log name and a size limit, so both
    // the list and the scalar behaviour can be checked across re-reads.
    WriteIni("[Report]\r\nReportFileName = D:\\A.LOG\r\nSizeLimitInKB = 7\r\n"
             "[FileToScan]\r\nFileSpec = *.BIN\r\n[AuthorizedUsers]\r\nUserName = JOHN\r\n"
             "[DirectoryToSkip]\r\nDirectory = C:\\DOS\r\n");
    ASSERT_TRUE(ReadConfig());
    EXPECT_STREQ(gConfig.reportFileName, "D:\\A.LOG");

    // Without FreeConfigLists a second read appends to the lists.
    ASSERT_TRUE(ReadConfig());
    // The spec is appended a second time, but JOHN is not added again, in line with the duplicate
    // test on user names seen in the read cases.
    EXPECT_EQ(SpecText(), "[*.BIN][*.BIN]");
    EXPECT_EQ(UserText(), "[ADMINISTRATOR][JOHN]");

    // Both list heads must become null and the user list must drop back to its fixed first node.
    FreeConfigLists();
    EXPECT_EQ(gConfig.skipDirectories, nullptr);
    EXPECT_EQ(gConfig.fileSpecs, nullptr);
    EXPECT_EQ(UserText(), "[ADMINISTRATOR]");

    // The new file holds only a spec: ReportFileName and SizeLimitInKB are absent, which shows
    // what a re-read restores and what it keeps.
    WriteIni("[FileToScan]\r\nFileSpec = *.SYS\r\n");
    ASSERT_TRUE(ReadConfig());
    EXPECT_STREQ(gConfig.reportFileName, c.logAfterReread);
    EXPECT_EQ(gConfig.sizeLimitInKB, 7);   // a deleted key keeps its last value
    EXPECT_EQ(SpecText(), "[*.SYS]");

    FreeConfigLists();
    // Removes the host file behind the drive path, so the next read finds no file.
    std::filesystem::remove(machine_.Host(kIniPath));
    // A missing file makes ReadConfig return false. The report name still ends up as the flavour
    // dictates, and the freed lists stay empty.
    EXPECT_FALSE(ReadConfig());
    EXPECT_STREQ(gConfig.reportFileName, c.logAfterMissing);
    EXPECT_EQ(SpecText(), "");
    EXPECT_EQ(UserText(), "[ADMINISTRATOR]");
  }
}

// The file and the default log live on the program's own drive.
TEST_F(ConfigTest, PathsFollowTheProgramDrive) {
  // SetUp's machine has only drive C, so the path starts with C:.
  EXPECT_STREQ(ConfigFilePath(), "C:\\QUELTAN\\QUELTAN.INI");
  // The host directory that holds the test program; mapping D onto it makes the program appear to
  // run from drive D.
  std::string programDir = std::filesystem::path(PlatGetModuleHostPath()).parent_path();
  ASSERT_TRUE(MapDrive('D', kDriveFixed, programDir));
  // Confirms the mapping took effect before the test checks paths derived from it.
  ASSERT_EQ(PlatGetModulePath().substr(0, 2), "D:");
  EXPECT_STREQ(ConfigFilePath(), "D:\\QUELTAN\\QUELTAN.INI");
  // Nothing was written on D, so the read below must fail, and the default log name must still
  // follow the new drive.
  ASSERT_FALSE(PlatFileExists(ConfigFilePath()));
  EXPECT_FALSE(ReadConfig());
  EXPECT_STREQ(gConfig.reportFileName, "D:\\QUELTAN\\QUELTAN.LOG");
}

// ---------------------------------------------------------------------------
// Failures while reading.

TEST_F(ConfigTest, UnallocatedEntryIsDroppedAndReadingGoesOn) {
  struct Case {
    const char* section;
    const char* lines;     // three entries; the second cannot be allocated
    const char* skip;
    const char* specs;
    const char* users;
  };
  // Each case expects the second entry of its section to be missing and the first and third to be
  // kept.
  const Case cases[] = {
      {"[FileToScan]", "FileSpec=*.A\r\nFileSpec=*.B\r\nFileSpec=*.C\r\n", "", "[*.A][*.C]",
       "[ADMINISTRATOR]"},
      {"[DirectoryToSkip]", "Directory=C:\\A\r\nDirectory=C:\\B\r\nDirectory=C:\\C\r\n",
       "[C:\\A,N,Y,N][C:\\C,N,Y,N]", "", "[ADMINISTRATOR]"},
      {"[AuthorizedUsers]", "UserName=ANN\r\nUserName=BOB\r\nUserName=CID\r\n", "", "",
       "[ADMINISTRATOR][ANN][CID]"},
  };
  for (ConfigFlavor flavor : {kConfigService, kConfigConsole}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.section) + (flavor == kConfigService ? " service" : " console"));
      gConfigFlavor = flavor;
      ResetConfig();
      WriteIni(std::string(c.section) + "\r\n" + c.lines + "[Report]\r\nSizeLimitInKB = 7\r\n");
      // Arguments 1, 1: one allocation passes and the next one fails. This matches the three-entry
      // lines, where only the second entry cannot be allocated.
      FaultArm(kFaultAlloc, 1, 1);
      // The read still returns true, and the size limit after the list is still taken, so a failed
      // allocation drops one entry without ending the read.
      EXPECT_TRUE(ReadConfig());
      // Disarmed before the checks and before the next case arms its own fault.
      FaultReset();
      EXPECT_EQ(SkipText(), c.skip);
      EXPECT_EQ(SpecText(), c.specs);
      EXPECT_EQ(UserText(), c.users);
      EXPECT_EQ(gConfig.sizeLimitInKB, 7);
    }
  }
}

// A file that cannot be opened leaves the defaults; a read error ends the
// file where it happens.
TEST_F(ConfigTest, OpenAndReadFailures) {
  // A line of 600 slashes begins with "//", so it reads as a comment. It pushes SizeLimitInKB past
  // the first read-ahead chunk.
  std::string padding(600, '/');   // more than one read-ahead chunk
  WriteIni("[Report]\r\nGenerateReport = No\r\n" + padding + "\r\nSizeLimitInKB = 7\r\n");

  // Only an open whose name matches QUELTAN.INI fails, and only the first such open.
  FaultArm(kFaultOpen, 0, 1, "QUELTAN.INI");
  EXPECT_FALSE(ReadConfig());
  // Nothing from the file reached Config: GenerateReport and the report name keep their defaults.
  EXPECT_EQ(gConfig.generateReport, 1);
  EXPECT_STREQ(gConfig.reportFileName, kDefaultLog);

  FaultReset();
  // The first read succeeds and the next one fails. GenerateReport in the first chunk is taken,
  // SizeLimitInKB beyond the padding is never seen, and ReadConfig still returns true.
  FaultArm(kFaultRead, 1, 1);
  EXPECT_TRUE(ReadConfig());
  EXPECT_EQ(gConfig.generateReport, 0);
  EXPECT_EQ(gConfig.sizeLimitInKB, 100);
}

// A configuration file that another user could have written decides
// nothing: it would point the report log, as the scanning user, at any
// file, or hide a directory from every scan. It is not read; the defaults
// stay and ConfigFileProblem says why. The system's own file and the
// scanning user's own are read.
TEST_F(ConfigTest, AFileAnotherUserCouldHaveWrittenIsNotRead) {
  if (!CanActAsOrdinaryUser()) GTEST_SKIP() << "needs root to act as another user";
  const std::string ini = machine_.Host(kIniPath);
  const std::string text = "[Report]\r\nReportFileName = C:\\ETC\\SHADOW\r\nGenerateReport = No\r\n";
  ASSERT_EQ(chmod(machine_.root().c_str(), 0755), 0);
  ASSERT_EQ(chmod(machine_.Host("C:\\").c_str(), 0755), 0);
  ASSERT_EQ(chmod(machine_.Host("C:\\QUELTAN").c_str(), 0777), 0);
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* problem;   // null: read
  } cases[] = {
      {"written by another user",
       [&] {
         // The ordinary user creates the file, so its owner is not the scanning user. The lambda
         // returns 0 only if the stream is still good after the write.
         ASSERT_EQ(AsOrdinaryUser([&] { return (std::ofstream(ini) << text) ? 0 : 1; }), 0);
       },
       "is owned by another user"},
      {"the system's, but writable by all",
       [&] {
         WriteIni(text);
         // 0666 adds write permission for the group and for others on a file the test process
         // owns.
         ASSERT_EQ(chmod(ini.c_str(), 0666), 0);
       },
       "can be written by other users"},
      {"the system's own", [&] { WriteIni(text); ASSERT_EQ(chmod(ini.c_str(), 0644), 0); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no file, so an earlier case's owner or mode cannot carry over.
    // ResetConfig restores the defaults, so any value taken from a refused file would show.
    std::filesystem::remove(ini);
    ResetConfig();
    c.plant();
    bool read = ReadConfig();
    // A refused file gives false, a reason text and untouched defaults. A null problem means the
    // file must be read and its report name taken as written.
    if (c.problem) {
      EXPECT_FALSE(read);
      ASSERT_NE(ConfigFileProblem(), nullptr);
      EXPECT_STREQ(ConfigFileProblem(), c.problem);
      EXPECT_STREQ(gConfig.reportFileName, kDefaultLog);
      EXPECT_EQ(gConfig.generateReport, 1);
    } else {
      EXPECT_TRUE(read);
      EXPECT_EQ(ConfigFileProblem(), nullptr);
      EXPECT_STREQ(gConfig.reportFileName, "C:\\ETC\\SHADOW");
    }
  }
}

// ---------------------------------------------------------------------------
// Hostile files: nothing overruns and every text stays within its limits.

void ExpectConfigWithinLimits() {
  // strnlen bounded by the buffer size never runs past it; a result below the size proves a
  // terminator lies inside the buffer.
  EXPECT_LT(strnlen(gConfig.reportFileName, kReportFileNameSize), kReportFileNameSize);
  EXPECT_GE(gConfig.sizeLimitInKB, 5);
  EXPECT_LE(gConfig.sizeLimitInKB, 999);
  for (const SkipDirectory* d = gConfig.skipDirectories; d; d = d->next)
    EXPECT_LT(strnlen(d->name, kSkipDirNameSize), kSkipDirNameSize);
  for (const FileSpec* f = gConfig.fileSpecs; f; f = f->next)
    EXPECT_LE(strnlen(f->pattern, kFileSpecSize), 255u);
  for (const AuthorizedUser* u = &gConfig.authorizedUsers; u; u = u->next)
    EXPECT_LE(strnlen(u->name, kUserNameSize), 19u);
}

TEST_F(ConfigTest, MegabyteLinesAreReadInPieces) {
  const size_t kMegabyte = 1 << 20;
  struct Case {
    const char* title;
    std::string text;
  };
  // Each case is one megabyte with no line end, aimed at a different state of the tokenizer. The
  // ordinary Report section after it must still be read.
  const Case cases[] = {
      {"letters at top level", std::string(kMegabyte, 'A')},
      {"brackets at top level", std::string(kMegabyte, '[')},
      {"equals signs in a section", "[Report]\r\n" + std::string(kMegabyte, '=')},
      {"a megabyte value", "[FileToScan]\r\nFileSpec=" + std::string(kMegabyte, '*')},
      {"NUL bytes", "[Report]\r\n" + std::string(kMegabyte, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The cases share one Config without ResetConfig, so the lists are emptied and the limit is
    // put back to 100; reading 7 then proves the tail was reached.
    FreeConfigLists();
    gConfig.sizeLimitInKB = 100;
    // The leading "\r\n" ends the megabyte line before the Report section.
    WriteIni(c.text + "\r\n[Report]\r\nSizeLimitInKB = 7\r\n");
    EXPECT_TRUE(ReadConfig());
    EXPECT_EQ(gConfig.sizeLimitInKB, 7);
    ExpectConfigWithinLimits();
  }
}

TEST_F(ConfigTest, RandomJunkIsReadSafely) {
  // Lines built from real headers and keys followed by random bytes, so that
  // the junk reaches every state of the tokenizer and every list.
  const char* const headers[] = {"[FileToScan]", "[DirectoryToSkip]", "[AuthorizedUsers]",
                                 "[Report]", "[Messages]", "[Online]"};
  const char* const keys[] = {"FileSpec", "Directory", "UserName", "ReportFileName",
                              "SizeLimitInKB", "SendToUsers"};
  const char* const lineEnds[] = {"\r\n", "\n", "\r"};
  // A fixed seed builds the same text on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    // Only the upper 24 bits of the state are returned, so the low bits of the state play no part.
    return seed >> 8;
  };
  auto junk = [&next]() {
    std::string j;
    for (uint32_t n = next() % 120; n > 0; n--) {
      uint32_t r = next();
      // One byte in four is a separator drawn from ",=[]"; the rest take any byte value, including
      // NUL and bytes above 127.
      char c = r % 4 == 0 ? ",=[]"[r / 4 % 4] : (char)(r >> 8);
      j += c == 0x1A ? 'Z' : c;   // Ctrl-Z would end the file early
    }
    return j;
  };
  size_t entries = 0;
  for (ConfigFlavor flavor : {kConfigService, kConfigConsole}) {
    for (int round = 0; round < 20; round++) {
      SCOPED_TRACE(round);
      gConfigFlavor = flavor;
      ResetConfig();
      std::string text;
      // About 64 KB per round, made of four kinds of line: a header with junk, key=junk, bare
      // junk, and a key followed directly by junk.
      while (text.size() < 64 * 1024) {
        uint32_t r = next();
        switch (r % 4) {
          case 0: text.append(headers[r / 4 % 6]).append(junk()); break;
          case 1: text.append(keys[r / 4 % 6]).append("=").append(junk()); break;
          case 2: text += junk(); break;
          default: text.append(keys[r / 4 % 6]).append(junk()); break;
        }
        // Line ends vary between CR LF, bare LF and bare CR.
        text += lineEnds[r / 32 % 3];
      }
      WriteIni(text);
      EXPECT_TRUE(ReadConfig());
      ExpectConfigWithinLimits();
      // Sums the lengths of the three list texts over all rounds and both flavours.
      entries += SkipText().size() + SpecText().size() + UserText().size();
    }
  }
  // 2 flavours times 20 rounds is 40 reads. The fixed "[ADMINISTRATOR]" alone is 15 characters, so
  // 600 is the total with nothing added, and any more proves entries came from the junk.
  EXPECT_GT(entries, 40u * 15);   // more than the fixed user of each round: junk reached the lists
}

// ---------------------------------------------------------------------------
// The entry operations the console pages use, with texts longer than any
// the file can hold.

TEST_F(ConfigTest, AddOperationsCutAndRefuse) {
  // 403 characters, longer than either flavour's cut.
  std::string longName = "C:\\" + std::string(400, 'D');
  EXPECT_TRUE(AddSkipDirectory(longName.c_str(), 1, 0, 1));
  // The service flavour cuts the name at 299 characters.
  EXPECT_EQ(strlen(gConfig.skipDirectories->name), 299u);
  EXPECT_TRUE(AddSkipDirectory("", 0, 1, 0));   // the service keeps an empty name

  std::string longSpec = std::string(300, 'x');
  EXPECT_TRUE(AddFileSpec(longSpec.c_str()));
  // The pattern is cut to 255 characters and upper-cased.
  EXPECT_EQ(std::string(gConfig.fileSpecs->pattern), std::string(255, 'X'));

  // Lists emptied and the flavour switched, so the calls below follow the console rules.
  FreeConfigLists();
  gConfigFlavor = kConfigConsole;
  EXPECT_TRUE(AddSkipDirectory(longName.c_str(), 1, 0, 1));
  // The console flavour cuts at 259 characters.
  EXPECT_EQ(strlen(gConfig.skipDirectories->name), 259u);
  EXPECT_FALSE(AddSkipDirectory(longName.c_str(), 0, 0, 0));   // same first 259
  EXPECT_TRUE(AddSkipDirectory("C:\\Games", 0, 1, 0));
  // Refused as a duplicate of C:\Games under a comparison that ignores case.
  EXPECT_FALSE(AddSkipDirectory("c:\\GAMES", 1, 1, 1));
  EXPECT_FALSE(AddSkipDirectory("", 0, 1, 0));
  EXPECT_FALSE(AddSkipDirectory(" C:\\X", 0, 1, 0));   // the pages pass text as typed
  // The second entry is still C:\Games with SubDirsAlso 0, so the refused c:\GAMES with flags 1,
  // 1, 1 changed nothing.
  EXPECT_EQ(gConfig.skipDirectories->next->SubDirsAlso, 0);

  // The name keeps its case as typed, as UserText shows. Duplicates are found without regard to
  // case, and Administrator collides with the fixed first entry.
  EXPECT_TRUE(AddAuthorizedUser("Mary_Ann"));
  EXPECT_FALSE(AddAuthorizedUser("MARY_ANN"));
  EXPECT_FALSE(AddAuthorizedUser("Administrator"));
  EXPECT_FALSE(AddAuthorizedUser("-x"));
  EXPECT_EQ(UserText(), "[ADMINISTRATOR][Mary_Ann]");

  // With arguments 0, 3 the next three allocations fail, one for each add below, and each add
  // returns false.
  FaultArm(kFaultAlloc, 0, 3);
  EXPECT_FALSE(AddSkipDirectory("C:\\NEW", 0, 1, 0));
  EXPECT_FALSE(AddFileSpec("*.NEW"));
  EXPECT_FALSE(AddAuthorizedUser("NEWUSER"));
}

// ---------------------------------------------------------------------------
// Writing.

TEST_F(ConfigTest, WritesTheExactText) {
  // Console flavour with some values set directly in gConfig, so the writer's output reflects
  // these values.
  gConfigFlavor = kConfigConsole;
  gConfig.sendToUsers = 0;
  std::strcpy(gConfig.reportFileName, "D:\\LOGS\\KV.LOG");
  gConfig.sizeLimitInKB = 250;
  ASSERT_TRUE(AddSkipDirectory("C:\\DOS", 1, 0, 1));
  ASSERT_TRUE(AddSkipDirectory("C:\\TEMP", 0, 1, 0));
  ASSERT_TRUE(AddFileSpec("*.BIN"));
  ASSERT_TRUE(AddAuthorizedUser("John"));
  // The expected text fixes every byte: CR LF line ends, three-space indents, Yes/No words, the
  // section order, and the fixed user first with "John" in the case it was stored.
  ASSERT_TRUE(WriteConfig());
  EXPECT_EQ(ReadIni(),
            "// ****************** Korvane Configuration file ********************\r\n\r\n"
            "[Messages]\r\n"
            "// Options for messages\r\n\r\n"
            "   SendToUsers = No\r\n"
            "   SendToConsole = Yes\r\n\r\n"
            "[Report]\r\n"
            "// Options for report\r\n\r\n"
            "   GenerateReport = Yes\r\n"
            "   ReportFileName = D:\\LOGS\\KV.LOG\r\n"
            "   SizeLimitInKB = 250\r\n\r\n"
            "[DirectoryToSkip]\r\n"
            "// Structure of directory info\r\n"
            "// Directory = <DirectoryNameTo> <SubDirs> <PreventFromKnownVirus> <PreventFromUnknownVirus>\r\n\r\n"
            "   Directory = C:\\DOS, Yes, No, Yes\r\n"
            "   Directory = C:\\TEMP, No, Yes, No\r\n\r\n"
            "[FileToScan]\r\n"
            "// Structure of file info\r\n"
            "// FileSpec = <File specification to be scanned>\r\n\r\n"
            "   FileSpec = *.BIN\r\n\r\n"
            "[AuthorizedUsers]\r\n"
            "// Structure of user info\r\n"
            "// UserName = <UserName>\r\n\r\n"
            "   UserName = ADMINISTRATOR\r\n"
            "   UserName = John\r\n\r\n"
            "// ************************ End of configurations ***********************\r\n\r\n");
}

TEST_F(ConfigTest, WriteThenReadGivesTheSameConfig) {
  for (ConfigFlavor flavor : {kConfigService, kConfigConsole}) {
    SCOPED_TRACE(flavor == kConfigService ? "service" : "console");
    gConfigFlavor = flavor;
    ResetConfig();
    gConfig.sendToConsole = 0;
    gConfig.generateReport = 0;
    // A mixed-case name is written; the read below gives it back upper-cased.
    std::strcpy(gConfig.reportFileName, "e:\\Audit\\Virus.log");
    // 5 is the lowest value the clamp keeps, so it survives the round trip unchanged.
    gConfig.sizeLimitInKB = 5;
    ASSERT_TRUE(AddSkipDirectory("C:\\Windows\\Temp", 1, 0, 0));
    ASSERT_TRUE(AddSkipDirectory("d:\\games", 0, 1, 1));
    ASSERT_TRUE(AddFileSpec("*.bin"));
    ASSERT_TRUE(AddFileSpec("Setup*.sys"));
    ASSERT_TRUE(AddAuthorizedUser("Operator"));
    ASSERT_TRUE(AddAuthorizedUser("mary"));
    ASSERT_TRUE(WriteConfig());

    // Reset between the write and the read, so every value checked comes from the file.
    ResetConfig();
    ASSERT_TRUE(ReadConfig());
    EXPECT_EQ(gConfig.sendToUsers, 1);
    EXPECT_EQ(gConfig.sendToConsole, 0);
    EXPECT_EQ(gConfig.generateReport, 0);
    EXPECT_STREQ(gConfig.reportFileName, "E:\\AUDIT\\VIRUS.LOG");
    EXPECT_EQ(gConfig.sizeLimitInKB, 5);
    EXPECT_EQ(SkipText(), "[C:\\WINDOWS\\TEMP,Y,N,N][D:\\GAMES,N,Y,Y]");
    EXPECT_EQ(SpecText(), "[*.BIN][SETUP*.SYS]");
    // AddAuthorizedUser kept the case, but the read upper-cases the names; the fixed ADMINISTRATOR
    // stays first.
    EXPECT_EQ(UserText(), "[ADMINISTRATOR][OPERATOR][MARY]");
  }
}

// A failed create and a failed write are both reported.
TEST_F(ConfigTest, WriteFailuresAreReported) {
  const FaultKind kinds[] = {kFaultOpen, kFaultWrite};
  for (FaultKind kind : kinds) {
    SCOPED_TRACE(kind);
    // Arguments 0, 1 make the first create or the first write fail.
    FaultArm(kind, 0, 1);
    EXPECT_FALSE(WriteConfig());
    FaultReset();
  }
  // With the faults disarmed the same call succeeds, so the earlier failures came from the faults
  // alone.
  EXPECT_TRUE(WriteConfig());
}

// ---------------------------------------------------------------------------
// The shipped data/QUELTAN.INI is the writer's output for the defaults and
// these file kinds, beyond the program and document names the scanner takes
// anyway: boot images, device drivers, Windows 3.x drivers, libraries and
// screen savers.

const char* const kShippedFileSpecs[] = {"*.BIN", "*.SYS", "*.DRV", "*.DLL", "*.SCR"};

TEST_F(ConfigTest, ShippedFileIsTheWritersOutput) {
  gConfigFlavor = kConfigConsole;
  // The default Config plus the five shipped specs, written under the console flavour.
  for (const char* spec : kShippedFileSpecs) ASSERT_TRUE(AddFileSpec(spec));
  // The default log name must be in place before writing, since the shipped file holds it.
  ASSERT_STREQ(gConfig.reportFileName, kDefaultLog);
  ASSERT_TRUE(WriteConfig());

  // Opened in binary mode, so CR LF pairs reach the comparison unchanged.
  std::ifstream in(KORVANE_SOURCE_DIR "/data/QUELTAN.INI", std::ios::binary);
  ASSERT_TRUE(in) << "data/QUELTAN.INI is missing";
  std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The shipped file must equal the writer's output byte for byte.
  EXPECT_EQ(shipped, ReadIni());

  // And it reads back as those defaults.
  ResetConfig();
  // Read back under the service flavour, after a reset, so every value checked comes from the
  // file.
  gConfigFlavor = kConfigService;
  ASSERT_TRUE(ReadConfig());
  EXPECT_STREQ(gConfig.reportFileName, kDefaultLog);
  EXPECT_EQ(gConfig.sizeLimitInKB, 100);
  EXPECT_EQ(SkipText(), "");
  // The specs come back in file order, upper-case as written.
  EXPECT_EQ(SpecText(), "[*.BIN][*.SYS][*.DRV][*.DLL][*.SCR]");
  EXPECT_EQ(UserText(), "[ADMINISTRATOR]");
}

}  // namespace
