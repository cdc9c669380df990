// Fault directives and the countdown of error faults.
#include "zoltsim/faults.h"

#include <stdexcept>

#include "core/convert.h"
#include "xml/xml.h"

namespace q2::sim {
namespace {

// Every parse failure ends here, so callers get one std::invalid_argument whose message quotes the
// whole directive and the reason.
[[noreturn]] void Bad(const std::string& directive, const std::string& reason) {
  throw std::invalid_argument("bad fault directive \"" + directive + "\": " + reason);
}

// Splits on every colon and keeps empty fields: "a::b" gives "a", "", "b", and "" gives one empty
// part, so the result is never empty and callers may read parts[0] without a size check.
std::vector<std::string> SplitColons(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// Returns -1 for a non-hex character, so DecodePercent copies a malformed escape as it stands.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XY escapes into bytes, e.g. "a%3Ab" becomes "a:b"; a '%' not followed by two hex digits
// is kept literally.
std::string DecodePercent(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Uses TryParseXmlInt and rejects anything below min, e.g. "0" with min 1 reports "is not a number
// of 1 or more".
int ParseCount(const std::string& directive, const std::string& text, int min) {
  int32_t value = 0;
  if (!TryParseXmlInt(text, &value) || value < min) {
    Bad(directive, "\"" + text + "\" is not a number of " + std::to_string(min) + " or more");
  }
  return value;
}

// Only the exact lowercase words pass; anything else throws through Bad, which never returns, so
// no return follows.
bool ParseOnOff(const std::string& directive, const std::string& value) {
  if (value == "on") return true;
  if (value == "off") return false;
  Bad(directive, "expected on or off");
}

}  // namespace

// The first error fault in list order whose command matches wins, and "*" matches any command. A
// positive times counts down and the entry is erased at zero, e.g. times 2 answers twice; a times
// of zero or less never runs out. Returning right after erase keeps the invalidated iterator
// unused. Busy faults are consulted only for PayOrder when no listed error matched, and a negative
// busyTimes never runs out.
bool tFaultSet::TakeErrorFor(const std::string& command, int* number, std::string* text) {
  for (auto it = errors.begin(); it != errors.end(); ++it) {
    if (it->command != "*" && it->command != command) continue;
    *number = it->errorNumber;
    *text = it->errorText;
    if (it->times > 0 && --it->times == 0) errors.erase(it);
    return true;
  }
  if (command == "PayOrder" && busyTimes != 0) {
    *number = busyNumber;
    *text = BusyText(busyNumber);
    if (busyTimes > 0) --busyTimes;
    return true;
  }
  return false;
}

// Matches like TakeErrorFor, but skip first lets that many matching commands through normally
// without spending times, e.g. drop=Foo:1:2 answers two Foo calls and drops the third.
tAnswerMode tFaultSet::TakeAnswerFor(const std::string& command) {
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    if (it->command != "*" && it->command != command) continue;
    if (it->skip > 0) {
      --it->skip;
      return tAnswerMode::kNormal;
    }
    const tAnswerMode mode = it->mode;
    if (it->times > 0 && --it->times == 0) answers.erase(it);
    return mode;
  }
  return tAnswerMode::kNormal;
}

// One draw in 0..99 is shared by error, cut and empty by stacking their ranges: with 10, 20 and 5
// percent, draws 0-9 give an error, 10-29 a cut, 30-34 an empty answer and 35-99 a normal one.
void tFaultSet::DrawChaos(bool* error, tAnswerMode* mode, int* delayMs) {
  *error = false;
  *mode = tAnswerMode::kNormal;
  *delayMs = 0;
  if (!chaos.On()) return;
  std::uniform_int_distribution<int> percent(0, 99);
  int draw = percent(chaosRandom);
  if (draw < chaos.errorPercent) {
    *error = true;
  } else if ((draw -= chaos.errorPercent) < chaos.cutPercent) {
    *mode = tAnswerMode::kCut;
  } else if ((draw -= chaos.cutPercent) < chaos.emptyPercent) {
    *mode = tAnswerMode::kEmpty;
  }
  // The delay uses a second, independent draw, so it can add to any outcome; a maxDelayMs of 0
  // turns delays off whatever delayPercent says.
  if (chaos.maxDelayMs > 0 && percent(chaosRandom) < chaos.delayPercent) {
    *delayMs = std::uniform_int_distribution<int>(1, chaos.maxDelayMs)(chaosRandom);
  }
}

// Any number other than kBusyLocked gets the busy-server text.
std::string BusyText(int errorNumber) {
  return errorNumber == kBusyLocked ? "order is locked by another station, try again later"
                                    : "cash server is busy, try again later";
}

// Splits on newline and '&', trims and drops empty pieces, so "a=1&&b=2\n" gives two directives;
// decoding runs after the split, so %26 puts a literal '&' into a value. The loop reaches
// text.size() to flush the last piece.
std::vector<std::string> SplitDirectives(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '&') {
      piece = Trim(piece);
      if (!piece.empty()) pieces.push_back(DecodePercent(piece));
      piece.clear();
    } else {
      piece += text[i];
    }
  }
  return pieces;
}

// Only the bare word reset may lack '='; it returns the default tDirective.
tDirective ParseDirective(const std::string& text) {
  tDirective d;
  const size_t eq = text.find('=');
  const std::string name = text.substr(0, eq);
  const std::string value = eq == std::string::npos ? std::string() : text.substr(eq + 1);
  if (eq == std::string::npos) {
    if (name == "reset") return d;
    Bad(text, "expected name=value or reset");
  }
  // Example: "error=Foo:5:a:b:3" gives times 3 and text "a:b", while "error=Foo:5:3" has only
  // three fields, so "3" is the text and no times is set.
  if (name == "error") {
    // CMD:N:TEXT[:TIMES]; the text may hold colons, the last field counts as TIMES only
    // when it is a number.
    std::vector<std::string> parts = SplitColons(value);
    if (parts.size() < 3 || parts[0].empty()) Bad(text, "expected error=CMD:N:TEXT[:TIMES]");
    d.kind = tDirective::tKind::kError;
    d.fault.command = parts[0];
    int32_t number = 0;
    if (!TryParseXmlInt(parts[1], &number)) Bad(text, "\"" + parts[1] + "\" is not a number");
    d.fault.errorNumber = number;
    int32_t times = 0;
    if (parts.size() >= 4 && TryParseXmlInt(parts.back(), &times)) {
      // An explicit TIMES below 1 is an error rather than "endless"; an omitted TIMES leaves the
      // field as tDirective sets it.
      if (times < 1) Bad(text, "times must be 1 or more");
      d.fault.times = times;
      parts.pop_back();
    }
    for (size_t i = 2; i < parts.size(); ++i) {
      d.fault.errorText += (i > 2 ? ":" : "") + parts[i];
    }
    return d;
  }
  if (name == "busy") {
    const std::vector<std::string> parts = SplitColons(value);
    if (parts.size() > 2) Bad(text, "expected busy=N[:TIMES]");
    d.kind = tDirective::tKind::kBusy;
    d.fault.command = "PayOrder";
    d.fault.errorNumber = ParseCount(text, parts[0], 0);
    if (d.fault.errorNumber != kBusyLocked && d.fault.errorNumber != kBusyServer) {
      Bad(text, "the busy answers are 2107 and 2123");
    }
    // busy=2107:0 stores times 0, which TakeErrorFor treats as no busy answers; without TIMES, -1
    // means endless.
    d.fault.times = parts.size() == 2 ? ParseCount(text, parts[1], 0) : -1;
    return d;
  }
  if (name == "close") {
    if (value != "after-handshake" && value != "mid-response" && value != "off") {
      Bad(text, "expected after-handshake, mid-response or off");
    }
    d.kind = tDirective::tKind::kClose;
    d.mode = value;
    return d;
  }
  if (name == "handshake") {
    if (value != "none" && value != "on") Bad(text, "expected none or on");
    d.kind = tDirective::tKind::kHandshake;
    d.on = value == "on";
    return d;
  }
  if (name == "garbage") {
    d.kind = tDirective::tKind::kGarbage;
    d.on = ParseOnOff(text, value);
    return d;
  }
  if (name == "hold" || name == "drop" || name == "empty") {
    // CMD[:TIMES[:SKIP]]; "hold=off" releases the answers held so far.
    if (name == "hold" && value == "off") {
      d.kind = tDirective::tKind::kRelease;
      return d;
    }
    const std::vector<std::string> parts = SplitColons(value);
    if (parts.size() > 3 || parts[0].empty()) {
      Bad(text, "expected " + name + "=CMD[:TIMES[:SKIP]]");
    }
    d.kind = tDirective::tKind::kAnswer;
    d.answer.command = parts[0];
    d.answer.mode = name == "hold"   ? tAnswerMode::kHold
                    : name == "drop" ? tAnswerMode::kDrop
                                     : tAnswerMode::kEmpty;
    // Here TIMES must be 1 or more and an omitted one becomes -1, which the Take methods never
    // count down.
    d.answer.times = parts.size() >= 2 ? ParseCount(text, parts[1], 1) : -1;
    d.answer.skip = parts.size() == 3 ? ParseCount(text, parts[2], 0) : 0;
    return d;
  }
  if (name == "chaos") {
    // SEED:ERROR%:CUT%:EMPTY%:DELAY%[:MAXMS], or off.
    d.kind = tDirective::tKind::kChaos;
    if (value == "off") return d;
    const std::vector<std::string> parts = SplitColons(value);
    if (parts.size() < 5 || parts.size() > 6) {
      Bad(text, "expected chaos=SEED:ERROR:CUT:EMPTY:DELAY[:MAXMS] or chaos=off");
    }
    // The seed goes through the 32-bit parser, so seeds above INT32_MAX are rejected.
    d.chaos.seed = static_cast<uint64_t>(ParseCount(text, parts[0], 0));
    d.chaos.errorPercent = ParseCount(text, parts[1], 0);
    d.chaos.cutPercent = ParseCount(text, parts[2], 0);
    d.chaos.emptyPercent = ParseCount(text, parts[3], 0);
    d.chaos.delayPercent = ParseCount(text, parts[4], 0);
    d.chaos.maxDelayMs = parts.size() == 6 ? ParseCount(text, parts[5], 0) : 200;
    // Error, cut and empty share one 0..99 draw in DrawChaos and so must sum to at most 100; delay
    // has its own draw and is checked alone.
    if (d.chaos.errorPercent + d.chaos.cutPercent + d.chaos.emptyPercent > 100 ||
        d.chaos.delayPercent > 100) {
      Bad(text, "percentages above 100");
    }
    return d;
  }
  // Unlike the counts above, any 32-bit integer is accepted here, negatives included.
  if (name == "read-after") {
    int32_t polls = 0;
    if (!TryParseXmlInt(value, &polls)) Bad(text, "\"" + value + "\" is not a number");
    d.kind = tDirective::tKind::kReadAfter;
    d.number = polls;
    return d;
  }
  if (name == "journal") {
    if (value != "clear") Bad(text, "expected journal=clear");
    d.kind = tDirective::tKind::kClearJournal;
    return d;
  }
  Bad(text, "unknown directive");
}

}  // namespace q2::sim
