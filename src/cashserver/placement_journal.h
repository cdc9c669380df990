// The placement journal: a crash-safe record of every placement in flight, so that a
// placement interrupted by a crash, a stop or a lost answer is resumed rather than repeated.
// The cash server cannot be asked whether it holds an order for a number; only the guid it
// gave opens the order. So the guid, and how far the placement got, must be on the disk
// before the next step that cannot be repeated is sent.
//
// One record per file in hand (an order file in the order folder or a command file in the
// command folder), keyed by the folder and the file name, and tied to the file's content by
// its SHA-256: a file that comes back with other content is a new placement.
//
// File format (docs/placement-journal.md): the file lives beside the order map, named like
// it with the extension ".journal". It is UTF-8 text, one line per entry, appended:
//
//   check TAB kind TAB id [TAB field]... LF
//
//   check   8 lower-case hex digits: the first 4 bytes of the SHA-256 of everything after
//           the first TAB up to the LF (excluded)
//   kind    "begin", "step" or "end"
//   id      the placement's number, decimal, unique in the file
//
//   begin:  source ("order" or "command"), file name, SHA-256 of the file (64 hex digits),
//           order number (decimal), command ("OCREATE", "FPRINT" or "KILL")
//   step:   state (below), order guid (registry form or empty), visit (decimal), the step
//           that failed and its message (both empty unless the state is "abandoning" or
//           "voiding" after a failure), the cash server's error text for the cashier
//   end:    nothing: the placement is over, its file has left its folder
//
// In file names and texts a backslash is written "\\", TAB "\t", LF "\n" and CR "\r". The
// last "step" of an id wins. A line without its LF or with a wrong check is a torn write:
// it and everything after it are ignored, and cut off when the journal is opened.
//
// States:
//   begun       the first request that creates or changes something may have been sent
//               (OCREATE: CreateOrder, whose answer gives the guid)
//   created     OCREATE: CreateOrder answered; guid and visit known
//   shown       OCREATE: the cashier was told about the new order
//   paying      FPRINT: the cashier acknowledged; PayOrder may have been sent
//   voiding     KILL: the void may have been sent; FPRINT: a failed payment is being taken
//               back (failed step and message set)
//   voided      KILL: the order is voided and its visit closed
//   abandoning  OCREATE: a step failed with an answer; the order is being taken back
//   failed      the placement failed for good and left nothing half done at the cash
//               server (refused before any change, or taken back): only its file is left
//               to set aside
//
// Durability: a line marked durable is written and the file's data flushed (fdatasync)
// before the call returns (StepFlushing: before AwaitFlush returns), taking every earlier
// line with it; other lines are written at
// once (they survive the process being killed) but reach the disk with the next flush. An
// "end" is only queued: Settle writes the queued ones after the caller has made the file
// moves (and the order map) durable, so that an "end" never outlives a move that a power
// cut undid.
//
// Worker thread only (StepFlushing's flush runs on a thread of the journal's own; the worker
// touches the file again only after it). Failures throw std::runtime_error naming the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"

namespace q2 {

enum class tPlacementSource { kOrder, kCommand };

enum class tPlacementState {
  kBegun,
  kCreated,
  kShown,
  kPaying,
  kVoiding,
  kVoided,
  kAbandoning,
  kFailed
};

struct tPlacementRecord {
  uint32_t id = 0;
  tPlacementSource source = tPlacementSource::kOrder;
  std::string fileName;
  std::string contentHash;  // 64 lower-case hex digits
  int32_t orderNumber = 0;
  std::string command;  // upper case
  tPlacementState state = tPlacementState::kBegun;
  std::string guid;
  int32_t visit = 0;
  std::string failedStep, failure, cashierText;
};

const char* PlacementStateName(tPlacementState state);

// SHA-256 of a file's content as 64 lower-case hex digits, read in blocks (memory does not
// grow with the file). Throws with the system's message when the file cannot be read.
std::string FileContentHash(const std::string& path);

// The journal's text read line by line as the worker reads it at open, without touching the
// file: the placements in flight after the whole lines, the highest id met, whether a rewrite
// would drop lines (steps and ends of placements that are over), and where the last line that
// counts ends (what follows is a torn write).
struct tJournalText {
  std::map<uint32_t, tPlacementRecord> inFlight;
  uint32_t maxId = 0;
  bool stale = false;
  size_t wholeBytes = 0;
};
tJournalText ParsePlacementJournal(const std::string& text);

// The journal that belongs to an order map: the map's name with ".journal" for its extension.
std::string JournalBesideMap(const std::string& mapFile);

class tPlacementJournal final {
 public:
  // Opens (creating when missing) and locks the journal, drops a torn last line and the
  // placements that are over, and loads the ones in flight. Throws when the file cannot be
  // opened, read or written, or when another holder has it.
  // `sync` flushes the file for StepFlushing, `durableSync` after the other durable lines:
  // tFileHandle::Sync unless a test slows it or fails it.
  explicit tPlacementJournal(const std::string& path, tBackgroundSync::tSyncFn sync = nullptr,
                             tBackgroundSync::tSyncFn durableSync = nullptr);
  tPlacementJournal(const tPlacementJournal&) = delete;
  tPlacementJournal& operator=(const tPlacementJournal&) = delete;

  // The placement in flight for a file, or null.
  const tPlacementRecord* Find(tPlacementSource source, const std::string& fileName) const;
  // Every placement in flight, by id.
  std::vector<tPlacementRecord> InFlight() const;

  // Starts a placement; its state is kBegun unless `state` says more. Returns its id. When
  // its line cannot be written or flushed, the line is cut off again before the throw: the
  // placement does not start, and a later file of the same name and content must not find
  // it in flight and resume it.
  uint32_t Begin(const tPlacementRecord& record, bool durable);
  // Records a new state with the guid and visit known so far and, for a failure being
  // taken back, the failed step, its message and the cashier's error text.
  // When the line cannot be written or flushed, the call throws, but the state is kept in
  // memory (a resume in this run goes on from it) and the file is written anew, with it,
  // before the next line.
  void Step(uint32_t id, tPlacementState state, bool durable);
  void Step(const tPlacementRecord& record, bool durable);
  // A durable Step whose flush goes on while the caller sends a request that changes
  // nothing at the cash server: the line is written at once (a killed process leaves it
  // in the file) and flushed on a thread of its own. AwaitFlush waits for that flush and
  // throws as a failed flush of Step does; every other call that writes the file waits
  // for it first (and throws the same way when it failed).
  void StepFlushing(const tPlacementRecord& record);
  void AwaitFlush();
  // The placement is over: it leaves InFlight at once; its "end" waits for Settle.
  void Finish(uint32_t id);
  // When placements finished since the last call: runs `makeDurable` (which must make the
  // moves and deletions of their files durable), then writes their "end" lines. When the
  // file has grown past kCompactBytes, it is emptied when no placement is in flight
  // afterwards, else rewritten with the ones in flight alone. Throws on a write failure
  // (the "end" lines are then tried again next time).
  void Settle(const std::function<void()>& makeDurable);
  bool SettlePending() const { return !pendingEnds_.empty(); }

  const std::string& FileName() const { return path_; }

  // Past this size Settle empties the journal, or compacts it while placements are in flight.
  static constexpr int64_t kCompactBytes = 64 * 1024;

 private:
  void Load();
  void Rewrite();
  void Append(const std::string& line, bool durable);
  // Waits for a flush under way, and rewrites the file when it is stale_.
  void ReadyToAppend();
  std::string BeginLine(const tPlacementRecord& r) const;
  std::string StepLine(const tPlacementRecord& r) const;
  [[noreturn]] void Fail(const std::string& what);

  std::string path_;
  tFileHandle file_;
  // After file_: destroyed first, so that a flush under way ends before the file closes.
  tBackgroundSync flusher_;
  const tBackgroundSync::tSyncFn durableSync_;
  int64_t size_ = 0;
  uint32_t nextId_ = 1;
  std::map<uint32_t, tPlacementRecord> inFlight_;
  std::vector<uint32_t> pendingEnds_;
  // The records of pendingEnds_: a rewrite keeps their lines until the "end" is written.
  std::map<uint32_t, tPlacementRecord> ending_;
  // A line could not be written or flushed, or the name no longer stands for the file
  // (removed or replaced by hand): the file may not hold what inFlight_ says, and is
  // rewritten before the next line.
  bool stale_ = false;
};

}  // namespace q2
