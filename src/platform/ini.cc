#include "platform/ini.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/text.h"

namespace q2 {

namespace {

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return s.substr(b, e - b);
}

struct tLine {
  std::string text;  // without its line end
};

// Splits into lines; remembers whether the file used CR LF.
std::vector<tLine> SplitLines(const std::string& data, bool* crlf) {
  std::vector<tLine> lines;
  *crlf = true;
  bool sawLf = false;
  size_t start = 0;
  while (start < data.size()) {
    size_t lf = data.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back({data.substr(start)});
      break;
    }
    size_t end = lf;
    if (!sawLf) {
      *crlf = lf > 0 && data[lf - 1] == '\r';
      sawLf = true;
    }
    if (end > start && data[end - 1] == '\r') --end;
    lines.push_back({data.substr(start, end - start)});
    start = lf + 1;
  }
  return lines;
}

// "[name]" gives true and the trimmed name.
bool IsSection(const std::string& line, std::string* name) {
  std::string t = TrimBlanks(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = TrimBlanks(t.substr(1, close - 1));
  return true;
}

bool IsKey(const std::string& line, const std::string& key, std::string* value) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  if (!SameNoCaseAscii(TrimBlanks(line.substr(0, eq)), key)) return false;
  if (value) *value = TrimBlanks(line.substr(eq + 1));
  return true;
}

// The file's text as UTF-8, whatever it was written in (see TextFileToUtf8): a file carried
// over from Windows may be 8-bit text in the ANSI code page, UTF-16, or UTF-8 behind a
// byte-order mark. A write then stores the whole file as UTF-8.
// A file that is there but cannot be read or decoded (no read permission, an AnsiCodePage
// iconv does not know) reads as missing; `unreadable`, when given, gets the reason, so that
// a writer does not replace the file's content with its one key.
std::string ReadWholeFile(const std::string& path, bool* exists,
                          std::string* unreadable = nullptr) {
  try {
    std::string data = TextFileToUtf8(ReadFileBytes(path));
    *exists = true;
    return data;
  } catch (const std::exception& e) {
    *exists = false;
    if (unreadable && access(path.c_str(), F_OK) == 0) *unreadable = e.what();
    return std::string();
  }
}

// Replaces `path` with `bytes` in one step: written beside it, flushed, then renamed over
// it, so that a crash or a failure leaves the old file or the new one, never half of one.
// An existing file keeps its mode and owner (a settings file holding passwords stays
// readable by its owner alone), a new one is made 0600, and one the caller may not write
// is refused rather than replaced: the rename needs only the folder's permission, not the
// file's.
// A file reached through a symbolic link (kept under /etc, linked into the program folder)
// is replaced where the link points, so that the link and the file it names stay.
void ReplaceFile(const std::string& path, const std::string& bytes) {
  // The system's reason follows the file: a full disk, a read-only folder, a missing one.
  const auto fail = [&path]() -> void {
    throw std::runtime_error("Unable to write to " + path + ": " + LastErrorText());
  };
  if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) fail();
  std::string target = path;
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    target = resolved;
    free(resolved);
  }
  tWriteBeside how;
  how.temp = target + ".tmp" + std::to_string(getpid());
  how.sync = true;
  how.keepOwnerAndMode = true;
  // A new file is its owner's alone: a settings file holds URL passwords.
  how.mode = 0600;
  if (WriteBeside(target, bytes, how) != tWriteBesideStep::kDone) fail();
}

// Sets one key in the lines of a file: its line replaced where the section has it, else
// added after the section's last non-blank line, or with a new section at the end.
void SetKey(std::vector<tLine>& lines, const std::string& section, const std::string& key,
            const std::string& value) {
  const std::string newLine = key + "=" + value;
  bool inSection = false, sectionFound = false;
  size_t insertAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (IsSection(lines[i].text, &name)) {
      if (inSection) break;  // the section ended before the key was found
      inSection = SameNoCaseAscii(name, section);
      if (inSection) {
        sectionFound = true;
        insertAt = i + 1;
      }
      continue;
    }
    if (!inSection) continue;
    if (IsKey(lines[i].text, key, nullptr)) {
      lines[i].text = newLine;
      return;
    }
    if (!TrimBlanks(lines[i].text).empty()) insertAt = i + 1;
  }
  if (sectionFound) {
    lines.insert(lines.begin() + static_cast<long>(insertAt), tLine{newLine});
  } else {
    lines.push_back({"[" + section + "]"});
    lines.push_back({newLine});
  }
}

}  // namespace

void tIniFile::Snapshot() {
  snapshot_ = true;
  snapshotBytes_.clear();
  snapshotUnreadable_.clear();
  try {
    snapshotBytes_ = ReadFileBytes(path_);
    snapshotRead_ = true;
  } catch (const std::exception& e) {
    snapshotRead_ = false;
    if (access(path_.c_str(), F_OK) == 0) snapshotUnreadable_ = e.what();
  }
}

std::string tIniFile::Text(bool* exists, std::string* unreadable) const {
  if (!snapshot_) return ReadWholeFile(path_, exists, unreadable);
  *exists = false;
  if (!snapshotRead_) {
    if (unreadable) *unreadable = snapshotUnreadable_;
    return std::string();
  }
  try {
    std::string data = TextFileToUtf8(snapshotBytes_);
    *exists = true;
    return data;
  } catch (const std::exception& e) {
    if (unreadable) *unreadable = e.what();
    return std::string();
  }
}

bool ParseIniInteger(const std::string& text, int32_t* value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  int64_t result;
  if (hex) {
    // Hexadecimal covers the whole 32-bit pattern: $FFFFFFFF is -1.
    result = static_cast<int32_t>(static_cast<uint32_t>(v));
    if (negative) result = -result;
  } else {
    result = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    if (result < INT32_MIN || result > INT32_MAX) return false;
  }
  *value = static_cast<int32_t>(result);
  return true;
}

std::optional<std::string> tIniFile::Read(const std::string& section,
                                          const std::string& key) const {
  bool exists;
  std::string data = Text(&exists);
  if (!exists) return std::nullopt;
  bool crlf;
  bool inSection = false;
  for (const tLine& line : SplitLines(data, &crlf)) {
    std::string name;
    if (IsSection(line.text, &name)) {
      inSection = SameNoCaseAscii(name, section);
      continue;
    }
    std::string value;
    if (inSection && IsKey(line.text, key, &value)) {
      // A value enclosed in matching quotes loses them, as Windows reads it.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (value.size() > kMaxValueChars) value = Utf8Left(value, kMaxValueChars);
      return value;
    }
  }
  return std::nullopt;
}

std::string tIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  auto v = Read(section, key);
  return v ? *v : def;
}

int32_t tIniFile::ReadInteger(const std::string& section, const std::string& key,
                              int32_t def) const {
  auto v = Read(section, key);
  int32_t value;
  if (v && ParseIniInteger(*v, &value)) return value;
  return def;
}

bool tIniFile::ValueExists(const std::string& section, const std::string& key) const {
  return Read(section, key).has_value();
}

std::string tIniFile::Unreadable() const {
  bool exists;
  std::string unreadable;
  Text(&exists, &unreadable);
  return unreadable;
}

void tIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  WriteStrings(section, {{key, value}});
}

void tIniFile::WriteStrings(const std::string& section,
                            const std::vector<std::pair<std::string, std::string>>& values) {
  bool exists;
  std::string unreadable;
  std::string data = ReadWholeFile(path_, &exists, &unreadable);
  if (!unreadable.empty()) {
    throw std::runtime_error("Unable to write to " + path_ + ": it cannot be read (" + unreadable +
                             ")");
  }
  bool crlf = true;
  std::vector<tLine> lines = exists ? SplitLines(data, &crlf) : std::vector<tLine>();
  if (!exists || lines.empty()) crlf = true;
  for (const auto& [key, value] : values) SetKey(lines, section, key, value);

  const char* eol = crlf ? "\r\n" : "\n";
  std::string out;
  for (const tLine& line : lines) {
    out += line.text;
    out += eol;
  }
  ReplaceFile(path_, out);
}

void tIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

}  // namespace q2
