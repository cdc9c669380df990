// Installing, starting, stopping and removing the service through the built-in service
// manager in a temporary state folder, with the real program; the systemd back end against
// a recorded systemctl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "host/service.h"
#include "host/service_control.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/service_manager.h"
#include "platform/sleep.h"
#include "platform/system_error.h"
#include "test_util.h"

namespace q2 {
namespace {

const std::string kProgram = std::string(Q2_BINARY_DIR) + "/bin/quillon2";

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Log lines of a program folder without time and kind.
std::vector<std::string> LogLines(const std::string& home) {
  std::vector<std::string> lines;
  for (const std::string& name : ListDirectory(home + "LOGS/", "QUILLON2_*.LOG")) {
    std::string text = Utf16LEToUtf8(ReadFileBytes(home + "LOGS/" + name).substr(2));
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string line = text.substr(start, end - start);
      lines.push_back(line.size() > 17 ? line.substr(17) : line);
    }
  }
  return lines;
}

bool Logged(const std::string& home, const std::string& text) {
  for (const std::string& l : LogLines(home)) {
    if (l == text) return true;
  }
  return false;
}

// A program folder and a state folder, named by the environment for this process and the
// programs it starts; a service process still running at the end is ended by its pid.
class BuiltinServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stateFolder_ = state_.path() + "services/";  // created by the first install
    setenv("QUILLON2_HOME", home_.path().c_str(), 1);
    setenv(kServiceDirEnv, stateFolder_.c_str(), 1);
    tIniFile ini(home_.path() + "Quillon2.INI");
    ini.WriteString("Settings", "CMDDir", home_.path() + "cmd");
    ini.WriteString("Settings", "XMLDir", home_.path() + "orders");
    ini.WriteString("Settings", "VDUAddress", "127.0.0.1:9");  // never the broadcast default
    ini.WriteString("Settings", "UnpDir", home_.path() + "unpaid");
    ini.WriteString("Settings", "Interval", "1");
  }
  void TearDown() override {
    if (servicePid_ > 0 && ProcessStartTime(servicePid_)) {
      kill(static_cast<pid_t>(servicePid_), SIGKILL);
      WaitGone(servicePid_, 5000);
    }
    unsetenv("QUILLON2_HOME");
    unsetenv(kServiceDirEnv);
  }

  tProgramResult Run(const std::vector<std::string>& switches) {
    std::vector<std::string> args{kProgram};
    args.insert(args.end(), switches.begin(), switches.end());
    return RunProgram(args);
  }

  // Polls the state until it is `want`; the last state seen.
  uint32_t WaitState(uint32_t want, int timeoutMs) {
    Clock::time_point start = Clock::now();
    uint32_t state = 0;
    do {
      tServiceStatus status = QueryServiceState(kServiceName);
      state = status.currentState;
      if (status.processId > 0) servicePid_ = status.processId;
      if (state == want) break;
      SleepMs(100);
    } while (MsSince(start) < timeoutMs);
    return state;
  }

  static bool WaitGone(int64_t pid, int timeoutMs) {
    Clock::time_point start = Clock::now();
    while (ProcessStartTime(pid)) {
      if (MsSince(start) > timeoutMs) return false;
      SleepMs(50);
    }
    return true;
  }

  q2test::TempDir home_, state_;
  std::string stateFolder_;
  int64_t servicePid_ = 0;
};

TEST_F(BuiltinServiceTest, InstallStartStopUninstall) {
  tProgramResult install = Run({"/install"});
  EXPECT_EQ(install.exitStatus, 0) << install.err;
  EXPECT_EQ(install.out, "Service installed successfully\n");
  ASSERT_TRUE(ServiceInstalled(kServiceName));
  std::unique_ptr<tServiceManager> manager = MakeBuiltinServiceManager(stateFolder_);
  EXPECT_EQ(manager->ReadValue(kServiceName, "ImagePath"), kProgram + " /svc");
  EXPECT_EQ(manager->ReadValue(kServiceName, kServiceValueDescription), "Quillon TCP/IP v2");
  // The service object is created for a registration as for a run.
  std::vector<std::string> lines = LogLines(home_.path());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("srvc: QUILLON ", 0), 0u);
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 1, lines.end()),
      (std::vector<std::string>{"srvc: created", "srvc: Quillon 2 service installed successfully",
                                "srvc: finished"}));
  EXPECT_EQ(QueryServiceState(kServiceName).currentState, kServiceStopped);

  Clock::time_point start = Clock::now();
  ControlTheService(kServiceName, false);
  EXPECT_LT(MsSince(start), 1000) << "a start does not wait for a state";
  ASSERT_EQ(WaitState(kServiceRunning, 20000), kServiceRunning);
  EXPECT_EQ(QueryServiceState(kServiceName).waitHintMs, 5000u);
  EXPECT_TRUE(Logged(home_.path(), "srvc: starting"));
  EXPECT_THROW(manager->Start(kServiceName), tSystemError);  // already running

  start = Clock::now();
  ControlTheService(kServiceName, true);
  EXPECT_GE(MsSince(start), 5000) << "a stop sleeps the reported wait hint";
  EXPECT_EQ(WaitState(kServiceStopped, 10000), kServiceStopped);
  EXPECT_TRUE(Logged(home_.path(), "srvc: stopped"));
  EXPECT_TRUE(Logged(home_.path(), "srvc: finished"));
  try {
    ControlTheService(kServiceName, true);
    ADD_FAILURE() << "a stop of a stopped service fails";
  } catch (const tSystemError& e) {
    EXPECT_EQ(e.Code(), kErrServiceNotActive);
  }

  tProgramResult uninstall = Run({"-UNINSTALL"});
  EXPECT_EQ(uninstall.exitStatus, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "Service uninstalled successfully\n");
  EXPECT_FALSE(ServiceInstalled(kServiceName));
  lines = LogLines(home_.path());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 3, lines.end()),
      (std::vector<std::string>{"srvc: created", "srvc: Quillon 2 service uninstalled successfully",
                                "srvc: finished"}));
}

TEST_F(BuiltinServiceTest, UninstallLeavesARunningServiceRunning) {
  ASSERT_EQ(Run({"/install", "/silent"}).exitStatus, 0);
  ControlTheService(kServiceName, false);
  ASSERT_EQ(WaitState(kServiceRunning, 20000), kServiceRunning);
  ASSERT_GT(servicePid_, 0);

  tProgramResult uninstall = Run({"/uninstall"});
  EXPECT_EQ(uninstall.exitStatus, 0) << uninstall.err;
  EXPECT_FALSE(ServiceInstalled(kServiceName));
  SleepMs(300);
  EXPECT_TRUE(ProcessStartTime(servicePid_).has_value()) << "the service was stopped";
  EXPECT_FALSE(Logged(home_.path(), "srvc: stopping"));
  try {
    QueryServiceState(kServiceName);
    ADD_FAILURE() << "an unregistered service has no status";
  } catch (const tSystemError& e) {
    EXPECT_EQ(e.Code(), kErrServiceDoesNotExist);
  }

  ASSERT_EQ(kill(static_cast<pid_t>(servicePid_), SIGTERM), 0);
  EXPECT_TRUE(WaitGone(servicePid_, 10000));
  EXPECT_TRUE(Logged(home_.path(), "srvc: stopped"));
}

TEST_F(BuiltinServiceTest, SilentInstallPrintsNothingAndFailuresAreAlwaysSaid) {
  tProgramResult silent = Run({"/install", "-SILENT"});
  EXPECT_EQ(silent.exitStatus, 0);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");
  EXPECT_TRUE(Logged(home_.path(), "srvc: Quillon 2 service installed successfully"));
  EXPECT_TRUE(Logged(home_.path(), "srvc: finished"));

  tProgramResult again = Run({"/install", "/silent"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "Service \"Quillon 2\" failed to install with error: \"System Error.  Code: 1073.\r\n"
            "The specified service already exists.\"\n");

  ASSERT_EQ(Run({"/uninstall", "/silent"}).exitStatus, 0);
  tProgramResult missing = Run({"/uninstall"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err,
            "Service \"Quillon 2\" failed to uninstall with error: \"System Error.  Code: 1060.\r\n"
            "The specified service does not exist as an installed service.\"\n");
}

TEST_F(BuiltinServiceTest, UnknownNamesAreNotInstalled) {
  EXPECT_FALSE(ServiceInstalled("NoSuchService"));  // state folder missing
  ASSERT_EQ(Run({"/install", "/silent"}).exitStatus, 0);
  EXPECT_FALSE(ServiceInstalled("NoSuchService"));
  EXPECT_FALSE(ServiceInstalled("../services/Quillon2Service"));
  EXPECT_TRUE(ServiceInstalled(kServiceName));
}

TEST_F(BuiltinServiceTest, AServiceThatEndsAtOnceReadsAsStopped) {
  // No folders configured: the start fails and the process ends with status 1.
  DeleteFile(home_.path() + "Quillon2.INI");
  ASSERT_EQ(Run({"/install", "/silent"}).exitStatus, 0);
  ControlTheService(kServiceName, false);
  SleepMs(200);
  EXPECT_EQ(WaitState(kServiceStopped, 10000), kServiceStopped);
  EXPECT_TRUE(Logged(home_.path(), "srvc: start failed. command dir unspecified"));
}

// The switches /start, /stop and /status, run from another program folder than the
// installation's: the service still runs in the folder it was installed with.
TEST_F(BuiltinServiceTest, StartStopStatusSwitches) {
  ASSERT_EQ(Run({"/install", "/silent"}).exitStatus, 0);
  q2test::TempDir caller;
  setenv("QUILLON2_HOME", caller.path().c_str(), 1);
  struct Step {
    const char* sw;
    int exitStatus;
    const char* out;  // the output begins so
  };
  const Step steps[] = {
      {"/status", 3, "Quillon2Service: stopped\n"},
      {"/stop", 0, "Quillon2Service: stopped\n"},  // stopping a stopped service is no failure
      {"/start", 0, "Quillon2Service: running (pid "},
      {"-START", 0, "Quillon2Service: running (pid "},  // nor is starting a running one
      {"/Status", 0, "Quillon2Service: running (pid "},
      {"/stop", 0, "Quillon2Service: stopped\n"},
      {"/status", 3, "Quillon2Service: stopped\n"},
  };
  for (const Step& step : steps) {
    tProgramResult r = Run({step.sw});
    EXPECT_EQ(r.exitStatus, step.exitStatus) << step.sw << ": " << r.out << r.err;
    EXPECT_EQ(r.out.rfind(step.out, 0), 0u) << step.sw << ": " << r.out << r.err;
    size_t pid = r.out.find("(pid ");
    if (pid != std::string::npos) servicePid_ = std::stoll(r.out.substr(pid + 5));
  }
  EXPECT_TRUE(Logged(home_.path(), "srvc: starting"));
  EXPECT_TRUE(Logged(home_.path(), "srvc: stopped"));
  EXPECT_FALSE(Logged(caller.path(), "srvc: starting"));
  EXPECT_TRUE(FileExists(stateFolder_ + "Quillon2Service.stderr"));

  // Uninstalling a stopped service takes all of its files away.
  ASSERT_EQ(Run({"/uninstall", "/silent"}).exitStatus, 0);
  EXPECT_EQ(ListDirectory(stateFolder_, "*"), std::vector<std::string>{});
  // Asking leaves no trace: no settings file, no log.
  q2test::TempDir quiet;
  setenv("QUILLON2_HOME", quiet.path().c_str(), 1);
  tProgramResult status = Run({"/status"});
  EXPECT_EQ(status.exitStatus, 4);
  EXPECT_EQ(status.out, "Quillon2Service: not installed\n");
  EXPECT_EQ(ListDirectory(quiet.path(), "*"), std::vector<std::string>{});
  tProgramResult start = Run({"/start"});
  EXPECT_EQ(start.exitStatus, 1);
  EXPECT_NE(start.err.find("failed to start with error: \"System Error.  Code: 1060."),
            std::string::npos)
      << start.err;
}

// A service that cannot even write its log says why on its standard error, which the
// built-in manager keeps in its state folder.
TEST_F(BuiltinServiceTest, AStartThatFailsBeforeTheLogSaysWhyInTheStateFolder) {
  ASSERT_EQ(Run({"/install", "/silent"}).exitStatus, 0);
  WriteFileBytes(home_.path() + "afile", "");
  tIniFile(home_.path() + "Quillon2.INI")
      .WriteString("Settings", "LogDir", home_.path() + "afile/LOGS");
  q2test::TempDir caller;
  setenv("QUILLON2_HOME", caller.path().c_str(), 1);
  tProgramResult r = Run({"/start"});
  EXPECT_EQ(r.exitStatus, 1);
  const std::string output = stateFolder_ + "Quillon2Service.stderr";
  EXPECT_NE(r.err.find("Service didn't start; see the log in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(output), std::string::npos) << r.err;
  std::string said = ReadFileBytes(output);
  EXPECT_NE(said.find("quillon2: Cannot create file \"" + home_.path() + "afile/LOGS/QUILLON2_"),
            std::string::npos)
      << said;
}

// A maintainer script of the package written into `folder` with its paths moved: the
// program, the built-in manager's folder (`lib` holds "services/"), the systemd unit folder.
std::string MovedScript(const std::string& name, const std::string& folder,
                        const std::string& program, const std::string& lib,
                        const std::string& units) {
  std::string text = ReadFileBytes(std::string(Q2_FIXTURES) + "/../../cmake/debian/" + name);
  const std::pair<std::string, std::string> moves[] = {{"/opt/quillon2/quillon2", program},
                                                       {"/var/lib/quillon2", lib},
                                                       {"/etc/systemd/system", units}};
  for (const auto& [from, to] : moves) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
  }
  WriteFileBytes(folder + name, text);
  return folder + name;
}

// The package's maintainer scripts, their paths moved into this test's folders, over the
// life of a service installed with its own program folder: an upgrade stops it and starts
// it again, a removal stops and unregisters it. The scripts find the program folder in the
// registration (they run without QUILLON2_HOME), so their calls log where the service does.
TEST_F(BuiltinServiceTest, MaintainerScriptsUpgradeAndRemoveTheService) {
  ASSERT_EQ(Run({"/install", "/silent"}).exitStatus, 0);
  q2test::TempDir scripts, units;
  const std::string lib = state_.path().substr(0, state_.path().size() - 1);
  const auto script = [&](const std::string& name) {
    return MovedScript(name, scripts.path(), kProgram, lib, units.path() + "system");
  };
  const std::string prerm = script("prerm"), postinst = script("postinst");
  ASSERT_EQ(Run({"/start"}).exitStatus, 0);
  ASSERT_EQ(WaitState(kServiceRunning, 20000), kServiceRunning);
  const int64_t before = servicePid_;
  unsetenv("QUILLON2_HOME");

  tProgramResult r = RunProgram({"/bin/sh", prerm, "upgrade", "2.1.0.1-2"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(QueryServiceState(kServiceName).currentState, kServiceStopped) << r.out << r.err;
  r = RunProgram({"/bin/sh", postinst, "configure", "2.1.0.1-1"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(WaitState(kServiceRunning, 20000), kServiceRunning) << r.out << r.err;
  EXPECT_NE(servicePid_, before);

  r = RunProgram({"/bin/sh", prerm, "remove"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(WaitGone(servicePid_, 10000));
  EXPECT_FALSE(ServiceInstalled(kServiceName));
  EXPECT_TRUE(Logged(home_.path(), "srvc: Quillon 2 service uninstalled successfully"));
}

// Without the right to write the state folder every change fails with code 5.
TEST(BuiltinServiceManager, WithoutRightsInstallIsAccessDenied) {
  q2test::TempDir state;
  std::string folder = state.path() + "services/";
  ASSERT_TRUE(CreateDirectory(folder));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // root passes every permission check: take an unprivileged user; else a read-only folder.
    if (geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    } else {
      chmod(folder.c_str(), 0555);
    }
    std::string text;
    try {
      tServiceRegistration r{kServiceName, kServiceDisplayName, "/bin/true", "", {}, {}};
      MakeBuiltinServiceManager(folder)->Install(r);
      text = "installed";
    } catch (const std::exception& e) {
      text = e.what();
    }
    ssize_t n = write(fds[1], text.data(), text.size());
    _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "System Error.  Code: 5.\r\n" + SysErrorMessage(EACCES));
  EXPECT_FALSE(FileExists(folder + "Quillon2Service.service"));
}

// A program folder with blanks: the registration is quoted, and the command line and the
// environment the service is started with keep their words through the amendment.
TEST(BuiltinServiceManager, QuotedWordsSurviveTheRegistration) {
  q2test::TempDir state;
  std::unique_ptr<tServiceManager> manager = MakeBuiltinServiceManager(state.path());
  tServiceRegistration r{kServiceName, kServiceDisplayName,
                         QuoteCommandWord("/opt/my quillon/quillon2"), "", {}, {}};
  r.environment.emplace_back("QUILLON2_HOME", "/srv/my quillon/");
  manager->Install(r);
  ServiceAfterInstall(*manager);
  EXPECT_EQ(SplitCommandLine(manager->ReadValue(kServiceName, kServiceValueImagePath)),
            (std::vector<std::string>{"/opt/my quillon/quillon2", "/svc"}));
  // What Start gives the process.
  std::string env = tIniFile(state.path() + "Quillon2Service.service")
                        .ReadString("Service", "Environment", "");
  EXPECT_EQ(SplitCommandLine(env), std::vector<std::string>{"QUILLON2_HOME=/srv/my quillon/"});
}

// What a started service inherits from the one who starts it: not the caller's program
// folder (that of the registration, or none: the folder beside the program) nor the
// caller's own supervision (its notify socket, its watchdog), which would send the
// service's READY=1 and STOPPING=1 to the caller's manager. The rest (TZ, LANG, PATH) is
// how a container configures its entry point, and is kept.
TEST(BuiltinServiceManager, AStartedServiceGetsNotTheCallersFolderNorSupervision) {
  q2test::TempDir state;
  std::unique_ptr<tServiceManager> manager = MakeBuiltinServiceManager(state.path());
  const std::string output = state.path() + "Quillon2Service.stderr";
  setenv("QUILLON2_HOME", "/caller/home/", 1);
  setenv("NOTIFY_SOCKET", "/run/caller.sock", 1);
  setenv("WATCHDOG_USEC", "300000000", 1);
  setenv("WATCHDOG_PID", "1", 1);
  setenv("TZ", "Europe/Moscow", 1);
  // The program's standard output is the state folder's output file: env writes there.
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "with the registration's folder" : "without");
    tServiceRegistration r{kServiceName, kServiceDisplayName, "/usr/bin/env", "", {}, {}};
    if (registered) r.environment.emplace_back("QUILLON2_HOME", "/srv/quillon2/");
    manager->Install(r);
    DeleteFile(output);
    manager->Start(kServiceName);
    std::string env;
    for (int i = 0; i < 100 && env.find("QUILLON2_SERVICE_STATE=") == std::string::npos; ++i) {
      SleepMs(50);
      env = FileExists(output) ? ReadFileBytes(output) : std::string();
    }
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = env.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(env.substr(start, end - start));
    }
    auto has = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    auto named = [&](const std::string& name) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(name + "=", 0) == 0; });
    };
    EXPECT_TRUE(has("QUILLON2_SERVICE_STATE=" + state.path() + "Quillon2Service.state")) << env;
    EXPECT_TRUE(has("QUILLON2_SERVICE_OUTPUT=" + output)) << env;
    EXPECT_EQ(named("QUILLON2_HOME"), registered) << env;
    if (registered) {
      EXPECT_TRUE(has("QUILLON2_HOME=/srv/quillon2/")) << env;
    }
    EXPECT_FALSE(named("NOTIFY_SOCKET")) << env;
    EXPECT_FALSE(named("WATCHDOG_USEC")) << env;
    EXPECT_FALSE(named("WATCHDOG_PID")) << env;
    EXPECT_TRUE(has("TZ=Europe/Moscow")) << env;
    SleepMs(200);  // env has ended: the registration can go with its files
    manager->Uninstall(kServiceName);
  }
  for (const char* name :
       {"QUILLON2_HOME", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "TZ"}) {
    unsetenv(name);
  }
}

TEST(RunAndWait, WaitsPumpingAndCollectsTheOutput) {
  int pumps = 0;
  tProgramResult r = RunAndWait("/bin/sleep", "0.3", [&] { ++pumps; });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_GE(pumps, 3);                                      // every 50 ms
  r = RunAndWait(kProgram, "/uninstall /silent", nullptr);  // nothing registered here
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("failed to uninstall"), std::string::npos) << r.err;
  try {
    RunAndWait("/nonexistent/quillon2", "/install", nullptr);
    ADD_FAILURE() << "a missing program is a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), SysErrorMessage(ENOENT));
  }
}

TEST(CommandLine, WordsSurviveQuoting) {
  const std::vector<std::string> words = {
      "/opt/my dir/quillon2", "/svc", "a\"b", "c\\d", "", "plain"};
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + QuoteCommandWord(w);
  EXPECT_EQ(line, "\"/opt/my dir/quillon2\" /svc \"a\\\"b\" \"c\\\\d\" \"\" plain");
  EXPECT_EQ(SplitCommandLine(line), words);
  EXPECT_EQ(SplitCommandLine("  /usr/bin/quillon2   /svc "),
            (std::vector<std::string>{"/usr/bin/quillon2", "/svc"}));
  EXPECT_TRUE(SplitCommandLine("   ").empty());
}

TEST(SystemdUnit, Text) {
  tServiceRegistration r{
      kServiceName,        kServiceDisplayName,           "/opt/quillon2/quillon2 /svc",
      kServiceDescription, tServiceStartType::kAutomatic, {}};
  EXPECT_EQ(SystemdUnitText(r, true),
            "[Unit]\n"
            "Description=Quillon TCP/IP v2\n"
            "Wants=network-online.target\n"
            "After=network.target network-online.target remote-fs.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/opt/quillon2/quillon2 /svc\n"
            "Restart=on-failure\n"
            "RestartPreventExitStatus=1\n"
            "RestartSec=5\n"
            "WatchdogSec=300\n"
            "UMask=0027\n"
            "NoNewPrivileges=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "RestrictSUIDSGID=yes\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "SystemCallArchitectures=native\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallFilter=~@privileged @resources\n"
            "SystemCallFilter=@chown\n"
            "SystemCallErrorNumber=EPERM\n"
            "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER\n"
            "DevicePolicy=closed\n"
            "ProtectProc=invisible\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // Blanks are quoted; "%" and "$" would be expanded by systemd and are doubled (only "%" in
  // Environment=, which expands no variables). Without notify nobody would feed a watchdog.
  r.commandLine = "\"/opt/50% off/$q2\" /svc";
  r.description = "";
  r.environment = {{"QUILLON2_HOME", "/srv/q2 \"50%\" $x\\"}};
  std::string text = SystemdUnitText(r, false);
  EXPECT_NE(text.find("\nType=simple\n"), std::string::npos);
  EXPECT_EQ(text.find("WatchdogSec"), std::string::npos);
  EXPECT_NE(text.find("\nExecStart=\"/opt/50%% off/$$q2\" /svc\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"QUILLON2_HOME=/srv/q2 \\\"50%%\\\" $x\\\\\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nDescription=Quillon 2\n"), std::string::npos) << text;
}

// systemd's own checks of the unit, run on a file (no running systemd needed).
TEST(SystemdUnit, PassesSystemdAnalyze) {
  if (!FileExists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  q2test::TempDir dir;
  tServiceRegistration r{kServiceName,
                         kServiceDisplayName,
                         QuoteCommandWord(kProgram) + " /svc",
                         kServiceDescription,
                         tServiceStartType::kAutomatic,
                         {{"QUILLON2_HOME", dir.path() + "home with blanks"}}};
  const std::string unit = dir.path() + "Quillon2Service.service";
  WriteFileBytes(unit, SystemdUnitText(r, true));
  tProgramResult verify = RunProgram({"systemd-analyze", "verify", unit});
  EXPECT_EQ(verify.exitStatus, 0) << verify.err;
  EXPECT_EQ(verify.err, "");

  // Today's figure is 3.0 ("OK"); the unit without hardening rated 9.6 ("UNSAFE").
  tProgramResult security =
      RunProgram({"systemd-analyze", "security", "--offline=true", "--no-pager", unit});
  const std::string marker = "Overall exposure level for Quillon2Service.service: ";
  size_t at = security.out.find(marker);
  ASSERT_NE(at, std::string::npos) << security.out << security.err;
  double exposure = std::stod(security.out.substr(at + marker.size()));
  EXPECT_LE(exposure, 3.0) << security.out.substr(at);
}

// A settings file given a group of its own keeps it when the service writes it (the receipt
// keys a file lacks are written at every start): with no more capabilities than the unit
// leaves, the start must still be able to write the file and hand it its group.
TEST(SystemdUnit, BoundingSetKeepsASettingsFilesGroup) {
  if (geteuid() != 0 || !FileExists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  tServiceRegistration r{
      kServiceName, kServiceDisplayName, "/opt/quillon2/quillon2 /svc", "", {}, {}};
  const std::string unit = SystemdUnitText(r, true);
  const std::string key = "\nCapabilityBoundingSet=";
  const size_t at = unit.find(key);
  ASSERT_NE(at, std::string::npos);
  std::string bounding = "-all";
  for (const std::string& cap :
       SplitCommandLine(unit.substr(at + key.size(), unit.find('\n', at + 1) - at - key.size()))) {
    std::string name = cap.substr(4);  // "CAP_FOWNER" -> "+fowner"
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bounding += ",+" + name;
  }
  q2test::TempDir home, state;
  const std::string ini = home.path() + "Quillon2.INI";
  WriteFileBytes(ini, "[Settings]\r\nInterval=1\r\n");
  ASSERT_EQ(chown(ini.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(ini.c_str(), 0640), 0);
  tProgramResult run =
      RunProgram({"setpriv", "--bounding-set=" + bounding, "env", "QUILLON2_HOME=" + home.path(),
                  std::string(kServiceDirEnv) + "=" + state.path(), kProgram, "/stop"});
  EXPECT_EQ(run.err.find("Unable to write"), std::string::npos) << run.err;
  EXPECT_NE(ReadFileBytes(ini).find("TakeAwayReceiptMaketIdent"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
}

// The maintainer scripts run the program with the unit's QUILLON2_HOME as systemd reads it:
// "%%" in the unit is one "%". A stand-in program records what it was run with.
TEST(SystemdUnit, MaintainerScriptsTakeTheUnitsProgramFolder) {
  q2test::TempDir root;
  const std::string program = root.path() + "quillon2";
  WriteFileBytes(program, "#!/bin/sh\necho \"$QUILLON2_HOME $*\" >>" + root.path() + "calls\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  ASSERT_TRUE(CreateDirectory(root.path() + "system"));
  tServiceRegistration r{kServiceName, kServiceDisplayName, program + " /svc", "", {}, {}};
  r.environment.emplace_back("QUILLON2_HOME", "/srv/q2 100%/");
  WriteFileBytes(root.path() + "system/" + kServiceName + ".service", SystemdUnitText(r, true));
  const std::string prerm =
      MovedScript("prerm", root.path(), program, root.path() + "lib", root.path() + "system");
  tProgramResult run = RunProgram({"/bin/sh", prerm, "upgrade", "2.1.0.1-2"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(root.path() + "calls"), "/srv/q2 100%/ /status\n/srv/q2 100%/ /stop\n");
}

TEST(SystemdUnit, ActiveStates) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"active", kServiceRunning},
      {"reloading", kServiceRunning},
      {"activating", kServiceStartPending},
      {"deactivating", kServiceStopPending},
      {"inactive", kServiceStopped},
      {"failed", kServiceStopped},
      {"", kServiceStopped}};
  for (const auto& [active, state] : cases) {
    EXPECT_EQ(ServiceStateFromSystemd(active), state) << active;
  }
}

// The systemd back end with systemctl recorded instead of run.
class SystemdManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<tServiceManager> Manager() {
    return MakeSystemdServiceManager(units_.path(), [this](const std::vector<std::string>& a) {
      calls_.push_back(a);
      tProgramResult r;
      if (a.size() > 1 && a[1] == "show") r.out = showFn_ ? showFn_() : show_;
      if (!failWith_.empty() && !(a.size() > 1 && a[1] == "show")) {
        r.exitStatus = 1;
        r.err = failWith_;
      }
      return r;
    });
  }
  std::string UnitFile() const { return units_.path() + "Quillon2Service.service"; }

  q2test::TempDir units_, home_;
  std::vector<std::vector<std::string>> calls_;
  std::string show_ = "ActiveState=inactive\nMainPID=0\n";
  std::function<std::string()> showFn_;  // when set, answers "show" in place of show_
  std::string failWith_;
};

// "start --no-block" only queues the job: until systemd runs it the unit reads as before
// (here "failed" from an earlier run), and /start must not take that for the outcome.
TEST_F(SystemdManagerTest, StartWaitsUntilTheQueuedJobHasBegun) {
  std::unique_ptr<tServiceManager> manager = Manager();
  manager->Install({kServiceName, kServiceDisplayName, "/x/quillon2 /svc", "", {}, {}});
  int showsAfterStart = -1;  // the job begins at the third look after the start
  showFn_ = [&] {
    const bool begun = showsAfterStart >= 0 && ++showsAfterStart >= 3;
    return begun ? "ActiveState=active\nMainPID=42\nInactiveExitTimestampMonotonic=250\n"
                 : "ActiveState=failed\nMainPID=0\nInactiveExitTimestampMonotonic=100\n";
  };
  calls_.clear();
  std::unique_ptr<tServiceManager> watched =
      MakeSystemdServiceManager(units_.path(), [&](const std::vector<std::string>& a) {
        tProgramResult r;
        if (a.size() > 1 && a[1] == "start") showsAfterStart = 0;
        if (a.size() > 1 && a[1] == "show") r.out = showFn_();
        calls_.push_back(a);
        return r;
      });
  std::vector<std::string> said;
  EXPECT_EQ(StartServiceCommand(*watched, [&](const std::string& t, bool) { said.push_back(t); }),
            0);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("42"), std::string::npos) << said[0];
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(),
                       std::vector<std::string>{"systemctl", "start", "--no-block",
                                                "Quillon2Service.service"}),
            1);
}

// /start while the service is still stopping (a /stop that gave up waiting): once it has
// stopped it is started, rather than its stop taken for a start that failed.
TEST_F(SystemdManagerTest, StartWhileStoppingStartsOnceStopped) {
  std::unique_ptr<tServiceManager> manager = Manager();
  manager->Install({kServiceName, kServiceDisplayName, "/x/quillon2 /svc", "", {}, {}});
  int shows = 0;
  bool started = false;
  std::unique_ptr<tServiceManager> watched =
      MakeSystemdServiceManager(units_.path(), [&](const std::vector<std::string>& a) {
        tProgramResult r;
        if (a.size() > 1 && a[1] == "start") started = true;
        if (a.size() > 1 && a[1] == "show") {
          r.out = started     ? "ActiveState=active\nMainPID=43\nInactiveExitTimestampMonotonic=9\n"
                  : ++shows < 3 ? "ActiveState=deactivating\nMainPID=42\n"
                                : "ActiveState=inactive\nMainPID=0\n";
        }
        return r;
      });
  std::vector<std::string> said;
  EXPECT_EQ(StartServiceCommand(*watched, [&](const std::string& t, bool) { said.push_back(t); }),
            0);
  EXPECT_TRUE(started);
  EXPECT_EQ(said, std::vector<std::string>{"Quillon2Service: running (pid 43)"});
}

TEST_F(SystemdManagerTest, InstallWritesTheUnitAndEnablesIt) {
  setenv("QUILLON2_HOME", home_.path().c_str(), 1);
  std::unique_ptr<tServiceManager> manager = Manager();
  std::vector<std::string> said;
  EXPECT_EQ(InstallService(*manager, false, [&](const std::string& t, bool) { said.push_back(t); }),
            0);
  EXPECT_EQ(said, std::vector<std::string>{"Service installed successfully"});
  // The installation's QUILLON2_HOME goes with it, and survives the amendment after install.
  tServiceRegistration expected{kServiceName,
                                kServiceDisplayName,
                                QuoteCommandWord(ExecutablePath()) + " /svc",
                                kServiceDescription,
                                tServiceStartType::kAutomatic,
                                {{"QUILLON2_HOME", home_.path()}}};
  EXPECT_EQ(ReadFileBytes(UnitFile()), SystemdUnitText(expected, ServiceNotifyBuiltIn()));
  ASSERT_GE(calls_.size(), 2u);
  EXPECT_EQ(calls_[0], (std::vector<std::string>{"systemctl", "daemon-reload"}));
  EXPECT_EQ(calls_[1],
            (std::vector<std::string>{"systemctl", "enable", "Quillon2Service.service"}));
  EXPECT_EQ(calls_.back(), (std::vector<std::string>{"systemctl", "daemon-reload"}));
  unsetenv("QUILLON2_HOME");
  // A second registration is refused and leaves the unit as it was, with nothing beside it.
  try {
    manager->Install(expected);
    ADD_FAILURE() << "a second registration was taken";
  } catch (const tSystemError& e) {
    EXPECT_EQ(e.Code(), kErrServiceExists);
  }
  EXPECT_EQ(ReadFileBytes(UnitFile()), SystemdUnitText(expected, ServiceNotifyBuiltIn()));
  EXPECT_FALSE(FileExists(UnitFile() + ".new"));

  show_ = "ActiveState=active\nMainPID=4242\n";
  tServiceStatus status = manager->QueryStatus(kServiceName);
  EXPECT_EQ(status.currentState, kServiceRunning);
  EXPECT_EQ(status.processId, 4242);
  EXPECT_EQ(status.waitHintMs, 5000u);

  // Removing a running service disables it and takes the unit away, without a stop.
  calls_.clear();
  manager->Uninstall(kServiceName);
  EXPECT_FALSE(FileExists(UnitFile()));
  EXPECT_EQ(calls_, (std::vector<std::vector<std::string>>{
                        {"systemctl", "disable", "Quillon2Service.service"},
                        {"systemctl", "daemon-reload"}}));
}

TEST_F(SystemdManagerTest, RefusalsOfSystemctl) {
  setenv("QUILLON2_HOME", home_.path().c_str(), 1);
  std::unique_ptr<tServiceManager> manager = Manager();
  failWith_ = "Failed to reload daemon: Access denied";
  std::string said;
  EXPECT_EQ(InstallService(*manager, true, [&](const std::string& t, bool) { said = t; }), 1);
  unsetenv("QUILLON2_HOME");
  EXPECT_EQ(said,
            "Service \"Quillon 2\" failed to install with error: \"System Error.  Code: 5.\r\n" +
                SysErrorMessage(EACCES) + "\"");
  EXPECT_FALSE(FileExists(UnitFile())) << "a refused unit is taken away again";

  failWith_.clear();
  tServiceRegistration r{kServiceName, kServiceDisplayName, "/x/quillon2 /svc", "", {}, {}};
  manager->Install(r);
  calls_.clear();
  failWith_ = "Job for Quillon2Service.service failed.";
  try {
    manager->Start(kServiceName);
    ADD_FAILURE();
  } catch (const tSystemError& e) {
    EXPECT_EQ(e.Code(), 1);
    EXPECT_NE(std::string(e.what()).find("Job for Quillon2Service.service failed."),
              std::string::npos);
  }
}

}  // namespace
}  // namespace q2
