#include "worker/worker_settings.h"

#include <new>
#include <stdexcept>
#include <vector>

#include "core/convert.h"
#include "core/log.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/program_folder.h"
#include "vdu/datagram.h"

namespace q2 {

namespace {
constexpr const char* kSection = "Settings";
}

std::string DerivedFolder(const std::string& folder, const std::string& prefix) {
  std::string f = folder;
  if (!f.empty() && f.back() == '/') f.pop_back();
  size_t slash = f.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : f.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? f : f.substr(slash + 1);
  return parent + prefix + last + "/";
}

void tWorkerSettings::LoadSettings() {
  // One reading of the file for all the keys: the window may replace it meanwhile.
  tIniFile ini(SettingsFilePath());
  ini.Snapshot();
  // Read as empty, it would be refused for its first empty key, as an operator's error.
  if (const std::string& why = ini.SnapshotReadFailure(); !why.empty()) {
    throw std::runtime_error("settings file \"" + SettingsFilePath() + "\" cannot be read: " +
                             why);
  }
  // What follows works on the reading alone (folders are made, but a folder that cannot
  // be made is not reported here): what it refuses is a setting's value.
  try {
    ApplySettings(ini);
  } catch (const tSettingsError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw tSettingsError(e.what());
  }
}

void tWorkerSettings::ApplySettings(const tIniFile& ini) {
  auto folder = [&ini](const char* key) {
    return IncludeTrailingDelimiter(ini.ReadString(kSection, key, ""));
  };
  auto integer = [&ini](const char* key, int32_t def) {
    return ini.ReadInteger(kSection, key, def);
  };
  auto text = [&ini](const char* key) { return ini.ReadString(kSection, key, ""); };

  // The code page (read with the log settings at the program's start) is first used when an
  // order has been placed, for its EQ file and display message: one that cannot be converted
  // is refused here rather than there. First, as an 8-bit settings file is read in it too and
  // reads as empty when it cannot be converted: its folders would seem unspecified.
  if (std::string why; !CanConvertCodePage(AnsiCodePage(), &why)) {
    throw std::runtime_error("AnsiCodePage " + std::to_string(AnsiCodePage()) + ": " + why);
  }

  // Folders carried over from a Windows installation ("C:\Quillon\orders\") would become odd
  // folder names relative to the working folder: refused before any folder is created, as
  // are relative folders.
  for (const char* key : {"LogDir", "CMDDir", "XMLDir", "UnpDir", "EQDir", "ResultDir"}) {
    const std::string value = text(key);
    if (IsWindowsPath(value)) {
      throw std::runtime_error(std::string(key) + " \"" + value +
                               "\" is a Windows path; give a folder of this machine");
    }
    // Relative to the working folder, which is "/" for the service but the caller's folder
    // for a run by hand or the window's test: the same settings would poll other folders.
    if (!value.empty() && value.front() != '/') {
      throw std::runtime_error(std::string(key) + " \"" + value +
                               "\" is a relative folder; give its full path");
    }
  }

  cmdDir_ = folder("CMDDir");
  if (cmdDir_ == "/") throw std::runtime_error("command dir unspecified");
  ForceFolders(cmdDir_);
  failedCmdDir_ = DerivedFolder(cmdDir_, "failed_");
  ForceFolders(failedCmdDir_);

  orderDir_ = folder("XMLDir");
  if (orderDir_ == "/") throw std::runtime_error("orders dir unspecified");
  ForceFolders(orderDir_);
  oldOrderDir_ = DerivedFolder(orderDir_, "old_");
  ForceFolders(oldOrderDir_);
  failedOrderDir_ = DerivedFolder(orderDir_, "failed_");
  ForceFolders(failedOrderDir_);

  unpaidDir_ = folder("UnpDir");
  if (unpaidDir_ == "/") throw std::runtime_error("unpaid orders dir unspecified");
  ForceFolders(unpaidDir_);

  // An unconfigured EQ folder is "/" alone; the EQ step then writes nothing.
  eqDir_ = folder("EQDir");
  if (eqDir_ != "/") ForceFolders(eqDir_);
  resultDir_ = folder("ResultDir");
  if (resultDir_ != "/") ForceFolders(resultDir_);

  // Each folder has one role; two roles in one folder lose orders (an unpaid copy made over
  // the order file empties it, an EQ file named like the order replaces it, orders and
  // commands are taken for each other, a copy in the failed-orders folder discards the
  // order's commands). Compared once they exist, so that a link to a folder is seen through.
  // An unpaid folder that is the old-orders folder works (the move replaces the copy).
  struct tRole {
    std::string name;
    const std::string* folder;
  };
  std::vector<tRole> roles = {{"CMDDir", &cmdDir_},
                              {"the failed_ folder of CMDDir", &failedCmdDir_},
                              {"XMLDir", &orderDir_},
                              {"the old_ folder of XMLDir", &oldOrderDir_},
                              {"the failed_ folder of XMLDir", &failedOrderDir_},
                              {"UnpDir", &unpaidDir_}};
  if (eqDir_ != "/") roles.push_back({"EQDir", &eqDir_});
  for (size_t i = 0; i < roles.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (roles[i].folder == &unpaidDir_ && roles[j].folder == &oldOrderDir_) continue;
      if (!SameFolder(*roles[i].folder, *roles[j].folder)) continue;
      // A derived folder clashes through the key it comes from: name that key first.
      const tRole& named = roles[i].name.find(' ') == std::string::npos ? roles[i] : roles[j];
      const tRole& other = &named == &roles[i] ? roles[j] : roles[i];
      throw std::runtime_error(named.name + " \"" + *named.folder + "\" is the same folder as " +
                               other.name + "; give each its own folder");
    }
  }
  // From LogLevel 2 the log folder gets request and response dumps named *.xml.
  if (LogLevel() >= 2) {
    for (const tRole& role : {roles[0], roles[2]}) {
      if (SameFolder(LogFolder(), *role.folder)) {
        throw std::runtime_error("LogDir \"" + LogFolder() + "\" is the same folder as " +
                                 role.name + ", which at LogLevel 2 and above would take the " +
                                 "dumps (*.xml) for its own files; give each its own folder");
      }
    }
  }

  vduId_ = integer("VDUID", 0);
  unit_ = integer("Unit", 0);
  vduUnit_ = integer("VDUUnit", 0);
  depReason_ = integer("DepositReason", 0);
  if (vduUnit_ == 0) vduUnit_ = unit_;

  vduWtr_ = text("VDUWaiter");
  delivWtr_ = text("DelivWaiter");
  offlineWtr_ = text("OfflineWaiter");

  // A URL that is set but names no host, or no usable port, would be taken as not set (no
  // posts, no FTP) or fail only at its first use: refused here, naming the key. The value is
  // shown without its login and password.
  const auto url = [&text](const char* key, tConSettings& c, const char* protocol) {
    const std::string value = text(key);
    try {
      SplitURL(value, c, protocol);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(key) + " has a port that is not a number: " + e.what());
    }
    if (value.find_first_not_of(" \t") == std::string::npos) return;
    if (c.Host.empty()) {
      throw std::runtime_error(std::string(key) + " \"" + ComposeURL(c, false, true) +
                               "\" names no host; give one, or leave " + key + " empty");
    }
    if (c.Port < 0 || c.Port > 65535) {
      throw std::runtime_error(std::string(key) + " \"" + ComposeURL(c, false, true) +
                               "\" has a port out of range; give 1 to 65535");
    }
  };
  url("XMLInterface", zolt_, "HTTP");
  switch (integer("XMLSource", 1)) {
    case 0:
      zoltRequest_ = true;
      break;
    case 1:
      zoltRequest_ = false;
      break;
    default:
      break;  // other values leave the transport as it was
  }

  url("OrdersURL", orders_, "HTTP");
  url("ChecksURL", checks_, "HTTP");
  url("CancelsURL", cancels_, "HTTP");
  url("PingURL", ping_, "HTTP");
  url("XMLFTP", ftpOrders_, "FTP");
  url("CMDFTP", ftpCommands_, "FTP");
  // Both fetched from one remote folder, commands would land in the order folder and be
  // taken for orders. Other logins may have other home folders: only the same login counts.
  const auto remoteFolder = [](const tConSettings& c) {
    std::string route = c.Route;
    while (!route.empty() && route.back() == '/') route.pop_back();
    return UpperCaseAscii(c.Protocol) + "://" + c.Login + "@" + UpperCaseAscii(c.Host) + ":" +
           std::to_string(c.Port == 0 ? 21 : c.Port) + route;
  };
  if (!ftpOrders_.Host.empty() && !ftpCommands_.Host.empty() &&
      remoteFolder(ftpOrders_) == remoteFolder(ftpCommands_)) {
    throw std::runtime_error("XMLFTP and CMDFTP name the same remote folder (" +
                             ComposeURL(ftpOrders_, true, true) + "); give each its own folder");
  }

  table_ = integer("TableCode", 0);
  delReason_ = integer("DelRCode", 0);
  msgTtl_ = integer("MsgTTL", 3);
  viewTtl_ = integer("ViewWait", 3);
  eqType_ = integer("EQType", 2);
  interval_ = integer("Interval", 5);
  if (interval_ < 1) interval_ = 1;  // 0 (and a negative pause, which would spin) give 1
  errInterval_ = integer("ErrorInterval", 60);
  if (errInterval_ < 1) errInterval_ = interval_;
  taMaketId_ = integer("TakeAwayReceiptMaketIdent", -1);
  delivMaketId_ = integer("DeliveryReceiptMaketIdent", -1);

  vduAddress_ = ini.ReadString(kSection, "VDUAddress", kVDUDefaultAddress);
  if (vduAddress_.empty()) vduAddress_ = kVDUDefaultAddress;
  // A destination that does not parse would be found only when the first order has been
  // placed (after an FPRINT has been paid): refuse to start instead.
  ParseVDUAddress(vduAddress_);
  maxFileSizeKB_ = integer("MaxFileSizeKB", kDefaultMaxFileSizeKB);
  if (maxFileSizeKB_ < 1) maxFileSizeKB_ = kDefaultMaxFileSizeKB;
  caCertFile_ = text("CACertFile");
  watchFolders_ = integer("WatchFolders", 0) == 1;
  postRetry_ = integer("PostRetry", 0);
  if (postRetry_ < 0) postRetry_ = 0;
  keepDays_ = integer("KeepDays", 0);
  if (keepDays_ < 0) keepDays_ = 0;
  metricsFile_ = text("MetricsFile");
}

}  // namespace q2
