// The built-in service manager: a state folder holding, per service,
//   <name>.service  the registration, an INI file with section [Service] and the keys Name,
//                   DisplayName, imagepath, Description, StartType (auto or demand);
//   <name>.pid      "<pid> <start time>\n", written by Start (the start time tells the
//                   process apart from a later one with the same id);
//   <name>.state    "<state> <pid>\n", written by the service process (ReportServiceState);
//   <name>.stderr   the service process's standard output and error (what it says before
//                   its log exists, or when the log cannot be written); the one of the
//                   start before is kept as <name>.stderr.old, and so is its first part when
//                   the service, copying its log there, makes it too large (core/log.cc).
// A service counts as running only while the recorded process lives. Uninstall removes
// all of a stopped service's files; those of a running one stay until it has been stopped,
// so that a new registration still finds it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "platform/text.h"

namespace q2 {

namespace {

constexpr const char* kSection = "Service";
// The registration's variables: "NAME=value" words of a command line.
constexpr const char* kEnvironmentKey = "Environment";
// The caller's variables a started service does not inherit, as a service manager would
// not give them: the caller's program folder (the service's is the registration's, or the
// one beside the program), and the caller's own supervision, whose notify socket would
// otherwise get the service's READY=1 and STOPPING=1.
const std::vector<std::string> kCallersOwnEnvironment = {
    "QUILLON2_HOME", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"};

std::string EnvironmentText(const tServiceRegistration& r) {
  std::string text;
  for (const auto& [name, value] : r.environment) {
    if (!text.empty()) text += ' ';
    text += QuoteCommandWord(name + "=" + value);
  }
  return text;
}

tEnvironment ParseEnvironment(const std::string& text) {
  tEnvironment environment;
  for (const std::string& word : SplitCommandLine(text)) {
    size_t eq = word.find('=');
    if (eq != std::string::npos && eq > 0) {
      environment.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
  }
  return environment;
}

// The registration key a value name stands for.
std::string ValueKey(const std::string& valueName) {
  if (SameNoCaseAscii(valueName, kServiceValueImagePath)) return kServiceValueImagePath;
  if (SameNoCaseAscii(valueName, kServiceValueDescription)) return kServiceValueDescription;
  throw tSystemError(kErrFileNotFound, SysErrorMessage(ENOENT));
}

// A value as it is written into the registration: the INI reader drops one pair of
// matching quotes around a value, as Windows does, and a quoted command word ("/opt/my
// quillon/quillon2", the environment's "QUILLON2_HOME=/srv/my quillon/") is exactly such a
// value. Another pair around it keeps the words as they were.
std::string RegistrationValue(const std::string& value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.front() + value + value.back();
  }
  return value;
}

// Writes a small file beside its target and renames it over, so that readers see the old
// or the new content and never a part.
void ReplaceFile(const std::string& path, const std::string& bytes) {
  tWriteBeside how;
  how.temp = path + ".tmp" + std::to_string(getpid());
  if (WriteBeside(path, bytes, how) != tWriteBesideStep::kDone) throw SystemErrorFromErrno(errno);
}

// Two numbers from the first line of a file; false when it is missing or malformed.
bool ReadTwoNumbers(const std::string& path, int64_t* a, uint64_t* b) {
  try {
    std::istringstream in(ReadFileBytes(path));
    return static_cast<bool>(in >> *a >> *b);
  } catch (const std::exception&) {
    return false;
  }
}

class tBuiltinServiceManager final : public tServiceManager {
 public:
  explicit tBuiltinServiceManager(std::string folder) : folder_(std::move(folder)) {
    if (folder_.empty() || folder_.back() != '/') folder_ += '/';
  }

  std::string Kind() const override { return "built-in"; }
  std::string OutputHint(const std::string& name) const override { return OutputFile(name); }

  void Install(const tServiceRegistration& r) override {
    CheckName(r.serviceName);
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) throw SystemErrorFromErrno(ec.value());
    if (access(folder_.c_str(), W_OK) != 0) throw SystemErrorFromErrno(errno);
    if (IsInstalled(r.serviceName)) throw ServiceError(kErrServiceExists);
    // Filled beside and moved into place without replacing: two installs cannot both win.
    std::string temp = Registration(r.serviceName) + ".new" + std::to_string(getpid());
    DeleteFile(temp);
    try {
      WriteFileBytes(temp, "");
      tIniFile ini(temp);
      ini.WriteString(kSection, "Name", r.serviceName);
      ini.WriteString(kSection, "DisplayName", RegistrationValue(r.displayName));
      ini.WriteString(kSection, kServiceValueImagePath, RegistrationValue(r.commandLine));
      ini.WriteString(kSection, kServiceValueDescription, RegistrationValue(r.description));
      ini.WriteString(kSection, "StartType",
                      r.startType == tServiceStartType::kAutomatic ? "auto" : "demand");
      if (!r.environment.empty()) {
        ini.WriteString(kSection, kEnvironmentKey, RegistrationValue(EnvironmentText(r)));
      }
    } catch (const std::exception&) {
      int err = errno;
      DeleteFile(temp);
      throw SystemErrorFromErrno(err);
    }
    if (!RenameNoReplace(temp, Registration(r.serviceName))) {
      int err = errno;
      DeleteFile(temp);
      if (err == EEXIST) throw ServiceError(kErrServiceExists);
      throw SystemErrorFromErrno(err);
    }
  }

  void Uninstall(const std::string& name) override {
    bool running = QueryStatus(name).currentState != kServiceStopped;
    if (!DeleteFile(Registration(name))) throw SystemErrorFromErrno(errno);
    if (running) return;
    for (const std::string& path :
         {PidFile(name), StateFile(name), OutputFile(name), OutputFile(name) + ".old"}) {
      DeleteFile(path);
    }
  }

  bool IsInstalled(const std::string& name) override {
    return IsValidServiceName(name) && FileExists(Registration(name));
  }

  tServiceStatus QueryStatus(const std::string& name) override {
    RequireInstalled(name);
    tServiceStatus status;
    status.waitHintMs = kServiceManagerWaitHintMs;
    int64_t pid = 0;
    uint64_t startTime = 0;
    if (!ReadTwoNumbers(PidFile(name), &pid, &startTime)) return status;
    std::optional<uint64_t> alive = ProcessStartTime(pid);
    if (!alive || *alive != startTime) return status;
    status.processId = pid;
    int64_t reported = 0;
    uint64_t reporter = 0;
    status.currentState = kServiceStartPending;  // until the process says otherwise
    if (ReadTwoNumbers(StateFile(name), &reported, &reporter) &&
        reporter == static_cast<uint64_t>(pid) && reported >= kServiceStopped &&
        reported <= kServiceRunning) {
      status.currentState = static_cast<uint32_t>(reported);
      // It said "stopped" but has not ended yet.
      if (status.currentState == kServiceStopped) status.currentState = kServiceStopPending;
    }
    return status;
  }

  void Start(const std::string& name) override {
    if (QueryStatus(name).currentState != kServiceStopped) {
      throw ServiceError(kErrServiceAlreadyRunning);
    }
    if (access(folder_.c_str(), W_OK) != 0) throw SystemErrorFromErrno(errno);
    std::vector<std::string> words = SplitCommandLine(ReadValue(name, kServiceValueImagePath));
    if (words.empty()) throw tSystemError(kErrFileNotFound, SysErrorMessage(ENOENT));
    tEnvironment environment =
        ParseEnvironment(tIniFile(Registration(name)).ReadString(kSection, kEnvironmentKey, ""));
    environment.emplace_back(kServiceStateFileEnv, StateFile(name));
    environment.emplace_back(kServiceOutputFileEnv, OutputFile(name));
    DeleteFile(StateFile(name));
    if (FileExists(OutputFile(name))) {
      std::rename(OutputFile(name).c_str(), (OutputFile(name) + ".old").c_str());
    }
    int64_t pid = LaunchDetached(words, environment, OutputFile(name), kCallersOwnEnvironment);
    // A process that has already ended is recorded with start time 0 and reads as stopped.
    uint64_t startTime = ProcessStartTime(pid).value_or(0);
    ReplaceFile(PidFile(name), std::to_string(pid) + " " + std::to_string(startTime) + "\n");
  }

  tServiceStatus Stop(const std::string& name) override {
    tServiceStatus status = QueryStatus(name);
    if (status.currentState == kServiceStopped) throw ServiceError(kErrServiceNotActive);
    if (!TerminateProcess(status.processId)) throw SystemErrorFromErrno(errno);
    status.currentState = kServiceStopPending;
    return status;
  }

  std::string ReadValue(const std::string& name, const std::string& valueName) override {
    RequireInstalled(name);
    return tIniFile(Registration(name)).ReadString(kSection, ValueKey(valueName), "");
  }

  void WriteValue(const std::string& name, const std::string& valueName,
                  const std::string& value) override {
    RequireInstalled(name);
    std::string key = ValueKey(valueName);
    if (access(Registration(name).c_str(), W_OK) != 0 || access(folder_.c_str(), W_OK) != 0) {
      throw SystemErrorFromErrno(errno);
    }
    try {
      tIniFile(Registration(name)).WriteString(kSection, key, RegistrationValue(value));
    } catch (const std::exception&) {
      throw SystemErrorFromErrno(errno);
    }
  }

 private:
  static void CheckName(const std::string& name) {
    if (!IsValidServiceName(name)) throw ServiceError(kErrInvalidServiceName);
  }
  void RequireInstalled(const std::string& name) {
    CheckName(name);
    if (!FileExists(Registration(name))) throw ServiceError(kErrServiceDoesNotExist);
  }
  std::string Registration(const std::string& name) const { return folder_ + name + ".service"; }
  std::string PidFile(const std::string& name) const { return folder_ + name + ".pid"; }
  std::string StateFile(const std::string& name) const { return folder_ + name + ".state"; }
  std::string OutputFile(const std::string& name) const { return folder_ + name + ".stderr"; }

  std::string folder_;
};

}  // namespace

std::unique_ptr<tServiceManager> MakeBuiltinServiceManager(const std::string& stateFolder) {
  return std::make_unique<tBuiltinServiceManager>(stateFolder);
}

}  // namespace q2
