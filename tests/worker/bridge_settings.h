// The settings file that the tests of the whole bridge start from, in a test's program
// folder: order, command and unpaid folders under it, pauses of one second, the cash server
// on a loopback port, unit 1, the offline waiter of the simulator's waiter list and the
// display feed to the loopback discard port. A test then adds or changes the keys it is
// about.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/ini.h"

namespace q2::test {

inline void WriteBridgeSettings(const std::string& home, int cashServerPort) {
  tIniFile ini(home + "Quillon2.INI");
  ini.WriteString("Settings", "CMDDir", home + "commands");
  ini.WriteString("Settings", "XMLDir", home + "orders");
  ini.WriteString("Settings", "UnpDir", home + "Unpaid");
  ini.WriteString("Settings", "Interval", "1");
  ini.WriteString("Settings", "ErrorInterval", "1");
  ini.WriteString("Settings", "XMLInterface", "127.0.0.1:" + std::to_string(cashServerPort));
  ini.WriteString("Settings", "Unit", "1");
  ini.WriteString("Settings", "OfflineWaiter", "Онлайн заказы");
  // Never the broadcast default: a test that feeds the display names its own port.
  ini.WriteString("Settings", "VDUAddress", "127.0.0.1:9");
  ForceFolders(home + "orders");
  ForceFolders(home + "commands");
}

// The queue board's folder, the three status posts to `http` + "/orders", "/checks" and
// "/cancels", and the display feed to a loopback port.
inline void WriteBridgeOutputs(const std::string& home, const std::string& http, int displayPort) {
  tIniFile ini(home + "Quillon2.INI");
  ini.WriteString("Settings", "EQDir", home + "EQ");
  ini.WriteString("Settings", "OrdersURL", http + "/orders");
  ini.WriteString("Settings", "ChecksURL", http + "/checks");
  ini.WriteString("Settings", "CancelsURL", http + "/cancels");
  ini.WriteString("Settings", "VDUAddress", "127.0.0.1:" + std::to_string(displayPort));
  ini.WriteString("Settings", "ViewWait", "5");
}

}  // namespace q2::test
