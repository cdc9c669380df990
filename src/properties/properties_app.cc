#include "properties/properties_app.h"

#include <QApplication>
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
  window.show();
  return app.exec();
}

}  // namespace q2
