// kill -9 of the real service while the cash server holds back the answer to the one step
// that cannot be repeated, then a restart: the placement is resumed, never repeated.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace q2
