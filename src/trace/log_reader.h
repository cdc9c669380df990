// Reading the daily logs back, for the trace: which daily log files there are, and the lines
// of one, split into time, kind word and text. Read-only: files are opened for reading only
// and never locked, so that this runs beside a service that is writing the same log.
//
// A log file is UTF-16LE with the bytes FF FE first; each line is
//   HH:MM:SS, one space, a kind word of seven characters, one space, the text, CR LF
// ("NOTE   ", "WARNING", "ERROR  ", "DEBUGn "; an unknown kind leaves the word empty, so that
// two spaces follow the time), and an empty text is a bare CR LF. Only a CR LF pair ends a
// line: a lone CR or LF belongs to the text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace q2 {

struct tLogLine {
  std::string day;       // YYYY-MM-DD, from the file's name
  std::string time;      // HH:MM:SS; empty when the line does not start with a time
  std::string kind;      // "NOTE", "WARNING", "ERROR", "DEBUG2"...; empty for no kind word
  std::string text;      // UTF-8
  std::string file;      // the log file's name (without folder)
  size_t number = 0;     // 1-based line number in the file
  bool partial = false;  // the file's last line, not ended yet (being written, or cut short)
};

struct tDailyLog {
  std::string day;   // YYYY-MM-DD
  std::string name;  // QUILLON2_YYYY-MM-DD.LOG as it is spelt in the folder
};

// The daily logs of `folder` (ending in "/"), oldest first, at most the `count` newest ones.
// Names that do not carry a valid date are not daily logs and are left out.
std::vector<tDailyLog> ListDailyLogs(const std::string& folder, size_t count);

// Calls `fn` with each line of a log file's bytes, in order. Bytes after the last CR LF make
// one last line marked partial (half a code unit at the very end is dropped); bare CR LF
// lines are left out. A byte-order mark at the start is skipped.
void ForEachLogLine(const std::string& bytes, const tDailyLog& log,
                    const std::function<void(tLogLine&&)>& fn);
// The same lines in a list.
std::vector<tLogLine> SplitLogBytes(const std::string& bytes, const tDailyLog& log);

}  // namespace q2
