// Listing parsers and the name check that keeps remote names inside the local folder.
#include <gtest/gtest.h>

#include "notify/ftp_listing.h"

namespace q2 {
namespace {

// Each test feeds a table of raw FTP listing text to the parsers and compares the outcome with
// expectations: whether the line parses, the entry name and the kind (file, directory or other).
// MLSD lines and LIST lines (Unix and DOS layouts) are checked one line at a time. Whole listings
// are then checked for kept order and for which failing lines get reported. The last test holds
// the name check to plain single-component names.
constexpr auto kFile = tFTPEntryKind::ekFile;
constexpr auto kDir = tFTPEntryKind::ekDirectory;
constexpr auto kOther = tFTPEntryKind::ekOther;

// One input line, whether it must parse, and the name and kind to expect; name and kind are
// compared only when parsed is true.
struct LineCase {
  const char* line;
  bool parsed;
  const char* name;
  tFTPEntryKind kind;
};

TEST(FTPListingTest, MLSDLines) {
  // The name is everything after the first space that follows the facts, so "size=3;  lead.xml"
  // keeps one leading space. Fact names and values match in any case, a line without a type fact
  // gives kOther, and a line without a space does not parse.
  const LineCase cases[] = {
      {"type=file;size=12;modify=20240101120000; 1234.xml", true, "1234.xml", kFile},
      {"Type=FILE;Size=1; a b;c.xml", true, "a b;c.xml", kFile},  // name: all after one space
      {"type=dir;perm=el; sub", true, "sub", kDir},
      {"type=cdir; .", true, ".", kDir},
      {"type=pdir; ..", true, "..", kDir},
      {"type=OS.unix=slink:/etc; link", true, "link", kOther},
      {"size=3;  lead.xml", true, " lead.xml", kOther},  // no type: not a file
      {"type=file;no-space", false, "", kOther},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    tFTPEntry entry;
    // ASSERT, not EXPECT: a wrong parse result ends the whole test, so the fields of an unparsed
    // entry are never compared.
    ASSERT_EQ(ParseMLSDLine(c.line, entry), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(entry.Name, c.name);
    EXPECT_EQ(entry.Kind, c.kind);
  }
}

TEST(FTPListingTest, LISTLines) {
  // The group column may be missing, and the name starts after the time or year, so a name that
  // itself looks like a date stays whole. "+0100" after a plain HH:MM time is the name; only after
  // a time with seconds is it a zone. A DOS time without a colon is refused.
  const LineCase cases[] = {
      {"-rw-r--r--   1 owner    group        1234 Jan 01 12:00 1234.xml", true, "1234.xml", kFile},
      {"-rw-r--r--   1 owner    group        1234 Dec 31  2023 old file.xml", true, "old file.xml",
       kFile},
      {"-rw-r--r--   1 owner 77 Mar  5 09:15 nogroup.xml", true, "nogroup.xml", kFile},
      {"-rw-r--r--   1 owner group 5 Mar  5 09:15 Jan 12 12:00 x", true, "Jan 12 12:00 x", kFile},
      {"drwxr-xr-x   2 owner    group        4096 Jan 01 12:00 sub", true, "sub", kDir},
      {"lrwxrwxrwx   1 owner    group           4 Jan 01 12:00 l.xml -> 1.xml", true,
       "l.xml -> 1.xml", kOther},
      {"01-15-24  10:30AM       <DIR>          orders", true, "orders", kDir},
      {"01-15-24  10:30AM                 2048 5678.xml", true, "5678.xml", kFile},
      // Servers set to a 24-hour clock or to ISO dates.
      {"01-15-2024  22:30                 2048 a.xml", true, "a.xml", kFile},
      {"2024-01-15  22:30       <DIR>          orders", true, "orders", kDir},
      {"-rw-r--r-- 1 owner group 2048 2024-01-15 22:30 b c.xml", true, "b c.xml", kFile},
      {"-rw-r--r-- 1 owner 2048 2024-01-15 22:30 nogroup.xml", true, "nogroup.xml", kFile},
      {"-rw-r--r-- 1 o g 2 2024-01-15 22:30:01.000000000 +0100 full.xml", true, "full.xml",
       kFile},
      {"-rw-r--r-- 1 o g 2 2024-01-15 22:30 +0100", true, "+0100", kFile},  // a name, no zone
      {"01-15-24  1030                  2048 5678.xml", false, "", kOther},
      {"total 12", false, "", kOther},
      {"", false, "", kOther},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    tFTPEntry entry;
    ASSERT_EQ(ParseLISTLine(c.line, entry), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(entry.Name, c.name);
    EXPECT_EQ(entry.Kind, c.kind);
  }
}

TEST(FTPListingTest, ListingKeepsOrderAndDropsUnparsedLines) {
  std::vector<std::string> unread;
  // Lines end in CRLF or a lone LF. false picks LIST parsing, and the last line has no line end
  // yet still counts.
  const auto list = ParseFTPListing(
      "total 8\r\n"
      "-rw-r--r-- 1 o g 1 Jan 01 12:00 b.xml\r\n"
      "drwxr-xr-x 2 o g 4096 Jan 01 12:00 d\n"
      "\r\n"
      "13.12.2026 20:15 1 c.xml\r\n"
      "-rw-r--r-- 1 o g 1 Jan 01 12:00 a.xml",
      false, &unread);
  EXPECT_EQ(unread, std::vector<std::string>{"13.12.2026 20:15 1 c.xml"})
      << "blank lines and the total are no entries; the other line is said";
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "b.xml");
  EXPECT_EQ(list[1].Kind, kDir);
  EXPECT_EQ(list[2].Name, "a.xml");

  // true picks MLSD. Without the unread vector, the garbage line is simply dropped.
  const auto mlsd = ParseFTPListing("type=file; x.xml\r\ngarbage\r\ntype=dir; y\r\n", true);
  ASSERT_EQ(mlsd.size(), 2u);
  EXPECT_EQ(mlsd[0].Name, "x.xml");
  EXPECT_EQ(mlsd[1].Name, "y");
}

// A name is safe only as a single component: no empty name, no "." or "..", no slash or backslash,
// and no CR, LF, NUL or DEL. UTF-8 letters pass.
TEST(FTPListingTest, OnlyPlainFileNamesAreSafe) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"1234.xml", true},
      {"a b.FPRINT", true},
      {"..x.xml", true},  // dots inside a name are harmless
      {"\xD0\x97\xD0\xB0.xml", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../escape.xml", false},
      {"sub/1.xml", false},
      {"/etc/passwd", false},
      {"..\\escape.xml", false},
      {"a\\b", false},
      {"line\r\nDELE x", false},
      {std::string("nul\0.xml", 8), false},
      {"del\x7F", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeFTPName(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace q2
