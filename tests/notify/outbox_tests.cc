// The outbox of the status posts against the local recorder: endpoints that are down for a
// few iterations and come back, restarts in between, the retry limit and the dead-letter
// folder, two endpoints side by side, the kept file and what a crash leaves, and PostRetry 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/log.h"
#include "notify/outbox.h"
#include "notify/status.h"
#include "notify_test_support.h"
#include "platform/files.h"
#include "test_util.h"

namespace q2 {
namespace {

using q2test::HttpRecorder;
using q2test::LogTextsStartingWith;

constexpr char kSndn[] = "thrd.sndn: ";
constexpr char kSending[] = "thrd.sndn: sending HTTP notification: ";

tConSettings Endpoint(int port, const std::string& route = "/orders") {
  tConSettings e;
  e.Protocol = "HTTP";
  e.Host = "127.0.0.1";
  e.Port = port;
  e.Route = route;
  return e;
}

std::vector<std::string> Bodies(const HttpRecorder& recorder) {
  std::vector<std::string> bodies;
  for (const auto& r : recorder.Requests()) bodies.push_back(r.body);
  return bodies;
}

// Names in `folder` that match `nameTemplate`, sorted.
std::vector<std::string> Files(const std::string& folder, const std::string& nameTemplate = "*") {
  std::vector<std::string> names = ListDirectory(folder, nameTemplate);
  std::sort(names.begin(), names.end());
  return names;
}

// The outbox's own log lines: those of the "thrd.sndn: " prefix that HttpSend does not write.
std::vector<std::string> OutboxLines() {
  std::vector<std::string> out;
  for (const std::string& line : LogTextsStartingWith(kSndn)) {
    if (line.rfind(kSending, 0) == 0 || line.rfind("thrd.sndn: Sent (", 0) == 0 ||
        line.rfind("thrd.sndn: send failed. ", 0) == 0) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSettings(dir_.path() + "LOGS/", 0);
    folders_ = OutboxFoldersBeside(LogFolder());
  }
  std::string Dir(const std::string& name) {
    const std::string path = dir_.path() + name + "/";
    ForceFolders(path);
    return path;
  }
  std::unique_ptr<tPostOutbox> NewOutbox(int retries) {
    return std::make_unique<tPostOutbox>(folders_.Outbox, folders_.Dead, retries, tHttpOptions());
  }
  q2test::TempDir dir_;
  tOutboxFolders folders_;
};

TEST(OutboxFolders, AreSiblingsOfTheLogFolder) {
  struct Case {
    std::string log, outbox, dead;
  } cases[] = {
      {"/x/LOGS/", "/x/outbox/", "/x/outbox_dead/"},
      {"/x/LOGS", "/x/outbox/", "/x/outbox_dead/"},
      {"/x/y/LOGS//", "/x/y/outbox/", "/x/y/outbox_dead/"},
      {"/LOGS/", "/outbox/", "/outbox_dead/"},
  };
  for (const Case& c : cases) {
    const tOutboxFolders f = OutboxFoldersBeside(c.log);
    EXPECT_EQ(f.Outbox, c.outbox) << c.log;
    EXPECT_EQ(f.Dead, c.dead) << c.log;
  }
}

// An endpoint down for three iterations, then back: every post arrives once, in the order
// made; while it is down one request per iteration is made, the later posts wait untried.
TEST_F(OutboxTest, EndpointDownForThreeIterationsGetsEveryPostOnceInOrder) {
  struct Case {
    std::string name;
    int downStatus;    // 0: nothing listens; else the recorder answers this status
    int restartAfter;  // iteration after which the outbox object is made anew; -1: never
  } cases[] = {
      {"no listener", 0, -1},
      {"status 503, restart", 503, 1},
      {"no listener, restart", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(&c - cases);
    SetLogSettings(Dir("case" + tag + "/LOGS"), 0);
    folders_ = OutboxFoldersBeside(LogFolder());
    const int port = q2test::UnusedPort();
    std::unique_ptr<HttpRecorder> down;
    if (c.downStatus != 0) down = std::make_unique<HttpRecorder>(Dir("down" + tag), port, 503);

    std::unique_ptr<tPostOutbox> outbox = NewOutbox(5);
    std::vector<std::string> expected;
    for (int iteration = 0; iteration < 3; ++iteration) {
      outbox->RetryPending();
      for (const char* suffix : {"a", "b"}) {
        const std::string id = std::to_string(iteration) + suffix;
        outbox->SendStatus("", id, Endpoint(port), "1");
        expected.push_back("order_id=" + id + "&status=1");
      }
      if (iteration == c.restartAfter) outbox = NewOutbox(5);
    }
    EXPECT_EQ(outbox->Pending(), 6u);
    const std::vector<std::string> kept = Files(folders_.Outbox, "*.post");
    ASSERT_EQ(kept.size(), 6u);
    EXPECT_EQ(ParseKeptPost(ReadFileBytes(folders_.Outbox + kept[0])).Tries, 3);
    EXPECT_EQ(ParseKeptPost(ReadFileBytes(folders_.Outbox + kept[5])).Tries, 0);
    EXPECT_EQ(LogTextsStartingWith(kSending).size(), 3u) << "one try per iteration";
    if (down) {
      down->Stop();
      EXPECT_EQ(Bodies(*down), std::vector<std::string>(3, expected[0]));
    }

    HttpRecorder up(Dir("up" + tag), port, 200);
    outbox->RetryPending();
    outbox->SendStatus("", "3a", Endpoint(port), "1");
    expected.push_back("order_id=3a&status=1");

    EXPECT_EQ(Bodies(up), expected);
    EXPECT_EQ(outbox->Pending(), 0u);
    EXPECT_TRUE(Files(folders_.Outbox).empty());
    EXPECT_TRUE(Files(folders_.Dead).empty());
    EXPECT_EQ(LogTextsStartingWith("thrd.sndn: delivered from the outbox: ").size(), 6u);
    outbox->RetryPending();
    EXPECT_EQ(up.Requests().size(), expected.size()) << "nothing is sent twice";
  }
}

TEST_F(OutboxTest, RetryLimitMovesThePostToTheDeadLetterFolder) {
  const int port = q2test::UnusedPort();
  auto outbox = NewOutbox(2);
  outbox->SendStatus("7", "42", Endpoint(port), "1");
  const std::vector<std::string> kept = Files(folders_.Outbox);
  ASSERT_EQ(kept.size(), 1u);
  const std::string name = kept[0];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}-\d{6}-\d{3}-\d{6}\.post)"))) << name;

  outbox->RetryPending();
  outbox = NewOutbox(2);  // the try count survives a restart
  outbox->RetryPending();
  EXPECT_EQ(outbox->Pending(), 0u);
  outbox->RetryPending();

  EXPECT_EQ(LogTextsStartingWith(kSending).size(), 3u) << "one try and two retries";
  EXPECT_EQ(OutboxLines(), (std::vector<std::string>{
                               "thrd.sndn: kept in the outbox for up to 2 retries: " + name,
                               "thrd.sndn: retry 1 of 2: " + name,
                               "thrd.sndn: still kept in the outbox, 1 retry left: " + name,
                               "thrd.sndn: 1 post waits in the outbox \"" + folders_.Outbox + "\"",
                               "thrd.sndn: retry 2 of 2: " + name,
                               "thrd.sndn: given up after 2 retries, moved to the dead-letter "
                               "folder: " +
                                   folders_.Dead + name,
                           }));
  EXPECT_TRUE(Files(folders_.Outbox).empty());
  ASSERT_EQ(Files(folders_.Dead), std::vector<std::string>{name});
  const tKeptPost dead = ParseKeptPost(ReadFileBytes(folders_.Dead + name));
  EXPECT_EQ(dead.Tries, 3);
  EXPECT_EQ(dead.Body, "eq=7&order_id=42&status=1");

  // With nothing waiting any more, a new post for that endpoint is tried at once.
  HttpRecorder up(Dir("up"), port, 200);
  outbox->SendStatus("", "43", Endpoint(port), "1");
  EXPECT_EQ(Bodies(up), std::vector<std::string>{"order_id=43&status=1"});
  EXPECT_EQ(outbox->Pending(), 0u);
}

// The folders removed while the service runs (a clean-up by hand) are made again, as the log
// folder is, rather than every post failing until a restart drops them.
TEST_F(OutboxTest, FoldersRemovedWhileRunningAreMadeAgain) {
  const int port = q2test::UnusedPort();
  auto outbox = NewOutbox(1);
  std::filesystem::remove_all(folders_.Outbox);
  std::filesystem::remove_all(folders_.Dead);
  outbox->SendStatus("", "42", Endpoint(port), "1");
  const std::vector<std::string> kept = Files(folders_.Outbox);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(outbox->Pending(), 1u);
  outbox->RetryPending();  // the one retry fails: given up
  EXPECT_TRUE(Files(folders_.Outbox).empty());
  EXPECT_EQ(Files(folders_.Dead), kept);
  EXPECT_EQ(LogTextsStartingWith("thrd: folder ").size(), 2u) << "each said once";
}

// A lower PostRetry after a restart gives up posts that are past it, without a further try.
TEST_F(OutboxTest, PostsPastALoweredLimitAreGivenUpUntried) {
  const int port = q2test::UnusedPort();
  auto outbox = NewOutbox(5);
  outbox->SendStatus("", "1", Endpoint(port), "1");
  outbox->RetryPending();  // two tries made
  outbox = NewOutbox(1);
  HttpRecorder up(Dir("up"), port, 200);
  outbox->RetryPending();
  EXPECT_TRUE(up.Requests().empty());
  EXPECT_EQ(Files(folders_.Dead, "*.post").size(), 1u);
  EXPECT_EQ(outbox->Pending(), 0u);
}

TEST_F(OutboxTest, TwoEndpointsDoNotHoldEachOtherUp) {
  const int port1 = q2test::UnusedPort();
  const int port2 = q2test::UnusedPort();
  auto outbox = NewOutbox(5);
  for (const char* id : {"a", "b"}) {
    outbox->SendStatus("", std::string(id) + "1", Endpoint(port1), "1");
    outbox->SendStatus("", std::string(id) + "2", Endpoint(port2), "1");
  }
  // a1 and a2 were tried (each endpoint had nothing waiting); b1 and b2 queued untried.
  EXPECT_EQ(LogTextsStartingWith(kSending).size(), 2u);
  EXPECT_EQ(outbox->Pending(), 4u);

  HttpRecorder up2(Dir("up2"), port2, 200);
  outbox->RetryPending();  // a1 fails again and holds b1 back; a2 and b2 go through
  EXPECT_EQ(Bodies(up2),
            (std::vector<std::string>{"order_id=a2&status=1", "order_id=b2&status=1"}));
  EXPECT_EQ(outbox->Pending(), 2u);
  const std::vector<std::string> lines = OutboxLines();
  const std::string b1 = Files(folders_.Outbox, "*.post").back();
  EXPECT_EQ(lines.back(),
            "thrd.sndn: 1 later post for the same endpoint held back until the next round, "
            "oldest: " +
                b1);

  outbox->SendStatus("", "c2", Endpoint(port2), "1");  // endpoint 2 has nothing waiting
  EXPECT_EQ(Bodies(up2).size(), 3u);

  HttpRecorder up1(Dir("up1"), port1, 200);
  outbox->RetryPending();
  EXPECT_EQ(Bodies(up1),
            (std::vector<std::string>{"order_id=a1&status=1", "order_id=b1&status=1"}));
  EXPECT_EQ(outbox->Pending(), 0u);
  EXPECT_EQ(Bodies(up2).size(), 3u);
}

// The file of a kept post: the composed URL with credentials and parameters, the protocol as
// configured and the body byte for byte. Every cut-short copy of it is refused, so a torn
// write can never pass for a shorter post.
TEST_F(OutboxTest, KeptFileHoldsTheWholePost) {
  const int port = q2test::UnusedPort();
  tConSettings endpoint = Endpoint(port);
  endpoint.Protocol = "http";
  endpoint.Login = "shop";
  endpoint.Password = "secret";
  endpoint.Params = "shop=5";
  const std::string body = "order_id=a&b c\nd&status=1";
  const std::string url = "http://shop:secret@127.0.0.1:" + std::to_string(port) + "/orders?shop=5";

  auto outbox = NewOutbox(3);
  outbox->Send(body, endpoint);
  const std::vector<std::string> kept = Files(folders_.Outbox);
  ASSERT_EQ(kept.size(), 1u) << "no temporary file stays behind";
  const std::string bytes = ReadFileBytes(folders_.Outbox + kept[0]);
  EXPECT_EQ(bytes, "Q2POST 1\ntries 1\nprotocol 4 http\nurl " + std::to_string(url.size()) + " " +
                       url + "\nbody " + std::to_string(body.size()) + " " + body + "\n");
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_THROW(ParseKeptPost(bytes.substr(0, cut)), std::runtime_error) << cut;
  }
  EXPECT_THROW(ParseKeptPost(bytes + "x"), std::runtime_error);

  HttpRecorder up(Dir("up"), port, 200);
  outbox->RetryPending();
  const auto requests = up.Requests();
  ASSERT_EQ(requests.size(), 1u) << ::testing::PrintToString(LogTextsStartingWith(kSndn));
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].path, "/orders?shop=5");
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic c2hvcDpzZWNyZXQ=");  // shop:secret
  const std::string logged = "http://shop:***@127.0.0.1:" + std::to_string(port) + "/orders?shop=5";
  EXPECT_EQ(LogTextsStartingWith(kSending).back(), kSending + logged + " (" + body + ")");
}

// A kept post holds the URL with its password, so its file is the program's own (0600),
// whatever the umask: when kept, when its try count is rewritten and in the dead-letter
// folder.
TEST_F(OutboxTest, KeptFilesAreReadableByTheProgramOnly) {
  const mode_t oldMask = umask(022);
  tConSettings endpoint = Endpoint(q2test::UnusedPort());
  endpoint.Login = "shop";
  endpoint.Password = "secret";
  const auto ownerOnly = [](const std::string& folder) {
    const std::vector<std::string> names = Files(folder);
    if (names.size() != 1) return ::testing::AssertionFailure() << names.size() << " files";
    const auto perms = std::filesystem::status(folder + names[0]).permissions();
    if ((perms & std::filesystem::perms::all) ==
        (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)) {
      return ::testing::AssertionSuccess();
    }
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(perms) & 0777u);
    return ::testing::AssertionFailure() << names[0] << ": " << octal;
  };
  auto outbox = NewOutbox(2);
  outbox->SendStatus("", "1", endpoint, "1");
  EXPECT_TRUE(ownerOnly(folders_.Outbox)) << "kept";
  outbox->RetryPending();
  EXPECT_TRUE(ownerOnly(folders_.Outbox)) << "try count rewritten";
  EXPECT_NE(ReadFileBytes(folders_.Outbox + Files(folders_.Outbox).at(0)).find("tries 2\n"),
            std::string::npos);
  outbox->RetryPending();
  EXPECT_TRUE(ownerOnly(folders_.Dead)) << "given up";
  umask(oldMask);
}

// What a crash or a stranger can leave in the outbox folder: a temporary file (removed), and
// files that are not kept posts (set aside in the dead-letter folder); the real posts go on.
TEST_F(OutboxTest, LeftoversInTheOutboxFolder) {
  const int port = q2test::UnusedPort();
  NewOutbox(3)->SendStatus("", "1", Endpoint(port), "1");
  const std::string name = Files(folders_.Outbox)[0];
  const std::string bytes = ReadFileBytes(folders_.Outbox + name);
  WriteFileBytes(folders_.Outbox + ".20990101-000000-000-000000.post.tmp", bytes.substr(0, 20));
  WriteFileBytes(folders_.Outbox + "cut.post", bytes.substr(0, bytes.size() - 1));
  WriteFileBytes(folders_.Outbox + "notes.post", "hello");
  WriteFileBytes(folders_.Outbox + "readme.txt", "not a post name");

  auto outbox = NewOutbox(3);
  EXPECT_EQ(outbox->Pending(), 1u);
  EXPECT_EQ(Files(folders_.Outbox), (std::vector<std::string>{name, "readme.txt"}));
  EXPECT_EQ(Files(folders_.Dead), (std::vector<std::string>{"cut.post", "notes.post"}));
  const std::string aside = "thrd.sndn: not a kept post (";
  EXPECT_EQ(LogTextsStartingWith(aside).size(), 2u);
  EXPECT_EQ(
      LogTextsStartingWith("thrd.sndn: removed an interrupted write from the outbox: ").size(), 1u);

  HttpRecorder up(Dir("up"), port, 200);
  outbox->RetryPending();
  EXPECT_EQ(Bodies(up), std::vector<std::string>{"order_id=1&status=1"});
}

// Names keep sorting in the order the posts were made when the clock is behind the newest
// name in the outbox (set back, or the files came from another machine).
TEST_F(OutboxTest, NewNamesSortAfterKeptOnesWhenTheClockIsBehind) {
  const int port = q2test::UnusedPort();
  tKeptPost early;
  early.Tries = 1;
  early.Protocol = "HTTP";
  early.URL = "HTTP://127.0.0.1:" + std::to_string(port) + "/orders";
  early.Body = "first";
  ForceFolders(folders_.Outbox);
  WriteFileBytes(folders_.Outbox + "20991231-235959-999-000005.post", FormatKeptPost(early));

  auto outbox = NewOutbox(3);
  outbox->Send("second", Endpoint(port));  // kept behind "first", untried
  EXPECT_EQ(Files(folders_.Outbox), (std::vector<std::string>{"20991231-235959-999-000005.post",
                                                              "20991231-235959-999-000006.post"}));
  HttpRecorder up(Dir("up"), port, 200);
  outbox->RetryPending();
  EXPECT_EQ(Bodies(up), (std::vector<std::string>{"first", "second"}));
}

// A dump file that cannot be written after the answer is a warning: the post arrived, and
// keeping it would deliver it twice.
TEST_F(OutboxTest, PostThatArrivedIsNotKeptWhenItsDumpFails) {
  HttpRecorder recorder(Dir("http"), 0, 200);
  SetLogSettings(LogFolder(), 2);
  ForceFolders(LogFolder() + "http_response.txt/");
  auto outbox = NewOutbox(3);
  outbox->SendStatus("", "1", Endpoint(recorder.port()), "1");
  outbox->RetryPending();
  EXPECT_EQ(outbox->Pending(), 0u);
  EXPECT_EQ(recorder.Requests().size(), 1u);
  EXPECT_EQ(LogTextsStartingWith("thrd.sndn: send failed. ").size(), 0u);
  EXPECT_EQ(LogTextsStartingWith("thrd.sndn: cannot write the dump: ").size(), 1u);
}

// PostRetry 0: every post is exactly one HttpSend, with the same log lines, and nothing is
// written besides the log.
TEST_F(OutboxTest, PostRetryZeroIsAPlainSend) {
  HttpRecorder recorder(Dir("http"), 0, 200);
  const tConSettings endpoints[] = {Endpoint(recorder.port()),
                                    Endpoint(recorder.port(), "/status/503"),
                                    Endpoint(q2test::UnusedPort())};
  // A refused connection's text holds the milliseconds it took.
  const auto normalized = [] {
    std::vector<std::string> lines = LogTextsStartingWith(kSndn);
    for (std::string& line : lines)
      line = std::regex_replace(line, std::regex(R"(\d+ ms)"), "# ms");
    return lines;
  };

  SetLogSettings(Dir("plain/LOGS"), 0);
  for (const tConSettings& e : endpoints) SendStatus("5", "9", e, "1");
  const std::vector<std::string> plain = normalized();

  SetLogSettings(Dir("with-outbox/LOGS"), 0);
  folders_ = OutboxFoldersBeside(LogFolder());
  tPostOutbox outbox(folders_.Outbox, folders_.Dead, 0, tHttpOptions());
  for (int iteration = 0; iteration < 2; ++iteration) {
    outbox.RetryPending();
    if (iteration == 0) {
      for (const tConSettings& e : endpoints) outbox.SendStatus("5", "9", e, "1");
    }
  }
  EXPECT_EQ(normalized(), plain);
  EXPECT_EQ(plain.size(), 6u);
  EXPECT_EQ(outbox.Pending(), 0u);
  EXPECT_FALSE(DirectoryExists(folders_.Outbox));
  EXPECT_FALSE(DirectoryExists(folders_.Dead));
  EXPECT_EQ(Files(dir_.path() + "with-outbox/"), std::vector<std::string>{"LOGS"});
  EXPECT_EQ(recorder.Requests().size(), 4u) << "one try per post, in both runs";
}

// PostRetry lowered to 0 while posts are kept: they stay, unsent and untouched, and the start
// says so instead of leaving them behind without a word.
TEST_F(OutboxTest, PostsKeptBeforePostRetryWentToZeroAreNamedAtTheStart) {
  const int port = q2test::UnusedPort();
  NewOutbox(3)->Send("first", Endpoint(port));
  const std::vector<std::string> kept = Files(folders_.Outbox);
  ASSERT_EQ(kept.size(), 1u);
  HttpRecorder up(Dir("up"), port, 200);
  tPostOutbox outbox(folders_.Outbox, folders_.Dead, 0, tHttpOptions());
  outbox.RetryPending();
  EXPECT_EQ(Files(folders_.Outbox), kept);
  EXPECT_TRUE(up.Requests().empty());
  bool warned = false;
  for (const q2test::LogLine& line : q2test::ReadLog()) {
    warned = warned || (line.kind == "WARNING" &&
                        line.text == "thrd.sndn: 1 post waits in the outbox \"" + folders_.Outbox +
                                         "\" and will not be sent while PostRetry is 0");
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace q2
