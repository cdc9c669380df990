// The status line systemd shows, from the counts of the worker's iterations.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>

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

}  // namespace
}  // namespace q2
