// Windows INI files as GetPrivateProfileString and WritePrivateProfileString treat them:
// sections and keys match without regard to ASCII letter case, values are trimmed of
// surrounding blanks, a missing file reads as empty, and writing one key rewrites that one
// line only (the file and the section are created when missing). The file is read anew on
// every call, so two objects on one file see each other's writes. Files are read in UTF-8,
// UTF-16 (by its byte-order mark) or, when they are not valid UTF-8, in the ANSI code page;
// values come back in UTF-8, and a write stores the whole file in UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace q2 {

class tIniFile final {
 public:
  static constexpr size_t kMaxValueChars = 2047;  // characters; longer values are cut

  explicit tIniFile(std::string path) : path_(std::move(path)) {}
  const std::string& FileName() const { return path_; }

  // Reads the file's bytes once, now: the reads that follow (not the writes) see that
  // content, so that the many keys of one load come from one version of a file that another
  // process may replace meanwhile. The bytes are decoded at each read, as the file is.
  void Snapshot();

  // The value, or std::nullopt when the section or key is absent.
  std::optional<std::string> Read(const std::string& section, const std::string& key) const;
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  // Decimal, "0x"/"0X" or "$" hexadecimal; anything else (absent, empty, not a number,
  // out of 32-bit range) gives `def`.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  // Why the file, which is there, cannot be read or decoded (it then reads as empty); empty
  // when it reads, or is missing.
  std::string Unreadable() const;
  // After Snapshot: why the file, which is there, could not be read then (the system's
  // reason); empty when it was read, or is missing. Unlike Unreadable, a content that does
  // not decode is not counted.
  const std::string& SnapshotReadFailure() const { return snapshotUnreadable_; }

  // Throws std::runtime_error("Unable to write to " + file name + ": " + the system's reason)
  // on failure; a file that is there but cannot be read is left as it is, and the message
  // then says so.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int32_t value);
  // Several keys in one replacement of the file, in the given order (as that many
  // WriteString calls would leave it): a reader sees all of them or none.
  void WriteStrings(const std::string& section,
                    const std::vector<std::pair<std::string, std::string>>& values);

 private:
  // The file's text as UTF-8 (from the snapshot when one was taken); see ReadWholeFile.
  std::string Text(bool* exists, std::string* unreadable = nullptr) const;

  std::string path_;
  bool snapshot_ = false;
  bool snapshotRead_ = false;       // the file could be read at the snapshot
  std::string snapshotBytes_;       // its bytes then
  std::string snapshotUnreadable_;  // or why it, being there, could not be read
};

// The INI integer rule on its own: true and the value for decimal, "0x" or "$" hexadecimal.
bool ParseIniInteger(const std::string& text, int32_t* value);

}  // namespace q2
