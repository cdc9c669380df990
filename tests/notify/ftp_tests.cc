// FTP folders against a real local FTP server (pyftpdlib): what is fetched, deleted, skipped
// and kept, the order of the two folders, and the failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "notify/ftp.h"
#include "notify_test_support.h"
#include "platform/files.h"
#include "test_util.h"

namespace q2 {
namespace {

namespace fs = std::filesystem;
using q2test::LogTextsStartingWith;

constexpr char kUser[] = "shop";
constexpr char kPassword[] = "pa ss";

class FtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSettings(dir_.path() + "logs/", 0);
    root_ = dir_.path() + "root/";
    local_ = dir_.path() + "local/";
    ForceFolders(root_ + "in/");
    ForceFolders(root_ + "cmd/");
    ForceFolders(local_ + "orders/");
    ForceFolders(local_ + "cmds/");
  }

  // Starts the server on the remote tree; `extra` are more command-line switches.
  void StartServer(const std::vector<std::string>& extra = {}) {
    const std::string state = dir_.path() + "server/";
    ForceFolders(state);
    std::vector<std::string> argv = {
        q2test::Python3(), q2test::TestsDir() + "/notify/ftp_server.py",
        "--root",          root_,
        "--port-file",     state + "port",
        "--user",          kUser,
        "--password",      kPassword};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<q2test::ChildProcess>(argv, state + "server.out");
    port_ = q2test::WaitForPort(state + "port", *server_);
    ASSERT_NE(port_, 0) << ReadFileBytes(state + "server.out");
  }

  // The message of the failure that a poll of `endpoint` into `folder` must raise (a missing
  // failure is reported and gives "").
  static std::string PollFailure(const tConSettings& endpoint, const std::string& folder) {
    try {
      FetchFTPFolder(endpoint, folder);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return std::string();
  }

  void CheckFileAboveTheLimitStaysOnTheServer(const std::vector<std::string>& extra);

  tConSettings Endpoint(const std::string& route) const {
    tConSettings e;
    e.Protocol = "FTP";
    e.Host = "127.0.0.1";
    e.Port = port_;
    e.Login = kUser;
    e.Password = kPassword;
    e.Route = route;
    return e;
  }

  void Remote(const std::string& path, const std::string& bytes) {
    WriteFileBytes(root_ + path, bytes);
  }
  bool RemoteHas(const std::string& path) const { return fs::exists(root_ + path); }
  // Names in a local folder, hidden ones included (a left-over download would show).
  std::vector<std::string> LocalNames(const std::string& sub) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(local_ + sub)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  q2test::TempDir dir_;
  std::string root_, local_;
  std::unique_ptr<q2test::ChildProcess> server_;
  int port_ = 0;
};

TEST_F(FtpTest, FilesAreFetchedAndDeletedDirectoriesLeftAlone) {
  const std::string binary("a\r\nb\0\xFF\n", 8);  // must arrive byte for byte
  Remote("in/1001.xml", "<order/>");
  Remote("in/1002.xml", binary);
  Remote("in/readme.txt", "other extension");
  ForceFolders(root_ + "in/sub/");
  Remote("in/sub/1003.xml", "nested");
  StartServer();
  tConSettings endpoint = Endpoint("/in");
  endpoint.Params = "x=1";

  EXPECT_TRUE(FetchFTPFolder(endpoint, local_ + "orders/"));

  EXPECT_EQ(LocalNames("orders"), (std::vector<std::string>{"1001.xml", "1002.xml", "readme.txt"}));
  EXPECT_EQ(ReadFileBytes(local_ + "orders/1001.xml"), "<order/>");
  EXPECT_EQ(ReadFileBytes(local_ + "orders/1002.xml"), binary);
  EXPECT_FALSE(RemoteHas("in/1001.xml"));
  EXPECT_FALSE(RemoteHas("in/1002.xml"));
  EXPECT_FALSE(RemoteHas("in/readme.txt"));
  EXPECT_TRUE(RemoteHas("in/sub/1003.xml"));

  const std::string listing = "thrd.ftp : listing FTP://127.0.0.1:" + std::to_string(port_) +
                              "/in?x=1";  // no credentials in the log
  EXPECT_EQ(LogTextsStartingWith("thrd.ftp : listing "), std::vector<std::string>{listing});
  auto found = LogTextsStartingWith("thrd.ftp : found item ");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"thrd.ftp : found item 1001.xml",
                                             "thrd.ftp : found item 1002.xml",
                                             "thrd.ftp : found item readme.txt"}));

  EXPECT_FALSE(FetchFTPFolder(endpoint, local_ + "orders/")) << "nothing left to fetch";
  EXPECT_EQ(LogTextsStartingWith("thrd.ftp : listing ").size(), 2u);
}

TEST_F(FtpTest, UnsafeNamesAreSkippedWithAWarning) {
  Remote("escape.xml", "outside the folder");
  Remote("in/..\\back.xml", "a backslash name");  // a legal name on the server's disk
  Remote("in/ok.xml", "fine");
  ForceFolders(root_ + "in/sub/");
  Remote("in/sub/inner.xml", "nested");
  // Entries no file system can hold, listed as files by the server.
  StartServer({"--inject", "../escape.xml", "--inject", "sub/inner.xml", "--inject", "..",
               "--inject", "."});

  EXPECT_TRUE(FetchFTPFolder(Endpoint("/in"), local_ + "orders/"));

  EXPECT_EQ(LocalNames("orders"), std::vector<std::string>{"ok.xml"});
  EXPECT_EQ(LocalNames(""), (std::vector<std::string>{"cmds", "orders"})) << "nothing beside";
  EXPECT_TRUE(RemoteHas("escape.xml"));
  EXPECT_TRUE(RemoteHas("in/..\\back.xml"));
  EXPECT_TRUE(RemoteHas("in/sub/inner.xml"));
  EXPECT_FALSE(RemoteHas("in/ok.xml"));

  std::vector<std::string> warned;
  for (const q2test::LogLine& line : q2test::ReadLog()) {
    if (line.text.rfind("thrd.ftp : skipped item", 0) != 0) continue;
    EXPECT_EQ(line.kind, "WARNING");
    warned.push_back(line.text);
  }
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "thrd.ftp : skipped item with unsafe name \".\"",
                        "thrd.ftp : skipped item with unsafe name \"..\"",
                        "thrd.ftp : skipped item with unsafe name \"../escape.xml\"",
                        "thrd.ftp : skipped item with unsafe name \"..\\back.xml\"",
                        "thrd.ftp : skipped item with unsafe name \"sub/inner.xml\"",
                    }));
  EXPECT_EQ(LogTextsStartingWith("thrd.ftp : found item "),
            std::vector<std::string>{"thrd.ftp : found item ok.xml"});
}

// A name longer than a local name may be (255 bytes: 128 Cyrillic letters are already too
// many, where the server may take 255 of them) cannot be fetched into the local folder. It
// stays on the server with a warning; it must not fail every poll, which would hold back all
// orders, since a failed poll ends the iteration before the local folders are listed.
TEST_F(FtpTest, NameTooLongForTheLocalFolderIsSkippedWithAWarning) {
  std::string longName;
  for (int i = 0; i < 128; ++i) longName += "\xD0\x97";  // 256 bytes
  longName += ".xml";
  Remote("in/ok.xml", "fine");
  Remote("served.xml", "served under the long name");  // beside the folder, not in it
  StartServer({"--serve-as", longName + "=../served.xml"});

  EXPECT_TRUE(FetchFTPFolder(Endpoint("/in"), local_ + "orders/"));

  EXPECT_EQ(LocalNames("orders"), std::vector<std::string>{"ok.xml"});
  EXPECT_TRUE(RemoteHas("served.xml"));
  EXPECT_EQ(LogTextsStartingWith("thrd.ftp : skipped item "),
            std::vector<std::string>{"thrd.ftp : skipped item \"" + longName +
                                     "\": its name is 260 bytes, longer than a local file name "
                                     "may be (255); it stays on the server"});
}

TEST_F(FtpTest, ServerWithoutMLSDIsListedWithLIST) {
  Remote("in/1 with blanks.xml", "b");
  Remote("in/2.xml", "c");
  ForceFolders(root_ + "in/sub/");
  StartServer({"--no-mlsd"});
  EXPECT_TRUE(FetchFTPFolder(Endpoint("/in"), local_ + "orders/"));
  EXPECT_EQ(LocalNames("orders"), (std::vector<std::string>{"1 with blanks.xml", "2.xml"}));
  EXPECT_TRUE(fs::is_directory(root_ + "in/sub"));
  EXPECT_FALSE(RemoteHas("in/1 with blanks.xml"));
}

// A line in a listing form the parser does not know may name an order that would never be
// fetched: the poll fetches what it can read and says which line it could not.
TEST_F(FtpTest, UnreadListingLineIsSaid) {
  Remote("in/1.xml", "one");
  StartServer({"--no-mlsd", "--inject-line", "13.12.2026 20:15 77 2.xml"});
  EXPECT_TRUE(FetchFTPFolder(Endpoint("/in"), local_ + "orders/"));
  EXPECT_EQ(LocalNames("orders"), std::vector<std::string>{"1.xml"});
  EXPECT_EQ(LogTextsStartingWith("thrd.ftp : cannot read "),
            std::vector<std::string>{"thrd.ftp : cannot read the listing line \"13.12.2026 20:15 "
                                     "77 2.xml\"; a file it names is not fetched"});
}

TEST_F(FtpTest, ExistingLocalFileStopsTheFolderAndIsKept) {
  Remote("in/1.xml", "one");
  Remote("in/2.xml", "new two");
  Remote("in/3.xml", "three");
  WriteFileBytes(local_ + "orders/2.xml", "old two");
  StartServer({"--no-mlsd"});  // LIST is sorted: 1, 2, 3

  const std::string failure = PollFailure(Endpoint("/in"), local_ + "orders/");
  EXPECT_NE(failure.find("cannot download 2.xml: Destination file already exists: " + local_ +
                         "orders/2.xml"),
            std::string::npos)
      << failure;

  EXPECT_EQ(ReadFileBytes(local_ + "orders/2.xml"), "old two");
  EXPECT_TRUE(RemoteHas("in/2.xml"));
  EXPECT_EQ(ReadFileBytes(local_ + "orders/1.xml"), "one") << "fetched before the failure";
  EXPECT_FALSE(RemoteHas("in/1.xml"));
  EXPECT_TRUE(RemoteHas("in/3.xml"));
  EXPECT_FALSE(FileExists(local_ + "orders/3.xml"));
  EXPECT_EQ(LocalNames("orders"), (std::vector<std::string>{"1.xml", "2.xml"})) << "no part file";
}

// A delete refused after the download leaves the file on both sides. The next polls find the
// same bytes locally: the remote file is deleted then, without touching the local one, and
// the folder goes on; while the server keeps refusing, the poll keeps failing.
TEST_F(FtpTest, RemoteFileWhoseDeleteFailedIsDeletedWhenFoundAgain) {
  const std::string bytes("<order>\0\xFF</order>", 17);
  Remote("in/1.xml", bytes);
  Remote("in/2.xml", "two");
  StartServer({"--no-mlsd", "--refuse-dele", "2"});  // LIST is sorted: 1, 2
  const std::string local = local_ + "orders/1.xml";
  const std::string warning =
      "thrd.ftp : item 1.xml was already fetched (the local file "
      "holds the same bytes); deleted it on the server now";

  for (int poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE(poll);
    const std::string failure = PollFailure(Endpoint("/in"), local_ + "orders/");
    EXPECT_EQ(failure.rfind("FTP folder FTP://127.0.0.1:" + std::to_string(port_) +
                                "/in: cannot delete 1.xml: ",
                            0),
              0u)
        << failure;
    EXPECT_NE(failure.find("DELE 1.xml"), std::string::npos) << failure;
    EXPECT_TRUE(RemoteHas("in/1.xml"));
    EXPECT_TRUE(RemoteHas("in/2.xml"));
    EXPECT_EQ(LocalNames("orders"), std::vector<std::string>{"1.xml"});
    EXPECT_EQ(ReadFileBytes(local), bytes);
  }
  EXPECT_TRUE(LogTextsStartingWith(warning).empty());
  tFileIdentity before;
  ASSERT_TRUE(FileIdentityAt(local, &before));

  EXPECT_TRUE(FetchFTPFolder(Endpoint("/in"), local_ + "orders/"));

  EXPECT_FALSE(RemoteHas("in/1.xml"));
  EXPECT_FALSE(RemoteHas("in/2.xml"));
  EXPECT_EQ(LocalNames("orders"), (std::vector<std::string>{"1.xml", "2.xml"})) << "no part file";
  EXPECT_EQ(ReadFileBytes(local), bytes);
  tFileIdentity after;
  ASSERT_TRUE(FileIdentityAt(local, &after));
  EXPECT_TRUE(after.SameFile(before)) << "the local file was replaced";
  EXPECT_EQ(ReadFileBytes(local_ + "orders/2.xml"), "two");
  int warnings = 0;
  for (const q2test::LogLine& line : q2test::ReadLog()) {
    if (line.text != warning) continue;
    EXPECT_EQ(line.kind, "WARNING");
    ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

// An empty route is a directory change to the empty name: this server takes it as its root
// (the log-in folder here); most servers refuse it, and the poll then fails, touching nothing.
TEST_F(FtpTest, EmptyRouteIsADirectoryChangeTheServerDecides) {
  Remote("top.xml", "t");
  StartServer();
  EXPECT_TRUE(FetchFTPFolder(Endpoint(""), local_ + "orders"));  // "/" supplied
  EXPECT_EQ(ReadFileBytes(local_ + "orders/top.xml"), "t");
  EXPECT_FALSE(RemoteHas("top.xml"));
  EXPECT_TRUE(fs::is_directory(root_ + "in"));
}

TEST_F(FtpTest, EmptyRouteRefusedByTheServerFailsThePoll) {
  Remote("top.xml", "t");
  StartServer({"--refuse-empty-cwd"});
  const std::string failure = PollFailure(Endpoint(""), local_ + "orders");
  EXPECT_NE(failure.find("550"), std::string::npos) << failure;
  EXPECT_TRUE(RemoteHas("top.xml"));
  EXPECT_TRUE(LocalNames("orders").empty());
  // A route that names the folder still works on the same server.
  Remote("in/a.xml", "a");
  EXPECT_TRUE(FetchFTPFolder(Endpoint("/in"), local_ + "orders"));
  EXPECT_EQ(LocalNames("orders"), std::vector<std::string>{"a.xml"});
}

// The message ends up alone in a "thrd: " line of the log: it names the FTP folder (without
// the password), the step and the remote file, with the client's reason after them.
TEST_F(FtpTest, FailuresAreRaisedAndLeaveTheServerAlone) {
  Remote("in/1.xml", "one");
  ForceFolders(root_ + "empty/");
  StartServer({"--inject", "ghost.xml"});  // listed as a file, but RETR finds nothing
  const std::string server = "FTP://127.0.0.1:" + std::to_string(port_);
  tConSettings badPassword = Endpoint("/in");
  badPassword.Password = "wrong";
  tConSettings noServer = Endpoint("/in");
  noServer.Port = port_ == 65535 ? 65534 : port_ + 1;  // nothing listens there in the namespace
  const std::string noServerURL = "FTP://127.0.0.1:" + std::to_string(noServer.Port) + "/in";
  const struct {
    tConSettings endpoint;
    std::string start;
  } cases[] = {
      {badPassword, "FTP folder " + server + "/in: cannot list: "},
      {Endpoint("/missing"), "FTP folder " + server + "/missing: cannot list: "},
      {noServer, "FTP folder " + noServerURL + ": cannot list: "},
      {Endpoint("/empty"), "FTP folder " + server + "/empty: cannot download ghost.xml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string failure = PollFailure(c.endpoint, local_ + "orders/");
    EXPECT_EQ(failure.rfind(c.start, 0), 0u) << failure;
    EXPECT_GT(failure.size(), c.start.size()) << "the client's reason follows";
    EXPECT_EQ(failure.find(c.endpoint.Password), std::string::npos) << failure;
  }
  EXPECT_TRUE(RemoteHas("in/1.xml"));
  EXPECT_TRUE(LocalNames("orders").empty());
}

// Each reply of the control connection may take up to the stall limit (60 s), and a listing
// is about eight replies on a fresh connection: a server that answers every command just
// within the limit held the worker for minutes, past the service watchdog. A transfer is
// bounded as a whole. This server answers each command after 1 s, and never opens the
// listing's data connection (it closes after the passive-mode command).
TEST_F(FtpTest, ASlowServerIsGivenUpAtTheTransfersTimeLimit) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port_ = ntohs(address.sin_port);
  std::atomic<bool> done{false};
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    // A reply for each command, after a pause; "EPSV" and "PASV" end the session.
    auto answer = [&](const std::string& line) {
      for (int i = 0; i < 10 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return send(c, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    };
    std::string input;
    bool open = answer("220 slow\r\n");
    while (open && !done) {
      size_t end;
      while (open && (end = input.find("\r\n")) == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        char buffer[512];
        ssize_t n = 0;
        open = poll(&q, 1, 10000) > 0 && (n = recv(c, buffer, sizeof buffer, 0)) > 0;
        if (open) input.append(buffer, static_cast<size_t>(n));
      }
      if (!open) break;
      const std::string command = input.substr(0, 4);
      input.erase(0, end + 2);
      if (command == "EPSV" || command == "PASV") break;
      open = answer(command == "USER"   ? "331 password\r\n"
                    : command == "PASS" ? "230 in\r\n"
                    : command == "PWD"  ? "257 \"/\"\r\n"
                                        : "250 ok\r\n");
    }
    close(c);
  });
  SetFTPTransferTimeLimit(1500);
  const auto start = std::chrono::steady_clock::now();
  const std::string failure = PollFailure(Endpoint("/in"), local_ + "orders/");
  const auto took = std::chrono::steady_clock::now() - start;
  SetFTPTransferTimeLimit(0);
  done = true;
  server.join();
  close(listener);
  EXPECT_NE(failure.find("cannot list: "), std::string::npos) << failure;
  EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
  EXPECT_LT(took, std::chrono::seconds(4))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A local disk that fills up during a download: the failure names the local file and the
// system's reason (not only the client's "failure writing output"), and leaves nothing behind.
TEST_F(FtpTest, DownloadOntoAFullDiskSaysWhichFileAndWhy) {
  const std::string big(256 * 1024, 'x');  // far past the stdio buffer of the part file
  Remote("in/big.xml", big);
  StartServer();
  const std::string orders = local_ + "orders/";
  const std::string out = dir_.path() + "failure.txt";
  const int status = q2test::InChildWithFileSizeLimit(64 * 1024, [&] {
    try {
      FetchFTPFolder(Endpoint("/in"), orders);
    } catch (const std::runtime_error& e) {
      WriteFileBytes(out, e.what());
      return 0;
    }
    return 1;
  });
  ASSERT_EQ(status, 0) << "the poll must fail";
  const std::string failure = ReadFileBytes(out);
  EXPECT_NE(failure.find("cannot download big.xml: Cannot write file \"" + orders + ".q2ftp-"),
            std::string::npos)
      << failure;
  EXPECT_NE(failure.find(SysErrorMessage(EFBIG)), std::string::npos) << failure;
  EXPECT_TRUE(LocalNames("orders").empty());
  EXPECT_TRUE(RemoteHas("in/big.xml"));
}

// A remote file above the size limit is not downloaded: it stays on the server with a
// warning at every poll, and the files beside it are fetched. With SIZE the client refuses
// it before the transfer; without, the transfer is stopped at the limit.
void FtpTest::CheckFileAboveTheLimitStaysOnTheServer(const std::vector<std::string>& extra) {
  constexpr int64_t kLimit = 1000;
  Remote("in/big.xml", std::string(4 << 20, 'x'));
  Remote("in/exact.xml", std::string(kLimit, 'e'));
  Remote("in/small.xml", "<order/>");
  StartServer(extra);
  const std::string orders = local_ + "orders/";
  const std::string warning = "thrd.ftp : skipped item big.xml: larger than the limit of 1000 "
                              "bytes (MaxFileSizeKB); it stays on the server";

  EXPECT_TRUE(PollFTP(Endpoint("/in"), orders, tConSettings(), local_ + "cmds/", nullptr, kLimit));
  EXPECT_EQ(LocalNames("orders"), (std::vector<std::string>{"exact.xml", "small.xml"}));
  EXPECT_TRUE(RemoteHas("in/big.xml"));
  EXPECT_FALSE(RemoteHas("in/exact.xml"));
  EXPECT_FALSE(RemoteHas("in/small.xml"));
  EXPECT_EQ(LogTextsStartingWith("thrd.ftp : skipped item big.xml"),
            std::vector<std::string>{warning});

  EXPECT_FALSE(FetchFTPFolder(Endpoint("/in"), orders, kLimit));
  EXPECT_EQ(LogTextsStartingWith("thrd.ftp : skipped item big.xml").size(), 2u)
      << "said again at every poll";
  EXPECT_TRUE(RemoteHas("in/big.xml"));
  EXPECT_EQ(LocalNames("orders"), (std::vector<std::string>{"exact.xml", "small.xml"}));
}

TEST_F(FtpTest, FileAboveTheLimitIsRefusedByItsSize) { CheckFileAboveTheLimitStaysOnTheServer({}); }

TEST_F(FtpTest, DownloadPastTheLimitIsStopped) {
  CheckFileAboveTheLimitStaysOnTheServer({"--no-size"});
}

TEST_F(FtpTest, PollTakesOrdersFirstAndCommandsWhenNoOrderCame) {
  Remote("in/10.xml", "order");
  Remote("cmd/10.xml", "command");
  StartServer();
  const tConSettings orders = Endpoint("/in");
  const tConSettings commands = Endpoint("/cmd");
  const std::string orderDir = local_ + "orders/", cmdDir = local_ + "cmds/";

  EXPECT_TRUE(PollFTP(orders, orderDir, commands, cmdDir));
  EXPECT_TRUE(FileExists(orderDir + "10.xml"));
  EXPECT_TRUE(RemoteHas("cmd/10.xml")) << "the command folder waits for the next iteration";
  EXPECT_EQ(LogTextsStartingWith("thrd.ftp : listing ").size(), 1u);

  EXPECT_TRUE(PollFTP(orders, orderDir, commands, cmdDir));
  EXPECT_EQ(ReadFileBytes(cmdDir + "10.xml"), "command");
  EXPECT_FALSE(RemoteHas("cmd/10.xml"));
  EXPECT_EQ(LogTextsStartingWith("thrd.ftp : listing ").size(), 3u);

  EXPECT_FALSE(PollFTP(orders, orderDir, commands, cmdDir));

  tConSettings commandsOnly = commands;
  Remote("cmd/11.xml", "second");
  EXPECT_TRUE(PollFTP(tConSettings(), orderDir, commandsOnly, cmdDir));
  EXPECT_TRUE(FileExists(cmdDir + "11.xml"));
}

TEST_F(FtpTest, NothingConfiguredDoesNothing) {
  EXPECT_FALSE(PollFTP(tConSettings(), local_ + "orders/", tConSettings(), local_ + "cmds/"));
  EXPECT_TRUE(q2test::ReadLog().empty());
}

}  // namespace
}  // namespace q2
