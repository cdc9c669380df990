// The declaration put into an order file that names no encoding: where it goes is covered
// with the worker (order_worker_tests.cc); here, what a failure or the file's mode leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/files.h"
#include "test_util.h"
#include "worker/utf8_declaration.h"
#include "xml/xml.h"

namespace q2 {
namespace {

const std::string kBody = "<Order>" + std::string(3000, 'x') + "</Order>\r\n";

// A full disk while the declaration goes in leaves the order as it was (it is placed once
// the disk has room), not a file cut short or with bytes written twice, and no temporary file.
TEST(Utf8DeclarationTest, FullDiskLeavesTheFileAsItWas) {
  q2test::TempDir dir;
  const std::string path = dir.path() + "55.xml";
  WriteFileBytes(path, kBody);
  const int result = q2test::InChildWithFileSizeLimit(kBody.size() + 10, [&] {
    try {
      PutUtf8Declaration(path);
      return 1;
    } catch (const std::runtime_error& e) {
      return std::string(e.what()).find("Cannot write file \"" + path + "\". ") == 0 ? 0 : 2;
    }
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFileBytes(path), kBody);
  EXPECT_EQ(ListDirectory(dir.path(), "*"), (std::vector<std::string>{"55.xml"}));

  // With room, the same call puts it in; the file keeps its permission bits.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_TRUE(PutUtf8Declaration(path));
  EXPECT_EQ(ReadFileBytes(path), kUtf8Declaration + kBody);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ListDirectory(dir.path(), "*"), (std::vector<std::string>{"55.xml"}));
  // Declared now: left alone.
  EXPECT_FALSE(PutUtf8Declaration(path));
}

// A name the file system takes (up to 255 bytes) takes the declaration too: the temporary
// file beside it, which is named after it, must not be a name too long to make.
TEST(Utf8DeclarationTest, LongestNamesTakeTheDeclaration) {
  q2test::TempDir dir;
  for (size_t length : {242u, 243u, 255u}) {
    const std::string name = std::string(length - 6, '0') + "55.xml";
    const std::string path = dir.path() + name;
    WriteFileBytes(path, kBody);
    EXPECT_TRUE(PutUtf8Declaration(path)) << length;
    EXPECT_EQ(ReadFileBytes(path), kUtf8Declaration + kBody) << length;
    EXPECT_EQ(ListDirectory(dir.path(), "*"), (std::vector<std::string>{name})) << length;
    DeleteFile(path);
  }
}

// The order folder is written by the front end's users, and the service may run as root:
// an entry put in the place of the temporary file (a link to a file elsewhere, a hard link
// to one) must never lead the declaration's bytes or mode into that file.
TEST(Utf8DeclarationTest, EntryInThePlaceOfTheTemporaryFileIsNotWrittenThrough) {
  q2test::TempDir dir;
  const std::string outside = dir.path() + "outside.txt";
  const std::string path = dir.path() + "orders/55.xml";
  const std::string temp = dir.path() + "orders/.q2decl-55.xml.part";
  ASSERT_EQ(mkdir((dir.path() + "orders").c_str(), 0777), 0);
  for (bool hard : {false, true}) {
    WriteFileBytes(outside, "not an order");
    ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
    WriteFileBytes(path, kBody);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(hard ? link(outside.c_str(), temp.c_str()) : symlink(outside.c_str(), temp.c_str()),
              0);
    EXPECT_TRUE(PutUtf8Declaration(path)) << hard;
    EXPECT_EQ(ReadFileBytes(outside), "not an order") << hard;
    struct stat st {};
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << hard;
    EXPECT_EQ(ReadFileBytes(path), kUtf8Declaration + kBody) << hard;
    EXPECT_EQ(ListDirectory(dir.path() + "orders/", "*"), std::vector<std::string>{"55.xml"});
    unlink(temp.c_str());
  }
}

// A UTF-16 file without a byte-order mark whose declaration names no encoding reads as
// UTF-16 (the parser knows it by "<?" in two-byte units), so the worker asks for the
// declaration; one put in front in UTF-8 would make it unreadable for good.
TEST(Utf8DeclarationTest, Utf16WithoutAMarkIsLeftAsItIs) {
  q2test::TempDir dir;
  const std::string text = "<?xml version=\"1.0\"?><Order n=\"1\"><Session/></Order>";
  std::string le, be;
  for (char c : text) {
    le += std::string{c, '\0'};
    be += std::string{'\0', c};
  }
  for (const std::string& bytes : {le, be}) {
    const std::string path = dir.path() + "56.xml";
    WriteFileBytes(path, bytes);
    tXmlDocument doc;
    doc.LoadFromFile(path);
    ASSERT_EQ(doc.DeclaredEncoding(), "");  // what makes the worker put one in
    EXPECT_FALSE(PutUtf8Declaration(path));
    EXPECT_EQ(ReadFileBytes(path), bytes);
    doc.LoadFromFile(path);
    EXPECT_EQ(doc.Root().Attr("n"), "1");
  }
}

}  // namespace
}  // namespace q2
