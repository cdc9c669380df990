// Retention without a worker: the guard against folders that hold waiting files, and once
// a day.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>

#include "core/log.h"
#include "platform/files.h"
#include "test_util.h"
#include "worker/retention.h"

namespace q2 {
namespace {

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    SetLogSettings(home_ + "LOGS/", 0);
    for (const char* f : {"orders/", "old_orders/", "unpaid/", "dead/", "LOGS/"}) {
      ForceFolders(home_ + f);
    }
  }
  void Old(const std::string& path) {
    WriteFileBytes(home_ + path, "x");
    std::filesystem::last_write_time(
        home_ + path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 10));
  }
  // The EQ folder set to `eq`; the order folder is protected.
  tRetentionPlan Plan(const std::string& eq) {
    return MakeRetentionPlan(home_ + "LOGS/", home_ + "old_orders/", home_ + "unpaid/",
                             home_ + "dead/", eq, {home_ + "orders/"});
  }
  q2test::TempDir dir_;
  std::string home_;
};

TEST_F(RetentionTest, AFolderThatHoldsWaitingFilesIsNeverCleaned) {
  Old("orders/1.xml");
  Old("old_orders/2.xml");
  // The EQ folder misconfigured as the order folder, spelt differently.
  std::vector<tRetentionCount> counts =
      DeleteOldFiles(Plan(home_ + "./orders/"), 5, std::filesystem::file_time_type::clock::now());
  EXPECT_TRUE(FileExists(home_ + "orders/1.xml"));
  EXPECT_FALSE(FileExists(home_ + "old_orders/2.xml"));
  EXPECT_EQ(RetentionLogLine(5, counts),
            "thrd: KeepDays=5: deleted 0 daily logs, 1 old orders, 0 unpaid copies, 0 dead posts, "
            "0 EQ files");
}

// A count of days far beyond any file's age ("keep for ever", 99999) deletes nothing: the
// limit must not wrap round into the future and make every file old.
TEST_F(RetentionTest, AHugeCountOfDaysDeletesNothing) {
  Old("old_orders/1.xml");
  WriteFileBytes(home_ + "unpaid/2.xml", "x");  // written now
  for (int32_t days : {53000, 99999, 1000000, INT32_MAX}) {
    std::vector<tRetentionCount> counts =
        DeleteOldFiles(Plan("/"), days, std::filesystem::file_time_type::clock::now());
    EXPECT_TRUE(FileExists(home_ + "old_orders/1.xml")) << days;
    EXPECT_TRUE(FileExists(home_ + "unpaid/2.xml")) << days;
    EXPECT_EQ(RetentionLogLine(days, counts),
              "thrd: KeepDays=" + std::to_string(days) +
                  ": deleted 0 daily logs, 0 old orders, 0 unpaid copies, 0 dead posts");
  }
}

TEST_F(RetentionTest, OnceADayAndNeverWithZeroDays) {
  tRetentionPlan plan = Plan("/");  // no EQ folder: no EQ target
  ASSERT_EQ(plan.targets.size(), 4u);
  tRetention retention;
  Old("unpaid/1.xml");
  EXPECT_FALSE(retention.RunIfDue(0, 100, plan));
  EXPECT_TRUE(FileExists(home_ + "unpaid/1.xml"));
  EXPECT_TRUE(retention.RunIfDue(5, 100, plan));
  EXPECT_FALSE(FileExists(home_ + "unpaid/1.xml"));
  Old("unpaid/2.xml");
  EXPECT_FALSE(retention.RunIfDue(5, 100, plan));  // the same day
  EXPECT_TRUE(FileExists(home_ + "unpaid/2.xml"));
  EXPECT_TRUE(retention.RunIfDue(5, 101, plan));
  EXPECT_FALSE(FileExists(home_ + "unpaid/2.xml"));
}

}  // namespace
}  // namespace q2
