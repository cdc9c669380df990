/*
 * Chooses the service manager back end for this machine and lets a service process report its
 * state to whichever manager runs it. OpenServiceManager picks systemd only when
 * QUILLON2_SERVICE_DIR is unset or empty and /run/systemd/system exists; otherwise it picks the
 * built-in manager. ReportServiceState notifies systemd and rewrites the state file independently,
 * so either, both or neither may happen.
 */
#include "platform/service_manager.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/service_notify.h"

#ifdef Q2_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace q2 {

bool IsValidServiceName(const std::string& name) {
  // Rejecting "/", NUL, "." and ".." keeps the name one file name inside the state or unit folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string BuiltinServiceStateFolder() {
  const char* dir = getenv(kServiceDirEnv);
  std::string folder = dir && *dir ? dir : kDefaultServiceStateFolder;
  // Both sources are non-empty, so back() always has a character to test.
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::unique_ptr<tServiceManager> OpenServiceManager() {
  const char* dir = getenv(kServiceDirEnv);
  if ((!dir || !*dir) && DirectoryExists("/run/systemd/system")) {
    return MakeSystemdServiceManager(
        kSystemdUnitFolder, [](const std::vector<std::string>& a) { return RunProgram(a); });
  }
  return MakeBuiltinServiceManager(BuiltinServiceStateFolder());
}

bool ServiceNotifyBuiltIn() {
#ifdef Q2_HAVE_LIBSYSTEMD
  return true;
#else
  return false;
#endif
}

bool ReportServiceState(uint32_t state) {
  bool ok = true;
#ifdef Q2_HAVE_LIBSYSTEMD
  const char* socket = getenv("NOTIFY_SOCKET");
  if (socket && *socket) {
    std::string message;
    // Start pending and stopped leave the message empty, so systemd is not called for them.
    if (state == kServiceRunning) message = "READY=1\nSTATUS=running";
    if (state == kServiceStopPending) {
      message = "STOPPING=1\nSTATUS=stopping";
      const std::string extension = BeginStopExtension();
      if (!extension.empty()) message += "\n" + extension;
    }
    if (!message.empty() && sd_notify(0, message.c_str()) <= 0) ok = false;
  }
#endif
  const char* stateFile = getenv(kServiceStateFileEnv);
  if (stateFile && *stateFile) {
    // Written beside and renamed over, so that a reader never sees half a line.
    // Layout: "<state> <pid>\n".
    const std::string path = stateFile;
    tWriteBeside how;
    // The pid in the temporary name keeps two processes writing one state file from sharing a
    // temporary.
    how.temp = path + ".tmp" + std::to_string(getpid());
    if (WriteBeside(path, std::to_string(state) + " " + std::to_string(getpid()) + "\n", how) !=
        tWriteBesideStep::kDone) {
      ok = false;
    }
  }
  // With no manager present nothing is attempted and the result stays true.
  return ok;
}

}  // namespace q2
