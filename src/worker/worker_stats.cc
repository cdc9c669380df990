/*
 * Keeps the worker's running counts and renders them two ways: StatusText gives a one-line summary
 * for people, and MetricsText gives Prometheus exposition text, which WriteMetricsFile writes
 * through a temporary file and a rename. The iteration calls come in order. IterationStarted
 * clears the per-iteration tally, Order and Command add to it, and IterationEnded moves it into
 * last_ with the waiting-file and post counts. CashServerCall feeds a duration histogram and
 * tracks when the server became unreachable, and both texts read that state.
 */
#include "worker/worker_stats.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/convert.h"
#include "platform/datetime.h"
#include "platform/files.h"

namespace q2 {

namespace {

// Seconds since the Unix epoch with the fraction kept; it stamps the start, the end of the last
// iteration and the last successful call.
double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The default argument reads the clock at each call, so a caller that needs a matching time and
// date passes one reading to both Clock and Today; fields 9, 5, 3 give "09:05:03".
std::string Clock(const tDateTimeFields& f = NowFields()) {
  char text[16];
  snprintf(text, sizeof text, "%02d:%02d:%02d", f.hour, f.minute, f.second);
  return text;
}

// Zero-padded year-month-day; StatusText compares it with the stored outage date to decide whether
// to name the day.
std::string Today(const tDateTimeFields& f = NowFields()) {
  char text[16];
  snprintf(text, sizeof text, "%04d-%02d-%02d", f.year, f.month, f.day);
  return text;
}

// The label is both the key in orders_ and the metric's outcome label; any value not listed, kLeft
// included, gives "left".
const char* OrderLabel(tOrderOutcome o) {
  switch (o) {
    case tOrderOutcome::kValidated:
      return "validated";
    case tOrderOutcome::kCreated:
      return "created";
    case tOrderOutcome::kFailed:
      return "failed";
    default:
      return "left";
  }
}

// As with orders, kLeft and any unlisted value give "left", which Command counts as left for the
// next try.
const char* CommandLabel(tCommandOutcome o) {
  switch (o) {
    case tCommandOutcome::kDone:
      return "done";
    case tCommandOutcome::kFailed:
      return "failed";
    case tCommandOutcome::kDiscarded:
      return "discarded";
    default:
      return "left";
  }
}

// A number as the exposition format writes it: integers without a fraction, others with
// the fewest significant digits (at most 17) that read back as the same double.
std::string Number(double v) {
  char text[40];
  // Whole numbers within ±1e15 print without a fraction, so 3.0 becomes "3"; anything else, such
  // as 0.005, takes the shortest-form branch.
  if (v == static_cast<double>(static_cast<int64_t>(v)) && v > -1e15 && v < 1e15) {
    snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
  } else {
    // The shortest form that reads back as the same double (0.005, not 0.0050000000000000001).
    // Through to_chars and from_chars, which always use ".": the window's toolkit sets the
    // process-wide locale from the environment, where printf would write "0,005".
    auto written = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 15);
    // Reads the 15-digit text back; if it does not give the same double, it is rewritten with 17
    // digits, which always round-trips.
    double back = 0;
    std::from_chars(text, written.ptr, back);
    if (back != v)
      written = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 17);
    return std::string(text, written.ptr);
  }
  return text;
}

// Plural(1, ...) gives "1 order placed" and Plural(2, ...) gives "2 orders placed".
std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One metric family: its help, its type and its samples.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  // Writes only the HELP and TYPE lines; the caller appends the family's samples with Sample right
  // after.
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " " + type + "\n";
}

void Sample(std::string& out, const std::string& name, double value) {
  out += name + " " + Number(value) + "\n";
}

}  // namespace

tWorkerStats::tWorkerStats(std::string version)
    : version_(std::move(version)), startUnix_(UnixNow()) {
  // Every outcome is there from the start, with 0, so that rates and alerts see it.
  for (tOrderOutcome o : {tOrderOutcome::kValidated, tOrderOutcome::kCreated,
                          tOrderOutcome::kFailed, tOrderOutcome::kLeft}) {
    // Only order outcomes are pre-filled; a command's word and outcome pair appears in the metrics
    // only once it has been counted.
    orders_[OrderLabel(o)] = 0;
  }
}

void tWorkerStats::Order(tOrderOutcome outcome) {
  // Validated and created both count as placed in the iteration's summary, failed as failed, and
  // every other outcome as left.
  ++orders_[OrderLabel(outcome)];
  if (outcome == tOrderOutcome::kValidated || outcome == tOrderOutcome::kCreated) {
    ++current_.placed;
  } else if (outcome == tOrderOutcome::kFailed) {
    ++current_.failed;
  } else {
    ++current_.left;
  }
}

void tWorkerStats::Command(const std::string& word, tCommandOutcome outcome) {
  // Words are upper-cased and anything outside the five known commands becomes "unknown", so
  // "fprint" counts as FPRINT and the label set stays bounded.
  std::string label = UpperCaseAscii(word);
  if (label != "FPRINT" && label != "KILL" && label != "DELIVERY" && label != "VDU" &&
      label != "PING") {
    label = "unknown";
  }
  ++commands_[{label, CommandLabel(outcome)}];
  // Both failed and discarded commands count as failed in the summary.
  if (outcome == tCommandOutcome::kDone) {
    ++current_.commands;
  } else if (outcome == tCommandOutcome::kLeft) {
    ++current_.left;
  } else {
    ++current_.failed;
  }
}

void tWorkerStats::CashServerCall(double seconds, bool reached) {
  ++calls_;
  callSeconds_ += seconds;
  size_t i = 0;
  while (i < kCallDurationBuckets.size() && seconds > kCallDurationBuckets[i]) ++i;
  ++buckets_[i];
  // A reached call ends any outage. A failed one records the outage start only on the very first
  // call or right after a success, so a run of failures keeps its earliest time.
  if (reached) {
    lastSuccessUnix_ = UnixNow();
    unreachableSince_.clear();
  } else if (!called_ || reachable_) {
    // One reading of the clock: read twice, a call at midnight got the new day's date with
    // the old day's time.
    const tDateTimeFields now = NowFields();
    unreachableSince_ = Clock(now);
    unreachableDate_ = Today(now);
  }
  called_ = true;
  reachable_ = reached;
}

void tWorkerStats::IterationStarted() { current_ = tIteration(); }

void tWorkerStats::IterationEnded(bool failed, size_t ordersWaiting, size_t commandsWaiting,
                                  const tPostCounts& posts) {
  ++iterations_;
  if (failed) ++failedIterations_;
  // last_ keeps the finished iteration for StatusText while current_ starts empty for the next
  // one.
  last_ = current_;
  current_ = tIteration();
  lastIterationTime_ = Clock();
  lastIterationUnix_ = UnixNow();
  ordersWaiting_ = ordersWaiting;
  commandsWaiting_ = commandsWaiting;
  posts_ = posts;
}

std::string tWorkerStats::StatusText() const {
  std::string text = "idle";
  // The text always starts "idle", e.g. "idle; last iteration 09:05:03: 1 order placed, 2 failed;
  // cash server reachable".
  if (iterations_ > 0) {
    std::string parts;
    auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
    if (last_.placed) add(Plural(last_.placed, "order placed", "orders placed"));
    if (last_.commands) add(Plural(last_.commands, "command done", "commands done"));
    if (last_.failed) add(std::to_string(last_.failed) + " failed");
    if (last_.left) add(std::to_string(last_.left) + " left for the next try");
    if (parts.empty()) parts = "no files";
    text += "; last iteration " + lastIterationTime_ + ": " + parts;
  }
  if (!called_) {
    text += "; cash server not called yet";
  } else if (reachable_) {
    text += "; cash server reachable";
  } else {
    // An outage begun on an earlier day names that day: the time alone would read as today.
    text += "; cash server unreachable since " +
            (unreachableDate_ == Today() ? std::string() : unreachableDate_ + " ") +
            unreachableSince_;
  }
  return text;
}

std::string tWorkerStats::MetricsText() const {
  std::string out;
  Family(out, "quillon2_build_info", "gauge", "The program's version; always 1.");
  // The version is the only label, and the value is always 1.
  out += "quillon2_build_info{version=\"" + version_ + "\"} 1\n";
  Family(out, "quillon2_start_time_seconds", "gauge", "When the worker started, Unix time.");
  Sample(out, "quillon2_start_time_seconds", startUnix_);

  Family(out, "quillon2_iterations_total", "counter", "Iterations of the worker's loop.");
  Sample(out, "quillon2_iterations_total", static_cast<double>(iterations_));
  Family(out, "quillon2_iterations_failed_total", "counter",
         "Iterations that ended with an error (followed by the error pause).");
  Sample(out, "quillon2_iterations_failed_total", static_cast<double>(failedIterations_));
  // The timestamp is left out until an iteration has ended, so no zero timestamp is published.
  if (iterations_ > 0) {
    Family(out, "quillon2_last_iteration_timestamp_seconds", "gauge",
           "When the last iteration ended, Unix time.");
    Sample(out, "quillon2_last_iteration_timestamp_seconds", lastIterationUnix_);
  }

  Family(out, "quillon2_orders_total", "counter",
         "Order files by outcome: validated, created, failed (set aside), left (for the next "
         "try).");
  for (const auto& [outcome, n] : orders_) {
    Sample(out, "quillon2_orders_total{outcome=\"" + outcome + "\"}", static_cast<double>(n));
  }
  Family(out, "quillon2_commands_total", "counter",
         "Command files by command word and outcome: done, failed, discarded (order failed), "
         "left (for the next try).");
  for (const auto& [key, n] : commands_) {
    Sample(out,
           "quillon2_commands_total{command=\"" + key.first + "\",outcome=\"" + key.second + "\"}",
           static_cast<double>(n));
  }

  Family(out, "quillon2_status_posts_sent_total", "counter", "Status posts that arrived.");
  Sample(out, "quillon2_status_posts_sent_total", static_cast<double>(posts_.sent));
  Family(out, "quillon2_status_posts_failed_total", "counter",
         "Tries of status posts that did not arrive.");
  Sample(out, "quillon2_status_posts_failed_total", static_cast<double>(posts_.failed));
  Family(out, "quillon2_status_posts_waiting", "gauge", "Status posts kept in the outbox.");
  Sample(out, "quillon2_status_posts_waiting", static_cast<double>(posts_.waiting));
  Family(out, "quillon2_status_posts_dead", "gauge",
         "Status posts in the dead-letter folder (given up).");
  Sample(out, "quillon2_status_posts_dead", static_cast<double>(posts_.dead));

  Family(out, "quillon2_files_waiting", "gauge",
         "Files in the order and command folders at the end of the last iteration.");
  Sample(out, "quillon2_files_waiting{folder=\"orders\"}", static_cast<double>(ordersWaiting_));
  Sample(out, "quillon2_files_waiting{folder=\"commands\"}", static_cast<double>(commandsWaiting_));

  if (called_) {
    Family(out, "quillon2_cash_server_reachable", "gauge",
           "1 when the last cash-server call reached the server, else 0.");
    // Emitted only after the first call, since before that there is no reading to report.
    Sample(out, "quillon2_cash_server_reachable", reachable_ ? 1 : 0);
  }
  if (lastSuccessUnix_ > 0) {
    Family(out, "quillon2_cash_server_last_success_timestamp_seconds", "gauge",
           "When a cash-server call last reached the server, Unix time.");
    Sample(out, "quillon2_cash_server_last_success_timestamp_seconds", lastSuccessUnix_);
  }
  Family(out, "quillon2_cash_server_call_duration_seconds", "histogram",
         "Durations of the cash-server calls.");
  // Histogram buckets are cumulative: each le bucket counts every call up to its bound.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kCallDurationBuckets.size(); ++i) {
    cumulative += buckets_[i];
    Sample(out,
           "quillon2_cash_server_call_duration_seconds_bucket{le=\"" +
               Number(kCallDurationBuckets[i]) + "\"}",
           static_cast<double>(cumulative));
  }
  // Adding the overflow slot makes the +Inf bucket cover every call, so it equals the count
  // written below.
  cumulative += buckets_.back();
  Sample(out, "quillon2_cash_server_call_duration_seconds_bucket{le=\"+Inf\"}",
         static_cast<double>(cumulative));
  Sample(out, "quillon2_cash_server_call_duration_seconds_sum", callSeconds_);
  Sample(out, "quillon2_cash_server_call_duration_seconds_count", static_cast<double>(calls_));
  return out;
}

void WriteMetricsFile(const std::string& path, const std::string& text) {
  // node_exporter skips the ".tmp" name, and the rename replaces the .prom file in one step, so it
  // never reads a half-written file.
  tWriteBeside how;
  // Beside the file, under a name node_exporter skips (it reads *.prom only).
  how.temp = path + ".tmp";
  // Readable by node_exporter, which runs as another user, whatever the service's umask
  // (0027 under systemd): the counts are no secret.
  how.mode = 0644;
  const tWriteBesideStep failed = WriteBeside(path, text, how);
  // A failed rename names both files; any other step that did not finish is reported as a failed
  // write of the temporary file.
  if (failed == tWriteBesideStep::kRename) {
    throw std::runtime_error("Cannot rename \"" + how.temp + "\" to \"" + path + "\". " +
                             LastErrorText());
  }
  if (failed != tWriteBesideStep::kDone) {
    throw std::runtime_error("Cannot write file \"" + how.temp + "\". " + LastErrorText());
  }
}

}  // namespace q2
