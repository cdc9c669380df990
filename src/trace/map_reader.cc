#include "trace/map_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "cashserver/meta_list.h"
#include "platform/datetime.h"
#include "platform/files.h"

namespace q2 {

namespace {

constexpr uint8_t kFlagDeleted = 1;
// Day counts of 0001-01-01 and 9999-12-31: a Created outside them is not a date.
constexpr double kFirstDay = -693593.0, kLastDay = 2958466.0;
// Live records of a map that is not plain (a repeated number, or a 0) replayed at most: some
// seconds of inserts.
constexpr size_t kMaxReplayedRecords = 100000;

bool IsDayCount(double value) {
  return std::isfinite(value) && value >= kFirstDay && value < kLastDay;
}

}  // namespace

std::string FormatDayCount(double value) {
  if (!IsDayCount(value)) return "?";
  tDateTimeFields f = DecodeDateTime(value);
  char text[32];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
           f.minute, f.second);
  return text;
}

tMapSnapshot ReadMapSnapshot(const std::string& fileName, double now) {
  tMapSnapshot map;
  map.fileName = fileName;
  if (!FileExists(fileName)) return map;
  map.exists = true;
  const std::string bytes = ReadFileBytes(fileName);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const int64_t size = static_cast<int64_t>(bytes.size());
  int64_t offset = 0;
  for (; offset + kMapRecordSizeBytes <= size; offset += kMapRecordSizeBytes) {
    tMapRecordView r;
    r.offset = offset;
    r.flag = data[offset];
    r.value = DecodeMapValue(data + offset + 1);
    r.deleted = r.flag == kFlagDeleted;
    if (!r.deleted) {
      // The same test as the compaction at the service's start, which drops a Created that
      // is not a number as well.
      r.old = std::isnan(r.value.Created) ||
              std::floor(std::fabs(now - r.value.Created)) >= kMapKeepDays;
      if (r.value.OrderId == 0) {
        r.damage = "order number 0: every lookup that meets it fails with \"map OrderId = 0\"";
      } else if (!IsDayCount(r.value.Created)) {
        r.damage = "the time it was made is not a date";
      }
    }
    map.records.push_back(r);
  }
  if (offset < size) {
    map.cutOffset = offset;
    map.cutBytes = size - offset;
  }
  return map;
}

std::optional<size_t> FindWinningRecord(const tMapSnapshot& map, int32_t orderId,
                                        std::string* why) {
  // Items are pointers to record indices; the compare reads the record, as the map's own
  // compare reads the file, and fails on an order id of 0 as it does.
  auto compare = [&map](const void* item, const void* listItem, tCompareResult& result) {
    const tMapValue& key = *static_cast<const tMapValue*>(item);
    const tMapValue& other = map.records[*static_cast<const size_t*>(listItem)].value;
    if (other.OrderId == 0) throw std::runtime_error("map OrderId = 0");
    result = other.OrderId < key.OrderId ? crMore : other.OrderId > key.OrderId ? crLess : crEqual;
  };
  // As the map's own loader builds its index: with distinct numbers that are not 0 it is the
  // live records sorted by number, searched as the service searches it. Only a map with a
  // repeated number or a 0 needs the inserts replayed one by one, each in the middle of the
  // list: quadratic, so a large one (damage, not anything the service writes) is not replayed.
  std::vector<size_t> sorted;
  for (size_t i = 0; i < map.records.size(); ++i) {
    if (!map.records[i].deleted) sorted.push_back(i);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [&map](size_t a, size_t b) {
    return map.records[a].value.OrderId < map.records[b].value.OrderId;
  });
  std::vector<int32_t> ids;
  ids.reserve(sorted.size());
  for (size_t i : sorted) ids.push_back(map.records[i].value.OrderId);
  if (IsPlainIndex(ids)) {
    int32_t at = 0;
    if (!FindOrderIdPosition(ids, orderId, at)) return std::nullopt;
    return sorted[static_cast<size_t>(at)];
  }
  if (sorted.size() > kMaxReplayedRecords) {
    if (why) {
      *why = "the map holds " + std::to_string(sorted.size()) +
             " live records with a repeated order number or a 0: too many to replay the "
             "service's index, which record a lookup finds is not shown";
    }
    return std::nullopt;
  }
  std::vector<size_t> cells(map.records.size());
  TMetaList index(nullptr, compare);
  try {
    for (size_t i = 0; i < map.records.size(); ++i) {
      if (map.records[i].deleted) continue;
      cells[i] = i;
      int32_t at = 0;
      index.FindPosition(&map.records[i].value, at);
      index.Add(&cells[i], at);
    }
    tMapValue key;
    key.OrderId = orderId;
    int32_t at = 0;
    if (!index.FindPosition(&key, at)) return std::nullopt;
    return *static_cast<const size_t*>(index.Get(at));
  } catch (const std::exception& e) {
    if (why) *why = std::string("the service cannot search this map: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace q2
