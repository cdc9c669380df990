// The status line systemd shows, from the counts of the worker's iterations.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <thread>

#include "platform/datetime.h"
#include "test_util.h"
#include "worker/worker_stats.h"

namespace q2 {
namespace {

TEST(WorkerStats, StatusLine) {
  tWorkerStats stats("2.1.0.1");
  EXPECT_EQ(stats.StatusText(), "idle; cash server not called yet");

  SetNowForTesting(EncodeDateTime({2026, 12, 10, 12, 1, 5, 0}));
  stats.IterationStarted();
  stats.CashServerCall(0.02, true);
  for (int i = 0; i < 2; ++i) stats.Order(tOrderOutcome::kCreated);
  stats.Order(tOrderOutcome::kValidated);
  stats.Order(tOrderOutcome::kFailed);
  stats.Command("fprint", tCommandOutcome::kDone);
  stats.IterationEnded(false, 0, 0, {});
  EXPECT_EQ(stats.StatusText(),
            "idle; last iteration 12:01:05: 3 orders placed, 1 command done, 1 failed; "
            "cash server reachable");

  // Unreachable since the first call that failed, not the last.
  SetNowForTesting(EncodeDateTime({2026, 12, 10, 12, 2, 0, 0}));
  stats.IterationStarted();
  stats.CashServerCall(30, false);
  stats.Order(tOrderOutcome::kLeft);
  stats.IterationEnded(true, 1, 0, {});
  SetNowForTesting(EncodeDateTime({2026, 12, 10, 12, 3, 0, 0}));
  stats.IterationStarted();
  stats.CashServerCall(30, false);
  stats.Command("KILL", tCommandOutcome::kLeft);
  stats.Order(tOrderOutcome::kLeft);
  stats.IterationEnded(true, 1, 1, {});
  EXPECT_EQ(stats.StatusText(),
            "idle; last iteration 12:03:00: 2 left for the next try; "
            "cash server unreachable since 12:02:00");

  stats.IterationStarted();
  stats.IterationEnded(false, 0, 0, {});
  EXPECT_EQ(stats.StatusText(),
            "idle; last iteration 12:03:00: no files; cash server unreachable since 12:02:00");
  SetNowForTesting(0);

  // Command words outside the known ones are one label, not one per file.
  stats.Command("<script>", tCommandOutcome::kFailed);
  EXPECT_NE(stats.MetricsText().find(
                "quillon2_commands_total{command=\"unknown\",outcome=\"failed\"} 1\n"),
            std::string::npos);
}

// An outage that outlasts the day says on which day it began: "since 12:02:00" three days
// later reads as a few hours ago.
TEST(WorkerStats, AnOutageFromAnEarlierDayNamesItsDate) {
  tWorkerStats stats("2.1.0.1");
  SetNowForTesting(EncodeDateTime({2026, 12, 10, 12, 2, 0, 0}));
  stats.CashServerCall(30, false);
  stats.IterationEnded(true, 0, 0, {});
  EXPECT_EQ(stats.StatusText(),
            "idle; last iteration 12:02:00: no files; cash server unreachable since 12:02:00");
  SetNowForTesting(EncodeDateTime({2026, 12, 13, 9, 0, 0, 0}));
  stats.CashServerCall(30, false);
  stats.IterationEnded(true, 0, 0, {});
  EXPECT_EQ(stats.StatusText(), "idle; last iteration 09:00:00: no files; "
                                "cash server unreachable since 2026-12-10 12:02:00");
  SetNowForTesting(0);
}

// The window's toolkit sets the process-wide locale from the environment, and its test run
// writes the metrics file too: under a locale with a decimal comma the file must still hold
// "0.005", or the exporter refuses the whole file.
TEST(WorkerStats, MetricsKeepTheDecimalPointUnderALocaleWithAComma) {
  const std::string why = q2test::MakeLocale("ru_RU", "UTF-8", "ru_RU.UTF-8", "ru_RU.utf8");
  if (!why.empty()) GTEST_SKIP() << "no ru_RU locale: " << why;
  struct tRestore {
    ~tRestore() { setlocale(LC_ALL, "C"); }
  } restore;
  ASSERT_NE(setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr);

  tWorkerStats stats("2.1.0.1");
  stats.CashServerCall(0.25, true);
  const std::string text = stats.MetricsText();
  EXPECT_NE(text.find("quillon2_cash_server_call_duration_seconds_bucket{le=\"0.005\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("quillon2_cash_server_call_duration_seconds_sum 0.25\n"), std::string::npos);
  for (size_t at = text.find(','); at != std::string::npos; at = text.find(',', at + 1)) {
    EXPECT_FALSE(at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1])))
        << "a decimal comma in: " << text.substr(text.rfind('\n', at) + 1, 80);
  }
}

// The time and the date of an outage's start are one reading of the clock: read apart, a
// first failed call at midnight was dated the next day with the old day's 23:59:59 (or the
// old day with 00:00:00), a day off. The clock flips across midnight while calls are made.
TEST(WorkerStats, AnOutageBegunAtMidnightHasTheTimeOfItsOwnDay) {
  const double before = EncodeDateTime({2026, 12, 10, 23, 59, 59, 0});
  const double after = EncodeDateTime({2026, 12, 11, 0, 0, 0, 0});
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) {
      SetNowForTesting(before);
      SetNowForTesting(after);
    }
  });
  std::string wrong;
  for (int i = 0; i < 20000 && wrong.empty(); ++i) {
    tWorkerStats stats("2.1.0.1");
    stats.CashServerCall(1, false);
    const std::string text = stats.StatusText();
    // A consistent start reads "since 23:59:59", "since 2026-12-10 23:59:59",
    // "since 00:00:00" or "since 2026-12-11 00:00:00", by the day the line is made.
    if (text.find("since 2026-12-11 23:59:59") != std::string::npos ||
        text.find("since 2026-12-10 00:00:00") != std::string::npos) {
      wrong = text;
    }
  }
  stop.store(true);
  flipper.join();
  SetNowForTesting(0);
  EXPECT_EQ(wrong, "");
}

}  // namespace
}  // namespace q2
