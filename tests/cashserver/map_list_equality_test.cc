// The order map with its index in memory against the reference that reads every compared
// record from the file: on the same files and the same calls, both must leave the same
// file bytes, hold the same index and give the same answers and failures. The files
// include equal order ids (which of them a search meets depends on the exact search),
// order id 0, deleted and old records and a record cut short at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cashserver/map_list.h"
#include "cashserver/map_list_reference.h"
#include "platform/datetime.h"
#include "platform/files.h"

namespace q2 {
namespace {

constexpr double kNow = 45000.25;

std::string Record(uint8_t flag, double created, int32_t orderId, uint32_t guidSeed) {
  std::string r(29, '\0');
  r[0] = static_cast<char>(flag);
  std::memcpy(&r[1], &created, 8);  // little-endian machine, as the file
  for (int i = 0; i < 16; ++i) r[9 + i] = static_cast<char>((guidSeed * 131 + i * 17) & 0xFF);
  std::memcpy(&r[25], &orderId, 4);
  return r;
}

std::string Guid(uint32_t seed) {
  tGUID g;
  g.D1 = seed * 2654435761u;
  g.D2 = static_cast<uint16_t>(seed);
  g.D3 = static_cast<uint16_t>(seed >> 3);
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(seed + i);
  return GUIDToString(g);
}

std::string Describe(const tMapValue& v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v.Created, 8);
  return std::to_string(v.OrderId) + " " + GUIDToString(v.GUID) + " " + std::to_string(bits);
}

// Runs `call` and gives its failure text, or "" when it returns.
std::string Outcome(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

class MapEquality : public testing::Test {
 protected:
  void SetUp() override {
    // The calls sync the file after every change; a memory file system keeps that cheap.
    const std::string base = std::filesystem::is_directory("/dev/shm")
                                 ? "/dev/shm"
                                 : TempFolder().substr(0, TempFolder().size() - 1);
    std::string pattern = base + "/q2mapeq_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    mapFile_ = dir_ + "/new.map";
    refFile_ = dir_ + "/reference.map";
    SetNowForTesting(kNow);
  }
  void TearDown() override {
    map_.reset();
    ref_.reset();
    SetNowForTesting(0);
    std::filesystem::remove_all(dir_);
  }

  // Opens both maps on copies of `bytes`; false when the opens failed (alike).
  bool Open(const std::string& bytes, const std::string& name) {
    map_.reset();
    ref_.reset();
    WriteFileBytes(mapFile_, bytes);
    WriteFileBytes(refFile_, bytes);
    return Reopen(name);
  }
  bool Reopen(const std::string& name) {
    map_.reset();
    ref_.reset();
    const std::string mapError = Outcome([&] { map_ = std::make_unique<tMapList>(mapFile_); });
    const std::string refError =
        Outcome([&] { ref_ = std::make_unique<test::tReferenceMapList>(refFile_); });
    EXPECT_EQ(mapError, refError) << name;
    EXPECT_TRUE(ReadFileBytes(mapFile_) == ReadFileBytes(refFile_)) << name << ": file after open";
    if (!mapError.empty() || !refError.empty()) return false;
    ExpectSameIndex(name + ", after open");
    return true;
  }

  void ExpectSameIndex(const std::string& name) {
    ASSERT_EQ(map_->Count(), ref_->Count()) << name;
    for (int32_t i = 0; i < map_->Count(); ++i) {
      tMapValue a, b;
      map_->GetIdxValue(i, a);
      ref_->GetIdxValue(i, b);
      ASSERT_EQ(Describe(a), Describe(b)) << name << ", index " << i;
    }
  }

  // A run of calls with the same arguments on both; ids come from `ids` or are absent.
  void ExpectSameCalls(const std::vector<int32_t>& ids, uint32_t seed, const std::string& name) {
    std::mt19937 gen(seed);
    auto someId = [&] {
      return gen() % 5 == 0 || ids.empty() ? static_cast<int32_t>(gen() % 1000) - 500
                                           : ids[gen() % ids.size()];
    };
    for (int step = 0; step < 40; ++step) {
      const std::string at = name + ", step " + std::to_string(step);
      switch (gen() % 4) {
        case 0: {
          const int32_t id = someId();
          tMapValue a, b;
          a.Created = b.Created = -1;  // a miss must leave these alone
          a.OrderId = b.OrderId = -7;
          const std::string ea = Outcome([&] { map_->Find(id, a); });
          const std::string eb = Outcome([&] { ref_->Find(id, b); });
          EXPECT_EQ(ea, eb) << at;
          EXPECT_EQ(Describe(a), Describe(b)) << at << ": Find(" << id << ")";
          break;
        }
        case 1: {
          const int32_t id = gen() % 10 == 0 ? 0 : someId();
          const std::string guid = gen() % 10 == 0 ? "not a guid" : Guid(gen());
          SetNowForTesting(kNow + (gen() % 100) / 10.0);
          bool ra = false, rb = false;
          const std::string ea = Outcome([&] { ra = map_->Append(guid, id); });
          const std::string eb = Outcome([&] { rb = ref_->Append(guid, id); });
          EXPECT_EQ(ea, eb) << at;
          EXPECT_EQ(ra, rb) << at << ": Append(" << id << ")";
          break;
        }
        case 2: {
          const int32_t id = someId();
          const std::string ea = Outcome([&] { map_->Remove(id); });
          const std::string eb = Outcome([&] { ref_->Remove(id); });
          EXPECT_EQ(ea, eb) << at << ": Remove(" << id << ")";
          break;
        }
        default: {
          const int32_t index = static_cast<int32_t>(gen() % (map_->Count() + 2)) - 1;
          tMapValue a, b;
          const std::string ea = Outcome([&] { map_->GetIdxValue(index, a); });
          const std::string eb = Outcome([&] { ref_->GetIdxValue(index, b); });
          EXPECT_EQ(ea, eb) << at;
          EXPECT_EQ(Describe(a), Describe(b)) << at << ": GetIdxValue(" << index << ")";
        }
      }
      ASSERT_TRUE(ReadFileBytes(mapFile_) == ReadFileBytes(refFile_)) << at << ": file";
    }
    ExpectSameIndex(name + ", after the calls");
  }

  // Opens `bytes` with both, compares, makes the same calls, then opens the result again.
  void ExpectSameThroughout(const std::string& bytes, const std::vector<int32_t>& ids,
                            uint32_t seed, const std::string& name) {
    if (!Open(bytes, name)) return;
    ExpectSameCalls(ids, seed, name);
    SetNowForTesting(kNow);
    Reopen(name + ", reopened");
  }

  std::string dir_, mapFile_, refFile_;
  std::unique_ptr<tMapList> map_;
  std::unique_ptr<test::tReferenceMapList> ref_;
};

TEST_F(MapEquality, HandMadeFiles) {
  struct tCase {
    const char* name;
    std::string bytes;
  };
  const tCase cases[] = {
      {"empty", ""},
      {"three equal ids", Record(0, kNow, 5, 1) + Record(0, kNow, 5, 2) + Record(0, kNow, 5, 3) +
                              Record(0, kNow, 9, 4)},
      {"equal ids among others", Record(0, kNow, 7, 1) + Record(0, kNow, 3, 2) +
                                     Record(0, kNow, 7, 3) + Record(0, kNow, 1, 4) +
                                     Record(0, kNow, 7, 5) + Record(0, kNow, 3, 6)},
      {"id 0 alone", Record(0, kNow, 0, 1)},
      {"id 0 last", Record(0, kNow, 4, 1) + Record(0, kNow, 0, 2)},
      {"id 0 first", Record(0, kNow, 0, 1) + Record(0, kNow, 4, 2)},
      {"deleted id 0", Record(1, kNow, 0, 1) + Record(0, kNow, 4, 2)},
      {"old, deleted and other flags", Record(0, kNow - 8, 1, 1) + Record(1, kNow, 2, 2) +
                                           Record(7, kNow, 3, 3) + Record(0, kNow - 7.99, 4, 4) +
                                           Record(0, kNow + 8.5, 5, 5)},
      {"cut last record", Record(0, kNow, 10, 1) + Record(0, kNow, 20, 2).substr(0, 11)},
      {"only a cut record", Record(0, kNow, 10, 1).substr(0, 28)},
      {"dropped then cut",
       Record(1, kNow, 10, 1) + Record(0, kNow, 20, 2) + Record(0, kNow, 30, 3).substr(0, 5)},
  };
  uint32_t seed = 1;
  for (const tCase& c : cases) {
    ExpectSameThroughout(c.bytes, {0, 1, 3, 4, 5, 7, 9, 10, 20, 30}, seed++, c.name);
  }
}

TEST_F(MapEquality, RandomFiles) {
  std::mt19937 gen(20261213);
  for (int trial = 0; trial < 150; ++trial) {
    const int records = static_cast<int>(gen() % 120);
    // Every third file draws its ids from a narrow range, so equal ids are common.
    const int32_t range = trial % 3 == 0 ? records / 3 + 2 : 100000;
    const bool withZero = trial % 10 == 0;
    std::string bytes;
    std::vector<int32_t> ids;
    for (int i = 0; i < records; ++i) {
      int32_t id = static_cast<int32_t>(gen() % range) - (trial % 4 == 1 ? range / 2 : 0);
      if (id == 0 && !withZero) id = 1;
      const uint8_t flags[] = {0, 0, 0, 0, 0, 0, 1, 1, 7, 255};
      const double ages[] = {0, 0.5, 3, 7.5, 7.999, 8, 8.001, 12, -3, -8.5};
      const double age = gen() % 3 == 0 ? ages[gen() % 10] : (gen() % 1000) / 125.0;
      bytes += Record(flags[gen() % 10], kNow - age, id, gen());
      ids.push_back(id);
    }
    if (gen() % 5 == 0) bytes += Record(0, kNow, 77, 77).substr(0, 1 + gen() % 28);
    ExpectSameThroughout(bytes, ids, gen(), "trial " + std::to_string(trial));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace q2
