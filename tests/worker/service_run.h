// The real service (`quillon2 /svc`) in a temporary program folder, against the cash-server
// simulator in the test's process and the HTTP recorder for the posts, with the display
// feed sent to a loopback port nobody reads. For tests that kill the service (kill -9) and
// start it again. Loopback only: run inside the test's network namespace.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cashserver/map_list.h"
#include "notify/notify_test_support.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "test_util.h"
#include "worker/bridge_settings.h"
#include "zoltsim/zolt_sim.h"

namespace q2::test {

inline const std::string& ProgramPath() {
  static const std::string path = std::string(Q2_BINARY_DIR) + "/bin/quillon2";
  return path;
}

class tServiceRun {
 public:
  explicit tServiceRun(sim::tZoltSimOptions options = {}) : home_(dir_.path()) {
    options.quiet = true;
    sim_ = std::make_unique<sim::tZoltSim>(options);
    sim_->Start();
    ForceFolders(home_ + "rec");
    recorder_ = std::make_unique<q2test::HttpRecorder>(home_ + "rec/");
    const std::string http = "http://127.0.0.1:" + std::to_string(recorder_->port());
    WriteBridgeSettings(home_, sim_->TcpPort());
    WriteBridgeOutputs(home_, http, q2test::UnusedPort());
  }
  ~tServiceRun() {
    if (pid_ > 0) Kill();
  }
  tServiceRun(const tServiceRun&) = delete;
  tServiceRun& operator=(const tServiceRun&) = delete;

  const std::string& Home() const { return home_; }
  sim::tZoltSim& Sim() { return *sim_; }

  void Set(const char* key, const std::string& value) {
    tIniFile(home_ + "Quillon2.INI").WriteString("Settings", key, value);
  }
  // Written beside and renamed in, as a front end does.
  void Drop(const std::string& folder, const std::string& name, const std::string& bytes) {
    const std::string tmp = home_ + folder + "/." + name + ".part";
    WriteFileBytes(tmp, bytes);
    ASSERT_TRUE(MoveFile(tmp, home_ + folder + "/" + name));
  }
  bool Has(const std::string& path) const { return FileExists(home_ + path); }

  // Starts `quillon2 /svc` (stdout and stderr to service.out); `environment` adds variables;
  // `wrapper` is a program and its arguments that run the service (strace ... --).
  void Start(const std::vector<std::string>& environment = {},
             const std::vector<std::string>& wrapper = {}) {
    ASSERT_LE(pid_, 0) << "already running";
    const std::string out = home_ + "service.out";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("QUILLON2_HOME", home_.c_str(), 1);
      for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
      if (!freopen(out.c_str(), "a", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(126);
      std::vector<char*> argv;
      for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(const_cast<char*>(ProgramPath().c_str()));
      argv.push_back(const_cast<char*>("/svc"));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
  }
  pid_t Pid() const { return pid_; }
  // kill -9: no stop, no flush, no goodbye.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // A normal stop; the exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Whether it has ended by itself; it is left to Stop to collect.
  bool Ended() const {
    siginfo_t info{};
    return pid_ > 0 &&
           waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  static bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // Bodies posted to `path` ("/orders", "/checks", "/cancels"), in order.
  std::vector<std::string> Posts(const std::string& path) const {
    std::vector<std::string> bodies;
    for (const q2test::RecordedRequest& r : recorder_->Requests()) {
      if (r.path == path) bodies.push_back(r.body);
    }
    return bodies;
  }
  // The simulator's orders whose external source "120" is `number`.
  std::vector<sim::tZoltSim::tOrderState> OrdersOf(int number) const {
    std::vector<sim::tZoltSim::tOrderState> found;
    for (const sim::tZoltSim::tOrderState& o : sim_->Orders()) {
      for (const auto& [source, id] : o.extSources) {
        if (source == "120" && id == std::to_string(number)) found.push_back(o);
      }
    }
    return found;
  }
  size_t Requests(const std::string& command) const {
    size_t n = 0;
    for (const std::string& c : sim_->Commands()) n += c == command ? 1 : 0;
    return n;
  }
  // The map's guid for an order number ("" when absent); only while the service is down.
  std::string MappedGuid(int number) const {
    tMapList map(home_ + "quillon2.map");
    tMapValue value{};
    map.Find(number, value);
    return value.OrderId == 0 ? std::string() : GUIDToString(value.GUID);
  }
  std::string Log() const {
    std::string text;
    for (const std::string& n : ListDirectory(home_ + "LOGS/", "QUILLON2_*.LOG")) {
      text += Utf16LEToUtf8(ReadFileBytes(home_ + "LOGS/" + n).substr(2));
    }
    return text;
  }

 private:
  q2test::TempDir dir_;
  std::string home_;
  std::unique_ptr<sim::tZoltSim> sim_;
  std::unique_ptr<q2test::HttpRecorder> recorder_;
  pid_t pid_ = -1;
};

// An order file: number in the source "120", one dish (and a modifier), a payment when
// paid, a delivery block when delivery.
inline std::string OrderFile(int number, bool paid, bool delivery = false) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Order>\n  <OrderType id=\"2\"/>\n";
  x += "  <ExtSource source=\"120\" extID=\"" + std::to_string(number) + "\"/>\n";
  if (delivery) {
    x += "  <Delivery deliveryState=\"1\" startTime=\"2026-12-10T12:00:00\" "
         "travelTime=\"1899-12-30T00:30:00\" deliveryTime=\"2026-12-10T13:00:00\" zoneID=\"3\" "
         "zoneName=\"Центр\" orderPrefix=\"D\"/>\n";
  }
  x += "  <Session>\n";
  if (paid) {
    x += "    <Payments><Payment id=\"5\" amount=\"45000\" extTransactionInfo=\"tx-" +
         std::to_string(number) + "\" interface=\"web\"/></Payments>\n";
  }
  x += "    <Dish id=\"101\" quantity=\"2000\"><Modi id=\"901\" quantity=\"1000\"/></Dish>\n"
       "  </Session>\n</Order>\n";
  return x;
}

inline std::string CommandFile(const std::string& text) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CMD>" + text + "</CMD>\n";
}

}  // namespace q2::test
