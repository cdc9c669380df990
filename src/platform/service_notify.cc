/*
 * Reads systemd's notify and watchdog settings from the environment once, into a lazily built
 * static, and turns them into sd_notify datagrams. Keep-alives from any number of threads are
 * throttled through one shared atomic timestamp, so at most one goes out per quarter of the
 * watchdog period. Once BeginStopExtension sets the shared stopping flag, every later keep-alive
 * also asks for one more period. Status texts go out only when they change, compared under a
 * mutex. Without libsystemd the cached settings stay zero, so the watchdog and status calls return
 * early.
 */
#include "platform/service_notify.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#ifdef Q2_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace q2 {

namespace {

struct tWatchdog {
  int intervalMs = 0;
  bool notify = false;  // a notify socket is there
};

const tWatchdog& Watchdog() {
  // A static initialised by a lambda: the environment is read at the first call from any thread,
  // and later changes to it are not seen.
  static const tWatchdog watchdog = [] {
    tWatchdog w;
#ifdef Q2_HAVE_LIBSYSTEMD
    const char* socket = getenv("NOTIFY_SOCKET");
    // An empty NOTIFY_SOCKET counts as no socket.
    w.notify = socket && *socket;
    uint64_t usec = 0;
    // Also checks WATCHDOG_PID: a watchdog meant for another process is not ours.
    if (w.notify && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
      // Rounds down to milliseconds and keeps an enabled watchdog from reading as off: 500 µs
      // gives 0 ms, which is raised to 1. A very long period is capped to fit the int.
      uint64_t ms = usec / 1000;
      if (ms == 0) ms = 1;
      if (ms > INT32_MAX) ms = INT32_MAX;
      w.intervalMs = static_cast<int>(ms);
    }
#endif
    return w;
  }();
  return watchdog;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// INT64_MIN means no keep-alive has been sent yet, so the first call after start sends one.
std::atomic<int64_t> gLastKeepAliveMs{INT64_MIN};
std::atomic<bool> gStopping{false};

// Layout: "EXTEND_TIMEOUT_USEC=" + the watchdog's period in microseconds.
std::string StopExtension() {
  // Widened before multiplying, so even a capped INT32_MAX interval cannot overflow; an interval
  // of 20000 ms gives "EXTEND_TIMEOUT_USEC=20000000".
  return "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<int64_t>(WatchdogIntervalMs()) * 1000);
}

void Send(const std::string& message) {
#ifdef Q2_HAVE_LIBSYSTEMD
  sd_notify(0, message.c_str());
#else
  (void)message;
#endif
}

}  // namespace

int WatchdogIntervalMs() { return Watchdog().intervalMs; }

int WatchdogSliceMs() {
  int interval = WatchdogIntervalMs();
  if (interval <= 0) return 0;
  // A quarter of the period, at least 1: 30000 ms gives 7500, and 3 ms gives 0, which is raised to
  // 1.
  return interval / 4 > 0 ? interval / 4 : 1;
}

void WatchdogKeepAlive() {
  int slice = WatchdogSliceMs();
  if (slice <= 0) return;
  int64_t now = NowMs();
  int64_t last = gLastKeepAliveMs.load();
  // With a slice of 7500 ms, a call 5000 ms after the last keep-alive sends nothing.
  if (last != INT64_MIN && now - last < slice) return;
  // One thread wins the slice; the others see the new time and send nothing.
  if (!gLastKeepAliveMs.compare_exchange_strong(last, now)) return;
  // While stopping, the keep-alive and the extension go as two lines of one datagram.
  Send(gStopping.load() ? "WATCHDOG=1\n" + StopExtension() : std::string("WATCHDOG=1"));
}

std::string BeginStopExtension() {
  if (WatchdogIntervalMs() <= 0) return std::string();
  // Set before the first extension is returned, so every keep-alive from here on carries one.
  gStopping.store(true);
  return StopExtension();
}

void NotifyStatus(const std::string& text) {
  if (!Watchdog().notify) return;
  static std::mutex mutex;
  static std::string last;
  std::string line = text;
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Compared after line breaks are replaced and under the lock, so two threads with the same text
  // send it once.
  if (line == last) return;
  last = line;
  Send("STATUS=" + line);
}

bool StderrIsJournal() {
  const char* stream = getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  struct stat st;
  if (fstat(2, &st) != 0) return false;
  // Layout: "<device>:<inode>", both decimal.
  std::string expected =
      std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" + std::to_string(st.st_ino);
  // Matches only the exact text: device 2049 and inode 12345 must appear as "2049:12345".
  return expected == stream;
}

}  // namespace q2
