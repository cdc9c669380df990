// The worker's settings: folders, intervals, unit and waiter settings and every remote
// endpoint, read once from the settings file when a worker is created. Changes to the file
// take effect for the next worker.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/con_settings.h"
#include "vdu/datagram.h"

namespace q2 {

class tIniFile;

// A start refused because a setting's value is wrong (a key left empty, a folder given as
// a Windows path, a destination that does not parse): only an operator can mend it. Every
// other failure of a start (a settings file or folder the system cannot read or write at
// the moment) may pass by itself.
class tSettingsError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Order and command files larger than MaxFileSizeKB KiB are set aside unread.
inline constexpr int32_t kDefaultMaxFileSizeKB = 16384;

struct tWorkerSettings {
  int32_t interval_ = 5;      // seconds between iterations
  int32_t errInterval_ = 60;  // seconds after a failed iteration
  bool zoltRequest_ = false;  // true: cash server over HTTP; false: over the TCP protocol
  tConSettings zolt_, orders_, checks_, cancels_, ping_, ftpOrders_, ftpCommands_;
  // Folders, each ending in "/".
  std::string orderDir_, oldOrderDir_, cmdDir_, unpaidDir_, eqDir_, resultDir_;
  std::string failedOrderDir_, failedCmdDir_;
  std::string vduWtr_, delivWtr_, offlineWtr_;
  int32_t vduId_ = 0, unit_ = 0, vduUnit_ = 0, table_ = 0, delReason_ = 0, msgTtl_ = 3;
  int32_t viewTtl_ = 3, eqType_ = 2, depReason_ = 0, taMaketId_ = -1, delivMaketId_ = -1;
  // Beyond the classic keys: the kitchen-display destination (host[:port]) and an extra CA
  // bundle for HTTPS endpoints with their own certificate authority.
  std::string vduAddress_ = kVDUDefaultAddress;
  std::string caCertFile_;
  // Instant pickup: also wake up when a file is closed after writing or moved into the
  // order or command folder (polling stays as the fallback).
  bool watchFolders_ = false;
  // Status posts that fail are kept and retried up to this many times (0: dropped).
  int32_t postRetry_ = 0;
  // Order and command files above this size (KiB) are set aside without being parsed.
  int32_t maxFileSizeKB_ = kDefaultMaxFileSizeKB;
  // Days after which the daily logs, old orders, unpaid copies, dead posts and EQ files are
  // deleted (worker/retention.h); 0 keeps everything.
  int32_t keepDays_ = 0;
  // The Prometheus metrics file rewritten after every iteration (worker/worker_stats.h);
  // empty: none.
  std::string metricsFile_;

  // Reads the settings file (SettingsFilePath()) in the documented order, creating the
  // folders. Throws "command dir unspecified", "orders dir unspecified" or "unpaid orders
  // dir unspecified" when a required folder is missing, KEY + " \"VALUE\" is a Windows
  // path; give a folder of this machine" for a folder key (LogDir among them) holding a
  // drive letter or a backslash, before any folder is created, and "VDUAddress is invalid:
  // \"" + text + "\"" for a display destination that is not a dotted IPv4 address with an
  // optional port 1..65535, KEY + " \"FOLDER\" is the same folder as " + OTHER + "; give each
  // its own folder" when two of the command, order, old-orders, failed, unpaid and EQ folders
  // coincide (the unpaid folder may be the old-orders folder), and the like for a LogDir that
  // is the order or command folder at LogLevel 2 and above (its *.xml dumps); fields set
  // before a failure keep their values. These refusals are tSettingsError. A settings file
  // that is there but cannot be read (EIO, a share that went away) throws
  // std::runtime_error "settings file \"PATH\" cannot be read: REASON" instead of reading
  // as empty.
  void LoadSettings();

 private:
  void ApplySettings(const tIniFile& ini);
};

// The sibling of a folder with a prefix on its last name: ("/data/orders/", "old_") gives
// "/data/old_orders/".
std::string DerivedFolder(const std::string& folder, const std::string& prefix);

}  // namespace q2
