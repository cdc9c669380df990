// What the running service tells systemd, without systemd: the program is started with a
// notify socket that the test listens on (NOTIFY_SOCKET) and a watchdog period
// (WATCHDOG_USEC), and with a standard error that JOURNAL_STREAM names.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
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

// An HTTP endpoint on 127.0.0.1 that answers every request 200 after a pause, one
// connection at a time, until `expected` requests have come.
class SlowEndpoint {
 public:
  SlowEndpoint(int pauseMs, int expected) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, pauseMs, expected] {
      for (int i = 0; i < expected; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buffer[4096];
        // Up to the end of the headers and a body of the length they name.
        for (;;) {
          size_t end = request.find("\r\n\r\n");
          if (end != std::string::npos) {
            size_t at = request.find("Content-Length: ");
            size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
            if (request.size() >= end + 4 + length) break;
          }
          pollfd q{c, POLLIN, 0};
          if (poll(&q, 1, 5000) <= 0) break;
          ssize_t n = recv(c, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ssize_t sent = send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        (void)sent;
        close(c);
        ++served_;
      }
    });
  }
  ~SlowEndpoint() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  int served() const { return served_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// The service started with kPosts posts kept by an earlier run (tried once each) for an
// endpoint that takes 700 ms to answer each, under a watchdog of 2 s whose messages go to
// `notify`: a keep-alive at least every 500 ms while nothing blocks longer.
struct SlowPostRound {
  static constexpr int kPosts = 6;
  SlowPostRound() : endpoint(700, kPosts), notify(home.path() + "notify") {
    WriteSettings(home.path(), 60);
    tIniFile(home.path() + "Quillon2.INI").WriteString("Settings", "PostRetry", "5");
    const std::string url = "HTTP://127.0.0.1:" + std::to_string(endpoint.port()) + "/orders";
    if (endpoint.port() == 0 || !notify.bound() || !ForceFolders(home.path() + "outbox/")) return;
    for (int i = 1; i <= kPosts; ++i) {
      const std::string body = "order_id=" + std::to_string(i) + "&status=1";
      WriteFileBytes(home.path() + "outbox/20261101-101010-000-00000" + std::to_string(i) + ".post",
                     "Q2POST 1\ntries 1\nprotocol 4 HTTP\nurl " + std::to_string(url.size()) + " " +
                         url + "\nbody " + std::to_string(body.size()) + " " + body + "\n");
    }
    pid = StartService(home.path(),
                       {{"NOTIFY_SOCKET", home.path() + "notify"}, {"WATCHDOG_USEC", "2000000"}});
  }
  q2test::TempDir home;
  SlowEndpoint endpoint;
  NotifySocket notify;
  pid_t pid = -1;  // -1: not started
};

// Posts kept from an earlier run go out in one round at the start of the first iteration;
// each may take as long as its endpoint answers. The watchdog must hear from the worker
// between them, or a round of many posts to a slow endpoint gets the service killed.
TEST(ServiceNotify, WatchdogKeptAliveThroughARoundOfKeptPosts) {
  SlowPostRound round;
  ASSERT_NE(round.pid, -1);
  std::vector<std::string> messages;
  std::vector<Clock::time_point> keepAlives;
  Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end &&
         !(round.endpoint.served() == SlowPostRound::kPosts && keepAlives.size() > 0 &&
           Clock::now() - keepAlives.back() < std::chrono::seconds(1))) {
    size_t before = messages.size();
    round.notify.Collect(messages, 100,
                         [&](const std::vector<std::string>& m) { return m.size() > before; });
    for (size_t i = before; i < messages.size(); ++i) {
      if (messages[i].find("WATCHDOG=1") != std::string::npos) keepAlives.push_back(Clock::now());
    }
  }
  kill(round.pid, SIGTERM);
  EXPECT_EQ(WaitExit(round.pid), 0);
  EXPECT_EQ(round.endpoint.served(), SlowPostRound::kPosts);
  ASSERT_GE(keepAlives.size(), 2u);
  Clock::duration longest{};
  for (size_t i = 1; i < keepAlives.size(); ++i) {
    longest = std::max(longest, keepAlives[i] - keepAlives[i - 1]);
  }
  // One post at a time (700 ms) may pass without a keep-alive; the watchdog's period may not.
  EXPECT_LT(longest, std::chrono::milliseconds(1500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}

// A stop waits for the iteration in hand; systemd kills a service that takes longer than
// TimeoutStopSec (90 s by default) to stop, which would cut an order in the middle of a step.
// While it stops, the service asks for one watchdog period more with every keep-alive: the
// first request with STOPPING=1, the next ones while the round of posts goes on.
TEST(ServiceNotify, AStopThatWaitsForTheIterationKeepsExtendingTheStopTimeout) {
  SlowPostRound round;
  ASSERT_NE(round.pid, -1);
  std::vector<std::string> messages;
  Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && round.endpoint.served() < 1) {
    round.notify.Collect(messages, 50, [](const std::vector<std::string>&) { return false; });
  }
  ASSERT_GE(round.endpoint.served(), 1);
  kill(round.pid, SIGTERM);  // five posts of 700 ms still to go
  const size_t stopAt = messages.size();
  int status = -1;
  round.notify.Collect(messages, 20000, [&](const std::vector<std::string>&) {
    return waitpid(round.pid, &status, WNOHANG) == round.pid;
  });
  // What was sent just before the end.
  round.notify.Collect(messages, 200, [](const std::vector<std::string>&) { return false; });
  if (status == -1) {  // still running: the test fails below, and leaves nothing behind
    kill(round.pid, SIGKILL);
    waitpid(round.pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(round.endpoint.served(), SlowPostRound::kPosts);
  std::vector<std::string> extends;
  bool stopping = false;
  for (size_t i = stopAt; i < messages.size(); ++i) {
    const std::string& m = messages[i];
    if (m.find("STOPPING=1") != std::string::npos) {
      stopping = true;
      EXPECT_NE(m.find("EXTEND_TIMEOUT_USEC=2000000"), std::string::npos) << m;
    }
    if (m.find("EXTEND_TIMEOUT_USEC=") != std::string::npos) extends.push_back(m);
  }
  EXPECT_TRUE(stopping);
  // The iteration that ends during the stop does not put "idle; ..." back over "stopping".
  for (size_t i = stopAt; i < messages.size(); ++i) {
    const size_t at = messages[i].find("STATUS=");
    if (at != std::string::npos) {
      EXPECT_EQ(messages[i].substr(at, messages[i].find('\n', at) - at), "STATUS=stopping");
    }
  }
  EXPECT_GE(extends.size(), 3u) << "the stop's own request and those of the posts after it";
  for (const std::string& m : extends) {
    EXPECT_NE(m.find("EXTEND_TIMEOUT_USEC=2000000"), std::string::npos) << m;
  }
  // Before the stop nothing asks for more time.
  for (size_t i = 0; i < stopAt; ++i) {
    EXPECT_EQ(messages[i].find("EXTEND_TIMEOUT_USEC="), std::string::npos) << messages[i];
  }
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
