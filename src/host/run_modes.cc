#include "host/run_modes.h"

#include <cstdio>

#include "core/convert.h"
#include "core/log.h"
#include "host/service.h"
#include "host/service_control.h"
#include "host/settings_migration.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"
#include "platform/version.h"
#include "trace/trace_main.h"
#include "worker/order_worker_factory.h"

#ifdef Q2_WITH_QT
#include "properties/properties_app.h"
#endif

namespace q2 {

tRunMode ParseRunMode(const std::vector<std::string>& args) {
  tRunMode mode;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) continue;
    std::string name = UpperCaseAscii(arg.substr(1));
    if (name == "INSTALL") mode.install = true;
    if (name == "UNINSTALL") mode.uninstall = true;
    if (name == "SVC") mode.svc = true;
    if (name == "SILENT") mode.silent = true;
    if (name == "TRACE") mode.trace = true;
    if (name == "MAP") mode.map = true;
    if (name == "START") mode.start = true;
    if (name == "STOP") mode.stop = true;
    if (name == "STATUS") mode.status = true;
  }
  return mode;
}

std::string IgnoredSwitchesLine(const tRunMode& mode) {
  // /trace and /map refuse every switch not their own.
  if (mode.trace || mode.map) return std::string();
  // In the order in which QuillonMain chooses its mode.
  const std::pair<bool, const char*> chosen[] = {
      {mode.install, "/install"}, {mode.uninstall, "/uninstall"}, {mode.svc, "/svc"},
      {mode.start, "/start"},     {mode.stop, "/stop"},           {mode.status, "/status"}};
  std::vector<std::string> given;
  for (const auto& [on, name] : chosen) {
    if (on) given.push_back(name);
  }
  if (given.size() < 2) return std::string();
  std::string line;
  for (size_t i = 0; i < given.size(); ++i) {
    line += (i == 0 ? "" : i + 1 == given.size() ? " and " : ", ") + given[i];
  }
  return line + " given: only " + given[0] + " is carried out";
}

namespace {

#ifdef Q2_WITH_QT
// The window's service operations are this subsystem's control operations.
class tHostServiceOps final : public tServiceOps {
 public:
  bool ServiceInstalled(const std::string& name) override { return q2::ServiceInstalled(name); }
  tServiceStatus QueryServiceState(const std::string& name) override {
    return q2::QueryServiceState(name);
  }
  void ControlTheService(const std::string& name, bool stop) override {
    q2::ControlTheService(name, stop);
  }
  tProgramResult RunAndWait(const std::string& path, const std::string& parameters,
                            const std::function<void()>& pump) override {
    return q2::RunAndWait(path, parameters, pump);
  }
};
#endif

int RunWindowMode(const std::vector<std::string>& args) {
#ifdef Q2_WITH_QT
  tHostServiceOps ops;
  return RunPropertiesWindow(args, ops);
#else
  (void)args;
  fprintf(stderr,
          "%s: the properties window is not built in (this build has no Qt).\n"
          "Usage: quillon2 /svc                  run the service in the foreground\n"
          "       quillon2 /install [/silent]    register the service\n"
          "       quillon2 /uninstall [/silent]  remove the registration\n"
          "       quillon2 /start | /stop        start or stop the installed service\n"
          "       quillon2 /status               the service's state (exit 0: running)\n"
          "       quillon2 /trace KEY            the life of one order (/days N, /json)\n"
          "       quillon2 /map [/all]           the order map\n",
          ProgramTitle().c_str());
  return 1;
#endif
}

}  // namespace

std::string ProgramTitle() { return "QUILLON " + GetFileVersionText(); }

int QuillonMain(const std::vector<std::string>& args) {
  // Several switches that each choose a mode: one is carried out, and the caller is told
  // (a script that asked for "/install /start" would otherwise take the start for done).
  if (const std::string ignored = IgnoredSwitchesLine(ParseRunMode(args)); !ignored.empty()) {
    fprintf(stderr, "quillon2: %s\n", ignored.c_str());
  }
  // Looking at what the service left behind changes nothing: no migration, no log line.
  if (const tRunMode early = ParseRunMode(args); early.trace || early.map) {
    return TraceModeMain(args);
  } else if (early.status && !early.ServiceMode() && !early.start && !early.stop) {
    // Nor does asking for the service's state (the package's scripts ask it).
    return ServiceStatusCommand(*OpenServiceManager(), &PrintMessage);
  }
  // From here on lines may be copied to the standard error (LogToStderr): a reader of it
  // that has gone (a terminal's "| tee" ended by the Ctrl-C that stops the service) must
  // not end the program in the middle of its work, or of its stop.
  IgnoreBrokenPipes();
  const std::string title = ProgramTitle();
  MigrateSettings();
  ReadLogSettings();
  WriteLog("srvc: " + title + " launched", kLogNote, 0);

  tRunMode mode = ParseRunMode(args);
  if (const std::string ignored = IgnoredSwitchesLine(mode); !ignored.empty()) {
    WriteLog("srvc: " + ignored, kLogWarning, 0);
  }
  int status = 0;
  bool ran = false;  // the mode has returned its status
  try {
    // The service application creates its service object whatever it then does, so the log
    // of a registration or removal has "srvc: created" as that of a run has.
    if (mode.install || mode.uninstall) TQuillon2Service(&MakeOrderWorker).ServiceCreate();
    if (mode.install) {
      status = InstallService(*OpenServiceManager(), mode.silent, &PrintMessage);
    } else if (mode.uninstall) {
      status = UninstallService(*OpenServiceManager(), mode.silent, &PrintMessage);
    } else if (mode.svc) {
      status = RunService(&MakeOrderWorker);
    } else if (mode.start) {
      status = StartServiceCommand(*OpenServiceManager(), &PrintMessage);
    } else if (mode.stop) {
      status = StopServiceCommand(*OpenServiceManager(), &PrintMessage);
    } else {
      status = RunWindowMode(args);
    }
    ran = true;
    WriteLog("srvc: finished", kLogNote, 0);
  } catch (const std::exception& e) {
    // Nothing that the modes report reaches here; what does before a mode has returned is
    // a failure of the run, not to be reported as success to a caller that checks the exit
    // status (the package's scripts, systemd).
    // For the service 2, which systemd restarts: nothing that a setting's value decides.
    if (!ran) status = mode.RunsService() ? 2 : 1;
    WriteLog(std::string("srvc: launch failed. ") + e.what(), kLogError, 0);
  }
  return status;
}

}  // namespace q2
