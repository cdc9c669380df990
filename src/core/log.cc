#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/service_manager.h"
#include "platform/service_notify.h"

namespace q2 {

namespace {

// Waiting for the other process's line is brief: a line is written in microseconds.
constexpr int kLogFileLockWaitMs = 2000;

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

std::atomic<bool> gLogToStderr{false};

// Under the built-in service manager the standard error is the manager's file, which it names
// in the environment. With every log line copied there (LogToStderr) a service that runs for
// years would fill the disk: past this size the file becomes <name>.stderr.old (replacing
// it) and a new one takes its name and the standard output and error, as at a start. A
// standard error of the operator's own choosing (a terminal, a pipe, a file redirected to)
// is not that file and is never touched.
constexpr off_t kServiceOutputLimitBytes = off_t{8} << 20;

void BoundServiceOutput() {
  struct stat err {};
  if (fstat(2, &err) != 0 || !S_ISREG(err.st_mode) || err.st_size < kServiceOutputLimitBytes) {
    return;
  }
  const char* path = getenv(kServiceOutputFileEnv);
  if (path == nullptr || *path == '\0') return;
  static std::mutex rotation;
  std::lock_guard<std::mutex> lock(rotation);
  struct stat named {};
  // Looked at again under the lock: another thread may have just renewed it.
  if (fstat(2, &err) != 0 || err.st_size < kServiceOutputLimitBytes || stat(path, &named) != 0 ||
      named.st_dev != err.st_dev || named.st_ino != err.st_ino) {
    return;
  }
  struct stat out {};
  const bool outputToo =
      fstat(1, &out) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  // Whatever fails, the lines go on into the file as it is.
  if (std::rename(path, (std::string(path) + ".old").c_str()) != 0) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, err.st_mode & 0777);
  if (fd < 0) return;
  if (outputToo) {
    fflush(stdout);
    dup2(fd, 1);
  }
  dup2(fd, 2);
  close(fd);
}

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
  BoundServiceOutput();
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
  // One reading of the file for all the keys: the window may replace it meanwhile.
  tIniFile ini(SettingsFilePath());
  ini.Snapshot();
  // The ANSI code page is process-wide like the log settings and read at the same time;
  // first, as an 8-bit settings file (LogDir included) is read in it.
  SetAnsiCodePage(ini.ReadInteger("Settings", "AnsiCodePage", 0));
  std::string folder = ini.ReadString("Settings", "LogDir", LogFolder());
  // A Windows path or a relative folder is refused by the worker's start; until then the log
  // stays where an operator looks for the reason.
  if (IsWindowsPath(folder) || (!folder.empty() && folder.front() != '/')) folder = LogFolder();
  // An empty value (a field emptied in the window) keeps the folder as absent does: with the
  // delimiter appended it would be the root folder "/".
  if (folder.empty()) folder = LogFolder();
  folder = IncludeTrailingDelimiter(folder);
  int32_t level = ini.ReadInteger("Settings", "LogLevel", 0);
  SetLogSettings(folder, static_cast<uint8_t>(level & 0xFF));
  SetLogToStderr(StderrIsJournal() || ini.ReadInteger("Settings", "LogToStderr", 0) == 1);
}

namespace {

std::string LogFileNameAt(const tDateTimeFields& now) {
  return LogFolder() + "QUILLON2_" + std::to_string(now.year) + "-" + TwoDigits(now.month) + "-" +
         TwoDigits(now.day) + ".LOG";
}

}  // namespace

std::string LogFileName() { return LogFileNameAt(NowFields()); }

std::string ResultFileName() { return LogFolder() + "QUILLON2_RESULT.TXT"; }

bool ForceFolders(const std::string& path) {
  if (DirectoryExists(path)) return true;
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  p += '/';
  for (size_t pos = p.find('/'); pos != std::string::npos; pos = p.find('/', pos + 1)) {
    std::string part = p.substr(0, pos);
    // Failures are ignored: the next file operation in the folder fails with the reason.
    if (part.empty() || DirectoryExists(part) || !CreateDirectory(part)) continue;
    // Other users' programs enter the service's folders (the queue board its EQ folder, the
    // staff the unpaid copies, a monitor the log folder for the result file), whatever the
    // umask (0027 under systemd): read and search for all, added to what the umask gives
    // (a group-writable umask keeps its group write). The files keep their own modes.
    // Through a handle that follows no link: in a folder others write (/tmp) the new name may
    // have been swapped for a link to a file elsewhere.
    const int fd = open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) fchmod(fd, (st.st_mode & 07777) | 0755);
    if (fd >= 0) close(fd);
  }
  return true;
}

void RemakeMissingFolder(const std::string& folder) {
  if (folder.empty() || DirectoryExists(folder)) return;
  ForceFolders(folder);
  if (!DirectoryExists(folder)) return;  // the caller's step fails with the reason
  std::string parent = folder;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  parent = FileFolder(parent);
  // The new folder's name must be on the disk before a file moved into it counts as there.
  const bool flushed = FlushFolder(parent);
  TryWriteLog("thrd: folder \"" + folder + "\" was missing (removed while the service ran); " +
                  "made it again" +
                  (flushed ? std::string() : "; its parent folder could not be flushed: " +
                                                 LastErrorText()),
              kLogWarning, 0);
}

void WriteLog(const std::string& text, uint8_t kind, uint8_t minLevel) {
  uint8_t level = LogLevel();
  if (level < minLevel) return;
  if (gLogToStderr.load()) CopyToStderr(text, kind);
  Guarded("log", [&] { WriteLogLine(text, kind, level); });
}

namespace {

// The day's log file, kept open between lines instead of opened and closed for each. It is
// opened again when the day changes, or when the name no longer leads to the file held (deleted,
// moved or replaced meanwhile), so a line never goes to a file that nobody can find any more, and
// in a forked child, whose inherited handle would share its parent's lock. Used under the log lock
// only. A line costs four system calls: the lock, a look at the name (which file it leads to, and
// its size), the write and the unlock.
class tLogFile {
 public:
  // Appends one line's bytes (UTF-16LE); a file that is empty gets FF FE first.
  void Append(const std::string& name, std::string bytes) {
    if (!file_.IsOpen() || name != name_ || pid_ != CurrentProcessId()) Open(name);
    Lock(name);
    // Looked at under the lock: the size is where this line goes.
    tFileIdentity named;
    int64_t size = 0;
    if (FileIdentityAt(name, &named) && named.SameFile(held_)) {
      size = named.size;
    } else {
      file_.Unlock();
      Open(name);
      Lock(name);
      file_.Size(&size);
    }
    if (size == 0) bytes = std::string("\xFF\xFE", 2) + bytes;
    else if (size != end_) bytes = LineEndBefore(size) + bytes;
    if (!file_.Write(bytes.data(), bytes.size())) {
      // Never leave half a line (or half a UTF-16 code unit) for the next line to follow.
      const std::string why = LastErrorText();
      file_.Truncate(size);
      Drop();
      throw std::runtime_error("Cannot write file \"" + name + "\". " + why);
    }
    end_ = size + static_cast<int64_t>(bytes.size());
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
    file_.Identity(&held_);
    name_ = name;
    pid_ = CurrentProcessId();
  }
  // Another process of the system may be writing its line: waits for it briefly.
  void Lock(const std::string& name) {
    if (file_.LockExclusive(kLogFileLockWaitMs)) return;
    const std::string why = LastErrorText();
    Drop();
    throw std::runtime_error("Cannot open file \"" + name + "\". " + why);
  }
  // After a failure the next line starts afresh.
  void Drop() {
    file_.Close();
    name_.clear();
    end_ = -1;
  }
  // What must come before a line at `size`, where the file does not end with this process's
  // last line: a line cut short by a writer killed in the middle of its write (or a power
  // cut) is ended, so that the new line is not read as its rest, and half a code unit is
  // completed first, or every later line would be read one byte out of step. Looked at only
  // then, so a line of this process alone costs no read.
  std::string LineEndBefore(int64_t size) {
    static const std::string kEnd("\r\0\n\0", 4);
    if (size % 2 != 0) return std::string(1, '\0') + kEnd;
    if (size < 4) return std::string();  // the byte-order mark alone
    std::string tail(4, '\0');
    size_t got = 0;
    if (!file_.ReadAt(size - 4, tail.data(), tail.size(), &got) || got != tail.size()) {
      return std::string();  // unknown: left as it is
    }
    return tail == kEnd ? std::string() : kEnd;
  }

  std::string name_;
  int64_t end_ = -1;  // where this process's last line ended in the file held; -1: unknown
  int pid_ = 0;
  tFileHandle file_;
  tFileIdentity held_;
};

void AppendToLogFile(const std::string& name, const std::string& bytes) {
  // Never destroyed: lines may still be written while the process ends.
  static tLogFile* const file = new tLogFile;
  file->Append(name, bytes);
}

// One log line as UTF-8, CR LF included: "hh:mm:ss KIND    text", or CR LF alone for an
// empty text.
std::string FormatLogLine(const std::string& text, uint8_t kind, uint8_t level,
                          const tDateTimeFields& now) {
  if (text.empty()) return "\r\n";
  return TwoDigits(now.hour) + ":" + TwoDigits(now.minute) + ":" + TwoDigits(now.second) + " " +
         KindWord(kind, level) + " " + FoldLineBreaks(text) + "\r\n";
}

void WriteLogLine(const std::string& text, uint8_t kind, uint8_t level) {
  std::lock_guard<std::mutex> lock(LogLock());
  // One reading of the clock, taken under the lock, for the line's time and its file's date:
  // a line timed before midnight that waited for the lock went into the next day's file, and
  // lines of two threads were not in the order of their times.
  const tDateTimeFields now = NowFields();
  AppendToLogFile(LogFileNameAt(now), Utf8ToUtf16LE(FormatLogLine(text, kind, level, now)));
}

void WriteResultFile(const std::string& content) {
  std::lock_guard<std::mutex> lock(LogLock());
  std::string folder = LogFolder();
  if (!DirectoryExists(folder)) ForceFolders(folder);
  std::string name = ResultFileName();
  // A content at least as long as the one that stands is written over it in place: after
  // every handled file the content is "OK" again, and truncating to nothing a file that has
  // blocks makes ext4 (auto_da_alloc) start writing its new content back at the close, once
  // per handled file. A shorter one (an error that is over) goes into the emptied file, so
  // that a reader never sees the new line followed by the rest of the old one.
  tFileHandle file;
  const bool existed = FileExists(name);
  if (!file.Open(name, tFileHandle::tOpen::ReadWriteCreate)) {
    throw std::runtime_error("Cannot create file \"" + name + "\". " + LastErrorText());
  }
  // A monitor that runs as another user reads it: a new file is 0644 whatever the umask
  // (0027 under systemd); one that stands keeps the mode it was given.
  if (!existed) fchmod(file.Fd(), 0644);
  // Another process of the system may be writing its report: the two writes must not mix.
  if (!file.LockExclusive(kLogFileLockWaitMs)) {
    throw std::runtime_error("Cannot open file \"" + name + "\". " + LastErrorText());
  }
  // The reports are ASCII, the same bytes in every ANSI code page: under one that cannot be
  // converted (which the start refuses) they are written as they are, or the refusal's
  // CANT_START would be lost and a monitor would read the report of the run before.
  std::string bytes;
  try {
    bytes = Utf8ToAnsi(content);
  } catch (const std::exception&) {
    if (!std::all_of(content.begin(), content.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      throw;
    }
    bytes = content;
  }
  const int64_t length = static_cast<int64_t>(bytes.size());
  tFileIdentity held;
  if (!file.Identity(&held) || (held.size > length && !file.Truncate(0)) ||
      !file.WriteAt(0, bytes.data(), bytes.size())) {
    throw std::runtime_error("Cannot write file \"" + name + "\". " + LastErrorText());
  }
}

}  // namespace

bool TryWriteLog(const std::string& text, uint8_t kind, uint8_t minLevel) {
  try {
    WriteLog(text, kind, minLevel);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TryWriteDump(const std::string& logPrefix, const std::function<void()>& write) {
  try {
    write();
    return true;
  } catch (const std::exception& e) {
    TryWriteLog(logPrefix + "cannot write the dump: " + e.what(), kLogWarning, 0);
    return false;
  }
}

void WriteResult(bool ok, const std::string& reason) {
  std::string content = ok ? std::string("OK") : reason.empty() ? "ERROR" : "ERROR " + reason;
  Guarded("result file", [&] { WriteResultFile(content); });
}

void WriteTextFile(const std::string& data, bool utf8, const std::string& path, int mode) {
  // A new file in place of the old: a link (or a hard link) found under the name, in a
  // folder that other programs' users write (the EQ folder), must not lead the bytes into
  // another file, and a named pipe must not hold the worker. A name that cannot be removed
  // fails with that reason (the creation would only say "file exists"); a folder under the
  // name still fails with "file exists".
  if (!DeleteFile(path) && errno != ENOENT && errno != EISDIR) {
    throw std::runtime_error("Cannot create file \"" + path + "\". " + LastErrorText());
  }
  tFileHandle file;
  if (!file.Open(path, tFileHandle::tOpen::CreateNew)) {
    throw std::runtime_error("Cannot create file \"" + path + "\". " + LastErrorText());
  }
  if (mode >= 0 && fchmod(file.Fd(), static_cast<mode_t>(mode)) != 0) {
    const std::string why = LastErrorText();
    file.Close();
    DeleteFile(path);
    throw std::runtime_error("Cannot create file \"" + path + "\". " + why);
  }
  // Empty data gives an empty file: a byte-order mark alone would be a file that says
  // nothing yet is not empty to its reader.
  std::string bytes = utf8 && !data.empty() ? "\xEF\xBB\xBF" + data : data;
  if (!file.Write(bytes.data(), bytes.size())) {
    // Part of a file is worse than none: an EQ file "10" instead of "105" calls another
    // customer. The file is removed; the failure says why.
    const std::string why = LastErrorText();
    file.Close();
    DeleteFile(path);
    throw std::runtime_error("Cannot write file \"" + path + "\". " + why);
  }
}

}  // namespace q2
