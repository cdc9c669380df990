// The request journal file.
#include "zoltsim/journal.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/convert.h"

namespace q2::sim {

// Turns a journal entry into one tab-separated line, escaping the command and document fields, and
// appends it to a file opened in binary append mode, flushing after each line. A failure to open
// throws; a failed write or flush only sets failed_.
std::string FormatJournalLine(const tJournalEntry& entry) {
  return std::to_string(entry.seq) + "\t" + entry.transport + "\t" +
         EscapeTabbedField(entry.command) + "\t" + EscapeTabbedField(entry.document) + "\n";
}

tJournalFile::tJournalFile(const std::string& path)
    : file_(std::fopen(path.c_str(), "ab")), path_(path) {
  if (!file_) {
    throw std::runtime_error("cannot open the journal file \"" + path +
                             "\": " + std::strerror(errno));
  }
}

void tJournalFile::Append(const tJournalEntry& entry) {
  const std::string line = FormatJournalLine(entry);
  const bool ok = std::fwrite(line.data(), 1, line.size(), file_.get()) == line.size() &&
                  std::fflush(file_.get()) == 0;
  // failed_ is never cleared, so only the first failure reaches stderr, while later appends still
  // try to write.
  if (!ok && !failed_) {
    failed_ = true;
    std::fprintf(stderr, "zoltsim: writing the journal file \"%s\" failed: %s\n", path_.c_str(),
                 std::strerror(errno));
  }
}

}  // namespace q2::sim
