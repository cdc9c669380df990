#include "core/log.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/service_notify.h"

namespace q2 {

namespace {

// Waiting for the other process's line is brief: a line is written in microseconds.
constexpr int kLogFileLockWaitMs = 2000;
// How long the log writer lets lines gather while they keep coming.
constexpr int kLogNapMs = 2;

std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

struct tLogSettings {
  std::mutex mutex;
  bool initialised = false;
  std::string folder;
  uint8_t level = 0;
};

tLogSettings& Settings() {
  static tLogSettings s;
  return s;
}

void EnsureInitialised(tLogSettings& s) {
  if (!s.initialised) {
    s.folder = ProgramFolder() + "LOGS/";
    s.initialised = true;
  }
}

std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string KindWord(uint8_t kind, uint8_t level) {
  switch (kind) {
    case kLogNote:
      return "NOTE   ";
    case kLogWarning:
      return "WARNING";
    case kLogError:
      return "ERROR  ";
    case kLogDebug:
      return "DEBUG" + std::to_string(level % 10) + " ";
    default:
      return std::string();
  }
}

// Every CR LF pair becomes one space; a lone CR or LF stays.
std::string FoldLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::atomic<tLogFailureMode> gFailureMode{tLogFailureMode::kThrow};
std::atomic<bool> gFailing{false};

// Runs a write under the failure mode in effect.
template <typename F>
void Guarded(const char* what, F&& write) {
  if (gFailureMode.load() == tLogFailureMode::kThrow) {
    write();
    return;
  }
  try {
    write();
    if (gFailing.exchange(false)) fprintf(stderr, "quillon2: the %s is written again\n", what);
  } catch (const std::exception& e) {
    if (!gFailing.exchange(true))
      fprintf(stderr, "quillon2: cannot write the %s: %s\n", what, e.what());
  }
}

void WriteLogLine(const std::string& text, uint8_t kind, uint8_t level);
void WriteResultFile(const std::string& content);
bool HandToWriter(const std::string& text, uint8_t kind, uint8_t level);

std::atomic<bool> gLogToStderr{false};

// The standard-error copy of a line: "<priority>text\n", written in one call so that lines
// of several threads never mix.
void CopyToStderr(const std::string& text, uint8_t kind) {
  if (text.empty()) return;
  const char* priority = kind == kLogError     ? "<3>"
                         : kind == kLogWarning ? "<4>"
                         : kind == kLogNote    ? "<5>"
                         : kind == kLogDebug   ? "<7>"
                                               : "<6>";
  // CR LF becomes one blank as in the file; a lone CR or LF one blank too, to keep one line.
  std::string folded = FoldLineBreaks(text);
  for (char& c : folded) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string line = priority + folded + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void SetLogToStderr(bool on) { gLogToStderr.store(on); }
bool LogToStderr() { return gLogToStderr.load(); }

void SetLogFailureMode(tLogFailureMode mode) { gFailureMode.store(mode); }

std::string IncludeTrailingDelimiter(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

uint8_t LogLevel() {
  tLogSettings& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.level;
}

std::string LogFolder() {
  tLogSettings& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  EnsureInitialised(s);
  return s.folder;
}

void SetLogSettings(const std::string& folder, uint8_t level) {
  tLogSettings& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.folder = IncludeTrailingDelimiter(folder);
  s.level = level;
  s.initialised = true;
}

void ReadLogSettings() {
  tIniFile ini(SettingsFilePath());
  // The ANSI code page is process-wide like the log settings and read at the same time;
  // first, as an 8-bit settings file (LogDir included) is read in it.
  SetAnsiCodePage(ini.ReadInteger("Settings", "AnsiCodePage", 0));
  std::string folder = ini.ReadString("Settings", "LogDir", LogFolder());
  // A Windows path is refused by the worker's start; until then the log stays where an
  // operator looks for the reason.
  if (IsWindowsPath(folder)) folder = LogFolder();
  folder = IncludeTrailingDelimiter(folder);
  int32_t level = ini.ReadInteger("Settings", "LogLevel", 0);
  SetLogSettings(folder, static_cast<uint8_t>(level & 0xFF));
  SetLogToStderr(StderrIsJournal() || ini.ReadInteger("Settings", "LogToStderr", 0) == 1);
}

std::string LogFileName() {
  tDateTimeFields now = NowFields();
  return LogFolder() + "QUILLON2_" + std::to_string(now.year) + "-" + TwoDigits(now.month) + "-" +
         TwoDigits(now.day) + ".LOG";
}

std::string ResultFileName() { return LogFolder() + "QUILLON2_RESULT.TXT"; }

bool ForceFolders(const std::string& path) {
  if (DirectoryExists(path)) return true;
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  p += '/';
  for (size_t pos = p.find('/'); pos != std::string::npos; pos = p.find('/', pos + 1)) {
    std::string part = p.substr(0, pos);
    if (!part.empty() && !DirectoryExists(part)) CreateDirectory(part);  // failures ignored
  }
  return true;
}

void WriteLog(const std::string& text, uint8_t kind, uint8_t minLevel) {
  uint8_t level = LogLevel();
  if (level < minLevel) return;
  if (gLogToStderr.load()) CopyToStderr(text, kind);
  if (HandToWriter(text, kind, level)) return;
  Guarded("log", [&] { WriteLogLine(text, kind, level); });
}

namespace {

// The day's log file, kept open between lines instead of opened and closed for each. It is
// opened again when the day changes, or when the name no longer leads to the file held (deleted,
// moved or replaced meanwhile), so a line never goes to a file that nobody can find any more, and
// in a forked child, whose inherited handle would share its parent's lock. Used under the log lock
// only.
class tLogFile {
 public:
  // Appends one line's bytes (UTF-16LE); a file that is empty gets FF FE first.
  void Append(const std::string& name, std::string bytes) {
    if (!file_.IsOpen() || name != name_ || pid_ != CurrentProcessId() || !file_.IsAt(name)) {
      Open(name);
    }
    // Another process of the system may be writing its line: wait for it briefly.
    if (!file_.LockExclusive(kLogFileLockWaitMs)) {
      const std::string why = LastErrorText();
      Drop();
      throw std::runtime_error("Cannot open file \"" + name + "\". " + why);
    }
    int64_t size = 0;
    if (file_.Size(&size) && size == 0) bytes = std::string("\xFF\xFE", 2) + bytes;
    if (!file_.Write(bytes.data(), bytes.size())) {
      // Never leave half a line (or half a UTF-16 code unit) for the next line to follow.
      const std::string why = LastErrorText();
      file_.Truncate(size);
      Drop();
      throw std::runtime_error("Cannot write file \"" + name + "\". " + why);
    }
    file_.Unlock();
  }

 private:
  void Open(const std::string& name) {
    Drop();
    const std::string folder = LogFolder();
    if (!DirectoryExists(folder)) ForceFolders(folder);
    const bool existed = FileExists(name);
    if (!file_.Open(name, tFileHandle::tOpen::AppendCreate)) {
      throw std::runtime_error((existed ? "Cannot open file \"" : "Cannot create file \"") + name +
                               "\". " + LastErrorText());
    }
    name_ = name;
    pid_ = CurrentProcessId();
  }
  // After a failure the next line starts afresh.
  void Drop() {
    file_.Close();
    name_.clear();
  }

  std::string name_;
  int pid_ = 0;
  tFileHandle file_;
};

void AppendToLogFile(const std::string& name, const std::string& bytes) {
  // Never destroyed: lines may still be written while the process ends.
  static tLogFile* const file = new tLogFile;
  file->Append(name, bytes);
}

// One log line as UTF-8, CR LF included: "hh:mm:ss KIND    text", or CR LF alone for an
// empty text.
std::string FormatLogLine(const std::string& text, uint8_t kind, uint8_t level) {
  if (text.empty()) return "\r\n";
  tDateTimeFields now = NowFields();
  return TwoDigits(now.hour) + ":" + TwoDigits(now.minute) + ":" + TwoDigits(now.second) + " " +
         KindWord(kind, level) + " " + FoldLineBreaks(text) + "\r\n";
}

void WriteLogLine(const std::string& text, uint8_t kind, uint8_t level) {
  const std::string bytes = Utf8ToUtf16LE(FormatLogLine(text, kind, level));
  std::lock_guard<std::mutex> lock(LogLock());
  AppendToLogFile(LogFileName(), bytes);
}

// The service's log writer: a thread that appends the lines other threads hand over, so
// that the order work does not wait for the file system (each line costs a lock, a look at
// the file's name, a write and an unlock). A line is made (its time and text) when WriteLog
// is called, and the lines reach the file in the order of the calls, as bytes identical to
// those written directly; lines handed over together go out in one write. Used only while
// failures are reported rather than thrown (the service): the caller does not wait for the
// write, so it could not be told that it failed. FlushLog waits until every line handed
// over before it is in the file; the worker calls it before each pause and the service at
// its stop, so a process killed between iterations loses nothing. Never destroyed: lines
// may still be written while the process ends.
class tLogWriter {
 public:
  static tLogWriter& Get() {
    static tLogWriter* const writer = new tLogWriter;
    return *writer;
  }

  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    running_ = true;
    std::thread([this] { Run(); }).detach();
  }

  // False when no writer runs in this process: the caller writes the line itself.
  bool Hand(std::string name, std::string bytes) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return false;
      queue_.push_back({std::move(name), std::move(bytes)});
      ++handed_;
      wake = asleep_;
      asleep_ = false;
    }
    if (wake) work_.notify_one();
    return true;
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = handed_;
    if (!running_ || done_ >= target) return;
    flushing_ = true;
    work_.notify_one();
    written_.wait(lock, [&] { return !running_ || done_ >= target; });
  }

  // Around a fork the forking thread holds the writer's lock, so that the child's copy is
  // consistent. A child has no writer thread: it writes its lines itself, and what the
  // parent had queued is the parent's to write.
  void LockForFork() { mutex_.lock(); }
  void UnlockInParent() { mutex_.unlock(); }
  void ForgetInChild() {
    running_ = false;
    asleep_ = flushing_ = false;
    queue_.clear();
    handed_ = done_ = 0;
    mutex_.unlock();
  }

 private:
  struct tLine {
    std::string name, bytes;
  };

  // While lines keep coming, the writer looks for them every kLogNapMs instead of being woken
  // for each: waking a thread costs the caller a system call and, on a virtual machine, an
  // interrupt to another processor, about as much as writing the line itself. Once a look
  // finds nothing it sleeps until the next line (or a flush) wakes it.
  void Run() {
    std::vector<tLine> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.empty() && !flushing_) {
          work_.wait_for(lock, std::chrono::milliseconds(kLogNapMs));
        }
        if (queue_.empty()) {
          asleep_ = true;
          work_.wait(lock, [&] { return !queue_.empty(); });
        }
        flushing_ = false;
        batch.swap(queue_);
      }
      // Consecutive lines for the same file (the day's) in one write.
      for (size_t first = 0; first < batch.size();) {
        size_t end = first + 1;
        std::string bytes = std::move(batch[first].bytes);
        while (end < batch.size() && batch[end].name == batch[first].name) {
          bytes += batch[end++].bytes;
        }
        Guarded("log", [&] {
          std::lock_guard<std::mutex> lock(LogLock());
          AppendToLogFile(batch[first].name, bytes);
        });
        first = end;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ += batch.size();
      }
      written_.notify_all();
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, written_;
  std::vector<tLine> queue_;
  uint64_t handed_ = 0, done_ = 0;
  bool running_ = false;
  bool asleep_ = false;    // waits for a line: the next one wakes it
  bool flushing_ = false;  // someone waits in Flush: no nap
};

bool HandToWriter(const std::string& text, uint8_t kind, uint8_t level) {
  if (gFailureMode.load() != tLogFailureMode::kReport) return false;
  return tLogWriter::Get().Hand(LogFileName(), Utf8ToUtf16LE(FormatLogLine(text, kind, level)));
}

void WriteResultFile(const std::string& content) {
  std::lock_guard<std::mutex> lock(LogLock());
  std::string folder = LogFolder();
  if (!DirectoryExists(folder)) ForceFolders(folder);
  std::string name = ResultFileName();
  // The file is rewritten in place and emptied only when the new content is shorter. After
  // every handled file the content is "OK" again: truncating a file whose blocks are
  // allocated makes ext4 (auto_da_alloc) start writing its new content back at the close,
  // which cost more than all the rest of an order's file work; rewriting the same bytes in
  // place does not, and a reader never sees the file empty.
  tFileHandle file;
  if (!file.Open(name, tFileHandle::tOpen::ReadWriteCreate)) {
    throw std::runtime_error("Cannot create file \"" + name + "\". " + LastErrorText());
  }
  std::string bytes = Utf8ToAnsi(content);
  int64_t size = 0;
  if (!file.Size(&size) || (size > static_cast<int64_t>(bytes.size()) && !file.Truncate(0)) ||
      !file.WriteAt(0, bytes.data(), bytes.size())) {
    throw std::runtime_error("Cannot write file \"" + name + "\". " + LastErrorText());
  }
}

}  // namespace

void StartLogWriter() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork([] { tLogWriter::Get().LockForFork(); },
                   [] { tLogWriter::Get().UnlockInParent(); },
                   [] { tLogWriter::Get().ForgetInChild(); });
    std::atexit([] { tLogWriter::Get().Flush(); });
  });
  tLogWriter::Get().Start();
}

void FlushLog() { tLogWriter::Get().Flush(); }

bool TryWriteLog(const std::string& text, uint8_t kind, uint8_t minLevel) {
  try {
    WriteLog(text, kind, minLevel);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void WriteResult(bool ok, const std::string& reason) {
  std::string content = ok ? std::string("OK") : reason.empty() ? "ERROR" : "ERROR " + reason;
  Guarded("result file", [&] { WriteResultFile(content); });
}

void WriteTextFile(const std::string& data, bool utf8, const std::string& path) {
  tFileHandle file;
  if (!file.Open(path, tFileHandle::tOpen::CreateTruncate)) {
    throw std::runtime_error("Cannot create file \"" + path + "\". " + LastErrorText());
  }
  // Empty data gives an empty file: a byte-order mark alone would be a file that says
  // nothing yet is not empty to its reader.
  std::string bytes = utf8 && !data.empty() ? "\xEF\xBB\xBF" + data : data;
  if (!file.Write(bytes.data(), bytes.size())) {
    throw std::runtime_error("Cannot write file \"" + path + "\". " + LastErrorText());
  }
}

}  // namespace q2
