// The trace report as text for a person and as one JSON document for scripts.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "trace/trace.h"

namespace q2 {

namespace {

using nlohmann::json;

// A text of the log, a file or the journal as one piece of a line of the text report:
// control characters (a lone LF or CR that the log keeps in its line, a terminal's escape)
// shown as \xNN, so that what another party wrote (the cash server's error text, a file
// name, a command file's text, a reply) cannot print lines of its own among the report's.
std::string Shown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    // Each byte below 0x20 or equal to 0x7F becomes four characters: a backslash, x and two
    // upper-case hex digits, so a lone LF becomes \x0A and an escape byte becomes \x1B. Bytes from
    // 0x80 up pass through unchanged, so UTF-8 sequences stay whole. The reserve covers the usual
    // text with no control bytes; each escape grows the string by three more.
    if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      // The high nibble comes from c >> 4 and the low one from c & 15: for 0x1B that is kHex[1] =
      // '1' and kHex[11] = 'B'.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// These overloads let ShownForText escape a string, a list, a log line or a post with the same
// call.
void Show(std::string& text) { text = Shown(text); }
void Show(std::vector<std::string>& texts) {
  for (std::string& t : texts) Show(t);
}
// Only the line's text is escaped; its day, time, kind, file and number are left as they are.
void Show(tLogLine& line) { Show(line.text); }
void Show(tTracePost& post) {
  // The post's day, time and outcome are not escaped here.
  for (std::string* t : {&post.endpoint, &post.body, &post.eq, &post.status, &post.detail,
                         &post.keptName}) {
    Show(*t);
  }
}

// The report with every text shown as above; the JSON document keeps them as they are.
tTraceReport ShownForText(tTraceReport r) {
  // The report comes in by value, so only this copy is escaped. The caller's report keeps its raw
  // texts for FormatTraceJson, which relies on the JSON writer's own escaping.
  for (std::string* t : {&r.key, &r.webId, &r.logFolder, &r.mapFile, &r.mapNote, &r.journalFile,
                         &r.map.fileName}) {
    Show(*t);
  }
  for (std::vector<std::string>* t : {&r.files, &r.logs, &r.folders, &r.problems}) Show(*t);
  for (tTraceAttempt& a : r.attempts) {
    for (std::string* t : {&a.file, &a.command, &a.what, &a.detail, &a.sequence}) Show(*t);
    for (tLogLine& l : a.lines) Show(l);
    for (tTracePost& p : a.posts) Show(p);
  }
  for (tLogLine& l : r.otherLines) Show(l);
  // Only a map record's damage text is a string here; its offset, order number, GUID and creation
  // day are formatted later by the text writer.
  for (tMapRecordView& m : r.map.records) Show(m.damage);
  for (tTracePlace& p : r.places) {
    for (std::string* t : {&p.path, &p.note}) Show(*t);
  }
  for (tTraceKeptPost& k : r.keptPosts) {
    for (std::string* t : {&k.path, &k.url, &k.body, &k.problem}) Show(*t);
  }
  for (tPlacementRecord& p : r.inFlight) {
    for (std::string* t : {&p.fileName, &p.command, &p.guid, &p.failedStep, &p.failure}) Show(*t);
  }
  // The summary's placedAs, days, times, cancelledHow and lastOutcome are left as they are.
  tTraceSummary& s = r.summary;
  for (std::string* t : {&s.guid, &s.sequence, &s.lastDetail}) Show(*t);
  for (std::vector<std::string>* t : {&s.now, &s.pending}) Show(*t);
  return r;
}

// Pad only adds spaces and never cuts. A text as long as the width or longer comes back unchanged
// and pushes the rest of the line right, while Pad("outbox", 11) adds five spaces.
std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  // The separator goes only before the second and later items, so an empty list gives an empty
  // string and a single item comes back alone.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

std::string When(const std::string& day, const std::string& time) {
  // An empty time gives the day alone, with no trailing space.
  return time.empty() ? day : day + " " + time;
}

// The order of the checks sets which state wins: a deleted record reads "deleted" even if it is
// damaged, and a damaged record reads "damaged" even if it is old.
std::string MapState(const tMapRecordView& r) {
  if (r.deleted) return "deleted";
  if (!r.damage.empty()) return "damaged";
  return r.old ? "old" : "live";
}

// The endpoint falls back to "post", and the body is shown only when there is no status. For
// example, endpoint "Orders", eq "5", status "paid" and outcome "arrived" give "Orders eq 5 status
// paid: arrived".
std::string PostText(const tTracePost& p) {
  std::string t = p.endpoint.empty() ? std::string("post") : p.endpoint;
  if (!p.eq.empty()) t += " eq " + p.eq;
  if (!p.status.empty()) t += " status " + p.status;
  if (p.status.empty() && !p.body.empty()) t += " (" + p.body + ")";
  t += ": " + p.outcome;
  // The detail is masked here, so both the text report and anything else built from PostText carry
  // it masked; the body is not masked.
  if (!p.detail.empty()) t += " (" + MaskPasswords(p.detail) + ")";
  // A delivered post leaves its outbox file name out; every other outcome shows it when it is set.
  if (!p.keptName.empty() && p.outcome != "delivered") t += ", outbox file " + p.keptName;
  return t;
}

std::string LineText(const tLogLine& l) {
  // A line without a time gets eight spaces, the width of HH:MM:SS, and the kind is padded to
  // seven, so the texts of all lines start in the same column.
  std::string t = (l.time.empty() ? std::string(8, ' ') : l.time) + " " + Pad(l.kind, 7) + " " +
                  MaskPasswords(l.text);
  if (l.partial) t += "   [the line is not finished in the log]";
  return t;
}

// Lines of one list, with a day line wherever the day changes, and a run of the same text
// (a command waiting for its order logs the same line every iteration) shown once with its
// count and last time.
void WriteLines(std::string& out, const std::vector<tLogLine>& lines, std::string day,
                const std::string& indent) {
  // For each line i, j moves forward while both the text and the kind match, so a run of repeats
  // collapses even across days. The day argument is a copy: the timeline passes the attempt's
  // first day, so no header comes before its first line, and the other lines pass an empty day, so
  // their first line always gets one. For example, three equal lines at 10:00, 10:05 and 10:10
  // print once, followed by "(2 more times, the last at DAY 10:10)".
  for (size_t i = 0; i < lines.size();) {
    size_t j = i + 1;
    while (j < lines.size() && lines[j].text == lines[i].text && lines[j].kind == lines[i].kind) {
      ++j;
    }
    if (lines[i].day != day) {
      day = lines[i].day;
      out += indent + "-- " + day + " --\n";
    }
    out += indent + LineText(lines[i]) + "\n";
    if (j - i > 1) {
      out += indent + "         (" + std::to_string(j - i - 1) + " more times, the last at " +
             When(lines[j - 1].day, lines[j - 1].time) + ")\n";
      // After a run, the tracked day becomes the day of the run's last line. A run that crosses
      // midnight therefore prints no header for the later day, and the next different line is
      // compared with the day the run ended on.
      day = lines[j - 1].day;
    }
    i = j;
  }
}

std::string InFlightText(const tPlacementRecord& p) {
  // Begun with its own append: g++ 12 at -O2 warns (-Wrestrict, a false alarm) about
  // "#" + std::to_string(...).
  std::string t = "#";
  // This gives, for example, "#7 OCreate of order file 1234.xml (order number 1234): " followed by
  // the name of the state.
  t += std::to_string(p.id) + " " + p.command + " of " +
                  (p.source == tPlacementSource::kOrder ? "order file " : "command file ") +
                  p.fileName + " (order number " + std::to_string(p.orderNumber) +
                  "): " + PlacementStateName(p.state);
  // The order and visit appear only when the record carries a GUID.
  if (!p.guid.empty()) t += ", order " + p.guid + ", visit " + std::to_string(p.visit);
  // The taking-back part appears when either the failed step or the failure is set, so one of the
  // two may print empty.
  if (!p.failedStep.empty() || !p.failure.empty()) {
    t += ", taking back after " + p.failedStep + ": " + p.failure;
  }
  return t;
}

// The text is masked just as in LineText. The source file and line number are written only in
// JSON; the text report has no place for them.
json LineJson(const tLogLine& l) {
  return json{
      {"day", l.day},   {"time", l.time},   {"kind", l.kind},      {"text", MaskPasswords(l.text)},
      {"file", l.file}, {"line", l.number}, {"partial", l.partial}};
}

// An empty string becomes JSON null, so a script tests for null instead of for "".
json Optional(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

}  // namespace

std::string NothingFoundLine(const tTraceReport& r) {
  // The log count takes a plural "s" except for exactly one log, for example "2 daily logs (a,
  // b)".
  std::string logs = r.logs.empty()
                         ? std::string("no daily logs")
                         : std::to_string(r.logs.size()) + " daily log" +
                               (r.logs.size() == 1 ? "" : "s") + " (" + Join(r.logs, ", ") + ")";
  return "nothing found for \"" + r.key + "\": searched " + logs + " in " + r.logFolder +
         ", the folders " +
         (r.folders.empty() ? std::string("(none configured)") : Join(r.folders, ", ")) +
         ", the order map " + r.mapFile + (r.map.exists ? "" : " (absent)") +
         " and the placement journal " + r.journalFile + (r.journalExists ? "" : " (absent)");
}

std::string FormatTraceText(const tTraceReport& report) {
  // Every later read uses the escaped copy r, never the report as passed in.
  const tTraceReport r = ShownForText(report);
  std::string out;
  out += "Order \"" + r.key + "\": file " + Join(r.files, ", ");
  if (r.orderNumber) out += ", order number " + std::to_string(*r.orderNumber);
  if (!r.webId.empty()) out += ", web order " + r.webId;
  out += "\n";
  out += "Searched " + std::to_string(r.logs.size()) + " daily log" +
         (r.logs.size() == 1 ? "" : "s") + " in " + r.logFolder;
  // Logs are kept oldest first, so this range runs from the oldest log read to the newest.
  if (!r.logs.empty()) out += " (" + r.logs.front() + " to " + r.logs.back() + ")";
  out += ", the order map and " + std::to_string(r.folders.size()) + " folders\n";
  for (const std::string& p : r.problems) out += "Could not read: " + p + "\n";

  out += "\nTimeline\n";
  if (r.attempts.empty()) out += "  (the logs searched show no attempt)\n";
  // The header of each attempt takes its day and time from First(), which reads lines.front(), so
  // every attempt must carry at least one line.
  for (const tTraceAttempt& a : r.attempts) {
    out += When(a.First().day, a.First().time) + "  " + a.kind + " file " + a.file + ", attempt " +
           std::to_string(a.number);
    if (!a.command.empty()) out += " (" + a.command + ")";
    // A done attempt shows what it did, such as "created"; any other attempt shows its outcome
    // word.
    out += ": " + (a.outcome == "done" ? a.what : a.outcome);
    if (!a.detail.empty()) out += ": " + a.detail;
    out += "\n";
    WriteLines(out, a.lines, a.First().day, "    ");
    for (const tTracePost& p : a.posts) out += "    post " + PostText(p) + "\n";
  }
  if (!r.otherLines.empty()) {
    out += "\nOther lines naming it\n";
    WriteLines(out, r.otherLines, std::string(), "    ");
  }

  out += "\nOrder map " + r.map.fileName;
  // An absent map prints only "absent", while an existing map with no record for the order prints
  // a line saying so.
  if (!r.map.exists) {
    out += ": absent\n";
  } else {
    out += "\n";
    if (r.map.records.empty()) {
      out += "    no record for " +
             (r.orderNumber ? "order number " + std::to_string(*r.orderNumber)
                            : std::string("it (no order number known)")) +
             "\n";
    }
    for (size_t i = 0; i < r.map.records.size(); ++i) {
      const tMapRecordView& m = r.map.records[i];
      out += "    offset " + std::to_string(m.offset) + ": " + std::to_string(m.value.OrderId) +
             " " + GUIDToString(m.value.GUID) + " made " + FormatDayCount(m.value.Created) + ", " +
             MapState(m);
      if (!m.damage.empty()) out += " (" + m.damage + ")";
      // The winner index is compared with the record's position, so at most one record gets the
      // marker.
      if (r.mapWinner && *r.mapWinner == i) out += "  <- the one a lookup finds";
      out += "\n";
    }
    if (!r.mapNote.empty()) out += "    " + r.mapNote + "\n";
    if (r.map.cutBytes) {
      out += "    the file ends in a cut record at offset " + std::to_string(r.map.cutOffset) +
             " (" + std::to_string(r.map.cutBytes) + " of 29 bytes)\n";
    }
  }

  // The whole journal section is left out when there is no journal file, unlike the map section,
  // which says "absent".
  if (r.journalExists) {
    out += "\nPlacement journal " + r.journalFile + "\n";
    if (r.inFlight.empty()) out += "    no placement of it in flight\n";
    for (const tPlacementRecord& p : r.inFlight) out += "    " + InFlightText(p) + "\n";
    if (r.journalTornBytes) {
      out += "    the journal ends in a torn write of " + std::to_string(r.journalTornBytes) +
             " bytes (the worker cuts it off at its next start)\n";
    }
  }

  out += "\nFiles now\n";
  if (r.places.empty()) out += "    none of its files lies in the folders\n";
  for (const tTracePlace& p : r.places) {
    out += "    " + Pad(p.place, 18) + " " + p.path + "  (" + std::to_string(p.size) +
           " bytes, modified " + p.modified + ")";
    if (!p.note.empty()) out += "  " + p.note;
    out += "\n";
  }
  if (!r.keptPosts.empty()) {
    out += "\nKept posts\n";
    for (const tTraceKeptPost& k : r.keptPosts) {
      out += "    " + Pad(k.folder, 11) + " " + k.path;
      // A kept post that could not be read shows only its path and the problem; its tries, URL and
      // body are skipped.
      if (!k.problem.empty()) {
        out += "  (not readable: " + k.problem + ")\n";
      } else {
        out += "  tries " + std::to_string(k.tries) + "  " + k.url + "  " + k.body + "\n";
      }
    }
  }

  const tTraceSummary& s = r.summary;
  out += "\nSummary\n";
  // The branches are tried in order: created, then validated, then whether any attempt was of the
  // order file. When only command attempts, or no attempts at all, are in the logs, the line reads
  // "not in the logs searched".
  if (s.placedAs == "created") {
    // An empty GUID here prints "(no live map record)" in its place.
    out += "    placed:     created at the cash server" +
           (s.guid.empty() ? std::string(" (no live map record)") : " as " + s.guid) + " at " +
           When(s.placedDay, s.placedTime) +
           (s.sequence.empty() ? std::string() : " (sequence " + s.sequence + ")") + "\n";
  } else if (s.placedAs == "validated") {
    out += "    placed:     validated at " + When(s.placedDay, s.placedTime) +
           " (unpaid: nothing is kept at the cash server)\n";
  } else if (std::any_of(r.attempts.begin(), r.attempts.end(),
                         [](const tTraceAttempt& a) { return a.kind == "order"; })) {
    out += "    placed:     no: no try of the order file went through\n";
  } else {
    out += "    placed:     not in the logs searched\n";
  }
  if (!s.paidDay.empty())
    out += "    paid:       by FPRINT at " + When(s.paidDay, s.paidTime) + "\n";
  if (!s.cancelledDay.empty()) {
    out += "    cancelled:  at " + When(s.cancelledDay, s.cancelledTime) + " (" + s.cancelledHow +
           ")\n";
  }
  if (!s.lastOutcome.empty()) {
    out += "    last try:   " + s.lastOutcome + " at " + When(s.lastDay, s.lastTime) +
           (s.lastDetail.empty() ? std::string() : ": " + s.lastDetail) + "\n";
  }
  // Posts from all attempts are gathered in attempt order, each with its own day and time in
  // front.
  std::vector<std::string> posts;
  for (const tTraceAttempt& a : r.attempts) {
    for (const tTracePost& p : a.posts) posts.push_back(When(p.day, p.time) + " " + PostText(p));
  }
  if (posts.empty()) out += "    posts:      none in the logs searched\n";
  for (size_t i = 0; i < posts.size(); ++i) {
    // The sixteen spaces match the length of "    posts:      ", so the later entries line up
    // under the first one; the now and pending lists use the same layout.
    out += std::string(i ? "                " : "    posts:      ") + posts[i] + "\n";
  }
  for (size_t i = 0; i < s.now.size(); ++i) {
    out += std::string(i ? "                " : "    now:        ") + s.now[i] + "\n";
  }
  if (s.now.empty()) out += "    now:        no file of it in the folders\n";
  for (size_t i = 0; i < s.pending.size(); ++i) {
    out += std::string(i ? "                " : "    pending:    ") + s.pending[i] + "\n";
  }
  if (s.pending.empty()) out += "    pending:    nothing\n";
  return out;
}

// The JSON is built from the report as passed in, not from the escaped copy. Line texts and post
// details are masked here, while the other texts go out as the report holds them.
std::string FormatTraceJson(const tTraceReport& r) {
  json doc;
  doc["key"] = r.key;
  doc["found"] = r.Found();
  doc["order"] = {{"files", r.files},
                  {"number", r.orderNumber ? json(*r.orderNumber) : json(nullptr)},
                  {"web_id", Optional(r.webId)}};
  doc["searched"] = {{"log_folder", r.logFolder},
                     {"logs", r.logs},
                     {"folders", r.folders},
                     {"map", r.mapFile},
                     {"problems", r.problems}};
  json attempts = json::array();
  for (const tTraceAttempt& a : r.attempts) {
    json lines = json::array(), posts = json::array();
    for (const tLogLine& l : a.lines) lines.push_back(LineJson(l));
    for (const tTracePost& p : a.posts) {
      posts.push_back({{"day", p.day},
                       {"time", p.time},
                       {"endpoint", Optional(p.endpoint)},
                       {"body", p.body},
                       {"eq", Optional(p.eq)},
                       {"status", Optional(p.status)},
                       {"outcome", p.outcome},
                       {"detail", Optional(MaskPasswords(p.detail))},
                       {"outbox_file", Optional(p.keptName)}});
    }
    attempts.push_back({{"file", a.file},
                        {"kind", a.kind},
                        {"attempt", a.number},
                        {"day", a.First().day},
                        {"time", a.First().time},
                        {"command", Optional(a.command)},
                        {"outcome", a.outcome},
                        {"what", Optional(a.what)},
                        {"detail", Optional(a.detail)},
                        {"sequence", Optional(a.sequence)},
                        {"lines", lines},
                        {"posts", posts}});
  }
  doc["attempts"] = attempts;
  json other = json::array();
  for (const tLogLine& l : r.otherLines) other.push_back(LineJson(l));
  doc["other_lines"] = other;

  json records = json::array();
  for (size_t i = 0; i < r.map.records.size(); ++i) {
    const tMapRecordView& m = r.map.records[i];
    records.push_back({{"offset", m.offset},
                       {"order_number", m.value.OrderId},
                       {"guid", GUIDToString(m.value.GUID)},
                       {"created", FormatDayCount(m.value.Created)},
                       {"state", MapState(m)},
                       {"damage", Optional(m.damage)},
                       {"found_by_lookup", r.mapWinner && *r.mapWinner == i}});
  }
  doc["map"] = {
      {"file", r.map.fileName},
      {"exists", r.map.exists},
      {"records", records},
      {"note", Optional(r.mapNote)},
      {"cut", r.map.cutBytes ? json{{"offset", r.map.cutOffset}, {"bytes", r.map.cutBytes}}
                             : json(nullptr)}};
  json places = json::array();
  for (const tTracePlace& p : r.places) {
    places.push_back({{"place", p.place},
                      {"path", p.path},
                      {"size", p.size},
                      {"modified", p.modified},
                      {"note", Optional(p.note)}});
  }
  doc["places"] = places;
  json kept = json::array();
  for (const tTraceKeptPost& k : r.keptPosts) {
    kept.push_back({{"folder", k.folder},
                    {"path", k.path},
                    {"tries", k.tries},
                    {"url", k.url},
                    {"body", k.body},
                    {"problem", Optional(k.problem)}});
  }
  doc["kept_posts"] = kept;
  json inFlight = json::array();
  for (const tPlacementRecord& p : r.inFlight) {
    inFlight.push_back({{"id", p.id},
                        {"source", p.source == tPlacementSource::kOrder ? "order" : "command"},
                        {"file", p.fileName},
                        {"content_sha256", p.contentHash},
                        {"order_number", p.orderNumber},
                        {"command", p.command},
                        {"state", PlacementStateName(p.state)},
                        {"guid", Optional(p.guid)},
                        {"visit", p.visit},
                        {"failed_step", Optional(p.failedStep)},
                        {"failure", Optional(p.failure)}});
  }
  doc["placement_journal"] = {{"file", r.journalFile},
                              {"exists", r.journalExists},
                              {"torn_bytes", r.journalTornBytes},
                              {"in_flight", inFlight}};

  const tTraceSummary& s = r.summary;
  // This helper gives null when the day is empty. When the day is set, the time is written even if
  // it is empty.
  auto at = [](const std::string& day, const std::string& time) {
    return day.empty() ? json(nullptr) : json{{"day", day}, {"time", time}};
  };
  json placed = nullptr;
  if (!s.placedAs.empty()) {
    placed = {{"as", s.placedAs},
              {"day", s.placedDay},
              {"time", s.placedTime},
              {"guid", Optional(s.guid)},
              {"sequence", Optional(s.sequence)}};
  }
  json cancelled = at(s.cancelledDay, s.cancelledTime);
  // The way the order was cancelled is added only when there is a cancel day to go with it.
  if (!cancelled.is_null()) cancelled["how"] = s.cancelledHow;
  json last = nullptr;
  if (!s.lastOutcome.empty()) {
    last = {{"outcome", s.lastOutcome},
            {"detail", Optional(s.lastDetail)},
            {"day", s.lastDay},
            {"time", s.lastTime}};
  }
  // The summary's last_problem is null unless a last outcome was set.
  doc["summary"] = {{"placed", placed},       {"paid", at(s.paidDay, s.paidTime)},
                    {"cancelled", cancelled}, {"last_problem", last},
                    {"now", s.now},           {"pending", s.pending}};
  // Invalid UTF-8 from a damaged log line must not make the document unwritable.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace q2
