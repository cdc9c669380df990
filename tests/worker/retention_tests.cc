// Retention without a worker: the guard against folders that hold waiting files, and once
// a day.
#include <gtest/gtest.h>

#include <algorithm>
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
    for (const char* f : {"orders/", "commands/", "old_orders/", "unpaid/", "dead/", "LOGS/"}) {
      ForceFolders(home_ + f);
    }
  }
  void Old(const std::string& path) {
    WriteFileBytes(home_ + path, "x");
    std::filesystem::last_write_time(
        home_ + path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 10));
  }
  // 10 days from now: a file's status-change time (when it came into its folder) cannot be
  // set back, so old files are seen from ahead.
  static std::filesystem::file_time_type Later() {
    return std::filesystem::file_time_type::clock::now() + std::chrono::hours(24 * 10);
  }
  // The EQ folder set to `eq`; the order and command folders are protected.
  tRetentionPlan Plan(const std::string& eq) {
    return MakeRetentionPlan(home_ + "LOGS/", home_ + "old_orders/", home_ + "unpaid/",
                             home_ + "dead/", eq, {home_ + "orders/", home_ + "commands/"},
                             {home_ + "orders/", home_ + "commands/"});
  }
  q2test::TempDir dir_;
  std::string home_;
};

TEST_F(RetentionTest, AFolderThatHoldsWaitingFilesIsNeverCleaned) {
  Old("orders/1.xml");
  Old("old_orders/2.xml");
  // The EQ folder misconfigured as the order folder, spelt differently.
  std::vector<tRetentionCount> counts =
      DeleteOldFiles(Plan(home_ + "./orders/"), 5, Later());
  EXPECT_TRUE(FileExists(home_ + "orders/1.xml"));
  EXPECT_FALSE(FileExists(home_ + "old_orders/2.xml"));
  EXPECT_EQ(RetentionLogLine(5, counts),
            "thrd: KeepDays=5: deleted 0 daily logs, 1 old orders, 0 unpaid copies, 0 dead posts, "
            "0 EQ files, 0 order dumps, 0 temporary files");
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
                  ": deleted 0 daily logs, 0 old orders, 0 unpaid copies, 0 dead posts, 0 order "
                  "dumps, 0 temporary files");
  }
}

// A file's age runs from when it came into its folder: an order the front end wrote (or
// copied with its times) long ago and moved in just now must stay its full count of days,
// or a command for it would wait for ever. A link is never followed nor removed.
TEST_F(RetentionTest, AgeRunsFromTheMoveIntoTheFolder) {
  WriteFileBytes(home_ + "orders/7.xml", "x");
  std::filesystem::last_write_time(
      home_ + "orders/7.xml",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  ASSERT_TRUE(MoveFile(home_ + "orders/7.xml", home_ + "old_orders/7.xml"));
  Old("unpaid/8.xml");
  std::filesystem::create_symlink(home_ + "unpaid/8.xml", home_ + "old_orders/9.xml");
  const auto now = std::filesystem::file_time_type::clock::now();
  DeleteOldFiles(Plan("/"), 10, now + std::chrono::hours(24 * 9));
  EXPECT_TRUE(FileExists(home_ + "old_orders/7.xml"));
  DeleteOldFiles(Plan("/"), 10, now + std::chrono::hours(24 * 11));
  EXPECT_FALSE(FileExists(home_ + "old_orders/7.xml"));
  EXPECT_FALSE(FileExists(home_ + "unpaid/8.xml"));
  EXPECT_TRUE(std::filesystem::is_symlink(home_ + "old_orders/9.xml"));
}

// What is left behind goes too: the per-order answer dumps in the log folder, and the
// temporary files of a download or a declaration rewrite cut short, even in the folders
// that are otherwise never cleaned. The files beside them stay.
TEST_F(RetentionTest, DumpsAndTemporaryFilesLeftBehindGo) {
  const std::vector<std::pair<std::string, bool>> files = {
      {"LOGS/{6F9619FF-8B86-D011-B42D-00C04FC964FF}_order_response.xml", true},
      {"orders/.q2ftp-0123456789abcdef.part", true},
      {"orders/.q2decl-5.xml.part", true},
      {"commands/.q2ftp-fedcba9876543210.part", true},
      {"commands/.q2decl-6.xml.part", true},
      {"orders/5.xml", false},
      {"orders/5.part", false},
      {"commands/6.xml", false},
      {"LOGS/zoltquery_response.xml", false},
      {"LOGS/QUILLON2_RESULT.TXT", false},
  };
  for (const auto& [path, gone] : files) Old(path);
  const std::vector<tRetentionCount> counts = DeleteOldFiles(Plan("/"), 5, Later());
  for (const auto& [path, gone] : files) EXPECT_EQ(FileExists(home_ + path), !gone) << path;
  EXPECT_EQ(RetentionLogLine(5, counts),
            "thrd: KeepDays=5: deleted 0 daily logs, 0 old orders, 0 unpaid copies, 0 dead posts, "
            "1 order dumps, 4 temporary files");
}

// A handled order stays while the map may still be asked for it (FPRINT or KILL within its
// 8 days), whatever smaller count of days is set; the other records go after the count.
TEST_F(RetentionTest, HandledOrdersStayAsLongAsTheMapKeepsThem) {
  const auto now = std::filesystem::file_time_type::clock::now();
  Old("old_orders/1.xml");
  Old("unpaid/1.xml");
  DeleteOldFiles(Plan("/"), 3, now + std::chrono::hours(24 * 7));
  EXPECT_TRUE(FileExists(home_ + "old_orders/1.xml"));
  EXPECT_FALSE(FileExists(home_ + "unpaid/1.xml"));
  DeleteOldFiles(Plan("/"), 3, now + std::chrono::hours(24 * 8 + 1));
  EXPECT_FALSE(FileExists(home_ + "old_orders/1.xml"));
  // The unpaid folder may be the old-orders folder: its copies are the handled orders then.
  Old("old_orders/2.xml");
  DeleteOldFiles(MakeRetentionPlan(home_ + "LOGS/", home_ + "old_orders/", home_ + "old_orders/",
                                   home_ + "dead/", "/", {}, {}),
                 3, now + std::chrono::hours(24 * 7));
  EXPECT_TRUE(FileExists(home_ + "old_orders/2.xml"));
}

TEST_F(RetentionTest, OnceADayAndNeverWithZeroDays) {
  tRetentionPlan plan = Plan("/");  // no EQ folder: no EQ target
  ASSERT_TRUE(std::none_of(plan.targets.begin(), plan.targets.end(),
                           [](const tRetentionTarget& t) { return t.what == "EQ files"; }));
  tRetention retention;
  // A file just written is 10 days old when seen 10 days ahead.
  tRetention::ShiftClockForTesting(std::chrono::hours(24 * 10));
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
  tRetention::ShiftClockForTesting(std::chrono::seconds(0));
}

}  // namespace
}  // namespace q2
