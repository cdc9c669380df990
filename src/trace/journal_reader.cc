/*
 * Builds a read-only snapshot of the placement journal: a missing file leaves exists false,
 * otherwise the parsed in-flight records are copied out with the count of torn trailing bytes.
 */
#include "trace/journal_reader.h"

#include <stdexcept>

#include "platform/files.h"

namespace q2 {

tJournalSnapshot ReadJournalSnapshot(const std::string& fileName) {
  tJournalSnapshot journal;
  journal.fileName = fileName;
  if (!FileExists(fileName)) return journal;
  journal.exists = true;
  const std::string text = ReadFileBytes(fileName);
  const tJournalText parsed = ParsePlacementJournal(text);
  // Bytes past the last whole line: e.g. 120 bytes read with 100 parsed as whole lines gives 20.
  journal.tornBytes = static_cast<int64_t>(text.size() - parsed.wholeBytes);
  for (const auto& [id, r] : parsed.inFlight) journal.inFlight.push_back(r);
  return journal;
}

}  // namespace q2
