// Registering the service and controlling it: the run modes "install" and "uninstall",
// the amendment of the registration after it was created, and the small control
// operations the properties window uses. Each operation opens the machine's service
// manager (platform/service_manager.h) for itself.
// Callable from the start-up thread or the window's thread; the control operations block.
#pragma once

#include <functional>
#include <string>

#include "platform/process.h"
#include "platform/service_manager.h"

namespace q2 {

// How a run mode reports to its user: the text and whether it tells of a failure.
using tMessageSink = std::function<void(const std::string& text, bool failure)>;

// The terminal: success on the standard output, failure on the standard error.
void PrintMessage(const std::string& text, bool failure);

// Right after the registration was created: "imagepath" := its text + " /svc" without
// surrounding blanks, "Description" := "Quillon TCP/IP v2" (both skipped when the
// registration cannot be found), then logs "srvc: Quillon 2 service installed successfully".
// Throws the manager's tSystemError when a value cannot be read or written.
void ServiceAfterInstall(tServiceManager& manager);
// Right after the registration was deleted: logs "srvc: Quillon 2 service uninstalled
// successfully".
void ServiceAfterUninstall();

// The run mode "install": registers the service (the executable's full path, start type
// automatic) and amends it; when the amendment fails the registration is deleted again.
// Says "Service installed successfully" unless silent; a failure always, as
// "Service \"Quillon 2\" failed to install with error: \"<message>\"". Returns the exit
// status: 0 on success, 1 on failure.
int InstallService(tServiceManager& manager, bool silent, const tMessageSink& say);
// The run mode "uninstall": deletes the registration without stopping the service.
// Says "Service uninstalled successfully" unless silent; a failure always, as
// "Service \"Quillon 2\" failed to uninstall with error: \"<message>\"".
int UninstallService(tServiceManager& manager, bool silent, const tMessageSink& say);

// The run modes "start", "stop" and "status": what the window's Start and Stop buttons do,
// for machines without the window, scripts and the package's maintainer scripts. Each
// says the state it leaves the service in as "Quillon2Service: running (pid N)" (or
// "stopped", "start pending", "stop pending"). Unlike a bare start or stop of the manager
// they are idempotent: starting a running service or stopping a stopped one is no failure.
//
// Start: asks the manager to start the service and waits for it to run (200 ms polls, at
// most 20 s); when it stops instead: "Service didn't start", and where to read why (the log
// folder, and the manager's OutputHint). A service still stopping is waited for (at most
// 20 s) and then started. Returns 0 when the service runs, 1 otherwise.
int StartServiceCommand(tServiceManager& manager, const tMessageSink& say);
// Stop: sends the stop request and waits for the service to stop (200 ms polls, at most the
// wait hint and 20 s more: the service stops after the iteration in progress); "Process
// taking too long" after that. Returns 0 when it is stopped, 1 otherwise.
int StopServiceCommand(tServiceManager& manager, const tMessageSink& say);
// Status: says the state. Returns 0 when the service runs, 3 when it is registered but does
// not run (stopped or on its way), 4 when it is not registered or the state cannot be read.
int ServiceStatusCommand(tServiceManager& manager, const tMessageSink& say);

// "Quillon2Service: " + the state in words (with the pid while a process is there).
std::string ServiceStateLine(const tServiceStatus& status);

// Whether the service is registered. Throws "Can't open SCManager" when the machine's
// service manager cannot be reached; an unknown name is false, not a failure.
bool ServiceInstalled(const std::string& name);
// The service's status. Throws tSystemError.
tServiceStatus QueryServiceState(const std::string& name);
// With stop: sends the stop request, then sleeps the wait hint the service reported (ms).
// Otherwise starts the service and returns at once, without waiting for a state.
// Throws tSystemError.
void ControlTheService(const std::string& name, bool stop);

// Runs the program `path` with `parameters` (split into words as a command line) and waits
// for it to end, checking every 50 ms and calling `pump` between the checks (the window
// passes its event loop). Returns its exit status and what it printed. Throws
// std::runtime_error with the system's message when the program cannot be started.
tProgramResult RunAndWait(const std::string& path, const std::string& parameters,
                          const std::function<void()>& pump);

}  // namespace q2
