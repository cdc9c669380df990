// The order worker end to end in a temporary program folder: the cash-server simulator in
// process, a local HTTP recorder for the posts, a UDP socket on 127.0.0.1 for the display
// feed and, for the FTP folders, a local FTP server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "cashserver/map_list.h"
#include "core/log.h"
#include "notify/notify_test_support.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/sleep.h"
#include "platform/version.h"
#include "test_util.h"
#include "vdu/decoder.h"
#include "worker/bridge_settings.h"
#include "worker/order_worker.h"
#include "zoltsim/restaurant.h"
#include "zoltsim/zolt_sim.h"

namespace q2 {
namespace {

namespace fs = std::filesystem;

constexpr int kRestCode = 1042;  // the simulator's default restaurant

struct Post {
  std::string path, body;
};

// The orders, checks, cancels and ping endpoints, all on one recorder.
class Recorder {
 public:
  explicit Recorder(const std::string& dir, int port = 0) : dir_(dir) {
    ForceFolders(dir_);
    child_ = std::make_unique<q2test::ChildProcess>(
        std::vector<std::string>{
            q2test::Python3(), q2test::TestsDir() + "/support/http_recorder.py", "--port-file",
            dir_ + "port", "--log", dir_ + "posts.jsonl", "--port", std::to_string(port)},
        dir_ + "out.txt");
    port_ = q2test::WaitForPort(dir_ + "port", *child_);
  }
  int Port() const { return port_; }
  std::vector<Post> Posts() const {
    std::vector<Post> posts;
    if (!FileExists(dir_ + "posts.jsonl")) return posts;
    std::string text = ReadFileBytes(dir_ + "posts.jsonl");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      q2test::Json j = q2test::JsonParser(text.substr(start, end - start)).Parse();
      posts.push_back({j["path"].str(), j["body"].str()});
    }
    return posts;
  }

 private:
  std::string dir_;
  std::unique_ptr<q2test::ChildProcess> child_;
  int port_ = 0;
};

// A UDP socket on 127.0.0.1 that collects the display datagrams.
class DisplayReceiver {
 public:
  DisplayReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int big = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~DisplayReceiver() { close(fd_); }
  int Port() const { return port_; }
  // Every whole message received so far, unscrambled and parsed.
  std::vector<tVDUMessageView> Messages() {
    uint8_t buffer[2048];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      ++datagrams_;
      auto d = ParseVDUDatagram(buffer, static_cast<size_t>(n));
      if (!d) continue;
      if (auto m = reassembler_.Add(*d)) {
        UndoCodebuf(m->Bytes.data(), m->Bytes.size(), kRestCode);
        messages_.push_back(ParseVDUMessageBytes(m->Bytes.data(), m->Bytes.size()));
      }
    }
    return messages_;
  }
  int Datagrams() const { return datagrams_; }

 private:
  int fd_ = -1, port_ = 0, datagrams_ = 0;
  tVDUReassembler reassembler_;
  std::vector<tVDUMessageView> messages_;
};

struct OrderSpec {
  int number = 0;
  bool paid = false, delivery = false;
  bool declaration = true;
  std::string statusId;  // the {DF77...} source
  OrderSpec& Paid() {
    paid = true;
    return *this;
  }
  OrderSpec& WithDelivery() {
    delivery = true;
    return *this;
  }
  OrderSpec& NoDeclaration() {
    declaration = false;
    return *this;
  }
  OrderSpec& Status(const std::string& id) {
    statusId = id;
    return *this;
  }
};

OrderSpec Order(int number) {
  OrderSpec o;
  o.number = number;
  return o;
}

std::string OrderXml(const OrderSpec& o) {
  std::string x = o.declaration ? "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" : "";
  x += "<Order persistentComment=\"позвонить\">\n  <OrderType id=\"2\"/>\n";
  x += "  <ExtSource source=\"120\" extID=\"" + std::to_string(o.number) + "\"/>\n";
  if (!o.statusId.empty()) {
    x += "  <ExtSource source=\"{DF77A2D3-405D-4A5D-B8B6-4150533A2F1D}\" extID=\"" + o.statusId +
         "\"/>\n";
  }
  if (o.delivery) {
    x += "  <Delivery deliveryState=\"1\" startTime=\"2026-12-10T12:00:00\" "
         "travelTime=\"1899-12-30T00:30:00\" deliveryTime=\"2026-12-10T13:00:00\" zoneID=\"3\" "
         "zoneName=\"Центр\" orderPrefix=\"D\"/>\n";
  }
  x += "  <Session>\n    <Course code=\"1\"/>\n";
  if (o.paid) {
    x += "    <Payments><Payment id=\"5\" amount=\"45000\" extTransactionInfo=\"tx-1\" "
         "interface=\"web\"/></Payments>\n";
  }
  x += "    <Dish id=\"101\" quantity=\"2000\"><Modi id=\"901\" quantity=\"1000\"/></Dish>\n"
       "    <Combo id=\"7\" quantity=\"1000\"><Component id=\"3\"><ComboModi id=\"55\" "
       "quantity=\"1000\"/></Component></Combo>\n"
       "  </Session>\n</Order>\n";
  return x;
}

std::string Command(const std::string& text) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CMD>" + text + "</CMD>\n";
}

class OrderWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    setenv("QUILLON2_HOME", home_.c_str(), 1);
    SetLogSettings(home_ + "LOGS/", 2);
    SetAnsiCodePage(1251);
    sim::tZoltSimOptions options;
    options.quiet = true;
    sim_ = std::make_unique<sim::tZoltSim>(options);
    sim_->Start();
    recorder_ = std::make_unique<Recorder>(home_ + "recorder/");
    ASSERT_NE(recorder_->Port(), 0);
    const std::string http = "http://127.0.0.1:" + std::to_string(recorder_->Port());
    test::WriteBridgeSettings(home_, sim_->TcpPort());
    test::WriteBridgeOutputs(home_, http, display_.Port());
    Set("OfflineWaiter", "онлайн ЗАКАЗЫ");  // matched without regard to letter case
    Set("PingURL", http + "/ping");
  }
  void TearDown() override {
    worker_.reset();
    SetAnsiCodePage(0);
    unsetenv("QUILLON2_HOME");
  }

  void Set(const char* key, const std::string& value) {
    tIniFile(home_ + "Quillon2.INI").WriteString("Settings", key, value);
  }
  void DropOrder(const OrderSpec& o) {
    Drop("orders", std::to_string(o.number) + ".xml", OrderXml(o));
  }
  void Drop(const std::string& folder, const std::string& name, const std::string& bytes) {
    // Written beside and renamed in, as a front end should.
    WriteFileBytes(home_ + folder + "/." + name + ".tmp", bytes);
    ASSERT_TRUE(MoveFile(home_ + folder + "/." + name + ".tmp", home_ + folder + "/" + name));
  }
  bool Has(const std::string& path) const { return FileExists(home_ + path); }
  std::string Log() const {
    std::string text;
    for (const std::string& n : ListDirectory(home_ + "LOGS/", "QUILLON2_*.LOG")) {
      // A log just created has no byte-order mark yet; one deleted meanwhile reads as empty.
      std::string bytes;
      try {
        bytes = ReadFileBytes(home_ + "LOGS/" + n);
      } catch (const std::exception&) {
      }
      if (bytes.size() > 2) text += Utf16LEToUtf8(bytes.substr(2));
    }
    return text;
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  size_t LogCount(const std::string& text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t p = 0; (p = log.find(text, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  std::vector<std::string> Bodies(const std::string& path) const {
    std::vector<std::string> bodies;
    for (const Post& p : recorder_->Posts()) {
      if (p.path == path) bodies.push_back(p.body);
    }
    return bodies;
  }
  size_t CountCommand(const std::string& cmd) const {
    auto c = sim_->Commands();
    return static_cast<size_t>(std::count(c.begin(), c.end(), cmd));
  }

  void StartWorker() {
    worker_ = std::make_unique<tOrderWorker>();
    worker_->LoadSettings();
    worker_->Signal();
  }
  // The simulator answers every `command` with this error.
  void RefuseEvery(const std::string& command, int32_t number, const std::string& text) {
    sim::tFault fault;
    fault.command = command;
    fault.errorNumber = number;
    fault.errorText = text;
    sim_->AddErrorAnswer(fault);
  }
  // Starts the worker once its folders are made, then puts a file in place of `folder`: a
  // folder that cannot be made again.
  void StartWithAFileInPlaceOf(const std::string& folder) {
    worker_ = std::make_unique<tOrderWorker>();
    worker_->LoadSettings();
    fs::remove_all(home_ + folder);
    WriteFileBytes(home_ + folder, "");
    worker_->Signal();
  }
  // Runs the worker until `done` holds (at most timeoutMs), then stops it.
  bool RunUntil(const std::function<bool()>& done, int timeoutMs = 15000) {
    if (!worker_) StartWorker();
    bool ok = false;
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
      if ((ok = done())) break;
      SleepMs(20);
    }
    worker_->Stop();
    worker_.reset();
    return ok;
  }
  tMapValue MapEntry(int32_t orderId) {
    tMapList map(home_ + "worker_e2e_tests.map");
    tMapValue v{};
    map.Find(orderId, v);
    return v;
  }

  q2test::TempDir dir_;
  std::string home_;
  std::unique_ptr<sim::tZoltSim> sim_;
  std::unique_ptr<Recorder> recorder_;
  DisplayReceiver display_;
  std::unique_ptr<tOrderWorker> worker_;
  std::unique_ptr<q2test::ChildProcess> ftpServer_;

  // Runs the worker for 2.5 s against a cash server that refuses connections, with an
  // ErrorInterval of 3 s: one try only, unless something wakes the worker early.
  void RunAgainstAnUnreachableServer() {
    Set("XMLInterface", "127.0.0.1:9");
    Set("ErrorInterval", "3");
    SetLogSettings(home_ + "LOGS/", 0);
    StartWorker();
    SleepMs(2500);
    worker_->Stop();
    worker_.reset();
  }

  // Starts the notify tests' FTP server on `root` (user "u", password "p") and gives the
  // authority to put in XMLFTP or CMDFTP, "u:p@127.0.0.1:PORT"; empty when it did not start.
  std::string StartFtpServer(const std::string& root,
                             const std::vector<std::string>& options = {}) {
    ForceFolders(home_ + "ftp");
    std::vector<std::string> command{q2test::Python3(),
                                     q2test::TestsDir() + "/notify/ftp_server.py",
                                     "--root",
                                     root,
                                     "--port-file",
                                     home_ + "ftp/port",
                                     "--user",
                                     "u",
                                     "--password",
                                     "p"};
    command.insert(command.end(), options.begin(), options.end());
    ftpServer_ = std::make_unique<q2test::ChildProcess>(command, home_ + "ftp/out.txt");
    const int port = q2test::WaitForPort(home_ + "ftp/port", *ftpServer_);
    return port == 0 ? std::string() : "u:p@127.0.0.1:" + std::to_string(port);
  }
  // An FTP server with the order folder "in" and the command folder "cmd" under `root`, the
  // latter holding the command 1.xml (a PING), whose first deletion there fails; both set up
  // as the worker's FTP folders, polled every second.
  bool ServeACommandWhoseDeletionFails(const std::string& root) {
    ForceFolders(root + "in");
    ForceFolders(root + "cmd");
    WriteFileBytes(root + "cmd/1.xml", Command("PING:r1"));
    const std::string ftp = StartFtpServer(root, {"--refuse-dele", "1"});
    if (ftp.empty()) return false;
    Set("XMLFTP", "ftp://" + ftp + "/in");
    Set("CMDFTP", "ftp://" + ftp + "/cmd");
    Set("Interval", "1");
    Set("ErrorInterval", "1");
    return true;
  }
  // That the command served so was carried out once (one PING answer, after a short wait
  // for a second), and that it waited for the command folder's poll.
  void ExpectTheServedCommandCarriedOutOnce() {
    SleepMs(200);
    EXPECT_EQ(Bodies("/ping"), (std::vector<std::string>{"restaurant_id=r1"}));
    EXPECT_TRUE(LogHas("thrd: command file \"1.xml\" may still be on the FTP server"));
  }
};

TEST_F(OrderWorkerTest, UnpaidOrderIsValidatedCopiedMovedAndPosted) {
  DropOrder(Order(1234).NoDeclaration());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/1234.xml") && !Bodies("/orders").empty(); }));
  EXPECT_EQ(CountCommand("ValidateOrder"), 1u);
  EXPECT_EQ(CountCommand("CreateOrder"), 0u);
  EXPECT_TRUE(Has("Unpaid/1234.xml"));
  EXPECT_EQ(Bodies("/orders"), (std::vector<std::string>{"order_id=1234&status=1"}));
  EXPECT_TRUE(LogHas("thrd: CMD = OValidate"));
  EXPECT_TRUE(LogHas("thrd: connected to res = 1042 mid = 15001 (KASSA-1)"));
  EXPECT_TRUE(LogHas("thrd: done"));
  EXPECT_EQ(ReadFileBytes(home_ + "LOGS/QUILLON2_RESULT.TXT"), "OK");
  // The file had no declaration: it got one on disk, in front of its bytes.
  const std::string moved = ReadFileBytes(home_ + "old_orders/1234.xml");
  EXPECT_EQ(moved, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n" +
                       OrderXml(Order(1234).NoDeclaration()));
  EXPECT_EQ(ReadFileBytes(home_ + "Unpaid/1234.xml"), moved);
  // Level 2: the reference lists went to the log folder.
  EXPECT_EQ(ReadFileBytes(home_ + "LOGS/Classes.csv").substr(0, 2), "\xFF\xFE");
  EXPECT_TRUE(Has("LOGS/Dishes.csv"));
  EXPECT_TRUE(Has("LOGS/Employees.csv"));
}

// At level 2 the reference lists go to the log folder as they are read; one that cannot be
// written there is a warning, not a failure to connect that would hold up every order.
TEST_F(OrderWorkerTest, ListDumpThatCannotBeWrittenDoesNotHoldUpOrders) {
  ASSERT_TRUE(ForceFolders(home_ + "LOGS/Dishes.csv/"));  // in the way
  DropOrder(Order(1238));
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/1238.xml"); }));
  EXPECT_EQ(CountCommand("ValidateOrder"), 1u);
  EXPECT_TRUE(LogHas("WARNING thrd: cannot write the dump: "));
  EXPECT_FALSE(LogHas("error connecting to cash server"));
  EXPECT_FALSE(LogHas("extracted MetaLists"));
  EXPECT_TRUE(Has("LOGS/Employees.csv"));  // the others are written all the same
}

// How an order file without a declared encoding starts decides where the UTF-8
// declaration goes: behind a UTF-8 byte-order mark (as Windows editors write), which must
// stay first for the file to parse; nowhere after a declaration without an encoding (a
// second declaration would make the file unreadable) or a UTF-16 mark.
TEST_F(OrderWorkerTest, DeclarationGoesWhereTheFileStaysReadable) {
  const std::string body = OrderXml(Order(1235).NoDeclaration());
  const std::string declared = "<?xml version=\"1.0\"?>\n" + OrderXml(Order(1236).NoDeclaration());
  std::string utf16 = "\xFF\xFE";
  for (char c : OrderXml(Order(1237).NoDeclaration())) utf16 += std::string{c, '\0'};  // ASCII
  Drop("orders", "1235.xml", "\xEF\xBB\xBF" + body);
  Drop("orders", "1236.xml", declared);
  Drop("orders", "1237.xml", utf16);
  ASSERT_TRUE(RunUntil([&] {
    return Has("old_orders/1235.xml") && Has("old_orders/1236.xml") && Has("old_orders/1237.xml");
  }));
  EXPECT_EQ(CountCommand("ValidateOrder"), 3u);
  EXPECT_EQ(ReadFileBytes(home_ + "old_orders/1235.xml"),
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n" + body);
  EXPECT_EQ(ReadFileBytes(home_ + "old_orders/1236.xml"), declared);
  EXPECT_EQ(ReadFileBytes(home_ + "old_orders/1237.xml"), utf16);
  EXPECT_EQ(ReadFileBytes(home_ + "LOGS/QUILLON2_RESULT.TXT"), "OK");
}

// A settings file written on Windows in code page 1251: the Cyrillic offline waiter is read
// as text and matched against the server's employees (no waiter stands on station 5).
TEST_F(OrderWorkerTest, SettingsFileInTheAnsiCodePageGivesTheOfflineWaiter) {
  Set("Unit", "5");
  const std::string ini = home_ + "Quillon2.INI";
  WriteFileBytes(ini, Utf8ToCodePage(ReadFileBytes(ini), 1251));
  ASSERT_NE(
      ReadFileBytes(ini).find("OfflineWaiter=\xEE\xED\xEB\xE0\xE9\xED \xC7\xC0\xCA\xC0\xC7\xDB"),
      std::string::npos);
  DropOrder(Order(90));
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/90.xml"); }));
  EXPECT_TRUE(LogHas("thrd: got the waiter (sifr=13)"));
  EXPECT_FALSE(LogHas("can't get neither active nor offline waiter"));
  EXPECT_EQ(CountCommand("ValidateOrder"), 1u);
}

TEST_F(OrderWorkerTest, PaidOrderIsCreatedMappedAndQueuedWithoutCopy) {
  DropOrder(Order(77).Paid().Status("web-77"));
  const std::string withDeclaration = OrderXml(Order(77).Paid().Status("web-77"));
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/77.xml") && !Bodies("/orders").empty(); }));
  EXPECT_EQ(sim_->Commands(),
            (std::vector<std::string>{"GetSystemInfo", "GetRefData", "GetRefData", "KDSGetRefsData",
                                      "GetWaiterList", "CreateOrder", "GetOrder", "SaveOrder",
                                      "DeliveryUpdateStatus", "WaiterMessage"}));
  EXPECT_FALSE(Has("Unpaid/77.xml"));
  EXPECT_EQ(ReadFileBytes(home_ + "old_orders/77.xml"), withDeclaration);  // left byte for byte
  EXPECT_EQ(Bodies("/orders"), (std::vector<std::string>{"order_id=web-77&status=1"}));
  ASSERT_EQ(sim_->Orders().size(), 1u);
  const auto order = sim_->Orders()[0];
  tMapValue entry = MapEntry(77);
  EXPECT_EQ(entry.OrderId, 77);
  EXPECT_EQ(GUIDToString(entry.GUID), order.guid);
  // EQ file: numeric style, unit 1, the two last digits of the display sequence value
  // (cash group 15001 in the upper half, the order's sequence number in the lower).
  const int32_t vdusq =
      static_cast<int32_t>((15001u << 16) | static_cast<uint32_t>(order.seqNumber));
  char digits[8];
  snprintf(digits, sizeof digits, "%02d", vdusq % 100);
  EXPECT_EQ(ReadFileBytes(home_ + "EQ/77.xml"), std::string("1") + digits);
  EXPECT_EQ(display_.Datagrams(), 0);  // OCREATE feeds no display message
}

TEST_F(OrderWorkerTest, DeliveryOrderIsCreatedWithItsState) {
  DropOrder(Order(90).WithDelivery());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/90.xml"); }));
  EXPECT_TRUE(LogHas("thrd: CMD = OCreate"));
  ASSERT_EQ(sim_->Orders().size(), 1u);
  EXPECT_EQ(sim_->Orders()[0].deliveryState, 1);
  EXPECT_FALSE(Has("Unpaid/90.xml"));
}

// Hexadecimal is no decimal number either: 0x10.xml is not the order file 16, nor is
// +10.xml the order file 10.
TEST_F(OrderWorkerTest, FileNameThatIsNotANumberFailsAndIsPostedUnderItsName) {
  const std::vector<std::string> names = {"abc", "0x10", "$10", "+10"};
  for (const std::string& name : names) Drop("orders", name + ".xml", OrderXml(Order(5)));
  ASSERT_TRUE(RunUntil([&] {
    return Has("failed_orders/abc.xml") && Has("failed_orders/0x10.xml") &&
           Has("failed_orders/$10.xml") && Has("failed_orders/+10.xml") &&
           Bodies("/orders").size() == names.size();
  }));
  std::vector<std::string> bodies = Bodies("/orders");
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"order_id=$10&status=2", "order_id=+10&status=2",
                                              "order_id=0x10&status=2", "order_id=abc&status=2"}));
  for (const std::string& name : names) {
    EXPECT_TRUE(LogHas("ERROR   thrd: ''" + name + "'' is not a valid integer value")) << name;
  }
  EXPECT_TRUE(sim_->Commands().empty());
}

TEST_F(OrderWorkerTest, UnreachableCashServerLeavesTheFileAndWaitsTheErrorInterval) {
  DropOrder(Order(11).Paid());
  RunAgainstAnUnreachableServer();
  EXPECT_TRUE(Has("orders/11.xml"));
  EXPECT_EQ(LogCount("WARNING error connecting to cash server: ZoltCALL error \"connect "
                     "127.0.0.1:9. Error=10061 Connection refused\""),
            1u);  // the second try comes after 3 s
  EXPECT_TRUE(Bodies("/orders").empty());
  EXPECT_FALSE(LogHas("thrd: done"));
}

TEST_F(OrderWorkerTest, ErrorAnswerSetsTheOrderAsideAndPostsStatus2) {
  RefuseEvery("ValidateOrder", 17, "стоп-лист");
  DropOrder(Order(12));
  ASSERT_TRUE(RunUntil([&] { return Has("failed_orders/12.xml") && !Bodies("/orders").empty(); }));
  EXPECT_TRUE(LogHas("thrd: Zolt ValidateOrder error: Zolt XML error \"стоп-лист\""));
  EXPECT_EQ(Bodies("/orders"), (std::vector<std::string>{"order_id=12&status=2"}));
  EXPECT_FALSE(Has("Unpaid/12.xml"));
}

TEST_F(OrderWorkerTest, FprintPaysFeedsTheDisplayAndPostsTheQueueNumber) {
  DropOrder(Order(55).Paid());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/55.xml"); }));
  fs::remove(home_ + "EQ/55.xml");
  sim_->ClearJournal();
  Drop("commands", "55.xml", Command(" FPRINT:abc "));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/55.xml") && !Bodies("/checks").empty(); }));
  EXPECT_EQ(CountCommand("PayOrder"), 1u);
  EXPECT_TRUE(sim_->Orders()[0].paid);
  const std::string eq = ReadFileBytes(home_ + "EQ/55.xml");
  EXPECT_EQ(Bodies("/checks"), (std::vector<std::string>{"eq=" + eq + "&order_id=55&status=1"}));
  std::vector<tVDUMessageView> messages = display_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const tVDUMessageView& m = messages[0];
  EXPECT_EQ(m.Caption.CaptLen, 9071);
  EXPECT_EQ(m.Caption.VCCommand, 2);
  EXPECT_EQ(m.Caption.ExtraOrderId, 55);
  ASSERT_EQ(m.Caption.LCnt, 5);  // extra, dish, modifier, combo, component
  EXPECT_EQ(m.Records[0].FileNumber, 55);
  EXPECT_EQ(m.Records[1].Class, 1);
  EXPECT_EQ(m.Records[1].Qnt, 2.0);
  EXPECT_EQ(AnsiToUtf8(m.Records[1].Name), "Борщ с пампушками");
  EXPECT_EQ(m.Records[1].SIFR, 1101);
  EXPECT_EQ(m.Records[1].Stream, 3);
  EXPECT_EQ(m.Records[3].Class, 3);
  EXPECT_EQ(m.Records[4].Class, 4);
  EXPECT_EQ(ReadFileBytes(home_ + "LOGS/QUILLON2_RESULT.TXT"), "OK");
  EXPECT_TRUE(Has("old_orders/55.xml"));  // the order stays
}

// An EQ file that cannot be written (here a folder in its place) is an error of the iteration,
// not of the order, which is placed and paid by then: failing the file kept it for the
// resume, which sent the display message and posted a failure again at every iteration.
TEST_F(OrderWorkerTest, EqFileThatCannotBeWrittenFailsTheIterationNotTheOrder) {
  ASSERT_TRUE(ForceFolders(home_ + "EQ/58.xml/"));
  DropOrder(Order(58).Paid());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/58.xml") && !Bodies("/orders").empty(); }));
  EXPECT_EQ(Bodies("/orders"), (std::vector<std::string>{"order_id=58&status=1"}));
  EXPECT_EQ(ReadFileBytes(home_ + "LOGS/QUILLON2_RESULT.TXT"), "ERROR THREAD_ERROR");
  Drop("commands", "58.xml", Command("FPRINT"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/58.xml") && !Bodies("/checks").empty(); }));
  // Two more iterations: nothing is carried out again.
  const size_t iterations = LogCount("thrd: -- new iteration --");
  ASSERT_TRUE(RunUntil([&] { return LogCount("thrd: -- new iteration --") >= iterations + 2; }));
  EXPECT_EQ(CountCommand("CreateOrder"), 1u);
  EXPECT_EQ(CountCommand("PayOrder"), 1u);
  EXPECT_EQ(display_.Messages().size(), 1u);
  ASSERT_EQ(Bodies("/checks").size(), 1u);
  EXPECT_NE(Bodies("/checks")[0].find("&order_id=58&status=1"), std::string::npos)
      << Bodies("/checks")[0];
  EXPECT_EQ(LogCount("ERROR   thrd: the order is placed, but its EQ file could not be written: "),
            2u);
  EXPECT_FALSE(Has("failed_orders/58.xml"));
  EXPECT_FALSE(Has("failed_commands/58.xml"));
}

// A cash server reporting restaurant code 0 makes every display message impossible to
// scramble. The print is paid by then: the failure is the iteration's, the command is done
// once, and state 1 is posted. Failing the file kept it for the resume, which posted a
// failure at every iteration for ever.
TEST_F(OrderWorkerTest, DisplayMessageThatCannotBeSentFailsTheIterationNotThePrint) {
  sim::tZoltSimOptions options;
  options.quiet = true;
  options.restaurantXml = sim::DefaultRestaurantXml();
  const size_t at = options.restaurantXml.find("RestCode=\"1042\"");
  ASSERT_NE(at, std::string::npos);
  options.restaurantXml.replace(at, 15, "RestCode=\"0\"");
  sim_ = std::make_unique<sim::tZoltSim>(options);
  sim_->Start();
  test::WriteBridgeSettings(home_, sim_->TcpPort());

  DropOrder(Order(59).Paid());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/59.xml"); }));
  Drop("commands", "59.xml", Command("FPRINT"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/59.xml") && !Bodies("/checks").empty(); }));
  const size_t iterations = LogCount("thrd: -- new iteration --");
  ASSERT_TRUE(RunUntil([&] { return LogCount("thrd: -- new iteration --") >= iterations + 2; }));
  EXPECT_EQ(CountCommand("PayOrder"), 1u);
  const std::string eq = ReadFileBytes(home_ + "EQ/59.xml");
  EXPECT_FALSE(eq.empty()) << "the queue number is given before the message fails";
  EXPECT_EQ(Bodies("/checks"), (std::vector<std::string>{"eq=" + eq + "&order_id=59&status=1"}));
  EXPECT_EQ(LogCount("ERROR   thrd: the order is placed, but the kitchen display could not be "
                     "told: codebuf: rest code is invalid"),
            1u);
  EXPECT_EQ(display_.Datagrams(), 0);
  EXPECT_FALSE(Has("failed_commands/59.xml"));
}

// A payment answered with no bytes proves nothing: it is not reported done, and the print
// goes through once the order is really paid.
TEST_F(OrderWorkerTest, FprintWithAnEmptyPaymentAnswerIsReportedOnlyOncePaid) {
  DropOrder(Order(56).Paid());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/56.xml"); }));
  sim_->ClearJournal();
  sim_->Control("empty=PayOrder:1");
  Drop("commands", "56.xml", Command("FPRINT"));
  ASSERT_TRUE(RunUntil([&] {
    const std::vector<std::string> checks = Bodies("/checks");
    return !Has("commands/56.xml") && !checks.empty() &&
           checks.back().find("status=1") != std::string::npos;
  }));
  EXPECT_TRUE(sim_->Orders()[0].paid);
  EXPECT_EQ(CountCommand("PayOrder"), 2u);
  EXPECT_EQ(CountCommand("WaiterMessage"), 1u) << "the cashier is not asked twice";
  const std::vector<std::string> checks = Bodies("/checks");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0], "eq=0&order_id=56&status=2");
  EXPECT_EQ(display_.Messages().size(), 1u);
}

// A file above MaxFileSizeKB is never parsed: it is set aside with one ERROR line and the
// failure post, and the files beside it go on.
TEST_F(OrderWorkerTest, FilesAboveTheSizeLimitAreSetAsideUnread) {
  Set("MaxFileSizeKB", "1");
  const std::string padding = "<!--" + std::string(1100, 'x') + "-->\n";
  Drop("orders", "90.xml", OrderXml(Order(90).Paid()) + padding);
  Drop("commands", "91.xml", Command("FPRINT") + padding);
  DropOrder(Order(92));
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/92.xml") && Has("failed_commands/91.xml"); }));
  EXPECT_TRUE(Has("failed_orders/90.xml"));
  const std::string size90 = std::to_string(fs::file_size(home_ + "failed_orders/90.xml"));
  EXPECT_EQ(LogCount("ERROR   thrd: order file \"90.xml\""), 1u);
  EXPECT_TRUE(LogHas("ERROR   thrd: order file \"90.xml\" is " + size90 +
                     " bytes, more than the limit of 1024 bytes (MaxFileSizeKB=1): set aside "
                     "unread"));
  EXPECT_TRUE(LogHas("ERROR   thrd: command file \"91.xml\" is "));
  EXPECT_EQ(CountCommand("CreateOrder"), 0u);
  const std::vector<std::string> orders = Bodies("/orders");
  for (const char* body :
       {"order_id=90&status=2", "order_id=91&status=2", "order_id=92&status=1"}) {
    EXPECT_EQ(std::count(orders.begin(), orders.end(), body), 1) << body;
  }
}

TEST_F(OrderWorkerTest, KillOfAPaidOrderVoidsItAndPostsToCancels) {
  DropOrder(Order(60).Paid());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/60.xml"); }));
  Drop("commands", "60.xml", Command("kill"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/60.xml") && !Bodies("/cancels").empty(); }));
  EXPECT_EQ(Bodies("/cancels"), (std::vector<std::string>{"order_id=60&status=1"}));
  EXPECT_TRUE(sim_->Orders()[0].visitClosed);
  EXPECT_GE(CountCommand("CloseVisit"), 1u);
}

TEST_F(OrderWorkerTest, KillOfAnUnpaidOrderTakesTheShortPath) {
  DropOrder(Order(61));
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/61.xml"); }));
  sim_->ClearJournal();
  Drop("commands", "61.xml", Command("KILL"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/61.xml") && !Bodies("/cancels").empty(); }));
  EXPECT_TRUE(LogHas("thrd: executing KILL_NOT_PAID 61.xml"));
  EXPECT_FALSE(Has("old_orders/61.xml"));
  EXPECT_TRUE(sim_->Commands().empty());  // the cash server is not contacted
  EXPECT_EQ(Bodies("/cancels"), (std::vector<std::string>{"order_id=61&status=1"}));
}

TEST_F(OrderWorkerTest, KillOfADeliveryOrderWithoutPaymentsVoidsItAtTheCashServer) {
  DropOrder(Order(63).WithDelivery());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/63.xml"); }));
  Drop("commands", "63.xml", Command("KILL"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/63.xml") && !Bodies("/cancels").empty(); }));
  EXPECT_FALSE(LogHas("KILL_NOT_PAID"));
  ASSERT_EQ(sim_->Orders().size(), 1u);
  EXPECT_TRUE(sim_->Orders()[0].visitClosed);
  EXPECT_TRUE(sim_->Orders()[0].voided);
  EXPECT_TRUE(sim_->Orders()[0].dishes.empty());  // no line left standing
  EXPECT_TRUE(Has("old_orders/63.xml"));
  EXPECT_EQ(Bodies("/cancels"), (std::vector<std::string>{"order_id=63&status=1"}));
}

// Paid, then the sequence number refused for good: the print is done. State 1 is posted
// without eq= (no queue number is known, so neither a display message nor an EQ file can be
// made), the command is deleted, and the refusal fails the iteration once. Keeping the
// command posted status 2 at every iteration for an order that is paid.
TEST_F(OrderWorkerTest, FprintWhoseSequenceNumberIsRefusedIsDoneOnce) {
  DropOrder(Order(57).Paid());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/57.xml"); }));
  fs::remove(home_ + "EQ/57.xml");
  const size_t messages = display_.Messages().size();
  RefuseEvery("GetOrder", 3009, "заблокирован");
  Drop("commands", "57.xml", Command("FPRINT"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/57.xml") && !Bodies("/checks").empty(); }));
  EXPECT_EQ(ReadFileBytes(home_ + "LOGS/QUILLON2_RESULT.TXT"), "ERROR THREAD_ERROR");
  const size_t iterations = LogCount("thrd: -- new iteration --");
  ASSERT_TRUE(RunUntil([&] { return LogCount("thrd: -- new iteration --") >= iterations + 2; }));
  EXPECT_EQ(CountCommand("PayOrder"), 1u);
  EXPECT_TRUE(sim_->Orders()[0].paid);
  EXPECT_EQ(Bodies("/checks"), (std::vector<std::string>{"order_id=57&status=1"}));
  EXPECT_EQ(LogCount("ERROR   thrd: the order is placed, but its sequence number could not be "
                     "read: Zolt GetOrder error: Zolt XML error \"заблокирован\""),
            1u);
  EXPECT_FALSE(Has("EQ/57.xml"));
  EXPECT_EQ(display_.Messages().size(), messages);
  EXPECT_FALSE(Has("failed_commands/57.xml"));
}

// Voided, then the close of the visit or the cashier's message refused for good: the
// cancellation is done. State 1 goes to Cancels once, the command is deleted, the refused
// step is not sent again, and the refusal fails the iteration once. Keeping the command
// posted status 4 at every iteration for an order that is cancelled.
TEST_F(OrderWorkerTest, KillWhoseCloseOrMessageIsRefusedAfterTheVoidIsDoneOnce) {
  const struct {
    int32_t number;
    const char* refused;
    const char* what;
    bool visitClosed;
  } cases[] = {
      {64, "CloseVisit", "its visit could not be closed", false},
      {65, "WaiterMessage", "the cashier could not be told", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.refused);
    const std::string name = std::to_string(c.number) + ".xml";
    const auto cancels = [&] {
      std::vector<std::string> mine;
      for (const std::string& body : Bodies("/cancels")) {
        if (body.find("order_id=" + std::to_string(c.number) + "&") == 0) mine.push_back(body);
      }
      return mine;
    };
    sim_->ClearFaults();
    DropOrder(Order(c.number).Paid());
    ASSERT_TRUE(RunUntil([&] { return Has("old_orders/" + name); }));
    sim_->ClearJournal();
    RefuseEvery(c.refused, 3003, "нельзя");
    Drop("commands", name, Command("KILL"));
    ASSERT_TRUE(RunUntil([&] { return !Has("commands/" + name) && !cancels().empty(); }));
    const size_t iterations = LogCount("thrd: -- new iteration --");
    ASSERT_TRUE(RunUntil([&] { return LogCount("thrd: -- new iteration --") >= iterations + 2; }));
    EXPECT_EQ(cancels(),
              (std::vector<std::string>{"order_id=" + std::to_string(c.number) + "&status=1"}));
    EXPECT_EQ(CountCommand(c.refused), 1u);
    ASSERT_EQ(sim_->Orders().size(), i + 1);
    EXPECT_TRUE(sim_->Orders()[i].voided);
    EXPECT_TRUE(sim_->Orders()[i].dishes.empty());
    EXPECT_EQ(sim_->Orders()[i].visitClosed, c.visitClosed);
    EXPECT_EQ(LogCount("ERROR   thrd: the order is cancelled, but " + std::string(c.what) +
                       ": Zolt " + c.refused + " error: Zolt XML error \"нельзя\""),
              1u);
    EXPECT_FALSE(Has("failed_commands/" + name));
  }
}

TEST_F(OrderWorkerTest, VduCommandPostsWithoutPlacementOrDisplay) {
  DropOrder(Order(62).Paid());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/62.xml"); }));
  sim_->ClearJournal();
  Drop("commands", "62.xml", Command("VDU"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/62.xml"); }));
  EXPECT_EQ(Bodies("/orders").back(), "order_id=62&status=1");
  EXPECT_EQ(Bodies("/orders").size(), 2u);
  EXPECT_EQ(display_.Datagrams(), 0);
  EXPECT_EQ(CountCommand("GetSystemInfo"), 1u);  // it still connects
  EXPECT_EQ(CountCommand("CreateOrder") + CountCommand("PayOrder"), 0u);
}

TEST_F(OrderWorkerTest, VduCommandOnAnUnpaidOrderNeedsNoCopy) {
  DropOrder(Order(63));
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/63.xml"); }));
  Drop("commands", "63.xml", Command("DELIVERY"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/63.xml"); }));
  EXPECT_FALSE(Has("failed_commands/63.xml"));
  EXPECT_EQ(Bodies("/orders"),
            (std::vector<std::string>{"order_id=63&status=1", "order_id=63&status=1"}));
}

TEST_F(OrderWorkerTest, PingWithAndWithoutItsUrl) {
  Drop("commands", "1.xml", Command("PING:rest-7"));
  Drop("commands", "2.xml", Command("PING"));
  ASSERT_TRUE(RunUntil([&] { return Bodies("/ping").size() == 2; }));
  std::vector<std::string> pings = Bodies("/ping");
  std::sort(pings.begin(), pings.end());
  EXPECT_EQ(pings, (std::vector<std::string>{"restaurant_id=", "restaurant_id=rest-7"}));
  EXPECT_TRUE(sim_->Commands().empty());
  Set("PingURL", "");
  Drop("commands", "3.xml", Command("ping:x"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/3.xml"); }));
  EXPECT_TRUE(LogHas("thrd: PING URL not setup"));
  EXPECT_EQ(Bodies("/ping").size(), 2u);
}

TEST_F(OrderWorkerTest, UnknownCommandStaysAndFailsEveryIteration) {
  Drop("commands", "5.xml", Command("REPRINT"));
  ASSERT_TRUE(RunUntil([&] { return LogCount("thrd: unknown command \"REPRINT\"") >= 2; }));
  EXPECT_TRUE(Has("commands/5.xml"));
  EXPECT_EQ(ReadFileBytes(home_ + "LOGS/QUILLON2_RESULT.TXT"), "ERROR THREAD_ERROR");
}

TEST_F(OrderWorkerTest, CommandForAFailedOrderIsDiscardedUnderItsWord) {
  ForceFolders(home_ + "failed_orders");
  WriteFileBytes(home_ + "failed_orders/70.xml", OrderXml(Order(70)));
  ForceFolders(home_ + "failed_commands");
  WriteFileBytes(home_ + "failed_commands/70_FPRINT.xml", "older");
  Drop("commands", "70.xml", Command("FPRINT"));
  // A name that leaves no room for the word cannot go to the folder: deleted, with a word.
  const std::string longName = std::string(245, '0') + "71.xml";
  WriteFileBytes(home_ + "failed_orders/" + longName, OrderXml(Order(71)));
  WriteFileBytes(home_ + "commands/" + longName, Command("DELIVERY"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/70.xml") && !Has("commands/" + longName); }));
  EXPECT_EQ(ReadFileBytes(home_ + "failed_commands/70_FPRINT.xml"), Command("FPRINT"));
  EXPECT_TRUE(LogHas("thrd: found failed order file \"70.xml\". Command discarded"));
  const std::string target = longName.substr(0, longName.size() - 4) + "_DELIVERY.xml";
  EXPECT_TRUE(LogHas("WARNING thrd: can't move the discarded command \"" + longName + "\" to " +
                     home_ + "failed_commands/" + target + " (File name too long); deleted it"))
      << Log();
}

// The failed copy beside an order sent again that is still in the order folder (here cut
// short, as if still being written) is stale as well: the command waits for that order
// instead of being discarded, and is carried out once the order has gone through.
TEST_F(OrderWorkerTest, FailedCopyOfAnOrderSentAgainDoesNotDiscardItsCommand) {
  ForceFolders(home_ + "failed_orders");
  WriteFileBytes(home_ + "failed_orders/72.xml", "<Order/>");
  Drop("orders", "72.xml", "<Order><Session>");
  Drop("commands", "72.xml", Command("FPRINT"));
  ASSERT_TRUE(RunUntil([&] { return LogCount("ERROR   thrd: ") >= 2; }));
  EXPECT_FALSE(LogHas("Command discarded"));
  EXPECT_TRUE(Has("commands/72.xml"));
  EXPECT_FALSE(Has("failed_commands/72_FPRINT.xml"));
  WriteFileBytes(home_ + "orders/72.xml.tmp", OrderXml(Order(72).Paid()));
  fs::rename(home_ + "orders/72.xml.tmp", home_ + "orders/72.xml");
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/72.xml") && !Bodies("/checks").empty(); }));
  EXPECT_EQ(CountCommand("PayOrder"), 1u);
  EXPECT_NE(Bodies("/checks")[0].find("order_id=72&status=1"), std::string::npos);
}

// A command discarded for its failed order goes to a failed-commands folder removed by hand
// while the service runs, made again, as every other file set aside does.
TEST_F(OrderWorkerTest, DiscardedCommandRemakesTheFailedCommandsFolder) {
  ForceFolders(home_ + "failed_orders");
  WriteFileBytes(home_ + "failed_orders/73.xml", OrderXml(Order(73)));
  worker_ = std::make_unique<tOrderWorker>();
  worker_->LoadSettings();
  ASSERT_TRUE(fs::remove_all(home_ + "failed_commands") > 0);
  Drop("commands", "73.xml", Command("KILL"));
  worker_->Signal();
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/73.xml"); }));
  ASSERT_TRUE(Has("failed_commands/73_KILL.xml"));
  EXPECT_EQ(ReadFileBytes(home_ + "failed_commands/73_KILL.xml"), Command("KILL"));
  EXPECT_TRUE(LogHas("WARNING thrd: folder \"" + home_ + "failed_commands/\" was missing"));
  // One that cannot be made again: the command is deleted, not without a word.
  WriteFileBytes(home_ + "failed_orders/74.xml", OrderXml(Order(74)));
  Drop("commands", "74.xml", Command("KILL"));
  StartWithAFileInPlaceOf("failed_commands");
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/74.xml"); }));
  EXPECT_TRUE(LogHas("WARNING thrd: can't move the discarded command \"74.xml\" to " + home_ +
                     "failed_commands/74_KILL.xml ("));
}

// An order that failed, came again and went through leaves its failed copy behind: a command
// for it is carried out for the order that stands, not discarded for the old failure.
TEST_F(OrderWorkerTest, StaleFailedCopyOfAHandledOrderDoesNotDiscardItsCommand) {
  ForceFolders(home_ + "failed_orders");
  WriteFileBytes(home_ + "failed_orders/71.xml", "<Order/>");
  DropOrder(Order(71).Paid());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/71.xml"); }));
  Drop("commands", "71.xml", Command("FPRINT"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/71.xml") && !Bodies("/checks").empty(); }));
  EXPECT_FALSE(LogHas("Command discarded"));
  EXPECT_EQ(CountCommand("PayOrder"), 1u);
  EXPECT_EQ(Bodies("/checks").size(), 1u);
  EXPECT_NE(Bodies("/checks")[0].find("order_id=71&status=1"), std::string::npos)
      << Bodies("/checks")[0];
}

// The front end may name a command in another letter case than its order: the order folders
// are searched as their listing is, without regard to case.
TEST_F(OrderWorkerTest, CommandFindsItsOrderInAnyLetterCase) {
  DropOrder(Order(55));
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/55.xml"); }));
  ForceFolders(home_ + "failed_orders");
  WriteFileBytes(home_ + "failed_orders/56.xml", OrderXml(Order(56)));
  Drop("commands", "55.XML", Command("KILL"));
  Drop("commands", "56.XML", Command("FPRINT"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/55.XML") && !Has("commands/56.XML"); }));
  EXPECT_TRUE(LogHas("thrd: executing KILL_NOT_PAID 55.XML"));
  EXPECT_FALSE(Has("old_orders/55.xml"));
  EXPECT_EQ(Bodies("/cancels"), (std::vector<std::string>{"order_id=55&status=1"}));
  EXPECT_TRUE(LogHas("thrd: found failed order file \"56.XML\". Command discarded"));
  EXPECT_TRUE(Has("failed_commands/56_FPRINT.XML"));
  EXPECT_FALSE(LogHas("doesn't exist (yet?)"));
}

// The queue board keeps one file per order: a print named in another letter case replaces
// the file its order wrote, instead of putting a second one beside it.
TEST_F(OrderWorkerTest, FprintInAnotherLetterCaseReplacesTheOrdersQueueFile) {
  DropOrder(Order(57).Paid());
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/57.xml"); }));
  ASSERT_TRUE(Has("EQ/57.xml"));
  WriteFileBytes(home_ + "EQ/57.xml", "stale");
  Drop("commands", "57.XML", Command("FPRINT"));
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/57.XML") && !Bodies("/checks").empty(); }));
  EXPECT_FALSE(Has("EQ/57.XML"));
  const std::string eq = ReadFileBytes(home_ + "EQ/57.xml");
  EXPECT_EQ(Bodies("/checks"), (std::vector<std::string>{"eq=" + eq + "&order_id=57&status=1"}));
}

TEST_F(OrderWorkerTest, CommandForAnOrderNotHandledYetWaits) {
  const std::string metrics = home_ + "quillon2.prom";
  Set("MetricsFile", metrics);
  Drop("commands", "71.xml", Command("FPRINT"));
  ASSERT_TRUE(RunUntil([&] {
    return LogCount("thrd: order file \"71.xml\" doesn't exist (yet?). Command skipped") >= 2 &&
           FileExists(metrics);
  }));
  EXPECT_TRUE(Has("commands/71.xml"));
  // Said once at every log level, not at every iteration; said again when it comes back.
  const std::string waits = "WARNING thrd: command file \"71.xml\" waits for its order: \"71.xml\" "
                            "is not in \"" + home_ + "old_orders/\" (yet?)";
  EXPECT_EQ(LogCount(waits), 1u) << Log();
  // Counted as left for the next try, in every iteration that skipped it.
  const std::string text = ReadFileBytes(metrics);
  const std::string left = "quillon2_commands_total{command=\"FPRINT\",outcome=\"left\"} ";
  const size_t at = text.find(left);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GE(std::stoi(text.substr(at + left.size())), 1) << text;
  fs::remove(home_ + "commands/71.xml");
  // Two iterations begun after the removal: the second was prepared after it.
  const size_t iterations = LogCount("thrd: -- new iteration --");
  ASSERT_TRUE(RunUntil([&] { return LogCount("thrd: -- new iteration --") >= iterations + 2; }));
  const size_t skipped = LogCount("thrd: order file \"71.xml\" doesn't exist (yet?)");
  Drop("commands", "71.xml", Command("KILL"));
  ASSERT_TRUE(RunUntil(
      [&] { return LogCount("thrd: order file \"71.xml\" doesn't exist (yet?)") > skipped; }));
  EXPECT_EQ(LogCount(waits), 2u) << Log();
}

TEST_F(OrderWorkerTest, MalformedOrderStaysWithoutHoldingUpTheOthers) {
  // Whatever the listing order, the good orders behind a bad one are handled.
  Drop("orders", "80.xml", "<Order><Session>");  // cut short, as if still being written
  for (int n = 81; n < 85; ++n) DropOrder(Order(n));
  ASSERT_TRUE(RunUntil([&] {
    return LogCount("ERROR   thrd: ") >= 2 &&
           ListDirectory(home_ + "old_orders/", "*.xml").size() == 4;
  }));
  EXPECT_TRUE(Has("orders/80.xml"));
  EXPECT_EQ(ReadFileBytes(home_ + "LOGS/QUILLON2_RESULT.TXT").substr(0, 5), "ERROR");
  std::vector<std::string> bodies = Bodies("/orders");
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "order_id=80&status=2"), 2);  // its own name
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "order_id=84&status=1"), 1);
  // Once it is whole, it goes through.
  Drop("orders", "80.xml.tmp", OrderXml(Order(80)));
  fs::rename(home_ + "orders/80.xml.tmp", home_ + "orders/80.xml");
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/80.xml"); }));
}

// Entries named like order or command files that are not files: opened for reading, a
// named pipe blocks for ever and a device may never end. Each is named with what it is and
// stays where it is; the orders and commands beside them go on.
TEST_F(OrderWorkerTest, EntryThatIsNotAFileIsNamedAndHoldsUpNothing) {
  ASSERT_EQ(mkfifo((home_ + "orders/70.xml").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((home_ + "commands/75.xml").c_str(), 0644), 0);
  ASSERT_TRUE(ForceFolders(home_ + "orders/71.xml/"));
  fs::create_symlink("/dev/null", home_ + "orders/72.xml");
  fs::create_symlink(home_ + "nowhere.xml", home_ + "orders/73.xml");
  DropOrder(Order(74));
  Drop("commands", "76.xml", Command("PING:r1"));
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"order file \"70.xml\"", "a named pipe"},
      {"order file \"71.xml\"", "a folder"},
      {"order file \"72.xml\"", "a device"},
      {"order file \"73.xml\"", "a link to nothing"},
      {"command file \"75.xml\"", "a named pipe"}};
  worker_ = std::make_unique<tOrderWorker>();
  worker_->LoadSettings();
  worker_->Signal();
  bool done = false;
  for (int waited = 0; !done && waited <= 10000; waited += 20) {
    done =
        Has("old_orders/74.xml") && !Bodies("/ping").empty() && LogHas("command file \"75.xml\"");
    if (!done) SleepMs(20);
  }
  // A worker stuck on a pipe is let go until it stops, so that the test fails, not hangs.
  std::atomic<bool> stopped{false};
  std::thread release([&] {
    while (!stopped.load()) {
      for (const char* pipe : {"orders/70.xml", "commands/75.xml"}) {
        const int fd = open((home_ + pipe).c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) close(fd);
      }
      SleepMs(20);
    }
  });
  worker_->Stop();
  stopped.store(true);
  release.join();
  worker_.reset();
  ASSERT_TRUE(done) << Log();
  for (const auto& [file, what] : entries) {
    EXPECT_TRUE(
        LogHas("ERROR   thrd: " + file + " is " + what + ", not a file: it stays where it is"))
        << file << "\n"
        << Log();
  }
  for (const char* name : {"orders/70.xml", "orders/71.xml", "orders/72.xml", "commands/75.xml"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(home_ + name))) << name;
  }
  EXPECT_TRUE(fs::is_symlink(home_ + "orders/73.xml"));
  EXPECT_EQ(CountCommand("ValidateOrder"), 1u);
}

// The unpaid and EQ folders are written by the service (as root) and read, perhaps cleaned,
// by other programs' users: a link or a hard link found under the name of a copy or a queue
// file is replaced, never written through into a file elsewhere.
TEST_F(OrderWorkerTest, LinkUnderTheNameOfACopyOrAQueueFileIsNotWrittenThrough) {
  const struct {
    int number;
    bool paid;  // paid: the EQ file; unpaid: the unpaid copy
    bool hard;  // a hard link, else a symbolic one
  } cases[] = {{58, false, false}, {59, false, true}, {60, true, false}, {61, true, true}};
  for (const auto& c : cases) {
    const std::string outside = home_ + "outside" + std::to_string(c.number);
    const std::string name = (c.paid ? "EQ/" : "Unpaid/") + std::to_string(c.number) + ".xml";
    WriteFileBytes(outside, "not an order");
    ASSERT_TRUE(ForceFolders(home_ + (c.paid ? "EQ/" : "Unpaid/")));
    if (c.hard) {
      fs::create_hard_link(outside, home_ + name);
    } else {
      fs::create_symlink(outside, home_ + name);
    }
    DropOrder(c.paid ? Order(c.number).Paid() : Order(c.number));
  }
  ASSERT_TRUE(RunUntil([&] {
    for (const auto& c : cases) {
      if (!Has("old_orders/" + std::to_string(c.number) + ".xml")) return false;
    }
    return true;
  }));
  for (const auto& c : cases) {
    const std::string number = std::to_string(c.number);
    EXPECT_EQ(ReadFileBytes(home_ + "outside" + number), "not an order") << number;
    const std::string name = (c.paid ? "EQ/" : "Unpaid/") + number + ".xml";
    EXPECT_FALSE(fs::is_symlink(home_ + name)) << number;
    if (!c.paid) {
      EXPECT_EQ(ReadFileBytes(home_ + name),
                ReadFileBytes(home_ + "old_orders/" + number + ".xml"));
    } else {
      EXPECT_EQ(ReadFileBytes(home_ + name).size(), 3u) << number;  // "1" and two digits
    }
  }
}

// A file that cannot be read is named in its failure, with where the parser stopped: a command
// file is not announced before it loads, and the line before is another file's.
TEST_F(OrderWorkerTest, FilesThatDoNotLoadAreNamedInTheirFailure) {
  Drop("orders", "86.xml",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Order persistentComment=\"\xCF\xF0\">");
  Drop("commands", "87.xml", "<CMD>FPRINT");
  ForceFolders(home_ + "old_orders");
  WriteFileBytes(home_ + "old_orders/88.xml", "<Order><Session>");
  Drop("commands", "88.xml", Command("FPRINT"));
  ASSERT_TRUE(RunUntil([&] { return LogCount("ERROR   thrd: ") >= 3; }));
  EXPECT_TRUE(
      LogHas("ERROR   thrd: order file \"86.xml\" cannot be read: Input is not proper "
             "UTF-8, indicate encoding ! Bytes: 0xCF 0xF0 0x22 0x3E (line 2)\r\n"));
  EXPECT_TRUE(LogHas("ERROR   thrd: command file \"87.xml\" cannot be read: "));
  EXPECT_TRUE(LogHas("ERROR   thrd: command file \"88.xml\": its order \"" + home_ +
                     "old_orders/88.xml\" cannot be read: "));
  for (const char* name : {"orders/86.xml", "commands/87.xml", "commands/88.xml"}) {
    EXPECT_TRUE(Has(name)) << name;
  }
  // Every failure, at every iteration, is one of these three.
  const size_t named = LogCount("ERROR   thrd: order file \"86.xml\" cannot be read: ") +
                       LogCount("ERROR   thrd: command file \"87.xml\" cannot be read: ") +
                       LogCount("ERROR   thrd: command file \"88.xml\": its order \"" + home_ +
                                "old_orders/88.xml\" cannot be read: ");
  EXPECT_EQ(named, LogCount("ERROR   thrd: ")) << Log();
}

TEST_F(OrderWorkerTest, OrderThatCannotBeSetAsideIsRenamedNotLost) {
  RefuseEvery("ValidateOrder", 1, "no");
  DropOrder(Order(81));
  SetLogSettings(home_ + "LOGS/", 0);
  worker_ = std::make_unique<tOrderWorker>();
  worker_->LoadSettings();
  // The failed folder is replaced by a file, so nothing can be moved into it.
  fs::remove_all(home_ + "failed_orders");
  WriteFileBytes(home_ + "failed_orders", "");
  worker_->Signal();
  ASSERT_TRUE(RunUntil([&] { return Has("orders/81.xml.failed"); }));
  EXPECT_FALSE(Has("orders/81.xml"));
  EXPECT_TRUE(LogHas("it lies in " + home_ + "orders/81.xml.failed"));
}

// An order placed whose file cannot be filed away (the old-orders folder gone, a file in its
// place) stays for the resume: it is never created twice, and is filed once the folder is back.
TEST_F(OrderWorkerTest, PlacedOrderThatCannotBeFiledAwayIsNotPlacedAgain) {
  DropOrder(Order(83).Paid());
  StartWithAFileInPlaceOf("old_orders");
  ASSERT_TRUE(RunUntil([&] { return LogCount("thrd: can't move a new order: ") >= 3; }));
  EXPECT_TRUE(LogHas(" (\"" + home_ + "orders/83.xml\" to \"" + home_ + "old_orders/\")"))
      << "the file and where it was to go";
  EXPECT_TRUE(Has("orders/83.xml"));
  EXPECT_FALSE(Has("failed_orders/83.xml"));
  EXPECT_EQ(CountCommand("CreateOrder"), 1u);
  ASSERT_EQ(sim_->Orders().size(), 1u);

  fs::remove(home_ + "old_orders");
  ASSERT_TRUE(ForceFolders(home_ + "old_orders/"));
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/83.xml"); }));
  EXPECT_FALSE(Has("orders/83.xml"));
  EXPECT_EQ(CountCommand("CreateOrder"), 1u);
  EXPECT_EQ(CountCommand("SaveOrder"), 1u);
  EXPECT_EQ(GUIDToString(MapEntry(83).GUID), sim_->Orders()[0].guid);
}

// The folders that files go to, removed by hand while the service runs (a clean-up): each is
// made again when it is next needed, with a WARNING, rather than failing every order (or
// keeping it for a resume) until a restart.
TEST_F(OrderWorkerTest, DestinationFoldersRemovedWhileRunningAreMadeAgain) {
  Set("MaxFileSizeKB", "1");
  DropOrder(Order(86));  // unpaid: validated, copied, filed
  worker_ = std::make_unique<tOrderWorker>();
  worker_->LoadSettings();
  for (const char* folder : {"old_orders", "Unpaid", "failed_commands"}) {
    ASSERT_TRUE(fs::remove_all(home_ + folder) > 0) << folder;
  }
  Drop("commands", "87.xml", Command("FPRINT") + "<!--" + std::string(1100, 'x') + "-->\n");
  worker_->Signal();
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/86.xml") && Has("failed_commands/87.xml"); }));
  EXPECT_TRUE(Has("Unpaid/86.xml"));
  EXPECT_EQ(Bodies("/orders"), (std::vector<std::string>{"order_id=86&status=1",
                                                         "order_id=87&status=2"}));
  EXPECT_TRUE(LogHas("WARNING thrd: folder \"" + home_ + "old_orders/\" was missing (removed "
                     "while the service ran); made it again"));
  EXPECT_EQ(LogCount("was missing (removed while the service ran)"), 3u);
}

// A command that cannot be moved to the failed-commands folder is deleted, as before, but
// with a WARNING that names it, the folder and why: it went without a word.
TEST_F(OrderWorkerTest, FailedCommandThatCannotBeMovedIsDeletedWithAWord) {
  Set("MaxFileSizeKB", "1");
  Drop("commands", "88.xml", Command("FPRINT") + "<!--" + std::string(1100, 'x') + "-->\n");
  StartWithAFileInPlaceOf("failed_commands");
  ASSERT_TRUE(RunUntil([&] { return !Has("commands/88.xml"); }));
  EXPECT_TRUE(LogHas("WARNING thrd: can't move the failed command \"88.xml\" to " + home_ +
                     "failed_commands/ ("));
  EXPECT_TRUE(LogHas("); deleted it"));
}

// A placement taken back (its record failed) whose file cannot be set aside (renamed in place
// instead): the failed-orders folder it never went to has nothing of it to flush, and must
// not fail the end of that iteration and of every one after.
TEST_F(OrderWorkerTest, PlacementTakenBackWhoseFileCannotBeSetAsideSettles) {
  RefuseEvery("SaveOrder", 1, "no");
  DropOrder(Order(85).Paid());
  StartWithAFileInPlaceOf("failed_orders");
  ASSERT_TRUE(RunUntil([&] {
    return Has("orders/85.xml.failed") && LogCount("thrd: -- new iteration --") >= 3;
  }));
  EXPECT_EQ(LogCount("can't flush the folder"), 0u) << Log();
  EXPECT_EQ(CountCommand("CloseVisit"), 1u);
}

TEST_F(OrderWorkerTest, FtpFoldersFeedTheOrderFolderFirst) {
  const std::string root = home_ + "ftproot/";
  ForceFolders(root + "in");
  ForceFolders(root + "cmd");
  WriteFileBytes(root + "in/300.xml", OrderXml(Order(300)));
  WriteFileBytes(root + "cmd/300.xml", Command("VDU"));
  const std::string ftp = StartFtpServer(root);
  ASSERT_FALSE(ftp.empty());
  Set("XMLFTP", "ftp://" + ftp + "/in");
  Set("CMDFTP", ftp + "/cmd");
  ASSERT_TRUE(RunUntil([&] {
    return Has("old_orders/300.xml") && !Has("commands/300.xml") &&
           !fs::exists(root + "cmd/300.xml");
  }));
  EXPECT_FALSE(fs::exists(root + "in/300.xml"));
  // The order came in one iteration, its command in the next.
  std::string log = Log();
  size_t order = log.find("thrd.ftp : found item 300.xml");
  ASSERT_NE(order, std::string::npos);
  size_t command = log.find("thrd.ftp : found item 300.xml", order + 1);
  ASSERT_NE(command, std::string::npos);
  EXPECT_NE(log.find("thrd: -- new iteration --", order), std::string::npos);
  EXPECT_LT(log.find("thrd: -- new iteration --", order), command);
  EXPECT_EQ(Bodies("/orders"),
            (std::vector<std::string>{"order_id=300&status=1", "order_id=300&status=1"}));
}

// A remote file above MaxFileSizeKB is not downloaded: it stays on the server, said at every
// poll, and the files beside it are fetched.
TEST_F(OrderWorkerTest, FtpFileAboveTheSizeLimitStaysOnTheServer) {
  Set("MaxFileSizeKB", "1");
  const std::string root = home_ + "ftproot/";
  ForceFolders(root + "in");
  WriteFileBytes(root + "in/301.xml", OrderXml(Order(301)) + std::string(1100, ' '));
  WriteFileBytes(root + "in/302.xml", OrderXml(Order(302)));
  const std::string ftp = StartFtpServer(root);
  ASSERT_FALSE(ftp.empty());
  Set("XMLFTP", "ftp://" + ftp + "/in");
  const std::string warning =
      "WARNING thrd.ftp : skipped item 301.xml: larger than the limit of 1024 bytes";
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/302.xml") && LogCount(warning) >= 2; }));
  EXPECT_TRUE(fs::exists(root + "in/301.xml"));
  EXPECT_FALSE(Has("orders/301.xml"));
  EXPECT_FALSE(Has("failed_orders/301.xml"));
}

// A command fetched over FTP whose deletion on the server failed is not carried out while
// the server still offers it: an iteration that fetches orders does not poll the command
// folder, so the local copy was handled there and the next command poll fetched and carried
// out the same command again.
TEST_F(OrderWorkerTest, FtpCommandWhoseRemoteDeletionFailedIsCarriedOutOnce) {
  const std::string root = home_ + "ftproot/";
  ASSERT_TRUE(ServeACommandWhoseDeletionFails(root));
  bool orderSent = false;
  ASSERT_TRUE(RunUntil([&] {
    if (!orderSent && LogCount("ERROR   thrd: ") >= 1) {
      // The next poll fetches an order, and with it skips the command folder.
      WriteFileBytes(root + "330.xml", OrderXml(Order(330)));
      fs::rename(root + "330.xml", root + "in/330.xml");
      orderSent = true;
    }
    return orderSent && Has("old_orders/330.xml") && !fs::exists(root + "cmd/1.xml") &&
           !Has("commands/1.xml");
  })) << Log();
  ExpectTheServedCommandCarriedOutOnce();
}

// The same after a restart between the failed deletion and the next command poll: the new
// worker does not know which local commands the server still offers, and its first
// iteration fetched an order, skipped the command folder and carried out the local copy.
TEST_F(OrderWorkerTest, FtpCommandStillOnTheServerIsCarriedOutOnceAcrossARestart) {
  const std::string root = home_ + "ftproot/";
  ASSERT_TRUE(ServeACommandWhoseDeletionFails(root));
  ASSERT_TRUE(RunUntil([&] { return LogCount("ERROR   thrd: ") >= 1; })) << Log();
  ASSERT_TRUE(Has("commands/1.xml"));
  ASSERT_TRUE(fs::exists(root + "cmd/1.xml"));
  // The restarted worker's first poll fetches an order, and with it skips the command folder.
  WriteFileBytes(root + "in/330.xml", OrderXml(Order(330)));
  ASSERT_TRUE(RunUntil([&] {
    return Has("old_orders/330.xml") && !fs::exists(root + "cmd/1.xml") && !Has("commands/1.xml");
  })) << Log();
  ExpectTheServedCommandCarriedOutOnce();
}

// A poll of the FTP folders that fails has no file in hand: it must post nothing, neither
// a failure for the order handled before it (placed, and told so with state 1) nor one
// with an empty order id.
TEST_F(OrderWorkerTest, FailingFtpPollPostsNoStateForAnEarlierOrder) {
  const std::string root = home_ + "ftproot/";
  ForceFolders(root + "in");
  const std::string ftp = StartFtpServer(root);
  ASSERT_FALSE(ftp.empty());
  Set("XMLFTP", "ftp://" + ftp + "/in");
  Set("Interval", "1");
  Set("ErrorInterval", "1");
  DropOrder(Order(320));
  StartWorker();
  ASSERT_TRUE(RunUntil(
      [&] {
        if (!Has("old_orders/320.xml") || Bodies("/orders").empty()) return false;
        ftpServer_->Stop();  // the next polls fail
        return LogCount("/in: cannot list: ") >= 2;
      },
      20000))
      << Log();
  EXPECT_EQ(Bodies("/orders"), (std::vector<std::string>{"order_id=320&status=1"}));
}

TEST_F(OrderWorkerTest, WatchedFoldersPickAFileUpWithoutWaitingForTheTimer) {
  Set("Interval", "30");
  Set("WatchFolders", "1");
  StartWorker();
  SleepMs(500);  // the first iteration is over; the next timer is 30 s away
  auto dropped = std::chrono::steady_clock::now();
  DropOrder(Order(400));
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/400.xml"); }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(5));
}

// An order that stays for the next try must not wake the watcher itself: the worker's look
// at a file that declares no encoding (opened for writing, closed unchanged) was taken for
// a finished file, and every iteration started the next at once instead of after the pause.
TEST_F(OrderWorkerTest, WatchedFoldersDoNotSpinOnAnOrderThatStays) {
  Set("WatchFolders", "1");
  Drop("orders", "11.xml",
       "<?xml version=\"1.0\"?>\n" + OrderXml(Order(11).Paid().NoDeclaration()));
  RunAgainstAnUnreachableServer();
  EXPECT_TRUE(Has("orders/11.xml"));
  EXPECT_EQ(LogCount("WARNING error connecting to cash server: "), 1u);
}

// A remote file that clashes with a local one fails every poll after downloading into a
// hidden temporary file in the order folder; that download must not wake the watcher, or
// every failed poll starts the next one at once instead of after the error pause.
TEST_F(OrderWorkerTest, WatchedFoldersDoNotSpinOnAFailingFtpDownload) {
  const std::string root = home_ + "ftproot/";
  ForceFolders(root + "in");
  WriteFileBytes(root + "in/310.xml", OrderXml(Order(310)));
  Drop("orders", "310.xml", "other bytes");
  const std::string ftp = StartFtpServer(root);
  ASSERT_FALSE(ftp.empty());
  Set("XMLFTP", "ftp://" + ftp + "/in");
  Set("ErrorInterval", "4");
  Set("WatchFolders", "1");
  SetLogSettings(home_ + "LOGS/", 0);
  StartWorker();
  SleepMs(3000);
  worker_->Stop();
  worker_.reset();
  EXPECT_EQ(LogCount("(its content differs from the remote file)"), 1u);
  EXPECT_EQ(ReadFileBytes(home_ + "orders/310.xml"), "other bytes");
}

TEST_F(OrderWorkerTest, KeptPostsReachAnEndpointThatComesBackInOrderAcrossARestart) {
  const int port = q2test::UnusedPort();
  Set("OrdersURL", "http://127.0.0.1:" + std::to_string(port) + "/orders");
  Set("PostRetry", "5");
  DropOrder(Order(501));
  DropOrder(Order(502));
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/501.xml") && Has("old_orders/502.xml"); }));
  DropOrder(Order(503));  // handled by a new worker: the kept posts survive the restart
  ASSERT_TRUE(RunUntil([&] { return Has("old_orders/503.xml"); }));
  EXPECT_EQ(ListDirectory(home_ + "outbox/", "*.post").size(), 3u);
  Recorder back(home_ + "back/", port);
  ASSERT_EQ(back.Port(), port);
  ASSERT_TRUE(RunUntil([&] { return back.Posts().size() == 3; }));
  std::vector<std::string> bodies;
  for (const Post& p : back.Posts()) bodies.push_back(p.body);
  std::vector<std::string> sorted = bodies;
  std::sort(sorted.begin(), sorted.begin() + 2);  // 501 and 502 came in one listing
  EXPECT_EQ(sorted, (std::vector<std::string>{"order_id=501&status=1", "order_id=502&status=1",
                                              "order_id=503&status=1"}));
  EXPECT_TRUE(ListDirectory(home_ + "outbox/", "*.post").empty());
}

// Retention on files whose modification times are set: with KeepDays the worker deletes
// what only records the past once it is older; what waits is never touched; with
// KeepDays=0 (the default) nothing goes.
// A file's age runs from the later of its modification and its status change, which is now:
// the worker looks from 31 days ahead, and a recent file is one modified 2 days from now.
TEST_F(OrderWorkerTest, KeepDaysDeletesOldRecordsAndNothingThatWaits) {
  struct tShift {
    tShift() { tRetention::ShiftClockForTesting(std::chrono::hours(24 * 31)); }
    ~tShift() { tRetention::ShiftClockForTesting(std::chrono::seconds(0)); }
  } shift;
  const auto now = std::filesystem::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(24 * 31);
  const auto recent = now + std::chrono::hours(24 * 2);
  struct File {
    std::string path;
    std::filesystem::file_time_type written;
    bool deleted;  // with KeepDays=30
  };
  const std::vector<File> files = {
      {"LOGS/QUILLON2_2026-01-01.LOG", old, true},
      {"LOGS/QUILLON2_2026-02-01.LOG", recent, false},
      {"LOGS/QUILLON2_RESULT.TXT", old, false},
      {"LOGS/Dishes.csv", old, false},
      {"old_orders/11.xml", old, true},
      {"old_orders/12.xml", recent, false},
      {"Unpaid/13.xml", old, true},
      {"outbox_dead/20261101-101010-000-000001.post", old, true},
      {"outbox/20261101-101010-000-000002.post", old, false},
      {"EQ/14.xml", old, true},
      {"orders/15.txt", old, false},
      {"commands/16.txt", old, false},
      {"failed_orders/17.xml", old, false},
      {"failed_commands/18.xml", old, false},
      {"worker_e2e_tests.map", old, false},
      {"LOGS/{6F9619FF-8B86-D011-B42D-00C04FC964FF}_order_response.xml", old, true},
      {"orders/.q2decl-15.xml.part", old, true},
      {"commands/.q2ftp-0123456789abcdef.part", old, true},
  };
  auto lay = [&] {
    for (const File& f : files) {
      ForceFolders(home_ + f.path.substr(0, f.path.rfind('/') + 1));
      if (!Has(f.path)) WriteFileBytes(home_ + f.path, "\xFF\xFE");  // a log reads as empty
      std::filesystem::last_write_time(home_ + f.path, f.written);
    }
  };
  lay();
  ASSERT_TRUE(RunUntil([&] { return LogHas("thrd: -- new iteration --"); }));
  for (const File& f : files) EXPECT_TRUE(Has(f.path)) << f.path << " with KeepDays=0";
  EXPECT_FALSE(LogHas("KeepDays"));

  Set("KeepDays", "30");
  lay();
  ASSERT_TRUE(RunUntil([&] { return LogHas("thrd: KeepDays=30: deleted"); }));
  for (const File& f : files) EXPECT_EQ(Has(f.path), !f.deleted) << f.path;
  // Two daily logs: today's too, seen from 31 days ahead (it is begun again at once).
  EXPECT_TRUE(
      LogHas("NOTE    thrd: KeepDays=30: deleted 2 daily logs, 1 old orders, 1 unpaid "
             "copies, 1 dead posts, 1 EQ files, 1 order dumps, 2 temporary files\r\n"))
      << Log();
}

// The metrics file after a known run, read by Prometheus's own parser: one order validated,
// one created, one failed, a PING; every cash-server call the simulator saw is in the
// histogram, every post the recorder got is counted.
TEST_F(OrderWorkerTest, MetricsFileAfterAKnownRun) {
  const std::string metrics = home_ + "quillon2.prom";
  Set("MetricsFile", metrics);
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  OrderSpec paid = Order(602);
  paid.paid = true;
  DropOrder(Order(601));
  DropOrder(paid);
  Drop("orders", "abc.xml", OrderXml(Order(603)));  // not a number: set aside
  Drop("commands", "9000.xml", "<CMD>PING:r1</CMD>");
  ASSERT_TRUE(RunUntil([&] { return FileExists(metrics); }));
  const double ended =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  const char* script = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join("%s=%s" % kv for kv in sorted(s.labels.items()))
        print("%s %s|%s|%r" % (family.type, s.name, labels, s.value))
)";
  const std::string python = FileExists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  tProgramResult parsed = RunProgram({python, "-c", script, metrics});
  ASSERT_EQ(parsed.exitStatus, 0) << parsed.err
                                  << "(python3-prometheus-client is in scripts/lib/deps.sh)";
  std::map<std::string, double> v;  // "type name|labels" -> value
  std::istringstream lines(parsed.out);
  for (std::string line; std::getline(lines, line);) {
    size_t bar = line.rfind('|');
    v[line.substr(0, bar)] = std::stod(line.substr(bar + 1));
  }
  auto at = [&](const std::string& key) {
    EXPECT_TRUE(v.count(key)) << key << "\n" << parsed.out;
    return v[key];
  };
  EXPECT_EQ(at("gauge quillon2_build_info|version=" + GetFileVersionText()), 1);
  EXPECT_GE(at("gauge quillon2_start_time_seconds|"), std::floor(started) - 1);
  EXPECT_LE(at("gauge quillon2_start_time_seconds|"), ended);
  EXPECT_GE(at("counter quillon2_iterations_total|"), 1);
  EXPECT_EQ(at("counter quillon2_iterations_failed_total|"), 0);
  EXPECT_EQ(at("counter quillon2_orders_total|outcome=validated"), 1);
  EXPECT_EQ(at("counter quillon2_orders_total|outcome=created"), 1);
  EXPECT_EQ(at("counter quillon2_orders_total|outcome=failed"), 1);
  EXPECT_EQ(at("counter quillon2_orders_total|outcome=left"), 0);
  EXPECT_EQ(at("counter quillon2_commands_total|command=PING,outcome=done"), 1);
  EXPECT_EQ(at("counter quillon2_status_posts_sent_total|"),
            static_cast<double>(Bodies("/orders").size()));
  EXPECT_EQ(Bodies("/orders").size(), 3u);
  EXPECT_EQ(at("counter quillon2_status_posts_failed_total|"), 0);
  EXPECT_EQ(at("gauge quillon2_status_posts_waiting|"), 0);
  EXPECT_EQ(at("gauge quillon2_files_waiting|folder=orders"), 0);
  EXPECT_EQ(at("gauge quillon2_files_waiting|folder=commands"), 0);
  EXPECT_EQ(at("gauge quillon2_cash_server_reachable|"), 1);
  EXPECT_GE(at("gauge quillon2_cash_server_last_success_timestamp_seconds|"), std::floor(started));
  EXPECT_LE(at("gauge quillon2_cash_server_last_success_timestamp_seconds|"), ended);
  const double calls = static_cast<double>(sim_->Commands().size());
  EXPECT_GT(calls, 0);
  EXPECT_EQ(at("histogram quillon2_cash_server_call_duration_seconds_count|"), calls);
  EXPECT_EQ(at("histogram quillon2_cash_server_call_duration_seconds_bucket|le=+Inf"), calls);
  EXPECT_GT(at("histogram quillon2_cash_server_call_duration_seconds_sum|"), 0);
  EXPECT_LE(at("histogram quillon2_cash_server_call_duration_seconds_bucket|le=0.005"),
            at("histogram quillon2_cash_server_call_duration_seconds_bucket|le=30"));
  // Written atomically: nothing is left beside it.
  EXPECT_EQ(ListDirectory(home_, "quillon2.prom*"), std::vector<std::string>{"quillon2.prom"});
}

TEST_F(OrderWorkerTest, MapHeldByAnotherHolderEndsTheWorkerWithAMessage) {
  tMapList holder(home_ + "worker_e2e_tests.map");
  worker_ = std::make_unique<tOrderWorker>();
  worker_->LoadSettings();
  worker_->Signal();
  for (int i = 0; i < 200 && !worker_->Finished(); ++i) SleepMs(20);
  EXPECT_TRUE(worker_->Finished());
  EXPECT_NE(worker_->FatalError().find("map file"), std::string::npos) << worker_->FatalError();
  EXPECT_TRUE(LogHas("ERROR   thrd: map file"));
}

}  // namespace
}  // namespace q2
