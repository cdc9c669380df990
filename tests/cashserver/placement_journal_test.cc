// The placement journal on its own: what survives a reopen, a torn last write and a second
// holder; when the "end" lines reach the file.
#include "cashserver/placement_journal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "test_util.h"

namespace q2 {
namespace {

tPlacementRecord Record(const std::string& name, const std::string& command, int32_t number) {
  tPlacementRecord r;
  r.source = tPlacementSource::kOrder;
  r.fileName = name;
  r.contentHash = std::string(64, 'a');
  r.orderNumber = number;
  r.command = command;
  return r;
}

class PlacementJournalTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "quillon2.journal"; }
  q2test::TempDir dir_;
};

TEST_F(PlacementJournalTest, RecordsInFlightSurviveAReopenAndEndedOnesAreDropped) {
  // Names and texts with every character the format escapes.
  const std::string oddName = "12 3\\4\t5.xml";
  const std::string failure = "Zolt XML error \"нет\"\r\nline\\two\ttab";
  {
    tPlacementJournal journal(Path());
    tPlacementRecord created = Record(oddName, "OCREATE", 123);
    created.id = journal.Begin(created, false);
    created.guid = "{0A1B2C3D-0000-1111-2222-333344445555}";
    created.visit = 1001;
    created.failedStep = "SaveOrder";
    created.failure = failure;
    created.cashierText = "касса";
    created.state = tPlacementState::kAbandoning;
    journal.Step(created, true);

    tPlacementRecord print = Record("77.xml", "FPRINT", 77);
    print.source = tPlacementSource::kCommand;
    print.state = tPlacementState::kPaying;
    print.guid = "{00000000-0000-0000-0000-000000000077}";
    journal.Begin(print, true);

    const uint32_t done = journal.Begin(Record("5.xml", "KILL", 5), true);
    journal.Finish(done);
    EXPECT_EQ(journal.Find(tPlacementSource::kOrder, "5.xml"), nullptr) << "over at once";
    int durable = 0;
    journal.Settle([&] { ++durable; });
    EXPECT_EQ(durable, 1);
    journal.Settle([&] { ++durable; });
    EXPECT_EQ(durable, 1) << "nothing more to settle";
  }
  tPlacementJournal journal(Path());
  const std::vector<tPlacementRecord> records = journal.InFlight();
  ASSERT_EQ(records.size(), 2u);
  const tPlacementRecord* created = journal.Find(tPlacementSource::kOrder, oddName);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->command, "OCREATE");
  EXPECT_EQ(created->orderNumber, 123);
  EXPECT_EQ(created->state, tPlacementState::kAbandoning);
  EXPECT_EQ(created->guid, "{0A1B2C3D-0000-1111-2222-333344445555}");
  EXPECT_EQ(created->visit, 1001);
  EXPECT_EQ(created->failedStep, "SaveOrder");
  EXPECT_EQ(created->failure, failure);
  EXPECT_EQ(created->cashierText, "касса");
  EXPECT_EQ(created->contentHash, std::string(64, 'a'));
  const tPlacementRecord* print = journal.Find(tPlacementSource::kCommand, "77.xml");
  ASSERT_NE(print, nullptr);
  EXPECT_EQ(print->state, tPlacementState::kPaying);
  EXPECT_EQ(journal.Find(tPlacementSource::kOrder, "77.xml"), nullptr) << "folders differ";
  // The reopen compacted the file to one begin and one step line per placement, and a new
  // placement gets a number of its own.
  const std::string text = ReadFileBytes(Path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_GT(journal.Begin(Record("9.xml", "OCREATE", 9), false), print->id);
}

// The guid is the cash server's text, read from its CreateOrder answer: a line break or tab
// in it must stay inside its field, or the line fails its check at the next open and every
// placement recorded after it is lost (a created order resumed as never created).
TEST_F(PlacementJournalTest, GuidWithLineBreakOrTabStaysInItsField) {
  const std::string guid = "{0A1B\n2C3D\t-0000}\r\nx\\";
  {
    tPlacementJournal journal(Path());
    tPlacementRecord created = Record("1.xml", "OCREATE", 1);
    created.id = journal.Begin(created, false);
    created.guid = guid;
    created.state = tPlacementState::kCreated;
    journal.Step(created, true);
    journal.Begin(Record("2.xml", "OCREATE", 2), true);
  }
  tPlacementJournal journal(Path());
  const tPlacementRecord* created = journal.Find(tPlacementSource::kOrder, "1.xml");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->state, tPlacementState::kCreated);
  EXPECT_EQ(created->guid, guid);
  EXPECT_NE(journal.Find(tPlacementSource::kOrder, "2.xml"), nullptr) << "the next placement";
}

// A crash in the middle of a write leaves part of the last line: that line is ignored and
// cut off, every line before it loads, and the next line starts clean.
TEST_F(PlacementJournalTest, TornLastWriteIsCutOffAtEveryByte) {
  std::string whole;
  size_t lastStart = 0;
  {
    tPlacementJournal journal(Path());
    journal.Begin(Record("1.xml", "OCREATE", 1), true);
    lastStart = ReadFileBytes(Path()).size();
    tPlacementRecord second = Record("2.xml", "OCREATE", 2);
    second.state = tPlacementState::kCreated;
    second.guid = "{00000000-0000-0000-0000-000000000002}";
    journal.Begin(second, true);
    whole = ReadFileBytes(Path());
  }
  for (size_t cut = lastStart; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteFileBytes(Path(), whole.substr(0, cut));
    {
      tPlacementJournal journal(Path());
      EXPECT_NE(journal.Find(tPlacementSource::kOrder, "1.xml"), nullptr);
      const tPlacementRecord* second = journal.Find(tPlacementSource::kOrder, "2.xml");
      // The begin line of the second placement may be whole while its step is torn.
      if (second) {
        EXPECT_EQ(second->state, tPlacementState::kBegun);
      }
      journal.Begin(Record("3.xml", "KILL", 3), true);
    }
    tPlacementJournal again(Path());
    EXPECT_NE(again.Find(tPlacementSource::kOrder, "1.xml"), nullptr);
    EXPECT_NE(again.Find(tPlacementSource::kOrder, "3.xml"), nullptr);
  }
  // A changed byte in a whole line fails its check: that line and the rest are dropped.
  std::string damaged = whole;
  damaged[lastStart + 12] ^= 0x01;
  WriteFileBytes(Path(), damaged);
  tPlacementJournal journal(Path());
  EXPECT_NE(journal.Find(tPlacementSource::kOrder, "1.xml"), nullptr);
  EXPECT_EQ(journal.Find(tPlacementSource::kOrder, "2.xml"), nullptr);
  EXPECT_EQ(ReadFileBytes(Path()).size(), lastStart);
}

TEST_F(PlacementJournalTest, EndsWaitForSettleAndAnIdleJournalIsEmptiedWhenLarge) {
  tPlacementJournal journal(Path());
  for (int n = 1;; ++n) {
    const uint32_t id = journal.Begin(Record(std::to_string(n) + ".xml", "OCREATE", n), false);
    journal.Finish(id);
    const int64_t before = static_cast<int64_t>(std::filesystem::file_size(Path()));
    bool durable = false;
    journal.Settle([&] {
      durable = true;
      // The caller's flush runs before any "end" reaches the file.
      EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(Path())), before);
    });
    EXPECT_TRUE(durable);
    if (before > tPlacementJournal::kCompactBytes) {
      EXPECT_EQ(std::filesystem::file_size(Path()), 0u);
      break;
    }
    ASSERT_LT(n, 10000);
  }
  // With a placement in flight the journal is not emptied.
  journal.Begin(Record("x.xml", "OCREATE", 1), false);
  journal.Finish(journal.Begin(Record("y.xml", "OCREATE", 2), false));
  journal.Settle([] {});
  EXPECT_NE(journal.Find(tPlacementSource::kOrder, "x.xml"), nullptr);
  tPlacementJournal* none = nullptr;
  EXPECT_THROW(none = new tPlacementJournal(Path()), std::runtime_error) << "a second holder";
  delete none;
}

// A placement that stays in flight (its file kept for a resume that keeps failing) must not
// let the journal grow with every later placement for as long as the service runs.
TEST_F(PlacementJournalTest, JournalWithAPlacementStuckInFlightStaysBounded) {
  {
    tPlacementJournal journal(Path());
    tPlacementRecord stuck = Record("1.xml", "KILL", 1);
    stuck.state = tPlacementState::kVoiding;
    stuck.guid = "{00000000-0000-0000-0000-000000000001}";
    journal.Begin(stuck, true);
    for (int n = 2; n < 3000; ++n) {
      journal.Finish(journal.Begin(Record(std::to_string(n) + ".xml", "OCREATE", n), false));
      journal.Settle([] {});
      ASSERT_LE(static_cast<int64_t>(std::filesystem::file_size(Path())),
                2 * tPlacementJournal::kCompactBytes)
          << "after placement " << n;
    }
    // The compaction kept the placement in flight, and later lines still follow it.
    journal.Begin(Record("late.xml", "OCREATE", 9), false);
  }
  tPlacementJournal journal(Path());
  const tPlacementRecord* stuck = journal.Find(tPlacementSource::kOrder, "1.xml");
  ASSERT_NE(stuck, nullptr);
  EXPECT_EQ(stuck->state, tPlacementState::kVoiding);
  EXPECT_EQ(stuck->guid, "{00000000-0000-0000-0000-000000000001}");
  EXPECT_NE(journal.Find(tPlacementSource::kOrder, "late.xml"), nullptr);
  EXPECT_EQ(journal.InFlight().size(), 2u);
}

// A placement whose first line cannot be flushed does not start (the caller gives up before
// the step the line guards), so the line must not stay: after a restart, the same file
// would find it in flight and be resumed, e.g. a print paid without the cashier's answer.
TEST_F(PlacementJournalTest, BeginThatCannotBeFlushedLeavesNoRecord) {
  int syncs = 0;
  {
    tPlacementJournal journal(Path(), nullptr, [&](tFileHandle& file) {
      if (++syncs == 1) {
        SetLastErrorCode(EIO);
        return false;
      }
      return file.Sync();
    });
    tPlacementRecord print = Record("77.xml", "FPRINT", 77);
    print.source = tPlacementSource::kCommand;
    print.state = tPlacementState::kPaying;
    print.guid = "{00000000-0000-0000-0000-000000000077}";
    try {
      journal.Begin(print, true);
      ADD_FAILURE() << "the failed flush was not reported";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("can't flush"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(journal.InFlight().empty());
  }
  // A restart (the service stopped, or the file came back later).
  tPlacementJournal reopened(Path());
  EXPECT_TRUE(reopened.InFlight().empty());
  EXPECT_EQ(syncs, 1);
}

// The cash server created the order, and its "created" line could not be written (a full
// disk). The caller takes the order back; when that is refused too, the file is kept for a
// resume in this run, which must find the guid: without it, the order is created again.
TEST_F(PlacementJournalTest, StepThatCannotBeWrittenStillGuidesAResume) {
  const std::string guid = "{00000000-0000-0000-0000-000000000042}";
  const tPlacementRecord order = Record("42.xml", "OCREATE", 42);
  // Room for the begin line, not for a step line after it.
  size_t beginBytes = 0;
  {
    tPlacementJournal journal(Path());
    journal.Begin(order, false);
    beginBytes = std::filesystem::file_size(Path());
  }
  std::filesystem::remove(Path());
  const int status = q2test::InChildWithFileSizeLimit(beginBytes + 8, [&] {
    tPlacementJournal journal(Path());
    tPlacementRecord created = order;
    created.id = journal.Begin(order, false);
    created.state = tPlacementState::kCreated;
    created.guid = guid;
    created.visit = 7;
    try {
      journal.StepFlushing(created);
      return 10;  // the write was not refused
    } catch (const std::runtime_error&) {
    }
    const tPlacementRecord* resumed = journal.Find(tPlacementSource::kOrder, "42.xml");
    if (resumed == nullptr) return 11;
    if (resumed->guid != guid || resumed->state != tPlacementState::kCreated) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0) << "10: not refused; 11: no record; 12: the record lost the guid";
}

// A failed fdatasync is reported once: the next one succeeds without what the failed one
// lost. So the line after a failed flush goes to a file written anew (beside, flushed,
// renamed over) with every placement in flight, also those that ended since and await their
// "end" line, and the state that could not be flushed.
TEST_F(PlacementJournalTest, LineAfterAFailedFlushGoesToAFileWrittenAnew) {
  bool failNext = false;
  const auto sync = [&](tFileHandle& file) {
    if (std::exchange(failNext, false)) {
      SetLastErrorCode(EIO);
      return false;
    }
    return file.Sync();
  };
  const std::string guid = "{00000000-0000-0000-0000-000000000005}";
  {
    tPlacementJournal journal(Path(), sync, sync);
    const uint32_t ended = journal.Begin(Record("4.xml", "OCREATE", 4), true);
    tPlacementRecord print = Record("5.xml", "FPRINT", 5);
    print.source = tPlacementSource::kCommand;
    print.state = tPlacementState::kPaying;
    print.guid = guid;
    print.id = journal.Begin(print, true);
    journal.Finish(ended);
    print.state = tPlacementState::kVoiding;
    print.failure = "refused";
    failNext = true;
    EXPECT_THROW(journal.Step(print, true), std::runtime_error);
    EXPECT_EQ(journal.Find(tPlacementSource::kCommand, "5.xml")->state, tPlacementState::kVoiding);

    tFileIdentity before, after;
    ASSERT_TRUE(FileIdentityAt(Path(), &before));
    journal.Begin(Record("6.xml", "OCREATE", 6), true);
    ASSERT_TRUE(FileIdentityAt(Path(), &after));
    EXPECT_FALSE(after.SameFile(before)) << "the line went after lines whose flush failed";
    // What the rewritten file holds, as a restart would read it.
    const tJournalText text = ParsePlacementJournal(ReadFileBytes(Path()));
    ASSERT_EQ(text.inFlight.size(), 3u);  // 4.xml awaits its "end"
    EXPECT_EQ(text.inFlight.at(print.id).state, tPlacementState::kVoiding);
    EXPECT_EQ(text.inFlight.at(print.id).failure, "refused");
    journal.Settle([] {});
    EXPECT_EQ(ParsePlacementJournal(ReadFileBytes(Path())).inFlight.size(), 2u);
  }
}

// The journal removed by hand while it is held: the lines written after it would be gone at
// the next start, and the placements they guard repeated. The next line rewrites it.
TEST_F(PlacementJournalTest, JournalRemovedWhileHeldIsWrittenAnew) {
  {
    tPlacementJournal journal(Path());
    journal.Begin(Record("1.xml", "OCREATE", 1), true);
    ASSERT_TRUE(std::filesystem::remove(Path()));
    journal.Begin(Record("2.xml", "OCREATE", 2), true);
  }
  tPlacementJournal reopened(Path());
  EXPECT_NE(reopened.Find(tPlacementSource::kOrder, "1.xml"), nullptr);
  EXPECT_NE(reopened.Find(tPlacementSource::kOrder, "2.xml"), nullptr);
}

TEST(FileContentHashTest, Sha256OfTheBytes) {
  q2test::TempDir dir;
  WriteFileBytes(dir.path() + "a", "abc");
  EXPECT_EQ(FileContentHash(dir.path() + "a"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read block.
  WriteFileBytes(dir.path() + "b", std::string(200000, 'x'));
  WriteFileBytes(dir.path() + "c", std::string(199999, 'x') + "y");
  EXPECT_NE(FileContentHash(dir.path() + "b"), FileContentHash(dir.path() + "c"));
  EXPECT_THROW(FileContentHash(dir.path() + "missing"), std::runtime_error);
}

}  // namespace
}  // namespace q2
