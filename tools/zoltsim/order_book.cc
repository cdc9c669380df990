// The cash server's commands over the in-memory state.
#include "zoltsim/order_book.h"

#include <charconv>
#include <cstdio>

#include "core/convert.h"

namespace q2::sim {
namespace {

using tOrderLine = tZoltSim::tOrderLine;
using tPrepayLine = tZoltSim::tPrepayLine;

// Carries out the cash server's commands on in-memory orders and waiter messages. Execute finds
// the handler by command name; the handler reads the request element and appends its answer under
// result. Every refusal is thrown as a tZoltError through Refuse or BadRequest, so a handler stops
// at the first problem. SaveOrder edits a copy of the order and stores it only when the whole
// request is accepted. Order lines keep their voided quantities, and Refresh rebuilds from them
// the dish, combo and prepay lists that GetOrder reads.
[[noreturn]] void Refuse(int number, const std::string& text) { throw tZoltError{number, text}; }

[[noreturn]] void BadRequest(const std::string& text) { Refuse(kErrBadRequest, text); }

// The returned node is tested as a bool, so an absent child is refused here rather than passed on
// to the caller.
tXmlNode RequiredChild(const tXmlNode& parent, const std::string& name) {
  tXmlNode child = parent.Child(name);
  if (!child) BadRequest("element " + name + " missing in " + parent.Name());
  return child;
}

// A missing attribute and a non-integer value are refused with different texts; parsing is left to
// TryParseXmlInt.
int32_t RequiredInt(const tXmlNode& node, const std::string& attr) {
  if (!node.HasAttr(attr)) BadRequest("attribute " + attr + " missing in " + node.Name());
  int32_t value = 0;
  if (!TryParseXmlInt(node.Attr(attr), &value)) {
    BadRequest(node.Name() + " " + attr + " \"" + node.Attr(attr) + "\" is not an integer");
  }
  return value;
}

// The default applies only when the attribute is absent; a present but malformed value is still
// refused.
int32_t OptionalInt(const tXmlNode& node, const std::string& attr, int32_t def) {
  return node.HasAttr(attr) ? RequiredInt(node, attr) : def;
}

// std::from_chars rejects a leading '+', so one '+' is skipped before parsing; a '-' is handled by
// from_chars itself. Example: "+250" gives 250, while "12x", "+" and out-of-range values are
// refused.
int64_t RequiredInt64(const tXmlNode& node, const std::string& attr) {
  if (!node.HasAttr(attr)) BadRequest("attribute " + attr + " missing in " + node.Name());
  const std::string text = node.Attr(attr);
  int64_t value = 0;
  const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    BadRequest(node.Name() + " " + attr + " \"" + text + "\" is not an integer");
  }
  return value;
}

// Copies every attribute of the row onto a new child element named name.
void AppendRow(tXmlNode parent, const std::string& name, const tRow& row) {
  tXmlNode node = parent.AppendChild(name);
  for (const auto& [key, value] : row.attrs) node.SetAttr(key, value);
}

void AppendRows(tXmlNode parent, const std::string& container, const std::vector<tRow>& rows) {
  tXmlNode node = parent.AppendChild(container);
  for (const tRow& row : rows) AppendRow(node, "rbrow", row);
}

// Example: quantity 3 with 2 voided stands at 1.
int Standing(const tOrderLine& line) { return line.quantity - line.voidedQuantity; }

// A line stands (is listed) until voids have taken back all of it; a line saved with
// quantity 0 stands until it is voided.
bool Stands(const tOrderLine& line) { return Standing(line) > 0 || line.voids == 0; }

// Rebuilds the derived lists from scratch, so calling it again after any change is enough to keep
// them consistent. Example: a line of 2 with 2 voided drops out, while a line saved with quantity
// 0 and never voided is listed with quantity 0.
void Refresh(tZoltSim::tOrderState& order) {
  order.dishes.clear();
  order.combos.clear();
  order.prepays.clear();
  for (const tOrderLine& line : order.lines) {
    if (!Stands(line)) continue;
    (line.kind == "Dish" ? order.dishes : order.combos).emplace_back(line.uni, Standing(line));
  }
  for (const tPrepayLine& p : order.prepayLines) {
    // Deleted prepayments leave the derived list but stay in prepayLines.
    if (!p.deleted) order.prepays.push_back(p.uni);
  }
}

// An absent attribute passes; the parsed value is only used to check the text and is then
// discarded.
void CheckDateTime(const tXmlNode& node, const std::string& attr) {
  double value = 0;
  if (node.HasAttr(attr) && !TryParseXmlDateTime(node.Attr(attr), &value)) {
    BadRequest(node.Name() + " " + attr + " \"" + node.Attr(attr) + "\" is not a date and time");
  }
}

}  // namespace

// random_ is seeded from std::random_device, so NewGuid gives different guids on each run.
tOrderBook::tOrderBook(const tRestaurant& restaurant, bool checkMenu, int readAfterPolls,
                       bool paymentCloses)
    : restaurant_(restaurant),
      checkMenu_(checkMenu),
      readAfterPolls_(readAfterPolls),
      paymentCloses_(paymentCloses),
      random_(std::random_device{}()) {}

// The match is case-sensitive and linear over a static table built once for all instances; a name
// found in no entry is refused with kErrUnknownCommand.
void tOrderBook::Execute(const std::string& command, const tXmlNode& cmd, tXmlNode result) {
  using tHandler = void (tOrderBook::*)(const tXmlNode&, tXmlNode);
  static const std::pair<const char*, tHandler> kCommands[] = {
      {"GetSystemInfo", &tOrderBook::GetSystemInfo},
      {"GetRefData", &tOrderBook::GetRefData},
      {"KDSGetRefsData", &tOrderBook::KDSGetRefsData},
      {"GetWaiterList", &tOrderBook::GetWaiterList},
      {"ValidateOrder", &tOrderBook::ValidateOrder},
      {"CreateOrder", &tOrderBook::CreateOrder},
      {"GetOrder", &tOrderBook::GetOrder},
      {"SaveOrder", &tOrderBook::SaveOrder},
      {"DeliveryUpdateStatus", &tOrderBook::DeliveryUpdateStatus},
      {"PayOrder", &tOrderBook::PayOrder},
      {"CloseVisit", &tOrderBook::CloseVisit},
      {"WaiterMessage", &tOrderBook::WaiterMessage},
      {"GetWaiterMessages", &tOrderBook::GetWaiterMessages},
  };
  for (const auto& [name, handler] : kCommands) {
    if (command == name) {
      (this->*handler)(cmd, result);
      return;
    }
  }
  Refuse(kErrUnknownCommand, "unknown command \"" + command + "\"");
}

// Matches the guid case-insensitively and changes only the first match; it can also clear
// finished. Returns false when no order matches.
bool tOrderBook::SetOrderFinished(const std::string& guid, bool finished) {
  for (tOrderState& order : orders_) {
    if (SameTextAscii(order.guid, guid)) {
      order.finished = finished;
      return true;
    }
  }
  return false;
}

// ---- Reference data ----------------------------------------------------------------------

void tOrderBook::GetSystemInfo(const tXmlNode&, tXmlNode result) {
  AppendRow(result, "SystemInfo", restaurant_.systemInfo);
}

// RefName is compared case-insensitively and echoed as sent. Because BadRequest never returns,
// rows is set whenever the code reaches the loop.
void tOrderBook::GetRefData(const tXmlNode& cmd, tXmlNode result) {
  const std::string name = cmd.Attr("RefName");
  const std::vector<tRow>* rows = nullptr;
  if (SameTextAscii(name, "CashGroups")) {
    rows = &restaurant_.cashGroups;
  } else if (SameTextAscii(name, "CLASSIFICATORGROUPS")) {
    rows = &restaurant_.classificatorGroups;
  } else {
    BadRequest("unknown reference \"" + name + "\"");
  }
  tXmlNode reference = result.AppendChild("ZoltReference");
  reference.SetAttr("RefName", name);
  tXmlNode items = reference.AppendChild("Items");
  for (const tRow& row : *rows) AppendRow(items, "Item", row);
}

void tOrderBook::KDSGetRefsData(const tXmlNode&, tXmlNode result) {
  AppendRows(result, "CubeMenuGroups", restaurant_.menuGroups);
  AppendRows(result, "CubeMenuItems", restaurant_.menuItems);
  AppendRows(result, "CubeEmployees", restaurant_.employees);
  AppendRows(result, "CubeModifiers", restaurant_.modifiers);
}

void tOrderBook::GetWaiterList(const tXmlNode& cmd, tXmlNode result) {
  // Only the exact value "1" filters; any other value, or none, lists every waiter.
  const bool registeredOnly = cmd.Attr("RegisteredOnly") == "1";
  tXmlNode waiters = result.AppendChild("Waiters");
  for (const tWaiterRow& w : restaurant_.waiters) {
    if (registeredOnly && !w.registered) continue;
    tXmlNode waiter = waiters.AppendChild("waiter");
    for (const auto& [key, value] : w.row.attrs) waiter.SetAttr(key, value);
    for (const tRow& station : w.stations) AppendRow(waiter, "Station", station);
  }
}

// ---- Orders ------------------------------------------------------------------------------

void tOrderBook::CheckStaff(int32_t code, const std::string& what) const {
  // Staff codes are checked regardless of checkMenu_, unlike menu ids.
  if (restaurant_.staffCodes.count(code) == 0) {
    Refuse(kErrUnknownStaff, "unknown " + what + " code " + std::to_string(code));
  }
}

void tOrderBook::CheckMenuId(const std::set<int32_t>& ids, int32_t id,
                             const std::string& what) const {
  // With checkMenu_ off, any id is accepted.
  if (checkMenu_ && ids.count(id) == 0) {
    Refuse(kErrUnknownMenuItem, "unknown " + what + " " + std::to_string(id));
  }
}

// Works recursively. Modi adds a modifier to the line; each ComboModi under a Component adds a
// (component, id) pair and is searched further; a Dish or Combo has its id and quantity checked,
// and only the modifiers and components found inside it reach the line.
void tOrderBook::ReadMenuElement(const tXmlNode& node, tOrderLine* line) const {
  const std::string name = node.Name();
  if (name == "Modi") {
    const int32_t id = RequiredInt(node, "id");
    CheckMenuId(restaurant_.modifierIds, id, "modifier");
    line->modifiers.push_back(id);
    return;
  }
  if (name == "Component") {
    const int32_t component = RequiredInt(node, "id");
    // Non-element children such as text are skipped.
    for (const tXmlNode& part : node.ChildNodes()) {
      if (!part.IsElement()) continue;
      if (part.Name() != "ComboModi")
        BadRequest("unexpected element " + part.Name() + " in Component");
      const int32_t id = RequiredInt(part, "id");
      CheckMenuId(restaurant_.menuItemIds, id, "menu item");
      line->components.emplace_back(component, id);
      for (const tXmlNode& child : part.ChildNodes()) {
        if (child.IsElement()) ReadMenuElement(child, line);
      }
    }
    return;
  }
  if (name != "Dish" && name != "Combo") BadRequest("unexpected element " + name);
  CheckMenuId(restaurant_.menuItemIds, RequiredInt(node, "id"), "menu item");
  if (RequiredInt(node, "quantity") < 0) BadRequest("negative quantity in " + name);
  for (const tXmlNode& child : node.ChildNodes()) {
    if (child.IsElement()) ReadMenuElement(child, line);
  }
}

// Finds the first order whose guid matches case-insensitively; Refuse never returns, so no value
// is needed after the loop.
tOrderBook::tOrderState& tOrderBook::OrderOf(const tXmlNode& cmd) {
  const tXmlNode order = RequiredChild(cmd, "Order");
  if (!order.HasAttr("guid")) BadRequest("attribute guid missing in Order");
  const std::string guid = order.Attr("guid");
  for (tOrderState& state : orders_) {
    if (SameTextAscii(state.guid, guid)) return state;
  }
  Refuse(kErrOrderNotFound, "order " + guid + " not found");
}

// The two 64-bit draws fill all five groups: a yields the first three (32, 16 and 16 bits) and b
// the last two (16 and 48 bits). The 38 characters plus the terminator fit the 40-byte buffer.
std::string tOrderBook::NewGuid() {
  const uint64_t a = random_(), b = random_();
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

// Checks only and keeps nothing; the answer stays empty. Session children other than Station go
// through ReadMenuElement, so an unknown element name is refused there.
void tOrderBook::ValidateOrder(const tXmlNode& cmd, tXmlNode) {
  RequiredInt(RequiredChild(cmd, "Table"), "code");
  const tXmlNode session = RequiredChild(cmd, "Session");
  RequiredInt(RequiredChild(session, "Station"), "code");
  tOrderLine scratch;
  for (const tXmlNode& child : session.ChildNodes()) {
    if (child.IsElement() && child.Name() != "Station") ReadMenuElement(child, &scratch);
  }
}

// Only the waiter code is checked against staff, while table and station only have to be integers.
// Every check comes before the counters below, so a refused request consumes no guid, visit,
// sequence number or session id.
void tOrderBook::CreateOrder(const tXmlNode& cmd, tXmlNode result) {
  const tXmlNode order = RequiredChild(cmd, "Order");
  tOrderState state;
  state.tableCode = RequiredInt(RequiredChild(order, "Table"), "code");
  state.stationCode = RequiredInt(RequiredChild(order, "Station"), "code");
  state.waiterCode = RequiredInt(RequiredChild(order, "Waiter"), "code");
  CheckStaff(state.waiterCode, "waiter");
  if (const tXmlNode type = order.Child("OrderType")) state.orderType = RequiredInt(type, "id");
  state.persistentComment = order.Attr("persistentComment");
  state.nonPersistentComment = order.Attr("nonPersistentComment");
  for (const tXmlNode& source : order.Children("ExtSource")) {
    state.extSources.emplace_back(source.Attr("source"), source.Attr("extID"));
  }
  state.guid = NewGuid();
  state.visit = nextVisit_++;
  state.seqNumber = nextSeqNumber_++;
  state.sessionId = nextSession_++;
  // The new guid and visit are returned as attributes of result.
  result.SetAttr("guid", state.guid);
  result.SetAttr("VisitID", std::to_string(state.visit));
  orders_.push_back(std::move(state));
}

void tOrderBook::GetOrder(const tXmlNode& cmd, tXmlNode result) {
  // Reads the lists built by Refresh, so only an order that has been through SaveOrder shows any
  // lines.
  const tOrderState& state = OrderOf(cmd);
  tXmlNode order = result.AppendChild("Order");
  order.SetAttr("guid", state.guid);
  order.SetAttr("visit", std::to_string(state.visit));
  order.SetAttr("seqNumber", std::to_string(state.seqNumber));
  order.SetAttr("finished", state.finished ? "1" : "0");
  order.SetAttr("paid", state.paid ? "1" : "0");
  order.SetAttr("deferred", state.deferred ? "1" : "0");
  order.SetAttr("orderType", std::to_string(state.orderType));
  if (!state.persistentComment.empty()) {
    order.SetAttr("persistentComment", state.persistentComment);
  }
  tXmlNode session = order.AppendChild("Session");
  session.SetAttr("sessionID", std::to_string(state.sessionId));
  // Lines in the order they were saved, dishes and combos mixed.
  for (const tOrderLine& line : state.lines) {
    const auto& standing = line.kind == "Dish" ? state.dishes : state.combos;
    for (const auto& [uni, quantity] : standing) {
      if (uni != line.uni) continue;
      tXmlNode node = session.AppendChild(line.kind);
      node.SetAttr("uni", std::to_string(uni));
      node.SetAttr("id", std::to_string(line.id));
      node.SetAttr("quantity", std::to_string(quantity));
    }
  }
  for (const tPrepayLine& p : state.prepayLines) {
    if (p.deleted) continue;
    tXmlNode node = session.AppendChild("Prepay");
    node.SetAttr("uni", std::to_string(p.uni));
    node.SetAttr("id", std::to_string(p.id));
    node.SetAttr("amount", std::to_string(p.amount));
  }
}

void tOrderBook::SaveOrder(const tXmlNode& cmd, tXmlNode) {
  tOrderState& target = OrderOf(cmd);
  // A finished order is refused before anything else in the request is checked.
  if (target.finished) Refuse(kErrOrderFinished, "order " + target.guid + " is finished");
  // Work on a copy so that a refused request changes nothing.
  tOrderState order = target;
  const std::string deferred = cmd.Attr("deferred");
  if (cmd.HasAttr("deferred") && deferred != "0" && deferred != "1") {
    BadRequest("deferred \"" + deferred + "\" is neither 0 nor 1");
  }
  if (const tXmlNode station = cmd.Child("Order").Child("Station")) {
    order.stationCode = RequiredInt(station, "code");
  }
  if (const tXmlNode session = cmd.Child("Session")) {
    for (const tXmlNode& child : session.ChildNodes()) {
      if (!child.IsElement()) continue;
      const std::string name = child.Name();
      if ((name == "Dish" || name == "Combo") && child.HasAttr("uni")) {
        const int32_t uni = RequiredInt(child, "uni");
        tOrderLine* line = nullptr;
        // Looks only at standing lines of the same kind; since unis are handed out once each, at
        // most one line can match.
        for (tOrderLine& l : order.lines) {
          if (l.uni == uni && l.kind == name && Stands(l)) line = &l;
        }
        if (line == nullptr) {
          Refuse(kErrLineNotFound, name + " uni " + std::to_string(uni) + " not in the order");
        }
        for (const tXmlNode& v : child.Children("Void")) {
          const int32_t code = RequiredInt(v, "code");
          const int32_t quantity = RequiredInt(v, "quantity");
          // Voids in one request add up, because Standing reads the voided quantity updated by the
          // previous void. Example: on a line standing at 2, voids of 1 and 1 pass and a third
          // void of 1 is refused. A void of 0 on a line saved with quantity 0 passes and, through
          // voids, stops that line from standing.
          if (quantity < 0 || quantity > Standing(*line)) {
            Refuse(kErrVoidTooLarge, "void of " + std::to_string(quantity) + " from " + name +
                                         " uni " + std::to_string(uni) + " holding " +
                                         std::to_string(Standing(*line)));
          }
          line->voidedQuantity += quantity;
          // Only the reason of the last void is kept.
          line->voidReason = code;
          ++line->voids;
          order.voided = true;
        }
      } else if (name == "Dish" || name == "Combo") {
        tOrderLine line;
        line.kind = name;
        line.id = RequiredInt(child, "id");
        line.quantity = RequiredInt(child, "quantity");
        ReadMenuElement(child, &line);
        // uni stays 0 until the whole request is accepted.
        order.lines.push_back(std::move(line));
      } else if (name == "Prepay" && child.HasAttr("uni")) {
        const int32_t uni = RequiredInt(child, "uni");
        // A Prepay with uni can only delete; deleting an already deleted prepayment finds no match
        // and is refused with kErrLineNotFound.
        if (child.Attr("deleted") != "1") BadRequest("Prepay uni without deleted=\"1\"");
        tPrepayLine* prepay = nullptr;
        for (tPrepayLine& p : order.prepayLines) {
          if (p.uni == uni && !p.deleted) prepay = &p;
        }
        if (prepay == nullptr) {
          Refuse(kErrLineNotFound, "Prepay uni " + std::to_string(uni) + " not in the order");
        }
        prepay->deleted = true;
        order.voided = true;
      } else if (name == "Prepay") {
        tPrepayLine prepay;
        prepay.id = RequiredInt(child, "id");
        // The amount is read as 64-bit; Reason is optional and defaults to 0.
        prepay.amount = RequiredInt64(child, "amount");
        prepay.extTransactionInfo = child.Attr("extTransactionInfo");
        prepay.reason = OptionalInt(child, "Reason", 0);
        order.prepayLines.push_back(std::move(prepay));
      } else if (name == "Component" || name == "Modi") {
        // A menu element outside any dish line: checked, not kept.
        tOrderLine scratch;
        // The element is validated but its content is not kept.
        ReadMenuElement(child, &scratch);
      } else {
        BadRequest("unexpected element " + name + " in Session");
      }
    }
  }
  // Accepted: number the new lines and prepayments in document order.
  for (tOrderLine& line : order.lines) {
    // Unis are handed out only after every check has passed, so a refused request consumes none;
    // new lines are numbered before new prepayments. Example: with nextUni_ at 5, two new dishes
    // and one prepayment get 5, 6 and 7.
    if (line.uni == 0) line.uni = nextUni_++;
  }
  for (tPrepayLine& p : order.prepayLines) {
    if (p.uni == 0) p.uni = nextUni_++;
  }
  // deferred changes only when the attribute is present; its value was already checked above.
  if (cmd.HasAttr("deferred")) order.deferred = deferred == "1";
  Refresh(order);
  // Replaces the stored order in one step after all checks have passed.
  target = std::move(order);
}

// Works on the stored order directly, but every check comes before the two assignments at its end,
// so a refusal leaves the order unchanged. zoneID and the ExtSource source are only checked to be
// integers.
void tOrderBook::DeliveryUpdateStatus(const tXmlNode& cmd, tXmlNode) {
  tOrderState& order = OrderOf(cmd);
  if (order.finished) Refuse(kErrOrderFinished, "order " + order.guid + " is finished");
  const tXmlNode block = RequiredChild(cmd, "DeliveryBlock");
  const int32_t state = OptionalInt(block, "deliveryState", 0);
  OptionalInt(block, "zoneID", 0);
  for (const char* attr :
       {"startTime", "travelTime", "deliveryTime", "forwarderSendTime", "forwarderReturnTime"}) {
    CheckDateTime(block, attr);
  }
  if (const tXmlNode source = cmd.Child("ExtSource")) OptionalInt(source, "source", 0);
  order.deliveryState = state;
  // All attributes of DeliveryBlock are kept as sent.
  order.deliveryBlock = RowOf(block).attrs;
}

// The request is checked fully before the order's state. An already paid order is refused with
// kErrAlreadyPaid before the finished check runs. Example: with paymentCloses_ false, the payment
// leaves the order open, and a second PayOrder is refused as already paid.
void tOrderBook::PayOrder(const tXmlNode& cmd, tXmlNode) {
  tOrderState& order = OrderOf(cmd);
  const int32_t cashier = RequiredInt(RequiredChild(cmd, "Cashier"), "code");
  CheckStaff(cashier, "cashier");
  RequiredInt(RequiredChild(cmd, "Station"), "code");
  const int32_t maket = RequiredInt(RequiredChild(cmd, "ReceiptMaket"), "id");
  if (order.paid) {
    Refuse(kErrAlreadyPaid, "order " + order.guid + " is already paid and closed");
  }
  if (order.finished) Refuse(kErrOrderFinished, "order " + order.guid + " is finished");
  // As at the real till: the payment prints the receipt and closes the order's visit.
  order.paid = true;
  order.finished = paymentCloses_;
  order.visitClosed = paymentCloses_;
  order.cashierCode = cashier;
  order.receiptMaket = maket;
}

void tOrderBook::CloseVisit(const tXmlNode& cmd, tXmlNode) {
  // VisitID is an attribute of the command itself; each CreateOrder gives a new visit, so at most
  // one order matches.
  const int32_t visit = RequiredInt(cmd, "VisitID");
  for (tOrderState& order : orders_) {
    if (order.visit != visit) continue;
    if (order.visitClosed) {
      Refuse(kErrVisitClosed, "visit " + std::to_string(visit) + " is already closed");
    }
    // Marking the order finished makes later SaveOrder, DeliveryUpdateStatus and PayOrder calls
    // refuse it, whether or not it was paid.
    order.visitClosed = true;
    order.finished = true;
    return;
  }
  Refuse(kErrVisitNotFound, "visit " + std::to_string(visit) + " not found");
}

// ---- Waiter messages ---------------------------------------------------------------------

void tOrderBook::WaiterMessage(const tXmlNode& cmd, tXmlNode result) {
  tMessageState message;
  // MessageText may be absent, giving empty text; TimeToLive is stored but not used by the code
  // here.
  message.employeeCode = RequiredInt(cmd, "EmployeeCode");
  CheckStaff(message.employeeCode, "employee");
  message.text = cmd.Attr("MessageText");
  message.timeToLive = OptionalInt(cmd, "TimeToLive", 0);
  message.id = nextMessageId_++;
  result.AppendChild("Message").SetAttr("id", std::to_string(message.id));
  messages_.push_back(std::move(message));
}

// Each poll that returns a message counts it; once polls reach readAfterPolls_, the next poll
// marks it read without returning it. Example: with 2, the first two polls return the message and
// the third drops it; with 0, it is never returned; with a negative value, it is returned on every
// poll. Messages for other codes are left untouched.
void tOrderBook::GetWaiterMessages(const tXmlNode& cmd, tXmlNode result) {
  const int32_t code = RequiredInt(RequiredChild(cmd, "Waiter"), "code");
  CheckStaff(code, "waiter");
  for (tMessageState& message : messages_) {
    if (message.read || message.employeeCode != code) continue;
    if (readAfterPolls_ >= 0 && message.polls >= readAfterPolls_) {
      message.read = true;
      continue;
    }
    ++message.polls;
    tXmlNode node = result.AppendChild("Message");
    node.SetAttr("id", std::to_string(message.id));
    node.SetAttr("MessageText", message.text);
  }
}

}  // namespace q2::sim
