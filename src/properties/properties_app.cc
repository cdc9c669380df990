#include "properties/properties_app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/program_folder.h"
#include "platform/version.h"
#include "properties/properties_form.h"
#include "worker/order_worker_factory.h"

namespace q2 {

namespace {

bool Set(const char* name) {
  const char* value = getenv(name);
  return value && *value;
}

// Written one byte per stop signal by the handler, read by the event loop.
int gStopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = write(gStopPipe[1], &byte, 1);
  errno = saved;
}

// The window may run a START TEST worker in its own process. A hang-up (the terminal the
// window was started from closed), Ctrl-C or SIGTERM would end the process at once, the
// worker with it, in the middle of an order: they end the event loop instead, as /svc stops
// on them, and the window's end stops the worker between two files. No question is asked
// (unsaved edits are dropped, as the signal would have dropped them). A hang-up ignored at
// the start (nohup) stays ignored.
void EndOnStopSignals(QApplication& app) {
  if (pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their default
  auto* notifier = new QSocketNotifier(gStopPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    while (read(gStopPipe[0], &byte, 1) > 0) {
    }
    // exit, not quit: quit would ask the window to close, and an edited one asks to save.
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (sig == SIGHUP && sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace

int RunPropertiesWindow(const std::vector<std::string>& args, tServiceOps& ops) {
  // Qt ends the process when it cannot connect to a display; a headless server gets a
  // message instead.
  if (!Set("QT_QPA_PLATFORM") && !Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) {
    // Often a mistyped switch ("/stauts" in a script) that chose the window: name it.
    std::string given;
    for (const std::string& a : args) given += " " + a;
    fprintf(stderr,
            "quillon2: no display for the properties window (DISPLAY is not set), which opens "
            "when none of /svc, /install, /uninstall, /start, /stop, /status, /trace or /map "
            "is given%s%s%s.\n"
            "Give one of those, or set DISPLAY or QT_QPA_PLATFORM for the window.\n",
            given.empty() ? "" : " (arguments:", given.c_str(), given.empty() ? "" : ")");
    return 1;
  }
  // QApplication keeps argc and argv for its lifetime.
  std::vector<std::string> storage{ExecutablePath()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  QApplication app(argc, argv.data());
  app.setApplicationName(QString::fromStdString("QUILLON " + GetFileVersionText()));
  TfmProperties window(ops, &MakeOrderWorker);
  EndOnStopSignals(app);
  window.show();
  return app.exec();
}

}  // namespace q2
