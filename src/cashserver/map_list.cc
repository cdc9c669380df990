// The order map file and its index.
#include "cashserver/map_list.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "platform/datetime.h"

namespace q2 {
namespace {

constexpr uint8_t kFlagLive = 0;
constexpr uint8_t kFlagDeleted = 1;
constexpr size_t kRecordBytes = static_cast<size_t>(kMapRecordSizeBytes);
constexpr size_t kValueBytes = static_cast<size_t>(kMapValueSizeBytes);
// The compacted map is written under the map's name with this suffix, then renamed over it.
constexpr const char* kCompactingSuffix = ".compacting";

void PutLE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// The 28 value bytes of a record (record offsets 1..28).
void EncodeValue(const tMapValue& v, uint8_t* out) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v.Created, sizeof bits);
  PutLE(out + 0, bits, 8);
  PutLE(out + 8, v.GUID.D1, 4);
  PutLE(out + 12, v.GUID.D2, 2);
  PutLE(out + 14, v.GUID.D3, 2);
  std::memcpy(out + 16, v.GUID.D4, 8);
  PutLE(out + 24, static_cast<uint32_t>(v.OrderId), 4);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

tMapValue DecodeMapValue(const uint8_t* in) {
  tMapValue v;
  uint64_t bits = GetLE(in + 0, 8);
  std::memcpy(&v.Created, &bits, sizeof bits);
  v.GUID.D1 = static_cast<uint32_t>(GetLE(in + 8, 4));
  v.GUID.D2 = static_cast<uint16_t>(GetLE(in + 12, 2));
  v.GUID.D3 = static_cast<uint16_t>(GetLE(in + 14, 2));
  std::memcpy(v.GUID.D4, in + 16, 8);
  v.OrderId = static_cast<int32_t>(static_cast<uint32_t>(GetLE(in + 24, 4)));
  return v;
}

bool operator==(const tGUID& a, const tGUID& b) {
  return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, 8) == 0;
}

std::string GUIDToString(const tGUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.D1), static_cast<unsigned>(g.D2),
                static_cast<unsigned>(g.D3), g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5],
                g.D4[6], g.D4[7]);
  return buf;
}

tGUID StringToGUID(const std::string& text) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: 38 characters.
  auto fail = [&]() -> tGUID {
    throw std::runtime_error("''" + text + "'' is not a valid GUID value");
  };
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-') {
    return fail();
  }
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t pos = 1; pos < 37; pos += 2) {
    if (pos == 9 || pos == 14 || pos == 19 || pos == 24) ++pos;
    int hi = HexDigit(text[pos]);
    int lo = HexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) return fail();
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
  }
  tGUID g;
  g.D1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  g.D2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.D3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.D4, bytes + 8, 8);
  return g;
}

// ---------------------------------------------------------------------------------------

tMapList::tMapList(const std::string& fileName, tBackgroundSync::tSyncFn sync)
    : fileName_(fileName), sync_(sync ? std::move(sync) : [](tFileHandle& f) { return f.Sync(); }) {
  // A holder's compaction replaces the map by a new file, locked before it takes the name,
  // and then lets go of the old one: a file opened before that and locked after it is no
  // longer the map, and taking it would let its compaction replace the holder's file. So the
  // name must still stand for the locked file; when it does not, the map is opened again.
  for (int tries = 1;; ++tries) {
    if (!stream_.Open(fileName_, tFileHandle::tOpen::ReadWriteCreate)) {
      throw std::runtime_error("can't open map file " + fileName_ + ": " + LastErrorText());
    }
    // A second holder would index the same records and write behind our back.
    if (!stream_.LockExclusive(0)) {
      throw std::runtime_error("map file " + fileName_ +
                               " is in use by another holder: " + LastErrorText());
    }
    tFileIdentity held, named;
    if (!stream_.Identity(&held)) Fail("can't look at the open file");
    if (FileIdentityAt(fileName_, &named) && named.SameFile(held)) break;
    if (tries == 3) {
      throw std::runtime_error("map file " + fileName_ +
                               " is in use by another holder: it was replaced while opened");
    }
  }
  // Left by a compaction that a crash interrupted before its rename: the map is whole.
  const std::string leftover = fileName_ + kCompactingSuffix;
  if (FileExists(leftover) && !DeleteFile(leftover)) Fail("can't remove " + leftover);
  LoadIndex(CompactMapFile());
}

void tMapList::Fail(const std::string& what) {
  throw std::runtime_error("map file " + fileName_ + ": " + what + ": " + LastErrorText());
}

void tMapList::WriteBytes(int64_t offset, const void* data, size_t count) {
  if (!stream_.WriteAt(offset, data, count)) Fail("write failed");
  // The change must be on the disk before it is reported as done (or before the holder
  // relies on it, when the holder flushes).
  if (flushEachWrite_ && !Synced()) Fail("flush failed");
  unflushed_ = !flushEachWrite_;
}

void tMapList::Flush() {
  NoteNameLost();
  if (!unflushed_ && !flushFailed_) return;
  MakeDurable();
  unflushed_ = false;
}

void tMapList::MakeDurable() {
  if (flushFailed_) {
    if (!RewriteFromIndex()) Fail("a flush failed, and the map could not be written anew");
    flushFailed_ = false;
    return;
  }
  if (!Synced()) Fail("flush failed");
}

bool tMapList::Synced() {
  if (sync_(stream_)) return true;
  flushFailed_ = true;
  return false;
}

void tMapList::HealBeforeWrite() {
  // A change flushed on its own must not ride on a flush that cannot be trusted, nor go to
  // a file that has lost its name: the map is written anew first (the offsets change).
  if (!flushEachWrite_) return;
  NoteNameLost();
  if (flushFailed_) MakeDurable();
}

void tMapList::NoteNameLost() {
  if (flushFailed_ || PathStillNames(fileName_, stream_)) return;
  TryWriteLog("thrd: map file " + fileName_ +
                  " was removed or replaced while the program held it; it is written anew "
                  "from the records in memory",
              kLogWarning, 0);
  flushFailed_ = true;
}

tWriteBesideStep tMapList::ReplaceFileWith(const std::string& bytes, tFileHandle* held) {
  tWriteBeside how;
  how.temp = fileName_ + kCompactingSuffix;
  how.sync = true;
  how.keepOwnerAndMode = true;
  how.held = held;
  return WriteBeside(fileName_, bytes, how);
}

bool tMapList::RewriteFromIndex() {
  std::vector<tEntry*> inFileOrder;
  inFileOrder.reserve(entries_.size());
  for (tEntry& e : entries_) inFileOrder.push_back(&e);
  std::sort(inFileOrder.begin(), inFileOrder.end(),
            [](const tEntry* a, const tEntry* b) { return a->offset < b->offset; });
  std::string bytes;
  bytes.reserve(inFileOrder.size() * kRecordBytes);
  for (const tEntry* e : inFileOrder) {
    uint8_t record[kRecordBytes];
    record[0] = kFlagLive;
    EncodeValue(e->value, record + 1);
    bytes.append(reinterpret_cast<const char*>(record), kRecordBytes);
  }
  tFileHandle fresh;
  if (ReplaceFileWith(bytes, &fresh) != tWriteBesideStep::kDone) return false;
  // The name now stands for the new file: the handle and the offsets follow it at once.
  stream_ = std::move(fresh);
  int64_t offset = 0;
  for (tEntry* e : inFileOrder) {
    e->offset = offset;
    offset += kMapRecordSizeBytes;
  }
  end_ = offset;
  return FlushFolder(FileFolder(fileName_));
}

// One pass over the file read at once: live records made less than kMapKeepDays whole days
// ago move forward over dropped ones, and the file is cut after the last kept record. A
// record cut short at the end (an interrupted append) is dropped with the cut.
//
// When records move, the kept ones are written to a new file beside the map, synced, and
// renamed over it: moved in place, a record could be lost to a power cut that let the page
// it left reach the disk and not the page it went to. The new file is locked before it takes
// the name, so the hold on the map has no gap. When only the end goes, a cut is enough.
// Compaction is housekeeping: when the new file cannot be written or take the name (a full
// disk, a folder that cannot be written), the map stays as it is and is used without the
// records that would have gone; a later start compacts it.
std::string tMapList::CompactMapFile() {
  int64_t size = 0;
  if (!stream_.Size(&size)) Fail("size unknown");
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t got = 0;
  if (!stream_.ReadAt(0, bytes.data(), bytes.size(), &got)) Fail("read failed");
  bytes.resize(got - got % kRecordBytes);
  const size_t whole = bytes.size();  // the records as they are in the file
  const double now = Now();
  // A Created that is no number has no age: it is dropped rather than kept for ever.
  const auto dropped = [now](const uint8_t* record) {
    const tMapValue value = DecodeMapValue(record + 1);
    return record[0] == kFlagDeleted || std::isnan(value.Created) ||
           std::floor(std::fabs(now - value.Created)) >= kMapKeepDays;
  };
  std::string inPlace;  // the file's records, those to drop marked deleted (in memory only)
  size_t kept = 0;               // bytes of kept records, moved to the front
  size_t firstMoved = SIZE_MAX;  // where the first record moved to
  for (size_t pos = 0; pos < bytes.size(); pos += kRecordBytes) {
    const uint8_t* record = reinterpret_cast<const uint8_t*>(bytes.data()) + pos;
    if (dropped(record)) {
      if (inPlace.empty()) inPlace = bytes.substr(0, whole);
      inPlace[pos] = static_cast<char>(kFlagDeleted);
      continue;
    }
    if (kept != pos) {
      if (firstMoved == SIZE_MAX) firstMoved = kept;
      std::memmove(bytes.data() + kept, record, kRecordBytes);
    }
    kept += kRecordBytes;
  }
  bytes.resize(kept);
  if (firstMoved != SIZE_MAX) {
    tFileHandle compacted;
    const tWriteBesideStep failed = ReplaceFileWith(bytes, &compacted);
    if (failed != tWriteBesideStep::kDone) {
      // The map is untouched and the new file gone; only a record cut short goes.
      const std::string why =
          (failed == tWriteBesideStep::kRename ? "can't replace it by " : "can't write ") +
          fileName_ + kCompactingSuffix + ": " + LastErrorText();
      if (static_cast<int64_t>(whole) != size &&
          (!stream_.Truncate(static_cast<int64_t>(whole)) || !stream_.Sync())) {
        Fail("compaction failed (" + why + "), and the cut of its last record failed");
      }
      TryWriteLog("thrd: map file " + fileName_ + " not compacted: " + why +
                      "; the records it would drop stay in the file until a later start",
                  kLogWarning, 0);
      end_ = static_cast<int64_t>(whole);
      return inPlace;
    }
    if (!FlushFolder(FileFolder(fileName_))) Fail("flush of its folder failed");
    stream_ = std::move(compacted);
  } else if (static_cast<int64_t>(kept) != size) {
    if (!stream_.Truncate(static_cast<int64_t>(kept))) Fail("truncate failed");
    if (!stream_.Sync()) Fail("flush failed");
  }
  end_ = static_cast<int64_t>(kept);
  return bytes;
}

// The index the file's records would get when inserted one by one, in file order, each at
// the place the search gives (an equal id does not stop the insert). With distinct ids
// that are not 0 that is simply the records sorted by id; otherwise the inserts are
// replayed, so that equal ids keep the order they get from the search, and an id 0 fails
// the first search that meets it.
void tMapList::LoadIndex(const std::string& records) {
  const size_t count = records.size() / kRecordBytes;
  std::vector<tEntry> inFileOrder;
  inFileOrder.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* record = reinterpret_cast<const uint8_t*>(records.data()) + i * kRecordBytes;
    if (record[0] == kFlagDeleted) continue;
    inFileOrder.push_back({static_cast<int64_t>(i * kRecordBytes), DecodeMapValue(record + 1)});
  }
  std::vector<tEntry> sorted = inFileOrder;
  std::stable_sort(sorted.begin(), sorted.end(), [](const tEntry& a, const tEntry& b) {
    return a.value.OrderId < b.value.OrderId;
  });
  ids_.clear();
  entries_.clear();
  ids_.reserve(sorted.size());
  for (const tEntry& e : sorted) ids_.push_back(e.value.OrderId);
  if (IsPlainIndex(ids_)) {
    entries_ = std::move(sorted);
    return;
  }
  ids_.clear();
  for (const tEntry& e : inFileOrder) {
    int32_t index = 0;
    FindPosition(e.value.OrderId, index);
    Insert(index, e);
  }
}

bool IsPlainIndex(const std::vector<int32_t>& ascendingIds) {
  for (size_t i = 0; i < ascendingIds.size(); ++i) {
    if (ascendingIds[i] == 0 || (i > 0 && ascendingIds[i] == ascendingIds[i - 1])) return false;
  }
  return true;
}

bool FindOrderIdPosition(const std::vector<int32_t>& ids, int32_t orderId, int32_t& index) {
  auto compare = [&](int32_t at) {
    const int32_t listId = ids[static_cast<size_t>(at)];
    if (listId == 0) throw std::runtime_error("map OrderId = 0");
    return listId < orderId ? crMore : (listId > orderId ? crLess : crEqual);
  };
  return MetaFindPosition(static_cast<int32_t>(ids.size()), compare, index);
}

bool tMapList::FindPosition(int32_t orderId, int32_t& index) const {
  return FindOrderIdPosition(ids_, orderId, index);
}

void tMapList::Insert(int32_t index, const tEntry& entry) {
  ids_.insert(ids_.begin() + index, entry.value.OrderId);
  entries_.insert(entries_.begin() + index, entry);
}

void tMapList::Find(int32_t orderId, tMapValue& out) {
  int32_t index = 0;
  if (FindPosition(orderId, index)) {
    out = entries_[static_cast<size_t>(index)].value;
  } else {
    out.OrderId = 0;
  }
}

bool tMapList::Append(const std::string& guidText, int32_t orderId) {
  tMapValue value;
  value.GUID = StringToGUID(guidText);
  // A live record with order id 0 would break every later search, also at the next open.
  if (orderId == 0) throw std::runtime_error("map OrderId = 0");
  value.OrderId = orderId;
  value.Created = Now();
  uint8_t record[kRecordBytes];
  record[0] = kFlagLive;
  EncodeValue(value, record + 1);

  HealBeforeWrite();
  int32_t index = 0;
  if (FindPosition(orderId, index)) {
    tEntry& entry = entries_[static_cast<size_t>(index)];
    WriteBytes(entry.offset + 1, record + 1, kValueBytes);
    entry.value = value;
    return false;
  }
  if (!stream_.WriteAt(end_, record, kRecordBytes) || (flushEachWrite_ && !Synced())) {
    const std::string error = LastErrorText();
    stream_.Truncate(end_);  // leave no part of the record behind
    throw std::runtime_error("map file " + fileName_ + ": write failed: " + error);
  }
  unflushed_ = !flushEachWrite_;
  Insert(index, {end_, value});
  end_ += kMapRecordSizeBytes;
  return true;
}

void tMapList::Remove(int32_t orderId) {
  int32_t index = 0;
  if (!FindPosition(orderId, index)) return;
  HealBeforeWrite();
  WriteBytes(entries_[static_cast<size_t>(index)].offset, &kFlagDeleted, 1);
  ids_.erase(ids_.begin() + index);
  entries_.erase(entries_.begin() + index);
}

void tMapList::GetIdxValue(int32_t index, tMapValue& out) {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  out = entries_[static_cast<size_t>(index)].value;
}

}  // namespace q2
