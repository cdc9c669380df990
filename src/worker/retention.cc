#include "worker/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "cashserver/map_list.h"
#include "core/log.h"
#include "platform/files.h"

namespace q2 {

namespace {
std::atomic<int64_t> gClockShiftSeconds{0};
}  // namespace

void tRetention::ShiftClockForTesting(std::chrono::seconds ahead) {
  gClockShiftSeconds.store(ahead.count());
}

tRetentionPlan MakeRetentionPlan(const std::string& logFolder, const std::string& oldOrderDir,
                                 const std::string& unpaidDir, const std::string& deadFolder,
                                 const std::string& eqFolder,
                                 const std::vector<std::string>& protectedFolders,
                                 const std::vector<std::string>& workFolders) {
  tRetentionPlan plan;
  plan.targets.push_back({"daily logs", logFolder, "QUILLON2_*.LOG"});
  // A command for an order found in the map waits for ever once the order's file is gone.
  plan.targets.push_back({"old orders", oldOrderDir, "*.xml", false, kMapKeepDays});
  // An unpaid folder that is the old-orders folder holds the handled orders themselves.
  plan.targets.push_back({"unpaid copies", unpaidDir, "*.xml", false,
                          SameFolder(unpaidDir, oldOrderDir) ? kMapKeepDays : 0});
  plan.targets.push_back({"dead posts", deadFolder, "*"});
  if (!eqFolder.empty() && eqFolder != "/") plan.targets.push_back({"EQ files", eqFolder, "*.xml"});
  // The answer of an order that could not be paid, saved once per order from LogLevel 2;
  // the other dumps there have fixed names and are replaced by the next.
  plan.targets.push_back({"order dumps", logFolder, "*_order_response.xml"});
  // Left by a crash in the middle of an FTP download or of putting the UTF-8 declaration
  // into an order: hidden names no listing of the worker takes.
  for (const std::string& folder : workFolders) {
    for (const char* name : {".q2ftp-*.part", ".q2decl-*.part"}) {
      plan.targets.push_back({"temporary files", folder, name, true});
    }
  }
  plan.protectedFolders = protectedFolders;
  return plan;
}

std::vector<tRetentionCount> DeleteOldFiles(const tRetentionPlan& plan, int32_t days,
                                            std::filesystem::file_time_type now) {
  std::vector<tRetentionCount> counts;
  // In whole seconds: a count of days far beyond any file's age (99999 to keep all) made the
  // limit in the clock's nanoseconds wrap round into the future, and every file looked old.
  using std::chrono::floor;
  using std::chrono::seconds;
  // Seconds since 1970, as the file times are.
  const int64_t nowSeconds =
      floor<seconds>(std::chrono::file_clock::to_sys(now).time_since_epoch()).count();
  for (const tRetentionTarget& target : plan.targets) {
    const int64_t limit =
        nowSeconds - static_cast<int64_t>(std::max(days, target.leastDays)) * 86400;
    // Targets of one kind (the temporary files of several folders) share one count.
    auto found = std::find_if(counts.begin(), counts.end(), [&target](const tRetentionCount& c) {
      return c.what == target.what;
    });
    if (found == counts.end()) found = counts.insert(counts.end(), {target.what, 0, 0});
    tRetentionCount& count = *found;
    bool guarded = false;
    for (const std::string& keep : plan.protectedFolders) {
      if (!target.temporary && !keep.empty() && SameFolder(target.folder, keep)) guarded = true;
    }
    if (guarded) {
      TryWriteLog("thrd: KeepDays: " + target.what + " are not deleted from \"" + target.folder +
                      "\", which holds files that wait",
                  kLogWarning, 0);
      continue;
    }
    for (const std::string& name : ListDirectory(target.folder, target.nameTemplate)) {
      const std::string path = target.folder + name;
      // A file's age runs from the later of its modification and its last status change:
      // moving a file into a folder (a rename) changes the latter, so an order written or
      // copied with its times long before it was handled still stays its full count of
      // days in the old-orders folder. Links are not followed.
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const int64_t written = std::max<int64_t>(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
      if (written >= limit) continue;
      if (DeleteFile(path)) {
        ++count.deleted;
      } else {
        ++count.failed;
        TryWriteLog("thrd: KeepDays: can't delete \"" + path + "\": " + LastErrorText(),
                    kLogWarning, 0);
      }
    }
  }
  return counts;
}

std::string RetentionLogLine(int32_t days, const std::vector<tRetentionCount>& counts) {
  std::string line = "thrd: KeepDays=" + std::to_string(days) + ": deleted ";
  size_t failed = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) line += ", ";
    line += std::to_string(counts[i].deleted) + " " + counts[i].what;
    failed += counts[i].failed;
  }
  if (failed > 0) line += "; " + std::to_string(failed) + " could not be deleted";
  return line;
}

bool tRetention::RunIfDue(int32_t days, int64_t dayNumber, const tRetentionPlan& plan) {
  if (days <= 0 || dayNumber == lastDay_) return false;
  lastDay_ = dayNumber;
  std::vector<tRetentionCount> counts =
      DeleteOldFiles(plan, days,
                     std::filesystem::file_time_type::clock::now() +
                         std::chrono::seconds(gClockShiftSeconds.load()));
  size_t failed = 0;
  for (const tRetentionCount& c : counts) failed += c.failed;
  TryWriteLog(RetentionLogLine(days, counts), failed > 0 ? kLogWarning : kLogNote, 0);
  return true;
}

}  // namespace q2
