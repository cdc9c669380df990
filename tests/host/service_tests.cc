// The program itself, started in a temporary program folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "host/service.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/sleep.h"
#include "test_util.h"
#include "worker/order_worker_factory.h"
#include "worker/vdu_thread.h"

namespace q2 {
namespace {

const std::string kProgram = std::string(Q2_BINARY_DIR) + "/bin/quillon2";

// `stderrFd`, when given, becomes the program's standard error.
pid_t Start(const std::string& home, const std::vector<std::string>& args, int stderrFd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (stderrFd >= 0 && dup2(stderrFd, 2) < 0) _exit(126);
    setenv("QUILLON2_HOME", home.c_str(), 1);
    if (chdir(home.c_str()) != 0) _exit(126);  // a folder made relative would show there
    std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kProgram.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> LogLines(const std::string& home) {
  std::vector<std::string> lines;
  for (const std::string& name : ListDirectory(home + "LOGS/", "QUILLON2_*.LOG")) {
    std::string text = Utf16LEToUtf8(ReadFileBytes(home + "LOGS/" + name).substr(2));
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string line = text.substr(start, end - start);
      lines.push_back(line.size() > 17 ? line.substr(17) : line);  // without time and kind
    }
  }
  return lines;
}

// A settings file with the three folders a start needs, and `more` keys.
void WriteSettings(const std::string& home,
                   const std::vector<std::pair<std::string, std::string>>& more) {
  std::vector<std::pair<std::string, std::string>> values = {
      {"CMDDir", home + "cmd"}, {"XMLDir", home + "orders"}, {"UnpDir", home + "unpaid"}};
  values.insert(values.end(), more.begin(), more.end());
  tIniFile(home + "Quillon2.INI").WriteStrings("Settings", values);
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    if (l == text) return true;
  }
  return false;
}

TEST(Service, RunsIteratesAndStopsOnSigterm) {
  q2test::TempDir home;
  WriteSettings(home.path(), {{"Interval", "1"}, {"LogLevel", "2"}});
  pid_t pid = Start(home.path(), {"/svc"});
  ASSERT_GT(pid, 0);
  SleepMs(1500);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  std::vector<std::string> lines = LogLines(home.path());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("srvc: QUILLON ", 0), 0u);
  EXPECT_NE(lines[0].find(" launched"), std::string::npos);
  std::vector<std::string> tail;
  for (const std::string& l : lines) {
    if (l.rfind("srvc: ", 0) == 0 || l == "thrd: terminated") tail.push_back(l);
  }
  ASSERT_GE(tail.size(), 5u);
  std::vector<std::string> last5(tail.end() - 5, tail.end());
  EXPECT_EQ(last5,
            (std::vector<std::string>{"srvc: stopping", "srvc: terminating main thread",
                                      "thrd: terminated", "srvc: stopped", "srvc: finished"}));
  EXPECT_TRUE(Contains(lines, "thrd: -- new iteration --"));
}

// Run in a terminal that is then closed: the hang-up must end the service as a stop does,
// between two iterations and with its log, not kill it at once in the middle of an order.
// One started under nohup keeps running: the hang-up it was told to ignore stays ignored.
TEST(Service, AHangUpStopsItUnlessIgnored) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "nohup" : "terminal");
    q2test::TempDir home;
    WriteSettings(home.path(), {{"Interval", "1"}});
    struct sigaction old {};
    struct sigaction given {};
    given.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    sigaction(SIGHUP, &given, &old);  // inherited by the program
    pid_t pid = Start(home.path(), {"/svc"});
    sigaction(SIGHUP, &old, nullptr);
    ASSERT_GT(pid, 0);
    SleepMs(1500);
    kill(pid, SIGHUP);
    SleepMs(700);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG) == pid, !ignored);
    if (ignored) {
      kill(pid, SIGTERM);
      EXPECT_EQ(WaitExit(pid), 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(Contains(LogLines(home.path()), "srvc: stopped"));
  }
}

// Run in a terminal as "quillon2 /svc 2>&1 | tee run.txt", with LogToStderr=1: a Ctrl-C
// ends tee as well, and the lines of the stop then go to a pipe nobody reads. The service
// must still stop as it should, not die of SIGPIPE (in the middle of an order, were one in
// hand). The pipe has no reader from the start here; the default disposition is a terminal's.
TEST(Service, AStandardErrorWithoutReaderDoesNotEndIt) {
  q2test::TempDir home;
  WriteSettings(home.path(), {{"Interval", "1"}, {"LogToStderr", "1"}});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);  // inherited by the program as a terminal gives it
  pid_t pid = Start(home.path(), {"/svc"}, fds[1]);
  sigaction(SIGPIPE, &old, nullptr);
  close(fds[1]);
  ASSERT_GT(pid, 0);
  SleepMs(1500);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  std::vector<std::string> lines = LogLines(home.path());
  EXPECT_TRUE(Contains(lines, "thrd: launched"));
  EXPECT_TRUE(Contains(lines, "srvc: stopped"));
}

// A worker that cannot go on (its resources refused), and a stop asked at the same moment:
// the stop signal is sent right after the failure, so both are there at the service's
// next poll.
class tFailingWorker final : public TVDUThread {
 protected:
  void OpenResources() override { throw std::runtime_error("map file is held by another"); }
};
std::unique_ptr<TVDUThread> MakeFailingWorker() {
  auto worker = std::make_unique<tFailingWorker>();
  worker->SetOnFatal([](const std::string&) { kill(getpid(), SIGTERM); });
  return worker;
}

// The failure must still be the exit status (2, which a supervisor restarts on), not the
// stop's 0: systemd does not restart a service that ended with 0.
TEST(Service, AWorkerFailureWithAStopInTheSamePollStillExitsWithTwo) {
  q2test::TempDir home;
  WriteSettings(home.path(), {{"VDUAddress", "127.0.0.1:9"}});
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QUILLON2_HOME", home.path().c_str(), 1);
    SetLogSettings(home.path() + "LOGS", 0);
    _exit(RunService(&MakeFailingWorker));
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), 2);
  EXPECT_TRUE(Contains(LogLines(home.path()), "thrd: map file is held by another"));
}

// A worker that fails while the stop waits for it (the stop was asked first, the failure
// comes in its last moments): still a failure, exit status 2.
class tFailingWhileStoppedWorker final : public TVDUThread {
 protected:
  void OpenResources() override {
    kill(getpid(), SIGTERM);
    SleepMs(800);  // the service takes the signal and waits for the worker meanwhile
    throw std::runtime_error("map file is held by another");
  }
};
std::unique_ptr<TVDUThread> MakeFailingWhileStoppedWorker() {
  return std::make_unique<tFailingWhileStoppedWorker>();
}

TEST(Service, AWorkerFailureWhileTheStopWaitsForItExitsWithTwo) {
  q2test::TempDir home;
  tIniFile ini(home.path() + "Quillon2.INI");
  ini.WriteString("Settings", "CMDDir", home.path() + "cmd");
  ini.WriteString("Settings", "XMLDir", home.path() + "orders");
  ini.WriteString("Settings", "UnpDir", home.path() + "unpaid");
  ini.WriteString("Settings", "VDUAddress", "127.0.0.1:9");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QUILLON2_HOME", home.path().c_str(), 1);
    SetLogSettings(home.path() + "LOGS", 0);
    _exit(RunService(&MakeFailingWhileStoppedWorker));
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), 2);
  const std::vector<std::string> lines = LogLines(home.path());
  EXPECT_TRUE(Contains(lines, "thrd: map file is held by another"));
  EXPECT_TRUE(Contains(lines, "srvc: terminating main thread"));
}

// Whether the process catches the signal (its handler is installed): /proc's SigCgt mask.
bool Catches(pid_t pid, int sig) {
  const std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  const uint64_t mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// The window runs its START TEST worker in its own process: a hang-up (the terminal it was
// started from closed), Ctrl-C or SIGTERM ends the window as its close does, the worker
// stopping between two files, instead of killing both in the middle of an order.
TEST(Service, WindowEndsCleanlyOnAStopSignal) {
  const char* platform = getenv("QT_QPA_PLATFORM");
  const std::string saved = platform ? platform : "";
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    q2test::TempDir home;
    const pid_t pid = Start(home.path(), {});
    ASSERT_GT(pid, 0);
    for (int waited = 0; waited < 15000 && !Catches(pid, sig); waited += 20) SleepMs(20);
    kill(pid, sig);
    EXPECT_EQ(WaitExit(pid), 0);
  }
  if (saved.empty()) {
    unsetenv("QT_QPA_PLATFORM");
  } else {
    setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
  }
}

TEST(Service, StartWithoutCommandFolderFails) {
  q2test::TempDir home;
  tIniFile ini(home.path() + "Quillon2.INI");
  ini.WriteString("Settings", "XMLDir", home.path() + "orders");
  pid_t pid = Start(home.path(), {"-SVC"});
  EXPECT_EQ(WaitExit(pid), 1);  // a setting's value: not restarted
  std::vector<std::string> lines = LogLines(home.path());
  EXPECT_TRUE(Contains(lines, "srvc: start failed. command dir unspecified"));
  EXPECT_TRUE(Contains(lines, "srvc: finished"));
  EXPECT_FALSE(Contains(lines, "srvc: stopped"));
  EXPECT_EQ(ReadFileBytes(home.path() + "LOGS/QUILLON2_RESULT.TXT"), "ERROR CANT_START");
}

// A display destination that does not parse is a configuration error found at start, not
// after the first order has been paid; the exit status tells the service manager not to
// restart.
TEST(Service, StartWithABadDisplayDestinationFails) {
  for (const std::string bad : {"127.0.0.1:0", "127.0.0.1:65536", "10.0.0", "kitchen:11900"}) {
    SCOPED_TRACE(bad);
    q2test::TempDir home;
    WriteSettings(home.path(), {{"VDUAddress", bad}});
    EXPECT_EQ(WaitExit(Start(home.path(), {"/svc"})), 1);
    EXPECT_TRUE(Contains(LogLines(home.path()),
                         "srvc: start failed. VDUAddress is invalid: \"" + bad + "\""));
    EXPECT_EQ(ReadFileBytes(home.path() + "LOGS/QUILLON2_RESULT.TXT"), "ERROR CANT_START");
  }
}

// A start that fails for a reason that passes by itself must end with 2, which systemd
// restarts every 5 s, not with 1, which it never restarts: a settings file that cannot be
// read for a moment (EIO; here a folder at its name, which no read gets through), seen by
// the program's start-up or by the worker's settings.
TEST(Service, AStartThatFailsForAPassingReasonExitsWithTwo) {
  {
    SCOPED_TRACE("settings unreadable at start-up");
    q2test::TempDir home;
    ASSERT_EQ(mkdir((home.path() + "Quillon2.INI").c_str(), 0700), 0);
    EXPECT_EQ(WaitExit(Start(home.path(), {"/svc"})), 2);
  }
  {
    SCOPED_TRACE("settings unreadable when the worker reads them");
    q2test::TempDir home;
    ASSERT_EQ(mkdir((home.path() + "Quillon2.INI").c_str(), 0700), 0);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("QUILLON2_HOME", home.path().c_str(), 1);
      SetLogSettings(home.path() + "LOGS", 0);
      _exit(RunService(&MakeOrderWorker));
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), 2);
    bool named = false;
    for (const std::string& line : LogLines(home.path())) {
      named |= line.rfind("srvc: start failed. settings file \"" + home.path() +
                              "Quillon2.INI\" cannot be read: ",
                          0) == 0;
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(ReadFileBytes(home.path() + "LOGS/QUILLON2_RESULT.TXT"), "ERROR CANT_START");
  }
}

// A restart on a full disk (here: the program's files may not grow): its log cannot be
// written from its first line on. The start fails, with 2: systemd starts it again until
// the disk has room.
TEST(Service, AStartOnAFullDiskExitsWithTwo) {
  q2test::TempDir home;
  // Both receipt keys there: the start-up has nothing to write to the settings file.
  WriteSettings(home.path(), {{"TakeAwayReceiptMaketIdent", "0"},
                              {"DeliveryReceiptMaketIdent", "0"}});
  const int status = q2test::InChildWithFileSizeLimit(
      0, [&] { return WaitExit(Start(home.path(), {"/svc"})); });
  EXPECT_EQ(status, 2);
}

// An installation moved from Windows: its old settings file is 8-bit text in code page 1251
// and names Windows folders. The migration carries the values over in UTF-8; the start is
// refused, naming the first such key, with the log in the program's own LOGS/ meanwhile.
TEST(Service, WindowsFoldersFromAMovedInstallationFailTheStart) {
  q2test::TempDir home;
  const std::string old =
      "[Settings]\r\nLogDir=C:\\Quillon\\LOGS\\\r\nCommandDir=C:\\Quillon\\commands\\\r\n"
      "XMLDir=C:\\Quillon\\orders\\\r\nMobileFFDir=C:\\Quillon\\Unpaid\\\r\n"
      "OfflineWaiterName=Онлайн заказы\r\n";
  WriteFileBytes(home.path() + "Quillon.INI", Utf8ToCodePage(old, 1251));
  setenv("LC_ALL", "ru_RU.UTF-8", 1);  // the locale's ANSI code page: 1251
  pid_t pid = Start(home.path(), {"/svc"});
  unsetenv("LC_ALL");
  EXPECT_EQ(WaitExit(pid), 1);
  std::vector<std::string> lines = LogLines(home.path());
  EXPECT_TRUE(Contains(lines,
                       "srvc: start failed. LogDir \"C:\\Quillon\\LOGS\\\" is a Windows path; give "
                       "a folder of this machine"));
  EXPECT_EQ(ReadFileBytes(home.path() + "LOGS/QUILLON2_RESULT.TXT"), "ERROR CANT_START");
  tIniFile ini(home.path() + "Quillon2.INI");
  EXPECT_EQ(ini.ReadString("Settings", "OfflineWaiter", ""), "Онлайн заказы");
  EXPECT_EQ(ini.ReadString("Settings", "XMLDir", ""), "C:\\Quillon\\orders\\");
  std::vector<std::string> entries = ListDirectory(home.path(), "*");
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"LOGS", "Quillon.INI", "Quillon2.INI"}));
}

TEST(Service, ACopyOfTheProgramKeepsItsFilesBesideIt) {
  q2test::TempDir home;
  ASSERT_TRUE(CopyFile(kProgram, home.path() + "quillon2"));
  chmod((home.path() + "quillon2").c_str(), 0755);
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("QUILLON2_HOME");
    std::string prog = home.path() + "quillon2";
    execl(prog.c_str(), prog.c_str(), "/svc", nullptr);
    _exit(127);
  }
  EXPECT_NE(WaitExit(pid), 0);  // no folders configured: the start fails
  EXPECT_TRUE(FileExists(home.path() + "Quillon2.INI"));
  EXPECT_TRUE(FileExists(home.path() + "LOGS/QUILLON2_RESULT.TXT"));
}

}  // namespace
}  // namespace q2
