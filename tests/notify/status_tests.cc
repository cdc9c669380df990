// Status posts against the local recorder: bodies, headers, credentials, dump files, the
// log lines of success and failure, and HTTPS verification with and without an extra CA.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/log.h"
#include "notify/status.h"
#include "notify_test_support.h"
#include "platform/files.h"
#include "test_util.h"

namespace q2 {
namespace {

using q2test::LogTextsStartingWith;
using q2test::RecordedRequest;

constexpr char kSending[] = "thrd.sndn: sending HTTP notification: ";
constexpr char kSent[] = "thrd.sndn: Sent (";
constexpr char kFailed[] = "thrd.sndn: send failed. ";
constexpr char kDumpWarning[] = "thrd.sndn: cannot write the dump: ";

tConSettings Endpoint(int port, const std::string& route = "/orders",
                      const std::string& protocol = "HTTP") {
  tConSettings e;
  e.Protocol = protocol;
  e.Host = "127.0.0.1";
  e.Port = port;
  e.Route = route;
  return e;
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogSettings(dir_.path() + "logs/", 0); }
  std::string Dir(const std::string& name) {
    const std::string path = dir_.path() + name + "/";
    ForceFolders(path);
    return path;
  }
  q2test::TempDir dir_;
};

TEST_F(StatusTest, BodiesHeadersAndLogLines) {
  q2test::HttpRecorder recorder(Dir("http"));
  tConSettings endpoint = Endpoint(recorder.port());
  endpoint.Params = "shop=5";
  const std::string url = "HTTP://127.0.0.1:" + std::to_string(recorder.port()) + "/orders?shop=5";

  struct Case {
    std::string eq, orderId, status, body;
  } cases[] = {
      {"", "123", "1", "order_id=123&status=1"},
      {"7", "123", "1", "eq=7&order_id=123&status=1"},
      {"0", "55", "2", "eq=0&order_id=55&status=2"},
      {"", "a&b c", "4", "order_id=a&b c&status=4"},  // sent as given, not escaped
  };
  for (const Case& c : cases) SendStatus(c.eq, c.orderId, endpoint, c.status);
  HttpSend("restaurant_id=R1", endpoint);

  const std::vector<RecordedRequest> requests = recorder.Requests();
  ASSERT_EQ(requests.size(), std::size(cases) + 1);
  for (size_t i = 0; i < requests.size(); ++i) {
    const RecordedRequest& r = requests[i];
    const std::string body = i < std::size(cases) ? cases[i].body : "restaurant_id=R1";
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.path, "/orders?shop=5");
    EXPECT_FALSE(r.tls);
    EXPECT_EQ(r.Header("Accept"), "*/*");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("User-Agent"), "QuillonV2_1");
    EXPECT_EQ(r.Header("Authorization"), "");
    EXPECT_EQ(r.Header("Expect"), "");
  }

  const auto sending = LogTextsStartingWith(kSending);
  ASSERT_EQ(sending.size(), requests.size());
  EXPECT_EQ(sending[0], kSending + url + " (order_id=123&status=1)");
  EXPECT_EQ(sending[3], kSending + url + " (order_id=a&b c&status=4)");
  const auto sent = LogTextsStartingWith(kSent);
  ASSERT_EQ(sent.size(), requests.size());
  EXPECT_EQ(sent[0], "thrd.sndn: Sent (HTTP/1.1 200 OK)");
  EXPECT_TRUE(LogTextsStartingWith(kFailed).empty());
}

// The password goes out whole, but no file the post leaves behind (the log, the dumps of
// level 2) holds it, in clear or as the Basic value: the log shows the user and "***".
TEST_F(StatusTest, CredentialsOfTheUrlAreSentAsBasicAuthAndMaskedInTheFiles) {
  q2test::HttpRecorder recorder(Dir("http"));
  tConSettings endpoint = Endpoint(recorder.port(), "/checks");
  endpoint.Login = "shop";
  endpoint.Password = "se:cret";
  SetLogSettings(LogFolder(), 2);
  SendStatus("", "9", endpoint, "1");

  const auto requests = recorder.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic c2hvcDpzZTpjcmV0");  // shop:se:cret
  const auto sending = LogTextsStartingWith(kSending);
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0], kSending + std::string("HTTP://shop:***@127.0.0.1:") +
                            std::to_string(recorder.port()) + "/checks (order_id=9&status=1)");
  const std::string request = ReadFileBytes(LogFolder() + "http_request.txt");
  EXPECT_NE(request.find("\r\nAuthorization: Basic ***\r\n"), std::string::npos) << request;
  const std::vector<std::string> written = ListDirectory(LogFolder(), "*");
  EXPECT_EQ(written.size(), 4u);  // the daily log and the three dumps
  for (const std::string& name : written) {
    const std::string bytes = ReadFileBytes(LogFolder() + name);
    EXPECT_EQ(bytes.find("se:cret"), std::string::npos) << name;
    EXPECT_EQ(bytes.find("c2hvcDpzZTpjcmV0"), std::string::npos) << name;
  }
}

// "LOGIN:PASSWORD" from an "Authorization: Basic ..." value; "" when it is not one.
std::string BasicCredentials(const std::string& header) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (header.rfind("Basic ", 0) != 0) return "";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : header.substr(6)) {
    if (c == '=') break;
    const size_t digit = kDigits.find(c);
    if (digit == std::string::npos) return "";
    bits = (bits << 6) | static_cast<unsigned>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Credentials as the settings give them (SplitURL's login and password), with characters a
// URL may not hold raw, reach the endpoint as they are; a "%XX" the operator wrote is decoded
// as before. Each goes through a fresh post and through the outbox's path (the composed URL).
TEST_F(StatusTest, CredentialsWithCharactersAUrlMayNotHoldRawReachTheEndpoint) {
  q2test::HttpRecorder recorder(Dir("http"));
  const struct {
    std::string login, password, sent;
  } cases[] = {
      {"shop", "p@ss", "shop:p@ss"},
      {"shop", "a#b", "shop:a#b"},
      {"shop", "two words", "shop:two words"},
      {"shop", "tab\there", "shop:tab\there"},
      {"me@shop", "x\\y\"<>^`{|}[]", "me@shop:x\\y\"<>^`{|}[]"},
      {"shop", "p%40ss", "shop:p@ss"},  // an escape already written is decoded
      {"shop", "100%", "shop:100%"},    // a "%" that starts no escape stays
      {"shop", "50%zz", "shop:50%zz"},
      {"sh\xC3\xB6p", "pw", "sh\xC3\xB6p:pw"},  // UTF-8 bytes go as they are
      {"shop", "", "shop:"},
  };
  for (const auto& c : cases) {
    tConSettings endpoint = Endpoint(recorder.port());
    endpoint.Login = c.login;
    endpoint.Password = c.password;
    std::string outcome;
    EXPECT_TRUE(HttpSendChecked("order_id=1&status=1", endpoint, tHttpOptions(), &outcome))
        << c.login << " " << c.password << ": " << outcome;
    EXPECT_TRUE(HttpSendURL("order_id=1&status=2", ComposeURL(endpoint, false, false),
                            tHttpOptions(), &outcome))
        << c.login << " " << c.password << ": " << outcome;
  }
  const auto requests = recorder.Requests();
  ASSERT_EQ(requests.size(), 2 * std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& c = cases[i / 2];
    EXPECT_EQ(BasicCredentials(requests[i].Header("Authorization")), c.sent) << c.password;
    EXPECT_EQ(requests[i].path, "/orders") << c.password;
  }
}

TEST_F(StatusTest, UnconfiguredEndpointSendsAndLogsNothing) {
  q2test::HttpRecorder recorder(Dir("http"));
  tConSettings endpoint = Endpoint(recorder.port());
  endpoint.Host.clear();
  SendStatus("1", "2", endpoint, "1");
  HttpSend("restaurant_id=", endpoint);
  EXPECT_TRUE(recorder.Requests().empty());
  EXPECT_TRUE(q2test::ReadLog().empty());
}

TEST_F(StatusTest, DumpFilesAtLevelTwoHoldTheLastExchange) {
  q2test::HttpRecorder recorder(Dir("http"), "", "", "<p>thanks</p>");
  const std::string logs = LogFolder();

  SendStatus("", "1", Endpoint(recorder.port()), "1");  // level 0: no dumps
  EXPECT_FALSE(FileExists(logs + "http_response.html"));
  EXPECT_FALSE(FileExists(logs + "http_request.txt"));
  EXPECT_FALSE(FileExists(logs + "http_response.txt"));

  SetLogSettings(logs, 2);
  SendStatus("", "1", Endpoint(recorder.port()), "1");
  SendStatus("12345", "1234567", Endpoint(recorder.port()), "1");
  const size_t lastBodySize = std::string("eq=12345&order_id=1234567&status=1").size();

  EXPECT_EQ(ReadFileBytes(logs + "http_response.html"), "<p>thanks</p>");
  const std::string request = ReadFileBytes(logs + "http_request.txt");
  EXPECT_EQ(request.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(request.find("\r\nUser-Agent: QuillonV2_1\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("Content-Length: " + std::to_string(lastBodySize) + "\r\n"),
            std::string::npos)
      << request;
  EXPECT_EQ(request.find("POST "), std::string::npos) << "header lines only";
  const std::string reply = ReadFileBytes(logs + "http_response.txt");
  EXPECT_EQ(reply.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(reply.find("Content-Length: 13\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("HTTP/1."), std::string::npos) << "header lines only";
  EXPECT_EQ(LogTextsStartingWith(kSent).size(), 3u);
}

// The dump files are for diagnosis: one that cannot be written must not keep the post from
// the endpoint (without the outbox it would be lost).
TEST_F(StatusTest, UnwritableDumpFileIsAWarningAndThePostGoesOut) {
  q2test::HttpRecorder recorder(Dir("http"));
  SetLogSettings(LogFolder(), 2);
  ForceFolders(LogFolder() + "http_response.html/");  // a folder where the file should go
  SendStatus("", "1", Endpoint(recorder.port()), "1");
  ASSERT_EQ(recorder.Requests().size(), 1u);
  EXPECT_EQ(recorder.Requests()[0].body, "order_id=1&status=1");
  const auto warned = LogTextsStartingWith(kDumpWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("http_response.html"), std::string::npos) << warned[0];
  EXPECT_EQ(LogTextsStartingWith(kSent).size(), 1u);
  EXPECT_TRUE(LogTextsStartingWith(kFailed).empty());
  EXPECT_TRUE(FileExists(LogFolder() + "http_response.txt"));  // the other dumps are written
}

TEST_F(StatusTest, ErrorStatusIsOneFailureLine) {
  q2test::HttpRecorder recorder(Dir("http"));
  struct Case {
    std::string route, line;
  } cases[] = {
      {"/status/404", "thrd.sndn: send failed. HTTP/1.1 404 Not Found"},
      {"/status/500", "thrd.sndn: send failed. HTTP/1.1 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SetLogSettings(Dir("logs-" + c.route.substr(8)), 0);
    SendStatus("", "1", Endpoint(recorder.port(), c.route), "2");
    EXPECT_EQ(LogTextsStartingWith(kFailed), std::vector<std::string>{c.line});
    EXPECT_TRUE(LogTextsStartingWith(kSent).empty());
  }
  EXPECT_EQ(recorder.Requests().size(), std::size(cases));
}

// Whether a post arrived is what a caller that keeps failed posts decides on. A dump file that
// cannot be written changes nothing: the post goes out and counts as sent.
TEST_F(StatusTest, CheckedSendTellsWhetherThePostArrived) {
  q2test::HttpRecorder recorder(Dir("http"));
  tConSettings unconfigured = Endpoint(recorder.port());
  unconfigured.Host.clear();
  struct Case {
    std::string name;
    tConSettings endpoint;
    std::string folderInTheWay;  // a folder where this dump file goes, at log level 2
    bool arrived;
    std::string outcome;  // a part of it; "" for an outcome that must be empty
    size_t sentLines, failedLines, requests, warnings = 0;
  } cases[] = {
      {"200", Endpoint(recorder.port()), "", true, "HTTP/1.1 200 OK", 1, 0, 1},
      {"503", Endpoint(recorder.port(), "/status/503"), "", false,
       "HTTP/1.1 503 Service Unavailable", 0, 1, 1},
      {"refused", Endpoint(q2test::UnusedPort()), "", false, "connect", 0, 1, 0},
      {"unconfigured", unconfigured, "", false, "", 0, 0, 0},
      {"header dump fails after the answer", Endpoint(recorder.port()), "http_request.txt", true,
       "HTTP/1.1 200 OK", 1, 0, 1, 1},
      {"body dump fails before sending", Endpoint(recorder.port()), "http_response.html", true,
       "HTTP/1.1 200 OK", 1, 0, 1, 1},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logs = Dir("logs-" + std::to_string(&c - cases));
    SetLogSettings(logs, c.folderInTheWay.empty() ? 0 : 2);
    if (!c.folderInTheWay.empty()) ForceFolders(logs + c.folderInTheWay + "/");
    std::string outcome = "not set";
    EXPECT_EQ(HttpSendChecked("order_id=1&status=1", c.endpoint, {}, &outcome), c.arrived);
    if (c.outcome.empty()) {
      EXPECT_EQ(outcome, "");
    } else {
      EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
    }
    EXPECT_EQ(LogTextsStartingWith(kSent).size(), c.sentLines);
    EXPECT_EQ(LogTextsStartingWith(kFailed).size(), c.failedLines);
    EXPECT_EQ(LogTextsStartingWith(kDumpWarning).size(), c.warnings);
    requests += c.requests;
    EXPECT_EQ(recorder.Requests().size(), requests);
  }
}

TEST_F(StatusTest, PostsReuseTheEndpointsConnection) {
  auto first = std::make_unique<q2test::HttpRecorder>(Dir("first"));
  q2test::HttpRecorder second(Dir("second"));
  const int port = first->port();
  SendStatus("", "1", Endpoint(port), "1");
  SendStatus("", "2", Endpoint(second.port()), "1");
  SendStatus("", "3", Endpoint(port), "1");
  SendStatus("", "4", Endpoint(port, "/checks"), "1");
  const auto posts = first->Requests();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].peerPort, posts[0].peerPort);
  EXPECT_EQ(posts[2].peerPort, posts[0].peerPort);
  ASSERT_EQ(second.Requests().size(), 1u);
  // The endpoint restarted: the connection kept is dead, the next post takes a new one.
  first->Stop();
  first.reset();
  q2test::HttpRecorder restarted(Dir("restarted"), port, 200);
  SendStatus("", "5", Endpoint(port), "1");
  ASSERT_EQ(restarted.Requests().size(), 1u);
  EXPECT_EQ(restarted.Requests()[0].body, "order_id=5&status=1");
  EXPECT_EQ(LogTextsStartingWith(kSent).size(), 5u);
  EXPECT_TRUE(LogTextsStartingWith(kFailed).empty());
}

TEST_F(StatusTest, RefusedConnectionIsOneFailureLine) {
  SendStatus("", "1", Endpoint(q2test::UnusedPort()), "1");
  EXPECT_EQ(LogTextsStartingWith(kSending).size(), 1u);
  EXPECT_EQ(LogTextsStartingWith(kFailed).size(), 1u);
  EXPECT_TRUE(LogTextsStartingWith(kSent).empty());
}

TEST_F(StatusTest, SilentEndpointTimesOut) {
  // Accepts connections (the kernel completes them) but never answers.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  tHttpOptions options;
  options.TotalTimeoutMs = 700;
  const auto start = std::chrono::steady_clock::now();
  SendStatus("", "1", Endpoint(ntohs(a.sin_port)), "1", options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(LogTextsStartingWith(kFailed).size(), 1u);
  EXPECT_TRUE(LogTextsStartingWith(kSent).empty());
}

// An endpoint that answers `reply` to one request and closes the connection. Only a final
// status below 400 says that the endpoint has the post: an interim 1xx one does not, and a
// post that got no more than that must count as not arrived (the outbox keeps it).
TEST_F(StatusTest, OnlyAFinalAnswerCountsAsArrived) {
  struct Case {
    std::string reply;
    bool arrived;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", false},
      {"HTTP/1.1 102 Processing\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", true},  // cut short after the answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([fd, reply = c.reply] {
      const int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) return;
      // The whole request (headers and the short body) before the reply, so that closing
      // leaves nothing unread.
      std::string request;
      char buf[4096];
      size_t need = std::string::npos;
      while (request.size() < need) {
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        const size_t end = request.find("\r\n\r\n");
        const size_t cl = request.find("Content-Length: ");
        if (end != std::string::npos && cl != std::string::npos) {
          need = end + 4 + std::stoul(request.substr(cl + 16));
        }
      }
      send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(conn);
    });
    tHttpOptions options;
    options.TotalTimeoutMs = 5000;
    std::string outcome;
    const bool arrived =
        HttpSendChecked("order_id=1&status=1", Endpoint(ntohs(a.sin_port)), options, &outcome);
    server.join();
    close(fd);
    EXPECT_EQ(arrived, c.arrived) << outcome;
  }
  EXPECT_EQ(LogTextsStartingWith(kFailed).size(), 3u);
}

// One CA and certificate set for all HTTPS cases; made with openssl when the suite starts.
class HttpsTest : public StatusTest {
 protected:
  static void SetUpTestSuite() {
    certs_ = new q2test::TempDir;
    q2test::MakeCertificates(certs_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static std::string Cert(const std::string& name) { return certs_->path() + name; }
  static q2test::TempDir* certs_;
};
q2test::TempDir* HttpsTest::certs_ = nullptr;

TEST_F(HttpsTest, ServerCertificateIsVerified) {
  q2test::HttpRecorder good(Dir("good"), Cert("server.pem"), Cert("server.key"));
  q2test::HttpRecorder wrongName(Dir("wrong"), Cert("wrongname.pem"), Cert("wrongname.key"));
  const std::string emptyCAPath = Dir("empty-capath");

  struct Case {
    std::string name;
    const q2test::HttpRecorder* server;
    std::string protocol;
    tHttpOptions options;
    bool accepted;
  } cases[] = {
      {"system store only", &good, "HTTPS", {}, false},
      {"test CA as CACertFile", &good, "HTTPS", {Cert("ca.pem"), ""}, true},
      {"lower-case scheme", &good, "https", {Cert("ca.pem"), ""}, true},
      {"unrelated CACertFile", &good, "HTTPS", {Cert("other_ca.pem"), emptyCAPath}, false},
      // The hashed folder stands for the system store: trusted beside the extra bundle.
      {"store folder beside CACertFile",
       &good,
       "HTTPS",
       {Cert("other_ca.pem"), Cert("capath")},
       true},
      {"missing CACertFile", &good, "HTTPS", {Cert("absent.pem"), ""}, false},
      {"certificate for another name", &wrongName, "HTTPS", {Cert("ca.pem"), ""}, false},
  };
  size_t expectGood = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLogSettings(Dir("logs-" + std::to_string(&c - cases)), 0);
    SendStatus("3", "77", Endpoint(c.server->port(), "/orders", c.protocol), "1", c.options);
    EXPECT_EQ(LogTextsStartingWith(kSent).size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(LogTextsStartingWith(kFailed).size(), c.accepted ? 0u : 1u);
    if (c.accepted) ++expectGood;
  }
  const auto requests = good.Requests();
  ASSERT_EQ(requests.size(), expectGood) << "a refused certificate sends no request";
  for (const RecordedRequest& r : requests) {
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.body, "eq=3&order_id=77&status=1");
  }
  EXPECT_TRUE(wrongName.Requests().empty());
}

}  // namespace
}  // namespace q2
