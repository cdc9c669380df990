// Memory streams, the heap stream's capacity policy and the one-block file cache.
#include "transport/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "platform/files.h"
#include "transport/cache_stream.h"
#include "transport/test_util.h"

// Huge requests must come back as a null pointer (as from the system allocator), not as
// a sanitizer abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace q2 {
namespace {

using test::tTempDir;

// The table fixes HeapCapacity as a pure function of (current capacity, requested size). Between
// them, the cases cover a first allocation, an exact fit, one more step, a request below the
// current capacity, a release to zero, and growth from a large capacity where the quarter rule
// decides.
TEST(HeapMemStreamTest, CapacityPolicy) {
  struct tCase {
    int64_t current, requested, expected;
  };
  const tCase cases[] = {
      {0, 1, 16380},             // first step
      {0, 16380, 16380},         // exactly one step
      {16380, 16381, 32764},     // next step; a quarter of 16,380 is below a step
      {32764, 100, 32764},       // shrinking keeps the memory
      {32764, 0, 0},             // releasing
      {163836, 163837, 196604},  // a quarter (40,959) is more than a step: 12 steps
      {0, 65536, 81916},
  };
  for (const tCase& c : cases) {
    // Each failure message names its transition, so a wrong value shows which case broke.
    EXPECT_EQ(tHeapMemStream::HeapCapacity(c.current, c.requested), c.expected)
        << c.current << " -> " << c.requested;
  }
}

// Runs the same policy through real writes. One byte takes the first step, and 16,381 bytes in all
// take the second.
TEST(HeapMemStreamTest, GrowsThroughWritesAndSetSizeKeepingBytes) {
  tHeapMemStream s;
  s.Write("x", 1);
  EXPECT_EQ(s.Capacity(), 16380);
  std::string big = test::RandomBytes(16380, 1);
  s.Write(big.data(), big.size());  // needs 16,381
  EXPECT_EQ(s.Capacity(), 32764);
  // Shrinking keeps the capacity but moves the position from 16,381 down to the new end, 100.
  s.SetSize(100);
  EXPECT_EQ(s.Capacity(), 32764);
  EXPECT_EQ(s.Position(), 100);
  // The 100 kept bytes are the leading "x" plus the first 99 bytes of the random block.
  EXPECT_EQ(s.Bytes(), "x" + big.substr(0, 99));
  s.SetSize(0);
  // A size of zero frees the block itself, so Memory() becomes null rather than pointing at an
  // empty buffer.
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
}

TEST(HeapMemStreamTest, FailedGrowthNamesTheSizes) {
  // 2^46 bytes cannot be allocated. The sanitizer option above makes the allocator return null
  // here, and the stream must turn that into EReallocException.
  constexpr int64_t kHuge = int64_t{1} << 46;
  tHeapMemStream fresh;
  try {
    fresh.SetSize(kHuge);
    FAIL() << "no failure";
  } catch (const EReallocException& e) {
    const std::string text = e.what();
    // rfind(prefix, 0) == 0 checks that the text starts with the prefix. The capacity named is the
    // policy's rounded value, not kHuge.
    EXPECT_EQ(text.rfind("tHeapMemStream memory alloc (" +
                             std::to_string(tHeapMemStream::HeapCapacity(0, kHuge)) + ") Error=\"",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\", AvailVirtual="), std::string::npos) << text;
    EXPECT_NE(text.find(", Heap AddrSpace="), std::string::npos) << text;
  }
  tHeapMemStream used;
  used.Write("abc", 3);
  try {
    used.SetSize(kHuge);
    FAIL() << "no failure";
  } catch (const EReallocException& e) {
    // A stream that already owns memory reports a realloc from its current capacity, 16,380,
    // instead of an alloc.
    EXPECT_EQ(std::string(e.what()).rfind("tHeapMemStream memory realloc (from 16380 to ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(used.Bytes(), "abc");  // a failed growth keeps what was there
}

TEST(MemoryStreamTest, SeekPastEndThenWriteFillsTheGapWithZeros) {
  TToolMemoryStream s;
  // Seeking to 3 on an empty stream and then writing two bytes makes the size 5, with bytes 0 to 2
  // zeroed.
  s.Seek(3, tSeekOrigin::soBeginning);
  s.Write("ab", 2);
  EXPECT_EQ(s.Bytes(), std::string("\0\0\0ab", 5));
  EXPECT_TRUE(s.Eof());
  // Seeking -2 from the end lands on 3, where 'a' sits.
  s.Seek(-2, tSeekOrigin::soEnd);
  EXPECT_EQ(s.Remaining(), 2);
  EXPECT_EQ(*s.GetPositionMemory(), 'a');
  char buf[8];
  EXPECT_EQ(s.Read(buf, sizeof buf), 2u);
  // Reading at the end returns 0 rather than raising.
  EXPECT_EQ(s.Read(buf, sizeof buf), 0u);
}

TEST(MemoryStreamTest, ReadString) {
  TToolMemoryStream s;
  // The literal is split so that "\x03abc" is not read as the single hex escape 0x3abc.
  s.Write(
      "\x03"
      "abc"
      "\x00"
      "\x05"
      "xy",
      8);
  s.Seek(0, tSeekOrigin::soBeginning);
  EXPECT_EQ(s.ReadString(), "abc");
  EXPECT_EQ(s.ReadString(), "");  // a zero length byte
  EXPECT_THROW(
      {
        try {
          // The length byte says 5, but only "xy" is left, so ReadString raises. The inner try
          // checks the message and then rethrows so EXPECT_THROW still sees the type.
          s.ReadString();  // announces 5, holds 2
        } catch (const EStreamError& e) {
          EXPECT_STREQ(e.what(), "Stream read error");
          throw;
        }
      },
      EStreamError);
  s.Seek(0, tSeekOrigin::soEnd);
  EXPECT_EQ(s.ReadString(), "");  // at the end
}

// A cache over a plain file in a temporary folder.
class CacheStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_TRUNC gives each test an empty file. dir_ is declared before fd_, so the folder exists
    // before SetUp opens the file in it.
    fd_ = open(dir_.File("cache.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  // Reads by file name, so checks see only what reached the disk and not the cached block.
  std::string FileBytes() const { return ReadFileBytes(dir_.File("cache.bin")); }

  tTempDir dir_;
  int fd_ = -1;
};

// Bytes 0 to 65,535 stay in the cached block. Writing byte 65,536 moves the cache to the next
// block, and only then is the first block saved. commit() writes the last block out.
TEST_F(CacheStreamTest, LeavingABlockSavesIt) {
  const std::string data = test::RandomBytes(65536, 2);
  TCacheStream s(fd_, 0);
  EXPECT_EQ(s.Write(data.data(), data.size()), data.size());
  EXPECT_EQ(FileBytes().size(), 0u);  // still in the cache
  EXPECT_EQ(s.Write("z", 1), 1u);     // selects block 65,536
  EXPECT_EQ(s.BlockPositionForTesting(), 65536);
  EXPECT_EQ(s.Size(), 65537);
  EXPECT_EQ(FileBytes(), data);
  s.commit();
  EXPECT_EQ(FileBytes(), data + "z");
}

// The file already holds 70,000 bytes. The 10-byte read at 65,531 takes 5 bytes from each side of
// the boundary at 65,536.
TEST_F(CacheStreamTest, ReadsAcrossABlockBoundaryAndStopsAtTheEnd) {
  const std::string data = test::RandomBytes(70000, 3);
  ASSERT_EQ(write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  TCacheStream s(fd_, static_cast<int64_t>(data.size()));
  EXPECT_EQ(s.Seek(65531, tSeekOrigin::soBeginning), 65531);
  char buf[10];
  ASSERT_EQ(s.Read(buf, 10), 10u);
  EXPECT_EQ(std::string(buf, 10), data.substr(65531, 10));
  // Seeking 100 past the end clamps to the size, 70,000. The later read of 10 bytes from 69,997
  // returns only 3.
  EXPECT_EQ(s.Seek(100, tSeekOrigin::soEnd), 70000);  // past the end: at the end
  EXPECT_EQ(s.Read(buf, 10), 0u);
  EXPECT_EQ(s.Seek(-3, tSeekOrigin::soCurrent), 69997);
  EXPECT_EQ(s.Read(buf, 10), 3u);
  EXPECT_EQ(std::string(buf, 3), data.substr(69997));
}

// The modified block at 65,536 holds bytes up to 69,999. SetSize(65536) discards that block
// unwritten and clamps the position. Growing back to 70,000 then yields 4,464 zero bytes, not the
// dropped data.
TEST_F(CacheStreamTest, SetSizeBelowTheCachedBlockDropsItsBytes) {
  const std::string data = test::RandomBytes(70000, 4);
  TCacheStream s(fd_, 0);
  s.Write(data.data(), data.size());  // block 65,536 cached and modified
  s.SetSize(65536);
  EXPECT_EQ(s.BlockPositionForTesting(), TCacheStream::kNoBlock);
  EXPECT_EQ(s.Position(), 65536);
  s.SetSize(70000);
  s.commit();
  EXPECT_EQ(FileBytes(), data.substr(0, 65536) + std::string(70000 - 65536, '\0'));
}

// Shrinking inside the cached block must clear bytes 2 to 5. Otherwise growing back would bring
// "cdef" back into view, both on a read and after FlushBuffers writes the block.
TEST_F(CacheStreamTest, ShrinkingInsideTheCachedBlockThenGrowingReadsZeros) {
  TCacheStream s(fd_, 0);
  s.Write("abcdef", 6);
  s.SetSize(2);
  s.SetSize(6);
  s.Seek(0, tSeekOrigin::soBeginning);
  char buf[6];
  ASSERT_EQ(s.Read(buf, 6), 6u);
  EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0\0", 6));
  s.FlushBuffers();
  EXPECT_EQ(FileBytes(), std::string("ab\0\0\0\0", 6));
}

// ResetStream(0) throws away the unsaved "abc", so only "xy" ever reaches the file.
TEST_F(CacheStreamTest, ResetStreamDropsTheBlockAndRewinds) {
  TCacheStream s(fd_, 0);
  s.Write("abc", 3);
  s.ResetStream(0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 0);
  s.Write("xy", 2);
  s.commit();
  EXPECT_EQ(FileBytes(), "xy");
}

TEST_F(CacheStreamTest, UnreadableFileRaisesCsError) {
  // The constructor takes the claimed size as given. Loading block 0 from the empty file then
  // fails. Only the prefix is checked because the rest is the system's error text.
  TCacheStream s(fd_, 100);  // claims 100 bytes the file does not have
  char buf[4];
  try {
    s.Read(buf, 4);
    FAIL() << "no failure";
  } catch (const csError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Can not read cached file. Win err=", 0), 0u);
  }
}

TEST(TempFileCacheStreamTest, FileHasNoNameAndIsGoneAfterDestroy) {
  tTempDir dir;
  test::tEnvOverride tmpdir("TMPDIR", dir.Path());
  const std::string folder = dir.Path() + "/zoltstreams";
  // With TMPDIR overridden, the folder is $TMPDIR/zoltstreams/ with a trailing slash.
  EXPECT_EQ(tTempFileCacheStream::Folder(), folder + "/");
  std::string proc;
  {
    tTempFileCacheStream s("tmp");
    EXPECT_TRUE(DirectoryExists(folder));
    struct stat st {};
    ASSERT_EQ(fstat(s.Handle(), &st), 0);
    // A link count of 0 shows the file was unlinked while still open.
    EXPECT_EQ(st.st_nlink, 0u);  // no name: a crash cannot leave it behind
    proc = "/proc/self/fd/" + std::to_string(s.Handle());
    const std::string data = test::RandomBytes(200000, 5);
    s.Write(data.data(), data.size());
    s.Seek(0, tSeekOrigin::soBeginning);
    std::string back(data.size(), '\0');
    EXPECT_EQ(s.Read(back.data(), back.size()), data.size());
    EXPECT_EQ(back, data);
  }
  EXPECT_TRUE(DirectoryExists(folder));  // the folder stays
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::error_code ec;
  // Once the handle is closed, the link either fails to resolve (an empty string) or names another
  // file that reused the number. In both cases it no longer points into zoltstreams.
  const std::string target = std::filesystem::read_symlink(proc, ec).string();
  EXPECT_EQ(target.find("zoltstreams"), std::string::npos) << target;  // handle closed
}

// The folder is named after the system's reason, which came alone ("Not a directory"): the
// exchange's error read "Writing to tTempFileCacheStream. Not a directory".
TEST(TempFileCacheStreamTest, FolderThatCannotTakeTheFileIsNamed) {
  tTempDir dir;
  test::tEnvOverride tmpdir("TMPDIR", dir.Path());
  // A plain file sits where the folder belongs, so creating a file inside it fails with ENOTDIR.
  // The constructor and MakeTempFileName must both raise the same text: the system's reason, then
  // the folder in quotes.
  WriteFileBytes(dir.Path() + "/zoltstreams", "a file where the folder belongs");
  const std::string expected = SysErrorMessage(ENOTDIR) + " (can't make a temporary file in \"" +
                               dir.Path() + "/zoltstreams/\")";
  try {
    tTempFileCacheStream s("tmp");
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), expected);
  }
  try {
    MakeTempFileName(dir.Path(), "zoltstreams", "tmp");
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), expected);
  }
}

TEST(TempFileNameTest, MakesAUniqueEmptyFileInTheSubfolder) {
  tTempDir dir;
  // Two calls with the same prefix give distinct names. The nested folders are created as needed,
  // and each name is reserved on disk as an existing empty file.
  const std::string a = MakeTempFileName(dir.Path(), "sub/deeper", "tmp");
  const std::string b = MakeTempFileName(dir.Path(), "sub/deeper", "tmp");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(dir.Path() + "/sub/deeper/tmp", 0), 0u) << a;
  EXPECT_TRUE(FileExists(a));
  EXPECT_EQ(ReadFileBytes(a), "");
}

}  // namespace
}  // namespace q2
