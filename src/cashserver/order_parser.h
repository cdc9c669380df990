// Helpers of the order record that go with the order document parser
// (tZoltXML::ParseVDUOrder in zolt_xml.h): the menu tree walker, the external source
// lookup and the menu release.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "cashserver/order.h"
#include "cashserver/zolt_xml.h"
#include "xml/xml.h"

namespace q2 {

// Appends the menu items found among `nodes` (in document order) to the end of `target`.
// Dish, Combo, ComboModi and Modi become items whose children are read from the node's
// children; a Component adds no item of its own: its children are read into `target` with
// the component's id as `component`, which only ComboModi items take over. Every other
// node (text, comments, unknown elements) is skipped with its subtree. Throws the DOM's
// conversion failure for a malformed id or quantity; items appended before stay.
void AddMenuItems(tZoltMenuItems& target, const std::vector<tXmlNode>& nodes, int32_t component);

// Index of the first ExtSources element whose Source equals `source` exactly, or -1.
int32_t FindExtSource(const tZoltOrder& order, const std::string& source);

// Frees the menu tree (each item's children before the item) and empties Menu.
void ClearOrderMenu(tZoltOrder& order);

// An order document loaded without its menu in the tree. While the file is parsed, each
// complete child of the menu's Session (the first Session of the root Order) is read into
// menu items at once, exactly as ParseVDUOrder reads it from a whole tree, and taken out
// of the tree with the text around it; Course and Payments stay. So a large order costs
// its menu items, not a tree of them. The parse and its failures are those of
// tXmlDocument's loads; a failure of an item (a malformed id or quantity) is kept and
// raised by ParseVDUOrder where it would raise it from the whole tree.
class tOrderDocument final : private tXmlLoadObserver {
 public:
  void LoadFromFile(const std::string& path);
  void LoadFromMemory(const void* data, size_t size);
  void LoadFromString(const std::string& bytes) { LoadFromMemory(bytes.data(), bytes.size()); }

  // The tree without the menu items: the root, its other children, Course and Payments.
  const tXmlDocument& Document() const { return document_; }

 private:
  friend struct tZoltXML;

  void Reset();
  void ElementDone(tXmlNode element, int depth) noexcept override;
  bool IsMenuSession(tXmlNode session);
  void TakeMenuChild(tXmlNode element);

  tXmlDocument document_;
  tZoltMenuItems menu_;         // the items read so far, in document order
  std::exception_ptr failure_;  // the first item failure; no items are read after it
  const void* menuSession_ = nullptr;
  bool menuSessionKnown_ = false;
};

}  // namespace q2
