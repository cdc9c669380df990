// Station identity, reference lists, waiters and the CSV export, against the simulator.
#include "refdata/reference_data.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/files.h"
#include "refdata/sim_env.h"

namespace q2 {
namespace {

using test::FixturePath;
using test::tSimEnv;

// Builds simulator options whose restaurant file is the named fixture under refdata/, with every
// other option left at its default, so each test picks the data the simulated cash server answers
// with.
sim::tZoltSimOptions Restaurant(const std::string& fixture) {
  sim::tZoltSimOptions options;
  options.restaurantFile = FixturePath("refdata/" + fixture);
  return options;
}

// Collects each entry's Id in list order, from index 0 to Count() - 1, so one comparison checks
// both which entries were kept and their order; an empty list gives an empty vector.
std::vector<int32_t> Ids(const tValueList& list) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < list.Count(); ++i) ids.push_back(list.At(i)->Id);
  return ids;
}

// The lines of a CSV export, decoded, without their CR LF; fails the test on a missing
// byte-order mark or line end.
std::vector<std::string> CsvLines(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  // An EXPECT, not an ASSERT, so a missing mark is reported and the bytes from offset 2 are still
  // decoded.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  const std::string text = Utf16LEToUtf8(bytes.substr(2));
  std::vector<std::string> lines;
  size_t start = 0;
  // Each line must end in CR LF. For the text "a\r\nb" the result is {"a"}, and the unterminated
  // "b" is reported as a failure and dropped.
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "line without CR LF: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // Skips the two characters of CR LF, so the next line starts right after them.
    start = end + 2;
  }
  return lines;
}

// Bundles the four lists and the offline waiter so a test loads them with one call. offlineWaiter
// starts null, so a load that throws before finding a waiter leaves it null.
struct tLists {
  tValueList classes, employees, dishes, modifiers;
  const tValue* offlineWaiter = nullptr;
  void Load(tCashServerCall& call, const std::string& offlineName) {
    LoadReferenceData(call, offlineName, classes, employees, dishes, modifiers, offlineWaiter);
  }
};

// Net name 77's station is "POS-7". Group 500 is named "pos-7", which differs only in letter case,
// and group 502 comes later, so 501 shows the match is exact and the first one wins.
TEST(SystemInfo, FindsTheFirstCashGroupOfTheExactNetName) {
  tSimEnv env(Restaurant("restaurant.xml"));
  int32_t restCode = 0, cashGroup = -1;
  std::string netName;
  QuerySystemInfo(env.call, restCode, cashGroup, netName);
  EXPECT_EQ(restCode, 77);
  EXPECT_EQ(netName, "POS-7");
  EXPECT_EQ(cashGroup, 501);  // 500 is "pos-7", 502 comes later
  const std::vector<sim::tJournalEntry> journal = env.sim->Journal();
  // Asserted before journal[1] is read, so a shorter journal stops the test instead of indexing
  // past its end.
  ASSERT_EQ(env.sim->Commands(), (std::vector<std::string>{"GetSystemInfo", "GetRefData"}));
  EXPECT_NE(journal[1].document.find("RefName=\"CashGroups\""), std::string::npos);
  EXPECT_TRUE(env.Logged("thrd.gsys: requesting SysData"));
}

// The restaurant code and the group's ident 0 are already written out when the lookup throws, as
// the checks after the catch show.
TEST(SystemInfo, CashGroupWithIdentZeroIsNoCashGroup) {
  tSimEnv env(Restaurant("restaurant_no_cash_group.xml"));
  int32_t restCode = 0, cashGroup = -1;
  std::string netName;
  try {
    QuerySystemInfo(env.call, restCode, cashGroup, netName);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Couldn't find CashGroup identifier for ЗАЛ-2");
  }
  EXPECT_EQ(restCode, 78);
  EXPECT_EQ(cashGroup, 0);
}

TEST(SystemInfo, CashGroupWithoutANetNameMatchesAnEmptyOne) {
  tSimEnv env(Restaurant("restaurant_no_net_name.xml"));
  int32_t restCode = 0, cashGroup = -1;
  // Starts non-empty, to show that the call overwrites the name with the station's empty one.
  std::string netName = "stale";
  QuerySystemInfo(env.call, restCode, cashGroup, netName);
  EXPECT_EQ(netName, "");
  EXPECT_EQ(cashGroup, 701);
}

TEST(ReferenceData, ListsKeepTheFirstOfAnIdAndLinkToClasses) {
  tSimEnv env(Restaurant("restaurant.xml"));
  tLists lists;
  lists.Load(env.call, "");
  EXPECT_EQ(env.sim->Commands(), (std::vector<std::string>{"GetRefData", "KDSGetRefsData"}));
  EXPECT_NE(env.sim->Journal()[0].document.find("RefName=\"CLASSIFICATORGROUPS\""),
            std::string::npos);

  // The placeholder class refuses the group with ItemIdent 0; the second 3 is dropped.
  EXPECT_EQ(Ids(lists.classes), (std::vector<int32_t>{0, 3, 5}));
  // Id 0 is the placeholder class; it carries code 0 and an empty name.
  const tValue* placeholder = lists.classes.FindById(0);
  EXPECT_EQ(placeholder->Code, 0);
  EXPECT_EQ(placeholder->Name, "");
  EXPECT_EQ(lists.classes.FindById(3)->Name, "Горячий цех");
  EXPECT_EQ(lists.classes.FindById(3)->Code, 3);

  // Ids come out in ascending order, not file order. 60 is the menu group and 102 is kept under
  // its own id.
  EXPECT_EQ(Ids(lists.dishes), (std::vector<int32_t>{7, 8, 10, 60, 101, 102, 103}));
  const struct {
    int32_t id, code;
    const char* name;
    const tValue* link;
  } dishes[] = {
      {60, 60, "Комбо-обеды", placeholder},  // the menu group; the item "Пирожок" is refused
      {10, 10, "Супы", placeholder},
      {101, 1101, "Борщ", lists.classes.FindById(3)},  // not the later "Борщ-дубль"
      {7, 1007, "Комбо", placeholder},                 // Stream 0
      {8, 1008, "Без цеха", nullptr},                  // Stream 42: no such class
      {103, 1103, "Name with \"quotes\"; and semicolon", placeholder},  // no Stream
  };
  // SCOPED_TRACE names the failing dish. The ASSERT stops before a null dish is dereferenced.
  for (const auto& d : dishes) {
    SCOPED_TRACE(d.id);
    const tValue* dish = lists.dishes.FindById(d.id);
    ASSERT_NE(dish, nullptr);
    EXPECT_EQ(dish->Code, d.code);
    EXPECT_EQ(dish->Name, d.name);
    EXPECT_EQ(dish->Link, d.link);
  }

  ASSERT_EQ(Ids(lists.modifiers), (std::vector<int32_t>{901}));
  EXPECT_EQ(lists.modifiers.At(0)->Code, 0);
  EXPECT_EQ(lists.modifiers.At(0)->Name, "Без лука");
  EXPECT_EQ(Ids(lists.employees), (std::vector<int32_t>{1, 3, 4, 5}));
  EXPECT_EQ(lists.offlineWaiter, nullptr);  // an empty name matches nobody

  const std::string log = env.LogText();
  const size_t classificators = log.find("thrd: requesting Classificators");
  ASSERT_NE(classificators, std::string::npos);
  // The search starts at the Classificators line, so it passes only when KDSData is requested
  // after it.
  EXPECT_NE(log.find("thrd: requesting KDSData", classificators), std::string::npos);
}

// Every case reloads into fresh lists, so the expected waiter is looked up in that load's own
// employees.
TEST(ReferenceData, OfflineWaiterIgnoresLetterCaseAndTakesTheLaterNamesake) {
  tSimEnv env(Restaurant("restaurant.xml"));
  const struct {
    const char* name;
    int32_t id;  // 0: none
  } cases[] = {
      {"онлайн заказы", 5},  // "Онлайн Заказы" (3) and "ОНЛАЙН ЗАКАЗЫ" (5)
      {"иВАНОВА мАРИЯ", 1},
      {"Онлайн", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tLists lists;
    lists.Load(env.call, c.name);
    if (c.id == 0) {
      EXPECT_EQ(lists.offlineWaiter, nullptr);
    } else {
      EXPECT_EQ(lists.offlineWaiter, lists.employees.FindById(c.id));
    }
  }
  // Both namesakes, codes 13 and 15, are logged as found. The first case expects id 5, so the
  // later one is the one kept.
  EXPECT_TRUE(env.Logged("found offline waiter CODE=13 NAME=Онлайн Заказы"));
  EXPECT_TRUE(env.Logged("found offline waiter CODE=15 NAME=ОНЛАЙН ЗАКАЗЫ"));
}

TEST(ReferenceData, NonDecimalSifrEndsTheLoadKeepingWhatCameBefore) {
  tSimEnv env(Restaurant("restaurant_bad_sifr.xml"));
  tLists lists;
  try {
    lists.Load(env.call, "Иванова Мария");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "''0x66'' is not a valid integer value");
  }
  // The dish read before the bad sifr stays loaded. Employees come later in the load, so none are
  // read and no offline waiter is set.
  EXPECT_EQ(Ids(lists.dishes), (std::vector<int32_t>{101}));
  EXPECT_EQ(lists.employees.Count(), 0);  // employees come after the menu items
  EXPECT_EQ(lists.offlineWaiter, nullptr);
}

// Unit 1 finds waiter 1 although waiter 4 also stands on it; unit 0 also gives waiter 1; unit 9
// matches no station and gives null.
TEST(Waiters, FirstWaiterWithAStationOfTheUnit) {
  tSimEnv env(Restaurant("restaurant.xml"));
  tLists lists;
  lists.Load(env.call, "");
  const struct {
    int32_t unit;
    int32_t id;  // 0: none
  } cases[] = {
      {1, 1},  // waiter 1's second station; waiter 4 also stands on 1, later
      {2, 4},
      {0, 1},
      {9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    const tValue* waiter = LoadWaiters(env.call, c.unit, lists.employees);
    if (c.id == 0) {
      EXPECT_EQ(waiter, nullptr);
    } else {
      EXPECT_EQ(waiter, lists.employees.FindById(c.id));
    }
  }
  // None of these lookups adds an employee, because every waiter found is already in the
  // dictionary.
  EXPECT_EQ(lists.employees.Count(), 4);
  // The last request asks only for registered waiters.
  EXPECT_NE(env.sim->Journal().back().document.find("RegisteredOnly=\"1\""), std::string::npos);
  EXPECT_TRUE(env.Logged("thrd.gwtr: looking for Unit with Code = 9"));
  EXPECT_TRUE(env.Logged("thrd.gwtr: nothing found"));
  EXPECT_TRUE(env.Logged("thrd.gwtr: and it's in dictionary"));
}

// Waiter 6 (code 16) stands on unit 5 but is not among the loaded employees. It is appended with
// an empty name and no link, and the returned pointer is that new list entry.
TEST(Waiters, WaiterMissingFromTheEmployeesIsAddedWithAnEmptyName) {
  tSimEnv env(Restaurant("restaurant.xml"));
  tLists lists;
  lists.Load(env.call, "");
  const tValue* waiter = LoadWaiters(env.call, 5, lists.employees);
  ASSERT_NE(waiter, nullptr);
  EXPECT_EQ(waiter->Id, 6);
  EXPECT_EQ(waiter->Code, 16);
  EXPECT_EQ(waiter->Name, "");
  EXPECT_EQ(waiter->Link, nullptr);
  EXPECT_EQ(Ids(lists.employees), (std::vector<int32_t>{1, 3, 4, 5, 6}));
  EXPECT_EQ(lists.employees.FindById(6), waiter);
  // The next look finds the entry added before.
  EXPECT_EQ(LoadWaiters(env.call, 5, lists.employees), waiter);
  // The repeated lookup finds the added entry, so the count stays at 5.
  EXPECT_EQ(lists.employees.Count(), 5);
  EXPECT_TRUE(env.Logged("thrd.gwtr: and it's not in dictionary for whatever reason"));
}

TEST(MetaListCsv, LinesInIdOrderWithSharedLinkDigits) {
  tSimEnv env(Restaurant("restaurant.xml"));
  tLists lists;
  lists.Load(env.call, "");
  const std::string classesCsv = env.dir.path() + kClassesCsvName;
  const std::string dishesCsv = env.dir.path() + kDishesCsvName;
  DumpMetaList(lists.classes, classesCsv);
  DumpMetaList(lists.dishes, dishesCsv);

  EXPECT_EQ(CsvLines(classesCsv),
            (std::vector<std::string>{"0;0;\"\";00000000", "3;3;\"Горячий цех\";00000000",
                                      "5;5;\"Бар\";00000000"}));
  const std::vector<std::string> dishes = CsvLines(dishesCsv);
  ASSERT_EQ(dishes.size(), 7u);
  // The last 8 characters of a line are its link, written as uppercase hex digits after a ";".
  auto link = [&](size_t line) { return dishes[line].substr(dishes[line].size() - 8); };
  for (const std::string& line : dishes) {
    SCOPED_TRACE(line);
    const std::string digits = line.substr(line.size() - 8);
    EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(line[line.size() - 9], ';');
  }
  // Ids 7, 8, 10, 60, 101, 102, 103: 7, 10, 60 and 103 link the placeholder, 101 and 102
  // class 3, 8 nothing.
  EXPECT_EQ(dishes[0].substr(0, dishes[0].size() - 8), "7;1007;\"Комбо\";");
  // Index 1 is dish 8, which has no class, so its link digits are all zeros.
  EXPECT_EQ(link(1), "00000000");
  EXPECT_NE(link(0), "00000000");
  // Indices 0, 2, 3 and 6 (ids 7, 10, 60, 103) share the placeholder's digits. Indices 4 and 5
  // (ids 101, 102) share class 3's digits, which differ from the placeholder's.
  EXPECT_EQ(link(2), link(0));
  EXPECT_EQ(link(3), link(0));
  EXPECT_EQ(link(6), link(0));
  EXPECT_NE(link(4), "00000000");
  EXPECT_NE(link(4), link(0));
  EXPECT_EQ(link(5), link(4));
  // Quotes and semicolons inside a name are written as they are, not doubled or escaped.
  EXPECT_EQ(dishes[6].substr(0, dishes[6].size() - 8),
            "103;1103;\"Name with \"quotes\"; and semicolon\";");

  // A second export replaces the file.
  DumpMetaList(lists.modifiers, dishesCsv);
  // The second export to the same path holds only the modifier's line, so the file was replaced.
  EXPECT_EQ(CsvLines(dishesCsv), (std::vector<std::string>{"901;0;\"Без лука\";00000000"}));
}

TEST(MetaListCsv, EmptyListAndUnwritablePlace) {
  q2test::TempDir dir;
  tValueList empty;
  DumpMetaList(empty, dir.path() + "empty.csv");
  // An empty list still gets the byte-order mark and nothing after it.
  EXPECT_EQ(ReadFileBytes(dir.path() + "empty.csv"), "\xFF\xFE");
  EXPECT_THROW(DumpMetaList(empty, dir.path() + "missing/folder/x.csv"), std::runtime_error);
}

// An export cut short (a full disk; here a file size limit in a child process) is not left
// behind as a list that looks whole but lacks entries; the failure names the file.
TEST(MetaListCsv, ExportCutShortIsNotLeftBehind) {
  q2test::TempDir dir;
  const std::string path = dir.path() + kDishesCsvName;
  tValueList dishes;
  for (int32_t id = 1; id <= 50; ++id) {
    // Each dish is made with new and handed to the list; Append must report success for every one
    // of the 50.
    auto* dish = new tValue{id, 1000 + id, "Блюдо " + std::to_string(id), nullptr};
    ASSERT_TRUE(dishes.Append(dish));
  }
  // Zero only when the export throws a message naming the path and leaves no file there. Fifty
  // UTF-16 lines are far more than the 100 bytes the child process may write.
  EXPECT_EQ(q2test::CutShortFaults(100, path, [&] { DumpMetaList(dishes, path); }), 0)
      << q2test::kCutShortFaults;
}

}  // namespace
}  // namespace q2
