// The order map: which cash-server order (guid) belongs to which front-end order number,
// kept in a small binary file beside the program with an in-memory index sorted by order
// number. Owned and used by the worker thread only.
//
// File layout: no header, a sequence of 29-byte little-endian records
//   offset 0  size 1  flag: 1 = deleted, anything else = live (written as 0)
//   offset 1  size 8  Created, IEEE double day count (local time)
//   offset 9  size 4  GUID.D1
//   offset 13 size 2  GUID.D2
//   offset 15 size 2  GUID.D3
//   offset 17 size 8  GUID.D4, in order
//   offset 25 size 4  OrderId, signed
// The file is read once, at open; the index then lives in memory: each live record's order
// id, the offset of its flag byte and its value, sorted by order id and searched exactly
// as a TMetaList searches (which of several equal ids a lookup meets is part of that).
// The file is held under an exclusive advisory lock for the life of the object, so nobody
// else changes it, and every change is written and flushed to the disk before it is
// reported (unless the holder takes the flushing over: SetFlushEachWrite).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cashserver/meta_list.h"
#include "platform/files.h"

namespace q2 {

struct tGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0, D3 = 0;
  uint8_t D4[8] = {};
};

bool operator==(const tGUID& a, const tGUID& b);

// Registry form: braces around 32 upper-case hexadecimal digits grouped 8-4-4-4-12.
std::string GUIDToString(const tGUID& guid);
// Accepts the registry form with digits of either case; throws
// "''<text>'' is not a valid GUID value" for anything else.
tGUID StringToGUID(const std::string& text);

struct tMapValue {
  double Created = 0;  // local day count
  tGUID GUID;
  int32_t OrderId = 0;
};

inline constexpr int64_t kMapRecordSizeBytes = 29;
inline constexpr int64_t kMapValueSizeBytes = 28;
// The value of a record from its 28 value bytes (record offsets 1..28).
tMapValue DecodeMapValue(const uint8_t* in);
// Records made this many whole days ago or earlier are dropped when the file is opened.
inline constexpr int kMapKeepDays = 8;

// The index's rules, shared with the tools that read a map without holding it:
// Whether the order ids of a map's live records, in ascending order, are distinct and none is
// 0. Inserting the records one by one, each where the search puts it, then gives simply the
// records sorted by id; otherwise the inserts must be replayed.
bool IsPlainIndex(const std::vector<int32_t>& ascendingIds);
// The search of the index whose order ids are `ids`: the position of `orderId`, or where it
// would go (false). Throws "map OrderId = 0" when it meets an id of 0.
bool FindOrderIdPosition(const std::vector<int32_t>& ids, int32_t orderId, int32_t& index);

class tMapList final {
 public:
  // Opens (creating when missing) and locks the file, compacts it and builds the index.
  // Throws when the file cannot be opened, when another holder (this or another process)
  // has it, when it cannot be read, and "map OrderId = 0" when a live record with order id 0
  // is compared while indexing. A compaction that cannot write its new file leaves the map
  // as it is (a warning is logged) and indexes it without the records it would drop.
  // `sync` flushes the file's data: tFileHandle::Sync unless a test fails it.
  explicit tMapList(const std::string& fileName, tBackgroundSync::tSyncFn sync = nullptr);
  tMapList(const tMapList&) = delete;
  tMapList& operator=(const tMapList&) = delete;

  // Found: `out` is the record's value. Not found: out.OrderId := 0, the rest untouched.
  void Find(int32_t orderId, tMapValue& out);
  // Records guidText (registry form) for orderId with Created = now. A new order id gets
  // a new record at the end of the file (true); a known one has its record rewritten in
  // place (false). Throws on a malformed guid text or order id 0 (nothing is written), and
  // when the file cannot be written.
  bool Append(const std::string& guidText, int32_t orderId);
  // Marks the record of orderId deleted and drops it from the index; nothing when absent.
  void Remove(int32_t orderId);
  // The value of the index-th entry in ascending order id; throws std::out_of_range.
  void GetIdxValue(int32_t index, tMapValue& out);
  int32_t Count() const { return static_cast<int32_t>(ids_.size()); }

  const std::string& FileName() const { return fileName_; }

  // Every change is flushed to the disk before the call returns, unless the holder takes
  // that over: with false, changes (new records too) are written at once (a killed process
  // loses none) and reach the disk with Flush(). The worker flushes once per iteration,
  // before it lets go of the placement records that hold the same guids durably.
  void SetFlushEachWrite(bool on) { flushEachWrite_ = on; }
  // Flushes what was written since the last flush (nothing when nothing was). Throws when
  // the flush fails. After a failed flush the written pages may never reach the disk, and a
  // later fdatasync does not try them again (the kernel reports a write-back error once):
  // the next flush writes the map anew from the index, beside it, and renames it over. So
  // does a flush that finds the map's name removed or given to another file (by hand), with
  // a warning: what is written to the held file would be lost at the next start.
  void Flush();

 private:
  struct tEntry {
    int64_t offset;  // of the record's flag byte
    tMapValue value;
  };

  // Reads the file, compacts it and returns the records it keeps, in file order.
  std::string CompactMapFile();
  void LoadIndex(const std::string& records);
  // The search over ids_; throws "map OrderId = 0" when it meets an entry with id 0.
  bool FindPosition(int32_t orderId, int32_t& index) const;
  void Insert(int32_t index, const tEntry& entry);
  void WriteBytes(int64_t offset, const void* data, size_t count);
  // Flushes the file, or rewrites it whole after a failed flush; throws on failure.
  void MakeDurable();
  // sync_ on the file; a failure is remembered (flushFailed_), errno kept.
  bool Synced();
  // With each write flushed: rewrites the map first when an earlier flush failed or the
  // name no longer stands for the file.
  void HealBeforeWrite();
  // When the name no longer stands for the held file (removed or replaced by hand), says so
  // and marks the map for a rewrite, as after a failed flush.
  void NoteNameLost();
  // The live records in file order to a new file beside the map, flushed and renamed over
  // it; the index takes their new offsets. Returns false (errno set) when it could not.
  bool RewriteFromIndex();
  // `bytes` to a new file beside the map, locked before it takes the map's name (`held` gets
  // it), flushed, renamed over the map; the step that failed, if any.
  tWriteBesideStep ReplaceFileWith(const std::string& bytes, tFileHandle* held);
  [[noreturn]] void Fail(const std::string& what);

  std::string fileName_;
  tFileHandle stream_;
  int64_t end_ = 0;  // end of the last complete record
  bool flushEachWrite_ = true;
  bool unflushed_ = false;  // written since the last flush
  // A flush failed (what was written since may not be on the disk), or the file lost its
  // name: the next flush writes the map anew.
  bool flushFailed_ = false;
  tBackgroundSync::tSyncFn sync_;
  // The index, in ascending order id: ids_ alone for the search, entries_ beside it.
  std::vector<int32_t> ids_;
  std::vector<tEntry> entries_;
};

}  // namespace q2
