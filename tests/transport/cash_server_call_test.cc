// The cash-server call over TCP (against the in-test protocol server) and HTTP (against a
// recording HTTP server): status check, disconnected_, log lines and dump files.
#include "transport/cash_server_call.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "gtest/gtest.h"
#include "notify/notify_test_support.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "transport/http_test_server.h"
#include "transport/tcp_client.h"
#include "transport/tcp_socket.h"
#include "transport/test_util.h"
#include "transport/xml_test_server.h"

namespace q2 {
namespace {

using test::tServerBehaviour;
using test::tTestXmlServer;

// The serialised request as the request builders leave it: the document and one zero byte.
std::string RequestBuffer(const std::string& document) { return document + std::string(1, '\0'); }

// The call's failure text for a request of `document`; empty when it went through.
std::string CallFailure(tCashServerCall& call, const std::string& document, tXmlDocument& doc) {
  try {
    // RequestBuffer adds the trailing zero byte, so the call sees the buffer the builders produce.
    // Any std::exception becomes the returned text, so an unexpected success and a wrong message
    // both show up as a mismatch with the expected string.
    call.CallCashServer(RequestBuffer(document), doc);
    return std::string();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// SetUp points the log at this fixture's temporary folder at level 0. TearDown sets level 0 again
// because several tests raise it, and frees the connection pool so nothing from one test's servers
// is left for the next.
class CashServerCallTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogSettings(logDir_.Path(), 0); }
  void TearDown() override {
    SetLogSettings(logDir_.Path(), 0);
    FreeConnectionPool();
  }
  // The log file is converted from UTF-16LE to UTF-8 so that searches with UTF-8 literals can
  // match. A missing file, as when level 0 writes nothing, reads as an empty string.
  std::string LogText() const {
    if (!FileExists(LogFileName())) return "";
    return Utf16LEToUtf8(ReadFileBytes(LogFileName()));
  }
  // The full path of a file in the fixture's log folder; at level 2 the dumps are written there,
  // which later tests rely on.
  std::string LogFile(const std::string& name) const { return logDir_.File(name); }

  // A TCP call to a server that answers `reply`; the failure message or "".
  std::string CallTcp(const std::string& reply, tCashServerCall& call, tXmlDocument& doc,
                      const std::string& request = "<ZoltQuery/>") {
    // The server lives only for this call and gets a fresh port each time. Payloads are recorded
    // only when the call succeeds, so after a failure lastPayloads_ still holds the previous
    // call's requests.
    tServerBehaviour b;
    b.respond = [reply](const tXmlTcpRequest&) { return reply; };
    tTestXmlServer server(b);
    call.zolt_.Host = "127.0.0.1";
    call.zolt_.Port = server.Port();
    try {
      call.CallCashServer(RequestBuffer(request), doc);
    } catch (const std::exception& e) {
      return e.what();
    }
    // Payloads are cleared first so that the vector holds only this call's requests, never earlier
    // ones.
    lastPayloads_.clear();
    for (const auto& r : server.Requests()) lastPayloads_.push_back(r.payload);
    return "";
  }

  // A temporary folder that holds the log file and the dumps for the whole test.
  test::tTempDir logDir_;
  // The payloads the TCP server received in the last successful CallTcp, without the request's
  // zero byte.
  std::vector<std::string> lastPayloads_;
};

// Table-driven cases: Status matches case-insensitively ("Ok", "OK", "oK") even after an XML
// declaration. Status Error or no Status fails with ErrorText, but the server counts as reached.
// An empty reply or another root element counts as a disconnection.
TEST_F(CashServerCallTest, StatusCheckAndDisconnectedFlag) {
  struct tCase {
    std::string reply, error;
    bool disconnected;
  };
  const tCase cases[] = {
      {"<ZoltQueryResult Status=\"Ok\"/>", "", false},
      {"<ZoltQueryResult Status=\"OK\"/>", "", false},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ZoltQueryResult Status=\"oK\"/>", "", false},
      {"<ZoltQueryResult Status=\"Error\" ErrorText=\"x\"/>", "Zolt XML error \"x\"", false},
      {"<ZoltQueryResult ErrorText=\"no status\"/>", "Zolt XML error \"no status\"", false},
      {"", "invalid or empty Zolt XML response", true},
      {"<Other Status=\"Ok\"/>", "invalid or empty Zolt XML response", true},
  };
  for (const tCase& c : cases) {
    tCashServerCall call;
    // Starting from the opposite value proves the call writes the flag in both directions, not
    // just leaves it.
    call.disconnected_ = !c.disconnected;  // every call sets it
    tXmlDocument doc;
    EXPECT_EQ(CallTcp(c.reply, call, doc), c.error) << c.reply;
    EXPECT_EQ(call.disconnected_, c.disconnected) << c.reply;
  }
}

// A reply cut off inside an attribute cannot be parsed and counts as a disconnection, as does a
// port with nothing behind it.
TEST_F(CashServerCallTest, UnparsableReplyAndUnreachableServerAreDisconnections) {
  tCashServerCall call;
  tXmlDocument doc;
  EXPECT_NE(CallTcp("<ZoltQueryResult Status=", call, doc), "");
  EXPECT_TRUE(call.disconnected_);

  call.zolt_.Host = "127.0.0.1";
  // Port 0 makes the connect fail. The message wraps the socket error text inside "ZoltCALL
  // error", and the error number appears as given.
  call.zolt_.Port = 0;  // no port in the settings
  try {
    call.CallCashServer(RequestBuffer("<ZoltQuery/>"), doc);
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "ZoltCALL error \"connect 127.0.0.1:0. Error=10061 Connection refused\"");
  }
  EXPECT_TRUE(call.disconnected_);
}

// The worker reuses one answer document for every call: an answer that does not come must
// not let the previous one pass for it.
TEST_F(CashServerCallTest, EmptyOrUnparsableReplyFailsWhateverTheDocumentHeldBefore) {
  // Each round first fills doc from a good answer with guid g-1. The bad answer that follows must
  // then leave doc empty, not still holding g-1.
  const std::string ok = "<ZoltQueryResult Status=\"Ok\" guid=\"g-1\"/>";
  tCashServerCall call;
  tXmlDocument doc;
  // Two failing answers: no bytes at all, and bytes that do not parse as XML.
  for (const std::string& reply : {std::string(), std::string("\x01not xml <<")}) {
    ASSERT_EQ(CallTcp(ok, call, doc), "");
    EXPECT_EQ(CallTcp(reply, call, doc), "invalid or empty Zolt XML response");
    EXPECT_TRUE(call.disconnected_);
    EXPECT_TRUE(doc.IsEmpty());
  }
}

// Over TCP the payload stops before the zero byte; over HTTP the body keeps it, which is checked
// in PostsTheWholeBufferWithCredentialsAndNoContentType.
TEST_F(CashServerCallTest, SendsTheDocumentWithoutItsZeroByteAndFillsTheResponse) {
  tCashServerCall call;
  tXmlDocument doc;
  ASSERT_EQ(CallTcp("<ZoltQueryResult Status=\"Ok\" guid=\"g-1\"/>", call, doc,
                    "<ZoltQuery Cmd=\"GetSystemInfo\"/>"),
            "");
  EXPECT_EQ(lastPayloads_, std::vector<std::string>{"<ZoltQuery Cmd=\"GetSystemInfo\"/>"});
  EXPECT_EQ(doc.Root().Attr("guid"), "g-1");
}

TEST_F(CashServerCallTest, LogLevelsAndDumpFiles) {
  // The request holds non-ASCII UTF-8 bytes, so the log and the dump must carry them through the
  // conversion unchanged.
  const std::string request = "<ZoltQuery A=\"\xD0\x96\"/>";  // a Cyrillic letter
  const std::string reply = "<ZoltQueryResult Status=\"Ok\"/>";
  // Level 0 writes no call lines, level 1 writes the lines, and level 2 adds the two dump files on
  // top of the lines.
  for (uint8_t level : {0, 1, 2}) {
    test::tTempDir dir;
    // Each level gets its own folder and an empty log, so a line or dump from an earlier level
    // cannot satisfy a later check.
    SetLogSettings(dir.Path(), level);
    DeleteFile(LogFileName());
    tCashServerCall call;
    tXmlDocument doc;
    tServerBehaviour b;
    b.respond = [reply](const tXmlTcpRequest&) { return reply; };
    tTestXmlServer server(b);
    call.zolt_.Host = "127.0.0.1";
    call.zolt_.Port = server.Port();
    call.CallCashServer(RequestBuffer(request), doc);
    const std::string log = LogText();
    const bool lines = level >= 1;
    EXPECT_EQ(
        log.find("thrd.call: to 127.0.0.1:" + std::to_string(server.Port())) != std::string::npos,
        lines)
        << int{level};
    EXPECT_EQ(log.find("thrd.call: raw req  = " + request) != std::string::npos, lines);
    EXPECT_EQ(log.find("thrd.call: done") != std::string::npos, lines);
    EXPECT_EQ(log.find("thrd.call: raw resp = " + reply) != std::string::npos, lines);
    const std::string requestDump = dir.Path() + "/zoltquery_request.xml";
    const std::string responseDump = dir.Path() + "/zoltquery_response.xml";
    EXPECT_EQ(FileExists(requestDump), level >= 2) << int{level};
    EXPECT_EQ(FileExists(responseDump), level >= 2) << int{level};
    if (level >= 2) {
      // The request dump starts with a UTF-8 byte order mark, while the response dump holds the
      // reply bytes exactly as they came.
      EXPECT_EQ(ReadFileBytes(requestDump), "\xEF\xBB\xBF" + request);
      EXPECT_EQ(ReadFileBytes(responseDump), reply);
    }
  }
}

// The dumps are diagnostics: an answer that came must stand even when they cannot be
// written, else an answered CreateOrder counts as lost and the order is created again.
TEST_F(CashServerCallTest, DumpFilesThatCannotBeWrittenDoNotFailTheCall) {
  // Level 2 makes the call try to write both dumps.
  SetLogSettings(logDir_.Path(), 2);
  // A folder at each dump's name: neither file can be created.
  ForceFolders(LogFile("zoltquery_request.xml") + "/");
  ForceFolders(LogFile("zoltquery_response.xml") + "/");
  tCashServerCall call;
  tXmlDocument doc;
  EXPECT_EQ(CallTcp("<ZoltQueryResult Status=\"Ok\" guid=\"g-1\"/>", call, doc), "");
  EXPECT_FALSE(call.disconnected_);
  EXPECT_EQ(doc.Root().Attr("guid"), "g-1");
  // Exactly one request reached the server, so the failed dumps did not cause the call to be sent
  // again.
  EXPECT_EQ(lastPayloads_.size(), 1u);
  const std::string log = LogText();
  EXPECT_NE(log.find("thrd.call: cannot write the dump: Cannot create file \"" +
                     LogFile("zoltquery_request.xml")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("thrd.call: cannot write the dump: Cannot create file \"" +
                     LogFile("zoltquery_response.xml")),
            std::string::npos)
      << log;
}

// The boundary is 5120 bytes. A reply of exactly 5120 bytes is logged whole; one byte more is
// logged only as "<5121 bytes>", with none of its text.
TEST_F(CashServerCallTest, RepliesUpTo5120BytesAreLoggedInFull) {
  SetLogSettings(logDir_.Path(), 1);
  const std::string head = "<ZoltQueryResult Status=\"Ok\">", tail = "</ZoltQueryResult>";
  for (size_t size : {size_t{5120}, size_t{5121}}) {
    DeleteFile(LogFileName());
    // Padding sized to hit the length exactly: the head is 29 characters and the tail 18, so a
    // 5120-byte reply gets 5073 'x' characters.
    const std::string reply = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(reply.size(), size);
    tCashServerCall call;
    tXmlDocument doc;
    ASSERT_EQ(CallTcp(reply, call, doc), "");
    const std::string log = LogText();
    if (size == 5120) {
      EXPECT_NE(log.find("thrd.call: raw resp = " + reply), std::string::npos);
    } else {
      EXPECT_NE(log.find("thrd.call: raw resp = <5121 bytes>"), std::string::npos);
      EXPECT_EQ(log.find(head), std::string::npos);
    }
  }
}

class CashServerHttpTest : public CashServerCallTest {
 protected:
  // zoltRequest_ together with Protocol "HTTP" selects the HTTP path. Route and Params make up the
  // target "/zolt/api?x=1". The password contains '@' and ':', so the credentials must come
  // through whole. Each test changes the returned copy as it needs.
  tCashServerCall HttpCall(uint16_t port) {
    tCashServerCall call;
    call.zoltRequest_ = true;
    call.zolt_.Protocol = "HTTP";
    call.zolt_.Host = "127.0.0.1";
    call.zolt_.Port = port;
    call.zolt_.Route = "/zolt/api";
    call.zolt_.Params = "x=1";
    call.zolt_.Login = "user";
    call.zolt_.Password = "p@ss:w";
    return call;
  }
};

TEST_F(CashServerHttpTest, PostsTheWholeBufferWithCredentialsAndNoContentType) {
  // The test server answers every request with this status line and body, and it records the
  // requests it receives.
  test::tHttpTestServer server("HTTP/1.1 200 OK", "<ZoltQueryResult Status=\"Ok\" VisitID=\"7\"/>");
  tCashServerCall call = HttpCall(server.Port());
  tXmlDocument doc;
  const std::string buffer = RequestBuffer("<ZoltQuery Cmd=\"x\"/>");
  call.CallCashServer(buffer, doc);
  EXPECT_FALSE(call.disconnected_);
  EXPECT_EQ(doc.Root().Attr("VisitID"), "7");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::tHttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/zolt/api?x=1");
  // Unlike the TCP path, the HTTP body keeps the buffer's trailing zero byte. The header names are
  // checked in lower case, as the recorder stores them.
  EXPECT_EQ(r.body, buffer);  // the zero byte included
  // The Basic authorization value expected for Login "user" and Password "p@ss:w".
  EXPECT_EQ(r.headers.at("authorization"), "Basic dXNlcjpwQHNzOnc=");
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  EXPECT_EQ(r.headers.count("expect"), 0u);
  EXPECT_EQ(r.headers.count("user-agent"), 0u);
}

// The cash server stands on the restaurant's network: a proxy set in the service's
// environment (for its other traffic) must not take the call somewhere else.
TEST_F(CashServerHttpTest, ProxyOfTheEnvironmentIsNotUsed) {
  test::tHttpTestServer server("HTTP/1.1 200 OK", "<ZoltQueryResult Status=\"Ok\" VisitID=\"8\"/>");
  // The proxy points at a port with nothing listening. If the call went through the proxy it would
  // fail, so the error and the empty document would show it.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(q2test::UnusedPort());
  const char* const names[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  // The original values, or their absence, are saved so the environment is restored before any
  // check runs.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  setenv("ALL_PROXY", proxy.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  tCashServerCall call = HttpCall(server.Port());
  tXmlDocument doc;
  const std::string error = CallFailure(call, "<ZoltQuery Cmd=\"x\"/>", doc);
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(doc.Root().Attr("VisitID"), "8");
}

TEST_F(CashServerHttpTest, FailuresAndTheirFlag) {
  struct tCase {
    std::string statusLine, body, error;
    bool disconnected;
  };
  // A non-2xx status fails with the status line itself and counts as a disconnection, as does a
  // 200 with an empty body. A 200 carrying Status Error means the server was reached.
  const tCase cases[] = {
      {"HTTP/1.1 500 Internal Server Error", "oops", "HTTP/1.1 500 Internal Server Error", true},
      {"HTTP/1.1 404 Not Found", "", "HTTP/1.1 404 Not Found", true},
      {"HTTP/1.1 200 OK", "", "invalid or empty Zolt XML response", true},
      {"HTTP/1.1 200 OK", "<ZoltQueryResult Status=\"Error\" ErrorText=\"bad\"/>",
       "Zolt XML error \"bad\"", false},
  };
  for (const tCase& c : cases) {
    test::tHttpTestServer server(c.statusLine, c.body);
    tCashServerCall call = HttpCall(server.Port());
    tXmlDocument doc;
    try {
      call.CallCashServer(RequestBuffer("<ZoltQuery/>"), doc);
      ADD_FAILURE() << "no failure for " << c.statusLine;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(call.disconnected_, c.disconnected) << c.statusLine;
  }
}

TEST_F(CashServerHttpTest, EmptyOrUnparsableBodyFailsWhateverTheDocumentHeldBefore) {
  // The good server stays up for the whole loop, while each body gets its own bad server.
  test::tHttpTestServer good("HTTP/1.1 200 OK", "<ZoltQueryResult Status=\"Ok\"/>");
  tXmlDocument doc;
  for (const std::string& body : {std::string(), std::string("\x01not xml <<")}) {
    test::tHttpTestServer bad("HTTP/1.1 200 OK", body);
    // Two call objects share a single doc, as the worker's reused answer document does, so the
    // first answer is what the second failure must clear.
    tCashServerCall first = HttpCall(good.Port());
    first.CallCashServer(RequestBuffer("<ZoltQuery/>"), doc);
    tCashServerCall second = HttpCall(bad.Port());
    try {
      second.CallCashServer(RequestBuffer("<ZoltQuery/>"), doc);
      ADD_FAILURE() << "no failure for a body of " << body.size() << " bytes";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "invalid or empty Zolt XML response");
    }
    EXPECT_TRUE(second.disconnected_);
  }
}

// An HTTPS cash server with its own certificate authority is trusted through CACertFile, as
// the status posts are; without it the certificate is refused before anything is sent.
TEST_F(CashServerHttpTest, HttpsServerIsTrustedThroughCACertFile) {
  test::tTempDir dir;
  const std::string d = dir.Path() + "/";
  // This writes the certificate authority and the server's certificate and key into d; the
  // recorder serves TLS with server.pem and server.key.
  q2test::MakeCertificates(d);
  ForceFolders(d + "server/");
  q2test::HttpRecorder server(d + "server/", d + "server.pem", d + "server.key",
                              "<ZoltQueryResult Status=\"Ok\" VisitID=\"9\"/>");
  // On the pass without the CA the handshake fails before any request is recorded, which is why
  // exactly one request is expected afterwards.
  for (const bool withCA : {false, true}) {
    SCOPED_TRACE(withCA);
    tCashServerCall call = HttpCall(static_cast<uint16_t>(server.port()));
    call.zolt_.Protocol = "HTTPS";
    if (withCA) call.caCertFile_ = d + "ca.pem";
    tXmlDocument doc;
    try {
      call.CallCashServer(RequestBuffer("<ZoltQuery Cmd=\"x\"/>"), doc);
      EXPECT_TRUE(withCA);
      EXPECT_EQ(doc.Root().Attr("VisitID"), "9");
    } catch (const std::exception& e) {
      EXPECT_FALSE(withCA) << e.what();
      EXPECT_TRUE(call.disconnected_);
    }
  }
  const auto requests = server.Requests();
  // Only the pass with the CA reached the server, over TLS and on the same target as plain HTTP.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(requests[0].path, "/zolt/api?x=1");
}

TEST_F(CashServerHttpTest, RefusedConnectionGivesCurlsMessage) {
  // Port 1 is expected to have nothing listening. The message is checked by prefix, since
  // rfind(..., 0) == 0 only when the text starts with curl's connect wording.
  tCashServerCall call = HttpCall(1);
  tXmlDocument doc;
  try {
    call.CallCashServer(RequestBuffer("<ZoltQuery/>"), doc);
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to connect to 127.0.0.1 port 1", 0), 0u)
        << e.what();
  }
  EXPECT_TRUE(call.disconnected_);
}

// An answer is bounded on both transports; the failure names the limit and counts as not
// reaching the server. Over HTTP, a length the server gives is refused before the body,
// and a body without one (a wrong URL that streams) is stopped at the limit.
TEST_F(CashServerHttpTest, AnswersAboveTheLimitFailNamingIt) {
  // With a limit of 1000, a 1000-byte answer passes and a 1001-byte answer fails. The 30-character
  // ok reply is padded with 970 spaces to reach 1000.
  constexpr int64_t kLimit = 1000;
  const std::string ok = "<ZoltQueryResult Status=\"Ok\"/>";
  const std::string httpError = "the HTTP answer is larger than the limit of 1000 bytes";
  for (const size_t size : {size_t{kLimit}, size_t{kLimit + 1}}) {
    SCOPED_TRACE(size);
    const std::string answer = ok + std::string(size - ok.size(), ' ');
    {
      test::tHttpTestServer server("HTTP/1.1 200 OK", answer);
      tCashServerCall call = HttpCall(server.Port());
      call.maxAnswerBytes_ = kLimit;
      tXmlDocument doc;
      const std::string error = CallFailure(call, "<ZoltQuery/>", doc);
      EXPECT_EQ(error, size > kLimit ? httpError : "");
      EXPECT_EQ(call.disconnected_, size > kLimit);
    }
    // The TCP path names both the answer's size and the limit, inside "ZoltCALL error".
    tCashServerCall call;
    call.maxAnswerBytes_ = kLimit;
    tXmlDocument doc;
    EXPECT_EQ(CallTcp(answer, call, doc),
              size > kLimit ? "ZoltCALL error \"recv Result XML length: the answer of 1001 bytes "
                              "is larger than the limit of 1000 bytes\""
                            : "");
    EXPECT_EQ(call.disconnected_, size > kLimit);
  }

  // Without a length: up to 8 MB in 64 KB pieces, until the client goes.
  tXmlTcpListener listener;
  std::thread server([&] {
    // The raw server reads the request until 300 ms pass with nothing new. It then sends headers
    // without Content-Length, and up to 128 pieces of 64 KB; a failed send means the client has
    // closed, which ends the thread.
    tSocket client = listener.Accept(5000);
    if (!client) return;
    char buffer[4096];
    while (WaitReadable(client.Fd(), 300) > 0 && recv(client.Fd(), buffer, sizeof buffer, 0) > 0) {
    }
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + ok;
    if (!SendAll(client.Fd(), head.data(), head.size(), 1000)) return;
    const std::string piece(64 * 1024, ' ');
    for (int i = 0; i < 128; ++i) {
      if (!SendAll(client.Fd(), piece.data(), piece.size(), 1000)) return;
    }
  });
  tCashServerCall call = HttpCall(listener.Port());
  call.maxAnswerBytes_ = kLimit;
  tXmlDocument doc;
  const std::string error = CallFailure(call, "<ZoltQuery/>", doc);
  // The join waits until the client's disconnect makes a send fail, or until all 8 MB have gone
  // out.
  server.join();
  EXPECT_EQ(error, httpError);
  EXPECT_TRUE(call.disconnected_);
}

// A server that answers its headers and then a byte every 400 ms moves faster than the stall
// limit (1 byte/s), so only a limit on the whole call ends it; without one the worker waits
// for as long as the server keeps trickling, past the service watchdog.
TEST_F(CashServerHttpTest, AReplyThatTricklesEndsAtTheCallsTimeLimit) {
  tXmlTcpListener listener;
  // Set once the call returns, so the trickling loop stops within one 400 ms step and the join
  // does not wait the full 10 s.
  std::atomic<bool> done{false};
  std::thread server([&] {
    tSocket client = listener.Accept(5000);
    if (!client) return;
    char buffer[4096];
    // The request: whatever comes until a pause.
    while (WaitReadable(client.Fd(), 300) > 0 && recv(client.Fd(), buffer, sizeof buffer, 0) > 0) {
    }
    // Content-Length promises 100 bytes, but only "<" comes now and one space every 400 ms after
    // it, so the body never completes before the limit.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<";
    if (!SendAll(client.Fd(), head.data(), head.size(), 1000)) return;
    for (int i = 0; i < 25 && !done; ++i) {  // at most 10 s
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      if (!SendAll(client.Fd(), " ", 1, 1000)) return;
    }
  });
  tCashServerCall call = HttpCall(listener.Port());
  // A 1500 ms limit on the whole call. The test expects the call to end well under 4 s, even
  // though the server could trickle for 10 s.
  call.httpTimeoutMs_ = 1500;
  tXmlDocument doc;
  const auto start = std::chrono::steady_clock::now();
  const std::string error = CallFailure(call, "<ZoltQuery/>", doc);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  server.join();
  EXPECT_NE(error.find("Operation timed out"), std::string::npos) << error;
  EXPECT_TRUE(call.disconnected_);
  EXPECT_LT(took, std::chrono::seconds(4))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The encoding comes from the XML declaration. With no declaration, or one without encoding, the
// result is empty, and "stale" shows the output is overwritten rather than left as it was.
TEST(GetXmlEncodingTest, DeclaredEncodingOrEmpty) {
  struct tCase {
    std::string text, encoding;
  };
  const tCase cases[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><a/>", "windows-1251"},
      {"<?xml version=\"1.0\"?><a/>", ""},
      {"<a/>", ""},
  };
  for (const tCase& c : cases) {
    tXmlDocument doc;
    doc.LoadFromString(c.text);
    std::string encoding = "stale";
    GetXmlEncoding(doc, encoding);
    EXPECT_EQ(encoding, c.encoding) << c.text;
  }
}

}  // namespace
}  // namespace q2
