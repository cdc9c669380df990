// kill -9 of the real service while the cash server holds back the answer to a request, or
// at a write, flush or rename of the journal or the map, then a restart: the placement is
// resumed, never repeated, and the end state is the one of a run without a kill.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cashserver/placement_journal.h"
#include "worker/service_run.h"

namespace q2 {
namespace {

using test::CommandFile;
using test::OrderFile;
using test::tServiceRun;

constexpr int kWaitMs = 30000;

// No placement may be left in flight once every file has been handled.
void ExpectNothingInFlight(const tServiceRun& run) {
  tPlacementJournal journal(run.Home() + "quillon2.journal");
  EXPECT_TRUE(journal.InFlight().empty());
}

// The service dies after SaveOrder has been carried out and before its answer: the order
// exists and is saved, the file is still in the order folder, and the map knows nothing.
TEST(CrashTest, KilledWhileSaveOrderIsAnsweredTheOrderIsCreatedOnce) {
  tServiceRun run;
  run.Sim().Control("hold=SaveOrder:1");
  run.Drop("orders", "700.xml", OrderFile(700, true));
  run.Start();
  ASSERT_TRUE(tServiceRun::WaitUntil([&] { return run.Sim().HeldAnswers() == 1; }, kWaitMs));
  run.Kill();
  ASSERT_EQ(run.OrdersOf(700).size(), 1u);
  EXPECT_FALSE(run.OrdersOf(700)[0].lines.empty()) << "the save went through";
  EXPECT_TRUE(run.Has("orders/700.xml"));

  run.Start();
  ASSERT_TRUE(tServiceRun::WaitUntil(
      [&] { return run.Has("old_orders/700.xml") && !run.Posts("/orders").empty(); }, kWaitMs))
      << run.Log();
  EXPECT_EQ(run.Stop(), 0);

  const std::vector<sim::tZoltSim::tOrderState> orders = run.OrdersOf(700);
  ASSERT_EQ(orders.size(), 1u) << "created exactly once";
  EXPECT_EQ(orders[0].lines.size(), 1u) << "saved exactly once";
  EXPECT_EQ(orders[0].prepayLines.size(), 1u);
  EXPECT_FALSE(orders[0].voided);
  EXPECT_FALSE(orders[0].finished);
  EXPECT_EQ(run.Requests("CreateOrder"), 1u);
  EXPECT_EQ(run.MappedGuid(700), orders[0].guid);
  EXPECT_EQ(run.Posts("/orders"), (std::vector<std::string>{"order_id=700&status=1"}));
  EXPECT_NE(run.Log().find("resuming OCREATE of " + orders[0].guid), std::string::npos);
  EXPECT_EQ(run.Log().find("map record was replaced"), std::string::npos);
  ExpectNothingInFlight(run);
}

// The service dies after PayOrder has been carried out and before its answer: the customer
// has paid. After the restart the print is reported done, with no second payment.
TEST(CrashTest, KilledWhilePayOrderIsAnsweredThePrintIsPaidOnceAndReportedDone) {
  sim::tZoltSimOptions options;
  options.messageReadAfterPolls = 0;
  tServiceRun run(options);
  run.Drop("orders", "701.xml", OrderFile(701, true));
  run.Start();
  ASSERT_TRUE(tServiceRun::WaitUntil([&] { return run.Has("old_orders/701.xml"); }, kWaitMs));
  run.Sim().Control("hold=PayOrder:1");
  run.Drop("commands", "701.xml", CommandFile("FPRINT"));
  ASSERT_TRUE(tServiceRun::WaitUntil([&] { return run.Sim().HeldAnswers() == 1; }, kWaitMs));
  run.Kill();
  ASSERT_EQ(run.OrdersOf(701).size(), 1u);
  EXPECT_TRUE(run.OrdersOf(701)[0].paid);
  EXPECT_TRUE(run.Has("commands/701.xml"));
  EXPECT_TRUE(run.Posts("/checks").empty());

  run.Start();
  ASSERT_TRUE(tServiceRun::WaitUntil(
      [&] { return !run.Has("commands/701.xml") && !run.Posts("/checks").empty(); }, kWaitMs))
      << run.Log();
  EXPECT_EQ(run.Stop(), 0);

  const std::vector<sim::tZoltSim::tOrderState> orders = run.OrdersOf(701);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_TRUE(orders[0].paid);
  EXPECT_FALSE(orders[0].voided);
  EXPECT_EQ(run.Requests("PayOrder"), 1u) << "paid exactly once";
  EXPECT_EQ(run.Requests("WaiterMessage"), 2u) << "the new order and one print notice";
  EXPECT_EQ(run.MappedGuid(701), orders[0].guid);
  const std::string eq = ReadFileBytes(run.Home() + "EQ/701.xml");
  EXPECT_EQ(run.Posts("/checks"),
            (std::vector<std::string>{"eq=" + eq + "&order_id=701&status=1"}));
  EXPECT_NE(run.Log().find("resuming FPRINT of " + orders[0].guid), std::string::npos);
  ExpectNothingInFlight(run);
}

// A second service installed in another program folder (its own map and journal) and set,
// by mistake, to the same order and command folders: it must not take the files of the
// first. Here the first holds order 702 while its CreateOrder goes unanswered.
TEST(CrashTest, ASecondServiceOnTheSameFoldersIsRefusedAndPlacesNothing) {
  tServiceRun first;
  first.Sim().Control("hold=CreateOrder:1");
  first.Drop("orders", "702.xml", OrderFile(702, true));
  first.Start();
  ASSERT_TRUE(tServiceRun::WaitUntil([&] { return first.Sim().HeldAnswers() == 1; }, kWaitMs));

  tServiceRun second;
  second.Set("XMLDir", first.Home() + "orders");
  second.Set("CMDDir", first.Home() + "commands");
  second.Set("XMLInterface", "127.0.0.1:" + std::to_string(first.Sim().TcpPort()));
  second.Start();
  // Within this wait, two of its iterations (Interval=1) had the file in reach.
  const bool refused = tServiceRun::WaitUntil(
      [&] { return second.Log().find("in use by another holder") != std::string::npos; }, 3000);
  EXPECT_EQ(first.OrdersOf(702).size(), 1u) << "placed by the second service as well";
  EXPECT_EQ(first.Requests("CreateOrder"), 1u);
  EXPECT_TRUE(refused) << second.Log();
  EXPECT_TRUE(tServiceRun::WaitUntil([&] { return second.Ended(); }, kWaitMs));
  EXPECT_EQ(second.Stop(), 2) << "a worker that cannot run ends the service with status 2";
  first.Sim().Control("hold=off");
  first.Kill();
}

// The sweep: each kind of work is run once cleanly and its requests to the cash server taken
// from the simulator's journal; then, for each request in turn, the service is killed while
// that request's answer is held back, started again, and its end state compared with the
// clean run's. Consecutive requests of the same command (the polls of the cashier's message)
// are one case.
struct tSweepCase {
  const char* name;
  int number;           // the order
  bool paid, delivery;  // of the order file
  const char* command;  // the command file's word; nullptr: the order file is the work
  std::vector<std::string> requests;  // the work's requests in a clean run
  size_t from;                        // the first request swept
};

// What a run leaves behind, with the guids (which differ from run to run) left out. An
// order created with nothing saved in it is counted apart: the shell a CreateOrder whose
// answer never came leaves behind.
std::string EndState(tServiceRun& run, int number) {
  std::ostringstream out;
  std::vector<sim::tZoltSim::tOrderState> orders;
  size_t shells = 0;
  for (const sim::tZoltSim::tOrderState& o : run.OrdersOf(number)) {
    if (o.lines.empty() && o.prepayLines.empty()) {
      ++shells;
    } else {
      orders.push_back(o);
    }
  }
  out << "orders " << orders.size() << ", shells " << shells << "\n";
  for (const sim::tZoltSim::tOrderState& o : orders) {
    int voids = 0, deleted = 0;
    for (const auto& line : o.lines) voids += line.voids;
    for (const auto& p : o.prepayLines) deleted += p.deleted ? 1 : 0;
    out << " lines " << o.lines.size() << " voids " << voids << " prepays "
        << o.prepayLines.size() << " deleted " << deleted << " paid " << o.paid << " finished "
        << o.finished << " visitClosed " << o.visitClosed << " deliveryState "
        << o.deliveryState << " seq " << o.seqNumber << "\n";
  }
  size_t allShells = 0;
  for (const sim::tZoltSim::tOrderState& o : run.Sim().Orders()) {
    allShells += o.lines.empty() && o.prepayLines.empty() ? 1 : 0;
  }
  out << "CreateOrder " << run.Requests("CreateOrder") - allShells << ", PayOrder "
      << run.Requests("PayOrder") << ", validated " << (run.Requests("ValidateOrder") > 0)
      << ", cashier messages " << run.Sim().Messages().size() << "\n";
  const std::string mapped = run.MappedGuid(number);
  out << "map " << (mapped.empty() ? "none" : orders.size() == 1 && mapped == orders[0].guid ? "the order" : "another guid") << "\n";
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(run.Home())) {
    const std::string rel = fs::relative(e.path(), run.Home()).string();
    if (!e.is_regular_file() || rel.rfind("LOGS", 0) == 0 || rel.rfind("rec", 0) == 0 ||
        rel.find('/') == std::string::npos) {
      continue;
    }
    files.push_back(rel + (rel.rfind("EQ/", 0) == 0 ? " " + ReadFileBytes(e.path().string()) : ""));
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) out << "file " << f << "\n";
  for (const char* path : {"/orders", "/checks", "/cancels"}) {
    for (const std::string& body : run.Posts(path)) out << "post " << path << " " << body << "\n";
  }
  return out.str();
}

// The end state after a kill against the clean run's. Two differences are by design:
// - a message to the cashier whose answer was lost, or sent before the step that records the
//   placement's progress, is sent again: one more, never an order more;
// - a kill between CreateOrder and the record of its answer (`shell`): the cash server cannot
//   be asked for an order but by the guid of that answer, so the order is created again with
//   a WARNING and the empty shell of the first attempt is left to the till; the sequence
//   numbers (and so the queue numbers) are one further.
void ExpectSameEnd(std::string got, std::string want, const std::string& log, bool shell) {
  const std::regex messages("cashier messages ([0-9]+)");
  std::smatch g, w;
  ASSERT_TRUE(std::regex_search(got, g, messages) && std::regex_search(want, w, messages));
  const int extra = std::stoi(g[1]) - std::stoi(w[1]);
  EXPECT_TRUE(extra == 0 || extra == 1) << extra << " more cashier messages";
  got = std::regex_replace(got, messages, "cashier messages M");
  want = std::regex_replace(want, messages, "cashier messages M");
  if (!shell) {
    EXPECT_EQ(got, want);
    return;
  }
  EXPECT_NE(log.find("an earlier CreateOrder got no answer"), std::string::npos) << log;
  const auto masked = [](const std::string& state) {
    std::string m = std::regex_replace(state, std::regex(" seq [0-9]+"), " seq S");
    m = std::regex_replace(m, std::regex("eq=[0-9]+"), "eq=Q");
    m = std::regex_replace(m, std::regex("shells [0-9]+"), "shells N");
    return std::regex_replace(m, std::regex("(file EQ/[0-9]+\\.xml) [0-9]+"), "$1 Q");
  };
  EXPECT_NE(got.find("shells 1"), std::string::npos) << got;
  EXPECT_EQ(masked(got), masked(want));
}

class CrashSweep : public ::testing::TestWithParam<tSweepCase> {
 protected:
  // Places the order first when a command is the work; then drops the work's file, holding
  // back the answer to the `skip`+1st request of `hold` (none when empty) and killing the
  // service there. Returns the end state; `requests` gets the work's requests.
  std::string Run(const std::string& hold, int skip, std::vector<std::string>* requests,
                  std::string* log) {
    const tSweepCase& c = GetParam();
    sim::tZoltSimOptions options;
    options.messageReadAfterPolls = 1;
    tServiceRun run(options);
    size_t postsBefore = 0;
    if (c.command) {
      run.Drop("orders", std::to_string(c.number) + ".xml",
               OrderFile(c.number, c.paid, c.delivery));
      run.Start();
      EXPECT_TRUE(tServiceRun::WaitUntil(
          [&] { return run.Has("old_orders/" + std::to_string(c.number) + ".xml") &&
                       !run.Posts("/orders").empty(); },
          kWaitMs)) << run.Log();
      postsBefore = run.Posts("/orders").size();
    }
    const size_t before = run.Sim().Commands().size();
    const std::string folder = c.command ? "commands/" : "orders/";
    const std::string file = std::to_string(c.number) + ".xml";
    if (!hold.empty()) run.Sim().Control("hold=" + hold + ":1:" + std::to_string(skip));
    if (c.command) {
      run.Drop("commands", file, CommandFile(c.command));
    } else {
      run.Drop("orders", file, OrderFile(c.number, c.paid, c.delivery));
      run.Start();
    }
    const auto allPosts = [&] {
      return run.Posts("/orders").size() + run.Posts("/checks").size() + run.Posts("/cancels").size();
    };
    if (!hold.empty()) {
      EXPECT_TRUE(tServiceRun::WaitUntil([&] { return run.Sim().HeldAnswers() == 1; }, kWaitMs))
          << run.Log();
      run.Kill();
      run.Start();
    }
    EXPECT_TRUE(tServiceRun::WaitUntil(
        [&] { return !run.Has(folder + file) && allPosts() > postsBefore; }, kWaitMs))
        << run.Log();
    EXPECT_EQ(run.Stop(), 0);
    const std::vector<std::string> commands = run.Sim().Commands();
    requests->assign(commands.begin() + static_cast<long>(before), commands.end());
    tPlacementJournal journal(run.Home() + "quillon2.journal");
    EXPECT_TRUE(journal.InFlight().empty()) << "left in flight";
    *log = run.Log();
    return EndState(run, c.number);
  }
};

TEST_P(CrashSweep, KilledAtEachRequestTheEndStateIsTheCleanRuns) {
  const tSweepCase& c = GetParam();
  std::vector<std::string> clean;
  std::string log;
  const std::string expected = Run("", 0, &clean, &log);
  ASSERT_EQ(clean, c.requests) << expected;
  std::map<std::string, int> seen;
  for (size_t i = 0; i < clean.size(); ++i) {
    if (i < c.from) {
      ++seen[clean[i]];
      continue;
    }
    const int skip = seen[clean[i]]++;
    if (i > 0 && clean[i] == clean[i - 1]) continue;
    SCOPED_TRACE("killed while " + clean[i] + " #" + std::to_string(skip + 1) + " is answered");
    std::vector<std::string> requests;
    const std::string got = Run(clean[i], skip, &requests, &log);
    ExpectSameEnd(got, expected, log, clean[i] == "CreateOrder");
  }
}

// What every iteration with a file asks first; swept once for an order, and its last
// request for the two commands that ask nothing else; skipped for the rest (a kill there
// has placed nothing).
const std::vector<std::string> kStart = {"GetSystemInfo", "GetRefData", "GetRefData",
                                         "KDSGetRefsData", "GetWaiterList"};
std::vector<std::string> Then(std::vector<std::string> rest) {
  rest.insert(rest.begin(), kStart.begin(), kStart.end());
  return rest;
}
const std::vector<std::string> kCreate = {"CreateOrder", "GetOrder", "SaveOrder",
                                          "DeliveryUpdateStatus", "WaiterMessage"};
const std::vector<std::string> kPrint = {"WaiterMessage", "GetWaiterMessages", "GetWaiterMessages",
                                         "SaveOrder", "PayOrder", "GetOrder"};
const std::vector<std::string> kVoid = {"GetOrder", "SaveOrder", "CloseVisit", "WaiterMessage"};

INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashSweep,
    ::testing::Values(
        tSweepCase{"PaidOrder", 710, true, false, nullptr, Then(kCreate), 0},
        tSweepCase{"UnpaidOrder", 711, false, false, nullptr, Then({"ValidateOrder"}), 5},
        tSweepCase{"UnpaidDeliveryOrder", 712, false, true, nullptr, Then(kCreate), 5},
        tSweepCase{"Fprint", 713, true, false, "FPRINT", Then(kPrint), 5},
        tSweepCase{"KillPaid", 714, true, false, "KILL", Then(kVoid), 5},
        // Created at the cash server for its delivery: voided there like a paid one.
        tSweepCase{"KillUnpaidDelivery", 715, false, true, "KILL", Then(kVoid), 5},
        // Only validated: only its file goes, the cash server is not asked.
        tSweepCase{"KillUnpaid", 718, false, false, "KILL", {}, 0},
        tSweepCase{"Delivery", 716, true, false, "DELIVERY", kStart, 4},
        tSweepCase{"Vdu", 717, true, false, "VDU", kStart, 4}),
    [](const ::testing::TestParamInfo<tSweepCase>& info) { return std::string(info.param.name); });

// The file-system steps: the service, run under strace, is killed (SIGKILL injected) at
// each write, fdatasync, rename or unlink of the placement journal or the order map (or of
// their files written beside) that a clean run makes, while it places two paid orders,
// prints the first and cancels the second; started again, it ends where the clean run
// ended. Then the same for the start after a kill that left all four placements in flight
// (the journal compacted, the placements resumed). strace counts a call per thread: the
// kill at the Nth fdatasync meets whichever thread gets there first.
struct tKillAt {
  std::string call;  // a system call name
  int n;             // its Nth (per thread)
};

TEST(CrashSweepFiles, KilledAtEachWriteFlushRenameOrUnlinkOfJournalAndMapEndsAsTheCleanRun) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) {
    GTEST_SKIP() << strace << " is not installed: the file-system steps are not swept";
  }
  constexpr int kPrinted = 720, kCancelled = 721;
  const std::string kCalls =
      "write,pwrite64,writev,pwritev,fdatasync,fsync,rename,renameat,renameat2,unlink,unlinkat";
  // Starts the service under strace once per kill, each time killed there; then once more
  // under strace without a kill (its trace in `trace`) to the end. After a kill it is left
  // to end an iteration more (two PING files handled in turn) before it is stopped.
  const auto run = [&](const std::vector<tKillAt>& kills, std::string* trace,
                       std::string* log) -> std::string {
    tServiceRun r;
    r.Drop("orders", std::to_string(kPrinted) + ".xml", OrderFile(kPrinted, true));
    r.Drop("orders", std::to_string(kCancelled) + ".xml", OrderFile(kCancelled, true));
    r.Drop("commands", std::to_string(kPrinted) + ".xml", CommandFile("FPRINT"));
    r.Drop("commands", std::to_string(kCancelled) + ".xml", CommandFile("KILL"));
    const std::string traceFile = r.Home() + "rec/strace.out";
    const auto traced = [&](const tKillAt* kill) {
      std::vector<std::string> wrapper = {strace, "-f", "-qq", "-o", traceFile,
                                          "-e", "trace=" + kCalls};
      for (const char* name : {"quillon2.journal", "quillon2.journal.tmp", "quillon2.map",
                               "quillon2.map.compacting"}) {
        wrapper.push_back("-P");
        wrapper.push_back(r.Home() + name);
      }
      if (kill != nullptr) {
        wrapper.push_back("-e");
        wrapper.push_back("inject=" + kill->call + ":signal=SIGKILL:when=" +
                          std::to_string(kill->n));
      }
      wrapper.push_back("--");
      // LeakSanitizer cannot work under ptrace and would fail the exit status.
      r.Start({"ASAN_OPTIONS=detect_leaks=0"}, wrapper);
    };
    const auto done = [&] {
      return ListDirectory(r.Home() + "orders/", "*").empty() &&
             ListDirectory(r.Home() + "commands/", "*").empty() &&
             r.Posts("/checks").size() + r.Posts("/cancels").size() == 2;
    };
    for (const tKillAt& kill : kills) {
      traced(&kill);
      // The kill may come after the work is done, at the iteration's end.
      EXPECT_TRUE(tServiceRun::WaitUntil([&] { return r.Ended(); }, kWaitMs))
          << "not killed at " << kill.call << " #" << kill.n;
      r.Kill();
    }
    traced(nullptr);
    EXPECT_TRUE(tServiceRun::WaitUntil(done, kWaitMs)) << r.Log();
    if (!kills.empty()) {
      for (const char* ping : {"p1.xml", "p2.xml"}) {
        r.Drop("commands", ping, CommandFile("PING:1"));
        EXPECT_TRUE(tServiceRun::WaitUntil(
            [&] { return !r.Has(std::string("commands/") + ping); }, kWaitMs));
      }
    }
    // A stop goes to the service itself; strace ends with it and gives its status.
    std::ifstream children("/proc/" + std::to_string(r.Pid()) + "/task/" +
                           std::to_string(r.Pid()) + "/children");
    pid_t service = 0;
    EXPECT_TRUE(children >> service) << "the service under strace is gone";
    if (service > 0) kill(service, SIGTERM);
    EXPECT_TRUE(tServiceRun::WaitUntil([&] { return r.Ended(); }, kWaitMs));
    EXPECT_EQ(r.Stop(), 0);
    *trace = ReadFileBytes(traceFile);
    tPlacementJournal journal(r.Home() + "quillon2.journal");
    EXPECT_TRUE(journal.InFlight().empty()) << "left in flight";
    *log = r.Log();
    return EndState(r, kPrinted) + EndState(r, kCancelled);
  };
  // Each call of a trace, by name, as often as the busiest thread makes it.
  const auto killsOf = [](const std::string& trace) {
    std::map<std::string, std::map<std::string, int>> counts;
    std::istringstream lines(trace);
    const std::regex start("^([0-9]+) +([a-z0-9_]+)\\(");  // "<... x resumed>" goes on
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_search(line, m, start)) ++counts[m[2]][m[1]];
    }
    std::vector<tKillAt> kills;
    for (const auto& [call, threads] : counts) {
      int most = 0;
      for (const auto& [thread, n] : threads) most = std::max(most, n);
      for (int n = 1; n <= most; ++n) kills.push_back({call, n});
    }
    return kills;
  };
  const auto sweep = [&](const std::vector<tKillAt>& before, const std::string& expected,
                         const std::string& trace) {
    for (const tKillAt& kill : killsOf(trace)) {
      std::vector<tKillAt> kills = before;
      kills.push_back(kill);
      std::string label, killedTrace, log;
      for (const tKillAt& k : kills) label += " " + k.call + " #" + std::to_string(k.n);
      SCOPED_TRACE("killed at" + label + "\n" + trace);
      const std::string got = run(kills, &killedTrace, &log);
      ExpectSameEnd(got, expected, log,
                    log.find("an earlier CreateOrder got no answer") != std::string::npos);
    }
  };
  std::string trace, log;
  const std::string expected = run({}, &trace, &log);
  ASSERT_FALSE(killsOf(trace).empty()) << "strace saw no call on the journal or the map";
  sweep({}, expected, trace);
  // Killed before the void's end is written: the two orders, the print and the cancel are
  // in flight at the next start.
  const std::vector<tKillAt> inFlight = {{"pwrite64", 11}};
  std::string restart;
  ExpectSameEnd(run(inFlight, &restart, &log), expected, log, false);
  ASSERT_NE(restart.find("rename"), std::string::npos) << "no compaction at the start\n"
                                                       << restart;
  sweep(inFlight, expected, restart);
}

}  // namespace
}  // namespace q2
