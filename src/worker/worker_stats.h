// What the worker has done since it started, for the people who run it: the one-line
// status that systemd shows ("systemctl status") and the metrics file for Prometheus
// (settings key MetricsFile, read by node_exporter's textfile collector).
//
// The worker counts each outcome where it happens (one call per outcome) and ends every
// iteration with IterationEnded, which gives the status line and, when a metrics file is
// set, rewrites it. Worker thread only, except the cash-server observer, which the worker's
// own calls invoke.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace q2 {

enum class tOrderOutcome { kValidated, kCreated, kFailed, kLeft };
// kLeft: the file stays for the next iteration (the cash server could not be reached, no
// waiter, the order of a command not there yet). kDiscarded: a command for a failed order.
enum class tCommandOutcome { kDone, kFailed, kDiscarded, kLeft };

// The status posts as the outbox counts them.
struct tPostCounts {
  uint64_t sent = 0, failed = 0;  // since the start: posts that arrived, tries that failed
  uint64_t waiting = 0;           // kept in the outbox now
  uint64_t dead = 0;              // in the dead-letter folder now
};

// Upper bounds of the call-duration histogram's buckets, in seconds (+Inf follows).
inline constexpr std::array<double, 12> kCallDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                0.5,   1,    2.5,   5,    10,  30};

class tWorkerStats final {
 public:
  // `version` is the program's version text; the start time is now.
  explicit tWorkerStats(std::string version);

  void Order(tOrderOutcome outcome);
  // `word` as the command file says it; words other than FPRINT, KILL, DELIVERY, VDU and
  // PING count as "unknown".
  void Command(const std::string& word, tCommandOutcome outcome);
  // One cash-server call: its duration, and whether the server was reached (an error
  // answer counts as reached).
  void CashServerCall(double seconds, bool reached);
  void IterationStarted();
  // The end of an iteration: whether it failed, the files left waiting in the order and
  // command folders, the posts.
  void IterationEnded(bool failed, size_t ordersWaiting, size_t commandsWaiting,
                      const tPostCounts& posts);

  // "idle; last iteration 12:01:05: 3 orders placed, 1 failed; cash server reachable", or
  // "... cash server unreachable since 11:58:20" (local times).
  std::string StatusText() const;
  // The Prometheus text exposition format (version 0.0.4) of everything counted.
  std::string MetricsText() const;

 private:
  struct tIteration {
    uint64_t placed = 0, commands = 0, failed = 0, left = 0;
  };
  std::string version_;
  double startUnix_ = 0;
  uint64_t iterations_ = 0, failedIterations_ = 0;
  std::map<std::string, uint64_t> orders_;                            // by outcome
  std::map<std::pair<std::string, std::string>, uint64_t> commands_;  // by word, outcome
  tIteration current_, last_;
  std::string lastIterationTime_;  // HH:MM:SS
  double lastIterationUnix_ = 0;
  // The cash server: unknown until the first call.
  bool called_ = false, reachable_ = false;
  std::string unreachableSince_;  // HH:MM:SS
  std::string unreachableDate_;   // YYYY-MM-DD of unreachableSince_
  double lastSuccessUnix_ = 0;
  std::array<uint64_t, kCallDurationBuckets.size() + 1> buckets_{};  // the last is +Inf
  double callSeconds_ = 0;
  uint64_t calls_ = 0;
  size_t ordersWaiting_ = 0, commandsWaiting_ = 0;
  tPostCounts posts_;
};

// Writes `text` to `path` atomically: into a temporary file beside it, then renamed over,
// so that a reader (node_exporter) sees the old file or the new one, never a part. Throws
// std::runtime_error with the system's message.
void WriteMetricsFile(const std::string& path, const std::string& text);

}  // namespace q2
