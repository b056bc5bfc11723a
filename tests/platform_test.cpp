// The platform layer: drive map, Windows paths, links, sharing, attributes,
// enumeration, the current directory, names Windows cannot hold and the
// reasons of failed calls.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <vector>

#include "platform/dosattr.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;

// Tests the platform layer against a temporary machine. They cover how drives.conf becomes a drive
// table, how Windows paths map to host paths below each drive's directory, case-insensitive
// lookup, the current directory, sharing modes, and attributes kept in mode bits and in the
// user.DOSATTRIB extended attribute. They also cover pattern enumeration, armed faults and the
// last-error codes of failed calls. Most tests use FilesTest, which maps C: to a fresh host
// directory and resets faults around each test. Tests create host files directly with
// std::filesystem or m.Write and then check what the Plat calls report. The WindowsNames tests
// check the reversible mapping of bytes a Windows name cannot hold onto private-use characters
// from U+F000.
TEST(DrivesConf, ParsesDrivesAndOptions) {
  TempMachine m;
  std::string err;
  ASSERT_TRUE(ParseDrivesConf(
      "# the machine\n"
      "C: fixed /srv/c label=SYSTEM\n"
      "\n"
      "a: removable \"/srv/floppy a\" image=/dev/fd0   # diskette\n"
      "E: cdrom /mnt/cd/\n",
      "drives.conf", &err))
      << err;
  // ASSERT rather than EXPECT, because the lines below dereference FindDrive's result and an
  // unmapped letter gives nullptr; lookups ignore case, so 'c' finds the C: entry.
  ASSERT_NE(FindDrive('C'), nullptr);
  EXPECT_EQ(FindDrive('c')->hostDir, "/srv/c");
  EXPECT_EQ(FindDrive('C')->label, "SYSTEM");
  // The quotes keep the space in the host directory, and a lowercase letter in the file registers
  // the drive as A:; the trailing "# diskette" and the extra spaces before it are dropped.
  EXPECT_EQ(FindDrive('A')->hostDir, "/srv/floppy a");
  EXPECT_EQ(FindDrive('A')->image, "/dev/fd0");
  // The trailing slash of "/mnt/cd/" is removed from the stored host directory.
  EXPECT_EQ(FindDrive('E')->hostDir, "/mnt/cd");
  EXPECT_EQ(GetDriveType('E'), kDriveCdrom);
  // An unconfigured letter is not an error here; it reports kDriveNoRoot.
  EXPECT_EQ(GetDriveType('Q'), kDriveNoRoot);
  // The mask bit index is the letter minus 'A', so C: gives 1 << 2 = 4; removable A: and cdrom E:
  // add no bits.
  EXPECT_EQ(FixedDriveMask(), 1u << 2);
}

TEST(DrivesConf, MalformedLinesNameFileAndLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"C: fixed /c\nCC: fixed /x\n", "drives.conf:2: expected a drive letter"},
      {"C: floppy /c\n", "drives.conf:1: unknown drive type \"floppy\""},
      {"C: fixed\n", "drives.conf:1: expected LETTER: TYPE HOSTDIR"},
      {"C: fixed relative/dir\n", "drives.conf:1: host directory must be an absolute path"},
      {"C: fixed /c colour=red\n", "drives.conf:1: unknown option"},
      {"\n\nC: fixed \"/c\n", "drives.conf:3: unclosed double quote"},
      {"C: fixed /c\nc: fixed /d\n", "drives.conf:2: drive C: given twice"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(ParseDrivesConf(c.text, "drives.conf", &err)) << c.text;
    // rfind(prefix, 0) == 0 is a prefix test, so the message may carry more text after the
    // expected start.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << "got: " << err;
  }
}

TEST(DrivesConf, MachineOpenRefusesBadFileAndLeavesNoDrives) {
  TempMachine m;
  std::ofstream(m.root() + "/drives.conf") << "C: fixed /tmp\nZ: nonsense /x\n";
  std::string err;
  EXPECT_FALSE(MachineOpen(m.root().c_str(), &err));
  EXPECT_NE(err.find("drives.conf:2:"), std::string::npos) << err;
  EXPECT_EQ(FindDrive('C'), nullptr);
}

// AddDrive returns the host directory mapped as C:, kept in c for building host paths; FaultReset
// on both sides keeps an armed fault from leaking between tests.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = m.AddDrive('C');
    FaultReset();
  }
  void TearDown() override { FaultReset(); }
  TempMachine m;
  std::string c;
};

TEST_F(FilesTest, NamesAreFoundWithoutRegardToCase) {
  m.Write("C:\\QUELTAN\\KvServ.Exe", {1, 2, 3});
  FileHandle h = PlatOpenFile("c:\\queltan\\KVSERV.exe", kAccessRead);
  ASSERT_NE(h, kNoFile);
  uint8_t buf[4];
  EXPECT_EQ(PlatReadFile(h, buf, 4), 3);
  PlatCloseFile(h);
  // Forward slashes, '.' and '..' are accepted, and the result carries the on-disk casing of each
  // existing component, not the casing asked for.
  EXPECT_EQ(PlatHostPath("C:/Queltan/./x/../kvserv.exe"), c + "/QUELTAN/KvServ.Exe");
  EXPECT_EQ(PlatWindowsPath(c + "/QUELTAN/KvServ.Exe"), "C:\\QUELTAN\\KvServ.Exe");
  EXPECT_EQ(PlatWindowsPath(c), "C:\\");
  // c + "x/y" has no slash after the drive directory, so it names a sibling of it; an empty string
  // means the host path has no Windows form.
  EXPECT_EQ(PlatWindowsPath(c + "x/y"), "");   // beside the drive, not in it
  EXPECT_EQ(PlatHostPath("Q:\\X"), "");        // unmapped letter
}

TEST_F(FilesTest, RelativeNamesFollowTheCurrentDirectory) {
  m.Write("C:\\GAMES\\PLAY.EXE", {'M', 'Z'});
  // The Windows current directory is reported in the disk's casing, and the process working
  // directory is moved as well.
  ASSERT_TRUE(PlatSetCurrentDirectory("c:\\games"));
  EXPECT_EQ(PlatGetCurrentDirectory(), "C:\\GAMES");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(fs::path(cwd), fs::path(c + "/GAMES"));   // moved for real
  EXPECT_TRUE(PlatFileExists("play.exe"));
  // Relative names, names climbing with "..", and names starting with a backslash (root of the
  // current drive) all resolve against the current directory.
  EXPECT_TRUE(PlatFileExists("..\\GAMES\\PLAY.EXE"));
  EXPECT_TRUE(PlatFileExists("\\GAMES\\PLAY.EXE"));
  EXPECT_TRUE(PlatSetCurrentDirectory(".."));
  EXPECT_EQ(PlatGetCurrentDirectory(), "C:\\");
  // ".." at the root succeeds and leaves the current directory at C:\.
  EXPECT_TRUE(PlatSetCurrentDirectory(".."));   // the root has no parent
  EXPECT_EQ(PlatGetCurrentDirectory(), "C:\\");
  ASSERT_TRUE(PlatSetCurrentDirectory("games"));   // a bare name, in another case
  EXPECT_EQ(PlatGetCurrentDirectory(), "C:\\GAMES");
  EXPECT_TRUE(PlatFileExists("PLAY.EXE"));
  // A failed change, whether the target is a file or missing, leaves the current directory where
  // it was.
  EXPECT_FALSE(PlatSetCurrentDirectory("PLAY.EXE"));   // not a directory
  EXPECT_EQ(PlatGetCurrentDirectory(), "C:\\GAMES");
  ASSERT_TRUE(PlatSetCurrentDirectory(".."));
  EXPECT_EQ(PlatGetCurrentDirectory(), "C:\\");
  EXPECT_FALSE(PlatSetCurrentDirectory("C:\\NOWHERE"));
  EXPECT_EQ(PlatGetCurrentDirectory(), "C:\\");
}

// A link anywhere in the path, as the last component or as a directory on the way, makes the call
// fail, including when the name is found only through the case-insensitive search.
TEST_F(FilesTest, LinksBelowADriveAreNeverFollowed) {
  m.Write("C:\\REAL\\VICTIM.EXE", {1});
  fs::create_symlink(c + "/REAL/VICTIM.EXE", c + "/LINK.EXE");
  fs::create_directory_symlink(c + "/REAL", c + "/LINKDIR");
  EXPECT_EQ(PlatOpenFile("C:\\LINK.EXE", kAccessRead), kNoFile);
  EXPECT_EQ(PlatOpenFile("C:\\LINKDIR\\VICTIM.EXE", kAccessRead), kNoFile);
  EXPECT_EQ(PlatOpenFile("C:\\link.exe", kAccessRead), kNoFile);   // also via the case lookup
  EXPECT_FALSE(PlatSetCurrentDirectory("C:\\LINKDIR"));
  EXPECT_EQ(PlatGetAttributes("C:\\LINK.EXE"), kAttrInvalid);
  EXPECT_FALSE(PlatSetAttributes("C:\\LINK.EXE", kAttrReadOnly));
  // Enumeration reports the links as non-regular entries.
  FindData fd;
  FindHandle h = PlatFindFirst("C:\\*.*", &fd);
  ASSERT_NE(h, kNoFind);
  int seen = 0;
  do {
    std::string n = fd.name;
    if (n == "LINK.EXE" || n == "LINKDIR") {
      // Links are listed with exactly kAttrReparse; LINKDIR gets no directory bit even though it
      // points at a directory.
      EXPECT_EQ(fd.attributes, (uint32_t)kAttrReparse) << n;
      seen++;
    }
  } while (PlatFindNext(h, &fd));
  PlatFindClose(h);
  EXPECT_EQ(seen, 2);
  // A FIFO must not hang an open.
  ASSERT_EQ(mkfifo((c + "/PIPE.COM").c_str(), 0644), 0);
  // PlatOpenFile returns kNoFile for it; FailedCallsSayWhy shows the reason reported is
  // kErrorNotSupported.
  EXPECT_EQ(PlatOpenFile("C:\\PIPE.COM", kAccessRead), kNoFile);
}

// A deny-write handle refuses a later write open but admits plain readers, and an open writer
// refuses a later deny-write open; two plain writers coexist because neither denies the other.
TEST_F(FilesTest, SharingModesKeepOurWritersAndDeniersApart) {
  m.Write("C:\\F.COM", {1, 2, 3});
  FileHandle scan = PlatOpenFile("C:\\F.COM", kAccessRead | kShareDenyWrite);
  ASSERT_NE(scan, kNoFile);
  EXPECT_EQ(PlatOpenFile("C:\\F.COM", kAccessReadWrite), kNoFile);
  FileHandle reader = PlatOpenFile("C:\\F.COM", kAccessRead);   // readers are welcome
  EXPECT_NE(reader, kNoFile);
  PlatCloseFile(reader);
  PlatCloseFile(scan);
  FileHandle writer = PlatOpenFile("C:\\F.COM", kAccessReadWrite);
  ASSERT_NE(writer, kNoFile);
  EXPECT_EQ(PlatOpenFile("C:\\F.COM", kAccessRead | kShareDenyWrite), kNoFile);
  FileHandle writer2 = PlatOpenFile("C:\\F.COM", kAccessReadWrite);   // both deny nothing
  EXPECT_NE(writer2, kNoFile);
  PlatCloseFile(writer2);
  PlatCloseFile(writer);
}

TEST_F(FilesTest, CreateTruncateSeekAndLength) {
  FileHandle h = PlatOpenFile("C:\\NEW.DAT", kAccessReadWrite | kOpenCreate);
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(PlatWriteFile(h, "abcdef", 6), 6);
  // Offsets are absolute results: the end is at 6, so -2 from the end gives 4; from 4, -10 would
  // reach -6 and the seek fails with -1.
  EXPECT_EQ(PlatSeek(h, -2, kSeekEnd), 4);
  EXPECT_EQ(PlatSeek(h, -10, kSeekCurrent), -1);
  EXPECT_TRUE(PlatSetFileLength(h, 3));
  EXPECT_EQ(PlatFileSize(h), 3);
  PlatCloseFile(h);
  // kOpenTruncate empties an existing file as it opens; the handle is not checked before use here.
  h = PlatOpenFile("C:\\NEW.DAT", kAccessReadWrite | kOpenTruncate);
  EXPECT_EQ(PlatFileSize(h), 0);
  PlatCloseFile(h);
  // Without kOpenCreate a missing file is not created.
  EXPECT_EQ(PlatOpenFile("C:\\MISSING.DAT", kAccessRead), kNoFile);
}

TEST_F(FilesTest, RenameRefusesAnExistingTargetButMayChangeCase) {
  m.Write("C:\\A.COM", {1});
  m.Write("C:\\B.COM", {2});
  // Renaming onto an existing name fails instead of replacing the target.
  EXPECT_FALSE(PlatRenameFile("C:\\A.COM", "C:\\B.COM"));
  EXPECT_TRUE(PlatRenameFile("C:\\A.COM", "C:\\C.VOM"));
  // The source is found ignoring case ("c.vom" finds C.VOM), but the target is taken literally, so
  // a rename that only changes case is allowed; fs::exists then checks the exact host spelling.
  EXPECT_TRUE(PlatRenameFile("C:\\c.vom", "C:\\c.VOM"));
  EXPECT_TRUE(fs::exists(c + "/c.VOM"));
  EXPECT_TRUE(PlatDeleteFile("C:\\C.VOM"));
  // Deleting a name that is already gone fails.
  EXPECT_FALSE(PlatDeleteFile("C:\\C.VOM"));
}

// Setting read-only clears all three write bits (0222); setting kAttrNormal restores at least the
// owner write bit, and the attributes then read back as exactly kAttrNormal.
TEST_F(FilesTest, ReadOnlyIsTheAbsenceOfWriteBits) {
  m.Write("C:\\RO.EXE", {1});
  ASSERT_TRUE(PlatSetAttributes("C:\\RO.EXE", kAttrReadOnly));
  struct stat st;
  stat((c + "/RO.EXE").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(PlatGetAttributes("C:\\RO.EXE") & kAttrReadOnly, (uint32_t)kAttrReadOnly);
  ASSERT_TRUE(PlatSetAttributes("C:\\RO.EXE", kAttrNormal));
  stat((c + "/RO.EXE").c_str(), &st);
  EXPECT_NE(st.st_mode & 0200, 0u);
  EXPECT_EQ(PlatGetAttributes("C:\\RO.EXE"), (uint32_t)kAttrNormal);
}

// The user.probe write tests whether the filesystem takes user extended attributes and skips the
// test if it does not.
TEST_F(FilesTest, HiddenSystemAndArchiveLiveInTheSambaAttribute) {
  m.Write("C:\\H.SYS", {1});
  std::string host = c + "/H.SYS";
  if (setxattr(host.c_str(), "user.probe", "x", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  ASSERT_TRUE(PlatSetAttributes("C:\\H.SYS", kAttrHidden | kAttrSystem | kAttrReadOnly));
  EXPECT_EQ(PlatGetAttributes("C:\\H.SYS"), (uint32_t)(kAttrHidden | kAttrSystem | kAttrReadOnly));
  uint8_t blob[64];
  ssize_t n = getxattr(host.c_str(), "user.DOSATTRIB", blob, sizeof blob);
  ASSERT_EQ(n, 31);   // version 4: "" then version, level, flags, attrib, two times
  EXPECT_EQ(blob[0], 0);
  EXPECT_EQ(blob[1], 4);
  EXPECT_EQ(blob[3], 4);
  // Only hidden and system are stored in the blob; read-only stays in the mode bits and is not
  // copied into it.
  EXPECT_EQ(blob[11], kAttrHidden | kAttrSystem);
  ASSERT_TRUE(PlatSetAttributes("C:\\H.SYS", kAttrNormal));
  EXPECT_EQ(PlatGetAttributes("C:\\H.SYS"), (uint32_t)kAttrNormal);
}

// The decoder accepts the hex-string-only form, version 3 and version 4, and the encoder writes
// the attribute while keeping both times it is given.
TEST(DosAttrib, ReadsTheThreeFormsSambaWrites) {
  // Old releases: the hex string alone.
  const char hexOnly[] = "0x22";
  // Version 3: "0x27" then version 3, level 3, flags, attrib, ea size,
  // size, alloc size, create time, change time.
  std::vector<uint8_t> v3 = {'0', 'x', '2', '7', 0, 3, 0, 3, 0, 0, 0, 0x11, 0, 0, 0, 0x27, 0, 0, 0};
  // Zero bytes fill the fields before the create time; another 8 zero bytes after it form the
  // change time.
  v3.resize(v3.size() + 4 + 8 + 8, 0);
  // Bytes 0x10 to 0x17, pushed in order, must read back as 0x1716151413121110, so times are stored
  // little-endian.
  for (int i = 0; i < 8; i++) v3.push_back((uint8_t)(0x10 + i));   // create time
  v3.resize(v3.size() + 8, 0);
  // Version 4: "" then version 4, level 4, flags, attrib, itime, create time.
  std::vector<uint8_t> v4 = {0, 4, 0, 4, 0, 0, 0, 0x51, 0, 0, 0, 0x06, 0, 0, 0};
  for (int i = 0; i < 16; i++) v4.push_back((uint8_t)i);
  uint32_t a = 0;
  DosAttribTimes t{};
  // Length 4 leaves out the NUL that ends "0x22".
  ASSERT_TRUE(DecodeDosAttrib((const uint8_t*)hexOnly, 4, &a, &t));
  EXPECT_EQ(a, 0x22u);
  ASSERT_TRUE(DecodeDosAttrib(v3.data(), v3.size(), &a, &t));
  EXPECT_EQ(a, 0x27u);
  EXPECT_EQ(t.createTime, 0x1716151413121110ull);
  ASSERT_TRUE(DecodeDosAttrib(v4.data(), v4.size(), &a, &t));
  EXPECT_EQ(a, 0x06u);
  EXPECT_EQ(t.itime, 0x0706050403020100ull);
  // Writing keeps the times it was given.
  uint8_t out[64];
  // EncodeDosAttrib returns the number of bytes written into out, and that count is what the
  // decoder is given back.
  size_t n = EncodeDosAttrib(0x02, &t, out, sizeof out);
  uint32_t back = 0;
  DosAttribTimes t2{};
  ASSERT_TRUE(DecodeDosAttrib(out, n, &back, &t2));
  EXPECT_EQ(back, 0x02u);
  EXPECT_EQ(t2.itime, t.itime);
  EXPECT_EQ(t2.createTime, t.createTime);
  // Junk and truncated blobs are refused, never overrun.
  const uint8_t junk[] = {0xFF, 0xFE, 0x00, 0x04};
  EXPECT_FALSE(DecodeDosAttrib(junk, sizeof junk, &a, &t));
  // Cut at 20 of its 31 bytes, the version 4 blob ends inside the times and is refused.
  EXPECT_FALSE(DecodeDosAttrib(v4.data(), 20, &a, &t));
}

// Patterns match without regard to case, results come back sorted ignoring case, directories are
// included under "*.*", and '?' matches exactly one character.
TEST_F(FilesTest, EnumerationUsesWindowsPatternsAndSortsNames) {
  for (const char* n : {"b.exe", "A.COM", "README", "c.Exe", "x.ovl.bak"}) m.Write(std::string("C:\\D\\") + n, {1});
  fs::create_directory(c + "/D/SUB");
  auto list = [](const char* pattern) {
    std::string names;
    FindData fd;
    FindHandle h = PlatFindFirst(pattern, &fd);
    // When nothing matches, PlatFindFirst returns kNoFind and the listing is the empty string.
    if (h == kNoFind) return names;
    do {
      names += fd.name;
      // A trailing slash marks directories in the listing, so "SUB/" is expected.
      if (fd.attributes & kAttrDirectory) names += "/";
      names += " ";
    } while (PlatFindNext(h, &fd));
    PlatFindClose(h);
    return names;
  };
  EXPECT_EQ(list("C:\\D\\*.*"), "A.COM b.exe c.Exe README SUB/ x.ovl.bak ");
  EXPECT_EQ(list("C:\\D\\*.EXE"), "b.exe c.Exe ");
  EXPECT_EQ(list("C:\\D\\?.COM"), "A.COM ");
  EXPECT_EQ(list("C:\\D\\*.ovl*"), "x.ovl.bak ");
  EXPECT_EQ(list("C:\\D\\NONE*"), "");
  ASSERT_TRUE(PlatSetCurrentDirectory("C:\\D"));
  // A bare name without wildcards is resolved in the current directory, matches ignoring case and
  // is reported with the disk's spelling.
  EXPECT_EQ(list("readme"), "README ");
}

// With no flags, each entry shows its attributes and size: the link shows 1024 with size 0, the
// file 128 with its 3 bytes, and the directory 16.
TEST_F(FilesTest, EnumerationCanLeaveOutFilesOrTheirDetails) {
  m.Write("C:\\E\\PROG.EXE", {1, 2, 3});
  fs::create_directory(c + "/E/SUB");
  fs::create_symlink(c + "/E/SUB", c + "/E/LINK");
  auto list = [](unsigned flags) {
    std::string names;
    FindData fd;
    FindHandle h = PlatFindFirst("C:\\E\\*.*", &fd, flags);
    if (h == kNoFind) return names;
    do names += std::string(fd.name) + ":" + std::to_string(fd.attributes) + ":" + std::to_string(fd.size) + " ";
    while (PlatFindNext(h, &fd));
    PlatFindClose(h);
    return names;
  };
  EXPECT_EQ(list(0), "LINK:1024:0 PROG.EXE:128:3 SUB:16:0 ");
  // kFindDirectoriesOnly drops the regular file and the link alike.
  EXPECT_EQ(list(kFindDirectoriesOnly), "SUB:16:0 ");
  // kFindNamesOnly keeps names and attributes but leaves a regular file's size at -1.
  EXPECT_EQ(list(kFindNamesOnly), "LINK:1024:0 PROG.EXE:128:-1 SUB:16:0 ");
}

TEST_F(FilesTest, FaultsMakeCallsFail) {
  m.Write("C:\\F.COM", {1, 2, 3});
  // With these arguments one read passes, the next fails and later reads pass again, as the three
  // reads below show.
  FaultArm(kFaultRead, 1, 1);
  FileHandle h = PlatOpenFile("C:\\F.COM", kAccessRead);
  uint8_t b;
  EXPECT_EQ(PlatReadFile(h, &b, 1), 1);
  EXPECT_EQ(PlatReadFile(h, &b, 1), -1);
  EXPECT_EQ(PlatReadFile(h, &b, 1), 1);
  PlatCloseFile(h);
  // The "OTHER" argument limits the open fault to another path, so opening C:\F.COM is untouched.
  FaultArm(kFaultOpen, 0, 1, "OTHER");
  EXPECT_NE(h = PlatOpenFile("C:\\F.COM", kAccessRead), kNoFile);   // another path
  PlatCloseFile(h);
}

// The calls that work on names fail when their fault is armed, say why,
// and leave the disk as it was; disarmed, the same call works.
TEST_F(FilesTest, FaultsMakeNameCallsFail) {
  m.Write("C:\\D\\F.COM", {1, 2, 3});
  // The cases run in order and build on each other: rename creates G.COM, the attribute cases work
  // on it, and delete removes it last. done() is always true for calls that change nothing on
  // disk.
  struct Case {
    const char* what;
    FaultKind kind;
    bool (*call)();   // true when the call did its work
    bool (*done)();   // its work is to be seen on the disk
  } cases[] = {
      {"rename", kFaultRename, [] { return PlatRenameFile("C:\\D\\F.COM", "C:\\D\\G.COM"); },
       [] { return PlatFileExists("C:\\D\\G.COM") && !PlatFileExists("C:\\D\\F.COM"); }},
      {"attributes set", kFaultAttributes, [] { return PlatSetAttributes("C:\\D\\G.COM", kAttrHidden); },
       [] { return PlatGetAttributes("C:\\D\\G.COM") == kAttrHidden; }},
      {"attributes read", kFaultAttributes, [] { return PlatGetAttributes("C:\\D\\G.COM") != kAttrInvalid; },
       [] { return true; }},
      {"directory", kFaultMkdir, [] { return PlatCreateDirectory("C:\\D\\NEW"); },
       [] { return PlatFileExists("C:\\D\\NEW"); }},
      {"enumeration", kFaultFind,
       [] {
         FindData fd;
         FindHandle h = PlatFindFirst("C:\\D\\*.COM", &fd);
         PlatFindClose(h);
         return h != kNoFind;
       },
       [] { return true; }},
      {"delete", kFaultDelete, [] { return PlatDeleteFile("C:\\D\\G.COM"); },
       [] { return !PlatFileExists("C:\\D\\G.COM"); }},
  };
  for (const Case& c : cases) {
    // The disk state is sampled before arming, so the failed call can be shown to change nothing.
    bool doneBefore = c.done();
    FaultArm(c.kind, 0, 1);
    // Clearing the last error first ensures kErrorGenFailure was set by this call.
    PlatSetLastError(kErrorSuccess);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(PlatGetLastError(), kErrorGenFailure) << c.what;
    EXPECT_EQ(c.done(), doneBefore) << c.what << ": the disk changed";
    FaultReset();
    // After FaultReset the same call succeeds, which also leaves the state the next case expects.
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_TRUE(c.done()) << c.what;
  }
}

TEST_F(FilesTest, ModulePathOutsideEveryDriveIsAHostToken) {
  // A module path outside every drive comes back as a "\\?\" token, and PlatHostPath turns it back
  // into exactly the module's host path.
  std::string win = PlatGetModulePath();
  EXPECT_EQ(win.rfind("\\\\?\\", 0), 0u) << win;
  EXPECT_EQ(PlatHostPath(win.c_str()), PlatGetModuleHostPath());
}

// ---------------------------------------------------------------------------
// Names Windows cannot hold, and why calls fail

// The Windows form of a byte c that a Windows name cannot hold: U+F000 + c.
std::string Private(unsigned char c) {
  // This is the three-byte UTF-8 form of U+F000 + c: for '"' (0x22) it gives EF 80 A2, and for '\'
  // (0x5C) EF 81 9C, the bytes written out by hand in the cases below.
  return std::string{(char)0xEF, (char)(0x80 | (c >> 6)), (char)(0x80 | (c & 0x3F))};
}

// The pieces, one after the other.
std::string Cat(std::initializer_list<std::string> pieces) {
  std::string s;
  for (const std::string& p : pieces) s += p;
  return s;
}

// For each case PlatWindowsName and PlatHostName must be exact inverses. Bytes that a name cannot
// hold (quote, backslash, * ? : < > | and control bytes) move to the private range, and all other
// bytes pass unchanged, even when they are not valid UTF-8. U+F000 itself serves as an escape.
TEST(WindowsNames, MappedBothWaysAndNeverShared) {
  const std::string q = Private('"'), esc = Private(0);
  struct Case {
    std::string host, win;
  };
  const Case cases[] = {
      {"PLAY.COM", "PLAY.COM"},                                          // the usual name, byte for byte
      {"\xE4\xB8\xAD\xE6\x96\x87.COM", "\xE4\xB8\xAD\xE6\x96\x87.COM"},  // UTF-8
      {"\xE9t\xE9.COM", "\xE9t\xE9.COM"},                                // not UTF-8
      {"quote\"back\\slash.COM", Cat({"quote", q, "back\xEF\x81\x9Cslash.COM"})},
      {"a*b?c:d<e>f|g", Cat({"a", Private('*'), "b", Private('?'), "c", Private(':'), "d", Private('<'), "e",
                             Private('>'), "f", Private('|'), "g"})},
      {"\x1B[31m\n.COM", "\xEF\x80\x9B[31m\xEF\x80\x8A.COM"},
      // A host name that holds the private-use characters keeps them
      // behind U+F000, so it never meets the name with '"'.
      {Cat({"lit", q, ".COM"}), Cat({"lit", esc, q, ".COM"})},
      {esc, esc + esc},
      {esc + "\"", esc + esc + q},
      {"\xEF\x80", "\xEF\x80"},                                          // a cut sequence is a plain byte
      {"\xEF\xBF\xBD.COM", "\xEF\xBF\xBD.COM"},                          // other characters of the block
  };
  // Both directions are checked, so two host names can never share one Windows name.
  for (const Case& c : cases) {
    EXPECT_EQ(PlatWindowsName(c.host), c.win) << c.host;
    EXPECT_EQ(PlatHostName(c.win), c.host) << c.host;
  }
  EXPECT_EQ(PlatHostName(Cat({"x", q, "y"})), "x\"y");   // typed by hand, it names the host file
  // An escape followed by an ordinary character keeps both unchanged instead of dropping the
  // escape.
  EXPECT_EQ(PlatHostName(esc + "A"), esc + "A");          // an escape before nothing it escapes
}

// Host names that need the mapping must be reachable by every route. "lit\".COM" and the name
// holding a literal private quote coexist and must open their own files, and the x:y directory
// applies the mapping to a directory component.
TEST_F(FilesTest, FilesWithNamesWindowsCannotHoldAreReachable) {
  const std::string q = Private('"');
  fs::create_directories(c + "/DIR/x:y");
  struct File {
    std::string host;
    uint8_t content;
  };
  const File files[] = {{"quote\"back\\slash.COM", 1}, {Cat({"lit", q, ".COM"}), 2}, {"lit\".COM", 3},
                        {"x:y/IN.COM", 4}};
  for (const File& f : files) std::ofstream(c + "/DIR/" + f.host) << (char)f.content;
  // Enumerated by their Windows names, each opens its own file.
  std::vector<std::string> names;
  FindData fd;
  FindHandle h = PlatFindFirst("C:\\DIR\\*.*", &fd);
  ASSERT_NE(h, kNoFind);
  do names.push_back(fd.name);
  while (PlatFindNext(h, &fd));
  PlatFindClose(h);
  // Four entries: three files plus the x:y directory, since IN.COM lies inside it.
  EXPECT_EQ(names.size(), 4u);
  for (const File& f : files) {
    SCOPED_TRACE(f.host);
    std::string win = PlatWindowsPath(c + "/DIR/" + f.host);
    ASSERT_EQ(win.rfind("C:\\DIR\\", 0), 0u);
    // Only entries directly in DIR were listed, so the file inside x:y is skipped; substr(7) drops
    // the 7 characters of "C:\DIR\".
    if (f.host.find('/') == std::string::npos) {
      EXPECT_NE(std::find(names.begin(), names.end(), win.substr(7)), names.end());
    }
    EXPECT_EQ(PlatHostPath(win.c_str()), c + "/DIR/" + f.host);
    FileHandle fh = PlatOpenFile(win.c_str(), kAccessRead);
    ASSERT_NE(fh, kNoFile);
    uint8_t b = 0;
    EXPECT_EQ(PlatReadFile(fh, &b, 1), 1);
    EXPECT_EQ(b, f.content);
    PlatCloseFile(fh);
    // Also as a bare name of the current directory, and through a host token.
    ASSERT_TRUE(PlatSetCurrentDirectory(win.substr(0, win.rfind('\\')).c_str()));
    EXPECT_TRUE(PlatFileExists(win.substr(win.rfind('\\') + 1).c_str()));
    // The host-token form of the host path must also resolve back to the same host path.
    EXPECT_EQ(PlatHostPath(HostPathToken(c + "/DIR/" + f.host).c_str()), c + "/DIR/" + f.host);
  }
  ASSERT_TRUE(PlatSetCurrentDirectory("C:\\DIR"));
  // A relative change into the directory by its mapped name, starting from C:\DIR.
  ASSERT_TRUE(PlatSetCurrentDirectory(Cat({"x", Private(':'), "y"}).c_str()));
  EXPECT_EQ(PlatGetCurrentDirectory(), Cat({"C:\\DIR\\x", Private(':'), "y"}));
  EXPECT_TRUE(PlatFileExists("IN.COM"));
}

// A missing last component gives FileNotFound, a missing or non-directory component on the way
// gives PathNotFound, a FIFO or link gives NotSupported, and a directory opened as a file gives
// AccessDenied.
TEST_F(FilesTest, FailedCallsSayWhy) {
  m.Write("C:\\F.COM", {1});
  fs::create_directories(c + "/EMPTY");
  ASSERT_EQ(mkfifo((c + "/PIPE.COM").c_str(), 0600), 0);
  fs::create_symlink(c + "/F.COM", c + "/LINK.COM");
  struct Case {
    const char* path;
    uint32_t error;
  };
  const Case opens[] = {
      {"C:\\NONE.COM", kErrorFileNotFound},
      {"C:\\NODIR\\X.COM", kErrorPathNotFound},
      {"C:\\F.COM\\X.COM", kErrorPathNotFound},
      {"C:\\PIPE.COM", kErrorNotSupported},
      {"C:\\LINK.COM", kErrorNotSupported},
      {"C:\\EMPTY", kErrorAccessDenied},
  };
  for (const Case& o : opens) {
    // Resetting to 0 keeps a value left over from an earlier call from passing the check.
    PlatSetLastError(0);
    EXPECT_EQ(PlatOpenFile(o.path, kAccessRead), kNoFile) << o.path;
    EXPECT_EQ(PlatGetLastError(), o.error) << o.path;
  }
  FileHandle writer = PlatOpenFile("C:\\F.COM", kAccessReadWrite);
  ASSERT_NE(writer, kNoFile);
  // A sharing conflict is reported as kErrorSharingViolation, not as a plain failure.
  EXPECT_EQ(PlatOpenFile("C:\\F.COM", kAccessRead | kShareDenyWrite), kNoFile);
  EXPECT_EQ(PlatGetLastError(), kErrorSharingViolation);
  PlatCloseFile(writer);

  // An existing directory with no match gives FileNotFound; a missing directory gives
  // PathNotFound.
  const Case finds[] = {
      {"C:\\EMPTY\\*.*", kErrorFileNotFound},   // nothing matched: no error of the directory
      {"C:\\*.EXE", kErrorFileNotFound},
      {"C:\\NODIR\\*.*", kErrorPathNotFound},
  };
  for (const Case& f : finds) {
    FindData fd;
    PlatSetLastError(0);
    EXPECT_EQ(PlatFindFirst(f.path, &fd), kNoFind) << f.path;
    EXPECT_EQ(PlatGetLastError(), f.error) << f.path;
  }
  EXPECT_FALSE(PlatSetCurrentDirectory("C:\\NODIR\\X"));
  EXPECT_EQ(PlatGetLastError(), kErrorPathNotFound);

  // What an ordinary user may not read says so.
  if (!CanActAsOrdinaryUser()) GTEST_SKIP() << "needs root to act as another user";
  // The other user must be able to search the machine root and the drive directory to reach the
  // entries, while LOCKED and F.COM get no permissions at all.
  fs::permissions(m.root(), fs::perms(0755));
  fs::permissions(c, fs::perms(0755));
  fs::create_directories(c + "/LOCKED");
  fs::permissions(c + "/LOCKED", fs::perms::none);
  fs::permissions(c + "/F.COM", fs::perms::none);
  // Each failing check returns its own number from 1 to 4, so the expected value 0 means every
  // check passed and any other value names the one that did not.
  EXPECT_EQ(AsOrdinaryUser([] {
              FindData fd;
              if (PlatOpenFile("C:\\F.COM", kAccessRead) != kNoFile || PlatGetLastError() != kErrorAccessDenied)
                return 1;
              if (PlatSetCurrentDirectory("C:\\LOCKED") || PlatGetLastError() != kErrorAccessDenied) return 2;
              if (PlatFindFirst("C:\\LOCKED\\*.*", &fd) != kNoFind || PlatGetLastError() != kErrorAccessDenied)
                return 3;
              // A file inside a directory that cannot be searched reports AccessDenied, not
              // FileNotFound.
              if (PlatOpenFile("C:\\LOCKED\\X.COM", kAccessRead) != kNoFile ||
                  PlatGetLastError() != kErrorAccessDenied)
                return 4;
              return 0;
            }),
            0);
}
