// The XML-over-TCP client against an in-test server on 127.0.0.1.
#include "transport/tcp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "gtest/gtest.h"
#include "platform/service_notify.h"
#include "platform/socket_error.h"
#include "transport/lzw.h"
#include "transport/stream.h"
#include "transport/tcp_socket.h"
#include "transport/test_util.h"
#include "transport/xml_test_server.h"

namespace q2 {
namespace {

using test::tHandshakeMode;
using test::tServerBehaviour;
using test::tTestXmlServer;

// An involution, as a symmetric (bit 7) routine must be.
void XorRoutine(uint8_t* data, size_t length, const std::string& key, uint32_t seedBase) {
  if (key.empty()) return;
  for (size_t i = 0; i < length; ++i) {
    data[i] ^= static_cast<uint8_t>(key[i % key.size()] + seedBase + i);
  }
}

class TcpClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FreeConnectionPool();
    SetCallKey("");
    SetXmlTcpTimeouts(0, 0);
  }

  // One CallXmlTcp; the response bytes or the error text.
  struct tResult {
    bool ok;
    std::string response, error;
    int32_t requestNumber;
  };
  static tResult Call(const std::string& address, const std::string& request,
                      int32_t requestNumber = 0, const std::string& tag = "") {
    tHeapMemStream output;
    tResult r{};
    r.requestNumber = requestNumber;
    r.ok =
        CallXmlTcp(address, tag, request.data(), request.size(), r.requestNumber, output, r.error);
    r.response = output.Bytes();
    return r;
  }
  static tResult Exchange(uint32_t flags, const std::string& address, const std::string& request,
                          tScrambleProc scramble, tScrambleProc descramble) {
    tHeapMemStream output;
    tResult r{};
    r.ok = XmlTcpExchange(flags, address, "", request.data(), request.size(), r.requestNumber,
                          output, r.error, scramble, descramble);
    r.response = output.Bytes();
    return r;
  }
};

TEST_F(TcpClientTest, ExtendedHandshakeWithFlagsSeedBaseKeyAndHeader) {
  tServerBehaviour b;
  b.flagsFor = [](uint32_t) { return 0x03u; };
  b.seedBase = 0x12345678;
  b.key = "secret";
  const std::string big = test::RandomBytes(150000, 31);  // three scrambled 64 KB blocks
  b.respond = [&](const tXmlTcpRequest&) { return big; };
  tTestXmlServer server(b);
  SetCallKey("secret");
  const tResult r = Call(server.Address(), "<ZoltQuery/>", 41, "tag");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.response, big);
  EXPECT_EQ(r.requestNumber, 42);
  ASSERT_EQ(server.OfferedFlags().size(), 1u);
  EXPECT_EQ(server.OfferedFlags()[0], 0x02u);  // 0xC2 less bits 6 and 7
  EXPECT_TRUE(server.ExtendedHellos()[0]);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].payload, "<ZoltQuery/>");
  EXPECT_EQ(requests[0].clientTag, "tag");
  EXPECT_TRUE(requests[0].hasRequestNumber);
  EXPECT_EQ(requests[0].requestNumber, 41);
  EXPECT_TRUE(server.WaitClosed(0));
  EXPECT_EQ(server.WaitAcks(1), 1);
  EXPECT_EQ(IdleConnectionCount(server.Address()), 1);
}

TEST_F(TcpClientTest, TheCallKeyScramblesTheRequest) {
  tTestXmlServer server({});  // no key
  SetCallKey("secret");
  const tResult r = Call(server.Address(), "<ZoltQuery/>");
  // The server cannot read the header or the payload.
  const auto requests = server.Requests();
  EXPECT_TRUE(requests.empty() || requests[0].payload != "<ZoltQuery/>");
  EXPECT_FALSE(r.ok && r.response == "<r><ZoltQuery/></r>");
}

TEST_F(TcpClientTest, HandshakeFailures) {
  struct tCase {
    tHandshakeMode mode;
    std::string error;
  };
  const tCase cases[] = {
      {tHandshakeMode::kIllegal, "Illegal handshake received"},
      // A handshake cut short says why, not only that it was illegal.
      {tHandshakeMode::kClosed, "Illegal handshake received (connection closed by the server)"},
      {tHandshakeMode::kIllegalInfo,
       "Illegal handshake information received (connection closed by the server)"},
  };
  for (const tCase& c : cases) {
    tServerBehaviour b;
    b.handshake = c.mode;
    tTestXmlServer server(b);
    const tResult r = Call(server.Address(), "<q/>");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(IdleConnectionCount(server.Address()), 0);
    EXPECT_TRUE(server.WaitClosed(1));  // the client closed its side
  }
}

TEST_F(TcpClientTest, FirstGenerationServerEndsInAssertionFailure) {
  tServerBehaviour b;
  b.handshake = tHandshakeMode::kFirstGeneration;
  tTestXmlServer server(b);
  try {
    Call(server.Address(), "<q/>");
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Assertion failure");  // flags 0xC0 but two routines
  }
  EXPECT_EQ(IdleConnectionCount(server.Address()), 0);
  EXPECT_TRUE(server.WaitClosed(1));
}

TEST_F(TcpClientTest, HandshakeTimeoutIsTenSeconds) {
  tServerBehaviour b;
  b.handshake = tHandshakeMode::kSilent;
  tTestXmlServer server(b);
  const auto start = std::chrono::steady_clock::now();
  const tResult r = Call(server.Address(), "<q/>");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "recv handshake timeout. Error=10060 Connection timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST_F(TcpClientTest, ConnectFailuresAndAddressForms) {
  struct tCase {
    std::string address, error;
  };
  const tCase cases[] = {
      {"127.0.0.1:1", "connect 127.0.0.1:1. Error=10061 Connection refused"},
      {"127.0.0.1:0", "connect 127.0.0.1:0. Error=10061 Connection refused"},
      {"127.0.0.1", "connect 127.0.0.1. Error=10061 Connection refused"},  // port 2233
      {"127.0.0.1:70000", "Decode address 127.0.0.1:70000. Error=10022 Invalid argument"},
  };
  for (const tCase& c : cases) {
    const tResult r = Call(c.address, "<q/>");
    EXPECT_FALSE(r.ok) << c.address;
    EXPECT_EQ(r.error, c.error);
  }
  try {
    Call("127.0.0.1:x1", "<q/>");
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "''x1'' is not a valid integer value");
  }
}

TEST_F(TcpClientTest, AddressWithoutPortConnectsTo2233) {
  // A listener that never answers: connecting succeeds, the handshake wait runs out.
  tXmlTcpListener listener("127.0.0.1", 2233);
  SetXmlTcpTimeouts(300, 300);
  const tResult r = Call("127.0.0.1", "<q/>");
  EXPECT_EQ(r.error, "recv handshake timeout. Error=10060 Connection timed out");
}

TEST_F(TcpClientTest, PooledConnectionIsReusedIgnoringLetterCase) {
  tTestXmlServer server({});
  const std::string port = std::to_string(server.Port());
  ASSERT_TRUE(Call("localhost:" + port, "<a/>").ok);
  EXPECT_EQ(IdleConnectionCount("localhost:" + port), 1);
  const tResult second = Call("LOCALHOST:" + port, "<b/>");
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.response, "<r><b/></r>");
  EXPECT_EQ(server.Handshakes(), 1);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(IdleConnectionCount("localhost:" + port), 1);
}

TEST_F(TcpClientTest, IdleConnectionClosedByTheServerIsReplacedOnce) {
  tServerBehaviour b;
  b.closeAfterResponses = 1;
  tTestXmlServer server(b);
  ASSERT_TRUE(Call(server.Address(), "<a/>").ok);
  ASSERT_TRUE(server.WaitClosed(1));
  const tResult r = Call(server.Address(), "<b/>");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.response, "<r><b/></r>");
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Handshakes(), 2);
  EXPECT_EQ(IdleConnectionCount(server.Address()), 1);
}

TEST_F(TcpClientTest, Bit7MismatchClosesAndReconnectsOtherBitsDoNotMatter) {
  tServerBehaviour b;
  b.key = "k3y";
  b.symmetricRoutine = XorRoutine;
  tTestXmlServer server(b);  // answers with the offered flags
  SetCallKey("k3y");
  tResult r = Exchange(0x02, server.Address(), "<a/>", ScrambleBlock, DescrambleBlock);
  ASSERT_TRUE(r.ok) << r.error;
  r = Exchange(0x82, server.Address(), "<b/>", XorRoutine, XorRoutine);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.response, "<r><b/></r>");
  EXPECT_EQ(server.Handshakes(), 2);
  EXPECT_TRUE(server.WaitClosed(1));  // the first connection was closed
  // Bit 7 agrees, bit 0 differs: the pooled connection and its flags (0x82) are used.
  r = Exchange(0x83, server.Address(), "<c/>", XorRoutine, XorRoutine);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.response, "<r><c/></r>");
  EXPECT_EQ(server.Handshakes(), 2);
  EXPECT_EQ(server.OfferedFlags(), (std::vector<uint32_t>{0x02, 0x82}));
}

TEST_F(TcpClientTest, ResponseSizesAroundThePieceSize) {
  tServerBehaviour b;
  b.key = "pieces";
  b.respond = [](const tXmlTcpRequest& request) {
    return test::RandomBytes(std::stoul(request.payload), 32);
  };
  tTestXmlServer server(b);
  SetCallKey("pieces");
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    const tResult r = Call(server.Address(), std::to_string(size));
    ASSERT_TRUE(r.ok) << size << ": " << r.error;
    EXPECT_TRUE(r.response == test::RandomBytes(size, 32)) << size;
  }
  EXPECT_EQ(server.WaitAcks(5), 5);  // a zero-length response is acknowledged too
  EXPECT_EQ(server.Handshakes(), 1);
}

TEST_F(TcpClientTest, CompressedExchangeSmallAndThroughTheTemporaryFile) {
  test::tTempDir tmp;
  test::tEnvOverride tmpdir("TMPDIR", tmp.Path());
  tServerBehaviour b;
  b.flagsFor = [](uint32_t offered) { return offered | kXmlFlagCompressed; };
  b.key = "zip";
  const std::string big = test::RandomBytes(1100000, 34);  // compresses to more
  std::string compressedBig;
  {
    TToolMemoryStream in, out;
    in.Write(big.data(), big.size());
    in.Seek(0, tSeekOrigin::soBeginning);
    LzCompress(in, out);
    compressedBig = out.Bytes();
  }
  ASSERT_GE(compressedBig.size(), 1000000u);  // so that it is buffered in a file
  b.respond = [&](const tXmlTcpRequest& request) {
    return request.payload == "big" ? big : "<r>" + request.payload + "</r>";
  };
  tTestXmlServer server(b);
  SetCallKey("zip");
  const std::string request = test::RepetitiveText(5000);
  tResult r = Call(server.Address(), request);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.response, "<r>" + request + "</r>");
  EXPECT_EQ(server.Requests()[0].payload, request);  // the server decompressed it
  EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "/zoltstreams"));
  r = Call(server.Address(), "big");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.response == big);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Path() + "/zoltstreams"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path() + "/zoltstreams"));
}

// A temporary folder that cannot be used fails only what needs it, and as a failure of the
// exchange: an error text and a closed connection, not a raise out of the call.
TEST_F(TcpClientTest, TemporaryFileThatCannotBeMadeFailsOnlyTheCompressedLargeAnswer) {
  test::tTempDir tmp;
  const std::string notAFolder = tmp.Path() + "/file";
  std::FILE* f = std::fopen(notAFolder.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  test::tEnvOverride tmpdir("TMPDIR", notAFolder + "/sub");
  const std::string big = test::RandomBytes(1100000, 35);  // compresses to more
  for (bool compressed : {false, true}) {
    tServerBehaviour b;
    b.flagsFor = [compressed](uint32_t offered) {
      return compressed ? offered | kXmlFlagCompressed : offered;
    };
    b.respond = [&](const tXmlTcpRequest&) { return big; };
    tTestXmlServer server(b);
    tResult r{};
    ASSERT_NO_THROW(r = Call(server.Address(), "big")) << compressed;
    if (compressed) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error.rfind("Writing to tTempFileCacheStream. ", 0), 0u) << r.error;
      EXPECT_GT(r.error.size(), std::string("Writing to tTempFileCacheStream. ").size());
      EXPECT_EQ(IdleConnectionCount(server.Address()), 0);
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.response == big);
    }
  }
}

TEST_F(TcpClientTest, DamagedCompressedResponseFailsAndClosesTheConnection) {
  tServerBehaviour b;
  b.flagsFor = [](uint32_t offered) { return offered | kXmlFlagCompressed; };
  b.reply = [](tXmlTcpServerConnection& conn, const tXmlTcpRequest& request) {
    TToolMemoryStream in, out;
    const std::string text = test::RepetitiveText(3000);
    in.Write(text.data(), text.size());
    in.Seek(0, tSeekOrigin::soBeginning);
    LzCompress(in, out);
    std::string cut = out.Bytes();
    cut.resize(cut.size() / 2);
    return conn.WriteRawResponse(cut, request.requestNumber);
  };
  tTestXmlServer server(b);
  const tResult r = Call(server.Address(), "<q/>");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "recv Result XML body: damaged compressed response (status 2)");
  EXPECT_EQ(IdleConnectionCount(server.Address()), 0);
  EXPECT_TRUE(server.WaitClosed(1));
}

TEST_F(TcpClientTest, ServerVanishingOrSilentMidExchange) {
  {
    tServerBehaviour b;
    b.reply = [](tXmlTcpServerConnection& conn, const tXmlTcpRequest& request) {
      uint8_t header[8];
      PutLE32(header, static_cast<uint32_t>(request.requestNumber));
      PutLE32(header + 4, 100);  // announces 100 bytes, sends 10, closes
      conn.SendRaw(header, 8);
      conn.SendRaw("0123456789", 10);
      return false;
    };
    tTestXmlServer server(b);
    const tResult r = Call(server.Address(), "<q/>");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Disconnected receiving reply: connection closed by the server");
    EXPECT_EQ(IdleConnectionCount(server.Address()), 0);
  }
  {
    tServerBehaviour b;
    b.silentAfterRequest = true;
    tTestXmlServer server(b);
    SetXmlTcpTimeouts(300, 0);
    const tResult r = Call(server.Address(), "<q/>");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "recv Result Request Number. Error=10060 Connection timed out");
  }
}

// A server that sends one byte at a time, each well within the time limit, must not hold
// the worker (and its watchdog) for as long as it likes: a whole receive is bounded.
TEST_F(TcpClientTest, TricklingServerTimesOut) {
  struct tCase {
    bool header;  // trickles the answer's header, else its body
    const char* error;
  } cases[] = {
      {true, "recv Result XML length. Error=10060 Connection timed out"},  // 6 of 8 came
      {false, "Disconnected receiving reply: Connection timed out"},
  };
  for (const tCase& c : cases) {
    tServerBehaviour b;
    b.reply = [header = c.header](tXmlTcpServerConnection& conn, const tXmlTcpRequest& request) {
      uint8_t word[8];
      PutLE32(word, static_cast<uint32_t>(request.requestNumber));
      PutLE32(word + 4, 40);
      std::string bytes(reinterpret_cast<const char*>(word), 8);
      if (!header && !conn.SendRaw(word, 8)) return false;
      if (!header) bytes.clear();
      bytes += std::string(40, 'x');
      for (char ch : bytes) {  // at most 48 x 60 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        if (!conn.SendRaw(&ch, 1)) return false;
      }
      return true;
    };
    tTestXmlServer server(b);
    SetXmlTcpTimeouts(400, 0);
    const auto start = std::chrono::steady_clock::now();
    const tResult r = Call(server.Address(), "<q/>");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok) << c.header;
    EXPECT_EQ(r.error, c.error);
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.header;
    EXPECT_EQ(IdleConnectionCount(server.Address()), 0);
  }
}

// The client of AnExchangeThatProgressesFeedsTheWatchdog: the watchdog's settings are read
// once per process, so that test starts this binary again with the address of its server
// in this variable, and the exchange runs instead of the tests. Exit status 0 when the
// whole answer came, 77 when there is no watchdog (a build without libsystemd).
constexpr char kWatchdogChildVariable[] = "Q2_TEST_WATCHDOG_EXCHANGE";
constexpr int kWatchdogPieces = 6;

const int gWatchdogChild = [] {
  const char* address = getenv(kWatchdogChildVariable);
  if (address == nullptr) return 0;
  if (WatchdogIntervalMs() != 800) _exit(77);
  SetXmlTcpTimeouts(1000, 1000);
  WatchdogKeepAlive();
  const std::string request = "<q/>";
  tHeapMemStream output;
  int32_t number = 0;
  std::string error;
  const bool ok = CallXmlTcp(address, "", request.data(), request.size(), number, output, error);
  WatchdogKeepAlive();
  _exit(ok && output.SizeBytes() == kWatchdogPieces * kXmlResponsePieceBytes ? 0 : 1);
}();

// A long answer that keeps coming, piece after piece, each within the time limit, is work in
// progress, and so is a slow handshake: the exchange feeds the service watchdog as it goes,
// or systemd kills the service in the middle of an order (a large answer over a slow link
// past five minutes, at every restart). Here: a handshake reply that takes 600 ms, then six
// pieces of 64 KB 300 ms apart, under a watchdog of 800 ms (a keep-alive at most every
// 200 ms).
TEST_F(TcpClientTest, AnExchangeThatProgressesFeedsTheWatchdog) {
  test::tTempDir dir;
  const std::string notifyPath = dir.File("notify");
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  notifyPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  tServerBehaviour b;
  b.handshakeDelayMs = 600;
  b.reply = [](tXmlTcpServerConnection& conn, const tXmlTcpRequest& request) {
    uint8_t word[8];
    PutLE32(word, static_cast<uint32_t>(request.requestNumber));
    PutLE32(word + 4, kWatchdogPieces * kXmlResponsePieceBytes);
    if (!conn.SendRaw(word, 8)) return false;
    const std::string piece(kXmlResponsePieceBytes, 'x');
    for (int i = 0; i < kWatchdogPieces; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!conn.SendRaw(piece.data(), piece.size())) return false;
    }
    return true;
  };
  tTestXmlServer server(b);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
    setenv("WATCHDOG_USEC", "800000", 1);
    setenv(kWatchdogChildVariable, server.Address().c_str(), 1);
    execl("/proc/self/exe", "transport_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::vector<std::chrono::steady_clock::time_point> keepAlives;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{notify, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[256];
    const ssize_t n = recv(notify, buffer, sizeof buffer, 0);
    if (n > 0 &&
        std::string(buffer, static_cast<size_t>(n)).find("WATCHDOG=1") != std::string::npos) {
      keepAlives.push_back(std::chrono::steady_clock::now());
    }
  }
  close(notify);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no watchdog without libsystemd";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the exchange failed";
  ASSERT_GE(keepAlives.size(), 2u);
  std::chrono::steady_clock::duration longest{};
  for (size_t i = 1; i < keepAlives.size(); ++i) {
    longest = std::max(longest, keepAlives[i] - keepAlives[i - 1]);
  }
  EXPECT_LT(longest, std::chrono::milliseconds(800))
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}

TEST_F(TcpClientTest, HeaderInPiecesAndFailuresNamedByTheirStep) {
  {  // the answer's 8-byte header arriving in three pieces
    tServerBehaviour b;
    b.reply = [](tXmlTcpServerConnection& conn, const tXmlTcpRequest& request) {
      uint8_t header[8];
      PutLE32(header, static_cast<uint32_t>(request.requestNumber + 1));
      PutLE32(header + 4, 3);
      for (const auto& [from, to] : {std::pair{0, 1}, {1, 6}, {6, 8}}) {
        conn.SendRaw(header + from, static_cast<size_t>(to - from));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return conn.SendRaw("<a>", 3);
    };
    tTestXmlServer server(b);
    const tResult r = Call(server.Address(), "<q/>", 6);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.response, "<a>");
    EXPECT_EQ(r.requestNumber, 7);
    EXPECT_EQ(server.WaitAcks(1), 1);
  }
  {  // the request number came, the length did not
    tServerBehaviour b;
    b.reply = [](tXmlTcpServerConnection& conn, const tXmlTcpRequest&) {
      conn.SendRaw("\x01\x00\x00\x00\x05\x00", 6);
      return false;
    };
    tTestXmlServer server(b);
    const tResult r = Call(server.Address(), "<q/>");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "recv Result XML length. Error=0 (connection closed by the server)");
  }
  {  // the length word went with the start of the body, the rest could not go
    tServerBehaviour b;
    b.readNothing = true;
    tTestXmlServer server(b);
    SetXmlTcpTimeouts(300, 0);
    const tResult r = Call(server.Address(), std::string(size_t{32} << 20, 'x'));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "send request body. Error=10060 Connection timed out");
    EXPECT_EQ(IdleConnectionCount(server.Address()), 0);
  }
}

// The stream primitives under the exchange, on a local socket pair.
TEST(TcpSocketTest, HeadAndBodyGoOutWholeAndFailuresCountWhatWent) {
  auto pair = [] {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    return std::pair{tSocket(fds[0]), tSocket(fds[1])};
  };
  struct tCase {
    size_t headBytes, bodyBytes, pieceBytes;
  } cases[] = {{4, 5000, 2048}, {4, 2048, 2048}, {4, 0, 2048}, {1, 0, 0}, {8, 3, 1}};
  for (const tCase& c : cases) {
    auto [a, b] = pair();
    const std::string head = test::RandomBytes(c.headBytes, 1);
    const std::string body = test::RandomBytes(c.bodyBytes, 2);
    size_t sent = 99;
    ASSERT_TRUE(SendHeadAndBody(a.Fd(), head.data(), head.size(), body.data(), body.size(),
                                c.pieceBytes, 1000, &sent));
    EXPECT_EQ(sent, head.size() + body.size());
    std::string got(sent, '\0');
    size_t received = 0;
    ASSERT_TRUE(RecvExactCounted(b.Fd(), got.data(), got.size(), 1000, false, &received));
    EXPECT_EQ(got, head + body) << c.headBytes << " " << c.bodyBytes;
  }
  {  // the peer is gone: nothing went
    auto [a, b] = pair();
    b.Close();
    size_t sent = 99;
    EXPECT_FALSE(SendHeadAndBody(a.Fd(), "abcd", 4, "xyz", 3, 2048, 1000, &sent));
    EXPECT_EQ(sent, 0u);
    EXPECT_NE(LastSocketError(), 0);
  }
  {  // the peer reads nothing: what fitted went, then the wait for room ran out
    auto [a, b] = pair();
    const std::string body(size_t{8} << 20, 'x');
    size_t sent = 0;
    EXPECT_FALSE(SendHeadAndBody(a.Fd(), "abcd", 4, body.data(), body.size(), 2048, 200, &sent));
    EXPECT_GT(sent, 4u);
    EXPECT_LT(sent, body.size());
    EXPECT_EQ(LastSocketError(), kSockErrTimedOut);
  }
  {  // 3 of 8 bytes, then the peer closes; then 5 of 8 and silence
    auto [a, b] = pair();
    ASSERT_EQ(send(b.Fd(), "abc", 3, 0), 3);
    b.Close();
    char buffer[8];
    size_t got = 99;
    EXPECT_FALSE(RecvExactCounted(a.Fd(), buffer, 8, 1000, true, &got));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(LastSocketError(), 0);
    auto [c, d] = pair();
    ASSERT_EQ(send(d.Fd(), "abcde", 5, 0), 5);
    EXPECT_FALSE(RecvExactCounted(c.Fd(), buffer, 8, 200, false, &got));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(LastSocketError(), kSockErrTimedOut);
  }
}

TEST_F(TcpClientTest, PlainExchangeWithAKeyDescramblesTheWholeResponse) {
  // Plain exchange: no header, no request number, no acknowledgement; the response is
  // scrambled as a whole (by the stream reader's pass from 1,000,000 bytes on).
  test::tTempDir tmp;
  test::tEnvOverride tmpdir("TMPDIR", tmp.Path());
  for (uint32_t serverFlags : {0x00u, kXmlFlagCompressed}) {
    tServerBehaviour b;
    b.flagsFor = [serverFlags](uint32_t) { return serverFlags; };
    b.key = "plainkey";
    b.seedBase = 99;
    b.respond = [](const tXmlTcpRequest& request) {
      return test::RandomBytes(std::stoul(request.payload), 33);
    };
    tTestXmlServer server(b);
    SetCallKey("plainkey");
    for (size_t size : {size_t{10}, size_t{70000}, size_t{1100000}}) {
      const tResult r =
          Exchange(0x00, server.Address(), std::to_string(size), ScrambleBlock, DescrambleBlock);
      ASSERT_TRUE(r.ok) << serverFlags << " " << size << ": " << r.error;
      EXPECT_TRUE(r.response == test::RandomBytes(size, 33)) << serverFlags << " " << size;
    }
    EXPECT_FALSE(server.ExtendedHellos()[0]);
    EXPECT_EQ(server.Acks(), 0);
    EXPECT_EQ(server.Handshakes(), 1);
  }
}

// Accepts nothing.
class tRefusingStream final : public TToolMemoryStream {
 public:
  size_t Write(const void*, size_t) override { return 0; }
  std::string ClassName() const override { return "tRefusingStream"; }
};

// An answer is bounded, on the wire by the length its header claims (checked before any
// byte of it is taken) and, compressed, by the size it decompresses to: a faulty server
// cannot fill the memory or the temporary folder. The failure names the limit and closes
// the connection, whose unread rest is of no use.
TEST_F(TcpClientTest, AnswersAboveTheLimitFailNamingIt) {
  constexpr int64_t kLimit = 100000;
  struct tCase {
    bool compressed;
    size_t size;  // of the answer's text
    std::string error;
  };
  const tCase cases[] = {
      {false, kLimit, ""},
      {false, kLimit + 1,
       "recv Result XML length: the answer of 100001 bytes is larger than the limit of 100000 "
       "bytes"},
      {true, kLimit, ""},
      // 10 MB of one letter compress to a few kilobytes.
      {true, 10'000'000,
       "recv Result XML body: the decompressed answer is larger than the limit of 100000 bytes"},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.compressed ? " compressed" : ""));
    tServerBehaviour b;
    b.flagsFor = [&](uint32_t offered) {
      return c.compressed ? offered | kXmlFlagCompressed : offered;
    };
    b.respond = [&](const tXmlTcpRequest&) { return std::string(c.size, 'a'); };
    tTestXmlServer server(b);
    tHeapMemStream output;
    int32_t number = 0;
    std::string error;
    const bool ok =
        CallXmlTcp(server.Address(), "", "<q/>", 4, number, output, error, kLimit);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ok, c.error.empty());
    if (ok) {
      EXPECT_EQ(output.SizeBytes(), kLimit);
    } else {
      EXPECT_LE(output.SizeBytes(), kLimit);
      EXPECT_EQ(IdleConnectionCount(server.Address()), 0);
    }
  }
}

// A header that claims 4 GiB is refused at once by the default limit, not waited for.
TEST_F(TcpClientTest, AHeaderClaimingGigabytesIsRefusedByTheDefaultLimit) {
  tServerBehaviour b;
  b.reply = [](tXmlTcpServerConnection& conn, const tXmlTcpRequest& request) {
    uint8_t header[8];
    PutLE32(header, static_cast<uint32_t>(request.requestNumber));
    PutLE32(header + 4, 0xFFFFFFFFu);
    conn.SendRaw(header, sizeof header);
    return conn.SendRaw("<r/>", 4);
  };
  tTestXmlServer server(b);
  SetXmlTcpTimeouts(3000, 0);
  const auto start = std::chrono::steady_clock::now();
  const tResult r = Call(server.Address(), "<q/>");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "recv Result XML length: the answer of 4294967295 bytes is larger than the limit of "
            "268435456 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(IdleConnectionCount(server.Address()), 0);
}

TEST_F(TcpClientTest, OutputThatCannotBeWrittenFailsTheExchange) {
  // Written piece by piece, or by the decoder of a compressed answer: the same text, which
  // must not blame the answer.
  for (bool compressed : {false, true}) {
    tServerBehaviour b;
    b.flagsFor = [compressed](uint32_t offered) {
      return compressed ? offered | kXmlFlagCompressed : offered;
    };
    tTestXmlServer server(b);
    tRefusingStream output;
    int32_t number = 0;
    std::string error;
    EXPECT_FALSE(CallXmlTcp(server.Address(), "", "<q/>", 4, number, output, error));
    EXPECT_EQ(error, "Writing to tRefusingStream. Stream write error") << compressed;
    EXPECT_EQ(IdleConnectionCount(server.Address()), 0);
  }
}

}  // namespace
}  // namespace q2
