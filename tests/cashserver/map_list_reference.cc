// The previous order map, unchanged but for its name (see map_list_reference.h).
#include "cashserver/map_list_reference.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/datetime.h"

namespace q2::test {

namespace {

// Append writes 0. On reading, only flag 1 marks a record deleted; any other flag, such as 7,
// counts as live.
constexpr uint8_t kFlagLive = 0;
constexpr uint8_t kFlagDeleted = 1;
constexpr size_t kRecordBytes = static_cast<size_t>(kMapRecordSizeBytes);
constexpr size_t kValueBytes = static_cast<size_t>(kMapValueSizeBytes);

// Writes the low byte first whatever the host order: 0x0A1B2C3D in 4 bytes gives 3D 2C 1B 0A.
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
  // Created is copied bit for bit, so the double's exact bits are stored little-endian.
  uint64_t bits = 0;
  std::memcpy(&bits, &v.Created, sizeof bits);
  PutLE(out + 0, bits, 8);
  PutLE(out + 8, v.GUID.D1, 4);
  PutLE(out + 12, v.GUID.D2, 2);
  PutLE(out + 14, v.GUID.D3, 2);
  std::memcpy(out + 16, v.GUID.D4, 8);
  // The cast through uint32_t keeps the two's-complement bytes of a negative id: -2 gives FE FF FF
  // FF.
  PutLE(out + 24, static_cast<uint32_t>(v.OrderId), 4);
}

tMapValue DecodeValue(const uint8_t* in) {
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

// Given to TMetaList to free the heap int64_t cells, each holding the file offset of a record's
// flag byte.
void DisposeOffset(void* item) { delete static_cast<int64_t*>(item); }

}  // namespace

// ---------------------------------------------------------------------------------------

tReferenceMapList::tReferenceMapList(const std::string& fileName)
    : TMetaList(&DisposeOffset,
                [this](const void* key, const void* listItem, tCompareResult& result) {
                  // Every probe of a search reads the list item's record from the file.
                  CompareOrderId(key, listItem, result);
                }),
      fileName_(fileName) {
  supress_ = true;
  if (!stream_.Open(fileName_, tFileHandle::tOpen::ReadWriteCreate)) {
    throw std::runtime_error("can't open map file " + fileName_ + ": " + LastErrorText());
  }
  // A second holder would index the same records and write behind our back.
  if (!stream_.LockExclusive(0)) {
    throw std::runtime_error("map file " + fileName_ +
                             " is in use by another holder: " + LastErrorText());
  }
  // Must run before LoadIndex, which scans only up to the end_ that compaction sets.
  CompactMapFile();
  LoadIndex();
}

tReferenceMapList::~tReferenceMapList() {
  // Frees the offset cells while the file is still open.
  Clear();
  stream_.Close();
}

void tReferenceMapList::Fail(const std::string& what) {
  throw std::runtime_error("map file " + fileName_ + ": " + what + ": " + LastErrorText());
}

void tReferenceMapList::WriteBytes(int64_t offset, const void* data, size_t count) {
  if (!stream_.WriteAt(offset, data, count)) Fail("write failed");
  // The change must be on the disk before it is reported as done.
  if (!stream_.Sync()) Fail("flush failed");
}

tMapValue tReferenceMapList::ReadValue(int64_t flagOffset) {
  uint8_t buf[kValueBytes];
  size_t got = 0;
  if (!stream_.ReadAt(flagOffset + 1, buf, kValueBytes, &got)) Fail("read failed");
  if (got != kValueBytes) {
    throw std::runtime_error("map file " + fileName_ + ": record at " + std::to_string(flagOffset) +
                             " is cut short");
  }
  return DecodeValue(buf);
}

void tReferenceMapList::CompareOrderId(const void* key, const void* listItem,
                                       tCompareResult& result) {
  const int32_t keyId = static_cast<const tMapValue*>(key)->OrderId;
  const tMapValue listValue = ReadValue(*static_cast<const int64_t*>(listItem));
  // A live record with id 0 throws in any comparison that reaches it, including the inserts of
  // LoadIndex at open.
  if (listValue.OrderId == 0) throw std::runtime_error("map OrderId = 0");
  // The result is seen from the list item: an item id of 3 against a key of 7 gives crMore.
  if (listValue.OrderId < keyId) {
    result = crMore;
  } else if (listValue.OrderId > keyId) {
    result = crLess;
  } else {
    result = crEqual;
  }
}

// One pass, in place: live records made less than kMapKeepDays whole days ago move forward
// over dropped ones; the file is cut after the last kept record. A record cut short at the
// end (an interrupted append) is dropped with the cut.
void tReferenceMapList::CompactMapFile() {
  int64_t size = 0;
  if (!stream_.Size(&size)) Fail("size unknown");
  const double now = Now();
  int64_t writePos = 0;
  int64_t readPos = 0;
  int64_t pos = 0;
  uint8_t record[kRecordBytes];
  // Only whole records are read. A trailing partial record stays past writePos and is removed by
  // the truncate.
  while (pos + kMapRecordSizeBytes <= size) {
    size_t got = 0;
    if (!stream_.ReadAt(pos, record, kRecordBytes, &got)) Fail("read failed");
    if (got != kRecordBytes) break;
    pos += kMapRecordSizeBytes;
    const tMapValue value = DecodeValue(record + 1);
    const bool drop =
        record[0] == kFlagDeleted || std::floor(std::fabs(now - value.Created)) >= kMapKeepDays;
    if (drop) {
      readPos = pos;
    } else if (writePos == readPos) {
      writePos = readPos = pos;
    } else {
      readPos = pos;
      // Once a gap exists, each kept record moves back. For records dropped, B, C: B is written at
      // 0 and C at 29.
      if (!stream_.WriteAt(writePos, record, kRecordBytes)) Fail("write failed");
      writePos += kMapRecordSizeBytes;
    }
  }
  // Truncates and syncs only when records were dropped or a cut tail exists.
  if (writePos != size) {
    if (!stream_.Truncate(writePos)) Fail("truncate failed");
    if (!stream_.Sync()) Fail("flush failed");
  }
  end_ = writePos;
}

void tReferenceMapList::LoadIndex() {
  Clear();
  int64_t pos = 0;
  while (pos + kMapRecordSizeBytes <= end_) {
    uint8_t flag = 0;
    size_t got = 0;
    if (!stream_.ReadAt(pos, &flag, 1, &got)) Fail("read failed");
    if (got != 1) break;
    if (flag != kFlagDeleted) {
      const tMapValue value = ReadValue(pos);
      int32_t index = 0;
      // For an equal id, the index returned depends on the search path, so which equal record Find
      // later meets is not fixed.
      FindPosition(&value, index);  // an equal entry does not stop the insert
      auto cell = std::make_unique<int64_t>(pos);
      // The unique_ptr keeps ownership until Add returns, so a throwing Add frees the cell;
      // release then leaves it to the list.
      Add(cell.get(), index);
      cell.release();
    }
    pos += kMapRecordSizeBytes;
  }
}

void tReferenceMapList::Find(int32_t orderId, tMapValue& out) {
  tMapValue key;
  key.OrderId = orderId;
  int32_t index = 0;
  if (FindPosition(&key, index)) {
    out = ReadValue(*static_cast<int64_t*>(Get(index)));
  } else {
    // A miss sets only OrderId to 0 and leaves the rest of out as it was.
    out.OrderId = 0;
  }
}

bool tReferenceMapList::Append(const std::string& guidText, int32_t orderId) {
  tMapValue value;
  // A malformed GUID throws here, before anything is written.
  value.GUID = StringToGUID(guidText);
  // A live record with order id 0 would break every later search, also at the next open.
  if (orderId == 0) throw std::runtime_error("map OrderId = 0");
  value.OrderId = orderId;
  value.Created = Now();
  uint8_t record[kRecordBytes];
  record[0] = kFlagLive;
  EncodeValue(value, record + 1);

  int32_t index = 0;
  // A known id has its value rewritten in place. The flag and the index entry stay, and the method
  // returns false.
  if (FindPosition(&value, index)) {
    const int64_t offset = *static_cast<int64_t*>(Get(index));
    WriteBytes(offset + 1, record + 1, kValueBytes);
    return false;
  }
  auto cell = std::make_unique<int64_t>(end_);
  if (!stream_.WriteAt(end_, record, kRecordBytes) || !stream_.Sync()) {
    // The error text is taken first, because Truncate may change the last error.
    const std::string error = LastErrorText();
    stream_.Truncate(end_);  // leave no part of the record behind
    throw std::runtime_error("map file " + fileName_ + ": write failed: " + error);
  }
  // end_ and the index change only after the write and the sync have both succeeded.
  end_ += kMapRecordSizeBytes;
  Add(cell.get(), index);
  cell.release();
  return true;
}

void tReferenceMapList::Remove(int32_t orderId) {
  tMapValue key;
  key.OrderId = orderId;
  int32_t index = 0;
  if (!FindPosition(&key, index)) return;
  const int64_t offset = *static_cast<int64_t*>(Get(index));
  // The flag is written and synced before the index entry goes; the record itself is removed at
  // the next open's compaction.
  WriteBytes(offset, &kFlagDeleted, 1);
  Delete(index);
}

void tReferenceMapList::GetIdxValue(int32_t index, tMapValue& out) {
  if (index < 0 || index >= Count()) {
    // Bad indexes throw std::out_of_range, not the runtime_error used for file failures.
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  out = ReadValue(*static_cast<int64_t*>(Get(index)));
}

}  // namespace q2::test
