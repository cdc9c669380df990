/*
 * Turns the support command line for the /trace and /map modes into a report held in two text
 * buffers. TraceModeMain reads the log settings and calls RunTraceMode with the current day count.
 * RunTraceMode validates the arguments with ParseArgs and reads tTraceSettings. It then either
 * prints the order map through PrintMap or traces one order through TraceOrder, formatted as text
 * or JSON. Output is buffered, so stdout and stderr are each written once at the end, and every
 * path ends in kTraceFound, kTraceNothing or kTraceUsage.
 */
#include "trace/trace_main.h"

#include <algorithm>
#include <cstdio>

#include "core/convert.h"
#include "core/log.h"
#include "platform/datetime.h"
#include "trace/map_reader.h"
#include "trace/trace.h"
#include "xml/xml.h"

namespace q2 {

namespace {

// Upper bound for /days N; ParseArgs rejects any larger count.
constexpr int kMaxDays = 3660;

const char* const kUsage =
    "Usage: quillon2 /trace KEY [/days N] [/json]   the life of one order\n"
    "       quillon2 /map [/all]                    the order map\n"
    "KEY is an order number, a file name (with or without its extension) or a web order\n"
    "identifier. /days N reads the N newest daily logs (default 8). /json prints one JSON\n"
    "document. /all lists every record of the map with its offset, deleted and old ones too.\n";

bool IsSwitch(const std::string& arg) {
  // A switch needs at least one character after its '/' or '-', so a lone "/" or "-" is taken as a
  // key.
  return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-');
}

// Switch names compare without regard to case: "/Trace" and "-trace" both give "TRACE".
std::string SwitchName(const std::string& arg) { return UpperCaseAscii(arg.substr(1)); }

struct tTraceArgs {
  bool trace = false, map = false, json = false, all = false;
  int days = kTraceDefaultDays;
  bool hasDays = false;
  std::string key;
  bool hasKey = false;
};

// Parses the command line; an error text when it is not a valid one.
std::string ParseArgs(const std::vector<std::string>& args, tTraceArgs& a) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The argument after /trace is its key, whatever it looks like (a path begins with "/"),
    // unless it is one of the trace's own switches.
    const bool afterTrace = i > 0 && IsSwitch(args[i - 1]) && SwitchName(args[i - 1]) == "TRACE";
    const std::string name = IsSwitch(arg) ? SwitchName(arg) : std::string();
    const bool known =
        name == "TRACE" || name == "MAP" || name == "DAYS" || name == "JSON" || name == "ALL";
    // A non-switch, or an unknown switch right after /trace (a path such as "/var/x"), becomes the
    // key; a second key is an error rather than replacing the first.
    if (!IsSwitch(arg) || (afterTrace && !known)) {
      if (a.hasKey) return "more than one key: \"" + a.key + "\" and \"" + arg + "\"";
      a.key = arg;
      a.hasKey = true;
    } else if (name == "TRACE") {
      a.trace = true;
    } else if (name == "MAP") {
      a.map = true;
    } else if (name == "JSON") {
      a.json = true;
    } else if (name == "ALL") {
      a.all = true;
    } else if (name == "DAYS") {
      int32_t n = 0;
      // N must be the very next argument and an integer from 1 to kMaxDays, so "/days 0" or a
      // trailing "/days" fails.
      if (i + 1 >= args.size() || !TryParseXmlInt(args[i + 1], &n) || n < 1 || n > kMaxDays) {
        return "/days needs a number of daily logs from 1 to " + std::to_string(kMaxDays);
      }
      a.days = n;
      a.hasDays = true;
      // Skips the number so the loop does not take it as a key.
      ++i;
    } else {
      return "unknown switch \"" + arg + "\"";
    }
  }
  // Equal flags mean both modes were given or neither was.
  if (a.trace == a.map) return "choose one of /trace and /map";
  if (a.trace) {
    if (!a.hasKey || a.key.empty()) return "/trace needs a key";
    // Wildcards are refused because a trace follows exactly one order.
    if (a.key.find_first_of("*?") != std::string::npos) {
      return "the key \"" + a.key + "\" holds a wildcard; give one order";
    }
    if (a.all) return "/all belongs to /map";
  } else {
    if (a.hasKey) return "/map takes no key";
    if (a.json || a.hasDays) return "/json and /days belong to /trace";
  }
  // An empty text means the command line is valid.
  return std::string();
}

std::string MapLine(const tMapRecordView& r) {
  return std::to_string(r.value.OrderId) + "  " + GUIDToString(r.value.GUID) + "  " +
         FormatDayCount(r.value.Created);
}

// Returns kTraceNothing when the map cannot be read or does not exist; otherwise kTraceFound, even
// with no live record, which only adds a warning to err.
int PrintMap(const std::string& fileName, bool all, double now, std::string& out,
             std::string& err) {
  tMapSnapshot map;
  try {
    map = ReadMapSnapshot(fileName, now);
  } catch (const std::exception& e) {
    err += std::string("quillon2: cannot read the order map: ") + e.what() + "\n";
    return kTraceNothing;
  }
  if (!map.exists) {
    err += "quillon2: there is no order map at " + fileName + "\n";
    return kTraceNothing;
  }
  size_t live = 0;
  if (all) {
    out += "offset  state    number  guid                                    made\n";
    for (const tMapRecordView& r : map.records) {
      // Deleted outranks damaged, and damaged outranks old; only a record with none of the three
      // counts as live.
      const std::string state = r.deleted           ? "deleted"
                                : !r.damage.empty() ? "damaged"
                                : r.old             ? "old"
                                                    : "live";
      char head[32];
      snprintf(head, sizeof head, "%-7lld %-8s ", static_cast<long long>(r.offset), state.c_str());
      out += head + MapLine(r) + (r.damage.empty() ? "" : "  (" + r.damage + ")") + "\n";
      if (state == "live") ++live;
    }
  } else {
    // Live records in the order of their numbers, as the service's index holds them.
    std::vector<const tMapRecordView*> shown;
    for (const tMapRecordView& r : map.records) {
      if (!r.deleted && !r.old && r.damage.empty()) shown.push_back(&r);
    }
    // The stable sort keeps file order among records that share an OrderId.
    std::stable_sort(shown.begin(), shown.end(), [](const auto* a, const auto* b) {
      return a->value.OrderId < b->value.OrderId;
    });
    for (const tMapRecordView* r : shown) out += MapLine(*r) + "\n";
    live = shown.size();
    // Damaged records that are not deleted are listed after the live ones, old or not.
    for (const tMapRecordView& r : map.records) {
      if (!r.deleted && !r.damage.empty()) {
        out += "damaged record at offset " + std::to_string(r.offset) + ": " + MapLine(r) + " (" +
               r.damage + ")\n";
      }
    }
  }
  // A nonzero cutBytes marks a partial trailing record of that many bytes at cutOffset.
  if (map.cutBytes) {
    out += "cut record at offset " + std::to_string(map.cutOffset) + ": " +
           std::to_string(map.cutBytes) + " of " + std::to_string(kMapRecordSizeBytes) +
           " bytes (a write that did not finish; the records before it are whole)\n";
  }
  if (live == 0) err += "quillon2: the order map " + fileName + " holds no live record\n";
  return kTraceFound;
}

}  // namespace

bool IsTraceMode(const std::vector<std::string>& args) {
  // True if any argument is a /trace or /map switch; ParseArgs checks the rest later.
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return IsSwitch(a) && (SwitchName(a) == "TRACE" || SwitchName(a) == "MAP");
  });
}

int RunTraceMode(const std::vector<std::string>& args, double now, std::string& out,
                 std::string& err) {
  tTraceArgs a;
  const std::string problem = ParseArgs(args, a);
  if (!problem.empty()) {
    err += "quillon2: " + problem + "\n" + kUsage;
    return kTraceUsage;
  }
  const tTraceSettings settings = tTraceSettings::Read();
  // The map mode needs only the map file from the settings.
  if (a.map) return PrintMap(settings.mapFile, a.all, now, out, err);
  tTraceReport report = TraceOrder(settings, a.key, a.days, now);
  // Unreadable sources go to err, but the report is still formatted and its Found() alone decides
  // the status.
  for (const std::string& p : report.problems) err += "quillon2: could not read: " + p + "\n";
  if (a.json) {
    out += FormatTraceJson(report);
    // The not-found line goes to err so that out stays one JSON document.
    if (!report.Found()) err += NothingFoundLine(report) + "\n";
  } else {
    out += report.Found() ? FormatTraceText(report) : NothingFoundLine(report) + "\n";
  }
  return report.Found() ? kTraceFound : kTraceNothing;
}

int TraceModeMain(const std::vector<std::string>& args) {
  std::string out, err;
  // Overwritten on both paths; kept only if an exception escapes before assignment.
  int status = kTraceUsage;
  try {
    ReadLogSettings();
    status = RunTraceMode(args, Now(), out, err);
  } catch (const std::exception& e) {
    err += std::string("quillon2: ") + e.what() + "\n";
    // Any exception from reading settings or tracing ends in kTraceNothing, and the output
    // gathered so far is still printed.
    status = kTraceNothing;
  }
  // out is written before err; only stdout is flushed here.
  fwrite(out.data(), 1, out.size(), stdout);
  fwrite(err.data(), 1, err.size(), stderr);
  fflush(stdout);
  return status;
}

}  // namespace q2
