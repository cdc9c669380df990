// A read-only view of the placement journal, for the trace: the placements in flight as the
// worker will find them at its next start. The journal's own class opens the file for
// writing, locks it and rewrites it; this reader only reads, so it can look at the journal
// while the service holds it.
//
// Format (docs/placement-journal.md): UTF-8 lines "check TAB kind TAB id [TAB field]... LF",
// check = the first 8 lower-case hex digits of the SHA-256 of everything after the first
// TAB; kinds begin (source, file name, content hash, order number, command), step (state,
// guid, visit, failed step, failure, cashier text) and end. Backslash, TAB, LF and CR in
// texts are written \\, \t, \n and \r. The last step of an id wins; a line without its LF,
// with a wrong check or that does not parse is torn, and so is everything after it.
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

// The journal beside an order map: its name with ".journal" for ".map".
std::string JournalBesideMap(const std::string& mapFile);

// Reads the journal. A missing file gives exists = false. Throws std::runtime_error with
// the system's message when an existing file cannot be read.
tJournalSnapshot ReadJournalSnapshot(const std::string& fileName);

}  // namespace q2
