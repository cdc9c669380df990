// TMetaList and tValueList.
#include "cashserver/meta_list.h"

#include <stdexcept>
#include <utility>

namespace q2 {

TMetaList::TMetaList(tMetaDestroy destroy, tMetaCompare compare)
    : metaDestroy_(std::move(destroy)), metaCompare_(std::move(compare)) {
  // While this is set, Append refuses an item equal to one already in the list and returns false.
  supress_ = true;
}

TMetaList::~TMetaList() { Clear(); }

bool TMetaList::FindPosition(const void* item, int32_t& index) const {
  // Without a compare callback every search reports "not found" at index 0, so Append inserts each
  // item at the front.
  if (!metaCompare_) {
    index = 0;
    return false;
  }
  auto compare = [&](int32_t at) {
    tCompareResult result = crNone;
    // The result starts as crNone, so a callback that sets nothing makes the search's loop throw.
    metaCompare_(item, items_[static_cast<size_t>(at)], result);
    return result;
  };
  return MetaFindPosition(Count(), compare, index);
}

void* TMetaList::Find(const void* item) const {
  int32_t index = 0;
  if (!FindPosition(item, index)) return nullptr;
  return items_[static_cast<size_t>(index)];
}

bool TMetaList::Append(void* item) {
  int32_t index = 0;
  if (FindPosition(item, index)) {
    if (supress_) return false;
    // With supress_ cleared, the equal item goes right after the one the search met, which need
    // not be the last of the equal items.
    ++index;
  }
  Add(item, index);
  return true;
}

int32_t TMetaList::Add(void* item, int32_t position) {
  // A position equal to Count() is accepted and appends at the end.
  if (position < 0 || position > Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(position) + ")");
  }
  items_.insert(items_.begin() + position, item);
  return position;
}

void TMetaList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  void* item = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  if (metaDestroy_) metaDestroy_(item);
}

void TMetaList::Clear() {
  // The list is emptied from the back, one item at a time, so each item leaves the vector before
  // its destroy callback runs.
  while (!items_.empty()) {
    void* item = items_.back();
    items_.pop_back();
    if (metaDestroy_) metaDestroy_(item);
  }
}

// ---------------------------------------------------------------------------------------

tValueList::tValueList() : TMetaList(&tValueList::DisposeValue, &tValueList::CompareById) {}

void tValueList::CompareById(const void* item, const void* listItem, tCompareResult& result) {
  const int32_t a = static_cast<const tValue*>(item)->Id;
  const int32_t b = static_cast<const tValue*>(listItem)->Id;
  // The Ids compare as signed numbers: -5 against 3 gives crLess.
  result = a == b ? crEqual : (a > b ? crMore : crLess);
}

void tValueList::DisposeValue(void* item) { delete static_cast<tValue*>(item); }

tValue* tValueList::FindById(int32_t id) const {
  // Only Id is set on this stack key; CompareById reads nothing else, and Find neither keeps nor
  // destroys the key.
  tValue key;
  key.Id = id;
  return static_cast<tValue*>(Find(&key));
}

}  // namespace q2
