// Faults around the order worker: a cash server that dies in the middle of an order, a stop
// in the middle of an iteration, folders that cannot be used, a very large order, a disk
// that fills while the log is written. In every case no order may be lost or handled twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "cashserver/map_list.h"
#include "core/log.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/sleep.h"
#include "test_util.h"
#include "transport/http_test_server.h"
#include "transport/tcp_client.h"
#include "transport/xml_test_server.h"
#include "worker/bridge_settings.h"
#include "worker/order_worker.h"
#include "zoltsim/zolt_sim.h"

namespace q2 {
namespace {

namespace fs = std::filesystem;

std::string OrderXml(int number, bool paid, const std::string& filler = std::string()) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Order>\n";
  x += "  <ExtSource source=\"120\" extID=\"" + std::to_string(number) + "\"/>\n  <Session>\n";
  if (paid) x += "    <Payments><Payment id=\"1\" amount=\"10000\"/></Payments>\n";
  x += "    <Dish id=\"101\" quantity=\"1000\"/>\n" + filler + "  </Session>\n</Order>\n";
  return x;
}

// Passes requests through to the simulator until the chosen command arrives; from then on,
// while `dead` holds, every request is dropped with its connection, as a server that died.
class DyingServer {
 public:
  DyingServer(uint16_t upstreamPort, std::string killer)
      : upstream_("127.0.0.1:" + std::to_string(upstreamPort)), killer_(std::move(killer)) {
    test::tServerBehaviour b;
    b.reply = [this](tXmlTcpServerConnection& conn, const tXmlTcpRequest& request) {
      // The server dies at the first request of that command, and stays dead until revived.
      if (!died_ && request.payload.find("CMD=\"" + killer_ + "\"") != std::string::npos) {
        died_ = true;
        dead = true;
      }
      if (dead) return false;
      return test::ForwardRequest(upstream_, conn, request);
    };
    server_ = std::make_unique<test::tTestXmlServer>(b);
  }
  uint16_t Port() const { return server_->Port(); }
  std::atomic<bool> dead{false};

 private:
  std::string upstream_, killer_;
  std::atomic<bool> died_{false};
  std::unique_ptr<test::tTestXmlServer> server_;
};

// Passes requests through to the simulator; before the first request of the chosen command
// goes on, runs `hook` (something that happens beside the bridge meanwhile).
class HookedServer {
 public:
  HookedServer(uint16_t upstreamPort, std::string command, std::function<void()> hook)
      : upstream_("127.0.0.1:" + std::to_string(upstreamPort)),
        command_(std::move(command)),
        hook_(std::move(hook)) {
    test::tServerBehaviour b;
    b.reply = [this](tXmlTcpServerConnection& conn, const tXmlTcpRequest& request) {
      if (!hooked_ && request.payload.find("CMD=\"" + command_ + "\"") != std::string::npos) {
        hooked_ = true;
        hook_();
      }
      return test::ForwardRequest(upstream_, conn, request);
    };
    server_ = std::make_unique<test::tTestXmlServer>(b);
  }
  uint16_t Port() const { return server_->Port(); }

 private:
  std::string upstream_, command_;
  std::function<void()> hook_;
  std::atomic<bool> hooked_{false};
  std::unique_ptr<test::tTestXmlServer> server_;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    setenv("QUILLON2_HOME", home_.c_str(), 1);
    SetLogSettings(home_ + "LOGS/", 0);
    sim::tZoltSimOptions options;
    options.quiet = true;
    sim_ = std::make_unique<sim::tZoltSim>(options);
    sim_->Start();
    test::WriteBridgeSettings(home_, sim_->TcpPort());
  }
  void TearDown() override { unsetenv("QUILLON2_HOME"); }
  void Set(const char* key, const std::string& value) {
    tIniFile(home_ + "Quillon2.INI").WriteString("Settings", key, value);
  }
  void Drop(int number, bool paid, const std::string& filler = std::string()) {
    const std::string name = std::to_string(number) + ".xml";
    WriteFileBytes(home_ + "orders/." + name, OrderXml(number, paid, filler));
    ASSERT_TRUE(MoveFile(home_ + "orders/." + name, home_ + "orders/" + name));
  }
  bool Has(const std::string& path) const { return FileExists(home_ + path); }
  size_t Count(const std::string& folder) const {
    return ListDirectory(home_ + folder, "*.xml").size();
  }
  std::string Log() const {
    std::string text;
    for (const std::string& n : ListDirectory(home_ + "LOGS/", "QUILLON2_*.LOG")) {
      text += Utf16LEToUtf8(ReadFileBytes(home_ + "LOGS/" + n).substr(2));
    }
    return text;
  }
  size_t Requests(const std::string& command, const std::string& orderNumber) const {
    size_t n = 0;
    for (const sim::tJournalEntry& e : sim_->Journal()) {
      if (e.command == command &&
          (orderNumber.empty() ||
           e.document.find("nonPersistentComment=\"" + orderNumber + "\"") != std::string::npos)) {
        ++n;
      }
    }
    return n;
  }
  bool RunUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    auto worker = std::make_unique<tOrderWorker>();
    worker->LoadSettings();
    worker->Signal();
    bool ok = false;
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
      if ((ok = done())) break;
      SleepMs(20);
    }
    worker->Stop();
    return ok;
  }

  q2test::TempDir dir_;
  std::string home_;
  std::unique_ptr<sim::tZoltSim> sim_;
};

TEST_F(FaultTest, CashServerDyingInTheMiddleOfAnOrderLeavesTheFileAndNoMapEntry) {
  DyingServer server(sim_->TcpPort(), "SaveOrder");
  Set("XMLInterface", "127.0.0.1:" + std::to_string(server.Port()));
  Drop(500, true);
  ASSERT_TRUE(RunUntil([&] {
    return Log().find("thrd: Zolt SaveOrder error: ") != std::string::npos;
  })) << Log();
  EXPECT_TRUE(Has("orders/500.xml"));  // the server was not reached: tried again later
  EXPECT_FALSE(Has("failed_orders/500.xml"));
  {
    tMapList map(home_ + "worker_e2e_tests.map");
    tMapValue v{};
    map.Find(500, v);
    EXPECT_EQ(v.OrderId, 0);
    EXPECT_EQ(fs::file_size(home_ + "worker_e2e_tests.map"), 0u);
  }
  // The server comes back: the order goes through once, and the map points to it.
  server.dead = false;
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/500.xml"); })) << Log();
  tMapList map(home_ + "worker_e2e_tests.map");
  tMapValue v{};
  map.Find(500, v);
  EXPECT_EQ(v.OrderId, 500);
  ASSERT_FALSE(sim_->Orders().empty());
  EXPECT_EQ(GUIDToString(v.GUID), sim_->Orders().back().guid);
}

// The front end puts a corrected order under the same name after the bridge has read the
// first one and before its placement starts; the placement's answer is then lost. The
// record must be tied to the content that was placed: the corrected file is a new placement
// (with a WARNING), not a resume that moves it to the old orders unplaced.
TEST_F(FaultTest, OrderFileReplacedWhileItIsHandledIsNotTakenForTheOrderPlaced) {
  std::string corrected = OrderXml(800, true);
  corrected.replace(corrected.find("id=\"101\""), 8, "id=\"102\"");
  HookedServer server(sim_->TcpPort(), "GetWaiterList", [&] {
    WriteFileBytes(home_ + "800.tmp", corrected);
    fs::rename(home_ + "800.tmp", home_ + "orders/800.xml");
  });
  Set("XMLInterface", "127.0.0.1:" + std::to_string(server.Port()));
  sim_->Control("drop=SaveOrder:1");
  Drop(800, true);
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/800.xml"); })) << Log();
  EXPECT_EQ(ReadFileBytes(home_ + "old_orders/800.xml"), corrected);
  tMapList map(home_ + "worker_e2e_tests.map");
  tMapValue v{};
  map.Find(800, v);
  ASSERT_NE(v.OrderId, 0);
  const std::string guid = GUIDToString(v.GUID);
  bool found = false;
  for (const sim::tZoltSim::tOrderState& o : sim_->Orders()) {
    if (o.guid != guid) continue;
    found = true;
    ASSERT_EQ(o.lines.size(), 1u);
    EXPECT_EQ(o.lines[0].id, 102) << "the order in the file is the order placed";
  }
  EXPECT_TRUE(found);
  EXPECT_NE(Log().find("thrd.zolt: file \"800.xml\" came back with other content"),
            std::string::npos)
      << Log();
}

// An order whose placement is in flight comes back changed so that it is only validated:
// the earlier placement, which may have left an order at the cash server, is not resumed,
// and the log says so as for any file that came back with other content.
TEST_F(FaultTest, OrderThatCameBackUnpaidSaysTheEarlierPlacementIsNotResumed) {
  sim_->Control("drop=SaveOrder:1");
  Drop(900, true);
  ASSERT_TRUE(RunUntil([&] {
    return Log().find("thrd: Zolt SaveOrder error: ") != std::string::npos;
  })) << Log();
  ASSERT_TRUE(Has("orders/900.xml"));
  WriteFileBytes(home_ + "900.tmp", OrderXml(900, false));
  fs::rename(home_ + "900.tmp", home_ + "orders/900.xml");
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/900.xml"); })) << Log();
  EXPECT_EQ(Requests("ValidateOrder", ""), 1u);
  EXPECT_NE(Log().find("WARNING thrd: file \"900.xml\" came back with other content; the "
                       "earlier OCREATE of order 900 ({"),
            std::string::npos)
      << Log();
}

// FPRINT and KILL of an order come under the same name. A KILL put over the FPRINT while
// the cashier is asked must not be deleted with the FPRINT: it is carried out afterwards
// (here refused, the order being paid by then).
TEST_F(FaultTest, CommandReplacedWhileAnotherIsCarriedOutIsNotDeletedUnread) {
  const std::string kill = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CMD>KILL</CMD>\n";
  HookedServer server(sim_->TcpPort(), "GetWaiterMessages", [&] {
    WriteFileBytes(home_ + "55.tmp", kill);
    fs::rename(home_ + "55.tmp", home_ + "commands/55.xml");
  });
  Set("XMLInterface", "127.0.0.1:" + std::to_string(server.Port()));
  Drop(55, true);
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/55.xml"); })) << Log();
  WriteFileBytes(home_ + "commands/55.xml",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CMD>FPRINT</CMD>\n");
  EXPECT_TRUE(RunUntil([&] { return Has("failed_commands/55.xml"); }, 8000)) << Log();
  EXPECT_EQ(Requests("PayOrder", ""), 1u);
  EXPECT_NE(Log().find("thrd: CMD = KILL"), std::string::npos) << Log();
  EXPECT_EQ(ReadFileBytes(home_ + "failed_commands/55.xml"), kill);
}

// The front end's next PING (or any command) put under the name while the ping is sent is
// not deleted unread with the one carried out: it is carried out in its turn.
TEST_F(FaultTest, CommandReplacedWhileAPingIsSentIsNotDeletedUnread) {
  const auto command = [](const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CMD>" + text + "</CMD>\n";
  };
  test::tHttpTestServer ping("HTTP/1.1 200 OK", "", [&](const test::tHttpRequest& request) {
    if (request.body != "restaurant_id=r1") return;
    WriteFileBytes(home_ + "1.tmp", command("PING:r2"));
    fs::rename(home_ + "1.tmp", home_ + "commands/1.xml");
  });
  Set("PingURL", "http://127.0.0.1:" + std::to_string(ping.Port()) + "/ping");
  ForceFolders(home_ + "commands");
  WriteFileBytes(home_ + "commands/1.xml", command("PING:r1"));
  ASSERT_TRUE(RunUntil([&] { return ping.Requests().size() == 2 && !Has("commands/1.xml"); }))
      << Log();
  EXPECT_EQ(ping.Requests()[1].body, "restaurant_id=r2");
}

TEST_F(FaultTest, StopInTheMiddleOfAnIterationLosesNothingAndTheNextStartFinishes) {
  constexpr int kOrders = 12;
  for (int n = 1; n <= kOrders; ++n) Drop(n, true);
  auto worker = std::make_unique<tOrderWorker>();
  worker->LoadSettings();
  worker->Signal();
  while (Count("old_orders/") == 0) SleepMs(5);
  for (int n = kOrders + 1; n <= 2 * kOrders; ++n) Drop(n, true);  // after the listing
  worker->Stop();
  worker.reset();
  // The stop waited for the listed files; the later ones wait for the next start.
  EXPECT_EQ(Count("old_orders/"), static_cast<size_t>(kOrders));
  EXPECT_EQ(Count("orders/"), static_cast<size_t>(kOrders));
  ASSERT_TRUE(RunUntil([&] { return Count("orders/") == 0; }));
  EXPECT_EQ(Count("old_orders/"), static_cast<size_t>(2 * kOrders));
  EXPECT_EQ(Count("failed_orders/"), 0u);
  for (int n = 1; n <= 2 * kOrders; ++n) {
    EXPECT_EQ(Requests("CreateOrder", std::to_string(n)), 1u) << n;  // created exactly once
  }
}

TEST_F(FaultTest, OrderFolderThatCannotBeListedIsReportedAndCommandsStillRun) {
  RunUntil([&] { return true; });  // creates the folders
  fs::remove_all(home_ + "orders");
  WriteFileBytes(home_ + "orders", "not a folder");
  WriteFileBytes(home_ + "commands/1.xml", "<CMD>PING:x</CMD>");
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/1.xml"); }));
  EXPECT_NE(Log().find("ERROR   thrd: can't list the folder \"" + home_ + "orders/\": "),
            std::string::npos);
}

// A folder whose entries cannot be removed, not even by root: files can be added to it, but
// a deletion or a move out of it fails with EPERM. The flag goes when the object does.
class tAppendOnlyFolder {
 public:
  explicit tAppendOnlyFolder(const std::string& folder)
      : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    ok_ = fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_APPEND_FL, ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~tAppendOnlyFolder() {
    int flags = 0;
    if (ok_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_APPEND_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A file that cannot be deleted is named with the system's reason: the PING's command file
// and both files of a KILL of an unpaid order. The log said the system's message alone
// ("thrd: Operation not permitted"), after a line that names neither the folder nor, for
// a PING, the file.
TEST_F(FaultTest, FileThatCannotBeDeletedIsNamed) {
  Drop(61, false);
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/61.xml"); })) << Log();
  {
    tAppendOnlyFolder commands(home_ + "commands/");
    tAppendOnlyFolder oldOrders(home_ + "old_orders/");
    if (!commands.ok() || !oldOrders.ok()) GTEST_SKIP() << "the append-only flag is not settable";
    WriteFileBytes(home_ + "commands/1.xml", "<CMD>PING:x</CMD>");
    WriteFileBytes(home_ + "commands/61.xml", "<CMD>KILL</CMD>");
    const std::string denied = SysErrorMessage(EPERM);
    const std::string lines[] = {
        "ERROR   thrd: " + denied + " (can't delete \"" + home_ + "commands/1.xml\")",
        "WARNING thrd: " + denied + " (can't delete \"" + home_ + "old_orders/61.xml\")",
        "ERROR   thrd: " + denied + " (can't delete \"" + home_ + "commands/61.xml\")",
    };
    RunUntil([&] { return Log().find(lines[2]) != std::string::npos; }, 5000);
    const std::string log = Log();
    for (const std::string& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(Has("old_orders/61.xml"));
}

TEST_F(FaultTest, FiftyMegabyteOrderIsHandled) {
  // Most of it is lines under an element the order parser does not read.
  std::string filler = "    <Notes>\n";
  const std::string line = "      <Note text=\"" + std::string(100, 'x') + "\"/>\n";
  while (filler.size() < 50u * 1024 * 1024) filler += line;
  filler += "    </Notes>\n";
  Set("MaxFileSizeKB", "65536");  // above the default limit, below this one
  Drop(600, false, filler);
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/600.xml"); }, 120000));
  EXPECT_GT(fs::file_size(home_ + "Unpaid/600.xml"), 50u * 1024 * 1024);
  EXPECT_EQ(Requests("ValidateOrder", ""), 1u);
}

// The real program with a file-size limit: every write past it fails as on a full disk.
TEST_F(FaultTest, DiskThatFillsWhileTheLogIsWrittenStopsNothing) {
  const std::string program = std::string(Q2_BINARY_DIR) + "/bin/quillon2";
  for (int n = 1; n <= 30; ++n) Drop(n, false);
  const std::string errors = home_ + "stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    freopen(errors.c_str(), "w", stderr);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16 * 1024, 16 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    execl(program.c_str(), program.c_str(), "/svc", nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 1500 && Count("orders/") > 0; ++i) SleepMs(20);
  SleepMs(1500);  // a few more iterations with the log full
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the service ended by itself";
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  // Every order went through although its log lines could not be written.
  EXPECT_EQ(Count("orders/"), 0u);
  EXPECT_EQ(Count("old_orders/"), 30u);
  EXPECT_EQ(Requests("ValidateOrder", ""), 30u);
  EXPECT_LE(fs::file_size(LogFileName()), 16u * 1024);
  EXPECT_EQ(fs::file_size(LogFileName()) % 2, 0u);  // whole UTF-16 code units only
  EXPECT_NE(ReadFileBytes(errors).find("quillon2: cannot write the log: Cannot write file"),
            std::string::npos);
}

}  // namespace
}  // namespace q2
