// The systemd back end: the registration is the unit file <unit folder>/<name>.service,
// written from the registration's values; everything else is systemctl. "imagepath" is the
// unit's ExecStart= and "Description" its Description=.
#include <cctype>
#include <cerrno>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/sleep.h"
#include "platform/system_error.h"

namespace q2 {

namespace {

// Unit files expand "%" specifiers in every value and "$" variables in ExecStart=: both
// are doubled so that the text stands as written.
std::string EscapeUnitValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      out += ' ';
      continue;
    }
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out;
}

// Environment= expands "%" specifiers but no "$" variables.
std::string EscapeSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      out += ' ';
      continue;
    }
    if (c == '%') out += c;
    out += c;
  }
  return out;
}

std::string UnescapeSpecifiers(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

std::string UnescapeUnitValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if ((text[i] == '%' || text[i] == '$') && i + 1 < text.size() && text[i + 1] == text[i]) ++i;
  }
  return out;
}

// The command line with every word quoted as systemd and SplitCommandLine both read it
// (double quotes, \" and \\ inside them).
std::string ExecStartText(const std::string& commandLine) {
  std::string exec;
  for (const std::string& word : SplitCommandLine(commandLine)) {
    if (!exec.empty()) exec += ' ';
    exec += QuoteCommandWord(word);
  }
  return EscapeUnitValue(exec);
}

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The raw values of every "key=" line of a unit text, in order.
std::vector<std::string> RawUnitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  size_t start = 0;
  while (start < unit.size()) {
    size_t end = unit.find('\n', start);
    if (end == std::string::npos) end = unit.size();
    std::string line = unit.substr(start, end - start);
    if (line.compare(0, key.size() + 1, key + "=") == 0)
      values.push_back(line.substr(key.size() + 1));
    start = end + 1;
  }
  return values;
}

// The value of the first "key=" line of a unit text, unescaped; empty when absent.
std::string UnitValue(const std::string& unit, const std::string& key) {
  std::vector<std::string> values = RawUnitValues(unit, key);
  return values.empty() ? std::string() : UnescapeUnitValue(values.front());
}

// An Environment= value: one assignment, quoted with \" and \\ inside as systemd unquotes it.
std::string EnvironmentText(const std::string& name, const std::string& value) {
  std::string quoted = "\"";
  for (char c : name + "=" + value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return EscapeSpecifiers(quoted + "\"");
}

// The assignments of every Environment= line.
tEnvironment UnitEnvironment(const std::string& unit) {
  tEnvironment environment;
  for (const std::string& raw : RawUnitValues(unit, "Environment")) {
    for (const std::string& word : SplitCommandLine(UnescapeSpecifiers(raw))) {
      size_t eq = word.find('=');
      if (eq != std::string::npos && eq > 0) {
        environment.emplace_back(word.substr(0, eq), word.substr(eq + 1));
      }
    }
  }
  return environment;
}

class tSystemdServiceManager final : public tServiceManager {
 public:
  tSystemdServiceManager(std::string folder, tCommandRunner runner)
      : folder_(std::move(folder)), runner_(std::move(runner)) {
    if (folder_.empty() || folder_.back() != '/') folder_ += '/';
  }

  std::string Kind() const override { return "systemd"; }
  std::string OutputHint(const std::string& name) const override {
    return "journalctl -u " + Unit(name);
  }

  void Install(const tServiceRegistration& r) override {
    CheckName(r.serviceName);
    if (IsInstalled(r.serviceName)) throw ServiceError(kErrServiceExists);
    WriteUnit(r.serviceName, SystemdUnitText(r, ServiceNotifyBuiltIn()), false);
    try {
      Systemctl({"daemon-reload"});
      if (r.startType == tServiceStartType::kAutomatic) Systemctl({"enable", Unit(r.serviceName)});
    } catch (const std::exception&) {
      // No half registration: a unit that systemd refused is taken away again.
      DeleteFile(UnitPath(r.serviceName));
      try {
        Systemctl({"daemon-reload"});
      } catch (const std::exception&) {
      }
      throw;
    }
  }

  void Uninstall(const std::string& name) override {
    RequireInstalled(name);
    Systemctl({"disable", Unit(name)});  // without --now: a running service goes on running
    if (!DeleteFile(UnitPath(name))) throw SystemErrorFromErrno(errno);
    Systemctl({"daemon-reload"});
  }

  bool IsInstalled(const std::string& name) override {
    return IsValidServiceName(name) && FileExists(UnitPath(name));
  }

  tServiceStatus QueryStatus(const std::string& name) override {
    RequireInstalled(name);
    tProgramResult r =
        Systemctl({"show", Unit(name), "--property=ActiveState", "--property=MainPID"});
    tServiceStatus status;
    status.waitHintMs = kServiceManagerWaitHintMs;
    std::string text = r.out + "\n";
    status.currentState = ServiceStateFromSystemd(Trim(UnitValue(text, "ActiveState")));
    try {
      status.processId = std::stoll(Trim(UnitValue(text, "MainPID")));
    } catch (const std::exception&) {
      status.processId = 0;
    }
    return status;
  }

  void Start(const std::string& name) override {
    RequireInstalled(name);
    if (QueryStatus(name).currentState != kServiceStopped) {
      throw ServiceError(kErrServiceAlreadyRunning);
    }
    const std::string left = LeftInactiveAt(name);
    Systemctl({"start", "--no-block", Unit(name)});
    // --no-block returns once the job is queued. Until systemd runs it the unit still reads
    // "inactive" (or "failed" from an earlier run), which a caller polling for the outcome
    // would take for a start that failed at once. So wait, for at most the wait hint, until
    // the unit has left the inactive state, whatever comes of the start then.
    for (uint32_t waited = 0; waited < kServiceManagerWaitHintMs && LeftInactiveAt(name) == left;
         waited += kStartPollMs) {
      SleepMs(static_cast<int>(kStartPollMs));
    }
  }

  tServiceStatus Stop(const std::string& name) override {
    tServiceStatus status = QueryStatus(name);
    if (status.currentState == kServiceStopped) throw ServiceError(kErrServiceNotActive);
    Systemctl({"stop", "--no-block", Unit(name)});
    status.currentState = kServiceStopPending;
    return status;
  }

  std::string ReadValue(const std::string& name, const std::string& valueName) override {
    tServiceRegistration r = ReadRegistration(name);
    if (SameNoCase(valueName, kServiceValueImagePath)) return r.commandLine;
    if (SameNoCase(valueName, kServiceValueDescription)) return r.description;
    throw tSystemError(kErrFileNotFound, SysErrorMessage(ENOENT));
  }

  void WriteValue(const std::string& name, const std::string& valueName,
                  const std::string& value) override {
    tServiceRegistration r = ReadRegistration(name);
    if (SameNoCase(valueName, kServiceValueImagePath)) {
      r.commandLine = value;
    } else if (SameNoCase(valueName, kServiceValueDescription)) {
      r.description = value;
    } else {
      throw tSystemError(kErrFileNotFound, SysErrorMessage(ENOENT));
    }
    WriteUnit(name, SystemdUnitText(r, ServiceNotifyBuiltIn()), true);
    Systemctl({"daemon-reload"});
  }

 private:
  static void CheckName(const std::string& name) {
    if (!IsValidServiceName(name)) throw ServiceError(kErrInvalidServiceName);
  }
  void RequireInstalled(const std::string& name) {
    CheckName(name);
    if (!FileExists(UnitPath(name))) throw ServiceError(kErrServiceDoesNotExist);
  }
  std::string Unit(const std::string& name) const { return name + ".service"; }
  std::string UnitPath(const std::string& name) const { return folder_ + Unit(name); }

  tServiceRegistration ReadRegistration(const std::string& name) {
    RequireInstalled(name);
    std::string unit;
    try {
      unit = ReadFileBytes(UnitPath(name));
    } catch (const std::exception&) {
      throw SystemErrorFromErrno(errno);
    }
    tServiceRegistration r;
    r.serviceName = name;
    r.description = UnitValue(unit, "Description");
    r.environment = UnitEnvironment(unit);
    // ExecStart= is read back into the command line form.
    std::string exec = UnitValue(unit, "ExecStart");
    for (const std::string& word : SplitCommandLine(exec)) {
      if (!r.commandLine.empty()) r.commandLine += ' ';
      r.commandLine += QuoteCommandWord(word);
    }
    return r;
  }

  // Writes beside the unit and renames it into place (replacing only when asked).
  void WriteUnit(const std::string& name, const std::string& text, bool replace) {
    const std::string path = UnitPath(name);
    tWriteBeside how;
    how.temp = path + ".new";
    how.replace = replace;
    const tWriteBesideStep failed = WriteBeside(path, text, how);
    if (failed == tWriteBesideStep::kDone) return;
    const int err = errno;
    if (failed == tWriteBesideStep::kRename && err == EEXIST) throw ServiceError(kErrServiceExists);
    throw SystemErrorFromErrno(err);
  }

  // When the unit last left the inactive (or failed) state, as systemd tells it; changes
  // when a start begins.
  std::string LeftInactiveAt(const std::string& name) {
    const tProgramResult r =
        Systemctl({"show", Unit(name), "--property=InactiveExitTimestampMonotonic"});
    return Trim(UnitValue(r.out + "\n", "InactiveExitTimestampMonotonic"));
  }
  static constexpr uint32_t kStartPollMs = 50;

  tProgramResult Systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    tProgramResult r;
    try {
      r = runner_(args);
    } catch (const tSystemError&) {
      throw;
    } catch (const std::exception& e) {
      throw tSystemError(kErrFileNotFound, e.what());
    }
    if (r.exitStatus == 0) return r;
    std::string message = Trim(r.err);
    if (message.find("Access denied") != std::string::npos ||
        message.find("authentication required") != std::string::npos ||
        message.find("Permission denied") != std::string::npos) {
      throw SystemErrorFromErrno(EACCES);
    }
    if (message.empty()) {
      message = "systemctl " + args[1] + " ended with status " + std::to_string(r.exitStatus);
    }
    throw tSystemError(r.exitStatus, message);
  }

  std::string folder_;
  tCommandRunner runner_;
};

}  // namespace

std::string SystemdUnitText(const tServiceRegistration& r, bool notify) {
  std::string description = r.description.empty() ? r.displayName : r.description;
  std::string unit = "[Unit]\n";
  unit += "Description=" + EscapeUnitValue(description) + "\n";
  // The folders and the program folder may lie on a network share, and the posts, FTP and the
  // cash server need the network up: started before a share is mounted, the service would
  // find no settings (a start refused for good: exit status 1) or make its folders on the
  // local disk under the mount point; before the network is configured, the first
  // iteration's posts would fail.
  unit += "Wants=network-online.target\n";
  unit += "After=network.target network-online.target remote-fs.target\n";
  unit += "\n[Service]\n";
  unit += std::string("Type=") + (notify ? "notify" : "simple") + "\n";
  unit += "ExecStart=" + ExecStartText(r.commandLine) + "\n";
  for (const auto& [name, value] : r.environment) {
    unit += "Environment=" + EnvironmentText(name, value) + "\n";
  }
  unit += "Restart=on-failure\n";
  // Exit status 1 is a start refused for a configuration error: restarting cannot mend it.
  // A worker that failed (status 2) is restarted.
  unit += "RestartPreventExitStatus=1\n";
  unit += "RestartSec=" + std::to_string(kServiceRestartSec) + "\n";
  if (notify) unit += "WatchdogSec=" + std::to_string(kServiceWatchdogSec) + "\n";
  // Hardening that leaves every folder as it is: the order, command and log folders may lie
  // anywhere (a home folder, /tmp, a mounted share), so nothing here hides, privatises or
  // freezes a part of the file system.
  unit += "UMask=0027\n";
  unit += "NoNewPrivileges=yes\n";
  unit += "ProtectKernelTunables=yes\n";
  unit += "ProtectKernelModules=yes\n";
  unit += "ProtectKernelLogs=yes\n";
  unit += "ProtectControlGroups=yes\n";
  unit += "ProtectClock=yes\n";
  unit += "ProtectHostname=yes\n";
  unit += "RestrictSUIDSGID=yes\n";
  unit += "RestrictNamespaces=yes\n";
  unit += "RestrictRealtime=yes\n";
  unit += "LockPersonality=yes\n";
  unit += "MemoryDenyWriteExecute=yes\n";
  unit += "SystemCallArchitectures=native\n";
  // Outbound TCP and UDP, the notify socket, and netlink for the resolver's address checks.
  unit += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  // The calls of an ordinary network service; one outside them fails with EPERM rather than
  // killing the service.
  unit += "SystemCallFilter=@system-service\n";
  unit += "SystemCallFilter=~@privileged @resources\n";
  // ...but a file written beside and renamed over (the settings file, the order map) is
  // handed its old owner and group: @chown is taken back from @privileged.
  unit += "SystemCallFilter=@chown\n";
  unit += "SystemCallErrorNumber=EPERM\n";
  // Root's file access (folders owned by the front end's users, files that keep their
  // owner), nothing else of root.
  unit += "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER\n";
  unit += "DevicePolicy=closed\n";
  unit += "ProtectProc=invisible\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

uint32_t ServiceStateFromSystemd(const std::string& activeState) {
  if (activeState == "active" || activeState == "reloading") return kServiceRunning;
  if (activeState == "activating") return kServiceStartPending;
  if (activeState == "deactivating") return kServiceStopPending;
  return kServiceStopped;
}

std::unique_ptr<tServiceManager> MakeSystemdServiceManager(const std::string& unitFolder,
                                                           tCommandRunner runner) {
  return std::make_unique<tSystemdServiceManager>(unitFolder, std::move(runner));
}

}  // namespace q2
