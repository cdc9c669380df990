// The DOM layer: safe loading, encodings, selection, typed attributes, building and saving.
#include "xml/xml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/datetime.h"

namespace q2 {
namespace {

// MessageOf runs f and returns the text of the std::runtime_error it throws, or the marker "(no
// failure)" when f returns normally. Other exception types pass through and fail the test. Tests
// compare against the marker, so a load that should fail but succeeds shows up as that exact
// string.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

// Each case loads into a fresh document while stderr is captured. The load must throw, the message
// must contain the expected part, nothing may reach stderr, and the document must be left empty.
// The multi-line inputs check that the message stays on one line and names the line where parsing
// stopped.
TEST(XmlLoad, MalformedInputFailsWithParserMessageAndPrintsNothing) {
  const struct {
    const char* input;
    const char* messagePart;
  } cases[] = {
      {"", "empty"},
      {"<a><b></a>", "mismatch"},
      {"<a x='1' x='2'/>", "redefined"},
      {"<?xml version=\"1.0\" encoding=\"no-such-charset\"?><a/>", "encoding"},
      // On one line, for the log, and where the parser stopped.
      {"<a>\n<b/>\n</c>", "mismatch: a line 1 and c (line 3)"},
      {"<a>\n<b n=\"\xCF\xF0\"/></a>",
       "Input is not proper UTF-8, indicate encoding ! Bytes: 0xCF 0xF0 0x22 0x2F (line 2)"},
      {"<a>\n&#0;</a>", "invalid xmlChar value 0 (line 2)"},
  };
  for (const auto& c : cases) {
    tXmlDocument doc;
    // Capture starts before the load so that anything the parser prints on its own is caught.
    // GetCapturedStderr ends the capture, so each iteration pairs exactly one Capture with one
    // Get.
    testing::internal::CaptureStderr();
    std::string message = MessageOf([&] { doc.LoadFromString(c.input); });
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(message, "(no failure)") << c.input;
    EXPECT_NE(message.find(c.messagePart), std::string::npos) << c.input << " -> " << message;
    EXPECT_EQ(printed, "") << c.input;
    EXPECT_TRUE(doc.IsEmpty());
  }
}

// A document that already holds a tree loses it when a later load fails. Root() afterwards is a
// null node rather than the earlier "<a/>".
TEST(XmlLoad, FailedLoadEmptiesAnEarlierDocument) {
  tXmlDocument doc;
  doc.LoadFromString("<a/>");
  EXPECT_THROW(doc.LoadFromString("<a>"), std::runtime_error);
  EXPECT_TRUE(doc.IsEmpty());
  EXPECT_FALSE(doc.Root());
}

// Attribute values always come back as UTF-8 whatever the input encoding. DeclaredEncoding reports
// only an encoding named in the XML declaration, so a document with no declaration, or with one
// that names only the version, reports "".
TEST(XmlLoad, DeclaredEncodingIsHonouredAndReported) {
  // "Щи" in windows-1251 is D9 E8.
  tXmlDocument doc;
  doc.LoadFromString("<?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"\xD9\xE8\"/>");
  EXPECT_EQ(doc.Root().Attr("n"), "Щи");
  EXPECT_EQ(doc.DeclaredEncoding(), "windows-1251");

  // Each load replaces both the tree and the declared encoding of the previous one.
  doc.LoadFromString("<a n=\"Щи\"/>");
  EXPECT_EQ(doc.Root().Attr("n"), "Щи");
  EXPECT_EQ(doc.DeclaredEncoding(), "");
  doc.LoadFromString("<?xml version=\"1.0\"?><a/>");
  EXPECT_EQ(doc.DeclaredEncoding(), "");
}

// A DOCTYPE may declare entities that point at local files; loading must not read them,
// whether they are general entities used in content or parameter entities in the subset.
TEST(XmlLoad, ExternalEntitiesReadNothing) {
  // One file that a general entity would include as content, one that a parameter entity
  // (or an external DTD) would include as markup declaring the entity "leak".
  auto makeFile = [](const std::string& content) {
    // mkstemp fills in the XXXXXX suffix in place and creates the file. The descriptor is closed
    // at once and the file is rewritten through ofstream. The returned path is unlinked at the end
    // of the test.
    char path[] = "/tmp/q2xml_secretXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << content;
    return std::string(path);
  };
  const std::string content = makeFile("TOPSECRET");
  const std::string markup = makeFile("<!ENTITY leak \"TOPSECRET\">");
  const std::string docs[] = {
      "<!DOCTYPE Order [<!ENTITY x SYSTEM \"file://" + content +
          "\">]><Order><Note>&x;</Note></Order>",
      "<!DOCTYPE Order [<!ENTITY x SYSTEM \"" + content + "\">]><Order><Note>&x;</Note></Order>",
      "<!DOCTYPE Order [<!ENTITY % p SYSTEM \"" + markup +
          "\"> %p;]><Order><Note>&leak;</Note></Order>",
      "<!DOCTYPE Order SYSTEM \"" + markup + "\"><Order><Note>&leak;</Note></Order>",
  };
  // A load may either throw or succeed with the entity left unexpanded. Either way the secret must
  // not appear in the error message, in the root's text or in the saved document; text and save
  // are checked only when a tree was built.
  for (const std::string& text : docs) {
    tXmlDocument doc;
    std::string message;
    try {
      doc.LoadFromString(text);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message.find("TOPSECRET"), std::string::npos) << text;
    if (!doc.IsEmpty()) {
      EXPECT_EQ(doc.Root().Text().find("TOPSECRET"), std::string::npos) << text;
      EXPECT_EQ(doc.SaveToString().find("TOPSECRET"), std::string::npos) << text;
    }
  }
  unlink(content.c_str());
  unlink(markup.c_str());
}

// Nested internal entities that would expand to gigabytes fail fast instead.
TEST(XmlLoad, EntityExpansionBombFails) {
  // a0 holds 10 characters, and each a_i holds ten references to a_(i-1). So a11 would expand to
  // 10 × 10^11 = 10^12 characters; the load must throw and leave the document empty.
  std::string d = "<!DOCTYPE Order [<!ENTITY a0 \"xxxxxxxxxx\">";
  for (int i = 1; i < 12; ++i) {
    d += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) d += "&a" + std::to_string(i - 1) + ";";
    d += "\">";
  }
  d += "]><Order><Session>&a11;</Session></Order>";
  tXmlDocument doc;
  EXPECT_THROW(doc.LoadFromString(d), std::runtime_error);
  EXPECT_TRUE(doc.IsEmpty());
}

// One large entity referenced many times: each reference passes the parser's own nesting
// check, but reading the attribute or the text would build 100 MB from a 103 KB document
// (the attribute quadratically, minutes of CPU). The load fails instead, with and without
// an observer; a few small entities still read expanded.
TEST(XmlLoad, ManyReferencesToALargeEntityFail) {
  // An observer whose ElementDone does nothing. It shows that loading with an observer is held to
  // the same expansion limit as loading without one.
  struct tNoObserver final : tXmlLoadObserver {
    void ElementDone(tXmlNode, int) noexcept override {}
  } observer;
  // The entity is 100000 characters and is referenced 1000 times. 1000 × 100000 = 10^8 bytes, ten
  // times the 10000000-byte limit in the expected message.
  const std::string dtd = "<!DOCTYPE Order [<!ENTITY a \"" + std::string(100000, 'x') + "\">]>";
  std::string refs;
  for (int i = 0; i < 1000; ++i) refs += "&a;";
  // The references go once into an attribute value and once into element text. Each body is loaded
  // with a null observer and with the empty one, four loads in all, and every one must fail and
  // leave the document empty.
  for (const std::string& body :
       {"<Order v=\"" + refs + "\"/>", "<Order><Note>" + refs + "</Note></Order>"}) {
    for (tXmlLoadObserver* o :
         {static_cast<tXmlLoadObserver*>(nullptr), static_cast<tXmlLoadObserver*>(&observer)}) {
      tXmlDocument doc;
      const std::string text = dtd + body;
      EXPECT_EQ(MessageOf([&] { doc.LoadFromMemory(text.data(), text.size(), o); }),
                "xml: entity references expand to more than 10000000 bytes")
          << body.substr(0, 20) << (o ? " observed" : "");
      EXPECT_TRUE(doc.IsEmpty());
    }
  }
  // Entities far below the limit still expand. f is "&n; &n;", so "&f;!" reads "Ivan Ivan!" in the
  // attribute and "Ivan Ivan" as the Note text.
  tXmlDocument doc;
  doc.LoadFromString(
      "<!DOCTYPE Order [<!ENTITY n \"Ivan\"><!ENTITY f \"&n; &n;\">]>"
      "<Order v=\"&f;!\"><Note>&f;</Note></Order>");
  EXPECT_EQ(doc.Root().Attr("v"), "Ivan Ivan!");
  EXPECT_EQ(doc.Root().Child("Note").Text(), "Ivan Ivan");
}

// Q2_FIXTURES is the fixture directory given to the test by the build. A path that does not exist
// makes LoadFromFile throw std::runtime_error.
TEST(XmlLoad, LoadFromFileReadsTheFileAndFailsOnAMissingOne) {
  tXmlDocument doc;
  doc.LoadFromFile(std::string(Q2_FIXTURES) + "/orders/minimal.xml");
  EXPECT_EQ(doc.Root().Name(), "Order");
  EXPECT_THROW(doc.LoadFromFile("/nonexistent/q2/none.xml"), std::runtime_error);
}

// The input has a comment before the root, two a elements around a b with two c children, and a
// text node and a comment inside R, so each selection call can be told apart.
TEST(XmlSelect, ChildPathChildrenAndChildNodes) {
  tXmlDocument doc;
  doc.LoadFromString(
      "<?xml version=\"1.0\"?><!--top--><R><a n=\"1\"/><b><c n=\"x\"/><c n=\"y\"/></b>"
      "<a n=\"2\"/>text<!--c--></R>");
  // TopElement returns the document element only when its name matches. Asking for "a" gives a
  // null node even though a elements exist below R.
  tXmlNode r = doc.TopElement("R");
  ASSERT_TRUE(r);
  EXPECT_FALSE(doc.TopElement("a"));
  EXPECT_EQ(r.Child("a").Attr("n"), "1");  // the first of two
  EXPECT_FALSE(r.Child("A"));              // names are case-sensitive
  // Path takes backslash-separated names and takes one Child step per name. A missing name at any
  // step, first or last, gives a null node.
  EXPECT_EQ(r.Path("b\\c").Attr("n"), "x");
  EXPECT_FALSE(r.Path("b\\d"));
  EXPECT_FALSE(r.Path("x\\c"));
  auto cs = r.Path("b").Children("c");
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[1].Attr("n"), "y");
  std::string names;
  // Unlike Children, ChildNodes lists every node kind in document order, with text named "#text"
  // and comments named "#comment". Index 3 is the text node, which is not an element.
  for (const tXmlNode& n : r.ChildNodes()) names += n.Name() + ",";
  EXPECT_EQ(names, "a,b,a,#text,#comment,");
  EXPECT_FALSE(r.ChildNodes()[3].IsElement());
  // A default-constructed tXmlNode is null: its name is empty, and Child on it returns another
  // null node rather than failing.
  EXPECT_EQ(tXmlNode().Name(), "");
  EXPECT_FALSE(tXmlNode().Child("a"));
}

// IntAttr accepts an optional sign followed by decimal digits within the int32 range. Whitespace,
// fractions, hex prefixes, other characters and out-of-range values throw instead of returning the
// default 99. Only a missing attribute yields the default, -1 here.
TEST(XmlAttr, IntegerConversionIsStrict) {
  const struct {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},
      {"12345", true, 12345},
      {"-7", true, -7},
      {"+7", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.5", false, 0},
      {"0x10", false, 0},
      {"$10", false, 0},
      {"abc", false, 0},
  };
  for (const auto& c : cases) {
    tXmlDocument doc;
    tXmlNode root = doc.CreateNew("a");
    root.SetAttr("v", c.text);
    if (c.ok) {
      EXPECT_EQ(root.IntAttr("v", 99), c.value) << c.text;
    } else {
      // The message wraps the raw text in two pairs of single quotes. For example, "1.5" gives
      // "''1.5'' is not a valid integer value".
      EXPECT_EQ(MessageOf([&] { root.IntAttr("v", 99); }),
                std::string("''") + c.text + "'' is not a valid integer value");
    }
  }
  tXmlDocument doc;
  EXPECT_EQ(doc.CreateNew("a").IntAttr("missing", -1), -1);
}

TEST(XmlAttr, DateTimeReadAndWrite) {
  tDateTimeFields f;
  f.year = 2024;
  f.month = 3;
  f.day = 5;
  f.hour = 14;
  f.minute = 7;
  f.second = 9;
  const double t = EncodeDateTime(f);

  tXmlDocument doc;
  tXmlNode root = doc.CreateNew("a");
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-03-05T14:07:09", true},
      {"2024-3-5T14:7:9", true},  // runs of digits, not fixed widths
      {"2024-02-30T00:00:00", false},
      {"2024-03-05T24:00:00", false},
      {"2024-03-05 14:07:09", false},
      {"2024-03-05T14:07:09Z", false},
      {"2024-03-05T14:07:09.5", false},
      {"2024-03-05T14:07", false},
      {"", false},
  };
  // Only the T-separated form with three date parts and three time parts, each a run of digits,
  // parses to t. An impossible day or hour, a space separator, a zone suffix, fractional seconds,
  // missing seconds and an empty value all throw.
  for (const auto& c : cases) {
    root.SetAttr("t", c.text);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(root.DateTimeAttr("t", 0), t) << c.text;
    } else {
      EXPECT_EQ(MessageOf([&] { root.DateTimeAttr("t", 0); }),
                std::string("''") + c.text + "'' is not a valid date and time");
    }
  }
  // A missing attribute returns the given default, 1.5, unchanged.
  EXPECT_EQ(root.DateTimeAttr("missing", 1.5), 1.5);

  EXPECT_EQ(FormatXmlDateTime(t), "2024-03-05T14:07:09");
  // The value 0 formats as midnight of 1899-12-30, so encoded times count from that day.
  // Formatting t and parsing the result gives back the same value.
  EXPECT_EQ(FormatXmlDateTime(0), "1899-12-30T00:00:00");
  double back = 0;
  ASSERT_TRUE(TryParseXmlDateTime(FormatXmlDateTime(t), &back));
  EXPECT_DOUBLE_EQ(back, t);
}

// A new document saves with the UTF-8 declaration first and attributes in the order they were set:
// z comes before a although a sorts first. An element with no content saves in short form, and
// Cyrillic text is written as raw bytes. Quotes, angle brackets, ampersand and CR LF in the
// attribute come back unchanged after a reload.
TEST(XmlBuild, SavedDocumentStartsWithDeclarationAndKeepsOrderAndEscapes) {
  tXmlDocument doc;
  tXmlNode root = doc.CreateNew("Q");
  tXmlNode cmd = root.AppendChild("C");
  cmd.SetAttr("z", "1");
  cmd.SetAttr("a", "<&\"'>\r\nЩ");
  cmd.AppendChild("E").SetText("x < y");
  cmd.AppendChild("F");
  const std::string text = doc.SaveToString();
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  EXPECT_LT(text.find("z=\"1\""), text.find("a=\""));
  EXPECT_NE(text.find("<F/>"), std::string::npos) << text;
  EXPECT_NE(text.find("Щ"), std::string::npos) << text;  // raw UTF-8, not a reference

  tXmlDocument back;
  back.LoadFromString(text);
  EXPECT_EQ(back.Root().Path("C").Attr("a"), "<&\"'>\r\nЩ");
  EXPECT_EQ(back.Root().Path("C\\E").Text(), "x < y");
  EXPECT_EQ(back.DeclaredEncoding(), "UTF-8");
}

// Saving a document parsed from windows-1251 re-encodes its text and writes the UTF-8 declaration
// in place of the declared one.
TEST(XmlBuild, SavingAParsedDocumentConvertsItToUtf8) {
  tXmlDocument doc;
  doc.LoadFromString("<?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"\xD9\xE8\"/>");
  const std::string text = doc.SaveToString();
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  EXPECT_NE(text.find("n=\"Щи\""), std::string::npos) << text;
}

// Move construction hands the tree over and leaves the source empty, and move assignment hands it
// back. Saving the moved-from b then throws std::runtime_error.
TEST(XmlBuild, MovedDocumentKeepsItsTree) {
  tXmlDocument a;
  a.CreateNew("R").SetAttr("k", "v");
  tXmlDocument b(std::move(a));
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(b.Root().Attr("k"), "v");
  a = std::move(b);
  EXPECT_EQ(a.Root().Attr("k"), "v");
  EXPECT_THROW(b.SaveToString(), std::runtime_error);
}

}  // namespace
}  // namespace q2
