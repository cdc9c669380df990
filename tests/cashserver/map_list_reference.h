// The order map as it was before its index moved into memory: a TMetaList of record
// offsets whose every comparison reads the record from the file. Kept unchanged, under
// another name, as the reference that the equality tests compare tMapList with: the same
// file bytes, the same index, the same answers and failures.
#pragma once

#include <cstdint>
#include <string>

#include "cashserver/map_list.h"
#include "cashserver/meta_list.h"
#include "platform/files.h"

namespace q2::test {

class tReferenceMapList final : public TMetaList {
 public:
  explicit tReferenceMapList(const std::string& fileName);
  ~tReferenceMapList() override;

  void Find(int32_t orderId, tMapValue& out);
  bool Append(const std::string& guidText, int32_t orderId);
  void Remove(int32_t orderId);
  void GetIdxValue(int32_t index, tMapValue& out);

 private:
  void CompactMapFile();
  void LoadIndex();
  void CompareOrderId(const void* key, const void* listItem, tCompareResult& result);
  tMapValue ReadValue(int64_t flagOffset);
  void WriteBytes(int64_t offset, const void* data, size_t count);
  [[noreturn]] void Fail(const std::string& what);

  std::string fileName_;
  tFileHandle stream_;
  int64_t end_ = 0;
};

}  // namespace q2::test
