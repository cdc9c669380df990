// What the running service tells systemd, without systemd: the program is started with a
// notify socket that the test listens on (NOTIFY_SOCKET) and a watchdog period
// (WATCHDOG_USEC), and with a standard error that JOURNAL_STREAM names.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "test_util.h"

namespace q2 {
namespace {

const std::string kProgram = std::string(Q2_BINARY_DIR) + "/bin/quillon2";

using Clock = std::chrono::steady_clock;

// A datagram socket bound to a path, as systemd's notify socket is.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }

  // Collects messages until `until` returns true for the list so far or timeoutMs passed.
  template <typename Until>
  void Collect(std::vector<std::string>& messages, int timeoutMs, Until until) {
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!until(messages) && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) messages.emplace_back(buffer, static_cast<size_t>(n));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

size_t Count(const std::vector<std::string>& messages, const std::string& text) {
  size_t n = 0;
  for (const std::string& m : messages) {
    if (m.find(text) != std::string::npos) ++n;
  }
  return n;
}

void WriteSettings(const std::string& home, int interval) {
  tIniFile ini(home + "Quillon2.INI");
  ini.WriteString("Settings", "CMDDir", home + "cmd");
  ini.WriteString("Settings", "XMLDir", home + "orders");
  ini.WriteString("Settings", "VDUAddress", "127.0.0.1:9");  // never the broadcast default
  ini.WriteString("Settings", "UnpDir", home + "unpaid");
  ini.WriteString("Settings", "Interval", std::to_string(interval));
}

pid_t StartService(const std::string& home,
                   const std::vector<std::pair<std::string, std::string>>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QUILLON2_HOME", home.c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execl(kProgram.c_str(), kProgram.c_str(), "/svc", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ServiceNotify, ReadyWatchdogWhileSleepingAndStopping) {
  q2test::TempDir home;
  // An interval far longer than the watchdog: the keep-alives must come from the pause.
  WriteSettings(home.path(), 60);
  NotifySocket notify(home.path() + "notify");
  ASSERT_TRUE(notify.bound());
  // A watchdog of 400 ms: a keep-alive at least every 100 ms.
  pid_t pid = StartService(
      home.path(), {{"NOTIFY_SOCKET", home.path() + "notify"}, {"WATCHDOG_USEC", "400000"}});
  std::vector<std::string> messages;
  notify.Collect(messages, 10000, [](const std::vector<std::string>& m) {
    return Count(m, "READY=1") > 0 && Count(m, "WATCHDOG=1") >= 8 &&
           Count(m, "STATUS=idle; last iteration ") > 0;
  });
  kill(pid, SIGTERM);
  notify.Collect(messages, 10000,
                 [](const std::vector<std::string>& m) { return Count(m, "STOPPING=1") > 0; });
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(Count(messages, "READY=1"), 1u);
  EXPECT_GE(Count(messages, "WATCHDOG=1"), 8u) << "keep-alives during a 60 s pause";
  EXPECT_EQ(Count(messages, "STOPPING=1"), 1u);
  // The first iteration found nothing to do and called nobody.
  bool status = false;
  for (const std::string& m : messages) {
    if (m.rfind("STATUS=idle; last iteration ", 0) == 0) {
      status = true;
      EXPECT_NE(m.find(": no files; cash server not called yet"), std::string::npos) << m;
    }
  }
  EXPECT_TRUE(status);
}

TEST(ServiceNotify, NoWatchdogNoKeepAlives) {
  q2test::TempDir home;
  WriteSettings(home.path(), 1);
  NotifySocket notify(home.path() + "notify");
  ASSERT_TRUE(notify.bound());
  pid_t pid = StartService(home.path(), {{"NOTIFY_SOCKET", home.path() + "notify"}});
  std::vector<std::string> messages;
  // Two iterations' time.
  notify.Collect(messages, 2500, [](const std::vector<std::string>&) { return false; });
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(Count(messages, "READY=1"), 1u);
  EXPECT_EQ(Count(messages, "WATCHDOG=1"), 0u);
}

// The service's standard error when it starts (and fails at once for want of a command
// folder), with JOURNAL_STREAM naming that stream or not, and with LogToStderr.
TEST(ServiceJournal, LogLinesOnStandardErrorWithTheirPriority) {
  struct Case {
    const char* what;
    const char* journalStream;  // shell text for JOURNAL_STREAM; empty: unset
    bool logToStderr;
    bool copied;
  };
  const Case cases[] = {
      {"the journal's stream", "$(stat -L -c %d:%i /proc/self/fd/2)", false, true},
      {"a stream that is not stderr", "1:1", false, false},
      {"no journal", "", false, false},
      {"LogToStderr=1", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q2test::TempDir home;
    {
      tIniFile ini(home.path() + "Quillon2.INI");
      ini.WriteString("Settings", "XMLDir", home.path() + "orders");
      ini.WriteString("Settings", "VDUAddress", "127.0.0.1:9");  // never the broadcast default
      ini.WriteString("Settings", "LogToStderr", c.logToStderr ? "1" : "0");
    }
    std::string script = "export QUILLON2_HOME=\"$1\"; unset JOURNAL_STREAM; ";
    if (*c.journalStream) script += std::string("export JOURNAL_STREAM=") + c.journalStream + "; ";
    script += "exec \"$0\" /svc";
    tProgramResult r = RunProgram({"/bin/sh", "-c", script, kProgram, home.path()});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    if (c.copied) {
      EXPECT_EQ(r.err.rfind("<5>srvc: QUILLON ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("\n<5>srvc: starting\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("\n<3>srvc: start failed. command dir unspecified\n"), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("\n<5>srvc: finished\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("srvc:"), std::string::npos) << r.err;
    }
    // The log file is the same either way.
    std::vector<std::string> names = ListDirectory(home.path() + "LOGS/", "QUILLON2_*.LOG");
    ASSERT_EQ(names.size(), 1u);
    std::string log = ReadFileBytes(home.path() + "LOGS/" + names[0]);
    ASSERT_EQ(log.substr(0, 2), "\xFF\xFE");
    std::string text = Utf16LEToUtf8(log.substr(2));
    EXPECT_NE(text.find(" ERROR   srvc: start failed. command dir unspecified\r\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace q2
