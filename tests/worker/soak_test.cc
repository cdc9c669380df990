// A seeded soak run of the real service against a cash server that fails at random: a few
// hundred orders (unpaid, paid, delivery) dropped over about a minute, FPRINT and KILL
// commands for some of them, errors, answers cut in the middle, empty answers and delays
// from the simulator, and one kill -9 of the service halfway. Once the faults are lifted and
// every file has been handled, the books must balance: no order file lost, one live order at
// the cash server per created order and none per failed one, the map on it, no order paid
// twice, no print reported done without a payment, the front end told each final state, and
// the service's memory and descriptors not growing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "cashserver/placement_journal.h"
#include "worker/service_run.h"

namespace q2 {
namespace {

using test::CommandFile;
using test::OrderFile;
using test::tServiceRun;
using tOrderState = sim::tZoltSim::tOrderState;

// The run is reproducible from the seed (Q2_SOAK_SEED overrides it); the service's timing
// is not, so the same seed gives the same orders, commands and faults, not the same
// interleaving.
constexpr uint64_t kDefaultSeed = 20261214;
constexpr int kOrders = 240;
constexpr int kFirstNumber = 5000;
constexpr int kDropIntervalMs = 250;  // kOrders of them: a minute
constexpr int kCommandDelayMs = 2500;
// Faults per request, in percent: error answers, answers cut in the middle, empty answers,
// delays of up to kMaxDelayMs.
constexpr const char* kChaos = "4:3:3:10";
constexpr int kMaxDelayMs = 150;

enum class tKind { kUnpaid, kPaid, kDelivery, kPaidDelivery };
enum class tCommand { kNone, kPrint, kKill };

struct tPlan {
  int number = 0;
  tKind kind = tKind::kUnpaid;
  tCommand command = tCommand::kNone;
  bool Paid() const { return kind == tKind::kPaid || kind == tKind::kPaidDelivery; }
  bool Created() const { return kind != tKind::kUnpaid; }  // OCREATE, not OVALIDATE
};

struct tSample {
  long rssKb = 0;
  size_t fds = 0;
};

tSample Sample(pid_t pid) {
  tSample s;
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  const std::string status = ReadFileBytes(proc + "status");
  const size_t at = status.find("VmRSS:");
  if (at != std::string::npos) s.rssKb = std::strtol(status.c_str() + at + 6, nullptr, 10);
  s.fds = ListDirectory(proc + "fd/", "*").size();
  return s;
}

int Status(const std::string& body) {
  const size_t at = body.find("status=");
  return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 7);
}

std::string OrderIdOf(const std::string& body) {
  const size_t at = body.find("order_id=");
  if (at == std::string::npos) return std::string();
  const size_t end = body.find('&', at);
  return body.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
}

// The last status posted to `path` for each order number.
std::map<int, int> LastStatus(const tServiceRun& run, const std::string& path) {
  std::map<int, int> last;
  for (const std::string& body : run.Posts(path))
    last[std::atoi(OrderIdOf(body).c_str())] = Status(body);
  return last;
}

// Taken back: voided, or its visit closed without a payment.
bool TakenBack(const tOrderState& o) { return o.voided || (o.visitClosed && !o.paid); }

// The log lines about one order: from each "found a new ... file" line of its file up to the
// next file, and the lines naming its number elsewhere; for a failure's message.
std::string LogAbout(const std::string& log, int number) {
  const std::string file = "\"" + std::to_string(number) + ".xml\"";
  const std::string order = "order " + std::to_string(number);
  std::string lines;
  bool inside = false;
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    if (line.find("-- found a new ") != std::string::npos) {
      inside = line.find(file) != std::string::npos;
    }
    if (inside || line.find(order) != std::string::npos) lines += line + "\n";
  }
  return lines;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

TEST(SoakTest, RandomFaultsAndAKillHalfwayLoseAndRepeatNothing) {
  const char* seedText = std::getenv("Q2_SOAK_SEED");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : kDefaultSeed;
  std::mt19937_64 random(seed);
  RecordProperty("seed", std::to_string(seed));
  std::printf("soak seed %llu, %d orders\n", static_cast<unsigned long long>(seed), kOrders);

  std::vector<tPlan> plans;
  for (int i = 0; i < kOrders; ++i) {
    tPlan p;
    p.number = kFirstNumber + i;
    p.kind = static_cast<tKind>(random() % 4);
    const int roll = static_cast<int>(random() % 100);
    if (p.Paid() && roll < 20) {
      p.command = tCommand::kPrint;
    } else if ((p.Paid() || p.kind == tKind::kUnpaid) && roll >= 85) {
      // Not for an unpaid delivery order: its KILL takes the unpaid path by design and
      // leaves the created order alone, which is not what this run checks.
      p.command = tCommand::kKill;
    }
    plans.push_back(p);
  }

  sim::tZoltSimOptions options;
  options.messageReadAfterPolls = 0;  // the cashier acknowledges at once
  tServiceRun run(options);
  run.Set("ViewWait", "3");
  run.Set("LogLevel", "0");
  run.Sim().Control("chaos=" + std::to_string(seed % 100000) + ":" + kChaos + ":" +
                    std::to_string(kMaxDelayMs));
  // A small allocator quarantine, so that resident memory measures the program, not the
  // sanitizer's cache of freed blocks.
  const std::vector<std::string> env = {"ASAN_OPTIONS=quarantine_size_mb=4:detect_leaks=0"};
  run.Start(env);

  // Drops, commands and the kill on one timeline.
  const int killAtMs = kOrders * kDropIntervalMs * 2 / 5 + static_cast<int>(random() % 5000);
  bool killed = false;
  std::vector<tSample> samples;
  const auto start = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
  };
  size_t nextOrder = 0, nextCommand = 0;
  int lastSampleMs = 0;
  while (nextOrder < plans.size() || nextCommand < plans.size()) {
    const int now = elapsedMs();
    if (nextOrder < plans.size() && now >= static_cast<int>(nextOrder) * kDropIntervalMs) {
      const tPlan& p = plans[nextOrder++];
      run.Drop("orders", std::to_string(p.number) + ".xml",
               OrderFile(p.number, p.Paid(),
                         p.kind == tKind::kDelivery || p.kind == tKind::kPaidDelivery));
    }
    if (nextCommand < plans.size() &&
        now >= static_cast<int>(nextCommand) * kDropIntervalMs + kCommandDelayMs) {
      const tPlan& p = plans[nextCommand++];
      if (p.command != tCommand::kNone) {
        run.Drop("commands", std::to_string(p.number) + ".xml",
                 CommandFile(p.command == tCommand::kPrint ? "FPRINT" : "KILL"));
      }
    }
    if (!killed && now >= killAtMs) {
      run.Kill();
      killed = true;
      std::printf("kill -9 at %d ms\n", now);
      run.Start(env);
    }
    if (killed && now - lastSampleMs >= 5000) {
      samples.push_back(Sample(run.Pid()));
      lastSampleMs = now;
    }
    ASSERT_TRUE(run.Running()) << "the service ended by itself\n" << run.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A while longer with the faults, then none: every file must come through.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  run.Sim().Control("reset");
  const bool drained = tServiceRun::WaitUntil(
      [&] {
        return ListDirectory(run.Home() + "orders/", "*.xml").empty() &&
               ListDirectory(run.Home() + "commands/", "*.xml").empty();
      },
      90000);
  samples.push_back(Sample(run.Pid()));
  std::printf("drained after %d ms\n", elapsedMs());
  ASSERT_TRUE(drained) << "files left: orders "
                       << ListDirectory(run.Home() + "orders/", "*.xml").size() << ", commands "
                       << ListDirectory(run.Home() + "commands/", "*.xml").size();
  // One more iteration settles the journal.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(run.Stop(), 0);

  const std::string log = run.Log();
  const std::map<int, int> orders = LastStatus(run, "/orders");
  const std::map<int, int> checks = LastStatus(run, "/checks");
  const std::map<int, int> cancels = LastStatus(run, "/cancels");
  int created = 0, failed = 0, printed = 0, killedOrders = 0, orphans = 0;
  for (const tPlan& p : plans) {
    SCOPED_TRACE(std::to_string(p.number) + "\n" + LogAbout(log, p.number));
    const std::string name = std::to_string(p.number) + ".xml";
    const bool handled = run.Has("old_orders/" + name);
    const bool setAside = run.Has("failed_orders/" + name);
    const bool unpaidKill = p.command == tCommand::kKill && !p.Paid() && cancels.count(p.number) &&
                            cancels.at(p.number) == 1;
    // No order file lost, none handled twice.
    EXPECT_EQ(static_cast<int>(handled) + static_cast<int>(setAside) + static_cast<int>(unpaidKill),
              1);
    // The front end knows the order's fate.
    ASSERT_TRUE(orders.count(p.number)) << "no post for the order";
    EXPECT_EQ(orders.at(p.number), setAside ? 2 : 1);
    failed += setAside ? 1 : 0;

    const std::vector<tOrderState> atServer = run.OrdersOf(p.number);
    const size_t warnings =
        Occurrences(log, "order " + std::to_string(p.number) + " (file \"" + name +
                             "\"): an earlier CreateOrder got no answer");
    std::vector<tOrderState> live;
    for (const tOrderState& o : atServer) {
      if (!TakenBack(o)) live.push_back(o);
    }
    int paid = 0;
    for (const tOrderState& o : atServer) paid += o.paid ? 1 : 0;
    // Created twice only in the window the cash server leaves open, and then said.
    EXPECT_LE(atServer.size(), 1 + warnings);
    orphans += static_cast<int>(live.size() > 1 ? live.size() - 1 : 0);
    EXPECT_LE(paid, 1) << "paid twice";
    if (!p.Created()) {
      EXPECT_TRUE(atServer.empty()) << "validation creates nothing";
      continue;
    }
    if (setAside) {
      EXPECT_LE(live.size(), warnings) << "a failed order left live";
      EXPECT_EQ(paid, 0);
      continue;
    }
    ++created;
    const int print = checks.count(p.number) ? checks.at(p.number) : 0;
    const int kill = cancels.count(p.number) ? cancels.at(p.number) : 0;
    if (p.command == tCommand::kPrint) {
      ASSERT_NE(print, 0) << "the print's outcome was not posted";
    }
    if (p.command == tCommand::kKill) {
      ASSERT_NE(kill, 0) << "the cancellation was not posted";
    }
    const std::string mapped = run.MappedGuid(p.number);
    const auto isMapped = [&](const tOrderState& o) { return !mapped.empty() && o.guid == mapped; };
    const bool mappedLive = std::any_of(live.begin(), live.end(), isMapped);
    EXPECT_LE(live.size(), 1 + warnings);
    // A print is reported done exactly when the order is paid, and only a print pays.
    EXPECT_EQ(print == 1, paid == 1);
    if (print == 1) {
      ++printed;
      EXPECT_TRUE(std::any_of(atServer.begin(), atServer.end(),
                              [&](const tOrderState& o) { return isMapped(o) && o.paid; }));
    }
    if (kill == 1) {
      ++killedOrders;
      EXPECT_LE(live.size(), warnings) << "cancelled, yet live";
    } else if (print == 2 && mapped.empty()) {
      // The payment was refused and the order taken back, the map entry with it.
      EXPECT_LE(live.size(), warnings) << "print failed, order neither live nor taken back";
    } else {
      EXPECT_TRUE(mappedLive) << "the map does not point at the live order";
    }
  }
  {
    tPlacementJournal journal(run.Home() + "quillon2.journal");
    EXPECT_TRUE(journal.InFlight().empty()) << "placements left in flight";
  }
  // Memory and descriptors: the last sample against the first after the restart.
  ASSERT_GE(samples.size(), 3u);
  std::printf(
      "orders %d: created %d, failed %d, printed %d, cancelled %d, orphans %d (%zu "
      "warnings)\n",
      kOrders, created, failed, printed, killedOrders, orphans,
      Occurrences(log, "an earlier CreateOrder got no answer"));
  for (const tSample& s : samples) std::printf("rss %ld kB, %zu descriptors\n", s.rssKb, s.fds);
  // The new process opens its connections (the cash server, each post endpoint) and grows
  // its heap as it first needs them, which under the faults may take more than its first
  // seconds (seed 909: 9 descriptors 5 s after the restart, 12 from 10 s on to the end). So
  // the last sample is held against the most of the first half after the restart: what
  // the process holds once warm must not grow any more.
  tSample base;
  for (size_t i = 1; i <= samples.size() / 2; ++i) {
    base.fds = std::max(base.fds, samples[i].fds);
    base.rssKb = std::max(base.rssKb, samples[i].rssKb);
  }
  EXPECT_LE(samples.back().fds, base.fds + 2);
  EXPECT_LE(samples.back().rssKb, base.rssKb + 4 * 1024);
  // The run did what it is meant to: faults met every kind of file.
  EXPECT_GT(created, kOrders / 4);
  EXPECT_GT(failed, 0);
  EXPECT_GT(printed, 0);
  EXPECT_GT(killedOrders, 0);
  EXPECT_NE(log.find("resuming"), std::string::npos) << "nothing was resumed";
}

}  // namespace
}  // namespace q2
