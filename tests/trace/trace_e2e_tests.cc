// `quillon2 /trace` and `quillon2 /map` against what a real run leaves behind: the cash-server
// simulator in process, a local HTTP recorder for the posts, `quillon2 /svc` as its own
// process over two days of logs, and the trace run as a person runs it, beside the service
// and after it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "cashserver/map_list.h"
#include "core/log.h"
#include "notify/notify_test_support.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/sleep.h"
#include "test_util.h"
#include "worker/bridge_settings.h"
#include "zoltsim/zolt_sim.h"

namespace q2 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kProgram = std::string(Q2_BINARY_DIR) + "/bin/quillon2";

std::string OrderXml(int number, bool paid, int dish = 101) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Order>\n  <OrderType id=\"2\"/>\n";
  x += "  <ExtSource source=\"120\" extID=\"" + std::to_string(number) + "\"/>\n";
  x += "  <ExtSource source=\"{DF77A2D3-405D-4A5D-B8B6-4150533A2F1D}\" extID=\"web-" +
       std::to_string(number) + "\"/>\n  <Session>\n    <Course code=\"1\"/>\n";
  if (paid)
    x += "    <Payments><Payment id=\"5\" amount=\"45000\" interface=\"web\"/></Payments>\n";
  x +=
      "    <Dish id=\"" + std::to_string(dish) + "\" quantity=\"1000\"/>\n  </Session>\n</Order>\n";
  return x;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// The program as a person runs it: its own process, standard output and error kept apart.
Outcome Program(const std::vector<std::string>& args, const std::string& scratch) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (scratch + "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (scratch + "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all = {kProgram};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  Outcome r;
  if (posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = ReadFileBytes(scratch + "out");
  r.err = ReadFileBytes(scratch + "err");
  return r;
}

std::string DayText(double dayCount) {
  tDateTimeFields f = DecodeDateTime(dayCount);
  char text[16];
  snprintf(text, sizeof text, "%04d-%02d-%02d", f.year, f.month, f.day);
  return text;
}

// Every file under a folder with its size and modification time: what "nothing written"
// is checked against.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Tree(const std::string& root) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    tree[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
  }
  return tree;
}

class TraceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    scratch_ = scratchDir_.path();
    setenv("QUILLON2_HOME", home_.c_str(), 1);
    SetLogSettings(home_ + "LOGS/", 0);
    sim::tZoltSimOptions options;
    options.quiet = true;
    options.checkMenu = true;  // a dish that is not on the menu fails at the cash server
    // Order 1002 is printed and then cancelled: the payment must leave it voidable.
    options.paymentCloses = false;
    sim_ = std::make_unique<sim::tZoltSim>(options);
    sim_->Start();
    ForceFolders(home_ + "recorder/");
    recorder_ = std::make_unique<q2test::ChildProcess>(
        std::vector<std::string>{q2test::Python3(),
                                 q2test::TestsDir() + "/support/http_recorder.py", "--port-file",
                                 home_ + "recorder/port", "--log", home_ + "recorder/posts.jsonl"},
        home_ + "recorder/out.txt");
    const int port = q2test::WaitForPort(home_ + "recorder/port", *recorder_);
    ASSERT_NE(port, 0);
    const std::string http = "http://127.0.0.1:" + std::to_string(port);
    // The display feed goes to a socket of this test, on loopback.
    display_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(display_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(display_, reinterpret_cast<sockaddr*>(&a), &len);
    test::WriteBridgeSettings(home_, sim_->TcpPort());
    test::WriteBridgeOutputs(home_, http, ntohs(a.sin_port));
    Set("CancelsURL", http + "/status/503");  // refused: the cancel post is kept
    Set("PostRetry", "2");
  }
  void TearDown() override {
    service_.reset();
    recorder_.reset();
    close(display_);
    unsetenv("QUILLON2_HOME");
  }

  void Set(const char* key, const std::string& value) {
    tIniFile(home_ + "Quillon2.INI").WriteString("Settings", key, value);
  }
  void Drop(const std::string& folder, const std::string& name, const std::string& bytes) {
    WriteFileBytes(home_ + folder + "/." + name, bytes);
    ASSERT_TRUE(MoveFile(home_ + folder + "/." + name, home_ + folder + "/" + name));
  }
  bool Has(const std::string& path) const { return FileExists(home_ + path); }
  std::string Log() const {
    std::string text;
    for (const std::string& n : ListDirectory(home_ + "LOGS/", "QUILLON2_*.LOG")) {
      text += Utf16LEToUtf8(ReadFileBytes(home_ + "LOGS/" + n).substr(2));
    }
    return text;
  }
  size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = 0; (p = log.find(text, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  void StartService() {
    service_ = std::make_unique<q2test::ChildProcess>(std::vector<std::string>{kProgram, "/svc"},
                                                      scratch_ + "svc.out");
  }
  // The service as a power cut or kill -9 leaves it: no stop, no last line.
  pid_t StartServiceToKill() {
    std::vector<std::string> all = {kProgram, "/svc"};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, kProgram.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }
  static void Kill9(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
    for (int waited = 0; waited <= timeoutMs; waited += 50) {
      if (done()) return true;
      SleepMs(50);
    }
    return false;
  }
  // The map entry as the map class reads it, from a copy (the class compacts its file).
  tMapValue MapEntry(int32_t orderId) {
    EXPECT_TRUE(CopyFile(home_ + "quillon2.map", scratch_ + "copy.map"));
    tMapList map(scratch_ + "copy.map");
    tMapValue v{};
    map.Find(orderId, v);
    return v;
  }
  const sim::tZoltSim::tOrderState* SimOrder(const std::string& guid) {
    orders_ = sim_->Orders();
    for (const auto& o : orders_) {
      if (o.guid == guid) return &o;
    }
    return nullptr;
  }
  Outcome Trace(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"/trace"};
    all.insert(all.end(), args.begin(), args.end());
    return Program(all, scratch_);
  }
  json TraceJson(const std::string& key, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {key, "/json"};
    args.insert(args.end(), more.begin(), more.end());
    Outcome r = Trace(args);
    EXPECT_EQ(r.status, 0) << key << "\n" << r.out << r.err;
    return json::parse(r.out);
  }

  q2test::TempDir dir_, scratchDir_;
  std::string home_, scratch_;
  std::unique_ptr<sim::tZoltSim> sim_;
  std::unique_ptr<q2test::ChildProcess> recorder_, service_;
  int display_ = -1;
  std::vector<sim::tZoltSim::tOrderState> orders_;
};

// The outcomes of a trace's attempts, as "kind command outcome" for one file.
std::vector<std::string> Outcomes(const json& j) {
  std::vector<std::string> out;
  for (const json& a : j["attempts"]) {
    out.push_back(a["kind"].get<std::string>() + " " +
                  (a["command"].is_null() ? std::string("-") : a["command"].get<std::string>()) +
                  " " + a["outcome"].get<std::string>());
  }
  return out;
}

std::vector<std::string> Places(const json& j) {
  std::vector<std::string> out;
  for (const json& p : j["places"]) out.push_back(p["place"]);
  return out;
}

TEST_F(TraceE2E, TheLifeOfOrdersOverTwoDaysOfLogs) {
  // Day one: an unpaid order, a paid one, a malformed file and an order the cash server
  // refuses (a dish that is not on its menu).
  Drop("orders", "1001.xml", OrderXml(1001, false));
  Drop("orders", "1002.xml", OrderXml(1002, true));
  Drop("orders", "1003.xml", "<?xml version=\"1.0\"?>\n<Order><Session><Dish id=\"1\"");
  Drop("orders", "1004.xml", OrderXml(1004, true, 999));
  StartService();
  ASSERT_TRUE(WaitFor([&] {
    return Has("old_orders/1001.xml") && Has("old_orders/1002.xml") &&
           Has("failed_orders/1004.xml") && LogCount("found a new order file \"1003.xml\"") >= 3;
  })) << Log();
  // Beside the running service: the trace reads the log being written and the map the
  // service holds locked.
  Outcome beside = Trace({"1001"});
  EXPECT_EQ(beside.status, 0) << beside.out << beside.err;
  EXPECT_NE(beside.out.find("validated (unpaid)"), std::string::npos) << beside.out;
  service_.reset();

  // The first day's log becomes yesterday's.
  const std::string yesterday = DayText(Now() - 1), today = DayText(Now());
  const std::string oldLog = "QUILLON2_" + yesterday + ".LOG";
  ASSERT_TRUE(MoveFile(home_ + "LOGS/QUILLON2_" + today + ".LOG", home_ + "LOGS/" + oldLog));

  // Day two: the paid order is printed, then cancelled; another paid order stays.
  Drop("commands", "1002.xml", "<CMD>FPRINT</CMD>");
  Drop("orders", "1005.xml", OrderXml(1005, true));
  StartService();
  ASSERT_TRUE(WaitFor([&] { return !Has("commands/1002.xml") && Has("old_orders/1005.xml"); }))
      << Log();
  Drop("commands", "1002.xml", "<CMD>KILL</CMD>");
  ASSERT_TRUE(WaitFor([&] {
    return !Has("commands/1002.xml") && LogCount("kept in the outbox for up to 2 retries") >= 1;
  })) << Log();
  // The service goes on working while and after it is traced.
  Outcome during = Trace({"1002"});
  EXPECT_EQ(during.status, 0) << during.err;
  Drop("orders", "1006.xml", OrderXml(1006, false));
  ASSERT_TRUE(WaitFor([&] { return Has("old_orders/1006.xml"); })) << Log();
  service_.reset();
  ASSERT_TRUE(FileExists(home_ + "LOGS/" + oldLog));
  ASSERT_TRUE(FileExists(home_ + "LOGS/QUILLON2_" + today + ".LOG"));

  const auto before = Tree(home_);

  {
    SCOPED_TRACE("the unpaid order");
    json j = TraceJson("1001");
    EXPECT_EQ(Outcomes(j), (std::vector<std::string>{"order OValidate done"}));
    EXPECT_EQ(j["attempts"][0]["day"], yesterday);
    EXPECT_EQ(Places(j), (std::vector<std::string>{"old orders", "unpaid copy"}));
    ASSERT_EQ(j["attempts"][0]["posts"].size(), 1u);
    EXPECT_EQ(j["attempts"][0]["posts"][0]["endpoint"], "Orders");
    EXPECT_EQ(j["attempts"][0]["posts"][0]["body"], "order_id=web-1001&status=1");
    EXPECT_EQ(j["attempts"][0]["posts"][0]["outcome"], "arrived");
    EXPECT_EQ(j["summary"]["placed"]["as"], "validated");
    EXPECT_TRUE(j["map"]["records"].empty());  // nothing is kept at the cash server
    EXPECT_TRUE(j["summary"]["pending"].empty());
    // Its web identifier when the logs read no longer reach back to it: found in the
    // order files themselves.
    json old = TraceJson("web-1001", {"/days", "1"});
    EXPECT_EQ(old["order"]["files"], json::array({"1001.xml"}));
    EXPECT_TRUE(old["attempts"].empty());
    EXPECT_EQ(Places(old), (std::vector<std::string>{"old orders", "unpaid copy"}));
  }
  {
    SCOPED_TRACE("the paid order, printed, then cancelled, by number");
    json j = TraceJson("1002");
    EXPECT_EQ(j["order"]["files"], json::array({"1002.xml"}));
    EXPECT_EQ(j["order"]["number"], 1002);
    EXPECT_EQ(j["order"]["web_id"], "web-1002");
    EXPECT_EQ(Outcomes(j), (std::vector<std::string>{"order OCreate done", "command FPRINT done",
                                                     "command KILL done"}));
    EXPECT_EQ(j["attempts"][0]["day"], yesterday);  // across both daily logs
    EXPECT_EQ(j["attempts"][1]["day"], today);
    const std::string guid = GUIDToString(MapEntry(1002).GUID);
    const sim::tZoltSim::tOrderState* order = SimOrder(guid);
    ASSERT_NE(order, nullptr);
    EXPECT_TRUE(order->paid);
    EXPECT_TRUE(order->finished);
    ASSERT_EQ(j["map"]["records"].size(), 1u);
    EXPECT_EQ(j["map"]["records"][0]["guid"], guid);
    EXPECT_TRUE(j["map"]["records"][0]["found_by_lookup"].get<bool>());
    EXPECT_EQ(j["summary"]["placed"]["as"], "created");
    EXPECT_EQ(j["summary"]["placed"]["guid"], guid);
    EXPECT_EQ(j["summary"]["placed"]["day"], yesterday);
    EXPECT_EQ(j["summary"]["paid"]["day"], today);
    EXPECT_EQ(j["summary"]["cancelled"]["how"], "at the cash server");
    // The print's post carries the queue number that the EQ file holds.
    const json& print = j["attempts"][1]["posts"];
    ASSERT_EQ(print.size(), 1u);
    EXPECT_EQ(print[0]["endpoint"], "Checks");
    EXPECT_EQ(print[0]["status"], "1");
    std::vector<std::string> places = Places(j);
    EXPECT_EQ(places, (std::vector<std::string>{"old orders", "EQ file"}));
    EXPECT_EQ(j["places"][1]["note"], "queue number " + print[0]["eq"].get<std::string>());
    // The refused cancel post is kept (or already given up) for it.
    const json& cancel = j["attempts"][2]["posts"];
    ASSERT_EQ(cancel.size(), 1u);
    EXPECT_EQ(cancel[0]["endpoint"], "Cancels");
    EXPECT_NE(cancel[0]["outcome"], "arrived");
    ASSERT_EQ(j["kept_posts"].size(), 1u);
    EXPECT_EQ(j["kept_posts"][0]["body"], "order_id=web-1002&status=1");
    EXPECT_FALSE(j["summary"]["pending"].empty());

    // By file name and by web identifier: the same story.
    for (const std::string& key :
         std::vector<std::string>{"1002.xml", "web-1002", home_ + "old_orders/1002.xml"}) {
      SCOPED_TRACE(key);
      json k = TraceJson(key);
      EXPECT_EQ(k["order"]["files"], json::array({"1002.xml"}));
      EXPECT_EQ(Outcomes(k), Outcomes(j));
      EXPECT_EQ(k["summary"], j["summary"]);
    }
    // One daily log: only the second day's attempts.
    json one = TraceJson("1002", {"/days", "1"});
    EXPECT_EQ(one["searched"]["logs"], json::array({"QUILLON2_" + today + ".LOG"}));
    EXPECT_EQ(Outcomes(one),
              (std::vector<std::string>{"command FPRINT done", "command KILL done"}));

    // The text for a person: a timeline with the log's own lines and a summary.
    Outcome text = Trace({"1002"});
    EXPECT_EQ(text.status, 0);
    for (const std::string& want : std::vector<std::string>{
             "order file 1002.xml, attempt 1 (OCreate): created at the cash server",
             "command file 1002.xml, attempt 1 (FPRINT): printed and paid",
             "command file 1002.xml, attempt 1 (KILL): cancelled at the cash server",
             "NOTE    thrd: -- found a new command file \"1002.xml\" --",
             "    placed:     created at the cash server as " + guid,
             "    paid:       by FPRINT at " + today}) {
      EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
    }
  }
  {
    SCOPED_TRACE("the malformed file, retried every iteration");
    json j = TraceJson("1003");
    ASSERT_GE(j["attempts"].size(), 3u);
    for (const json& a : j["attempts"]) {
      EXPECT_EQ(a["outcome"], "failed");
      EXPECT_FALSE(a["detail"].is_null());
      // Its lines: found, the loader's error, then the failure post (status 2) when the
      // stop did not come first.
      ASSERT_GE(a["lines"].size(), 2u);
      EXPECT_EQ(a["lines"][1]["kind"], "ERROR");
      for (const json& p : a["posts"]) EXPECT_EQ(p["status"], "2");
    }
    EXPECT_EQ(j["attempts"][2]["attempt"], 3);
    EXPECT_EQ(Places(j), (std::vector<std::string>{"order folder"}));
    EXPECT_EQ(j["summary"]["last_problem"]["outcome"], "failed");
    EXPECT_NE(j["summary"]["pending"][0].get<std::string>().find("fails at every iteration"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("the order the cash server refused");
    json j = TraceJson("web-1004");
    EXPECT_EQ(Outcomes(j), (std::vector<std::string>{"order OCreate failed"}));
    EXPECT_NE(j["attempts"][0]["detail"].get<std::string>().find("Zolt SaveOrder error"),
              std::string::npos);
    EXPECT_EQ(j["attempts"][0]["posts"][0]["status"], "2");
    EXPECT_EQ(Places(j), (std::vector<std::string>{"failed orders"}));
  }
  {
    SCOPED_TRACE("nothing found, and usage errors");
    Outcome none = Trace({"5555"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out,
              "nothing found for \"5555\": searched 2 daily logs (" + oldLog + ", QUILLON2_" +
                  today + ".LOG) in " + home_ + "LOGS/, the folders " + home_ + "orders/, " +
                  home_ + "old_orders/, " + home_ + "failed_orders/, " + home_ + "Unpaid/, " +
                  home_ + "commands/, " + home_ + "failed_commands/, " + home_ + "EQ/, " + home_ +
                  "outbox/, " + home_ + "outbox_dead/, the order map " + home_ +
                  "quillon2.map and the placement journal " + home_ + "quillon2.journal\n");
    Outcome noneJson = Trace({"5555", "/json"});
    EXPECT_EQ(noneJson.status, 1);
    EXPECT_FALSE(json::parse(noneJson.out)["found"].get<bool>());
    EXPECT_EQ(noneJson.err, none.out);
    EXPECT_EQ(Trace({}).status, 2);
    EXPECT_EQ(Program({"/map", "/days", "2"}, scratch_).status, 2);
  }
  EXPECT_EQ(Tree(home_), before) << "the trace wrote something";

  // The map: live records, one deleted through the map itself, and a record cut short.
  const tMapValue v1002 = MapEntry(1002), v1005 = MapEntry(1005);
  const tDateTimeFields f = DecodeDateTime(v1002.Created);
  char made[32];
  snprintf(made, sizeof made, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
           f.minute, f.second);
  {
    tMapList map(home_ + "quillon2.map");
    map.Remove(1005);
  }
  WriteFileBytes(home_ + "quillon2.map",
                 ReadFileBytes(home_ + "quillon2.map") + std::string(11, '\0'));
  Outcome live = Program({"/map"}, scratch_);
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_EQ(live.out, "1002  " + GUIDToString(v1002.GUID) + "  " + made + "\n" +
                          "cut record at offset 58: 11 of 29 bytes (a write that did not "
                          "finish; the records before it are whole)\n");
  Outcome all = Program({"/map", "/all"}, scratch_);
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("0       live     1002  " + GUIDToString(v1002.GUID)), std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("29      deleted  1005  " + GUIDToString(v1005.GUID)), std::string::npos)
      << all.out;
}

TEST_F(TraceE2E, APlacementCutShortByAKillIsShownInFlightAndItsResumeAfterwards) {
  // The cash server carries SaveOrder out but never answers: the worker waits on it, with
  // the order created and its guid in the placement journal, when the service is killed.
  sim_->Control("hold=SaveOrder:1");
  Drop("orders", "2001.xml", OrderXml(2001, true));
  const pid_t pid = StartServiceToKill();
  ASSERT_TRUE(WaitFor([&] { return LogCount("thrd.zolt:  saving an order") >= 1; })) << Log();
  SleepMs(200);  // the request is on its way; nothing more can happen until it is answered
  Kill9(pid);

  json cut = TraceJson("2001");
  ASSERT_EQ(sim_->Orders().size(), 1u);
  const std::string guid = sim_->Orders()[0].guid;
  ASSERT_EQ(cut["placement_journal"]["in_flight"].size(), 1u) << cut.dump(1);
  const json& p = cut["placement_journal"]["in_flight"][0];
  EXPECT_EQ(p["source"], "order");
  EXPECT_EQ(p["file"], "2001.xml");
  EXPECT_EQ(p["command"], "OCREATE");
  EXPECT_EQ(p["state"], "created");
  EXPECT_EQ(p["guid"], guid);
  EXPECT_EQ(Outcomes(cut), (std::vector<std::string>{"order OCreate unfinished"}));
  EXPECT_EQ(Places(cut), (std::vector<std::string>{"order folder"}));
  bool inFlightPending = false;
  for (const json& line : cut["summary"]["pending"]) {
    inFlightPending = inFlightPending || line.get<std::string>().find(
                                             "a placement is in flight: OCREATE of the order "
                                             "file 2001.xml, state created, order " +
                                             guid) != std::string::npos;
  }
  EXPECT_TRUE(inFlightPending) << cut["summary"].dump(1);

  // The next run resumes it: one order at the cash server, nothing left in flight, and the
  // cut attempt is told as cut by the new run.
  sim_->Control("hold=off");
  StartService();
  ASSERT_TRUE(WaitFor([&] { return Has("old_orders/2001.xml"); })) << Log();
  service_.reset();
  json resumed = TraceJson("2001");
  EXPECT_TRUE(resumed["placement_journal"]["in_flight"].empty()) << resumed.dump(1);
  EXPECT_EQ(Outcomes(resumed),
            (std::vector<std::string>{"order OCreate unfinished", "order OCreate done"}));
  EXPECT_NE(resumed["attempts"][0]["detail"].get<std::string>().find("started anew"),
            std::string::npos);
  EXPECT_EQ(sim_->Orders().size(), 1u);
  EXPECT_EQ(resumed["summary"]["placed"]["guid"], guid);
}

}  // namespace
}  // namespace q2
