// Reading the few values that order placement needs from the cash server's answers.
#include <stdexcept>

#include "cashserver/zolt_xml.h"

namespace q2 {
namespace {

// Quantities in these answers are in thousandths of a unit, so quantity="2500" gives 2.5.
constexpr double kThousandthsPerUnit = 1000.0;

// Every parser using this throws std::runtime_error when the document's top element is not
// ZoltQueryResult.
tXmlNode ResultNode(const tXmlDocument& document) {
  tXmlNode result = document.TopElement("ZoltQueryResult");
  if (!result) throw std::runtime_error("can't get ZoltQueryResult node");
  return result;
}

// ZoltQueryResult\Order; without ZoltQueryResult the path is missing just the same.
tXmlNode GetOrderNode(const tXmlDocument& document) {
  tXmlNode order = document.TopElement("ZoltQueryResult").Child("Order");
  if (!order) throw std::runtime_error("can't get getOrder.Order node");
  return order;
}

// Each child of session named name becomes one item of the given type, appended after what items
// already holds. Component is 0, Id comes from uni, and quantity is divided by 1000; a missing
// attribute gives 0.
void AppendLines(const tXmlNode& session, const char* name, tZoltMenuItemType type,
                 std::vector<tZoltMenuItem>& items) {
  for (const tXmlNode& line : session.Children(name)) {
    tZoltMenuItem item;
    item.miType = type;
    item.Component = 0;
    item.Id = line.IntAttr("uni", 0);
    item.Quaintity = line.IntAttr("quantity", 0) / kThousandthsPerUnit;
    items.push_back(std::move(item));
  }
}

}  // namespace

// VisitID defaults to 0 when the attribute is absent.
void tZoltXML::ParseOrderData(const tXmlDocument& document, std::string& guid, int32_t& visit) {
  tXmlNode result = ResultNode(document);
  guid = result.Attr("guid");
  visit = result.IntAttr("VisitID", 0);
}

void tZoltXML::ParseSeqData(const tXmlDocument& document, int32_t& seqNumber) {
  seqNumber = GetOrderNode(document).IntAttr("seqNumber", 0);
}

// Throws unless both Order and its Session are present. Items is appended to, not cleared first.
void tZoltXML::ParseVoidData(const tXmlDocument& document, tZoltVoidData& voidData) {
  tXmlNode order = GetOrderNode(document);
  voidData.Visit = order.IntAttr("visit", 0);
  voidData.Finished = order.IntAttr("finished", 0);
  tXmlNode session = order.Child("Session");
  if (!session) throw std::runtime_error("can't get getOrder.Order.Session node");
  voidData.SessionID = session.IntAttr("sessionID", 0);
  // Dishes first, then combos, whatever their order in the answer.
  AppendLines(session, "Dish", miDish, voidData.Items);
  AppendLines(session, "Combo", miContainer, voidData.Items);
  tXmlNode prepay = session.Child("Prepay");
  // An answer without Prepay gives PrepayID 0.
  voidData.PrepayID = prepay ? prepay.IntAttr("uni", 0) : 0;
}

void tZoltXML::ParseMessageID(const tXmlDocument& document, int32_t& messageId) {
  tXmlNode message = ResultNode(document).Child("Message");
  if (!message) throw std::runtime_error("can't get WaiterMessage.Message node");
  messageId = message.IntAttr("id", 0);
}

// The message counts as unread only while the result still lists a Message with this id, so a
// result with no Message children reports it read.
void tZoltXML::ParseMessageRead(const tXmlDocument& document, int32_t messageId, bool& read) {
  tXmlNode result = ResultNode(document);
  read = true;
  for (const tXmlNode& message : result.Children("Message")) {
    if (message.IntAttr("id", 0) == messageId) {
      read = false;
      return;
    }
  }
}

// Never throws: without ZoltQueryResult the outputs stay -1 and empty. A ZoltErrorN that is absent
// or not an integer also leaves -1.
void tZoltXML::ParseError(const tXmlDocument& document, int32_t& errorNumber,
                          std::string& errorText) {
  errorNumber = -1;
  errorText.clear();
  tXmlNode result = document.TopElement("ZoltQueryResult");
  if (!result) return;
  int32_t number = -1;
  if (TryParseXmlInt(result.Attr("ZoltErrorN", "-1"), &number)) errorNumber = number;
  errorText = result.Attr("ErrorText");
}

}  // namespace q2
