// The trace's readers and its reading of a log, on small files made here: the log splitter
// (kinds, lone line feeds, a line caught half-written), the daily-log window, the map reader
// against the map's own index, `/map`, the command line, and the cutting of a log into
// attempts where the log alone is ambiguous.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "cashserver/map_list.h"
#include "cashserver/placement_journal.h"
#include "core/log.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/program_folder.h"
#include "test_util.h"
#include "trace/journal_reader.h"
#include "trace/log_reader.h"
#include "trace/map_reader.h"
#include "trace/trace.h"
#include "trace/trace_main.h"

namespace q2 {
namespace {

namespace fs = std::filesystem;

std::string Utf16(const std::string& utf8) { return Utf8ToUtf16LE(utf8); }

// A log file's bytes: the mark, then each line with CR LF.
std::string LogBytes(const std::vector<std::string>& lines) {
  std::string bytes = "\xFF\xFE";
  for (const std::string& l : lines) bytes += Utf16(l + "\r\n");
  return bytes;
}

TEST(LogReader, SplitsLinesKindsAndAHalfWrittenLastLine) {
  std::string bytes = LogBytes(
      {"10:00:00 NOTE    thrd: launched", "10:00:01 WARNING can't get active waiter",
       "10:00:02 ERROR   thrd: two\nlines", "", "10:00:03 DEBUG2  thrd: -- new iteration --",
       "10:00:04  no kind word", "written by something else"});
  // The writer was caught in the middle of a line and of a code unit.
  bytes += Utf16("10:00:05 NOTE    thrd: ZoltSQ=1") + "7";
  const std::vector<tLogLine> lines =
      SplitLogBytes(bytes, {"2026-12-10", "QUILLON2_2026-12-10.LOG"});
  struct Want {
    std::string time, kind, text;
    size_t number;
    bool partial;
  };
  const std::vector<Want> want = {
      {"10:00:00", "NOTE", "thrd: launched", 1, false},
      {"10:00:01", "WARNING", "can't get active waiter", 2, false},
      {"10:00:02", "ERROR", "thrd: two\nlines", 3, false},            // a lone LF stays in the text
      {"10:00:03", "DEBUG2", "thrd: -- new iteration --", 5, false},  // line 4 was empty
      {"10:00:04", "", "no kind word", 6, false},
      {"", "", "written by something else", 7, false},
      {"10:00:05", "NOTE", "thrd: ZoltSQ=1", 8, true},
  };
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].time, want[i].time);
    EXPECT_EQ(lines[i].kind, want[i].kind);
    EXPECT_EQ(lines[i].text, want[i].text);
    EXPECT_EQ(lines[i].number, want[i].number);
    EXPECT_EQ(lines[i].partial, want[i].partial);
    EXPECT_EQ(lines[i].day, "2026-12-10");
  }
  // A CR LF cut between its two units leaves an unfinished line, not a finished one.
  const std::string cut = LogBytes({"10:00:00 NOTE    a"}) + Utf16("10:00:01 NOTE    b\r");
  const std::vector<tLogLine> two = SplitLogBytes(cut, {"2026-12-10", "x"});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[1].partial);
}

TEST(LogReader, DailyLogsAreTheNewestInDateOrder) {
  q2test::TempDir dir;
  for (const char* name :
       {"QUILLON2_2026-12-10.LOG", "QUILLON2_2026-12-08.LOG", "quillon2_2026-12-09.log",
        "QUILLON2_2026-13-01.LOG", "QUILLON2_RESULT.TXT", "QUILLON2_2026-12-11.LOG.bak"}) {
    WriteFileBytes(dir.path() + name, "\xFF\xFE");
  }
  ForceFolders(dir.path() + "QUILLON2_2026-12-07.LOG/");  // a folder is no log
  auto days = [&](size_t count) {
    std::vector<std::string> out;
    for (const tDailyLog& l : ListDailyLogs(dir.path(), count)) out.push_back(l.day);
    return out;
  };
  EXPECT_EQ(days(8), (std::vector<std::string>{"2026-12-08", "2026-12-09", "2026-12-10"}));
  EXPECT_EQ(days(2), (std::vector<std::string>{"2026-12-09", "2026-12-10"}));
}

// One map record as the map writes it.
std::string Record(uint8_t flag, double created, int32_t orderId, uint8_t guidTag) {
  std::string r(29, '\0');
  r[0] = static_cast<char>(flag);
  std::memcpy(&r[1], &created, 8);
  r[9] = static_cast<char>(guidTag);  // first byte of GUID.D1
  const uint32_t id = static_cast<uint32_t>(orderId);
  for (int i = 0; i < 4; ++i) r[25 + i] = static_cast<char>(id >> (8 * i));
  return r;
}

std::string Guid(uint8_t tag) {
  tGUID g;
  g.D1 = tag;
  return GUIDToString(g);
}

TEST(MapReader, LookupFindsTheRecordTheMapsOwnIndexFinds) {
  // Several live records of one number (a file the map never writes itself, but one that an
  // old version or a restored copy can leave): which one wins is the index's business.
  q2test::TempDir dir;
  const double now = Now();
  std::string bytes;
  const std::vector<std::pair<int32_t, uint8_t>> records = {
      {30, 1}, {20, 2}, {10, 3}, {20, 4}, {5, 5}, {20, 6}, {40, 7}, {20, 8}, {25, 9}};
  for (const auto& [id, tag] : records) bytes += Record(0, now - 1, id, tag);
  bytes += Record(1, now - 1, 20, 10);  // a deleted one never wins
  WriteFileBytes(dir.path() + "q.map", bytes);
  const tMapSnapshot snap = ReadMapSnapshot(dir.path() + "q.map", now);
  ASSERT_EQ(snap.records.size(), records.size() + 1);

  // The map class compacts and locks its file: give it a copy.
  ASSERT_TRUE(CopyFile(dir.path() + "q.map", dir.path() + "copy.map"));
  tMapList map(dir.path() + "copy.map");
  for (int32_t id : {5, 10, 20, 25, 30, 40}) {
    SCOPED_TRACE(id);
    tMapValue expected{};
    map.Find(id, expected);
    std::optional<size_t> winner = FindWinningRecord(snap, id, nullptr);
    ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(GUIDToString(snap.records[*winner].value.GUID), GUIDToString(expected.GUID));
  }
  EXPECT_FALSE(FindWinningRecord(snap, 11, nullptr).has_value());
}

// A large map with its numbers not in file order (the service appends for as long as it
// runs; it compacts only at its start) is searched as the service's sorted index is; a
// damaged one of that size with a repeated number is not replayed insert by insert (minutes
// of inserting in the middle of a list), and the reason is given.
TEST(MapReader, LargeMapsAreSearchedAsSortedOrToldTooLargeToReplay) {
  constexpr int32_t kCount = 150000;
  tMapSnapshot map;
  map.exists = true;
  std::vector<int32_t> ids(kCount);
  for (int32_t i = 0; i < kCount; ++i) ids[static_cast<size_t>(i)] = i + 1;
  std::mt19937 random(7);
  std::shuffle(ids.begin(), ids.end(), random);
  for (int32_t id : ids) {
    tMapRecordView r;
    r.value.OrderId = id;
    r.value.GUID.D1 = static_cast<uint32_t>(id);
    map.records.push_back(r);
  }
  std::optional<size_t> winner = FindWinningRecord(map, 123456, nullptr);
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(map.records[*winner].value.GUID.D1, 123456u);
  EXPECT_FALSE(FindWinningRecord(map, kCount + 1, nullptr).has_value());

  map.records[10].value.OrderId = map.records[20].value.OrderId;  // repeated: no longer plain
  std::string why;
  EXPECT_FALSE(FindWinningRecord(map, 123456, &why).has_value());
  EXPECT_NE(why.find("too many to replay"), std::string::npos) << why;
}

TEST(MapReader, DeletedOldDamagedAndCutRecordsAreToldApart) {
  q2test::TempDir dir;
  const double now = EncodeDateTime({2026, 12, 10, 12, 0, 0, 0});
  std::string bytes = Record(0, now - 1, 7, 1) + Record(1, now - 1, 8, 2) +
                      Record(0, now - 8, 9, 3) +      // 8 whole days: dropped at the next start
                      Record(0, now - 7.99, 12, 6) +  // 7 days and 23 hours: kept
                      Record(0, now, 0, 4) +          // order number 0
                      Record(2, now - 1, 11, 5);      // any flag but 1 is live
  bytes += Record(0, now, 13, 7).substr(0, 10);
  WriteFileBytes(dir.path() + "q.map", bytes);
  const tMapSnapshot snap = ReadMapSnapshot(dir.path() + "q.map", now);
  ASSERT_EQ(snap.records.size(), 6u);
  EXPECT_FALSE(snap.records[0].deleted || snap.records[0].old || !snap.records[0].damage.empty());
  EXPECT_TRUE(snap.records[1].deleted);
  EXPECT_TRUE(snap.records[2].old);
  EXPECT_FALSE(snap.records[3].old);
  EXPECT_NE(snap.records[4].damage.find("map OrderId = 0"), std::string::npos);
  EXPECT_FALSE(snap.records[5].deleted);
  EXPECT_EQ(snap.records[5].offset, 5 * 29);
  EXPECT_EQ(snap.cutOffset, 6 * 29);
  EXPECT_EQ(snap.cutBytes, 10);
  // The service's search fails on the record of number 0; the reader says so, not crashes.
  std::string why;
  EXPECT_FALSE(FindWinningRecord(snap, 7, &why).has_value());
  EXPECT_NE(why.find("map OrderId = 0"), std::string::npos);
  EXPECT_FALSE(ReadMapSnapshot(dir.path() + "absent.map", now).exists);
  // A Created that is no day count has no age: the next start drops it.
  WriteFileBytes(dir.path() + "nan.map", Record(0, std::nan(""), 14, 8));
  const tMapSnapshot nan = ReadMapSnapshot(dir.path() + "nan.map", now);
  ASSERT_EQ(nan.records.size(), 1u);
  EXPECT_TRUE(nan.records[0].old);
  EXPECT_NE(nan.records[0].damage.find("not a date"), std::string::npos);
}

// A program folder of its own, with the settings the trace reads.
class TraceHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    setenv("QUILLON2_HOME", home_.c_str(), 1);
    SetLogSettings(home_ + "LOGS/", 0);
    Set("XMLDir", home_ + "orders");
    Set("CMDDir", home_ + "commands");
    Set("UnpDir", home_ + "unpaid");
    Set("OrdersURL", "http://shop:secret@127.0.0.1:9/orders");
    ForceFolders(home_ + "LOGS/");
  }
  void TearDown() override { unsetenv("QUILLON2_HOME"); }
  void Set(const char* key, const std::string& value) {
    tIniFile(home_ + "Quillon2.INI").WriteString("Settings", key, value);
  }
  int Run(const std::vector<std::string>& args, double now = 0) {
    out_.clear();
    err_.clear();
    return RunTraceMode(args, now == 0 ? Now() : now, out_, err_);
  }
  q2test::TempDir dir_;
  std::string home_, out_, err_;
};

TEST_F(TraceHome, MapListsLiveRecordsAndWithAllEveryRecordWithItsOffset) {
  const double now = EncodeDateTime({2026, 12, 10, 12, 0, 0, 0});
  WriteFileBytes(MapFilePath(), Record(0, now - 0.5, 30, 1) + Record(1, now - 1, 10, 2) +
                                    Record(0, now - 9, 40, 3) + Record(0, now - 0.25, 20, 4) +
                                    Record(0, now, 0, 5) + std::string(5, '\x01'));
  ASSERT_EQ(Run({"/map"}, now), 0) << err_;
  EXPECT_EQ(out_, "20  " + Guid(4) + "  2026-12-10 06:00:00\n" + "30  " + Guid(1) +
                      "  2026-12-10 00:00:00\n" + "damaged record at offset 116: 0  " + Guid(5) +
                      "  2026-12-10 12:00:00 (order number 0: every lookup that meets it fails "
                      "with \"map OrderId = 0\")\n"
                      "cut record at offset 145: 5 of 29 bytes (a write that did not finish; the "
                      "records before it are whole)\n");
  ASSERT_EQ(Run({"-MAP", "/all"}, now), 0) << err_;
  const std::vector<std::string> want = {"0       live     30  ", "29      deleted  10  ",
                                         "58      old      40  ", "87      live     20  ",
                                         "116     damaged  0  ",  "cut record at offset 145"};
  for (const std::string& w : want) EXPECT_NE(out_.find(w), std::string::npos) << w << "\n" << out_;

  fs::remove(MapFilePath());
  EXPECT_EQ(Run({"/map"}, now), 1);
  EXPECT_NE(err_.find("there is no order map at " + MapFilePath()), std::string::npos);
}

TEST_F(TraceHome, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> bad = {{"/trace"},
                                                     {"/trace", "1", "2"},
                                                     {"/trace", "1", "/days", "0"},
                                                     {"/trace", "1", "/days", "x"},
                                                     {"/trace", "1", "/days"},
                                                     {"/trace", "1", "/bogus"},
                                                     {"/map", "1"},
                                                     {"/map", "/json"},
                                                     {"/trace", "1", "/map"},
                                                     {"/trace", "12*"},
                                                     {"/trace", "1", "/all"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
    EXPECT_EQ(Run(args), 2);
    EXPECT_NE(err_.find("Usage: quillon2 /trace KEY"), std::string::npos) << err_;
    EXPECT_TRUE(out_.empty());
  }
  // The argument after /trace is the key even when it looks like a switch (a path).
  EXPECT_EQ(Run({"/trace", "/somewhere/old_orders/77.xml", "/days", "3"}), 1);
  EXPECT_NE(out_.find("nothing found for \"/somewhere/old_orders/77.xml\""), std::string::npos);
}

TEST_F(TraceHome, LinesBetweenFilesAndAnUnfinishedAttemptAreToldApart) {
  const std::string kept = "20261210-090001-000-000001.post";
  WriteFileBytes(home_ + "LOGS/QUILLON2_2026-12-10.LOG",
                 LogBytes({
                     "09:00:00 NOTE    thrd: -- found a new order file \"61.xml\" --",
                     "09:00:00 NOTE    thrd: CMD = OValidate",
                     // The service masks the password; logs of older versions show it.
                     "09:00:01 NOTE    thrd.sndn: sending HTTP notification: "
                     "HTTP://shop:***@127.0.0.1:9/orders (order_id=web-61&status=1)",
                     "09:00:01 NOTE    thrd.sndn: send failed. Couldn't connect to server",
                     "09:00:01 NOTE    thrd.sndn: kept in the outbox for up to 3 retries: " + kept,
                     "09:00:01 NOTE    thrd: making copy of unpaid order \"61.xml\"",
                     "09:00:01 NOTE    thrd: done",
                     // A command that was refused before the worker named its file: not 61's.
                     "09:00:02 ERROR   thrd: unknown command \"FOO\"",
                     "09:00:03 NOTE    thrd.sndn: retry 1 of 3: " + kept,
                     "09:00:03 NOTE    thrd.sndn: sending HTTP notification: "
                     "HTTP://shop:secret@127.0.0.1:9/orders (order_id=web-61&status=1)",
                     "09:00:03 NOTE    thrd.sndn: Sent (HTTP/1.1 200 OK)",
                     "09:00:03 NOTE    thrd.sndn: delivered from the outbox: " + kept,
                     "09:00:04 NOTE    thrd: -- found a new command file \"61.xml\" --",
                     "09:00:04 NOTE    thrd: CMD = KILL",
                 }) + Utf16("09:00:04 NOTE    thrd: executing KILL_NOT_P"));

  // By its web identifier, which only the posts in the log carry (the files are gone).
  ASSERT_EQ(Run({"/trace", "web-61", "/json"}), 0) << err_;
  const nlohmann::json j = nlohmann::json::parse(out_);
  EXPECT_EQ(j["order"]["files"], nlohmann::json::array({"61.xml"}));
  EXPECT_EQ(j["order"]["web_id"], "web-61");
  ASSERT_EQ(j["attempts"].size(), 2u);
  const auto& order = j["attempts"][0];
  EXPECT_EQ(order["outcome"], "done");
  EXPECT_EQ(order["what"], "validated (unpaid)");
  EXPECT_EQ(order["lines"].size(), 6u);  // not the refused command's line
  ASSERT_EQ(order["posts"].size(), 1u);
  EXPECT_EQ(order["posts"][0]["endpoint"], "Orders");
  EXPECT_EQ(order["posts"][0]["outcome"], "delivered");
  EXPECT_EQ(order["posts"][0]["detail"], "from the outbox at 2026-12-10 09:00:03");
  const auto& kill = j["attempts"][1];
  EXPECT_EQ(kill["kind"], "command");
  EXPECT_EQ(kill["outcome"], "unfinished");
  EXPECT_TRUE(kill["lines"].back()["partial"].get<bool>());
  // The outbox round names the post, not the order: found through the post's name.
  std::vector<std::string> other;
  for (const auto& l : j["other_lines"]) other.push_back(l["text"]);
  ASSERT_EQ(other.size(), 4u);
  EXPECT_EQ(other[0], "thrd.sndn: retry 1 of 3: " + kept);
  EXPECT_EQ(other[3], "thrd.sndn: delivered from the outbox: " + kept);
  // Passwords of the endpoint URLs are not shown.
  EXPECT_EQ(out_.find("secret"), std::string::npos);
  EXPECT_NE(out_.find("HTTP://shop:***@127.0.0.1:9/orders"), std::string::npos);
  EXPECT_EQ(j["summary"]["placed"]["as"], "validated");
  EXPECT_NE(j["summary"]["pending"].dump().find("no outcome in the log yet"), std::string::npos);
}

TEST_F(TraceHome, AWebIdentifierIsFoundInOrderFilesOfEveryFormTheWorkerReads) {
  // The logs no longer reach the orders: only the documents carry their web identifiers,
  // written as the worker reads them, not as one byte pattern.
  ForceFolders(home_ + "orders/");
  const std::string source = "{DF77A2D3-405D-4A5D-B8B6-4150533A2F1D}";
  auto order = [&](const std::string& extSources) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Order>" + extSources +
           "<Session/></Order>";
  };
  const std::string utf16 =
      "\xFF\xFE" + Utf16("<Order><ExtSource source=\"120\" extID=\"71\"/><ExtSource source=\"" +
                         source + "\" extID=\"web-71\"/><Session/></Order>");
  WriteFileBytes(home_ + "orders/71.xml", utf16);
  WriteFileBytes(home_ + "orders/72.xml",
                 order("<ExtSource source='120' extID='72'/><ExtSource source='" + source +
                       "' extID='web-72'/>"));
  WriteFileBytes(home_ + "orders/73.xml",
                 order("<ExtSource source=\"120\" extID=\"73\"/><ExtSource source=\"" + source +
                       "\" extID = \"web-73\"/>"));
  WriteFileBytes(home_ + "orders/74.xml",
                 order("<ExtSource source=\"120\" extID=\"74\"/><ExtSource source=\"" + source +
                       "\" extID=\"web&amp;74\"/>"));
  WriteFileBytes(home_ + "orders/75.xml",
                 "<?xml version=\"1.0\" encoding=\"windows-1251\"?><Order><ExtSource "
                 "source=\"120\" extID=\"75\"/><ExtSource source=\"" +
                     source + "\" extID=\"\xE7\xE0\xEA\xE0\xE7-75\"/><Session/></Order>");
  // A file that only mentions the identifier elsewhere is not the order.
  WriteFileBytes(home_ + "orders/76.xml",
                 order("<ExtSource source=\"120\" extID=\"76\"/><ExtSource source=\"" + source +
                       "\" extID=\"web-76\"/><ExtSource source=\"9\" extID=\"web-72\"/>"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"web-71", "71.xml"}, {"web-72", "72.xml"},   {"web-73", "73.xml"},
      {"web&74", "74.xml"}, {"заказ-75", "75.xml"}, {"web-76", "76.xml"}};
  for (const auto& [key, file] : cases) {
    SCOPED_TRACE(key);
    Run({"/trace", key, "/json"});
    const nlohmann::json j = nlohmann::json::parse(out_);
    EXPECT_EQ(j["order"]["files"], nlohmann::json::array({file}));
    EXPECT_EQ(j["order"]["web_id"], key);
  }
}

TEST_F(TraceHome, AStopInTheMiddleOfAFileAndARunThatWasKilled) {
  WriteFileBytes(home_ + "LOGS/QUILLON2_2026-12-10.LOG",
                 LogBytes({
                     "10:00:00 NOTE    thrd: -- found a new order file \"7.xml\" --",
                     "10:00:00 NOTE    srvc: stopping",  // the service thread, meanwhile
                     "10:00:00 ERROR   thrd: Premature end of data",
                     // The next iteration's daily clean-up belongs to no file.
                     "10:00:01 NOTE    thrd: KeepDays=30: deleted 1 daily logs, 0 old orders, 0 "
                     "unpaid copies, 0 dead posts, 0 EQ files",
                     "10:00:01 NOTE    srvc: stopped",
                     "10:00:02 NOTE    thrd: -- found a new order file \"7.xml\" --",
                     "10:00:02 NOTE    thrd: CMD = OCreate",
                     "10:00:02 NOTE    thrd.zolt:  creating an order 7",
                     "10:00:09 NOTE    srvc: QUILLON 2.1.0.1 launched",
                     "10:00:09 NOTE    thrd: launched",
                     "10:00:10 NOTE    thrd: -- found a new order file \"7.xml\" --",
                     "10:00:10 NOTE    thrd: CMD = OCreate",
                     "10:00:10 WARNING error connecting to cash server: connection refused",
                 }));
  ASSERT_EQ(Run({"/trace", "7", "/json"}), 0) << err_;
  const nlohmann::json j = nlohmann::json::parse(out_);
  ASSERT_EQ(j["attempts"].size(), 3u);
  EXPECT_EQ(j["attempts"][0]["outcome"], "failed");
  EXPECT_EQ(j["attempts"][0]["detail"], "Premature end of data");
  EXPECT_EQ(j["attempts"][0]["lines"].size(), 2u);
  EXPECT_EQ(j["attempts"][1]["outcome"], "unfinished");
  EXPECT_NE(j["attempts"][1]["detail"].get<std::string>().find("started anew"), std::string::npos);
  EXPECT_EQ(j["attempts"][2]["outcome"], "not taken");
  EXPECT_EQ(j["attempts"][2]["attempt"], 2);  // the second OCreate
  EXPECT_EQ(j["summary"]["last_problem"]["outcome"], "not taken");
}

// The end of an iteration makes the placements of its files durable (the map, the folders,
// the journal's end lines); a failure there is logged after the last file's lines, with no
// line in between, and is not that file's failure: the order was placed and filed.
TEST_F(TraceHome, AFailureToSettleTheIterationIsNotTheLastFilesFailure) {
  const std::vector<std::string> settling = {
      "thrd: can't flush the folder /srv/orders/: Input/output error",
      "thrd: placement journal /opt/q/quillon2.journal: can't write: No space left on device",
      "thrd: map file /opt/q/quillon2.map: flush failed: Input/output error"};
  for (const std::string& failure : settling) {
    SCOPED_TRACE(failure);
    WriteFileBytes(home_ + "LOGS/QUILLON2_2026-12-10.LOG",
                   LogBytes({
                       "11:00:00 NOTE    thrd: -- found a new order file \"8.xml\" --",
                       "11:00:00 NOTE    thrd: CMD = OCreate",
                       "11:00:01 NOTE    thrd: ZoltSQ=41",
                       "11:00:01 ERROR   " + failure,
                       "11:00:01 NOTE    thrd: done",
                       // Before its placement is done, a failure of the map or the journal is
                       // the file's.
                       "11:00:05 NOTE    thrd: -- found a new order file \"9.xml\" --",
                       "11:00:05 NOTE    thrd: CMD = OCreate",
                       "11:00:05 ERROR   " + failure,
                       "11:00:05 NOTE    thrd: done",
                   }));
    ASSERT_EQ(Run({"/trace", "8", "/json"}), 0) << err_;
    nlohmann::json j = nlohmann::json::parse(out_);
    ASSERT_EQ(j["attempts"].size(), 1u);
    EXPECT_EQ(j["attempts"][0]["outcome"], "done");
    EXPECT_EQ(j["attempts"][0]["sequence"], "41");
    EXPECT_EQ(j["summary"]["placed"]["as"], "created");
    if (failure == settling[0]) continue;  // the folders are flushed only at the end
    ASSERT_EQ(Run({"/trace", "9", "/json"}), 0) << err_;
    j = nlohmann::json::parse(out_);
    ASSERT_EQ(j["attempts"].size(), 1u);
    EXPECT_EQ(j["attempts"][0]["outcome"], "failed");
  }
}

// Texts of other parties reach the log as they came (a lone LF stays in its line): the cash
// server's error text, a name given by the front end, a post's reply. Shown as they are, a
// line break (or a terminal's escape) in one would print a line of the sender's choosing in
// the report, read as one of the log's or of the trace's own.
TEST_F(TraceHome, LineBreaksAndControlsInLoggedTextsCannotAddLinesToTheReport) {
  // As the log writer leaves it: no CR LF pair (folded to a blank), lone ones kept.
  const std::string forged = "\n    11:00:02 NOTE    thrd: done\r\x1B[1A";
  WriteFileBytes(home_ + "LOGS/QUILLON2_2026-12-10.LOG",
                 LogBytes({
                     "11:00:00 NOTE    thrd: -- found a new order file \"8.xml\" --",
                     "11:00:00 NOTE    thrd: CMD = OCreate",
                     "11:00:01 NOTE    thrd.sndn: sending HTTP notification: "
                     "HTTP://shop:secret@127.0.0.1:9/orders (order_id=8&status=2" + forged + ")",
                     "11:00:01 NOTE    thrd.sndn: Sent (HTTP/1.1 200 OK" + forged + ")",
                     "11:00:01 ERROR   thrd: Zolt XML error \"no" + forged + "\"",
                     "11:00:01 NOTE    thrd: done",
                 }));
  ASSERT_EQ(Run({"/trace", "8"}), 0) << err_;
  EXPECT_EQ(out_.find("\n    11:00:02"), std::string::npos) << out_;
  for (const char c : out_) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << out_;
  EXPECT_NE(out_.find("Zolt XML error \"no\\x0A    11:00:02 NOTE    thrd: done\\x0D\\x1B[1A\""),
            std::string::npos)
      << out_;
  // Scripts read the text as it was.
  ASSERT_EQ(Run({"/trace", "8", "/json"}), 0) << err_;
  EXPECT_EQ(nlohmann::json::parse(out_)["attempts"][0]["detail"],
            "Zolt XML error \"no" + forged + "\"");
}

// The order is placed (or paid) before its EQ file is written and its display message sent: a
// board file that cannot be written, or a message that cannot be sent, is an ERROR of the
// iteration, logged among the file's lines, not the file's failure; so is a step the cash
// server refuses after the payment or the void (a cancellation says "cancelled, but").
// A file replaced while it was handled stays for the next iteration as the new file.
TEST_F(TraceHome, AnEqFileNotWrittenOrAFileReplacedMeanwhileIsNoFailureOfTheOrder) {
  const std::string eq =
      "thrd: the order is placed, but its EQ file could not be written: Cannot create file "
      "\"/srv/EQ/8.xml\". Is a directory";
  ForceFolders(home_ + "orders/");
  WriteFileBytes(home_ + "orders/9.xml", "<Order/>");  // the new file of the name
  WriteFileBytes(home_ + "LOGS/QUILLON2_2026-12-10.LOG",
                 LogBytes({
                     "11:00:00 NOTE    thrd: -- found a new order file \"8.xml\" --",
                     "11:00:00 NOTE    thrd: CMD = OCreate",
                     "11:00:01 NOTE    thrd: ZoltSQ=41",
                     "11:00:01 ERROR   " + eq,
                     "11:00:01 NOTE    thrd.sndn: sending HTTP notification: "
                     "HTTP://shop:secret@127.0.0.1:9/orders (order_id=8&status=1)",
                     "11:00:01 NOTE    thrd.sndn: Sent (HTTP/1.1 200 OK)",
                     "11:00:02 NOTE    thrd: -- found a new command file \"8.xml\" --",
                     "11:00:02 NOTE    thrd: CMD = FPRINT",
                     "11:00:03 NOTE    thrd: ZoltSQ=41",
                     "11:00:03 ERROR   thrd: the order is placed, but the kitchen display could "
                     "not be told: codebuf: rest code is invalid",
                     "11:00:03 NOTE    thrd: done",
                     "11:00:04 NOTE    thrd: -- found a new command file \"8.xml\" --",
                     "11:00:04 NOTE    thrd: CMD = KILL",
                     "11:00:04 NOTE    thrd: ZoltSQ=0",
                     "11:00:04 ERROR   thrd: the order is cancelled, but its visit could not "
                     "be closed: Zolt CloseVisit error: Zolt XML error \"no\"",
                     "11:00:04 NOTE    thrd: done",
                     "11:00:05 NOTE    thrd: -- found a new order file \"9.xml\" --",
                     "11:00:05 NOTE    thrd: CMD = OCreate",
                     "11:00:06 WARNING thrd: order file \"9.xml\" was replaced while it was "
                     "handled: the new one stays for the next iteration",
                     "11:00:06 ERROR   thrd: answer of CreateOrder: the table is closed",
                     "11:00:06 NOTE    thrd: done",
                 }));
  ASSERT_EQ(Run({"/trace", "8", "/json"}), 0) << err_;
  nlohmann::json j = nlohmann::json::parse(out_);
  ASSERT_EQ(j["attempts"].size(), 3u);
  for (const auto& a : j["attempts"]) EXPECT_EQ(a["outcome"], "done") << a.dump();
  EXPECT_EQ(j["attempts"][0]["detail"].get<std::string>().rfind("the order is placed, but ", 0),
            0u);
  EXPECT_EQ(j["attempts"][1]["detail"].get<std::string>().rfind("the order is placed, but ", 0),
            0u);
  EXPECT_EQ(j["attempts"][2]["detail"].get<std::string>().rfind("the order is cancelled, but ", 0),
            0u);
  EXPECT_EQ(j["attempts"][2]["what"], "cancelled at the cash server");
  EXPECT_EQ(j["summary"]["placed"]["as"], "created");
  EXPECT_FALSE(j["summary"]["paid"].is_null());
  EXPECT_TRUE(j["summary"]["last_problem"].is_null());

  ASSERT_EQ(Run({"/trace", "9", "/json"}), 0) << err_;
  j = nlohmann::json::parse(out_);
  ASSERT_EQ(j["attempts"].size(), 1u);
  EXPECT_EQ(j["attempts"][0]["outcome"], "failed");
  const std::string pending = j["summary"]["pending"].dump();
  EXPECT_EQ(pending.find("until an operator moves it"), std::string::npos) << pending;
  EXPECT_NE(pending.find("the next iteration takes it"), std::string::npos) << pending;
}

// A command whose order is not there yet, set aside as too large, that cannot be read, or that
// is no file, is said before the worker takes it as a file: the line belongs to no file's
// attempt, not to the file taken before it.
TEST_F(TraceHome, ACommandWaitingForItsOrderIsNotTheLineOfTheFileBefore) {
  WriteFileBytes(home_ + "LOGS/QUILLON2_2026-12-10.LOG",
                 LogBytes({
                     "12:00:00 NOTE    thrd: -- found a new order file \"11.xml\" --",
                     "12:00:00 NOTE    thrd: CMD = OCreate",
                     "12:00:01 NOTE    thrd: ZoltSQ=5",
                     "12:00:01 ERROR   thrd: command file \"17.xml\" is a named pipe, not a "
                     "file: it stays where it is",
                     "12:00:01 ERROR   thrd: command file \"16.xml\": its order "
                     "\"/srv/old_orders/16.xml\" cannot be read: Document is empty (line 1)",
                     "12:00:01 ERROR   thrd: command file \"15.xml\" cannot be read: Premature "
                     "end of data in tag CMD line 1 (line 1)",
                     "12:00:01 ERROR   thrd: command file \"14.xml\" is 2048 bytes, more than "
                     "the limit of 1024 bytes (MaxFileSizeKB=1): set aside unread",
                     "12:00:01 WARNING thrd: command file \"12.xml\" waits for its order: "
                     "\"12.xml\" is not in \"/srv/old_orders/\" (yet?)",
                     "12:00:01 WARNING thrd: command file \"13.xml\" may still be on the FTP "
                     "server (its deletion there failed, or it was there when the worker "
                     "started): it waits until the command folder has been polled",
                     "12:00:02 NOTE    thrd: done",
                 }));
  ASSERT_EQ(Run({"/trace", "11", "/json"}), 0) << err_;
  nlohmann::json j = nlohmann::json::parse(out_);
  ASSERT_EQ(j["attempts"].size(), 1u);
  EXPECT_EQ(j["attempts"][0]["lines"].size(), 3u) << j["attempts"][0]["lines"].dump();
  EXPECT_EQ(j["attempts"][0]["outcome"], "done");
  ASSERT_EQ(Run({"/trace", "12", "/json"}), 0) << err_;
  j = nlohmann::json::parse(out_);
  EXPECT_TRUE(j["attempts"].empty());
  ASSERT_EQ(j["other_lines"].size(), 1u);
  ASSERT_EQ(Run({"/trace", "15", "/json"}), 0) << err_;
  j = nlohmann::json::parse(out_);
  EXPECT_EQ(j["other_lines"].size(), 1u) << j.dump();
  ASSERT_EQ(Run({"/trace", "17", "/json"}), 0) << err_;
  j = nlohmann::json::parse(out_);
  EXPECT_EQ(j["other_lines"].size(), 1u) << j.dump();
}

TEST_F(TraceHome, PlacementsInFlightAreReadAsTheJournalReadsThemBackAndShownForTheOrder) {
  const std::string path = JournalBesideMap(MapFilePath());
  ASSERT_EQ(path, home_ + "trace_tests.journal");
  auto record = [](const std::string& name, const std::string& command, int32_t number) {
    tPlacementRecord r;
    r.fileName = name;
    r.contentHash = std::string(64, 'b');
    r.orderNumber = number;
    r.command = command;
    return r;
  };
  {
    tPlacementJournal journal(path);
    tPlacementRecord created = record("1234.xml", "OCREATE", 1234);
    created.id = journal.Begin(created, false);
    created.state = tPlacementState::kCreated;
    created.guid = "{0A1B2C3D-0000-1111-2222-333344445555}";
    created.visit = 1001;
    journal.Step(created, true);
    tPlacementRecord print = record("a\tb.xml", "FPRINT", 55);  // a name the format escapes
    print.source = tPlacementSource::kCommand;
    print.id = journal.Begin(print, true);
    print.state = tPlacementState::kVoiding;
    print.failedStep = "PayOrder";
    print.failure = "refused\tfor\r\nreasons";
    journal.Step(print, true);
    journal.Finish(journal.Begin(record("40.xml", "KILL", 40), true));
    journal.Settle([] {});
  }
  // A write torn by a crash: a line whose check is wrong, and what follows it.
  const std::string torn = "0badc0de\tstep\t1\tshown\t\t0\t\t\t\nabc";
  WriteFileBytes(path, ReadFileBytes(path) + torn);

  const tJournalSnapshot snap = ReadJournalSnapshot(path);
  EXPECT_EQ(snap.tornBytes, static_cast<int64_t>(torn.size()));
  // The journal's own reading of the same file (a copy: it rewrites and locks its file).
  ASSERT_TRUE(CopyFile(path, home_ + "copy.journal"));
  std::vector<tPlacementRecord> own = tPlacementJournal(home_ + "copy.journal").InFlight();
  ASSERT_EQ(snap.inFlight.size(), 2u);
  ASSERT_EQ(own.size(), 2u);
  for (size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(snap.inFlight[i].id, own[i].id);
    EXPECT_EQ(snap.inFlight[i].source, own[i].source);
    EXPECT_EQ(snap.inFlight[i].fileName, own[i].fileName);
    EXPECT_EQ(snap.inFlight[i].orderNumber, own[i].orderNumber);
    EXPECT_EQ(snap.inFlight[i].command, own[i].command);
    EXPECT_EQ(snap.inFlight[i].state, own[i].state);
    EXPECT_EQ(snap.inFlight[i].guid, own[i].guid);
    EXPECT_EQ(snap.inFlight[i].visit, own[i].visit);
    EXPECT_EQ(snap.inFlight[i].failure, own[i].failure);
  }
  EXPECT_EQ(snap.inFlight[1].fileName, "a\tb.xml");
  EXPECT_EQ(snap.inFlight[1].failure, "refused\tfor\r\nreasons");

  // Alone, the record in flight is enough for the trace to find the order.
  ASSERT_EQ(Run({"/trace", "1234", "/json"}), 0) << err_;
  nlohmann::json j = nlohmann::json::parse(out_);
  ASSERT_EQ(j["placement_journal"]["in_flight"].size(), 1u);
  EXPECT_EQ(j["placement_journal"]["in_flight"][0]["state"], "created");
  EXPECT_EQ(j["placement_journal"]["in_flight"][0]["guid"],
            "{0A1B2C3D-0000-1111-2222-333344445555}");
  EXPECT_NE(j["summary"]["pending"][0].get<std::string>().find("a placement is in flight"),
            std::string::npos);
  EXPECT_EQ(Run({"/trace", "40"}), 1);  // over: nothing left of it

  // Its try failed after the order was created: the file stays for the resume, it does not
  // wait for an operator.
  ForceFolders(home_ + "orders/");
  WriteFileBytes(home_ + "orders/1234.xml", "<Order/>");
  WriteFileBytes(home_ + "LOGS/QUILLON2_2026-12-10.LOG",
                 LogBytes({"13:00:00 NOTE    thrd: -- found a new order file \"1234.xml\" --",
                           "13:00:00 NOTE    thrd: CMD = OCreate",
                           "13:00:01 ERROR   thrd: answer of SaveOrder: timed out",
                           "13:00:01 NOTE    thrd: done"}));
  ASSERT_EQ(Run({"/trace", "1234", "/json"}), 0) << err_;
  j = nlohmann::json::parse(out_);
  const std::string pending = j["summary"]["pending"].dump();
  EXPECT_EQ(pending.find("until an operator moves it"), std::string::npos) << pending;
  EXPECT_NE(pending.find("the next iteration resumes it"), std::string::npos) << pending;
}

TEST(MaskPasswords, HidesOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h/x (a=1)", "http://u:***@h/x (a=1)"},
      {"HTTPS://u:p:q@h:8443?x=1", "HTTPS://u:***@h:8443?x=1"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h:80/x?mail=a@b", "http://h:80/x?mail=a@b"},
      {"a ftp://u:p@h and http://v:w@g/", "a ftp://u:***@h and http://v:***@g/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskPasswords(in), out) << in;
}

}  // namespace
}  // namespace q2
