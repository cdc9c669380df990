#include "notify/ftp_listing.h"

#include <cctype>
#include <cstddef>
#include <vector>

namespace q2 {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Skips `count` blank-separated fields from `pos` and the blanks after the last one.
// Returns the position of what follows, or npos when the line has fewer fields.
size_t SkipFields(const std::string& line, size_t pos, int count) {
  for (int i = 0; i < count; ++i) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size()) return std::string::npos;
    while (pos < line.size() && !IsBlank(line[pos])) ++pos;
  }
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  return pos < line.size() ? pos : std::string::npos;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Field(const std::string& line, size_t& pos) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  const size_t start = pos;
  while (pos < line.size() && !IsBlank(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

bool IsMonth(const std::string& text) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lower = Lower(text);
  for (const char* month : kMonths) {
    if (lower == month) return true;
  }
  return false;
}

bool IsDigits(const std::string& text, size_t from, size_t count) {
  if (text.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// "YYYY-MM-DD", as `ls --time-style=long-iso` and some Windows servers print it.
bool IsISODate(const std::string& text) {
  return text.size() == 10 && IsDigits(text, 0, 4) && text[4] == '-' && IsDigits(text, 5, 2) &&
         text[7] == '-' && IsDigits(text, 8, 2);
}

// "hh:mm", possibly followed by seconds, fractions or "AM"/"PM".
bool IsClockTime(const std::string& text) {
  return text.size() >= 5 && IsDigits(text, 0, 2) && text[2] == ':' && IsDigits(text, 3, 2);
}

// A numeric time zone as `ls --time-style=full-iso` prints it: "+0100", "-0500".
bool IsZoneOffset(const std::string& text) {
  return text.size() == 5 && (text[0] == '+' || text[0] == '-') && IsDigits(text, 1, 4);
}

// Where the name of a Unix LIST line starts. The date ("Mon DD hh:mm", "Mon DD YYYY" or
// "YYYY-MM-DD hh:mm[:ss[.frac]] [+zone]") is looked for first, since servers differ in how
// many owner and group fields they print; without a recognisable date the name follows the
// eighth field.
size_t UnixNameStart(const std::string& line) {
  size_t pos = 0;
  std::vector<std::string> fields;
  std::vector<size_t> ends;
  for (int i = 0; i < 9; ++i) {
    fields.push_back(Field(line, pos));
    ends.push_back(pos);
    if (fields.back().empty()) break;
  }
  const auto nameAfter = [&](size_t field) {
    size_t start = ends[field];
    while (start < line.size() && IsBlank(line[start])) ++start;
    return start < line.size() ? start : std::string::npos;
  };
  for (size_t i = 3; i + 2 < fields.size(); ++i) {
    const std::string& day = fields[i + 1];
    const std::string& when = fields[i + 2];
    if (IsMonth(fields[i]) && AllDigits(day) && day.size() <= 2 &&
        (when.find(':') != std::string::npos || (AllDigits(when) && when.size() == 4))) {
      return nameAfter(i + 2);
    }
  }
  for (size_t i = 3; i + 2 < fields.size(); ++i) {
    if (IsISODate(fields[i]) && IsClockTime(fields[i + 1])) {
      const bool zone =
          i + 3 < fields.size() && !fields[i + 3].empty() && IsZoneOffset(fields[i + 2]);
      return nameAfter(zone ? i + 2 : i + 1);
    }
  }
  return SkipFields(line, 0, 8);
}

bool ParseDOSLine(const std::string& line, tFTPEntry& entry) {
  size_t pos = 0;
  const std::string date = Field(line, pos);
  const std::string time = Field(line, pos);
  const std::string sizeOrDir = Field(line, pos);
  // "MM-DD-YY", "MM-DD-YYYY" or "YYYY-MM-DD"; "hh:mmAM" or, from servers set to a 24-hour
  // clock, "hh:mm".
  const bool usDate = date.size() >= 8 && IsDigits(date, 0, 2) && date[2] == '-' &&
                      IsDigits(date, 3, 2) && date[5] == '-' && AllDigits(date.substr(6));
  if (!usDate && !IsISODate(date)) return false;
  if (!IsClockTime(time)) return false;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos >= line.size()) return false;
  if (sizeOrDir == "<DIR>") {
    entry.Kind = tFTPEntryKind::ekDirectory;
  } else if (AllDigits(sizeOrDir)) {
    entry.Kind = tFTPEntryKind::ekFile;
  } else {
    return false;
  }
  entry.Name = line.substr(pos);
  return true;
}

// Lines of a listing that stand for no entry: blank lines and the "total N" of a Unix
// LIST.
bool IsListingFiller(const std::string& line) {
  size_t pos = 0;
  const std::string first = Field(line, pos);
  if (first.empty()) return true;
  if (first != "total") return false;
  const std::string count = Field(line, pos);
  return AllDigits(count) && Field(line, pos).empty();
}

}  // namespace

bool ParseMLSDLine(const std::string& line, tFTPEntry& entry) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  entry.Name = line.substr(space + 1);
  entry.Kind = tFTPEntryKind::ekOther;
  const std::string facts = line.substr(0, space);
  size_t start = 0;
  while (start < facts.size()) {
    size_t end = facts.find(';', start);
    if (end == std::string::npos) end = facts.size();
    const std::string fact = facts.substr(start, end - start);
    const size_t eq = fact.find('=');
    if (eq != std::string::npos && Lower(fact.substr(0, eq)) == "type") {
      const std::string type = Lower(fact.substr(eq + 1));
      if (type == "file") {
        entry.Kind = tFTPEntryKind::ekFile;
      } else if (type == "dir" || type == "cdir" || type == "pdir") {
        entry.Kind = tFTPEntryKind::ekDirectory;
      }
    }
    start = end + 1;
  }
  return true;
}

bool ParseLISTLine(const std::string& line, tFTPEntry& entry) {
  if (line.empty()) return false;
  if (std::isdigit(static_cast<unsigned char>(line[0]))) return ParseDOSLine(line, entry);
  // Unix form: a ten-character mode field first.
  static const std::string kModeChars = "-dlcbps";
  if (kModeChars.find(line[0]) == std::string::npos) return false;
  size_t pos = 0;
  const std::string mode = Field(line, pos);
  if (mode.size() < 10) return false;
  const size_t nameStart = UnixNameStart(line);
  if (nameStart == std::string::npos) return false;
  entry.Name = line.substr(nameStart);
  switch (line[0]) {
    case '-':
      entry.Kind = tFTPEntryKind::ekFile;
      break;
    case 'd':
      entry.Kind = tFTPEntryKind::ekDirectory;
      break;
    default:
      entry.Kind = tFTPEntryKind::ekOther;
      break;
  }
  return true;
}

std::vector<tFTPEntry> ParseFTPListing(const std::string& listing, bool mlsd,
                                       std::vector<std::string>* unread) {
  std::vector<tFTPEntry> entries;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    tFTPEntry entry;
    if (mlsd ? ParseMLSDLine(line, entry) : ParseLISTLine(line, entry)) {
      entries.push_back(std::move(entry));
    } else if (unread != nullptr && !IsListingFiller(line)) {
      unread->push_back(line);
    }
    start = end + 1;
  }
  return entries;
}

bool IsSafeFTPName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace q2
