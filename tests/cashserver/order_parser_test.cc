// Order documents into tZoltOrder.
#include "cashserver/order_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/files.h"

namespace q2 {
namespace {

tZoltOrder ParseFile(const std::string& name) {
  tXmlDocument doc;
  doc.LoadFromFile(std::string(Q2_FIXTURES) + "/orders/" + name);
  tZoltOrder order;
  tZoltXML::ParseVDUOrder(order, doc);
  return order;
}

double At(int y, int mo, int d, int h, int mi, int s) {
  tDateTimeFields f;
  f.year = y;
  f.month = mo;
  f.day = d;
  f.hour = h;
  f.minute = mi;
  f.second = s;
  return EncodeDateTime(f);
}

// A compact picture of a menu tree: type letter, component, id, quantity, children.
std::string Shape(const tZoltMenuItems& items) {
  // Each item becomes "<letter><Component>:<Id>*<Quaintity>", with children in parentheses and
  // items separated by one space. For example, dish 101 with quantity 1.5 and one modifier 901
  // gives "D0:101*1.5(M0:901*1)"; %g prints 2 as "2" and 1.5 as "1.5".
  std::string out;
  for (const auto& item : items) {
    // miType indexes this table directly, so the letters follow its order (D, C, K, M) and miType
    // is expected within 0..3.
    static const char kTypes[] = {'D', 'C', 'K', 'M'};
    char buf[96];
    std::snprintf(buf, sizeof buf, "%c%d:%d*%g", kTypes[item->miType], item->Component, item->Id,
                  item->Quaintity);
    out += buf;
    // Recursion gives each nesting level its own parentheses, so a misplaced child shows up as a
    // changed bracket structure rather than a changed item.
    if (!item->Children.empty()) out += "(" + Shape(item->Children) + ")";
    out += " ";
  }
  // Drops the separator after the last item; an empty item list stays the empty string.
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(ParseVDUOrder, FullOrder) {
  tZoltOrder o = ParseFile("full.xml");
  EXPECT_EQ(o.persistentComment, "Ring twice & wait");
  EXPECT_EQ(o.OrderType, 3);
  EXPECT_EQ(o.course, 4);

  ASSERT_EQ(o.ExtSources.size(), 2u);
  EXPECT_EQ(o.ExtSources[0].Source, "120");
  EXPECT_EQ(o.ExtSources[0].extID, "1234");
  EXPECT_EQ(o.ExtSources[1].extID, "web-77");

  ASSERT_EQ(o.delivery.size(), 1u);  // the second Delivery is not read
  const tZoltDelivery& d = o.delivery[0];
  EXPECT_EQ(d.deliveryState, 2);
  EXPECT_DOUBLE_EQ(d.startTime, At(2024, 3, 5, 14, 7, 9));
  EXPECT_DOUBLE_EQ(d.travelTime, At(2024, 3, 5, 0, 30, 0));
  EXPECT_DOUBLE_EQ(d.deliveryTime, At(2024, 3, 5, 15, 0, 0));
  EXPECT_EQ(d.forwarderSendTime, 0);
  EXPECT_EQ(d.forwarderReturnTime, 0);
  EXPECT_EQ(d.zoneID, 12);
  EXPECT_EQ(d.zoneName, "North");
  EXPECT_EQ(d.orderPrefix, "D-");
  EXPECT_EQ(d.Source, 31);  // whatever the document says

  ASSERT_EQ(o.payments.size(), 2u);
  EXPECT_EQ(o.payments[0].Id, 11);
  // Payment ids and amounts are compared as integers, so any rounding in the parser's decimal
  // conversion would show here as an off-by-one.
  EXPECT_EQ(o.payments[0].Amount, 1234500);  // 123.45 in ten-thousandths
  EXPECT_EQ(o.payments[0].extTransaction, "tx-1");
  EXPECT_EQ(o.payments[0].interfaceId, "card");
  EXPECT_EQ(o.payments[0].cardCode, "4321");
  EXPECT_EQ(o.payments[1].Amount, -5000);
  EXPECT_EQ(o.payments[1].extTransaction, "");

  // Dish with a modifier; the combo's Component is no node: its ComboModi lines and the
  // Modi inside it stand at the combo's child level, only ComboModi carrying 3; a
  // Component under Session gives a top-level component line; the Dish under the unknown
  // Extras element is not read.
  EXPECT_EQ(Shape(o.Menu),
            "D0:101*1.5(M0:901*1) "
            "C0:7*1(K3:55*2(M0:902*0) M0:903*1 K3:56*1) "
            "K8:60*3 "
            "D0:102*0");
}

TEST(ParseVDUOrder, DefaultsOfAMinimalDeliveryOrder) {
  tZoltOrder o = ParseFile("minimal.xml");
  EXPECT_EQ(o.persistentComment, "");
  EXPECT_EQ(o.OrderType, -1);  // OrderType element without id
  EXPECT_EQ(o.course, 0);
  EXPECT_TRUE(o.payments.empty());
  EXPECT_TRUE(o.ExtSources.empty());
  ASSERT_EQ(o.delivery.size(), 1u);
  const tZoltDelivery& d = o.delivery[0];
  EXPECT_EQ(d.deliveryState, 0);
  EXPECT_EQ(d.startTime, 0);
  EXPECT_EQ(d.travelTime, 0);
  EXPECT_EQ(d.deliveryTime, 0);
  EXPECT_EQ(d.forwarderSendTime, 0);
  EXPECT_EQ(d.forwarderReturnTime, 0);
  EXPECT_EQ(d.zoneID, 0);
  EXPECT_EQ(d.zoneName, "");
  EXPECT_EQ(d.orderPrefix, "");
  // Source is 31 here too, although the minimal document gives none of the other delivery fields.
  EXPECT_EQ(d.Source, 31);
  EXPECT_EQ(Shape(o.Menu), "D0:1*0");
}

TEST(ParseVDUOrder, Windows1251FileGivesItsCyrillicTexts) {
  tZoltOrder o = ParseFile("cp1251.xml");
  // The expected texts are this source's own literals, so the parser must turn the file's
  // Windows-1251 bytes into the same encoding as these strings.
  EXPECT_EQ(o.persistentComment, "Позвонить за час");
  ASSERT_EQ(o.delivery.size(), 1u);
  EXPECT_EQ(o.delivery[0].zoneName, "Центр");
  EXPECT_EQ(o.delivery[0].orderPrefix, "Д");
  EXPECT_EQ(Shape(o.Menu), "D0:5*1");
}

TEST(ParseVDUOrder, FailuresAndWhatWasFilledBeforeThem) {
  // Each document must throw std::runtime_error with exactly this text, compared byte for byte,
  // quotes and spelling included. The last case shows that quantity must be integer text in the
  // document even though Shape prints it as a fraction.
  const struct {
    const char* doc;
    const char* message;
  } cases[] = {
      {"<Other><Session/></Other>", "vdu.xml: node Order not found"},
      {"<Order><OrderType id=\"5\"/><ExtSource source=\"120\" extID=\"9\"/><Delivery/>"
       "<Dishes/></Order>",
       "vdu.xml: node Sesssion not found"},
      {"<Order><OrderType id=\"x1\"/><Session/></Order>", "''x1'' is not a valid integer value"},
      {"<Order><Delivery startTime=\"2024-13-01T00:00:00\"/><Session/></Order>",
       "''2024-13-01T00:00:00'' is not a valid date and time"},
      {"<Order><Session><Dish id=\"1\" quantity=\"1.5\"/></Session></Order>",
       "''1.5'' is not a valid integer value"},
  };
  // A fresh document and order for every case, so one case's partial fill cannot affect the next.
  for (const auto& c : cases) {
    tXmlDocument doc;
    doc.LoadFromString(c.doc);
    tZoltOrder o;
    try {
      tZoltXML::ParseVDUOrder(o, doc);
      ADD_FAILURE() << "no failure for " << c.doc;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Without Session, everything before it has been read.
  tXmlDocument doc;
  // Case 1 reads OrderType, ExtSource and Delivery before the Session lookup fails. The order
  // passed in keeps those fields, so a caller that catches the failure holds a partly filled
  // record.
  doc.LoadFromString(cases[1].doc);
  tZoltOrder o;
  EXPECT_THROW(tZoltXML::ParseVDUOrder(o, doc), std::runtime_error);
  EXPECT_EQ(o.OrderType, 5);
  ASSERT_EQ(o.ExtSources.size(), 1u);
  EXPECT_EQ(o.delivery.size(), 1u);
}

// payments, delivery and ExtSources are replaced by what the document holds, so each is emptied
// when the document has no such element. Menu instead keeps the item already in it (a default item
// prints "D0:0*0") and appends the parsed dish after it.
TEST(ParseVDUOrder, ReplacesArraysButAppendsMenu) {
  tXmlDocument doc;
  doc.LoadFromString("<Order><ExtSource source=\"a\"/><Session><Dish id=\"2\"/></Session></Order>");
  tZoltOrder o;
  o.payments.resize(3);
  o.delivery.resize(1);
  o.ExtSources.resize(4);
  o.Menu.push_back(std::make_unique<tZoltMenuItem>());
  tZoltXML::ParseVDUOrder(o, doc);
  EXPECT_TRUE(o.payments.empty());
  EXPECT_TRUE(o.delivery.empty());
  EXPECT_EQ(o.ExtSources.size(), 1u);
  EXPECT_EQ(Shape(o.Menu), "D0:0*0 D0:2*0");
  // ClearOrderMenu is how a caller empties Menu before reusing an order, since parsing alone only
  // appends.
  ClearOrderMenu(o);
  EXPECT_TRUE(o.Menu.empty());
}

// An entity-defining DOCTYPE neither reads a file nor smuggles dishes into the order: an
// entity reference in Session is not a menu node.
TEST(ParseVDUOrder, EntityDefiningDoctypeReadsNothing) {
  tXmlDocument doc;
  doc.LoadFromString(
      "<!DOCTYPE Order [<!ENTITY ext SYSTEM \"file:///etc/hostname\">"
      "<!ENTITY dish \"<Dish id='66' quantity='1000'/>\">]>"
      "<Order persistentComment=\"c\"><Session><Dish id=\"1\"/>&dish;</Session>"
      "<Note>&ext;</Note></Order>");
  tZoltOrder o;
  tZoltXML::ParseVDUOrder(o, doc);
  EXPECT_EQ(Shape(o.Menu), "D0:1*0");
  // The external entity expands to nothing, so no bytes of the named file reach the tree.
  EXPECT_EQ(doc.Root().Child("Note").Text(), "");
}

// The result is the index of the first entry whose Source equals the text exactly. Case matters
// ("X" finds nothing), there is no prefix match ("12" finds nothing), a later duplicate is never
// reported, and an empty order gives -1.
TEST(FindExtSource, FirstExactMatchOrMinusOne) {
  tZoltOrder o;
  o.ExtSources = {{"x", "1"}, {"120", "2"}, {"120", "3"}};
  EXPECT_EQ(FindExtSource(o, "120"), 1);
  EXPECT_EQ(FindExtSource(o, "X"), -1);
  EXPECT_EQ(FindExtSource(o, "12"), -1);
  EXPECT_EQ(FindExtSource(tZoltOrder(), "120"), -1);
}

// ---- tOrderDocument: the same record and failures as from the whole tree ----------------

std::string Describe(const tZoltOrder& o) {
  // Flattens every field the parser fills into one string, so a single EXPECT_EQ compares two
  // whole records and prints where they differ.
  std::string out = "comment=" + o.persistentComment + " type=" + std::to_string(o.OrderType) +
                    " course=" + std::to_string(o.course);
  for (const tZoltPayment& p : o.payments) {
    out += " pay(" + std::to_string(p.Id) + "," + std::to_string(p.Amount) + "," +
           p.extTransaction + "," + p.interfaceId + "," + p.cardCode + ")";
  }
  for (const tZoltDelivery& d : o.delivery) {
    char buf[200];
    std::snprintf(buf, sizeof buf, " del(%d,%.9g,%.9g,%.9g,%.9g,%.9g,%d,%d,", d.deliveryState,
                  d.startTime, d.travelTime, d.deliveryTime, d.forwarderSendTime,
                  d.forwarderReturnTime, d.zoneID, d.Source);
    out += buf + d.zoneName + "," + d.orderPrefix + ")";
  }
  for (const tZoltExtSource& e : o.ExtSources) out += " ext(" + e.Source + "," + e.extID + ")";
  return out + " menu=" + Shape(o.Menu);
}

// Loads and parses `bytes` both ways; the outcomes (failure texts, records) must agree.
void ExpectSameAsWholeTree(const std::string& bytes, const std::string& name) {
  // Load and parse run in one try per side, so a failure in either step becomes its what() text.
  // The two records are compared even when both sides failed, so the partial fills must agree as
  // well.
  std::string treeOutcome, streamOutcome;
  tZoltOrder fromTree, fromStream;
  tXmlDocument tree;
  tOrderDocument stream;
  try {
    tree.LoadFromString(bytes);
    tZoltXML::ParseVDUOrder(fromTree, tree);
  } catch (const std::exception& e) {
    treeOutcome = e.what();
  }
  try {
    stream.LoadFromString(bytes);
    tZoltXML::ParseVDUOrder(fromStream, stream);
  } catch (const std::exception& e) {
    streamOutcome = e.what();
  }
  EXPECT_EQ(streamOutcome, treeOutcome) << name;
  EXPECT_EQ(Describe(fromStream), Describe(fromTree)) << name;
}

TEST(OrderDocument, SameRecordsAndFailuresAsTheWholeTree) {
  // Every handmade case starts with an XML declaration and an ExtSource ahead of Session, so a
  // difference in reading elements before the menu shows up in each of them.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Order><ExtSource source=\"120\" extID=\"7\"/>";
  const struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"fixture full", ReadFileBytes(std::string(Q2_FIXTURES) + "/orders/full.xml")},
      {"fixture minimal", ReadFileBytes(std::string(Q2_FIXTURES) + "/orders/minimal.xml")},
      {"fixture cp1251", ReadFileBytes(std::string(Q2_FIXTURES) + "/orders/cp1251.xml")},
      {"course and payments after the dishes",
       head + "<Session>\n <Dish id=\"1\" quantity=\"2000\"/>\n <!-- c -->\n<Course code=\"3\"/>"
              "<Dish id=\"2\"/><Payments><Payment id=\"4\" amount=\"100\"/></Payments>"
              "<Course code=\"9\"/><Payments><Payment id=\"5\"/></Payments></Session></Order>"},
      {"a second Session is not the menu",
       head + "<Session><Dish id=\"1\"/></Session><Session><Dish id=\"2\"/></Session></Order>"},
      {"an empty first Session", head + "<Session/><Session><Dish id=\"2\"/></Session></Order>"},
      {"Session below another element is not the menu",
       head + "<Other><Session><Dish id=\"3\"/></Session></Other><Session><Dish id=\"4\"/>"
              "</Session></Order>"},
      {"components, combos, modifiers and unknown elements",
       head + "<Session><Component id=\"8\"><ComboModi id=\"60\" quantity=\"3000\"><Modi "
              "id=\"1\"/></ComboModi><Dish id=\"5\"/></Component><Foo><Dish id=\"6\"/></Foo>"
              "<Combo id=\"7\" quantity=\"1000\"><Component id=\"3\"><ComboModi id=\"55\"/>"
              "</Component></Combo><Modi id=\"9\" quantity=\"500\"/>text</Session></Order>"},
      {"a bad dish id after good ones",
       head + "<Session><Dish id=\"1\"/><Dish id=\"2\"><Modi id=\"x\"/></Dish><Dish id=\"3\"/>"
              "</Session></Order>"},
      {"a bad dish and a bad course after it: the course's failure comes first",
       head + "<Session><Dish id=\"1.5\"/><Course code=\"c\"/></Session></Order>"},
      {"a bad dish and a bad payment after it",
       head + "<Session><Dish id=\"y\"/><Payments><Payment amount=\"z\"/></Payments></Session>"
              "</Order>"},
      {"a bad dish and a bad delivery after the Session",
       head + "<Session><Dish id=\"y\"/></Session><Delivery zoneID=\"q\"/></Order>"},
      {"a bad dish, then no Session failure: the dish's",
       head + "<Session><Dish id=\"y\"/></Session></Order>"},
      {"no Session", head + "</Order>"},
      {"another root", "<Other><Session><Dish id=\"1\"/></Session></Other>"},
      {"namespaced names",
       "<Order xmlns=\"urn:x\" xmlns:p=\"urn:p\"><Session><Dish id=\"1\"/><p:Dish id=\"2\"/>"
       "</Session></Order>"},
      {"malformed after the dishes", head + "<Session><Dish id=\"y\"/><Dish></Session></Order>"},
      {"cut short", head + "<Session><Dish id=\"1\"/><Dish id="},
      {"empty", ""},
      {"entities",
       "<!DOCTYPE Order [<!ENTITY n \"42\"><!ENTITY dish \"<Dish id='66'/>\">]><Order "
       "persistentComment=\"a&amp;b&n;\"><Session><Dish id=\"&n;\"/>&dish;</Session></Order>"},
  };
  // The fixtures and handmade documents cover failure ordering. When a bad dish is followed by a
  // bad course, payment or delivery, or by a missing Session, each side must report the same first
  // failure.
  for (const auto& c : cases) ExpectSameAsWholeTree(c.doc, c.name);

  // The menu leaves the tree as it is read; Course and Payments stay for the record.
  tOrderDocument doc;
  // No parse is called here, so the menu elements have already left the tree during
  // LoadFromString. The expected list names only the two Course and two Payments elements, so the
  // Dish elements are no longer children of Session.
  doc.LoadFromString(cases[3].doc);
  const tXmlNode session = doc.Document().Root().Child("Session");
  std::string names;
  for (const tXmlNode& n : session.ChildNodes()) names += n.Name() + " ";
  EXPECT_EQ(names, "Course Payments Course Payments ");
}

// Random orders built from the pieces above, with a malformed value now and then.
TEST(OrderDocument, SameAsTheWholeTreeOnRandomOrders) {
  // A fixed seed builds the same 300 documents on every run, so a failing trial repeats exactly;
  // the trial's whole text is attached to its failure message.
  std::mt19937 gen(15);
  // About one value in 25 becomes "x", which fails integer parsing and exercises the failure
  // paths.
  auto value = [&](const char* good) {
    return gen() % 25 == 0 ? std::string("x") : std::string(good);
  };
  // std::function lets the lambda call itself. Names include the unknown Foo, depth 4 gets no
  // children (at most five levels), and each element has 0 to 2 children.
  std::function<std::string(int)> item = [&](int depth) {
    static const char* const kNames[] = {"Dish", "Combo", "Component", "ComboModi", "Modi", "Foo"};
    const std::string name = kNames[gen() % 6];
    std::string out = "<" + name + " id=\"" + value(std::to_string(gen() % 500).c_str()) +
                      "\" quantity=\"" + value("1500") + "\"";
    const int children = depth < 4 ? static_cast<int>(gen() % 3) : 0;
    if (children == 0) return out + "/>";
    out += ">";
    // Half the time a newline and indent go before a child, putting whitespace text between
    // elements as in hand-written files.
    for (int i = 0; i < children; ++i) out += (gen() % 2 ? "\n  " : "") + item(depth + 1);
    return out + "</" + name + ">";
  };
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::string> session;
    for (int i = 0, n = static_cast<int>(gen() % 12); i < n; ++i) session.push_back(item(0));
    // The slot is chosen among size()+1 positions, so Course (and Payments below) may come first,
    // between dishes, or last.
    if (gen() % 2)
      session.insert(session.begin() + gen() % (session.size() + 1),
                     "<Course code=\"" + value("2") + "\"/>");
    if (gen() % 2) {
      session.insert(session.begin() + gen() % (session.size() + 1),
                     "<Payments><Payment id=\"" + value("1") + "\" amount=\"" + value("300") +
                         "\" interface=\"i\"/></Payments>");
    }
    std::vector<std::string> root = {"<OrderType id=\"" + value("2") + "\"/>",
                                     "<ExtSource source=\"120\" extID=\"1\"/>"};
    if (gen() % 2) root.push_back("<Delivery zoneID=\"" + value("3") + "\"/>");
    std::string s = "<Session>";
    for (const std::string& e : session) s += (gen() % 2 ? "\n   " : "") + e;
    s += "</Session>";
    // Session lands anywhere among the two or three root elements, so it may come before or after
    // Delivery.
    root.insert(root.begin() + gen() % (root.size() + 1), s);
    // One document in five gets a second Session, whose dish 999 both readers must ignore.
    if (gen() % 5 == 0) root.push_back("<Session><Dish id=\"999\"/></Session>");
    std::string doc = "<Order>";
    for (const std::string& e : root) doc += e + "\n";
    doc += "</Order>";
    // One document in 20 is cut to a random length below its full size, possibly zero, which gives
    // an empty document.
    if (gen() % 20 == 0) doc.resize(gen() % doc.size());  // malformed: cut short
    ExpectSameAsWholeTree(doc, "trial " + std::to_string(trial) + ": " + doc);
  }
}

}  // namespace
}  // namespace q2
