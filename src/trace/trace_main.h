// The read-only run modes of the program, for support: `quillon2 /trace KEY [/days N]
// [/json]` tells the life of one order, `quillon2 /map [/all]` prints the order map. Neither
// writes anything nor takes a lock the service needs, so both run beside a running service.
//
// Exit status: 0 something was found (the map was read), 1 nothing was found (one line says
// what was searched) or the map cannot be read, 2 a usage error.
#pragma once

#include <string>
#include <vector>

namespace q2 {

inline constexpr int kTraceFound = 0, kTraceNothing = 1, kTraceUsage = 2;
inline constexpr int kTraceDefaultDays = 8;  // the map's window

// True when the command line asks for one of these modes ("/trace" or "/map").
bool IsTraceMode(const std::vector<std::string>& args);

// Runs the mode with the settings and log folder in effect; the report goes to `out`, usage
// and reading errors to `err`. `now` is the local day count that decides which map records
// are old.
int RunTraceMode(const std::vector<std::string>& args, double now, std::string& out,
                 std::string& err);

// The whole mode for the program: reads the log settings, runs, prints.
int TraceModeMain(const std::vector<std::string>& args);

}  // namespace q2
