/*
 * Runs one-shot timers on a thread that the constructor starts. CreateTimer stores an absolute
 * steady-clock deadline in nanoseconds under the mutex and wakes the thread. The thread repeatedly
 * finds the earliest deadline, then either sets its event and drops the timer, or sleeps until
 * that deadline or the next change. The destructor sets stop_ and clears the map under the lock
 * before joining.
 */
#include "platform/timer_queue.h"

#include <algorithm>
#include <chrono>

namespace q2 {

namespace {
int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// thread_ is the last member, so the thread starts only after mutex_, cond_ and timers_ exist.
tTimerQueue::tTimerQueue() : thread_([this] { Run(); }) {}

tTimerQueue::~tTimerQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    timers_.clear();
  }
  cond_.notify_all();
  thread_.join();
}

tTimerQueue::tTimerHandle tTimerQueue::CreateTimer(int64_t dueMs, tEvent* event) {
  std::lock_guard<std::mutex> lock(mutex_);
  tTimerHandle handle = next_++;
  // At most about a century, so that the due time in nanoseconds cannot overflow.
  constexpr int64_t kLongestMs = int64_t{100} * 366 * 24 * 3600 * 1000;
  timers_[handle] =
      tTimer{MonotonicNs() + std::clamp<int64_t>(dueMs, 0, kLongestMs) * 1000000, event};
  cond_.notify_all();
  return handle;
}

void tTimerQueue::DeleteTimer(tTimerHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.erase(handle);
}

size_t tTimerQueue::PendingTimers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_.size();
}

void tTimerQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (timers_.empty()) {
      cond_.wait(lock);
      continue;
    }
    auto earliest = timers_.begin();
    // The map is ordered by handle, not by due time, so the earliest timer is found by a full
    // scan.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.dueNs < earliest->second.dueNs) earliest = it;
    }
    int64_t now = MonotonicNs();
    if (earliest->second.dueNs <= now) {
      tEvent* event = earliest->second.event;
      timers_.erase(earliest);
      // Setting an event takes only the event's own lock; safe under ours.
      if (event) event->Set();
      continue;
    }
    // A CreateTimer or the destructor wakes this wait early, and the loop then rescans.
    cond_.wait_for(lock, std::chrono::nanoseconds(earliest->second.dueNs - now));
  }
}

}  // namespace q2
