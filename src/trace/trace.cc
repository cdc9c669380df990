#include "trace/trace.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "cashserver/order.h"
#include "core/con_settings.h"
#include "core/convert.h"
#include "core/log.h"
#include "notify/outbox.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/program_folder.h"
#include "platform/text.h"
#include "worker/worker_settings.h"
#include "xml/xml.h"

namespace q2 {

namespace {

constexpr const char* kSection = "Settings";
const std::string kFoundOrder = "thrd: -- found a new order file \"";
const std::string kFoundCommand = "thrd: -- found a new command file \"";
const std::string kSending = "thrd.sndn: sending HTTP notification: ";
const std::string kSent = "thrd.sndn: Sent (";
const std::string kSendFailed = "thrd.sndn: send failed. ";
const std::string kKeptFor = "thrd.sndn: kept in the outbox for up to ";
const std::string kKeptBehind = "thrd.sndn: kept in the outbox behind ";
const std::string kDelivered = "thrd.sndn: delivered from the outbox: ";
const std::string kGivenUp = "thrd.sndn: given up after ";
const std::string kStillKept = "thrd.sndn: still kept in the outbox, ";
// The failures of what follows a placement that went through: its EQ file, its display
// message, a step the cash server refused after the payment or the void.
const std::string kPlacedBut = "thrd: the order is placed, but ";
const std::string kCancelledBut = "thrd: the order is cancelled, but ";
const std::string kReplaced = "\" was replaced while it was handled: ";

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsDecimal(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// File names compare as the worker's listing matches them: without regard to letter case.
bool SameFile(const std::string& a, const std::string& b) { return SameNoCaseAscii(a, b); }

// The file name of a "-- found a new order/command file "NAME" --" line.
bool FoundFileLine(const std::string& text, std::string* name, std::string* kind) {
  const std::string* prefix = StartsWith(text, kFoundOrder)     ? &kFoundOrder
                              : StartsWith(text, kFoundCommand) ? &kFoundCommand
                                                                : nullptr;
  if (!prefix || !EndsWith(text, "\" --") || text.size() < prefix->size() + 4) return false;
  *name = text.substr(prefix->size(), text.size() - prefix->size() - 4);
  *kind = prefix == &kFoundOrder ? "order" : "command";
  return true;
}

// A new run of the worker or of the program: a file still open in the log before it was cut
// short (the service was killed, or stopped in a way that left no outcome).
bool StartsNewRun(const std::string& text) {
  return text == "thrd: launched" || (StartsWith(text, "srvc: ") && EndsWith(text, " launched"));
}

// The service thread's other lines: written while the worker is in the middle of a file
// (a stop request), they neither end the file's lines nor belong to them.
bool IsServiceLine(const std::string& text) { return StartsWith(text, "srvc: "); }

// Lines that belong to no file: the iteration's beginning and end (with the daily clean-up),
// the steps of a command file taken before it is announced, the outbox's retry round.
bool EndsFileLines(const std::string& text) {
  static const char* const kStarts[] = {
      "thrd: -- new iteration --",
      "thrd: terminated",
      "thrd: responding to PING",
      "thrd: PING URL not setup",
      "thrd: found failed order file \"",
      "thrd: unknown command \"",
      "thrd: can't list the folder \"",
      "thrd.ftp : ",
      "thrd: KeepDays",
      "thrd: metrics: ",
      "thrd.sndn: retry ",
      "thrd.sndn: first try from the outbox: ",
      "thrd.sndn: delivered from the outbox: ",
      "thrd.sndn: still kept in the outbox, ",
      "thrd.sndn: given up after ",
      "thrd.sndn: not a kept post ",
      "thrd.sndn: removed an interrupted write from the outbox: "};
  for (const char* s : kStarts) {
    if (StartsWith(text, s)) return true;
  }
  if (text == "thrd: done") return true;
  // The end of an iteration gives back map entries that a crash lost.
  if (StartsWith(text, "thrd: order ") &&
      text.find("; its map entry is restored") != std::string::npos) {
    return true;
  }
  if (StartsWith(text, "thrd: order file \"") &&
      text.find("\" doesn't exist (yet?)") != std::string::npos) {
    return true;
  }
  // A command file left or set aside before the worker names it: its order is not there yet,
  // it may still be on the FTP server, it is too large to read, it does not load, or it is no
  // file (a named pipe, a folder, a link to nothing).
  if (StartsWith(text, "thrd: command file \"") &&
      (text.find("\" waits for its order: ") != std::string::npos ||
       text.find(", not a file: it stays where it is") != std::string::npos ||
       text.find("\" may still be on the FTP server ") != std::string::npos ||
       text.find(" bytes, more than the limit of ") != std::string::npos ||
       text.find("\" cannot be read: ") != std::string::npos)) {
    return true;
  }
  // "thrd.sndn: K posts wait in the outbox" and "K later posts for the same endpoint held
  // back": a count after the prefix.
  if (StartsWith(text, "thrd.sndn: ") && text.size() > 11 &&
      std::isdigit(static_cast<unsigned char>(text[11])) &&
      (text.find(" wait in the outbox ") != std::string::npos ||
       text.find(" waits in the outbox ") != std::string::npos ||
       text.find(" held back until the next round") != std::string::npos)) {
    return true;
  }
  return false;
}

// "URL (BODY)" of a sending line.
bool ParseSending(const std::string& text, std::string* url, std::string* body) {
  if (!StartsWith(text, kSending) || !EndsWith(text, ")")) return false;
  const std::string rest = text.substr(kSending.size());
  size_t open = rest.find(" (");
  if (open == std::string::npos) return false;
  *url = rest.substr(0, open);
  *body = rest.substr(open + 2, rest.size() - open - 3);
  return true;
}

// The value of `name` in a form body "a=1&b=2"; nullopt when absent.
std::optional<std::string> FormValue(const std::string& body, const std::string& name) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    if (StartsWith(pair, name + "=")) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return std::nullopt;
}

// True when `text` holds `word` with no letter, digit, "_" or "." right before or after it
// (so that order 12 does not match 123 or 12.5).
bool HasWord(const std::string& text, const std::string& word) {
  if (word.empty()) return false;
  auto inWord = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  };
  for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) {
    const bool before = p > 0 && inWord(text[p - 1]);
    const size_t after = p + word.size();
    const bool next = after < text.size() &&
                      (inWord(text[after]) ||
                       (text[after] == '.' && after + 1 < text.size() && inWord(text[after + 1])));
    if (!before && !next) return true;
  }
  return false;
}

std::string LocalTimeText(std::time_t t) {
  std::tm lt{};
  localtime_r(&t, &lt);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &lt);
  return text;
}

std::string ModifiedText(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto ft = fs::last_write_time(path, ec);
  if (ec) return std::string();
  auto st = std::chrono::file_clock::to_sys(ft);
  return LocalTimeText(std::chrono::system_clock::to_time_t(st));
}

int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// The command text of a command file, as the worker reads it.
std::string CommandText(const std::string& path) {
  try {
    tXmlDocument doc;
    doc.LoadFromFile(path);
    tXmlNode cmd = doc.TopElement("CMD");
    return cmd ? Trim(cmd.Text()) : std::string();
  } catch (const std::exception& e) {
    return std::string("not readable: ") + e.what();
  }
}

// The queue number in an EQ file (ANSI code page, or UTF-8 with its mark).
std::string QueueNumber(const std::string& path) {
  try {
    std::string bytes = ReadFileBytes(path);
    if (StartsWith(bytes, "\xEF\xBB\xBF")) return bytes.substr(3);
    return AnsiToUtf8(bytes);
  } catch (const std::exception&) {
    return std::string();
  }
}

struct tOrderFacts {
  std::optional<int32_t> number;
  std::string webId;
};

// The order number (external source 120) and web identifier of an order file; nothing when
// the file does not load.
std::optional<tOrderFacts> ReadOrderFacts(const std::string& path) {
  try {
    tXmlDocument doc;
    doc.LoadFromFile(path);
    tXmlNode root = doc.Root();
    if (!root) return std::nullopt;
    tOrderFacts facts;
    for (const tXmlNode& s : root.Children("ExtSource")) {
      const std::string source = s.Attr("source"), id = s.Attr("extID");
      int32_t n = 0;
      if (source == kOrderNumberSource && !facts.number && TryParseXmlInt(id, &n)) facts.number = n;
      if (source == kStatusIdSource && facts.webId.empty()) facts.webId = id;
    }
    return facts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct tSegment {
  std::string file, kind;
  bool closed = false;             // something after it ended it (not the end of the logs)
  bool cutByNewRun = false;        // a new run of the program began while it was open
  bool placed = false;             // the cash server's sequence was logged for it
  std::set<std::string> orderIds;  // of the status posts made in it
};

// Cuts the log, line by line, into the stretches that belong to one file taken.
class tSegmenter {
 public:
  // The index of the stretch the line belongs to, or -1.
  int Add(const std::string& text) {
    std::string name, kind;
    if (FoundFileLine(text, &name, &kind)) {
      End(true);
      segments_.push_back({name, kind, false, false, false, {}});
      current_ = static_cast<int>(segments_.size() - 1);
    } else if (StartsNewRun(text)) {
      if (current_ >= 0) segments_[static_cast<size_t>(current_)].cutByNewRun = true;
      current_ = -1;
      return -1;
    } else if (IsServiceLine(text)) {
      return -1;
    } else if (EndsFileLines(text) || SettlesIteration(text)) {
      End(true);
      return -1;
    }
    if (current_ < 0) return -1;
    if (StartsWith(text, "thrd: ZoltSQ=")) segments_[static_cast<size_t>(current_)].placed = true;
    std::string url, body;
    if (ParseSending(text, &url, &body)) {
      if (auto id = FormValue(body, "order_id")) {
        segments_[static_cast<size_t>(current_)].orderIds.insert(*id);
      }
    }
    return current_;
  }
  const std::vector<tSegment>& Segments() const { return segments_; }

 private:
  // The end of an iteration makes its files' placements durable (the map, the folders, the
  // journal's end lines) and logs a failure of that right after the last file's lines. The
  // folder flush happens only there; the map and the journal are also written while an order
  // is placed, so their failures end the file's lines only once its placement is done (after
  // the sequence line nothing of the file writes them).
  bool SettlesIteration(const std::string& text) const {
    if (StartsWith(text, "thrd: can't flush the folder ")) return true;
    const bool placed = current_ >= 0 && segments_[static_cast<size_t>(current_)].placed;
    return placed &&
           (StartsWith(text, "thrd: placement journal ") || StartsWith(text, "thrd: map file "));
  }

  void End(bool closed) {
    if (current_ >= 0) segments_[static_cast<size_t>(current_)].closed = closed;
    current_ = -1;
  }
  std::vector<tSegment> segments_;
  int current_ = -1;
};

// Fills an attempt's outcome from its lines.
void Judge(tTraceAttempt& a, bool closed, bool cutByNewRun) {
  bool killUnpaid = false;
  for (const tLogLine& l : a.lines) {
    if (StartsWith(l.text, "thrd: CMD = ")) a.command = l.text.substr(12);
    if (StartsWith(l.text, "thrd: ZoltSQ=")) a.sequence = l.text.substr(13);
    if (StartsWith(l.text, "thrd: executing KILL_NOT_PAID ")) killUnpaid = true;
    // Logged after the placement (or payment) went through: the iteration's failure, not the
    // file's, which is filed as done.
    if (l.kind == "ERROR" &&
        (StartsWith(l.text, kPlacedBut) || StartsWith(l.text, kCancelledBut))) {
      if (a.detail.empty()) a.detail = l.text.substr(6);
      continue;
    }
    if (a.outcome.empty() && l.kind == "ERROR") {
      a.outcome = "failed";
      a.detail = StartsWith(l.text, "thrd: ") ? l.text.substr(6) : l.text;
    }
    if (a.outcome.empty() && l.kind == "WARNING" &&
        (StartsWith(l.text, "error connecting to cash server: ") ||
         l.text == "can't get active waiter" ||
         l.text == "can't get neither active nor offline waiter")) {
      a.outcome = "not taken";
      a.detail = l.text;
    }
  }
  if (!a.outcome.empty()) return;
  if (!closed) {
    a.outcome = "unfinished";
    if (cutByNewRun) {
      a.detail = "the service started anew before an outcome was logged (it was killed or died)";
    }
    return;
  }
  a.outcome = "done";
  const std::string cmd = UpperCaseAscii(a.command);
  if (killUnpaid) {
    a.what = "cancelled (unpaid: the files only)";
  } else if (cmd == "OCREATE") {
    a.what = "created at the cash server";
  } else if (cmd == "OVALIDATE") {
    a.what = "validated (unpaid)";
  } else if (cmd == "FPRINT") {
    a.what = "printed and paid";
  } else if (cmd == "KILL") {
    a.what = "cancelled at the cash server";
  } else if (cmd == "DELIVERY") {
    a.what = "delivery state confirmed";
  } else if (cmd == "VDU") {
    a.what = "state confirmed";
  } else {
    a.what = "handled";
  }
}

std::string EndpointName(const tTraceSettings& s, const std::string& url) {
  const std::pair<const tConSettings*, const char*> names[] = {
      {&s.orders, "Orders"}, {&s.checks, "Checks"}, {&s.cancels, "Cancels"}, {&s.ping, "Ping"}};
  for (const auto& [c, name] : names) {
    if (c->Host.empty()) continue;
    // The service logs the URL with its password masked; older versions logged it whole.
    const std::string composed = ComposeURL(*c, false, false);
    if (SameNoCaseAscii(composed, url) || SameNoCaseAscii(MaskURLPassword(composed), url)) {
      return name;
    }
  }
  return MaskPasswords(url);
}

// The posts of an attempt: each "sending" line with the line that tells how it went, and
// posts kept untried behind older ones.
void CollectPosts(const tTraceSettings& s, tTraceAttempt& a) {
  tTracePost* last = nullptr;
  for (const tLogLine& l : a.lines) {
    std::string url, body;
    if (ParseSending(l.text, &url, &body)) {
      tTracePost p;
      p.day = l.day;
      p.time = l.time;
      p.endpoint = EndpointName(s, url);
      p.body = body;
      p.eq = FormValue(body, "eq").value_or("");
      p.status = FormValue(body, "status").value_or("");
      p.outcome = "unknown";
      a.posts.push_back(p);
      last = &a.posts.back();
    } else if (last && StartsWith(l.text, kSent)) {
      last->outcome = "arrived";
      last->detail = l.text.substr(kSent.size(), l.text.size() - kSent.size() - 1);
    } else if (last && StartsWith(l.text, kSendFailed)) {
      last->outcome = "failed";
      last->detail = l.text.substr(kSendFailed.size());
    } else if (last && StartsWith(l.text, kKeptFor)) {
      last->outcome = "kept";
      last->keptName = l.text.substr(l.text.rfind(": ") + 2);
    } else if (StartsWith(l.text, kKeptBehind)) {
      tTracePost p;
      p.day = l.day;
      p.time = l.time;
      p.outcome = "queued";
      p.keptName = l.text.substr(l.text.rfind(": ") + 2);
      a.posts.push_back(p);
      last = nullptr;
    }
  }
}

void AddPlaces(const std::string& folder, const std::string& nameTemplate, const std::string& place,
               std::vector<tTracePlace>& places) {
  if (folder.empty()) return;
  for (const std::string& name : ListDirectory(folder, nameTemplate)) {
    const std::string path = folder + name;
    if (!FileExists(path)) continue;
    tTracePlace p;
    p.place = place;
    p.path = path;
    p.size = SizeOf(path);
    p.modified = ModifiedText(path);
    places.push_back(p);
  }
}

// Where the files of these names lie now, in the order folders, the command folders and the
// EQ folder.
std::vector<tTracePlace> PlacesOf(const tTraceSettings& s, const std::vector<std::string>& files) {
  std::vector<tTracePlace> places;
  for (const std::string& name : files) {
    AddPlaces(s.orderDir, name, "order folder", places);
    AddPlaces(s.orderDir, name + ".failed", "order folder, renamed after a failure", places);
    AddPlaces(s.oldOrderDir, name, "old orders", places);
    AddPlaces(s.failedOrderDir, name, "failed orders", places);
    AddPlaces(s.unpaidDir, name, "unpaid copy", places);
    AddPlaces(s.cmdDir, name, "command folder", places);
    AddPlaces(s.failedCmdDir, name, "failed commands", places);
    AddPlaces(s.failedCmdDir, WithoutFileExt(name) + "_*" + FileExt(name),
              "failed commands (discarded: the order had failed)", places);
    AddPlaces(s.eqDir, name, "EQ file", places);
  }
  for (tTracePlace& p : places) {
    if (p.place == "EQ file") p.note = "queue number " + QueueNumber(p.path);
    if (StartsWith(p.place, "command folder") || StartsWith(p.place, "failed commands")) {
      p.note = CommandText(p.path);
    }
  }
  return places;
}

// Whether an order file's bytes may hold `webId` as its web identifier, a quick look before
// the file is read as a document. Only a printable ASCII identifier without a character that
// a document writes as a reference (or a blank, which a line break or tab reads as) stands as
// it is in a file of an ASCII-compatible encoding (no zero bytes: not UTF-16); any other is
// left to the document. The bytes around it (quotes, blanks around "=") are the document's.
bool MayHoldWebId(const std::string& bytes, const std::string& webId) {
  const bool literal = std::all_of(webId.begin(), webId.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
  });
  if (!literal || bytes.find('\0') != std::string::npos) return true;
  return bytes.find(webId) != std::string::npos;
}

// Order files in the order folders whose web identifier is `webId`.
std::vector<std::string> FilesWithWebId(const tTraceSettings& s, const std::string& webId) {
  std::vector<std::string> names;
  for (const std::string& folder : {s.oldOrderDir, s.orderDir, s.failedOrderDir, s.unpaidDir}) {
    if (folder.empty()) continue;
    for (const std::string& name : ListDirectory(folder, "*.xml")) {
      std::string bytes;
      try {
        bytes = ReadFileBytes(folder + name);
      } catch (const std::exception&) {
        continue;
      }
      if (!MayHoldWebId(bytes, webId)) continue;
      auto facts = ReadOrderFacts(folder + name);
      if (!facts || facts->webId != webId) continue;
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& n) { return SameFile(n, name); })) {
        names.push_back(name);
      }
    }
  }
  return names;
}

void Summarise(tTraceReport& r) {
  tTraceSummary& s = r.summary;
  for (const tTraceAttempt& a : r.attempts) {
    if (a.outcome != "done") continue;
    const std::string cmd = UpperCaseAscii(a.command);
    // The time of the placement is the line that reported the cash server's sequence.
    std::string day = a.First().day, time = a.First().time;
    for (const tLogLine& l : a.lines) {
      if (StartsWith(l.text, "thrd: ZoltSQ=") ||
          StartsWith(l.text, "thrd: executing KILL_NOT_PAID")) {
        day = l.day;
        time = l.time;
      }
    }
    if (a.kind == "order" && (cmd == "OCREATE" || cmd == "OVALIDATE")) {
      s.placedAs = cmd == "OCREATE" ? "created" : "validated";
      s.placedDay = day;
      s.placedTime = time;
      s.sequence = a.sequence;
    } else if (cmd == "FPRINT") {
      s.paidDay = day;
      s.paidTime = time;
    } else if (cmd == "KILL") {
      s.cancelledDay = day;
      s.cancelledTime = time;
      s.cancelledHow =
          a.what.find("unpaid") != std::string::npos ? "unpaid: files only" : "at the cash server";
    }
  }
  // The record a lookup finds; else (a cancelled or failed print removed it) the newest.
  if (r.mapWinner) {
    s.guid = GUIDToString(r.map.records[*r.mapWinner].value.GUID);
  } else if (!r.map.records.empty()) {
    s.guid = GUIDToString(r.map.records.back().value.GUID);
  }
  if (!r.attempts.empty() && r.attempts.back().outcome != "done") {
    const tTraceAttempt& a = r.attempts.back();
    s.lastOutcome = a.outcome;
    s.lastDetail = a.detail;
    s.lastDay = a.First().day;
    s.lastTime = a.First().time;
  }

  bool handled = false;
  for (const tTracePlace& p : r.places) {
    s.now.push_back(p.place + ": " + p.path + (p.note.empty() ? "" : " (" + p.note + ")"));
    if (p.place == "old orders") handled = true;
  }
  for (const tTracePlace& p : r.places) {
    if (p.place == "order folder") {
      // What the next iteration does with it depends on how the last try of the file went.
      const tTraceAttempt* last = nullptr;
      for (const tTraceAttempt& a : r.attempts) {
        if (a.kind == "order") last = &a;
      }
      // A file put under the name while the last one was handled is another file, kept
      // unread for the next iteration.
      const bool replaced =
          last && std::any_of(last->lines.begin(), last->lines.end(), [](const tLogLine& l) {
            return l.kind == "WARNING" && l.text.find(kReplaced) != std::string::npos;
          });
      // A failure with the placement in flight keeps the file for the resume.
      const bool resumed =
          std::any_of(r.inFlight.begin(), r.inFlight.end(), [&p](const tPlacementRecord& f) {
            return f.source == tPlacementSource::kOrder && SameFile(f.fileName, FileNameOf(p.path));
          });
      if (replaced) {
        s.pending.push_back(
            "the order file was replaced while its last try was handled: the new file "
            "waits in the order folder: the next iteration takes it");
      } else if (resumed) {
        s.pending.push_back(
            "the order file stays in the order folder while its placement is in flight: "
            "the next iteration resumes it");
      } else if (last && last->outcome == "failed") {
        s.pending.push_back(
            "the order file is still in the order folder and its last try "
            "failed: it fails at every iteration until an operator moves it");
      } else if (last && last->outcome == "not taken") {
        s.pending.push_back(
            "the order file is still in the order folder: the next iteration "
            "tries it again");
      } else {
        s.pending.push_back(
            "the order file waits in the order folder: the next iteration "
            "takes it");
      }
    } else if (p.place == "order folder, renamed after a failure") {
      s.pending.push_back("the order file was set aside in place as " + FileNameOf(p.path) +
                          " (the failed-orders folder did not take it): it needs an operator");
    } else if (p.place == "failed orders") {
      s.pending.push_back(
          "the order failed and lies in the failed-orders folder: it needs an "
          "operator");
    } else if (p.place == "command folder") {
      s.pending.push_back(
          "a command (" + p.note + ") waits in the command folder" +
          (handled ? std::string() : std::string(": its order has not been handled yet")));
    }
  }
  size_t waiting = 0, dead = 0;
  for (const tTraceKeptPost& k : r.keptPosts) (k.folder == "outbox" ? waiting : dead)++;
  if (waiting) {
    s.pending.push_back(std::to_string(waiting) + (waiting == 1 ? " post waits" : " posts wait") +
                        " in the outbox to be retried");
  }
  if (dead) {
    s.pending.push_back(std::to_string(dead) + (dead == 1 ? " post was" : " posts were") +
                        " given up (dead-letter folder): the front end never got " +
                        (dead == 1 ? "it" : "them"));
  }
  for (const tPlacementRecord& p : r.inFlight) {
    s.pending.push_back(
        "a placement is in flight: " + p.command + " of " +
        (p.source == tPlacementSource::kOrder ? "the order file " : "the command file ") +
        p.fileName + ", state " + PlacementStateName(p.state) +
        (p.guid.empty() ? std::string() : ", order " + p.guid) +
        (p.failure.empty() ? std::string() : ", taking back: " + p.failure) +
        "; the worker resumes it when it takes the file again");
  }
  if (!r.attempts.empty() && r.attempts.back().outcome == "unfinished") {
    s.pending.push_back(
        "the newest attempt has no outcome in the log yet (still running, or "
        "the service stopped in the middle of it)");
  }
}

}  // namespace

std::string MaskPasswords(const std::string& text) {
  // Each URL in the text runs from its "://" to the next blank or ")" (a log line's
  // "URL (body)"); its password is masked as the service masks it.
  std::string out = text;
  for (size_t p = out.find("://"); p != std::string::npos; p = out.find("://", p + 3)) {
    size_t end = out.find_first_of(" )", p + 3);
    if (end == std::string::npos) end = out.size();
    const std::string masked = MaskURLPassword(out.substr(p, end - p));
    out.replace(p, end - p, masked);
  }
  return out;
}

tTraceSettings tTraceSettings::Read() {
  tTraceSettings s;
  s.settingsFile = SettingsFilePath();
  s.logFolder = LogFolder();
  s.mapFile = MapFilePath();
  s.journalFile = JournalBesideMap(s.mapFile);
  tIniFile ini(s.settingsFile);
  auto folder = [&ini](const char* key) {
    std::string f = IncludeTrailingDelimiter(ini.ReadString(kSection, key, ""));
    return f == "/" ? std::string() : f;
  };
  s.cmdDir = folder("CMDDir");
  if (!s.cmdDir.empty()) s.failedCmdDir = DerivedFolder(s.cmdDir, "failed_");
  s.orderDir = folder("XMLDir");
  if (!s.orderDir.empty()) {
    s.oldOrderDir = DerivedFolder(s.orderDir, "old_");
    s.failedOrderDir = DerivedFolder(s.orderDir, "failed_");
  }
  s.unpaidDir = folder("UnpDir");
  s.eqDir = folder("EQDir");
  tOutboxFolders outbox = OutboxFoldersBeside(s.logFolder);
  s.outboxDir = outbox.Outbox;
  s.deadDir = outbox.Dead;
  auto url = [&ini](const char* key, tConSettings& c) {
    try {
      SplitURL(ini.ReadString(kSection, key, ""), c, "HTTP");
    } catch (const std::exception&) {
      c = tConSettings();  // a URL the service cannot use either: no endpoint to name
    }
  };
  url("OrdersURL", s.orders);
  url("ChecksURL", s.checks);
  url("CancelsURL", s.cancels);
  url("PingURL", s.ping);
  return s;
}

tTraceReport TraceOrder(const tTraceSettings& settings, const std::string& key, int days,
                        double now) {
  tTraceReport r;
  r.key = key;
  r.logFolder = settings.logFolder;
  r.mapFile = settings.mapFile;

  // The logs are read twice, a file at a time, so that only the lines that matter are kept:
  // once to learn which files the key stands for, once to take their lines.
  const std::vector<tDailyLog> logs = ListDailyLogs(settings.logFolder, static_cast<size_t>(days));
  auto readLogs = [&](const std::function<void(tLogLine &&)>& fn) {
    for (const tDailyLog& log : logs) {
      try {
        ForEachLogLine(ReadFileBytes(settings.logFolder + log.name), log, fn);
      } catch (const std::exception& e) {
        if (std::find(r.problems.begin(), r.problems.end(), e.what()) == r.problems.end()) {
          r.problems.push_back(e.what());
        }
      }
    }
  };
  for (const tDailyLog& log : logs) r.logs.push_back(log.name);
  tSegmenter first;
  readLogs([&first](tLogLine&& line) { first.Add(line.text); });
  const std::vector<tSegment>& segments = first.Segments();

  // The file names the key stands for: a file name as given, else KEY.xml, and the files
  // whose posts or order documents carry the key as their web identifier.
  const std::string base = FileNameOf(key);
  const bool named = base.find('.') != std::string::npos;
  const std::string guess = named ? base : base + ".xml";
  auto isOurs = [&r](const std::string& file) {
    return std::any_of(r.files.begin(), r.files.end(),
                       [&](const std::string& f) { return SameFile(f, file); });
  };
  auto addFile = [&r, &isOurs](const std::string& name) {
    if (!isOurs(name)) r.files.push_back(name);
  };
  r.files = {guess};
  r.places = PlacesOf(settings, r.files);
  const bool guessSeen =
      !r.places.empty() || std::any_of(segments.begin(), segments.end(),
                                       [&](const tSegment& s) { return SameFile(s.file, guess); });
  if (!named) {
    if (!guessSeen) r.files.clear();
    for (const tSegment& seg : segments) {
      if (seg.orderIds.count(key)) addFile(seg.file);
    }
    // The logs may not reach back far enough: look for the web identifier in the orders.
    if (r.files.empty()) r.files = FilesWithWebId(settings, key);
    if (r.files.empty()) r.files = {guess};
    r.places = PlacesOf(settings, r.files);
  }
  for (const std::string& folder :
       {settings.orderDir, settings.oldOrderDir, settings.failedOrderDir, settings.unpaidDir,
        settings.cmdDir, settings.failedCmdDir, settings.eqDir}) {
    if (!folder.empty()) r.folders.push_back(folder);
  }

  // What the order document says about itself (the map is keyed by its order number).
  for (const tTracePlace& p : r.places) {
    if (p.place == "EQ file" || StartsWith(p.place, "command") ||
        StartsWith(p.place, "failed commands")) {
      continue;
    }
    if (auto facts = ReadOrderFacts(p.path)) {
      r.orderNumber = facts->number;
      r.webId = facts->webId;
      break;
    }
  }
  if (!r.orderNumber) {
    int32_t n = 0;
    const std::string stem = WithoutFileExt(r.files.front());
    if (IsDecimal(stem) && TryParseXmlInt(stem, &n)) r.orderNumber = n;
  }

  // The identifiers its posts carry.
  std::set<std::string> ids;
  for (const std::string& f : r.files) ids.insert(WithoutFileExt(f));
  if (!r.webId.empty()) ids.insert(r.webId);
  if (!named) ids.insert(key);
  for (const tSegment& seg : segments) {
    if (isOurs(seg.file)) ids.insert(seg.orderIds.begin(), seg.orderIds.end());
  }
  if (r.webId.empty()) {
    // Posts carry the web identifier when the order has one, else the file's number.
    for (const std::string& id : ids) {
      if (!isOurs(id + ".xml") && !isOurs(id)) r.webId = id;
    }
  }

  // The second reading: the lines of its files' stretches, and lines elsewhere that name the
  // file, the order or one of its kept posts (the line that keeps a post comes before the
  // outbox's lines about it).
  std::vector<std::string> words;
  for (const std::string& f : r.files) words.push_back(f);
  if (r.orderNumber) words.push_back("order " + std::to_string(*r.orderNumber));
  std::set<std::string> postNames;
  std::vector<std::pair<int, std::vector<tLogLine>>> stretches;  // ours, in log order
  tSegmenter second;
  bool takeNext = false;
  readLogs([&](tLogLine&& line) {
    const std::string& text = line.text;
    const int at = second.Add(text);
    if (at >= 0 && isOurs(second.Segments()[static_cast<size_t>(at)].file)) {
      if (StartsWith(text, kKeptFor) || StartsWith(text, kKeptBehind)) {
        postNames.insert(text.substr(text.rfind(": ") + 2));
      }
      if (stretches.empty() || stretches.back().first != at) stretches.push_back({at, {}});
      stretches.back().second.push_back(std::move(line));
      takeNext = false;
      return;
    }
    bool take = takeNext && (StartsWith(text, kSent) || StartsWith(text, kSendFailed));
    takeNext = false;
    std::string url, body;
    if (ParseSending(text, &url, &body)) {
      auto id = FormValue(body, "order_id");
      if (id && ids.count(*id)) take = takeNext = true;
    }
    for (const std::string& w : words) take = take || HasWord(text, w);
    for (const std::string& n : postNames) take = take || text.find(n) != std::string::npos;
    if (take) r.otherLines.push_back(std::move(line));
  });

  // Attempts, numbered per file, kind and command: a print after the order is not a second
  // try.
  for (auto& [at, lines] : stretches) {
    const tSegment& seg = second.Segments()[static_cast<size_t>(at)];
    tTraceAttempt a;
    a.file = seg.file;
    a.kind = seg.kind;
    a.lines = std::move(lines);
    Judge(a, seg.closed, seg.cutByNewRun);
    a.number = 1;
    for (const tTraceAttempt& before : r.attempts) {
      if (SameFile(before.file, a.file) && before.kind == a.kind &&
          SameNoCaseAscii(before.command, a.command)) {
        ++a.number;
      }
    }
    CollectPosts(settings, a);
    r.attempts.push_back(std::move(a));
  }
  // What became of the posts kept in the outbox, as the later rounds tell it.
  for (const tLogLine& l : r.otherLines) {
    for (tTraceAttempt& a : r.attempts) {
      for (tTracePost& p : a.posts) {
        if (p.keptName.empty() || l.text.find(p.keptName) == std::string::npos) continue;
        if (StartsWith(l.text, kDelivered)) {
          p.outcome = "delivered";
          p.detail = "from the outbox at " + l.day + " " + l.time;
        } else if (StartsWith(l.text, kGivenUp)) {
          p.outcome = "given up";
          p.detail = "moved to the dead-letter folder at " + l.day + " " + l.time;
        } else if (StartsWith(l.text, kStillKept)) {
          p.detail = l.text.substr(kStillKept.size(), l.text.rfind(": ") - kStillKept.size());
        }
      }
    }
  }

  // The posts kept for it now.
  for (const auto& [folder, label] :
       {std::pair{settings.outboxDir, "outbox"}, std::pair{settings.deadDir, "dead-letter"}}) {
    if (!DirectoryExists(folder)) continue;
    r.folders.push_back(folder);
    std::vector<std::string> names = ListDirectory(folder, "*.post");
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (StartsWith(name, ".")) continue;  // a write in progress
      tTraceKeptPost k;
      k.folder = label;
      k.path = folder + name;
      bool ours = postNames.count(name) > 0;
      try {
        tKeptPost post = ParseKeptPost(ReadFileBytes(k.path));
        k.tries = post.Tries;
        k.url = MaskPasswords(post.URL);
        k.body = post.Body;
        auto id = FormValue(post.Body, "order_id");
        ours = ours || (id && ids.count(*id));
      } catch (const std::exception& e) {
        k.problem = e.what();
      }
      if (ours) r.keptPosts.push_back(k);
    }
  }
  // A post kept untried has no body in the log: its file tells it while it is kept.
  for (tTraceAttempt& a : r.attempts) {
    for (tTracePost& p : a.posts) {
      if (!p.body.empty() || p.keptName.empty()) continue;
      for (const tTraceKeptPost& k : r.keptPosts) {
        if (FileNameOf(k.path) != p.keptName) continue;
        p.body = k.body;
        p.eq = FormValue(k.body, "eq").value_or("");
        p.status = FormValue(k.body, "status").value_or("");
      }
    }
  }

  // The map's records for the order number.
  try {
    tMapSnapshot map = ReadMapSnapshot(settings.mapFile, now);
    r.map.fileName = map.fileName;
    r.map.exists = map.exists;
    r.map.cutOffset = map.cutOffset;
    r.map.cutBytes = map.cutBytes;
    if (r.orderNumber) {
      std::optional<size_t> winner = FindWinningRecord(map, *r.orderNumber, &r.mapNote);
      for (size_t i = 0; i < map.records.size(); ++i) {
        if (map.records[i].value.OrderId != *r.orderNumber) continue;
        if (winner && *winner == i) r.mapWinner = r.map.records.size();
        r.map.records.push_back(map.records[i]);
      }
    }
  } catch (const std::exception& e) {
    r.problems.push_back(e.what());
  }

  // Its placements still in flight: how far they got, which the worker resumes.
  r.journalFile = settings.journalFile;
  try {
    tJournalSnapshot journal = ReadJournalSnapshot(settings.journalFile);
    r.journalExists = journal.exists;
    r.journalTornBytes = journal.tornBytes;
    for (const tPlacementRecord& p : journal.inFlight) {
      if (isOurs(p.fileName) || (r.orderNumber && p.orderNumber == *r.orderNumber)) {
        r.inFlight.push_back(p);
      }
    }
  } catch (const std::exception& e) {
    r.problems.push_back(e.what());
  }

  Summarise(r);
  return r;
}

}  // namespace q2
