#include "worker/vdu_thread.h"

#include <stdexcept>

#include "core/log.h"
#include "platform/files.h"
#include "platform/service_notify.h"

namespace q2 {

bool tStringLister::PopulateFileList(const std::string& folder, const std::string& nameTemplate) {
  SetLastErrorCode(0);
  names_ = ListDirectory(folder, nameTemplate);
  rec_ = 0;
  return !(names_.empty() && LastErrorCode() != 0);
}

void TVDUThread::ListFolder(tStringLister& list, const std::string& folder, tIterationState& it) {
  if (!list.PopulateFileList(folder, "*.xml")) {
    TryWriteLog("thrd: can't list the folder \"" + folder + "\": " + LastErrorText(), kLogError, 0);
    it.error = true;
  }
}

TVDUThread::TVDUThread() : hQueue_(std::make_unique<tTimerQueue>()) {}

TVDUThread::~TVDUThread() {
  Stop();
  if (hTimer_) hQueue_->DeleteTimer(hTimer_);
  hQueue_.reset();
}

void TVDUThread::Signal() {
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!thread_.joinable() && !finished_.load() && !Terminated()) {
      thread_ = std::thread([this] { Execute(); });
    }
  }
  hWait_.Set();
}

void TVDUThread::WaitFor() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (thread_.joinable()) thread_.join();
}

void TVDUThread::Stop() {
  RequestTerminate();
  Signal();
  WaitFor();
}

std::string TVDUThread::FatalError() const {
  std::lock_guard<std::mutex> lock(fatalMutex_);
  return fatal_;
}

void TVDUThread::Execute() {
  try {
    WriteLog("thrd: launched", kLogNote, 0);
    struct tResources {
      TVDUThread* self;
      ~tResources() { self->CloseResources(); }
    };
    OpenResources();
    tResources resources{this};
    if (watchFolders_) {
      try {
        watcher_ = tFolderWatcher::Create({orderDir_, cmdDir_}, &hWait_);
      } catch (const std::exception& e) {
        WriteLog(std::string("thrd: ") + e.what() + "; the folders are polled only", kLogWarning,
                 0);
      }
    }
    WaitForWakeUp();
    Iterate();
    watcher_.reset();
  } catch (const std::exception& e) {
    // Outside both guards (for example the order map held by another process): the worker
    // cannot go on, and it must not sit idle either. Say so and let the host decide.
    {
      std::lock_guard<std::mutex> lock(fatalMutex_);
      fatal_ = e.what();
    }
    try {
      WriteLog(std::string("thrd: ") + e.what(), kLogError, 0);
    } catch (const std::exception&) {
    }
    finished_.store(true);
    if (onFatal_) onFatal_(e.what());
    return;
  }
  try {
    WriteLog("thrd: terminated", kLogNote, 0);
  } catch (const std::exception&) {
  }
  finished_.store(true);
}

void TVDUThread::WaitForWakeUp() {
  WatchdogKeepAlive();
  int sliceMs = WatchdogSliceMs();
  if (sliceMs <= 0) {
    hWait_.Wait();
    return;
  }
  // Under a watchdog a pause longer than its period must still say that the worker lives.
  while (!hWait_.WaitFor(sliceMs)) WatchdogKeepAlive();
  WatchdogKeepAlive();
}

void TVDUThread::MarkIterationFailed(const std::string& message, tIterationState& it) {
  TryWriteLog("thrd: " + message, kLogError, 0);
  try {
    WriteResult(false, "THREAD_ERROR");
  } catch (const std::exception& e) {
    TryWriteLog(std::string("thrd: ") + e.what(), kLogError, 0);
  }
  it.error = true;
  it.takeFailed = true;
}

void TVDUThread::ReportIterationFailure(const std::string& message, tIterationState& it) {
  MarkIterationFailed(message, it);
  try {
    PostIterationFailure();
  } catch (const std::exception& e) {
    TryWriteLog(std::string("thrd: ") + e.what(), kLogError, 0);
  }
}

void TVDUThread::ReportFileHandled(const tIterationState& it) {
  if (!it.takeFailed) WriteResult(true);
}

void TVDUThread::Iterate() {
  for (;;) {
    tIterationState it;
    try {
      BeginIteration();
      WaitForWakeUp();
      WriteLog("thrd: -- new iteration --", kLogDebug, 2);
      if (Terminated()) break;
      // With the folders watched, a file that arrives while this iteration runs must wake
      // the next one: take the wake-up now rather than at the end of the iteration.
      if (watcher_) hWait_.Reset();
      PollRemoteFolders();
      ListFolder(orderFiles_, orderDir_, it);
      ListFolder(commandFiles_, cmdDir_, it);
      orderFiles_.First();
      commandFiles_.First();
      for (;;) {
        WatchdogKeepAlive();
        bool goOn = true;
        // A file that cannot be taken (it does not load, or its command is refused) stays
        // where it is and fails the iteration, but the files listed after it are still
        // handled: one bad file must not hold up every order behind it.
        try {
          if (!orderFiles_.AtEnd()) {
            std::string name = orderFiles_.Current();
            orderFiles_.Next();
            goOn = HandleOrderFile(name, it);
          } else if (!commandFiles_.AtEnd()) {
            std::string name = commandFiles_.Current();
            commandFiles_.Next();
            goOn = HandleCommandFile(name, it);
          } else {
            break;
          }
        } catch (const std::exception& e) {
          ReportIterationFailure(e.what(), it);
        }
        if (!goOn) break;
      }
    } catch (const std::exception& e) {
      ReportIterationFailure(e.what(), it);
    }
    try {
      EndIteration(it);
    } catch (const std::exception& e) {
      // No file is in hand: nothing to post.
      TryWriteLog("thrd: " + std::string(e.what()), kLogError, 0);
      try {
        WriteResult(false, "THREAD_ERROR");
      } catch (const std::exception&) {
      }
      it.error = true;
    }
    if (Terminated()) break;
    if (it.connected) TryWriteLog("thrd: done", kLogNote, 0);
    int seconds = it.error ? errInterval_ : interval_;
    // In 64 bits: an Interval above 24 days overflowed an int of milliseconds, and a negative
    // result armed a timer due at once, so the worker iterated without a pause.
    // The previous timer goes first: when the watcher (or the host) woke this iteration, it
    // is still armed, and would wake the worker once more and arm a timer of its own.
    if (hTimer_) hQueue_->DeleteTimer(hTimer_);
    hTimer_ = hQueue_->CreateTimer(static_cast<int64_t>(seconds) * 1000, &hWait_);
    if (!watcher_) hWait_.Reset();
    // A stop requested between the check above and the reset has lost its signal: the
    // host sets the request before it signals, so looking once more is enough.
    if (Terminated()) break;
  }
}

void TVDUThread::MoveToOldOrders(const std::string& name) {
  RemakeMissingFolder(oldOrderDir_);
  if (FileExists(oldOrderDir_ + name)) {
    WriteLog("order \"" + name + "\" already existed for whatever reason", kLogWarning, 0);
    if (!DeleteFile(oldOrderDir_ + name)) {
      WriteLog("can't delete an existing order file! " + LastErrorText(), kLogWarning, 0);
    }
  }
  if (!MoveFile(orderDir_ + name, oldOrderDir_ + name)) {
    // The system's reason, then the file and where it was to go.
    throw std::runtime_error("can't move a new order: " + LastErrorText() + " (\"" + orderDir_ +
                             name + "\" to \"" + oldOrderDir_ + "\")");
  }
}

bool TVDUThread::HandleOrderFile(const std::string& name, tIterationState& it) {
  // The plain file road: without an order handler the file is only filed away.
  WriteLog("thrd: -- found a new order file \"" + name + "\" --", kLogNote, 0);
  MoveToOldOrders(name);
  ReportFileHandled(it);
  return true;
}

void TVDUThread::DeleteCommandFile(const std::string& name) {
  if (!DeleteFile(cmdDir_ + name)) {
    throw std::runtime_error("can't delete a command file: " + LastErrorText() + " (\"" +
                             cmdDir_ + name + "\")");
  }
}

bool TVDUThread::HandleCommandFile(const std::string& name, tIterationState& it) {
  DeleteCommandFile(name);
  ReportFileHandled(it);
  return true;
}

}  // namespace q2
