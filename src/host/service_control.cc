/*
 * Carries out the install, uninstall, start, stop and status run modes and the properties window's
 * control operations over a tServiceManager. Install registers the service, then amends the
 * registration (ServiceAfterInstall) and deletes it again if the amendment fails. Start and stop
 * send one request and then poll the state through WaitForState, reporting through a tMessageSink
 * and mapping the outcome to an exit status. The window's operations open a fresh manager on each
 * call.
 */
#include "host/service_control.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/log.h"
#include "host/service.h"
#include "platform/program_folder.h"
#include "platform/sleep.h"

namespace q2 {

namespace {

// Milliseconds between RunProgram's checks of the child; the window's pump runs between them.
constexpr int kRunAndWaitPollMs = 50;
// Read at install time and copied into the registration's environment.
constexpr const char* kProgramHomeEnv = "QUILLON2_HOME";

// Trims spaces only, not tabs: " /svc " gives "/svc", and a text of blanks only gives an empty
// string.
std::string TrimBlanks(const std::string& text) {
  size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  // b was found, so find_last_not_of finds a character too, and the length from b to it is last -
  // b + 1.
  return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

std::string FailedMessage(const char* what, const std::string& message) {
  return std::string("Service \"") + kServiceDisplayName + "\" failed to " + what +
         " with error: \"" + message + "\"";
}

// Polls the state every kStatePollMs until `done` holds or `limitMs` has passed; the last
// status read.
template <typename Done>
tServiceStatus WaitForState(tServiceManager& manager, int limitMs, Done done) {
  // With the 20000 ms limit this gives at most 100 sleeps and 101 queries.
  constexpr int kStatePollMs = 200;
  tServiceStatus status = manager.QueryStatus(kServiceName);
  // The test comes before each sleep, so a state already reached returns at once. When the limit
  // runs out, the returned status may still fail `done`, and callers test currentState again.
  for (int waited = 0; !done(status.currentState) && waited < limitMs; waited += kStatePollMs) {
    SleepMs(kStatePollMs);
    status = manager.QueryStatus(kServiceName);
  }
  return status;
}

// As long as the window waits: 100 polls of 200 ms.
constexpr int kStateWaitMs = 20000;

}  // namespace

// Flushed at once so that each line is out even when the stream is a pipe, where it would
// otherwise be buffered.
void PrintMessage(const std::string& text, bool failure) {
  FILE* to = failure ? stderr : stdout;
  fprintf(to, "%s\n", text.c_str());
  fflush(to);
}

void ServiceAfterInstall(tServiceManager& manager) {
  if (manager.IsInstalled(kServiceName)) {
    std::string imagePath = manager.ReadValue(kServiceName, kServiceValueImagePath);
    // An image path "prog" becomes "prog /svc"; an empty one becomes "/svc". Without the switch,
    // QuillonMain would open the window mode instead of running the service.
    manager.WriteValue(kServiceName, kServiceValueImagePath, TrimBlanks(imagePath + " /svc "));
    manager.WriteValue(kServiceName, kServiceValueDescription, kServiceDescription);
  }
  WriteLog(std::string("srvc: ") + kServiceDisplayName + " service installed successfully",
           kLogNote, 0);
}

void ServiceAfterUninstall() {
  WriteLog(std::string("srvc: ") + kServiceDisplayName + " service uninstalled successfully",
           kLogNote, 0);
}

int InstallService(tServiceManager& manager, bool silent, const tMessageSink& say) {
  try {
    tServiceRegistration registration;
    registration.serviceName = kServiceName;
    registration.displayName = kServiceDisplayName;
    // Quoted when the path holds blanks, so that the manager finds the program.
    registration.commandLine = QuoteCommandWord(ExecutablePath());
    registration.startType = tServiceStartType::kAutomatic;
    // An installation in a folder of its own keeps it when the manager starts the service.
    // The service starts in "/": a relative folder is made absolute here.
    const char* home = getenv(kProgramHomeEnv);
    // An empty variable counts as unset.
    if (home && *home) {
      // A relative value is resolved against the installer's current folder and normalized,
      // because the service starts in "/".
      registration.environment.emplace_back(kProgramHomeEnv,
                                            std::filesystem::absolute(home).lexically_normal());
    }
    manager.Install(registration);
    try {
      ServiceAfterInstall(manager);
    } catch (const std::exception&) {
      // A failure of this removal is swallowed, so that the amendment's own error is the one
      // rethrown and reported.
      try {
        manager.Uninstall(kServiceName);
      } catch (const std::exception&) {
      }
      throw;
    }
  } catch (const std::exception& e) {
    say(FailedMessage("install", e.what()), true);
    return 1;
  }
  if (!silent) say("Service installed successfully", false);
  return 0;
}

int UninstallService(tServiceManager& manager, bool silent, const tMessageSink& say) {
  try {
    manager.Uninstall(kServiceName);
    ServiceAfterUninstall();
  } catch (const std::exception& e) {
    say(FailedMessage("uninstall", e.what()), true);
    return 1;
  }
  if (!silent) say("Service uninstalled successfully", false);
  return 0;
}

std::string ServiceStateLine(const tServiceStatus& status) {
  std::string state;
  // The default case covers kServiceStopped and any other state value.
  switch (status.currentState) {
    case kServiceRunning:
      state = "running";
      break;
    case kServiceStartPending:
      state = "start pending";
      break;
    case kServiceStopPending:
      state = "stop pending";
      break;
    default:
      state = "stopped";
      break;
  }
  // For example "Quillon2Service: running (pid 1234)"; no pid is shown when processId is 0.
  if (status.processId > 0) state += " (pid " + std::to_string(status.processId) + ")";
  return std::string(kServiceName) + ": " + state;
}

int StartServiceCommand(tServiceManager& manager, const tMessageSink& say) {
  try {
    tServiceStatus before = manager.QueryStatus(kServiceName);
    // A service still stopping (a /stop that gave up waiting) is started once it has stopped;
    // its stop is not the outcome of a start.
    if (before.currentState == kServiceStopPending) {
      before = WaitForState(manager, kStateWaitMs, [](uint32_t s) { return s == kServiceStopped; });
    }
    // Start is asked for only from the stopped state. A running or start-pending service is just
    // waited for, and a service still stopping after the wait is not started at all.
    if (before.currentState == kServiceStopped) manager.Start(kServiceName);
    tServiceStatus status = WaitForState(manager, kStateWaitMs, [](uint32_t s) {
      return s == kServiceRunning || s == kServiceStopped;
    });
    if (status.currentState == kServiceRunning) {
      say(ServiceStateLine(status), false);
      return 0;
    }
    // The service stopped instead of running, so the user is pointed to where the reason was
    // written.
    if (status.currentState == kServiceStopped) {
      say("Service didn't start; see the log in " + LogFolder() + " and " +
              manager.OutputHint(kServiceName),
          true);
    } else {
      say("Process taking too long; " + ServiceStateLine(status), true);
    }
  } catch (const std::exception& e) {
    say(FailedMessage("start", e.what()), true);
  }
  return 1;
}

int StopServiceCommand(tServiceManager& manager, const tMessageSink& say) {
  try {
    tServiceStatus status = manager.QueryStatus(kServiceName);
    // An already stopped service gets no stop request and returns 0.
    if (status.currentState != kServiceStopped) {
      status = manager.Stop(kServiceName);
      // The limit is the service's wait hint plus 20 s; a hint of 5000 ms gives 25000 ms, or 125
      // polls.
      status = WaitForState(manager, static_cast<int>(status.waitHintMs) + kStateWaitMs,
                            [](uint32_t s) { return s == kServiceStopped; });
    }
    if (status.currentState == kServiceStopped) {
      say(ServiceStateLine(status), false);
      return 0;
    }
    say("Process taking too long; " + ServiceStateLine(status), true);
  } catch (const std::exception& e) {
    say(FailedMessage("stop", e.what()), true);
  }
  return 1;
}

int ServiceStatusCommand(tServiceManager& manager, const tMessageSink& say) {
  // An exception from IsInstalled is not caught here, unlike one from the state query below.
  if (!manager.IsInstalled(kServiceName)) {
    say(std::string(kServiceName) + ": not installed", false);
    return 4;
  }
  try {
    tServiceStatus status = manager.QueryStatus(kServiceName);
    say(ServiceStateLine(status), false);
    // These codes follow the status codes of LSB init scripts: 0 running, 3 not running, 4
    // unknown.
    return status.currentState == kServiceRunning ? 0 : 3;
  } catch (const std::exception& e) {
    say(std::string(kServiceName) + ": " + e.what(), true);
    return 4;
  }
}

bool ServiceInstalled(const std::string& name) {
  std::unique_ptr<tServiceManager> manager;
  try {
    manager = OpenServiceManager();
  } catch (const std::exception&) {
    // Any failure to open the manager becomes this fixed message, and the manager's own text is
    // dropped.
    throw std::runtime_error("Can't open SCManager");
  }
  return manager->IsInstalled(name);
}

tServiceStatus QueryServiceState(const std::string& name) {
  return OpenServiceManager()->QueryStatus(name);
}

void ControlTheService(const std::string& name, bool stop) {
  std::unique_ptr<tServiceManager> manager = OpenServiceManager();
  if (stop) {
    tServiceStatus status = manager->Stop(name);
    // Blocks the calling thread for the whole hint; for example, 5000 ms with the service's hint.
    SleepMs(static_cast<int>(status.waitHintMs));
  } else {
    manager->Start(name);
  }
}

tProgramResult RunAndWait(const std::string& path, const std::string& parameters,
                          const std::function<void()>& pump) {
  // The program's path is the first word, followed by the words that SplitCommandLine makes of
  // `parameters`.
  std::vector<std::string> args{path};
  for (const std::string& word : SplitCommandLine(parameters)) args.push_back(word);
  return RunProgram(args, pump, kRunAndWaitPollMs);
}

}  // namespace q2
