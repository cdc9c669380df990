// The order worker: the worker loop's handling of order files and command files. An order
// file is parsed, placed at the cash server (validated, or created with its dishes and
// prepayments), shown on the kitchen display and the queue board, its state posted, and
// filed away; a command file acts on an order handled earlier (FPRINT, KILL, DELIVERY, VDU)
// or answers a liveness check (PING). Everything here runs on the worker's thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cashserver/map_list.h"
#include "cashserver/meta_list.h"
#include "cashserver/order.h"
#include "cashserver/order_parser.h"
#include "cashserver/placement_journal.h"
#include "notify/outbox.h"
#include "notify/status.h"
#include "platform/files.h"
#include "platform/version.h"
#include "transport/cash_server_call.h"
#include "worker/retention.h"
#include "worker/vdu_thread.h"
#include "worker/worker_stats.h"
#include "xml/xml.h"

namespace q2 {

class tOrderWorker final : public TVDUThread {
 public:
  tOrderWorker() = default;
  ~tOrderWorker() override;

  // Whether the last cash-server call failed to reach the server or got no answer document.
  bool Disconnected() const { return call_.disconnected_; }

 protected:
  void OpenResources() override;
  void CloseResources() override;
  void BeginIteration() override;
  void PollRemoteFolders() override;
  bool HandleOrderFile(const std::string& name, tIterationState& it) override;
  bool HandleCommandFile(const std::string& name, tIterationState& it) override;
  void PostIterationFailure() override;
  void EndIteration(tIterationState& it) override;

 private:
  // The common handling of a file whose document is loaded (inside the per-file guard).
  bool HandleFile(const std::string& name, tIterationState& it);
  bool HandleFileGuarded(const std::string& name, tIterationState& it);
  // Moves the file in hand to its failed folder (an order that cannot go there is renamed
  // in place); returns the other folder it went to, empty when it went to none.
  std::string SetFileAside(const std::string& name);
  // An entry of the listing that is no file (a folder, a named pipe, a device) is refused
  // before anything opens it: throws, naming it and what it is.
  void RefuseWhenNotAFile(const std::string& name, const std::string& folder);
  // A file above MaxFileSizeKB is set aside unread (true); false when it may be loaded.
  bool SetAsideWhenTooLarge(const std::string& name, const std::string& folder);
  // Whether the file in hand has a placement in flight that is not over: something may be
  // half done at the cash server (an order created, a payment or a void sent), so a
  // failure must leave the file for the resume rather than set it aside.
  bool PlacementPending(const std::string& name);
  // Whether the file in hand now holds other content than was read (a WARNING says so):
  // another order or command put under the same name, which stays for the next iteration.
  bool ReplacedSinceRead(const std::string& name);
  // The file in hand has left its folder: its placement record, if any, is over.
  // `destination` is the folder it went to (empty when it was deleted).
  void FileLeft(const std::string& name, const std::string& destination);
  // Placement records whose file has gone from its folder (handled before a crash, or
  // removed by hand) are over; an order created then gets its map entry back if the
  // crash lost it.
  void ReconcileJournal();
  // Makes the order map and the folders that files left durable, then ends their records.
  void SettleJournal();
  void UnpaidKill(const std::string& name, const tIterationState& it);
  // Loads the order document, putting a UTF-8 declaration in front of a file that has none
  // (behind its UTF-8 byte-order mark, if any; not at all in front of a UTF-16 mark).
  void LoadOrderDocument(const std::string& path);
  void PostFailure(const std::string& status, const std::string& killStatus);
  // One outcome of the file in hand, counted for the status line and the metrics.
  void CountFile(tOrderOutcome orderOutcome, tCommandOutcome commandOutcome);
  // The end of an iteration for the people who watch: the status line, the metrics file.
  void ReportIteration(const tIterationState& it);
  void Post(const std::string& eq, const tConSettings& endpoint, const std::string& status);
  tHttpOptions HttpOptions() const;

  tCashServerCall call_;
  tRetention retention_;
  tWorkerStats stats_{GetFileVersionText()};
  std::unique_ptr<tPostOutbox> outbox_;
  std::unique_ptr<tMapList> map_;
  std::unique_ptr<tPlacementJournal> journal_;
  // The order and command folders, locked for the worker's life: a second service with
  // another program folder (its own map and journal) set to the same folders is refused.
  std::vector<tFileHandle> folderLocks_;
  // Local command files that the FTP server may still offer (their deletion there failed,
  // or they were there when the worker started), until the command folder is polled.
  std::set<std::string> commandsOnServer_;
  bool commandsAtStartTaken_ = false;  // the command files found at start are in it
  // Command files waiting for their order (not in the old-orders folder yet), said once each.
  std::set<std::string> commandsWaiting_;
  // Folders whose entries changed since the journal was last settled.
  std::set<std::string> unsettledFolders_;
  tValueList classes_, dishes_, employees_, modifiers_;
  const tValue* offlineWaiter_ = nullptr;
  tXmlDocument document_, answer_;
  // Order files are loaded without their menu in the tree (see tOrderDocument).
  tOrderDocument orderDocument_;
  tZoltOrder order_;

  // The file in hand. None before the first file of an iteration (the outbox's retries, the
  // FTP poll): a failure there is no file's to post.
  bool fileInHand_ = false;
  bool isOrderFile_ = false;
  std::string commandWord_, argument_, orderId_;
  // For a command: its order's file in the old-orders folder, named as found there.
  std::string orderFile_;
  // The SHA-256 of the file in hand as it was read: ties its placement record, and tells a
  // file put under the same name since.
  std::string fileHash_;
  bool kill_ = false, hasPayments_ = false, hasDelivery_ = false;
  int32_t fileNumber_ = 0;
  // The station identity from the last system-information request.
  int32_t restCode_ = 0, cashGroupIdent_ = 0;
  std::string netName_;
};

}  // namespace q2
