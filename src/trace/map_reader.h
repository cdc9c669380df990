// A read-only view of the order map file, for the trace and `/map`. The map's own class
// opens the file for writing, locks it and compacts it; this reader does none of that, so it
// can look at the map while the service holds it. It reads the file once, whole.
//
// Record layout (29 bytes, little-endian, no file header): flag (1 = deleted, anything else
// live), Created (IEEE double day count, local time), the guid's 32-bit, two 16-bit and
// eight 8-bit parts, OrderId (signed 32-bit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cashserver/map_list.h"

namespace q2 {

struct tMapRecordView {
  int64_t offset = 0;  // of the flag byte
  uint8_t flag = 0;
  tMapValue value;
  bool deleted = false;  // flag 1
  // Live, but made kMapKeepDays whole days ago or more: the next start of the service drops
  // it. Until then the running service still finds it.
  bool old = false;
  // Why the service cannot use this live record, or empty: an order id of 0 (every lookup
  // that meets it fails with "map OrderId = 0") or a Created that is not a day count.
  std::string damage;
};

struct tMapSnapshot {
  std::string fileName;
  bool exists = false;
  std::vector<tMapRecordView> records;  // in file order
  // A record cut short at the end of the file (a write that did not finish): where it
  // starts and how many of its 29 bytes are there; 0 when the file ends on a record.
  int64_t cutOffset = 0;
  int64_t cutBytes = 0;
};

// Reads the map file. A missing file gives exists = false and no records. Throws
// std::runtime_error with the system's message when an existing file cannot be read.
// `now` (a day count) decides which records are old.
tMapSnapshot ReadMapSnapshot(const std::string& fileName, double now);

// The record a lookup of `orderId` finds when the service builds its index from this file:
// the index is built over the live records in file order as the map's own loader does it,
// so that among several live records of one order id the one its search meets is named.
// nullopt when the order id has no live record, or when a damaged record stops the index
// from being built (then `why` says so).
std::optional<size_t> FindWinningRecord(const tMapSnapshot& map, int32_t orderId, std::string* why);

// "YYYY-MM-DD HH:MM:SS" of a day count; "?" when it is not one.
std::string FormatDayCount(double value);

}  // namespace q2
