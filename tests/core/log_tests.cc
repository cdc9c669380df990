#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/convert.h"
#include "core/log.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "test_util.h"

namespace q2 {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNowForTesting(EncodeDateTime({2016, 3, 7, 14, 5, 9, 0}));
    SetLogSettings(dir_.path() + "logs", 0);
  }
  void TearDown() override {
    SetNowForTesting(0);
    SetLogSettings(dir_.path() + "logs", 0);
  }
  std::string LogBytes() { return ReadFileBytes(dir_.path() + "logs/QUILLON2_2016-03-07.LOG"); }
  std::string LogText() { return Utf16LEToUtf8(LogBytes().substr(2)); }
  q2test::TempDir dir_;
};

TEST_F(LogTest, LinesByteForByte) {
  struct Case {
    uint8_t level, kind;
    std::string text, line;
  } cases[] = {
      {0, kLogNote, "thrd: launched", "14:05:09 NOTE    thrd: launched\r\n"},
      {0, kLogWarning, "w", "14:05:09 WARNING w\r\n"},
      {0, kLogError, "e", "14:05:09 ERROR   e\r\n"},
      {2, kLogDebug, "d", "14:05:09 DEBUG2  d\r\n"},
      {12, kLogDebug, "d", "14:05:09 DEBUG2  d\r\n"},
      {10, kLogDebug, "d", "14:05:09 DEBUG0  d\r\n"},
      {0, 9, "x", "14:05:09  x\r\n"},
      {0, kLogNote, "a\r\nb", "14:05:09 NOTE    a b\r\n"},
      {0, kLogNote, "a\nb\rc", "14:05:09 NOTE    a\nb\rc\r\n"},
      {0, kLogNote, "", "\r\n"},
      {0, kLogNote, "Заказ №5", "14:05:09 NOTE    Заказ №5\r\n"},
  };
  std::string expected;
  for (const Case& c : cases) {
    SetLogSettings(LogFolder(), c.level);
    WriteLog(c.text, c.kind, 0);
    expected += c.line;
  }
  std::string bytes = LogBytes();
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes.substr(2), Utf8ToUtf16LE(expected));
}

TEST_F(LogTest, MinLevelFiltersLines) {
  WriteLog("hidden", kLogNote, 1);
  EXPECT_FALSE(FileExists(LogFileName()));
  SetLogSettings(LogFolder(), 1);
  WriteLog("shown", kLogWarning, 1);
  EXPECT_EQ(LogText(), "14:05:09 WARNING shown\r\n");
}

// The copy for the journal: one line per log line with its priority, line breaks as blanks,
// the same level filter; the file gets the same bytes as without the copy.
TEST_F(LogTest, StandardErrorCopy) {
  SetLogSettings(LogFolder(), 1);
  SetLogToStderr(true);
  testing::internal::CaptureStderr();
  WriteLog("e", kLogError, 0);
  WriteLog("w", kLogWarning, 1);
  WriteLog("n\r\nm\nk", kLogNote, 0);
  WriteLog("d", kLogDebug, 1);
  WriteLog("hidden", kLogNote, 2);
  WriteLog("", kLogNote, 0);
  WriteLog("Заказ №5", kLogNote, 0);
  std::string err = testing::internal::GetCapturedStderr();
  SetLogToStderr(false);
  EXPECT_EQ(err, "<3>e\n<4>w\n<5>n m k\n<7>d\n<5>Заказ №5\n");
  EXPECT_EQ(LogText(),
            "14:05:09 ERROR   e\r\n14:05:09 WARNING w\r\n14:05:09 NOTE    n m\nk\r\n"
            "14:05:09 DEBUG1  d\r\n\r\n14:05:09 NOTE    Заказ №5\r\n");
}

// Under the built-in service manager the standard error is the manager's file, which it names
// in the environment: with every line copied there, a service that runs for years must not
// fill the disk. Past the bound the file becomes .old and a new one goes on, every line in
// one or the other. A standard error of the operator's choosing (here another file) is
// never cut.
TEST_F(LogTest, StandardErrorCopyIntoTheServiceManagersFileIsBounded) {
  const std::string managers = dir_.path() + "Quillon2Service.stderr";
  const std::string mine = dir_.path() + "mine.txt";
  const std::string line(64 * 1024, 'x');
  constexpr int kLines = 160;  // 10.5 MB, more than the bound
  const uint64_t all = kLines * (line.size() + 4);
  for (const std::string& err : {managers, mine}) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(3);
      setenv("QUILLON2_SERVICE_OUTPUT", managers.c_str(), 1);
      SetLogToStderr(true);
      for (int i = 0; i < kLines; ++i) WriteLog(line, kLogNote, 0);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  }
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::exists(managers + ".old"));
  EXPECT_LT(fs::file_size(managers), all / 2);
  EXPECT_EQ(fs::file_size(managers) + fs::file_size(managers + ".old"), all);
  EXPECT_EQ(ReadFileBytes(managers).substr(0, 4), "<5>x");
  EXPECT_EQ(fs::file_size(mine), all);
  EXPECT_FALSE(fs::exists(mine + ".old"));
}

TEST_F(LogTest, ANewDayStartsANewFileWithByteOrderMark) {
  WriteLog("day one", kLogNote, 0);
  SetNowForTesting(EncodeDateTime({2016, 3, 8, 0, 0, 1, 0}));
  WriteLog("day two", kLogNote, 0);
  std::string second = ReadFileBytes(dir_.path() + "logs/QUILLON2_2016-03-08.LOG");
  EXPECT_EQ(second, "\xFF\xFE" + Utf8ToUtf16LE("00:00:01 NOTE    day two\r\n"));
  EXPECT_EQ(LogText(), "14:05:09 NOTE    day one\r\n");
}

// A line's time and its file's date are one reading of the clock. Here a line is timed
// before midnight while another thread holds the log (waiting for the file, which another
// holder has locked); midnight passes before it gets its turn. It must not land in the new
// day's file with the old day's time.
TEST_F(LogTest, ALineTimedBeforeMidnightIsNotWrittenToTheNextDaysFile) {
  SetNowForTesting(EncodeDateTime({2016, 3, 7, 23, 59, 59, 0}));
  WriteLog("before", kLogNote, 0);
  const std::string name = dir_.path() + "logs/QUILLON2_2016-03-07.LOG";
  const int other = open(name.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  std::thread waiting([] { WriteLog("waiting for the file", kLogNote, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // holds the log lock now
  std::thread queued([] { WriteLog("queued", kLogNote, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // waits for the log lock
  SetNowForTesting(EncodeDateTime({2016, 3, 8, 0, 0, 1, 0}));
  flock(other, LOCK_UN);
  close(other);
  waiting.join();
  queued.join();
  const std::string next = ReadFileBytes(dir_.path() + "logs/QUILLON2_2016-03-08.LOG");
  EXPECT_EQ(next.find(Utf8ToUtf16LE("23:59:59")), std::string::npos)
      << Utf16LEToUtf8(next.substr(2));
}

// The file stays open between lines, but a line always lands in the file that the name
// leads to: one deleted, moved away or replaced meanwhile is not written any more.
TEST_F(LogTest, ALineGoesToTheFileAtTheName) {
  const std::string name = dir_.path() + "logs/QUILLON2_2016-03-07.LOG";
  const std::string line = "14:05:09 NOTE    ";
  WriteLog("one", kLogNote, 0);
  ASSERT_TRUE(DeleteFile(name));
  WriteLog("two", kLogNote, 0);
  EXPECT_EQ(LogBytes(), "\xFF\xFE" + Utf8ToUtf16LE(line + "two\r\n"));

  ASSERT_TRUE(MoveFile(name, dir_.path() + "moved.LOG"));
  WriteFileBytes(name, "\xFF\xFE" + Utf8ToUtf16LE("replaced\r\n"));
  WriteLog("three", kLogNote, 0);
  EXPECT_EQ(LogText(), "replaced\r\n" + line + "three\r\n");
  EXPECT_EQ(ReadFileBytes(dir_.path() + "moved.LOG"), "\xFF\xFE" + Utf8ToUtf16LE(line + "two\r\n"));

  // Emptied in place: the same file, so the next line starts it with FF FE again.
  WriteFileBytes(name, "");
  WriteLog("four", kLogNote, 0);
  EXPECT_EQ(LogBytes(), "\xFF\xFE" + Utf8ToUtf16LE(line + "four\r\n"));

  // The folder itself removed: made again.
  std::filesystem::remove_all(dir_.path() + "logs");
  WriteLog("five", kLogNote, 0);
  EXPECT_EQ(LogText(), line + "five\r\n");
}

// A process killed in the middle of a long line's write (or a power cut) leaves the line
// without its end. The next line, of this or another process, starts on a line of its own,
// and half a code unit left behind is completed, or every later line would be read one byte
// out of step.
TEST_F(LogTest, ALineCutShortByAnotherWriterIsEndedBeforeTheNextLine) {
  const std::string name = dir_.path() + "logs/QUILLON2_2016-03-07.LOG";
  const std::string line = "14:05:09 NOTE    ";
  WriteLog("one", kLogNote, 0);
  WriteFileBytes(name, LogBytes() + Utf8ToUtf16LE(line + "cut sh"));
  WriteLog("two", kLogNote, 0);
  WriteLog("three", kLogNote, 0);
  EXPECT_EQ(LogText(), line + "one\r\n" + line + "cut sh\r\n" + line + "two\r\n" + line +
                           "three\r\n");
  WriteFileBytes(name, LogBytes() + "A");
  WriteLog("four", kLogNote, 0);
  EXPECT_EQ(LogText(), line + "one\r\n" + line + "cut sh\r\n" + line + "two\r\n" + line +
                           "three\r\nA\r\n" + line + "four\r\n");
}

TEST_F(LogTest, TwoProcessesShareOneLog) {
  // The parent has its file open when it forks; the child's lines must still all arrive.
  WriteLog("parent line", kLogNote, 0);
  constexpr int kLines = 200;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kLines; ++i) WriteLog("child line", kLogNote, 0);
    _exit(0);
  }
  for (int i = 1; i < kLines; ++i) WriteLog("parent line", kLogNote, 0);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  std::string text = LogText();
  EXPECT_EQ(LogBytes().substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(LogBytes().find("\xFF\xFE", 2), std::string::npos);
  size_t lines = 0, child_lines = 0;
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  for (size_t pos = 0; (pos = text.find("NOTE    child line\r\n", pos)) != std::string::npos;
       ++pos) {
    ++child_lines;
  }
  EXPECT_EQ(lines, 2u * kLines);
  EXPECT_EQ(child_lines, static_cast<size_t>(kLines));
}

TEST_F(LogTest, ResultFile) {
  SetAnsiCodePage(1251);
  struct Case {
    bool ok;
    std::string reason, content;
  } cases[] = {{true, "", "OK"},
               {false, "", "ERROR"},
               {false, "THREAD_ERROR", "ERROR THREAD_ERROR"},
               {false, "Я", "ERROR \xDF"},
               {true, "", "OK"},  // shorter than what stands: nothing of it is left
               {true, "", "OK"}};
  const std::string path = dir_.path() + "logs/QUILLON2_RESULT.TXT";
  for (const Case& c : cases) {
    WriteResult(c.ok, c.reason);
    EXPECT_EQ(ReadFileBytes(path), c.content);
  }
  // The same content again is still a new report: the file's time says when it was made.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  WriteResult(true, "");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(ReadFileBytes(path), "OK");
  SetAnsiCodePage(0);
}

// Under systemd the service runs with UMask=0027, as root; the result file is read by a
// monitor and the folders it makes are entered by other users' programs (the queue board,
// the staff), so neither may come out 0640 / 0750 root:root. The daily log keeps the umask.
TEST_F(LogTest, ResultFileAndMadeFoldersAreReadableByOthersWhateverTheUmask) {
  const auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const mode_t umaskBefore = umask(027);
  SetLogSettings(dir_.path() + "made/logs", 0);
  WriteLog("x", kLogNote, 0);
  WriteResult(true);
  ForceFolders(dir_.path() + "eq/board/");
  umask(002);  // a group-writable umask keeps its group write
  ForceFolders(dir_.path() + "shared/");
  umask(077);
  // An existing result file keeps the mode it was given.
  ASSERT_EQ(chmod((dir_.path() + "made/logs/QUILLON2_RESULT.TXT").c_str(), 0600), 0);
  WriteResult(false, "THREAD_ERROR");
  umask(umaskBefore);
  EXPECT_EQ(modeOf(dir_.path() + "made/"), 0755u);
  EXPECT_EQ(modeOf(dir_.path() + "made/logs/"), 0755u);
  EXPECT_EQ(modeOf(dir_.path() + "made/logs/QUILLON2_2016-03-07.LOG"), 0640u);
  EXPECT_EQ(modeOf(dir_.path() + "eq/"), 0755u);
  EXPECT_EQ(modeOf(dir_.path() + "eq/board/"), 0755u);
  EXPECT_EQ(modeOf(dir_.path() + "shared/"), 0775u);
  EXPECT_EQ(modeOf(dir_.path() + "made/logs/QUILLON2_RESULT.TXT"), 0600u);
  // A new result file is 0644.
  ASSERT_EQ(unlink((dir_.path() + "made/logs/QUILLON2_RESULT.TXT").c_str()), 0);
  umask(027);
  WriteResult(true);
  umask(umaskBefore);
  EXPECT_EQ(modeOf(dir_.path() + "made/logs/QUILLON2_RESULT.TXT"), 0644u);
}

// A code page that cannot be converted is refused at the start, which must still report
// CANT_START: a monitor would otherwise read the "OK" of the run before.
TEST_F(LogTest, ResultFileUnderACodePageThatCannotBeConverted) {
  const std::string path = dir_.path() + "logs/QUILLON2_RESULT.TXT";
  WriteResult(true);
  SetAnsiCodePage(77777);
  ASSERT_FALSE(CanConvertCodePage(77777, nullptr));
  EXPECT_NO_THROW(WriteResult(false, "CANT_START"));
  SetAnsiCodePage(0);
  EXPECT_EQ(ReadFileBytes(path), "ERROR CANT_START");
}

// A reader that takes the file in one read while the result changes sees the old content,
// the new one, or the file emptied for the new one (a part of it at most), never the two
// mixed ("OKROR ..."). (A reader that reads in pieces can always join two versions.)
TEST_F(LogTest, ResultFileIsNeverSeenMixed) {
  const std::string path = dir_.path() + "logs/QUILLON2_RESULT.TXT";
  const std::string error = "ERROR THREAD_ERROR";
  WriteResult(false, "THREAD_ERROR");
  std::atomic<bool> done{false};
  std::vector<std::string> mixed;
  std::thread reader([&] {
    while (!done.load()) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buffer[256];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      close(fd);
      const std::string seen(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      if (error.rfind(seen, 0) != 0 && std::string("OK").rfind(seen, 0) != 0) {
        if (mixed.size() < 5) mixed.push_back(seen);
      }
    }
  });
  for (int i = 0; i < 3000; ++i) {
    WriteResult(true);
    WriteResult(false, "THREAD_ERROR");
  }
  done = true;
  reader.join();
  EXPECT_TRUE(mixed.empty()) << "the reader saw \"" << mixed.front() << "\"";
  EXPECT_EQ(ReadFileBytes(path), error);
}

// Two processes of the system (the service, the window's test run; two services with one
// log folder) report into one result file. Each report is written while the writer holds
// the file, as each log line is: unheld, "OK" written over the start of a longer report
// that another process had just put there left "OKROR THREAD_ERROR". The lock is held here
// as the other process holds it for its write.
TEST_F(LogTest, ResultFileWaitsForTheOtherProcesssWrite) {
  const std::string path = dir_.path() + "logs/QUILLON2_RESULT.TXT";
  WriteResult(false, "THREAD_ERROR");
  tFileHandle other;
  ASSERT_TRUE(other.Open(path, tFileHandle::tOpen::ReadWrite));
  ASSERT_TRUE(other.LockExclusive(0));
  std::thread writer([] { WriteResult(true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadFileBytes(path), "ERROR THREAD_ERROR") << "written while the other held it";
  other.Unlock();
  writer.join();
  EXPECT_EQ(ReadFileBytes(path), "OK");
  // Held for longer than a write takes: the report fails, as a log line does.
  ASSERT_TRUE(other.LockExclusive(0));
  SetLogFailureMode(tLogFailureMode::kThrow);
  EXPECT_THROW(WriteResult(false, "THREAD_ERROR"), std::runtime_error);
  other.Unlock();
  EXPECT_EQ(ReadFileBytes(path), "OK");
}

TEST_F(LogTest, TextFilesAndFolders) {
  WriteTextFile("abc", true, dir_.path() + "u.txt");
  EXPECT_EQ(ReadFileBytes(dir_.path() + "u.txt"),
            "\xEF\xBB\xBF"
            "abc");
  WriteTextFile("abc", false, dir_.path() + "u.txt");
  EXPECT_EQ(ReadFileBytes(dir_.path() + "u.txt"), "abc");
  for (const bool utf8 : {false, true}) {  // empty data: an empty file, no mark either way
    WriteTextFile("", utf8, dir_.path() + "e.txt");
    EXPECT_EQ(ReadFileBytes(dir_.path() + "e.txt"), "") << utf8;
  }
  EXPECT_THROW(WriteTextFile("x", false, dir_.path() + "no/such/file"), std::runtime_error);

  EXPECT_TRUE(ForceFolders(dir_.path() + "a/b/c"));
  EXPECT_TRUE(DirectoryExists(dir_.path() + "a/b/c"));
  EXPECT_TRUE(ForceFolders(dir_.path() + "a/b/c/"));
  EXPECT_FALSE(ForceFolders(""));
}

// A text file whose old file cannot be removed (another user's, in a shared folder with the
// sticky bit) fails with that reason, not with "file exists". Shown by a child that drops to
// an unprivileged user.
TEST_F(LogTest, ATextFileThatCannotReplaceTheOldOneSaysWhy) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another user";
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  const std::string path = dir_.path() + "A-01";
  WriteFileBytes(path, "A-01");
  EXPECT_EQ(q2test::FailsAsNobodyWith([&] { WriteTextFile("105", false, path); },
                                      "Cannot create file \"" + path + "\". " +
                                          SysErrorMessage(EPERM)),
            0)
      << q2test::kFailsAsNobodyWith;
  EXPECT_EQ(ReadFileBytes(path), "A-01");
}

// A text file cut short (a full disk; here a file size limit of 2 bytes in a child process)
// is not left behind: an EQ file "10" instead of "105" would call the wrong customer.
TEST_F(LogTest, ATextFileCutShortIsNotLeftBehind) {
  const std::string path = dir_.path() + "1234.xml";
  WriteTextFile("A-01", false, path);  // an earlier file of that name
  EXPECT_EQ(q2test::CutShortFaults(2, path, [&] { WriteTextFile("105", false, path); }), 0)
      << q2test::kCutShortFaults;
}

TEST_F(LogTest, UnwritableLogFolderFails) {
  SetLogSettings("/proc/q2-no-such-folder", 0);
  EXPECT_THROW(WriteLog("x", kLogNote, 0), std::runtime_error);
  try {
    WriteLog("x", kLogNote, 0);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"/proc/q2-no-such-folder/", 0), 0u)
        << e.what();
  }
}

TEST(LogSettings, LevelTakesTheLowEightBits) {
  q2test::TempDir home;
  setenv("QUILLON2_HOME", home.path().c_str(), 1);
  struct Case {
    const char* value;
    uint8_t level;
  } cases[] = {{"256", 0}, {"-1", 255}, {"0x10", 16}, {"abc", 0}, {"3", 3}};
  for (const Case& c : cases) {
    tIniFile(home.path() + "Quillon2.INI").WriteString("Settings", "LogLevel", c.value);
    ReadLogSettings();
    EXPECT_EQ(LogLevel(), c.level) << c.value;
  }
  tIniFile(home.path() + "Quillon2.INI").WriteString("Settings", "LogDir", home.path() + "L");
  ReadLogSettings();
  EXPECT_EQ(LogFolder(), home.path() + "L/");
  // A field emptied in the window writes "LogDir=": the folder stays as it was, never the
  // root folder "/" (the worker refuses its own empty folders as unspecified).
  for (const char* empty : {"", "  "}) {
    tIniFile(home.path() + "Quillon2.INI").WriteString("Settings", "LogDir", empty);
    ReadLogSettings();
    EXPECT_EQ(LogFolder(), home.path() + "L/") << "\"" << empty << "\"";
  }
  unsetenv("QUILLON2_HOME");
}

TEST(Convert, IntegersNumbersAndRounding) {
  EXPECT_EQ(StrToInt("123"), 123);
  EXPECT_EQ(StrToInt("-0x10"), -16);
  try {
    StrToInt("abc");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "''abc'' is not a valid integer value");
  }
  EXPECT_THROW(StrToInt(" 1"), std::runtime_error);
  EXPECT_THROW(StrToInt(""), std::runtime_error);
  EXPECT_EQ(RoundHalfEven(0.5), 0);
  EXPECT_EQ(RoundHalfEven(1.5), 2);
  EXPECT_EQ(RoundHalfEven(2.5), 2);
  EXPECT_EQ(RoundHalfEven(-2.5), -2);
  EXPECT_EQ(FormatFloatGeneral(1.5), "1.5");
  EXPECT_EQ(FormatFloatGeneral(2.0), "2");
  EXPECT_EQ(FormatFloatGeneral(0.1 + 0.2, ','), "0,3");
  EXPECT_EQ(FormatNumber2(1234567.5, ",", '.'), "1,234,567.50");
  EXPECT_EQ(FormatNumber2(123.456, "", ','), "123,46");
  EXPECT_EQ(FormatNumber2(-1000, " ", ','), "-1 000,00");
  EXPECT_EQ(Trim("  a b \r\n"), "a b");
}

// Journal fields: every text comes back whole; a field that no escaping writes is refused.
TEST(Convert, TabbedFieldsRoundTripAndBadEscapesAreRefused) {
  std::string out;
  for (const std::string& text : {std::string(), std::string("plain"), std::string("a\\b\tc\r\nd"),
                                  std::string("\\t"), std::string("end\\")}) {
    const std::string field = EscapeTabbedField(text);
    EXPECT_EQ(field.find_first_of("\t\r\n"), std::string::npos) << field;
    ASSERT_TRUE(UnescapeTabbedField(field, &out)) << field;
    EXPECT_EQ(out, text);
  }
  for (const char* bad : {"ends\\", "\\x", "a\\0"}) {
    EXPECT_FALSE(UnescapeTabbedField(bad, &out)) << bad;
  }
}

// The numeric locale is kept between calls but follows the environment when it changes.
TEST(Convert, LocaleSeparatorsFollowTheEnvironment) {
  const char* saved = std::getenv("LC_ALL");
  const std::string before = saved == nullptr ? "" : saved;
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(LocaleDecimalSeparator(), '.');
  EXPECT_EQ(FormatNumber2Locale(1234.5), "1234.50");
  locale_t russian = newlocale(LC_NUMERIC_MASK, "ru_RU.UTF-8", static_cast<locale_t>(0));
  if (russian != static_cast<locale_t>(0)) {
    freelocale(russian);
    setenv("LC_ALL", "ru_RU.UTF-8", 1);
    EXPECT_EQ(LocaleDecimalSeparator(), ',');
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(LocaleDecimalSeparator(), '.');
  }
  if (saved == nullptr) {
    unsetenv("LC_ALL");
  } else {
    setenv("LC_ALL", before.c_str(), 1);
  }
}

}  // namespace
}  // namespace q2
