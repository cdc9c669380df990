// The command line of the program: switches begin with "/" or "-" and are compared without
// regard to case; other arguments are ignored.
#pragma once

#include <string>
#include <vector>

namespace q2 {

struct tRunMode {
  bool install = false, uninstall = false, svc = false, silent = false;
  bool trace = false, map = false;  // the read-only modes for support (trace/trace_main.h)
  bool start = false, stop = false, status = false;  // control of the installed service
  bool ServiceMode() const { return install || uninstall || svc; }
  // The service is run (/svc, not given with /install or /uninstall, which come first).
  bool RunsService() const { return svc && !install && !uninstall; }
};

tRunMode ParseRunMode(const std::vector<std::string>& args);

// When more than one switch that chooses what the program does was given (/install,
// /uninstall, /svc, /start, /stop, /status), the line that says which one is carried out
// ("/start and /stop given: only /start is carried out"); empty otherwise, and with /trace
// or /map, which refuse switches not their own. The first in that order is carried out.
std::string IgnoredSwitchesLine(const tRunMode& mode);

// "QUILLON " + the file version text.
std::string ProgramTitle();

// The whole program: start-up (migration, log settings, the launch line), then the chosen
// mode. Returns the process exit status.
int QuillonMain(const std::vector<std::string>& args);

}  // namespace q2
