// The daily log, the one-line result file and the small file routines every subsystem
// uses. Log lines are UTF-16LE, CR LF terminated, in log folder + "QUILLON2_YYYY-MM-DD.LOG";
// the result file is log folder + "QUILLON2_RESULT.TXT" in the ANSI code page. Both are
// written under one process-wide lock; each log line also takes an exclusive advisory lock
// on the file, so that two processes can share one log. The day's log file stays open
// between lines (opened again when the day changes or the file at its name is another one).
// Callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace q2 {

enum : uint8_t { kLogNote = 0, kLogWarning = 1, kLogError = 2, kLogDebug = 3 };

// Writes one line when the configured log level is at least minLevel. `text` is UTF-8.
// Throws std::runtime_error ("Cannot open file \"%s\". %s" / "Cannot create file ...")
// when the log file cannot be opened or created.
void WriteLog(const std::string& text, uint8_t kind, uint8_t minLevel);

// What a log or result file that cannot be written does. kThrow (the default): WriteLog and
// WriteResult throw, as their callers expect in tests and tools. kReport (the service): they
// do not throw; the first failure is said on the standard error (which the service manager
// keeps) and so is the recovery, so that a full disk can never stop the order work.
enum class tLogFailureMode { kThrow, kReport };
void SetLogFailureMode(tLogFailureMode mode);

// A copy of every line written (at the same log level) on the standard error, for the
// journal: one UTF-8 line per log line, "<3>" ERROR, "<4>" WARNING, "<5>" NOTE, "<7>" DEBUG
// (the sd-daemon priority prefixes), then the text with every line break as a blank; no
// time (the journal keeps its own). Empty texts are not copied. Off until set;
// ReadLogSettings turns it on under systemd's journal (StderrIsJournal) or with the
// settings key LogToStderr=1. The log file is written as without it.
void SetLogToStderr(bool on);
bool LogToStderr();

// WriteLog for failure handlers and the loop's own lines: a log that cannot be written (a
// full disk) must not turn the report of one failure into another that ends the worker.
// Returns false when the line could not be written.
bool TryWriteLog(const std::string& text, uint8_t kind, uint8_t minLevel);

// Runs `write`, which writes a file kept for diagnosis (the higher log levels' dumps). Its
// failure is logged as a WARNING, `logPrefix` + "cannot write the dump: " + the message, and
// false returned; nothing is raised: such a file must never decide the fate of the work it
// describes (an answered request counted as lost, an order left unhandled).
bool TryWriteDump(const std::string& logPrefix, const std::function<void()>& write);

// Rewrites the result file: "OK", "ERROR " + reason, or "ERROR" for an empty reason.
void WriteResult(bool ok, const std::string& reason = std::string());

// Creates or replaces `path` (what had the name is removed, never written through) and
// writes `data`; with utf8 the bytes EF BB BF come first.
// Empty data gives an empty file, without a byte-order mark. `mode` gives the file its
// permission bits whatever the umask; -1 leaves 0666 less the umask.
// Throws std::runtime_error with the system's message when the file cannot be created or
// written; a file that could not be written whole is removed.
void WriteTextFile(const std::string& data, bool utf8, const std::string& path, int mode = -1);

// Makes sure a folder and its missing parents exist. False only for an empty path; folders
// that cannot be created are not reported (the next file operation in them fails).
bool ForceFolders(const std::string& path);

// Makes a folder of the service's again when it is missing (removed by hand while the
// service runs), with a WARNING naming it, and flushes its parent so that a file moved into
// it next is on the disk with it. Does nothing when the folder is there; when it cannot be
// made, the caller's own step fails with the reason.
void RemakeMissingFolder(const std::string& folder);

// Sets the log folder and level from the settings file (keys LogDir and LogLevel of
// section Settings). Called once at start-up, after the settings migration. A LogDir that is
// a Windows path ("C:\Quillon\LOGS\") leaves the default log folder; the worker's start
// refuses it.
void ReadLogSettings();

// The log settings in effect. The folder always ends in "/"; initially program folder + "LOGS/".
uint8_t LogLevel();
std::string LogFolder();
void SetLogSettings(const std::string& folder, uint8_t level);

// Appends "/" when missing.
std::string IncludeTrailingDelimiter(const std::string& path);

// The name of today's log file (full path).
std::string LogFileName();
std::string ResultFileName();

}  // namespace q2
