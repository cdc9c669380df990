// The table-driven LZW coder against the byte-at-a-time reference it replaced: the same
// status, output bytes and source position on the fuzz seeds, random data of every kind,
// damaged streams, short destinations and sources that cannot tell their size.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "transport/lzw.h"
#include "transport/lzw_reference.h"
#include "transport/stream.h"
#include "transport/test_util.h"

namespace q2 {
namespace {

using tCoder = int (*)(ITransportStream&, ITransportStream&);

// Accepts at most `limit` bytes in all.
class tLimitedStream final : public TToolMemoryStream {
 public:
  explicit tLimitedStream(size_t limit) : limit_(limit) {}
  size_t Write(const void* buffer, size_t count) override {
    const size_t n = std::min(count, limit_ - std::min(limit_, static_cast<size_t>(SizeBytes())));
    return n == 0 ? 0 : TToolMemoryStream::Write(buffer, n);
  }

 private:
  size_t limit_;
};

// A source that reads like a memory stream but, like the descrambling stream, can only
// tell its position: asking for its size raises.
class tForwardOnlyStream final : public ITransportStream {
 public:
  // `piece`: the most bytes one Read hands out.
  explicit tForwardOnlyStream(const std::string& bytes, size_t piece = SIZE_MAX)
      : bytes_(bytes), piece_(piece) {}
  size_t Read(void* buffer, size_t count) override {
    const size_t n = std::min({count, piece_, bytes_.size() - position_});
    bytes_.copy(static_cast<char*>(buffer), n, position_);
    position_ += n;
    return n;
  }
  size_t Write(const void*, size_t) override { throw EStreamError("not implemented"); }
  int64_t Seek(int64_t offset, tSeekOrigin origin) override {
    if (offset == 0 && origin == tSeekOrigin::soCurrent) return static_cast<int64_t>(position_);
    throw EStreamError("not implemented");
  }
  void SetSize(int64_t) override { throw EStreamError("not implemented"); }
  std::string ClassName() const override { return "tForwardOnlyStream"; }

 private:
  std::string bytes_;
  size_t piece_;
  size_t position_ = 0;
};

struct tRun {
  int status;
  std::string output;
  int64_t position;  // of the source afterwards
  bool operator==(const tRun&) const = default;
};

std::ostream& operator<<(std::ostream& os, const tRun& r) {
  return os << "status " << r.status << ", " << r.output.size() << " bytes out, source at "
            << r.position;
}

// Runs `coder` from `input` (starting at `offset`) into a destination taking at most
// `limit` bytes; `forwardOnly` gives a source that cannot tell its size.
tRun RunCoder(tCoder coder, const std::string& input, size_t offset = 0, size_t limit = SIZE_MAX,
              bool forwardOnly = false) {
  tLimitedStream out(limit);
  if (forwardOnly) {
    tForwardOnlyStream in(input);
    std::string skip(offset, '\0');
    in.Read(skip.data(), offset);
    const int status = coder(in, out);
    return {status, out.Bytes(), in.Position()};
  }
  TToolMemoryStream in;
  in.Write(input.data(), input.size());
  in.Seek(static_cast<int64_t>(offset), tSeekOrigin::soBeginning);
  const int status = coder(in, out);
  return {status, out.Bytes(), in.Position()};
}

// Compresses and decodes `plain` with both coders, then decodes damaged forms of the
// coded bytes (cut, with flipped bits, with trailing bytes) with both.
void ExpectSameAsReference(const std::string& plain, const std::string& name, uint32_t seed) {
  const tRun packed = RunCoder(&LzCompress, plain);
  ASSERT_EQ(packed, RunCoder(&test::ReferenceLzCompress, plain)) << name;
  const std::string& coded = packed.output;

  std::vector<std::string> inputs = {coded, coded + "trailing bytes", plain};
  std::mt19937 gen(seed);
  for (int i = 0; i < 3 && !coded.empty(); ++i) {
    inputs.push_back(coded.substr(0, gen() % coded.size()));
    std::string flipped = coded;
    for (int f = 0; f < 1 + i; ++f) flipped[gen() % flipped.size()] ^= 1 << (gen() % 8);
    inputs.push_back(flipped);
  }
  for (size_t k = 0; k < inputs.size(); ++k) {
    const tRun expected = RunCoder(&test::ReferenceLzDecompress, inputs[k]);
    EXPECT_EQ(RunCoder(&LzDecompress, inputs[k]), expected) << name << ", input " << k;
    if (k < 3) {
      EXPECT_EQ(RunCoder(&LzDecompress, inputs[k], 0, SIZE_MAX, true), expected)
          << name << ", input " << k << " read forward only";
    }
  }
}

std::string RandomOver(size_t count, int alphabet, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(count, '\0');
  for (char& c : out) c = static_cast<char>('a' + gen() % static_cast<uint32_t>(alphabet));
  return out;
}

TEST(LzwEquality, FuzzSeedsAsPlainAndAsCodedBytes) {
  const std::filesystem::path seeds = Q2_LZW_FUZZ_SEEDS;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream f(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ExpectSameAsReference(bytes, entry.path().filename().string(), 7);
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(LzwEquality, RandomDataOfEveryKind) {
  struct tCase {
    std::string name;
    std::string data;
  };
  std::vector<tCase> cases;
  for (size_t size : {1, 2, 3, 255, 256, 257, 4096, 65535, 65536, 65537, 200000}) {
    cases.push_back({"random " + std::to_string(size), test::RandomBytes(size, 31 + size)});
  }
  // Small alphabets give long strings and many hits; 2 letters reach the longest strings.
  for (int alphabet : {1, 2, 3, 20}) {
    cases.push_back({"alphabet " + std::to_string(alphabet),
                     RandomOver(alphabet == 2 ? 300000 : 100000, alphabet, 5)});
  }
  cases.push_back({"text", test::RepetitiveText(200000)});
  // Strings of up to 2,400 bytes: the decoder's output passes 1 MiB while entries made long
  // before are still in use.
  cases.push_back({"one byte, 3 MB", std::string(3000000, 'z')});
  for (const tCase& c : cases) ExpectSameAsReference(c.data, c.name, 11);

  // Arbitrary bytes as coded input, from positions other than 0 as well.
  for (uint32_t seed = 0; seed < 200; ++seed) {
    const std::string junk = test::RandomBytes(1 + seed * 7, seed);
    const size_t offset = seed % 3;
    EXPECT_EQ(RunCoder(&LzDecompress, junk, offset),
              RunCoder(&test::ReferenceLzDecompress, junk, offset))
        << seed;
  }
}

// A source that hands out a few bytes per read: strings and entries run across many reads,
// and a read of one byte leaves nothing after the byte that was its first.
TEST(LzwEquality, SourcesThatYieldFewBytesPerRead) {
  const std::vector<std::string> plains = {test::RepetitiveText(100000),
                                           test::RandomBytes(70000, 3), std::string(200000, 'z'),
                                           RandomOver(100000, 3, 4)};
  for (size_t k = 0; k < plains.size(); ++k) {
    const tRun expected = RunCoder(&test::ReferenceLzCompress, plains[k]);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4097}}) {
      tForwardOnlyStream in(plains[k], piece);
      tLimitedStream out(SIZE_MAX);
      EXPECT_EQ(LzCompress(in, out), expected.status) << k << ", " << piece;
      EXPECT_TRUE(out.Bytes() == expected.output) << k << ", " << piece;
    }
  }
}

TEST(LzwEquality, ShortDestinations) {
  const std::string plain = RandomOver(400000, 4, 9) + test::RandomBytes(100000, 9);
  const std::string coded = RunCoder(&LzCompress, plain).output;
  for (size_t limit : {size_t{0}, size_t{1}, size_t{4}, size_t{5000}, size_t{65535}, size_t{65536},
                       size_t{65537}, coded.size() - 1}) {
    const tRun packed = RunCoder(&LzCompress, plain, 0, limit);
    const tRun expected = RunCoder(&test::ReferenceLzCompress, plain, 0, limit);
    // The reference stops reading at its first short write, the new coder at its next
    // chunk boundary; the status and the bytes written are what the caller sees.
    EXPECT_EQ(packed.status, expected.status) << limit;
    EXPECT_EQ(packed.output, expected.output) << limit;
  }
  for (size_t limit : {size_t{0}, size_t{1}, size_t{70000}, plain.size() - 1}) {
    const tRun unpacked = RunCoder(&LzDecompress, coded, 0, limit);
    const tRun expected = RunCoder(&test::ReferenceLzDecompress, coded, 0, limit);
    EXPECT_EQ(unpacked.status, expected.status) << limit;
    EXPECT_EQ(unpacked.output, expected.output) << limit;
  }
  // A destination that falls short before the source turns out damaged: status 1 first.
  const std::string cut = coded.substr(0, coded.size() / 2);
  const tRun unpacked = RunCoder(&LzDecompress, cut, 0, 1000);
  EXPECT_EQ(unpacked.status, kLzShortWrite);
  EXPECT_EQ(unpacked.status, RunCoder(&test::ReferenceLzDecompress, cut, 0, 1000).status);
}

}  // namespace
}  // namespace q2
