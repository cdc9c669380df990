// The simulator: its two loopback servers, their connection threads, and the dispatch of
// every request through faults, journal and order book under one lock.
#include "zoltsim/zolt_sim.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "transport/tcp_socket.h"
#include "transport/xml_tcp_server.h"
#include "xml/xml.h"
#include "zoltsim/faults.h"
#include "zoltsim/http_wire.h"
#include "zoltsim/journal.h"
#include "zoltsim/order_book.h"
#include "zoltsim/restaurant.h"

namespace q2::sim {
namespace {

// The simulator binds loopback only: whatever the options, nothing it serves is reachable
// from another machine.
constexpr char kLoopback[] = "127.0.0.1";
// Accept waits at most this long, so the accept loop rechecks stop_ and reaps finished workers at
// least this often, and Stop's join on an accept thread waits up to about this long.
constexpr int kAcceptSliceMs = 200;
// A request wait gives up after this slice so ServeTcp and Linger can recheck stop_ between slices
// instead of blocking until the client speaks.
constexpr int kRequestSliceMs = 500;
// A connection that sends no handshake within this time is dropped.
constexpr int kHandshakeWaitMs = 30000;
// The timeout for sending answers, passed both to each TCP connection and to every HTTP SendAll.
constexpr int kIoTimeoutMs = 30000;
// The answer of the garbage fault: no XML parser accepts it (a NUL and stray bytes before
// any markup).
constexpr char kGarbageBytes[] = "\x01\x02zoltsim garbage \xFF\xFE\x00 not XML <<<";
// The length is the array size minus the literal's terminating NUL, so the embedded NUL is kept,
// which the C-string constructor would have stopped at.
const std::string kGarbage(kGarbageBytes, sizeof kGarbageBytes - 1);

// A restaurant file takes precedence over inline XML, and the built-in default is parsed only when
// both options are empty.
tRestaurant LoadRestaurant(const tZoltSimOptions& options) {
  if (!options.restaurantFile.empty()) return LoadRestaurantFile(options.restaurantFile);
  if (!options.restaurantXml.empty()) return ParseRestaurant(options.restaurantXml);
  return ParseRestaurant(DefaultRestaurantXml());
}

// Builds a stand-alone error document; CMD is left out when the command is empty, as it is for a
// malformed request, and the number is written as decimal text.
std::string ErrorAnswer(const std::string& command, int number, const std::string& text) {
  tXmlDocument doc;
  tXmlNode result = doc.CreateNew("ZoltQueryResult");
  result.SetAttr("Status", "Error");
  if (!command.empty()) result.SetAttr("CMD", command);
  result.SetAttr("ZoltErrorN", std::to_string(number));
  result.SetAttr("ErrorText", text);
  return doc.SaveToString();
}

// A connection thread and whether it has finished (so that the accept loop can join it).
struct tWorker {
  std::thread thread;
  // Shared so that the worker thread keeps its own copy of the flag while the accept loop reads it
  // through the list entry; join is called only after the flag is set.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

class tZoltSim::tImpl {
 public:
  explicit tImpl(tZoltSimOptions options)
      : options_(std::move(options)),
        restaurant_(LoadRestaurant(options_)),
        book_(restaurant_, options_.checkMenu, options_.messageReadAfterPolls,
              options_.paymentCloses) {
    // Throws from the constructor, before any listener exists, so an impossible configuration
    // never serves a connection.
    if (options_.firstGeneration && !options_.key.empty()) {
      // A first-generation connection scrambles symmetrically with one routine chosen by
      // the client, which this server cannot know.
      throw std::invalid_argument("zoltsim: a scrambling key needs the extended handshake");
    }
  }
  // Destroying a running simulator stops it, which joins every accept and connection thread.
  ~tImpl() { Stop(); }

  void Start();
  void Stop();

  struct tReply {
    std::string answer;
    // Chosen by the faults in Dispatch; only kNormal sends the answer unchanged.
    tAnswerMode mode = tAnswerMode::kNormal;
    int delayMs = 0;  // waited before the answer, outside the lock
  };
  // Journals one request, applies the error faults and carries the command out.
  tReply Dispatch(const std::string& transport, std::string document, const std::string& path,
                  const std::string& credentials);
  // Takes mutex_ itself for each directive, so callers do not hold it.
  void Control(const std::string& directives, bool log = true);
  void ApplyDirective(const tDirective& d);  // under mutex_
  // Both of these lock mutex_ themselves and return a snapshot.
  std::string StateXml() const;
  std::string JournalText() const;

  tZoltSimOptions options_;
  const tRestaurant restaurant_;
  mutable std::mutex mutex_;  // guards everything below up to the servers
  tOrderBook book_;
  tFaultSet faults_;
  std::vector<tJournalEntry> journal_;
  // Numbers journal entries from 1 and is never reset, so clearing the journal does not restart
  // the numbering.
  int nextSeq_ = 1;
  // Opened in Start and reset in Stop, both under mutex_, so Dispatch appends to it only while it
  // exists.
  std::unique_ptr<tJournalFile> journalFile_;

  // Held answers: their connections wait until the generation changes (hold=off, reset).
  std::atomic<int> holdGeneration_{0};
  // The count of connections currently waiting in Hold, read by HeldAnswers without a lock.
  std::atomic<int> held_{0};

  // Servers.
  std::atomic<bool> stop_{false};
  // Read and written only by Start and Stop, with no lock.
  bool running_ = false;
  std::unique_ptr<tXmlTcpListener> tcpListener_, httpListener_;
  // Atomic because TcpPort and HttpPort read them from any thread without a lock; both are 0 while
  // stopped.
  std::atomic<uint16_t> tcpPort_{0}, httpPort_{0};
  std::thread tcpAccept_, httpAccept_;
  // A lock separate from mutex_, so registering, marking and shutting down connections never waits
  // for a dispatch in progress.
  std::mutex connMutex_;  // guards openFds_ and workers_
  // Open connections: descriptor -> waiting between requests (TCP connections only).
  std::map<int, bool> openFds_;
  // A list, so the reference to a newly emplaced worker stays valid while remove_if erases others.
  std::list<tWorker> workers_;

  // Closes the TCP connections that wait between requests, so that the client's next call
  // opens a new connection and meets a handshake fault just switched on.
  void DropIdleTcpConnections();

 private:
  void SetIdle(int fd, bool idle);
  void AcceptLoop(tXmlTcpListener& listener, bool http);
  void ServeTcp(tXmlTcpServerConnection& conn);
  void ServeHttp(int fd);
  // Waits until the client closes or the server stops.
  void Linger(int fd);
  // Waits until the client closes, the server stops or the holds are released.
  void Hold(int fd);
  void Log(const std::string& line) const;
};

// Each line is flushed at once, so a process reading the output sees it without waiting for a
// buffer to fill.
void tZoltSim::tImpl::Log(const std::string& line) const {
  if (options_.quiet) return;
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The order matters: journal file first, then the startup faults, then the listeners, and the
// accept threads last, so no request can arrive before the faults are in place.
void tZoltSim::tImpl::Start() {
  if (running_) throw std::logic_error("zoltsim: already started");
  {
    // Opened under mutex_ because Dispatch reads journalFile_ under that lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!options_.journalFile.empty()) {
      journalFile_ = std::make_unique<tJournalFile>(options_.journalFile);
    }
  }
  // Silently: the executable's first line must be the one naming the ports.
  for (const std::string& directive : options_.faults) Control(directive, false);
  // The ports are read back from the listeners rather than copied from the options, so callers
  // learn the port actually bound.
  tcpListener_ = std::make_unique<tXmlTcpListener>(kLoopback, options_.tcpPort);
  httpListener_ = std::make_unique<tXmlTcpListener>(kLoopback, options_.httpPort);
  tcpPort_ = tcpListener_->Port();
  httpPort_ = httpListener_->Port();
  // Cleared before the threads start, so a simulator stopped earlier can be started again.
  stop_ = false;
  running_ = true;
  tcpAccept_ = std::thread([this] { AcceptLoop(*tcpListener_, false); });
  httpAccept_ = std::thread([this] { AcceptLoop(*httpListener_, true); });
}

// Shutdown runs in dependency order: accept loops end first so no new workers appear, then open
// connections are shut down so blocked workers return, then workers are joined, and only then are
// listeners and the journal file released.
void tZoltSim::tImpl::Stop() {
  if (!running_) return;
  stop_ = true;
  tcpAccept_.join();
  httpAccept_.join();
  {
    std::lock_guard<std::mutex> lock(connMutex_);
    // shutdown, not close: it wakes a worker blocked on its descriptor while that worker still
    // owns and closes the descriptor itself.
    for (const auto& [fd, idle] : openFds_) shutdown(fd, SHUT_RDWR);
  }
  // No new workers appear once the accept loops have ended.
  for (tWorker& w : workers_) w.thread.join();
  // workers_ is touched here without connMutex_ because the only other writers, the accept loops,
  // have been joined.
  workers_.clear();
  tcpListener_.reset();
  httpListener_.reset();
  tcpPort_ = 0;
  httpPort_ = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken under mutex_ to match Dispatch, which reads journalFile_ under the same lock.
    journalFile_.reset();
  }
  // Cleared last, so a second Stop during shutdown does nothing and Start refuses until everything
  // is released.
  running_ = false;
}

// One loop per listener; http selects which server the accepted connections get.
void tZoltSim::tImpl::AcceptLoop(tXmlTcpListener& listener, bool http) {
  while (!stop_) {
    // An empty socket means the slice expired with no connection.
    tSocket client = listener.Accept(kAcceptSliceMs);
    std::lock_guard<std::mutex> lock(connMutex_);
    // Finished workers are reaped on every pass, timeout or not, so the list does not grow with
    // closed connections; join does not block because done is set as the thread's last step.
    workers_.remove_if([](tWorker& w) {
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    if (!client) continue;
    // Release hands the descriptor to the worker; it is registered as not idle before the worker
    // starts, so DropIdleTcpConnections cannot cut it before the handshake.
    const int fd = client.Release();
    openFds_.emplace(fd, false);
    tWorker& worker = workers_.emplace_back();
    // done is captured by value, a copy of the shared pointer, so the thread never touches the
    // list entry.
    worker.thread = std::thread([this, fd, http, done = worker.done] {
      // A descriptor leaves openFds_ before it is closed, so that Stop never shuts down a
      // number that has been reused.
      auto retire = [this, fd] {
        std::lock_guard<std::mutex> retireLock(connMutex_);
        openFds_.erase(fd);
      };
      if (http) {
        // The socket object owns fd for this branch and is destroyed only after retire, in keeping
        // with the rule above.
        tSocket socket(fd);
        ServeHttp(fd);
        retire();
      } else {
        // The connection takes the socket; as with HTTP, retire runs before it is destroyed.
        tXmlTcpServerConnection conn(tSocket(fd), kIoTimeoutMs);
        ServeTcp(conn);
        retire();
      }
      *done = true;
    });
  }
}

// A descriptor already retired is ignored, so a late call cannot resurrect an entry.
void tZoltSim::tImpl::SetIdle(int fd, bool idle) {
  std::lock_guard<std::mutex> lock(connMutex_);
  const auto it = openFds_.find(fd);
  if (it != openFds_.end()) it->second = idle;
}

// Only connections waiting between requests are cut; one mid-request finishes its answer first.
// The worker then fails its read, retires and closes.
void tZoltSim::tImpl::DropIdleTcpConnections() {
  std::lock_guard<std::mutex> lock(connMutex_);
  for (const auto& [fd, idle] : openFds_) {
    if (idle) shutdown(fd, SHUT_RDWR);
  }
}

// Keeps an unanswered connection open, discarding anything the client sends, until the peer
// closes, a wait fails, or stop_ is set.
void tZoltSim::tImpl::Linger(int fd) {
  char sink[256];
  while (!stop_) {
    const int ready = WaitReadable(fd, kRequestSliceMs);
    if (ready < 0) return;
    // recv returning 0 is the client's close and a negative value is an error; either ends the
    // wait.
    if (ready > 0 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
  }
}

// The generation is captured once; a release, reset or ClearFaults increments holdGeneration_ and
// ends every hold started before it.
void tZoltSim::tImpl::Hold(int fd) {
  const int generation = holdGeneration_;
  ++held_;
  char sink[256];
  while (!stop_ && generation == holdGeneration_) {
    // A shorter slice than Linger's, so a release is noticed within about 100 ms.
    const int ready = WaitReadable(fd, 100);
    if (ready < 0) break;
    if (ready > 0 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  --held_;
}

// Each TCP connection runs one handshake and then requests in a loop until the client closes,
// stop_ is set, or a fault ends it.
void tZoltSim::tImpl::ServeTcp(tXmlTcpServerConnection& conn) {
  bool extended = false;
  uint32_t offered = 0;
  // A client that never completes the handshake within kHandshakeWaitMs is simply dropped.
  if (!conn.ReadHandshake(&extended, &offered, kHandshakeWaitMs)) return;
  bool silent = false, closeAfter = false;
  {
    // The handshake faults are read once per connection, so a change reaches only later
    // handshakes; that is why switching them on also drops idle connections.
    std::lock_guard<std::mutex> lock(mutex_);
    silent = faults_.noHandshakeAnswer;
    closeAfter = faults_.closeAfterHandshake;
  }
  if (silent) {
    Log("zoltsim: tcp handshake left unanswered (fault)");
    Linger(conn.Fd());
    return;
  }
  // A first-generation reply carries no flags; the extended reply advertises the configured flags,
  // with the compressed flag added when compression is on, and the seed base.
  const bool sent =
      options_.firstGeneration
          ? conn.SendFirstGenerationReply()
          : conn.SendHandshakeReply(options_.flags | (options_.compress ? kXmlFlagCompressed : 0),
                                    options_.seedBase);
  if (!sent) return;
  if (closeAfter) {
    Log("zoltsim: tcp connection closed after the handshake (fault)");
    return;
  }
  // The key is applied only after the handshake reply has been sent.
  conn.SetKey(options_.key);
  // Idle from the moment an answer is complete on this side: the client may start its
  // next call as soon as it has the answer, before the acknowledgement has been read here.
  SetIdle(conn.Fd(), true);
  while (!stop_) {
    tXmlTcpRequest request;
    bool closed = false;
    std::string error;
    if (!conn.ReadRequest(&request, &closed, &error, kRequestSliceMs)) {
      // "no request" means the slice expired with nothing read; looping rechecks stop_.
      if (error == "no request") continue;
      // A close by the client or a stop is routine and not logged.
      if (!closed && !stop_) Log("zoltsim: tcp connection dropped: " + error);
      return;
    }
    // Marked busy while the command runs, so dropping idle connections does not cut an answer
    // being prepared.
    SetIdle(conn.Fd(), false);
    const tReply reply = Dispatch("tcp", std::move(request.payload), "", "");
    // The delay runs here, after Dispatch has released mutex_, so other connections are not
    // slowed.
    if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    // A held answer is never sent; once the hold ends the connection closes without it.
    if (reply.mode == tAnswerMode::kHold) {
      Hold(conn.Fd());
      return;
    }
    if (reply.mode == tAnswerMode::kDrop) return;
    if (reply.mode == tAnswerMode::kCut) {
      // The full length, then half of the body: the client sees the connection end while
      // it is still receiving.
      uint8_t head[8];
      // The frame head is the request number (extended framing only) and then the length. For a
      // 100-byte answer the head announces 100 and only 50 bytes follow.
      size_t headBytes = 0;
      if (conn.Extended()) {
        PutLE32(head, static_cast<uint32_t>(request.requestNumber));
        headBytes = 4;
      }
      PutLE32(head + headBytes, static_cast<uint32_t>(reply.answer.size()));
      conn.SendRaw(head, headBytes + 4);
      conn.SendRaw(reply.answer.data(), reply.answer.size() / 2);
      return;
    }
    SetIdle(conn.Fd(), true);
    // The conditional yields a std::string value, and binding it to a const reference keeps that
    // value alive through the write.
    const std::string& bytes = reply.mode == tAnswerMode::kGarbage ? kGarbage
                               : reply.mode == tAnswerMode::kEmpty ? std::string()
                                                                   : reply.answer;
    if (!conn.WriteResponse(bytes, request.requestNumber)) {
      return;
    }
    // Extended framing expects an acknowledgement after each answer; a missing one ends the
    // connection.
    if (conn.Extended() && !conn.ReadAck()) return;
  }
}

void tZoltSim::tImpl::ServeHttp(int fd) {
  // The reader is given stop_ so that a pending read can end when the server stops.
  tHttpReader reader(fd, stop_);
  auto send = [fd](int status, const std::string& reason, const std::string& type,
                   const std::string& body, bool close) {
    const std::string message = HttpResponseHead(status, reason, type, body.size(), close) + body;
    return SendAll(fd, message.data(), message.size(), kIoTimeoutMs);
  };
  while (!stop_) {
    tHttpRequest request;
    std::string error;
    const tHttpReader::tResult result = reader.Read(&request, &error);
    if (result == tHttpReader::tResult::kClosed) return;
    if (result == tHttpReader::tResult::kBad) {
      send(400, "Bad Request", "text/plain; charset=utf-8", error + "\n", true);
      return;
    }
    // Without keep-alive the answer announces the close and the loop ends after sending it.
    const bool close = !request.keepAlive;
    const std::string path = request.Path();
    bool ok = true;
    // The control, journal and state paths are checked before the generic POST, so they never
    // reach Dispatch or the journal.
    if (request.method == "POST" && path == "/control") {
      try {
        Control(request.body);
        ok = send(200, "OK", "text/plain; charset=utf-8", "ok\n", close);
      } catch (const std::invalid_argument& e) {
        ok = send(400, "Bad Request", "text/plain; charset=utf-8", std::string(e.what()) + "\n",
                  close);
      }
    } else if (request.method == "GET" && path == "/journal") {
      ok = send(200, "OK", "text/plain; charset=utf-8", JournalText(), close);
    } else if (request.method == "GET" && path == "/state") {
      ok = send(200, "OK", "text/xml; charset=utf-8", StateXml(), close);
    } else if (request.method == "POST") {
      // The client posts the document with one trailing zero byte.
      std::string document = std::move(request.body);
      if (!document.empty() && document.back() == '\0') document.pop_back();
      // The full request target, not just the path, is journaled together with the Basic
      // credentials.
      const tReply reply = Dispatch("http", std::move(document), request.target,
                                    BasicCredentials(request.Header("authorization")));
      if (reply.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
      }
      if (reply.mode == tAnswerMode::kHold) {
        Hold(fd);
        return;
      }
      if (reply.mode == tAnswerMode::kDrop) return;
      if (reply.mode == tAnswerMode::kCut) {
        // The head announces the full length without a close, then only half the body is sent
        // before the connection ends.
        const std::string head =
            HttpResponseHead(200, "OK", "text/xml; charset=utf-8", reply.answer.size(), false);
        SendAll(fd, head.data(), head.size(), kIoTimeoutMs);
        SendAll(fd, reply.answer.data(), reply.answer.size() / 2, kIoTimeoutMs);
        return;
      }
      ok = send(200, "OK", "text/xml; charset=utf-8",
                reply.mode == tAnswerMode::kGarbage ? kGarbage
                : reply.mode == tAnswerMode::kEmpty ? std::string()
                                                    : reply.answer,
                close);
    } else {
      // Any other method or path gets 405 with a one-line usage text.
      ok = send(405, "Method Not Allowed", "text/plain; charset=utf-8",
                "POST a request document, POST /control, GET /journal or GET /state\n", close);
    }
    if (!ok || close) return;
  }
}

// Every request, malformed or not, is journaled before any fault or command runs.
tZoltSim::tImpl::tReply tZoltSim::tImpl::Dispatch(const std::string& transport,
                                                  std::string document, const std::string& path,
                                                  const std::string& credentials) {
  // The TCP client sends the document up to its zero byte; accept one there as well.
  if (transport == "tcp" && !document.empty() && document.back() == '\0') document.pop_back();
  // Held for the whole dispatch, so journal order, fault consumption and order-book changes follow
  // one sequence across both transports.
  std::lock_guard<std::mutex> lock(mutex_);
  tXmlDocument request;
  std::string command, malformed;
  tXmlNode cmd;
  try {
    request.LoadFromString(document);
    const tXmlNode root = request.Root();
    // cmd is taken before the root name is checked; it is used only when no reason for refusal was
    // found.
    cmd = root.Child("ZoltCMD");
    if (root.Name() != "ZoltQuery") {
      malformed = "the document element is not ZoltQuery";
    } else if (!cmd) {
      malformed = "no ZoltCMD element";
    } else if (!cmd.HasAttr("CMD")) {
      malformed = "ZoltCMD without CMD";
    } else {
      command = cmd.Attr("CMD");
    }
  } catch (const std::exception& e) {
    malformed = e.what();
  }
  // Journaled even when malformed, with an empty command; the sequence number is taken under the
  // lock, so numbers are unique and in journal order.
  tJournalEntry entry{nextSeq_++, transport, command, std::move(document), path, credentials};
  if (journalFile_) journalFile_->Append(entry);
  const int seq = entry.seq;
  journal_.push_back(std::move(entry));

  tReply reply;
  int number = 0;
  std::string text;
  bool failed = true;
  // Refused: answered with an error and not carried out.
  bool refused = !malformed.empty();
  if (refused) {
    number = kErrMalformedRequest;
    text = "malformed request: " + malformed;
  } else {
    // Only a well-formed request is offered to the error faults; when one matches, the request is
    // refused with its number and text.
    refused = faults_.TakeErrorFor(command, &number, &text);
  }
  if (!refused) {
    // An explicit answer fault wins; the chaos draw supplies the mode only when none applies, but
    // it is drawn for every request that is not refused.
    reply.mode = faults_.TakeAnswerFor(command);
    bool chaosError = false;
    tAnswerMode drawn = tAnswerMode::kNormal;
    faults_.DrawChaos(&chaosError, &drawn, &reply.delayMs);
    if (reply.mode == tAnswerMode::kNormal) reply.mode = drawn;
    // A chaos error refuses the request while keeping any answer mode already chosen.
    if (chaosError) {
      refused = true;
      number = kErrInjected;
      text = "injected failure";
    }
  }
  // These two standing faults apply only when nothing else chose a mode; with both on, garbage
  // wins over the cut.
  if (reply.mode == tAnswerMode::kNormal) {
    if (faults_.closeMidResponse) reply.mode = tAnswerMode::kCut;
    if (faults_.garbageAnswer) reply.mode = tAnswerMode::kGarbage;
  }
  // Refused requests and empty answers skip Execute, leaving failed true; an empty answer means
  // the command is not carried out.
  if (!refused && reply.mode != tAnswerMode::kEmpty) {
    try {
      tXmlDocument answer;
      tXmlNode result = answer.CreateNew("ZoltQueryResult");
      result.SetAttr("Status", "Ok");
      result.SetAttr("CMD", command);
      // Execute refuses by throwing, which changes no state; the partly filled answer is then
      // discarded and an error document built instead.
      book_.Execute(command, cmd, result);
      reply.answer = answer.SaveToString();
      failed = false;
    } catch (const tZoltError& e) {
      number = e.number;
      text = e.text;
    } catch (const std::exception& e) {
      // Any other exception becomes a bad-request error carrying the exception's text.
      number = kErrBadRequest;
      text = e.what();
    }
  }
  // The error document is built whatever the mode, so a cut answer of a refusal cuts the error
  // document.
  if (failed) reply.answer = ErrorAnswer(command, number, text);
  // For example: "zoltsim: #7 tcp PayOrder -> Ok [delayed 300 ms]".
  std::string line = "zoltsim: #" + std::to_string(seq) + " " + transport + " " +
                     (command.empty() ? std::string("(malformed)") : command) + " -> " +
                     (failed ? "Error " + std::to_string(number) + " " + text : "Ok");
  switch (reply.mode) {
    case tAnswerMode::kNormal:
      break;
    case tAnswerMode::kCut:
      line += " [answer cut off]";
      break;
    case tAnswerMode::kGarbage:
      line += " [garbage sent]";
      break;
    case tAnswerMode::kEmpty:
      // The line is rebuilt rather than extended because the command was not carried out.
      line = "zoltsim: #" + std::to_string(seq) + " " + transport + " " + command +
             " -> not carried out [empty answer]";
      break;
    case tAnswerMode::kHold:
      line += " [answer held]";
      break;
    case tAnswerMode::kDrop:
      line += " [connection dropped]";
      break;
  }
  if (reply.delayMs > 0) line += " [delayed " + std::to_string(reply.delayMs) + " ms]";
  Log(line);
  return reply;
}

// Directives are parsed and applied one at a time; a piece that fails to parse throws, leaving the
// earlier ones applied.
void tZoltSim::tImpl::Control(const std::string& directives, bool log) {
  for (const std::string& piece : SplitDirectives(directives)) {
    const tDirective d = ParseDirective(piece);
    // Switching on close-after-handshake or switching off the handshake answer also drops idle
    // connections, after mutex_ is released, so the next call meets the new handshake behaviour.
    if ((d.kind == tDirective::tKind::kClose && d.mode == "after-handshake") ||
        (d.kind == tDirective::tKind::kHandshake && !d.on)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ApplyDirective(d);
      }
      DropIdleTcpConnections();
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      ApplyDirective(d);
    }
    if (log) Log("zoltsim: control " + piece);
  }
}

// Called with mutex_ held; only the directive's own fields change, the rest of the fault set stays
// as it was.
void tZoltSim::tImpl::ApplyDirective(const tDirective& d) {
  switch (d.kind) {
    case tDirective::tKind::kError:
      // Error and answer faults accumulate; each directive appends another rather than replacing.
      faults_.errors.push_back(d.fault);
      break;
    case tDirective::tKind::kBusy:
      faults_.busyNumber = d.fault.errorNumber;
      faults_.busyTimes = d.fault.times;
      break;
    case tDirective::tKind::kClose:
      // The two close modes exclude each other: naming one clears the other, and any other mode
      // clears both.
      faults_.closeAfterHandshake = d.mode == "after-handshake";
      faults_.closeMidResponse = d.mode == "mid-response";
      break;
    case tDirective::tKind::kHandshake:
      faults_.noHandshakeAnswer = !d.on;
      break;
    case tDirective::tKind::kGarbage:
      faults_.garbageAnswer = d.on;
      break;
    case tDirective::tKind::kAnswer:
      faults_.answers.push_back(d.answer);
      break;
    case tDirective::tKind::kRelease:
      // Releases every current hold without changing any fault.
      ++holdGeneration_;
      break;
    case tDirective::tKind::kChaos:
      faults_.chaos = d.chaos;
      // Reseeding makes the chaos draws repeat for the same seed.
      faults_.chaosRandom.seed(d.chaos.seed);
      break;
    case tDirective::tKind::kReadAfter:
      book_.SetReadAfterPolls(d.number);
      break;
    case tDirective::tKind::kClearJournal:
      // Only the in-memory journal is cleared; nextSeq_ keeps counting.
      journal_.clear();
      break;
    case tDirective::tKind::kReset:
      // Clears all faults and releases holds, but leaves orders, messages and the journal
      // untouched.
      faults_ = tFaultSet();
      ++holdGeneration_;
      break;
  }
}

std::string tZoltSim::tImpl::JournalText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const tJournalEntry& e : journal_) text += FormatJournalLine(e);
  return text;
}

// Dumps orders with their flags written as 1 or 0, their dishes, combos and prepayments, then the
// waiter messages.
std::string tZoltSim::tImpl::StateXml() const {
  std::lock_guard<std::mutex> lock(mutex_);
  tXmlDocument doc;
  tXmlNode root = doc.CreateNew("ZoltSimState");
  tXmlNode orders = root.AppendChild("Orders");
  auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
  for (const tOrderState& o : book_.Orders()) {
    tXmlNode order = orders.AppendChild("Order");
    order.SetAttr("guid", o.guid);
    order.SetAttr("visit", std::to_string(o.visit));
    order.SetAttr("seqNumber", std::to_string(o.seqNumber));
    order.SetAttr("sessionID", std::to_string(o.sessionId));
    order.SetAttr("deferred", flag(o.deferred));
    order.SetAttr("paid", flag(o.paid));
    order.SetAttr("finished", flag(o.finished));
    order.SetAttr("visitClosed", flag(o.visitClosed));
    order.SetAttr("voided", flag(o.voided));
    order.SetAttr("deliveryState", std::to_string(o.deliveryState));
    order.SetAttr("nonPersistentComment", o.nonPersistentComment);
    for (const auto& [uni, quantity] : o.dishes) {
      tXmlNode n = order.AppendChild("Dish");
      n.SetAttr("uni", std::to_string(uni));
      n.SetAttr("quantity", std::to_string(quantity));
    }
    for (const auto& [uni, quantity] : o.combos) {
      tXmlNode n = order.AppendChild("Combo");
      n.SetAttr("uni", std::to_string(uni));
      n.SetAttr("quantity", std::to_string(quantity));
    }
    for (const int uni : o.prepays) order.AppendChild("Prepay").SetAttr("uni", std::to_string(uni));
  }
  tXmlNode messages = root.AppendChild("Messages");
  for (const tMessageState& m : book_.Messages()) {
    tXmlNode n = messages.AppendChild("Message");
    n.SetAttr("id", std::to_string(m.id));
    n.SetAttr("employeeCode", std::to_string(m.employeeCode));
    n.SetAttr("polls", std::to_string(m.polls));
    n.SetAttr("read", flag(m.read));
    n.SetAttr("text", m.text);
  }
  return doc.SaveToString();
}

// ---- tZoltSim -----------------------------------------------------------------------------

tZoltSim::tZoltSim(tZoltSimOptions options) : impl_(std::make_unique<tImpl>(std::move(options))) {}

// Defined here, where tImpl is complete, as the unique_ptr member's destructor requires.
tZoltSim::~tZoltSim() = default;

void tZoltSim::Start() { impl_->Start(); }

void tZoltSim::Stop() { impl_->Stop(); }

// Read without a lock; 0 while the simulator is stopped.
uint16_t tZoltSim::TcpPort() const { return impl_->tcpPort_; }

uint16_t tZoltSim::HttpPort() const { return impl_->httpPort_; }

// Returns a copy taken under the lock, so the caller never sees later entries.
std::vector<tJournalEntry> tZoltSim::Journal() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->journal_;
}

std::vector<std::string> tZoltSim::Commands() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  std::vector<std::string> commands;
  for (const tJournalEntry& e : impl_->journal_) commands.push_back(e.command);
  return commands;
}

// Clears only the in-memory journal; the journal file keeps its lines.
void tZoltSim::ClearJournal() {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->journal_.clear();
}

void tZoltSim::AddErrorAnswer(const tFault& fault) {
  // times must be -1 or a count of at least 1; zero and other negatives are refused before any
  // state changes.
  if (fault.times == 0 || fault.times < -1) {
    throw std::invalid_argument("zoltsim: a fault's times is -1 or 1 or more");
  }
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->faults_.errors.push_back(fault);
}

void tZoltSim::SetPayBusy(int errorNumber, int times) {
  // Only the two busy numbers are accepted.
  if (errorNumber != kBusyLocked && errorNumber != kBusyServer) {
    throw std::invalid_argument("zoltsim: the busy answers are 2107 and 2123");
  }
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->faults_.busyNumber = errorNumber;
  // Any negative count is stored as -1; zero is accepted as given.
  impl_->faults_.busyTimes = times < 0 ? -1 : times;
}

void tZoltSim::SetCloseAfterHandshake(bool on) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->faults_.closeAfterHandshake = on;
  }
  // Only switching the fault on drops idle connections; switching it off needs no reconnect.
  if (on) impl_->DropIdleTcpConnections();
}

void tZoltSim::SetCloseMidResponse(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->faults_.closeMidResponse = on;
}

void tZoltSim::SetNoHandshakeAnswer(bool on) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->faults_.noHandshakeAnswer = on;
  }
  if (on) impl_->DropIdleTcpConnections();
}

void tZoltSim::SetGarbageAnswer(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->faults_.garbageAnswer = on;
}

// Does the same as the reset directive: faults cleared and every hold released.
void tZoltSim::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->faults_ = tFaultSet();
  ++impl_->holdGeneration_;
}

// A snapshot that may change as soon as it is read.
int tZoltSim::HeldAnswers() const { return impl_->held_; }

void tZoltSim::Control(const std::string& directives) { impl_->Control(directives); }

void tZoltSim::SetMessageReadAfterPolls(int polls) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->book_.SetReadAfterPolls(polls);
}

// Returns a copy, so callers can inspect it after the lock is released.
std::vector<tZoltSim::tOrderState> tZoltSim::Orders() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->book_.Orders();
}

// Taken under mutex_ like every other order-book access; the result is the book's own answer.
bool tZoltSim::SetOrderFinished(const std::string& guid, bool finished) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->book_.SetOrderFinished(guid, finished);
}

std::vector<tZoltSim::tMessageState> tZoltSim::Messages() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->book_.Messages();
}

}  // namespace q2::sim
