// The life of one order, gathered from what the bridge leaves behind: the daily logs, the
// order map, the folders and the outbox. Everything here only reads: no file is created,
// written, moved or locked, so it runs beside a running service.
//
// A key names the order: an order number (1234), a file name with or without its extension
// (1234.xml, 1234) or a web order identifier (the order_id its status posts carry). The
// trace finds the file name(s) it stands for, then:
//   - attempts: each time the worker took the file, from its "-- found a new order file" or
//     "-- found a new command file" line up to the next file, the end of the iteration or
//     the end of the logs, with what came of it and the posts made for it;
//   - other lines naming the file, the order or its kept posts (outbox rounds, a command
//     waiting for its order, a command discarded because the order failed);
//   - the order map's records for the order number and which one a lookup finds;
//   - where the order file and its command files lie now, the EQ file and its queue number;
//   - the posts kept for it in the outbox and in the dead-letter folder;
//   - a placement of it still in flight in the placement journal (the worker resumes it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/con_settings.h"
#include "trace/journal_reader.h"
#include "trace/log_reader.h"
#include "trace/map_reader.h"

namespace q2 {

// What the trace needs of the settings, read the way the service reads them but without
// creating any folder. Folders end in "/"; a folder that is not configured is empty.
struct tTraceSettings {
  std::string settingsFile, logFolder, mapFile, journalFile;
  std::string orderDir, oldOrderDir, failedOrderDir, cmdDir, failedCmdDir, unpaidDir, eqDir;
  std::string outboxDir, deadDir;
  tConSettings orders, checks, cancels, ping;

  // From the settings file of the program folder (QUILLON2_HOME or the executable's);
  // the log folder is the one in effect (ReadLogSettings).
  static tTraceSettings Read();
};

// One status post made for the order, as the log tells it.
struct tTracePost {
  std::string day, time;  // of the "sending" line (or of the line that kept it untried)
  std::string endpoint;   // "Orders", "Checks", "Cancels", "Ping", or the URL
  std::string body, eq, status;
  // "arrived" (the endpoint answered below 400), "failed", "kept" (in the outbox, to be
  // retried), "queued" (kept behind older posts, not tried yet), "delivered" (later, from
  // the outbox), "given up" (moved to the dead-letter folder) or "unknown".
  std::string outcome;
  std::string detail;    // the HTTP status line, the failure text
  std::string keptName;  // the outbox file name when it was kept
};

struct tTraceAttempt {
  std::string file;     // the file's name as the worker logged it
  std::string kind;     // "order" or "command"
  int number = 0;       // 1, 2, ... per file, kind and command
  std::string command;  // "OCreate", "OValidate", "FPRINT", "KILL"...; empty when not reached
  // "done", "failed" (set aside or to be retried, see the places), "not taken" (the cash
  // server or a waiter was missing: the file stays for the next iteration) or "unfinished"
  // (no outcome in the log: the logs end while it is still running, or a new run of the
  // program begins because the last one was killed in the middle of it).
  std::string outcome;
  std::string what;      // for "done": "created", "validated", "printed and paid"...
  std::string detail;    // the failure or warning text
  std::string sequence;  // ZoltSQ, when placed
  std::vector<tLogLine> lines;
  std::vector<tTracePost> posts;
  const tLogLine& First() const { return lines.front(); }
};

// A file that lies in one of the folders now.
struct tTracePlace {
  std::string place;  // "order folder", "old orders", "failed orders", "unpaid copy"...
  std::string path;
  int64_t size = 0;
  std::string modified;  // YYYY-MM-DD HH:MM:SS, local
  std::string note;      // the queue number of an EQ file, the text of a command file
};

struct tTraceKeptPost {
  std::string folder;  // "outbox" or "dead-letter"
  std::string path;
  int32_t tries = 0;
  std::string url, body;  // the URL with its password masked
  std::string problem;    // set when the file is not a readable kept post
};

// The story in short, from the attempts, the map and the places.
struct tTraceSummary {
  // The last placement that went through: "created" (an order at the cash server) or
  // "validated" (an unpaid order: checked, nothing kept at the cash server).
  std::string placedAs, placedDay, placedTime, guid, sequence;
  std::string paidDay, paidTime;            // the FPRINT that went through
  std::string cancelledDay, cancelledTime;  // the KILL that went through
  std::string cancelledHow;                 // "at the cash server" or "unpaid: files only"
  // When the newest attempt did not go through: its outcome and text.
  std::string lastOutcome, lastDetail, lastDay, lastTime;
  std::vector<std::string> now;      // where the order's files lie
  std::vector<std::string> pending;  // what is still to happen
};

struct tTraceReport {
  std::string key;
  std::vector<std::string> files;  // the file names the key stands for
  std::optional<int32_t> orderNumber;
  std::string webId;

  // What was searched.
  std::string logFolder;
  std::vector<std::string> logs;  // daily log names, oldest first
  std::vector<std::string> folders;
  std::string mapFile;
  std::vector<std::string> problems;  // a log or folder that could not be read

  std::vector<tTraceAttempt> attempts;
  std::vector<tLogLine> otherLines;
  tMapSnapshot map;                 // only the records of the order number
  std::optional<size_t> mapWinner;  // index into map.records
  std::string mapNote;
  std::vector<tTracePlace> places;
  std::vector<tTraceKeptPost> keptPosts;
  // The placement journal: whether there is one, its torn tail, the order's placements in
  // flight.
  std::string journalFile;
  bool journalExists = false;
  int64_t journalTornBytes = 0;
  std::vector<tPlacementRecord> inFlight;
  tTraceSummary summary;

  bool Found() const {
    return !attempts.empty() || !otherLines.empty() || !map.records.empty() || !places.empty() ||
           !keptPosts.empty() || !inFlight.empty();
  }
};

// Gathers the report. `days` bounds the daily logs read (the newest ones). `now` is the day
// count that decides which map records are old.
tTraceReport TraceOrder(const tTraceSettings& settings, const std::string& key, int days,
                        double now);

// The report for a person (UTF-8 text) and for scripts (one JSON document).
std::string FormatTraceText(const tTraceReport& report);
std::string FormatTraceJson(const tTraceReport& report);
// One line saying what was searched, for a key that found nothing.
std::string NothingFoundLine(const tTraceReport& report);

// Replaces the password of every "scheme://login:password@" in a text with "***".
std::string MaskPasswords(const std::string& text);

}  // namespace q2
