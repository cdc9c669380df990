#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/program_folder.h"
#include "platform/sleep.h"
#include "platform/timer_queue.h"
#include "test_util.h"

// Every fchmod of this program passes here: records the mode the file had just before, so
// that a test can see whether a file was ever open to more than the mode it was to get.
namespace {
std::atomic<bool> gRecordModes{false};
std::vector<std::pair<mode_t, mode_t>> gModeChanges;  // (mode before, mode asked)
}  // namespace

extern "C" int fchmod(int fd, mode_t mode) {
  struct stat st {};
  if (gRecordModes && fstat(fd, &st) == 0) gModeChanges.emplace_back(st.st_mode & 07777, mode);
  return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}

namespace q2 {
namespace {

TEST(IniFile, MatchesSectionsAndKeysWithoutRegardToCaseAndTrimsValues) {
  q2test::TempDir dir;
  std::string path = dir.path() + "a.ini";
  WriteFileBytes(path,
                 "[settings]\r\n  logdir =  /x/y  \r\nQuoted=\"a b\"\r\n[Other]\r\nLogDir=no\r\n");
  tIniFile ini(path);
  EXPECT_EQ(ini.ReadString("Settings", "LOGDIR", "d"), "/x/y");
  EXPECT_EQ(ini.ReadString("SETTINGS", "quoted", "d"), "a b");
  EXPECT_EQ(ini.ReadString("Settings", "Missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("Nowhere", "LogDir", "d"), "d");
  EXPECT_FALSE(ini.ValueExists("Settings", "Missing"));
}

TEST(IniFile, WritingOneKeyKeepsEveryOtherLine) {
  q2test::TempDir dir;
  std::string path = dir.path() + "a.ini";
  const std::string before = "; comment\r\n[Settings]\r\nA=1\r\n  b = 2\r\n\r\n[Next]\r\nc=3\r\n";
  WriteFileBytes(path, before);
  tIniFile ini(path);
  ini.WriteString("settings", "B", "20");
  EXPECT_EQ(ReadFileBytes(path), "; comment\r\n[Settings]\r\nA=1\r\nB=20\r\n\r\n[Next]\r\nc=3\r\n");
  ini.WriteString("Settings", "New", "x");  // added after the section's last key
  EXPECT_EQ(ReadFileBytes(path),
            "; comment\r\n[Settings]\r\nA=1\r\nB=20\r\nNew=x\r\n\r\n[Next]\r\nc=3\r\n");
  ini.WriteString("Third", "k", "v");  // a new section at the end
  EXPECT_EQ(ini.ReadString("third", "K", ""), "v");
  EXPECT_EQ(ini.ReadString("Next", "c", ""), "3");
}

TEST(IniFile, MissingFileReadsEmptyAndIsCreatedOnWrite) {
  q2test::TempDir dir;
  tIniFile ini(dir.path() + "none.ini");
  EXPECT_EQ(ini.ReadInteger("Settings", "Interval", 5), 5);
  ini.WriteInteger("Settings", "Interval", -3);
  EXPECT_EQ(ReadFileBytes(dir.path() + "none.ini"), "[Settings]\r\nInterval=-3\r\n");
  // Its next keys may be URL passwords: a new file is its owner's alone, whatever the umask.
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "none.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The file and the system's reason: a settings window that cannot save must say why (a full
// disk, a read-only folder), not only which file.
TEST(IniFile, FailedWriteNamesTheFile) {
  q2test::TempDir dir;
  std::string path = dir.path() + "sub/none.ini";  // the folder does not exist
  tIniFile ini(path);
  try {
    ini.WriteString("Settings", "A", "1");
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to write to " + path + ": " + SysErrorMessage(ENOENT));
  }
}

// A settings file holding URL passwords is often readable by its owner alone: writing a key
// must not hand it to whoever writes, nor open it to everyone.
TEST(IniFile, WritingKeepsTheModeAndOwnerAndLeavesNoTemporaryFile) {
  q2test::TempDir dir;
  const std::string path = dir.path() + "Quillon2.INI";
  WriteFileBytes(path, "[Settings]\r\nOrdersURL=https://u:secret@h/o\r\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  }
  tIniFile(path).WriteString("Settings", "Interval", "5");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(ReadFileBytes(path), "[Settings]\r\nOrdersURL=https://u:secret@h/o\r\nInterval=5\r\n");
  EXPECT_EQ(ListDirectory(dir.path(), "*").size(), 1u);
}

// The rename that replaces the file needs only the folder's permission: a writer that may not
// write the file itself must be refused, not let through by the rename. Shown by a child that
// drops to an unprivileged user, in a folder everyone may write.
TEST(IniFile, AFileTheWriterMayNotWriteIsRefusedNotReplaced) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another user";
  }
  q2test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.path() + "Quillon2.INI";
  const std::string before = "[Settings]\r\nInterval=5\r\n";
  WriteFileBytes(path, before);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(q2test::FailsAsNobodyWith(
                [&] { tIniFile(path).WriteString("Settings", "Interval", "1"); },
                "Unable to write to " + path + ": " + SysErrorMessage(EACCES)),
            0)
      << q2test::kFailsAsNobodyWith;
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(ListDirectory(dir.path(), "*").size(), 1u);
}

// A settings file kept elsewhere (under /etc) and linked into the program folder: a write
// reaches the file the link names, and the link stays.
TEST(IniFile, WritingThroughALinkKeepsTheLink) {
  q2test::TempDir dir;
  ASSERT_TRUE(CreateDirectory(dir.path() + "etc"));
  const std::string target = dir.path() + "etc/Quillon2.INI";
  const std::string link = dir.path() + "Quillon2.INI";
  WriteFileBytes(target, "[Settings]\r\nInterval=5\r\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  tIniFile(link).WriteString("Settings", "Unit", "4");
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFileBytes(target), "[Settings]\r\nInterval=5\r\nUnit=4\r\n");
  EXPECT_EQ(ListDirectory(dir.path() + "etc", "*").size(), 1u) << "no temporary file left";
}

TEST(IniFile, IntegerRules) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {{"12", 12},        {"-1", -1},        {"0x10", 16},      {"$1F", 31},
               {"0XfF", 255},     {"abc", 7},        {"", 7},           {"12a", 7},
               {"$FFFFFFFF", -1}, {"4294967296", 7}, {"2147483648", 7}, {"-2147483648", INT32_MIN}};
  q2test::TempDir dir;
  tIniFile ini(dir.path() + "i.ini");
  for (const Case& c : cases) {
    ini.WriteString("S", "K", c.text);
    EXPECT_EQ(ini.ReadInteger("S", "K", 7), c.expected) << c.text;
  }
}

TEST(IniFile, LongValuesAreCut) {
  q2test::TempDir dir;
  tIniFile ini(dir.path() + "l.ini");
  ini.WriteString("S", "K", std::string(3000, 'x'));
  EXPECT_EQ(ini.ReadString("S", "K", "").size(), tIniFile::kMaxValueChars);
  // Cut by characters, as Windows reads it, never inside one.
  std::string cyrillic;
  for (int i = 0; i < 3000; ++i) cyrillic += "Ж";
  ini.WriteString("S", "K", cyrillic);
  const std::string read = ini.ReadString("S", "K", "");
  EXPECT_TRUE(IsValidUtf8(read));
  EXPECT_EQ(read, cyrillic.substr(0, 2 * tIniFile::kMaxValueChars));
}

// Settings files carried over from Windows: 8-bit in the ANSI code page, UTF-16 or UTF-8
// behind a byte-order mark (Notepad). Each is read as text and rewritten as plain UTF-8.
TEST(IniFile, FilesFromWindowsAreReadInTheirEncodingAndRewrittenInUtf8) {
  const std::string text = "[Settings]\r\nOfflineWaiter=Онлайн заказы\r\n";
  std::string utf16be = Utf8ToUtf16LE(text);
  for (size_t i = 0; i + 1 < utf16be.size(); i += 2) std::swap(utf16be[i], utf16be[i + 1]);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8", text},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + text},
      {"ANSI code page 1251", Utf8ToCodePage(text, 1251)},
      {"UTF-16LE", "\xFF\xFE" + Utf8ToUtf16LE(text)},
      {"UTF-16BE", "\xFE\xFF" + utf16be},
  };
  SetAnsiCodePage(1251);
  q2test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tIniFile ini(dir.path() + "Quillon2.INI");
    WriteFileBytes(ini.FileName(), c.bytes);
    EXPECT_EQ(ini.ReadString("Settings", "OfflineWaiter", "<absent>"), "Онлайн заказы");
    ini.WriteString("Settings", "Unit", "5");
    EXPECT_EQ(ReadFileBytes(ini.FileName()), text + "Unit=5\r\n");
  }
  SetAnsiCodePage(0);
}

// Notepad's UTF-8 file with a line appended by an 8-bit tool (a batch file's echo): the file
// says it is UTF-8, so values come back as UTF-8, and a write (stored without the mark) must
// not turn its UTF-8 texts into 8-bit text for the next read.
TEST(IniFile, AByteOrderMarkedFileWithAn8BitLineReadsTheSameAfterAWrite) {
  SetAnsiCodePage(1251);
  q2test::TempDir dir;
  tIniFile ini(dir.path() + "Quillon2.INI");
  WriteFileBytes(ini.FileName(), "\xEF\xBB\xBF[Settings]\r\nOfflineWaiter=Онлайн\r\n" +
                                     Utf8ToCodePage("VDUWaiter=Кассир\r\n", 1251));
  const std::string waiter = ini.ReadString("Settings", "VDUWaiter", "");
  EXPECT_TRUE(IsValidUtf8(waiter)) << waiter;
  ini.WriteString("Settings", "Unit", "5");
  EXPECT_EQ(ini.ReadString("Settings", "OfflineWaiter", ""), "Онлайн");
  EXPECT_EQ(ini.ReadString("Settings", "VDUWaiter", ""), waiter);
  SetAnsiCodePage(0);
}

// Started as the copy of the test program below: removes its own file, as a package upgrade
// replaces the program under a running service, and writes what it then takes for its name
// and its map. Runs before main and ends the process.
const bool kReportExecutable = [] {
  const char* report = getenv("Q2_REPORT_EXECUTABLE");
  if (report == nullptr) return false;
  unlink(ExecutablePath().c_str());
  WriteFileBytes(report, ExecutableName() + "\n" + MapFilePath());
  _exit(0);
}();

// /proc/self/exe of a program whose file was replaced or removed reads "PATH (deleted)": the
// name, and so the map and the placement journal named after it, must stay the program's.
TEST(ProgramFolder, AProgramWhoseFileIsReplacedKeepsItsNameAndItsMap) {
  q2test::TempDir dir;
  const std::string copy = dir.path() + "copy_of_tests";
  ASSERT_TRUE(CopyFile(ExecutablePath(), copy, false));
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  const std::string report = dir.path() + "report";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("Q2_REPORT_EXECUTABLE", report.c_str(), 1);
    setenv("QUILLON2_HOME", dir.path().c_str(), 1);
    execl(copy.c_str(), copy.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(FileExists(copy));
  EXPECT_EQ(ReadFileBytes(report), "copy_of_tests\n" + dir.path() + "copy_of_tests.map");
}

TEST(ProgramFolder, SettingsAndMapFilesAreFoundInAnyLetterCase) {
  q2test::TempDir home;
  setenv("QUILLON2_HOME", home.path().c_str(), 1);
  const std::string map = ExecutableName() + ".map";
  EXPECT_EQ(MapFilePath(), home.path() + map);  // none yet: the name it will be created with
  EXPECT_EQ(SettingsFilePath(), home.path() + "Quillon2.INI");
  std::string windowsMap = map;  // as carried over from Windows: "Quillon2.map" and the like
  for (char& c : windowsMap) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  windowsMap.replace(windowsMap.size() - 4, 4, ".map");
  WriteFileBytes(home.path() + windowsMap, "");
  WriteFileBytes(home.path() + "quillon2.ini", "");
  EXPECT_EQ(MapFilePath(), home.path() + windowsMap);
  EXPECT_EQ(SettingsFilePath(), home.path() + "quillon2.ini");
  unsetenv("QUILLON2_HOME");
}

TEST(Files, ListingMatchesTemplateWithoutRegardToCaseUnsorted) {
  q2test::TempDir dir;
  for (const char* name : {"1.xml", "2.XML", ".hidden.xml", "3.xmlx", "4.txt"}) {
    WriteFileBytes(dir.path() + name, "x");
  }
  CreateDirectory(dir.path() + "folder.xml");
  std::vector<std::string> names = ListDirectory(dir.path(), "*.xml");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.xml", "1.xml", "2.XML", "folder.xml"}));
  EXPECT_TRUE(ListDirectory(dir.path() + "missing/", "*.xml").empty());
  // One file looked up as the listing finds it: "2.xml" is "2.XML"; a folder is no file.
  EXPECT_EQ(FindFileNameNoCase(dir.path(), "2.xml"), "2.XML");
  EXPECT_EQ(FindFileNameNoCase(dir.path(), "1.xml"), "1.xml");
  EXPECT_EQ(FindFileNameNoCase(dir.path(), "FOLDER.xml"), "");
  EXPECT_EQ(FindFileNameNoCase(dir.path(), "5.xml"), "");
}

TEST(Files, ExtensionFolderAndNameOfAPath) {
  const struct {
    const char *path, *ext, *stem, *folder, *name;
  } cases[] = {
      {"55.xml", ".xml", "55", "", "55.xml"},
      {"55.XML", ".XML", "55", "", "55.XML"},
      {"quillon2", "", "quillon2", "", "quillon2"},
      {"/opt/q.2/quillon2", "", "/opt/q.2/quillon2", "/opt/q.2/", "quillon2"},
      {"/opt/q.2/a.b.map", ".map", "/opt/q.2/a.b", "/opt/q.2/", "a.b.map"},
      {"/opt/", "", "/opt/", "/opt/", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExt(c.path), c.ext) << c.path;
    EXPECT_EQ(WithoutFileExt(c.path), c.stem) << c.path;
    EXPECT_EQ(FileFolder(c.path), c.folder) << c.path;
    EXPECT_EQ(FileNameOf(c.path), c.name) << c.path;
  }
}

TEST(Files, MoveNeverReplacesAndCopyDoes) {
  q2test::TempDir dir;
  WriteFileBytes(dir.path() + "a", "A");
  WriteFileBytes(dir.path() + "b", "B");
  EXPECT_FALSE(MoveFile(dir.path() + "a", dir.path() + "b"));
  EXPECT_EQ(LastErrorCode(), EEXIST);
  EXPECT_FALSE(LastErrorText().empty());
  EXPECT_EQ(ReadFileBytes(dir.path() + "b"), "B");
  EXPECT_TRUE(FileExists(dir.path() + "a"));
  EXPECT_TRUE(CopyFile(dir.path() + "a", dir.path() + "b"));
  EXPECT_EQ(ReadFileBytes(dir.path() + "b"), "A");
  EXPECT_FALSE(CopyFile(dir.path() + "a", dir.path() + "b", true));
  EXPECT_TRUE(MoveFile(dir.path() + "a", dir.path() + "c"));
  EXPECT_FALSE(FileExists(dir.path() + "a"));
  EXPECT_TRUE(DeleteFile(dir.path() + "c"));
  EXPECT_FALSE(DeleteFile(dir.path() + "c"));
  EXPECT_EQ(LastErrorCode(), ENOENT);
}

// A copy, or a file written beside, that cannot remove the file in its way (another user's,
// in a shared folder with the sticky bit: the target of a copy, a leftover under the
// temporary name) fails with that reason, not with "file exists", and leaves the file.
// Shown by a child that drops to an unprivileged user.
TEST(Files, ReplacementThatCannotRemoveAnOldFileSaysWhy) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another user";
  }
  q2test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  WriteFileBytes(dir.path() + "a", "A");
  WriteFileBytes(dir.path() + "b", "B");
  ASSERT_EQ(chmod((dir.path() + "a").c_str(), 0644), 0);
  EXPECT_EQ(q2test::InChildAsNobody([&] {
              if (CopyFile(dir.path() + "a", dir.path() + "b")) return 1;
              if (LastErrorCode() != EPERM) return 3;
              tWriteBeside how;
              how.temp = dir.path() + "b";
              if (WriteBeside(dir.path() + "c", "C", how) != tWriteBesideStep::kCreate) return 4;
              return LastErrorCode() == EPERM ? 0 : 5;
            }),
            0)
      << "1: copied; 2: not run as nobody; 3, 5: another reason than the removal's; 4: written "
         "beside";
  EXPECT_EQ(ReadFileBytes(dir.path() + "b"), "B");
  EXPECT_FALSE(FileExists(dir.path() + "c"));
}

// The copy of an unpaid order is read by the staff and the front end, other users than the
// service (root, UMask=0027 under systemd): it keeps its original's mode and, where the
// copier may give it, its owner and group, as a file moved by a rename does. A move to
// another file system copies the same way.
TEST(Files, CopyKeepsTheOriginalsModeAndOwnerWhateverTheUmask) {
  q2test::TempDir dir;
  struct stat shm {}, here {};
  const bool otherFs = stat("/dev/shm", &shm) == 0 && stat(dir.path().c_str(), &here) == 0 &&
                       shm.st_dev != here.st_dev;
  const std::string moved = "/dev/shm/q2-mode-" + std::to_string(getpid()) + ".xml";
  const bool root = geteuid() == 0;
  for (const mode_t mode : {0644u, 0600u}) {
    SCOPED_TRACE(mode);
    WriteFileBytes(dir.path() + "a", "A");
    ASSERT_EQ(chmod((dir.path() + "a").c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(chown((dir.path() + "a").c_str(), 4321, 4322), 0);
    }
    const mode_t umaskBefore = umask(027);
    const bool copied = CopyFile(dir.path() + "a", dir.path() + "b");
    bool movedOk = false;
    if (otherFs) {
      WriteFileBytes(moved, "M");
      chmod(moved.c_str(), mode);
      movedOk = MoveFile(moved, dir.path() + "m");
    }
    umask(umaskBefore);
    ASSERT_TRUE(copied) << LastErrorText();
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
    if (otherFs) {
      ASSERT_TRUE(movedOk) << LastErrorText();
      ASSERT_EQ(stat((dir.path() + "m").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      DeleteFile(dir.path() + "m");
    }
    DeleteFile(dir.path() + "a");
    DeleteFile(dir.path() + "b");
  }
}

// A move to another file system (here from /dev/shm, a tmpfs) copies, flushes the copy and
// its folder, then deletes the original.
TEST(Files, MoveAcrossFileSystemsLeavesOneWholeFile) {
  q2test::TempDir dir;
  struct stat shm {}, here {};
  if (stat("/dev/shm", &shm) != 0 || stat(dir.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string from = "/dev/shm/q2-move-" + std::to_string(getpid()) + ".xml";
  const std::string bytes(200000, 'x');
  WriteFileBytes(from, bytes);
  ASSERT_TRUE(MoveFile(from, dir.path() + "old.xml")) << LastErrorText();
  EXPECT_FALSE(FileExists(from));
  EXPECT_EQ(ReadFileBytes(dir.path() + "old.xml"), bytes);
  // Never over an existing file, across file systems too.
  WriteFileBytes(from, "new");
  EXPECT_FALSE(MoveFile(from, dir.path() + "old.xml"));
  EXPECT_EQ(ReadFileBytes(dir.path() + "old.xml"), bytes);
  EXPECT_TRUE(DeleteFile(from));
}

// A copy cut short (a full disk; here a file size limit of 1000 bytes in a child process)
// leaves no part of the file for the program that reads the target folder.
TEST(Files, ACopyCutShortLeavesNoPartOfTheTarget) {
  q2test::TempDir dir;
  WriteFileBytes(dir.path() + "big", std::string(5000, 'x'));
  WriteFileBytes(dir.path() + "old", "an older copy");
  const int result = q2test::InChildWithFileSizeLimit(1000, [&] {
    int found = 0;
    if (CopyFile(dir.path() + "big", dir.path() + "new")) found |= 1;
    if (FileExists(dir.path() + "new")) found |= 2;
    if (CopyFile(dir.path() + "big", dir.path() + "old")) found |= 4;
    if (FileExists(dir.path() + "old")) found |= 8;
    return found;
  });
  EXPECT_EQ(result, 0) << "1, 4: a copy reported done; 2, 8: part of a copy left";
  EXPECT_EQ(ReadFileBytes(dir.path() + "big"), std::string(5000, 'x'));
}

// The new content replaces the old whole, or nothing changes; either way the temporary file
// is gone, and a failure tells its step and leaves its code.
TEST(Files, WriteBesideReplacesWholeOrLeavesTheTarget) {
  q2test::TempDir dir;
  const std::string target = dir.path() + "t", temp = dir.path() + "t.tmp";
  WriteFileBytes(target, "old");
  tWriteBeside how;
  how.temp = temp;
  how.replace = false;
  EXPECT_EQ(WriteBeside(target, "new", how), tWriteBesideStep::kRename);
  EXPECT_EQ(LastErrorCode(), EEXIST);
  EXPECT_EQ(ReadFileBytes(target), "old");
  EXPECT_FALSE(FileExists(temp));

  // A mode of its own, whatever the umask; synced on the way.
  const mode_t umaskBefore = umask(027);
  how.replace = true;
  how.sync = true;
  how.mode = 0644;
  EXPECT_EQ(WriteBeside(target, "new", how), tWriteBesideStep::kDone);
  umask(umaskBefore);
  EXPECT_EQ(ReadFileBytes(target), "new");
  EXPECT_FALSE(FileExists(temp));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  how.temp = dir.path() + "missing/t.tmp";
  EXPECT_EQ(WriteBeside(target, "newer", how), tWriteBesideStep::kCreate);
  EXPECT_EQ(LastErrorCode(), ENOENT);
  EXPECT_EQ(ReadFileBytes(target), "new");
}

// A file given a narrow mode (the settings file 0600, a kept post) or an old file's narrow
// mode is created with it: between its creation and the fchmod it is never open to others,
// who could open it then and read what is written after, through that descriptor.
TEST(Files, WriteBesideNeverOpensTheFileWiderThanItsMode) {
  q2test::TempDir dir;
  const std::string target = dir.path() + "t";
  const mode_t umaskBefore = umask(0);
  for (bool keep : {false, true}) {
    WriteFileBytes(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    tWriteBeside how;
    how.temp = dir.path() + "t.tmp";
    how.mode = keep ? -1 : 0600;
    how.keepMode = keep;
    gModeChanges.clear();
    gRecordModes = true;
    const tWriteBesideStep step = WriteBeside(target, "secret", how);
    gRecordModes = false;
    EXPECT_EQ(step, tWriteBesideStep::kDone) << keep;
    ASSERT_EQ(gModeChanges.size(), 1u) << keep;
    EXPECT_EQ(gModeChanges[0].first & ~gModeChanges[0].second, 0u)
        << keep << ": " << std::oct << gModeChanges[0].first;
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << keep;
  }
  umask(umaskBefore);
}

// A file to be held (the order map's compaction) is made new too: an entry put in the place
// of its temporary file (a link to a file elsewhere, a hard link to one) is not written
// through, nor truncated, nor given the target's mode.
TEST(Files, WriteBesideHeldDoesNotWriteThroughAnEntryInThePlaceOfItsTemporaryFile) {
  q2test::TempDir dir;
  const std::string target = dir.path() + "t", temp = dir.path() + "t.tmp";
  const std::string outside = dir.path() + "outside";
  for (bool hard : {false, true}) {
    WriteFileBytes(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    WriteFileBytes(outside, "not a map");
    ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
    ASSERT_EQ(hard ? link(outside.c_str(), temp.c_str()) : symlink(outside.c_str(), temp.c_str()),
              0);
    tFileHandle held;
    tWriteBeside how;
    how.temp = temp;
    how.keepMode = true;
    how.held = &held;
    EXPECT_EQ(WriteBeside(target, "new", how), tWriteBesideStep::kDone) << hard;
    EXPECT_EQ(ReadFileBytes(outside), "not a map") << hard;
    struct stat st {};
    ASSERT_EQ(lstat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << hard;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << hard;
    EXPECT_EQ(ReadFileBytes(target), "new") << hard;
    EXPECT_TRUE(held.IsOpen()) << hard;
    EXPECT_FALSE(FileExists(temp)) << hard;
  }
}

TEST(Files, ExclusiveLockIsRefusedToASecondHolder) {
  q2test::TempDir dir;
  tFileHandle a, b;
  ASSERT_TRUE(a.Open(dir.path() + "f", tFileHandle::tOpen::ReadWriteCreate));
  ASSERT_TRUE(b.Open(dir.path() + "f", tFileHandle::tOpen::ReadWrite));
  EXPECT_TRUE(a.LockExclusive(0));
  EXPECT_FALSE(b.LockExclusive(30));
  a.Close();
  EXPECT_TRUE(b.LockExclusive(0));
}

// The caller goes on while the flush runs; Wait gives its outcome and error code once, and
// the object does not end before a flush under way.
TEST(Files, BackgroundSyncRunsBesideTheCallerAndReportsItsOutcome) {
  q2test::TempDir dir;
  tFileHandle file;
  ASSERT_TRUE(file.Open(dir.path() + "f", tFileHandle::tOpen::ReadWriteCreate));
  tEvent release;
  std::atomic<int> flushes{0};
  bool fail = false;
  std::thread releaser;
  {
    tBackgroundSync sync([&](tFileHandle& f) {
      release.Wait();
      ++flushes;
      if (fail) {
        SetLastErrorCode(EIO);
        return false;
      }
      return f.Sync();
    });
    EXPECT_TRUE(sync.Wait()) << "nothing under way";
    sync.Start(file);
    EXPECT_TRUE(sync.Pending());
    EXPECT_EQ(flushes, 0);
    release.Set();
    EXPECT_TRUE(sync.Wait());
    EXPECT_FALSE(sync.Pending());
    EXPECT_EQ(flushes, 1);

    fail = true;
    sync.Start(file);
    SetLastErrorCode(0);
    EXPECT_FALSE(sync.Wait());
    EXPECT_EQ(LastErrorCode(), EIO);
    EXPECT_TRUE(sync.Wait()) << "a failure is reported once";

    fail = false;
    release.Reset();
    sync.Start(file);
    releaser = std::thread([&] {
      SleepMs(100);
      release.Set();
    });
  }
  EXPECT_EQ(flushes, 3) << "ended before its flush";
  releaser.join();
}

TEST(CodePage, ConvertsAndReplacesMissingCharacters) {
  EXPECT_EQ(Utf8ToCodePage("Привет", 1251), "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(Utf8ToCodePage("Привет", 1252), "??????");
  EXPECT_EQ(Utf8ToCodePage("Àÿ€", 1252), "\xC0\xFF\x80");
  EXPECT_EQ(Utf8ToCodePage("a\xFF"
                           "b",
                           1252),
            "a?b");  // invalid UTF-8
  EXPECT_EQ(CodePageToUtf8("\xCF\xF0\xE8\xE2\xE5\xF2", 1251), "Привет");
  EXPECT_EQ(CodePageToUtf8("\xC0", 1252), "À");
  EXPECT_EQ(Utf8ToUtf16LE("aЖ😀"), std::string("a\0\x16\x04\x3D\xD8\x00\xDE", 8));
  EXPECT_EQ(Utf16LEToUtf8(Utf8ToUtf16LE("aЖ😀")), "aЖ😀");
  EXPECT_EQ(Utf8Left("Жжж", 2), "Жж");
  EXPECT_EQ(Utf8Length("Жжж"), 3u);
  EXPECT_TRUE(SameTextNoCase("ИВАНОВ Ёж", "иванов ёж"));
  EXPECT_FALSE(SameTextNoCase("Иванов", "Иванова"));
}

TEST(CodePage, Utf8CodePageKeepsTheTextAndReplacesInvalidBytes) {
  EXPECT_EQ(Utf8ToCodePage("Иванов A", 65001), "Иванов A");
  EXPECT_EQ(CodePageToUtf8("Иванов A", 65001), "Иванов A");
  EXPECT_EQ(Utf8ToCodePage("a\xFF"
                           "b",
                           65001),
            "a?b");
  EXPECT_EQ(CodePageToUtf8("a\xC0"
                           "b",
                           65001),
            "a?b");
}

TEST(CodePage, CutToAByteLimitBetweenCharacters) {
  struct Case {
    std::string Utf8;
    int CodePage;
    size_t MaxBytes;
    std::string Expected;
  };
  const Case cases[] = {
      {"aЖЖ", 65001, 4, "aЖ"},             // the second Ж would need bytes 4 and 5
      {"aЖЖ", 65001, 5, "aЖЖ"},
      {"a😀", 65001, 4, "a"},              // four bytes never split
      {"a\xFF" "b", 65001, 2, "a?"},      // an invalid byte is one "?"
      {"a中中", 936, 4, "a\xD6\xD0"},      // a lead byte never without its trail byte
      {"aЖЖ", 1251, 2, "a\xC6"},
      {"Привет", 1252, 3, "???"},
      {"abc", 1251, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToCodePageAtMost(c.Utf8, c.CodePage, c.MaxBytes), c.Expected)
        << c.Utf8 << " in " << c.CodePage << " at most " << c.MaxBytes;
  }
}

TEST(CodePage, DerivedFromTheLocaleUnlessSet) {
  struct Case {
    const char* locale;
    int cp;
  } cases[] = {
      {"ru_RU.UTF-8", 1251}, {"uk_UA", 1251},       {"pl_PL.UTF-8", 1250}, {"el_GR", 1253},
      {"tr_TR", 1254},       {"he_IL", 1255},       {"ar_EG", 1256},       {"lt_LT", 1257},
      {"vi_VN", 1258},       {"ja_JP", 932},        {"zh_CN.UTF-8", 936},  {"zh_TW", 950},
      {"ko_KR", 949},        {"en_US.UTF-8", 1252}, {"C", 1252},           {"de_DE@euro", 1252}};
  for (const Case& c : cases) EXPECT_EQ(CodePageForLocale(c.locale), c.cp) << c.locale;
  SetAnsiCodePage(1251);
  EXPECT_EQ(AnsiCodePage(), 1251);
  EXPECT_EQ(Utf8ToAnsi("Я"), "\xDF");
  SetAnsiCodePage(0);
}

TEST(DateTime, DayCountsAndBack) {
  struct Case {
    tDateTimeFields f;
    double value;
  } cases[] = {{{1899, 12, 30, 0, 0, 0, 0}, 0.0},
               {{2000, 1, 1, 0, 0, 0, 0}, 36526.0},
               {{2000, 1, 1, 12, 0, 0, 0}, 36526.5},
               {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
               {{2024, 2, 29, 18, 0, 0, 0}, 45351.75}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.f), c.value);
    tDateTimeFields back = DecodeDateTime(c.value);
    EXPECT_EQ(back.year, c.f.year);
    EXPECT_EQ(back.month, c.f.month);
    EXPECT_EQ(back.day, c.f.day);
    EXPECT_EQ(back.hour, c.f.hour);
  }
  double v;
  EXPECT_FALSE(TryEncodeDateTime({2023, 2, 29, 0, 0, 0, 0}, &v));
  EXPECT_FALSE(TryEncodeDateTime({2023, 1, 1, 24, 0, 0, 0}, &v));
  tDateTimeFields t = DecodeDateTime(EncodeDateTime({2021, 5, 6, 7, 8, 9, 0}));
  EXPECT_EQ(t.minute, 8);
  EXPECT_EQ(t.second, 9);
  SetNowForTesting(36526.5);
  EXPECT_DOUBLE_EQ(Now(), 36526.5);
  SetNowForTesting(0);
  EXPECT_GT(Now(), 45000.0);
}

// The service runs for years: a time zone corrected by an operator, or new daylight-saving
// rules from a tzdata update, must reach the local time without a restart. A changed TZ
// stands in for a replaced /etc/localtime here; both are looked at again only by tzset.
TEST(DateTime, NowFollowsATimeZoneChangedWhileRunning) {
  const char* saved = getenv("TZ");
  const std::string before = saved ? saved : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  SetNowForTesting(0);
  const double utc = Now();
  setenv("TZ", "<+03>-3", 1);  // three hours ahead of UTC, no daylight-saving time
  // The zone is looked at again once the clock's second has changed.
  double plus3 = Now();
  for (int i = 0; i < 30 && (plus3 - utc) * 24.0 < 2.9; ++i) {
    SleepMs(100);
    plus3 = Now();
  }
  if (saved) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_NEAR((plus3 - utc) * 24.0, 3.0, 0.01);
}

TEST(TimerQueue, OneShotTimersSetTheirEventAndCanBeCancelled) {
  tEvent fired, cancelled;
  tTimerQueue queue;
  auto start = std::chrono::steady_clock::now();
  queue.CreateTimer(50, &fired);
  auto handle = queue.CreateTimer(60, &cancelled);
  queue.DeleteTimer(handle);
  EXPECT_TRUE(fired.WaitFor(2000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_FALSE(cancelled.WaitFor(150));
  EXPECT_EQ(queue.PendingTimers(), 0u);
  fired.Reset();
  EXPECT_FALSE(fired.IsSet());
}

}  // namespace
}  // namespace q2
