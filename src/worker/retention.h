// Retention (settings key KeepDays): with N > 0, once a day the worker deletes the files
// that only record the past once they are older than N days: the daily logs, the handled
// orders in the old-orders folder, the copies of unpaid orders, the dead-letter posts, the
// EQ files, the per-order answer dumps in the log folder and the temporary files a crash
// left in the order and command folders. Never the order map, the outbox, the files of the
// order or command folders or the failed folders: what lies there waits for the program or
// for a person. A folder that coincides with one of those (a misconfigured EQDir, say) is
// skipped with a warning.
//
// A handled order stays at least as long as the order map may be asked for it (FPRINT and
// KILL look its file up), even with a smaller N.
//
// A file's age runs from the later of its modification and its last status change (the
// move into its folder); only regular files directly in a folder are deleted (no
// subfolders, no links). Worker thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace q2 {

struct tRetentionTarget {
  std::string what;          // for the log line: "daily logs", "old orders", ...
  std::string folder;        // ends in "/"
  std::string nameTemplate;  // "*.xml", "QUILLON2_*.LOG", "*" (letter case ignored)
  // Names only this program gives its temporary files: looked for in a protected folder too.
  bool temporary = false;
  // Kept at least this many days whatever the count of days set.
  int32_t leastDays = 0;
};

struct tRetentionCount {
  std::string what;
  size_t deleted = 0;
  size_t failed = 0;  // files old enough that could not be deleted (each logged)
};

// The targets and the protected folders of a worker's settings. `logFolder` is the log
// folder, `deadFolder` the dead-letter folder of the status posts, `eqFolder` the EQ folder
// ("/" alone when none is configured: then there is no EQ target), `workFolders` the order
// and command folders, where a download or a rewrite cut short leaves its temporary file.
struct tRetentionPlan {
  std::vector<tRetentionTarget> targets;
  std::vector<std::string> protectedFolders;
};
tRetentionPlan MakeRetentionPlan(const std::string& logFolder, const std::string& oldOrderDir,
                                 const std::string& unpaidDir, const std::string& deadFolder,
                                 const std::string& eqFolder,
                                 const std::vector<std::string>& protectedFolders,
                                 const std::vector<std::string>& workFolders);

// Deletes, in every target that is not a protected folder (temporary files are looked for
// in those too), the matching regular files last modified, and last moved, more than
// `days` × 24 h (at least the target's leastDays) before `now`. Never throws; a file that
// cannot be deleted is logged as a warning and counted as failed.
std::vector<tRetentionCount> DeleteOldFiles(const tRetentionPlan& plan, int32_t days,
                                            std::filesystem::file_time_type now);

// "thrd: KeepDays=30: deleted 2 daily logs, 5 old orders, 0 unpaid copies, 0 dead posts,
// 3 EQ files, 0 order dumps, 1 temporary files" (and "; 1 could not be deleted" when some
// failed).
std::string RetentionLogLine(int32_t days, const std::vector<tRetentionCount>& counts);

// Runs the retention at most once per calendar day: the first call of a day (dayNumber is
// the local date as a whole day count) with days > 0 deletes and logs one line; later calls
// of the same day, and every call with days <= 0, do nothing. True when it ran.
class tRetention final {
 public:
  // For tests: RunIfDue looks at the files from this far ahead of the clock (0: the clock),
  // as a file's status-change time cannot be set back.
  static void ShiftClockForTesting(std::chrono::seconds ahead);

  bool RunIfDue(int32_t days, int64_t dayNumber, const tRetentionPlan& plan);

 private:
  int64_t lastDay_ = INT64_MIN;
};

}  // namespace q2
