// A read-only view of the placement journal, for the trace: the placements in flight as the
// worker will find them at its next start. The journal's own class opens the file for
// writing, locks it and rewrites it; this reader only reads, so it can look at the journal
// while the service holds it. The lines are parsed by the journal's own parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cashserver/placement_journal.h"

namespace q2 {

struct tJournalSnapshot {
  std::string fileName;
  bool exists = false;
  std::vector<tPlacementRecord> inFlight;  // by id
  // Bytes after the last whole line (a torn write the worker cuts off at its next start).
  int64_t tornBytes = 0;
};

// Reads the journal. A missing file gives exists = false. Throws std::runtime_error with
// the system's message when an existing file cannot be read.
tJournalSnapshot ReadJournalSnapshot(const std::string& fileName);

}  // namespace q2
