#include "trace/log_reader.h"

#include <algorithm>
#include <cctype>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/files.h"

namespace q2 {

namespace {

// QUILLON2_YYYY-MM-DD.LOG: the date when the name is a daily log's, else empty.
std::string DayOfLogName(const std::string& name) {
  static const std::string kPrefix = "QUILLON2_", kSuffix = ".LOG";
  const size_t size = kPrefix.size() + 10 + kSuffix.size();
  if (name.size() != size) return std::string();
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.compare(0, kPrefix.size(), kPrefix) != 0) return std::string();
  if (upper.compare(size - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return std::string();
  std::string day = name.substr(kPrefix.size(), 10);
  for (size_t i = 0; i < day.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? day[i] != '-' : !std::isdigit(static_cast<unsigned char>(day[i]))) {
      return std::string();
    }
  }
  tDateTimeFields f;
  f.year = std::stoi(day.substr(0, 4));
  f.month = std::stoi(day.substr(5, 2));
  f.day = std::stoi(day.substr(8, 2));
  double unused = 0;
  return TryEncodeDateTime(f, &unused) ? day : std::string();
}

bool IsTime(const std::string& t) {
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

// Splits "HH:MM:SS KINDWRD text" into its pieces. A text without the time in front (a line
// written by something else) is kept whole.
void ParseLine(const std::string& line, tLogLine& out) {
  out.text = line;
  if (line.size() < 9 || !IsTime(line.substr(0, 8)) || line[8] != ' ') return;
  out.time = line.substr(0, 8);
  static const char* const kWords[] = {"NOTE   ", "WARNING", "ERROR  "};
  const std::string rest = line.substr(9);
  for (const char* word : kWords) {
    const std::string w = word;
    if (rest.compare(0, w.size(), w) == 0 && rest.size() > w.size() && rest[w.size()] == ' ') {
      out.kind = w.substr(0, w.find(' '));
      out.text = rest.substr(w.size() + 1);
      return;
    }
  }
  if (rest.size() > 7 && rest.compare(0, 5, "DEBUG") == 0 &&
      std::isdigit(static_cast<unsigned char>(rest[5])) && rest[6] == ' ' && rest[7] == ' ') {
    out.kind = rest.substr(0, 6);
    out.text = rest.substr(8);
    return;
  }
  // No kind word: the line holds two spaces between the time and the text.
  out.text = !rest.empty() && rest[0] == ' ' ? rest.substr(1) : rest;
}

}  // namespace

std::vector<tDailyLog> ListDailyLogs(const std::string& folder, size_t count) {
  std::vector<tDailyLog> logs;
  for (const std::string& name : ListDirectory(folder, "QUILLON2_*.LOG")) {
    std::string day = DayOfLogName(name);
    if (!day.empty() && FileExists(folder + name)) logs.push_back({day, name});
  }
  std::sort(logs.begin(), logs.end(), [](const tDailyLog& a, const tDailyLog& b) {
    return a.day != b.day ? a.day < b.day : a.name < b.name;
  });
  if (logs.size() > count) logs.erase(logs.begin(), logs.end() - static_cast<ptrdiff_t>(count));
  return logs;
}

void ForEachLogLine(const std::string& bytes, const tDailyLog& log,
                    const std::function<void(tLogLine&&)>& fn) {
  size_t start = 0;
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') start = 2;
  // Whole code units only: a writer caught in the middle of a line may have put down one
  // byte of a unit so far.
  const size_t end = start + (bytes.size() - start) / 2 * 2;
  size_t number = 0;
  auto emit = [&](size_t from, size_t to, bool partial) {
    ++number;
    if (to == from) return;  // an empty text is written as a bare CR LF
    tLogLine line;
    line.day = log.day;
    line.file = log.name;
    line.number = number;
    line.partial = partial;
    ParseLine(Utf16LEToUtf8(bytes.substr(from, to - from)), line);
    fn(std::move(line));
  };
  size_t lineStart = start;
  for (size_t i = start; i + 4 <= end; i += 2) {
    if (bytes[i] == '\r' && bytes[i + 1] == 0 && bytes[i + 2] == '\n' && bytes[i + 3] == 0) {
      emit(lineStart, i, false);
      i += 2;
      lineStart = i + 2;
    }
  }
  if (lineStart < end) emit(lineStart, end, true);
}

std::vector<tLogLine> SplitLogBytes(const std::string& bytes, const tDailyLog& log) {
  std::vector<tLogLine> lines;
  ForEachLogLine(bytes, log, [&lines](tLogLine&& line) { lines.push_back(std::move(line)); });
  return lines;
}

}  // namespace q2
