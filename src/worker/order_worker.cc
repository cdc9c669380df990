#include "worker/order_worker.h"

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "cashserver/order_parser.h"
#include "cashserver/placement.h"
#include "cashserver/zolt_xml.h"
#include "core/convert.h"
#include "core/log.h"
#include "notify/ftp.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/program_folder.h"
#include "platform/service_notify.h"
#include "refdata/reference_data.h"
#include "vdu/eq.h"
#include "vdu/records.h"
#include "worker/utf8_declaration.h"

namespace q2 {

namespace {

std::string JournalFilePath() { return JournalBesideMap(MapFilePath()); }

// The system's reason for the deletion that just failed, then the file: read before any
// other call can change the error code.
std::string DeleteFailure(const std::string& path) {
  return LastErrorText() + " (can't delete \"" + path + "\")";
}

// Locks a folder the worker takes files from for as long as the returned handle lives.
// Held by another: refused, or two services would place the same order file. Where the
// file system cannot lock a folder (some network shares), the worker goes on without the
// guard and says so.
tFileHandle LockFolder(const std::string& what, const std::string& folder) {
  tFileHandle lock;
  if (lock.Open(folder, tFileHandle::tOpen::ReadOnly) && lock.LockExclusive(0)) return lock;
  const int err = LastErrorCode();
  const std::string why = LastErrorText();
  if (lock.IsOpen() && err == EWOULDBLOCK) {
    throw std::runtime_error(what + " \"" + folder +
                             "\" is in use by another holder (another service set to the same "
                             "folder): " +
                             why);
  }
  TryWriteLog("thrd: can't lock the " + what + " \"" + folder + "\" (" + why +
                  "): a second service set to it would not be kept out",
              kLogWarning, 0);
  return tFileHandle();
}

}  // namespace

tOrderWorker::~tOrderWorker() {
  // The thread uses the members below; it must end before they go.
  Stop();
}

tHttpOptions tOrderWorker::HttpOptions() const {
  tHttpOptions options;
  options.CACertFile = caCertFile_;
  return options;
}

void tOrderWorker::OpenResources() {
  // Runs on the worker's thread, which starts at the first signal, after the host has
  // loaded the settings.
  map_ = std::make_unique<tMapList>(MapFilePath());
  // Flushed once per iteration (SettleJournal): until then the placement journal holds
  // the guids on the disk.
  map_->SetFlushEachWrite(false);
  journal_ = std::make_unique<tPlacementJournal>(JournalFilePath());
  folderLocks_.push_back(LockFolder("order folder", orderDir_));
  if (!SameFolder(cmdDir_, orderDir_)) {
    folderLocks_.push_back(LockFolder("command folder", cmdDir_));
  }
  call_.observer_ = [this](double seconds, bool reached) {
    stats_.CashServerCall(seconds, reached);
  };
  tOutboxFolders folders = OutboxFoldersBeside(LogFolder());
  outbox_ = std::make_unique<tPostOutbox>(folders.Outbox, folders.Dead, postRetry_, HttpOptions());
}

void tOrderWorker::CloseResources() {
  if (journal_ && map_) {
    try {
      SettleJournal();
    } catch (const std::exception& e) {
      TryWriteLog(std::string("thrd: ") + e.what(), kLogError, 0);
    }
  }
  outbox_.reset();
  folderLocks_.clear();
  journal_.reset();
  map_.reset();
  classes_.Clear();
  dishes_.Clear();
  employees_.Clear();
  modifiers_.Clear();
}

void tOrderWorker::BeginIteration() {
  stats_.IterationStarted();
  // Once a day, before the pause: never in the middle of the files of an iteration.
  tOutboxFolders outbox = OutboxFoldersBeside(LogFolder());
  retention_.RunIfDue(
      keepDays_, static_cast<int64_t>(std::floor(Now())),
      MakeRetentionPlan(LogFolder(), oldOrderDir_, unpaidDir_, outbox.Dead, eqDir_,
                        {orderDir_, cmdDir_, failedOrderDir_, failedCmdDir_, outbox.Outbox},
                        {orderDir_, cmdDir_}));
  kill_ = false;
  commandWord_.clear();
  fileInHand_ = false;
  offlineWaiter_ = nullptr;
  // A waiting command that went (handled by hand, or its word changed) is said again when
  // it comes back.
  std::erase_if(commandsWaiting_,
                [this](const std::string& name) { return !FileExists(cmdDir_ + name); });
  classes_.Clear();
  dishes_.Clear();
  employees_.Clear();
  modifiers_.Clear();
}

void tOrderWorker::PollRemoteFolders() {
  // Posts kept from earlier iterations go first, so that each endpoint gets them in order.
  outbox_->RetryPending();
  // A restart forgets which local command files the server still offers (a deletion that
  // failed, or a stop between a download and its deletion). Until the command folder has
  // been polled, any command file found at start may be one of them: carried out before,
  // in an iteration that fetches orders and so skips that folder, it would be fetched and
  // carried out again.
  if (!commandsAtStartTaken_) {
    commandsAtStartTaken_ = true;
    tStringLister commands;
    if (!ftpCommands_.Host.empty() && commands.PopulateFileList(cmdDir_, "*.xml")) {
      for (commands.First(); !commands.AtEnd(); commands.Next()) {
        commandsOnServer_.insert(commands.Current());
      }
    }
  }
  // A remote file the worker would set aside for its size is not downloaded at all.
  PollFTP(ftpOrders_, orderDir_, ftpCommands_, cmdDir_, &commandsOnServer_,
          static_cast<int64_t>(maxFileSizeKB_) * 1024);
}

void tOrderWorker::Post(const std::string& eq, const tConSettings& endpoint,
                        const std::string& status) {
  outbox_->SendStatus(eq, orderId_, endpoint, status);
}

void tOrderWorker::LoadOrderDocument(const std::string& path) {
  orderDocument_.LoadFromFile(path);
  std::string encoding;
  GetXmlEncoding(orderDocument_.Document(), encoding);
  if (encoding.empty() && PutUtf8Declaration(path)) orderDocument_.LoadFromFile(path);
}

bool tOrderWorker::HandleOrderFile(const std::string& name, tIterationState& it) {
  // What the failure handlers report belongs to this file: its name until the order says
  // more, and no command word of an earlier file.
  fileInHand_ = true;
  orderId_ = WithoutFileExt(name);
  commandWord_.clear();
  fileHash_.clear();
  kill_ = false;
  WriteLog("thrd: -- found a new order file \"" + name + "\" --", kLogNote, 0);
  isOrderFile_ = true;
  RefuseWhenNotAFile(name, orderDir_);
  if (SetAsideWhenTooLarge(name, orderDir_)) {
    stats_.Order(tOrderOutcome::kFailed);
    return true;
  }
  try {
    LoadOrderDocument(orderDir_ + name);
    fileHash_ = FileContentHash(orderDir_ + name);
  } catch (const std::exception& e) {
    stats_.Order(tOrderOutcome::kFailed);
    throw std::runtime_error("order file \"" + name + "\" cannot be read: " + e.what());
  }
  return HandleFile(name, it);
}

bool tOrderWorker::HandleCommandFile(const std::string& name, tIterationState& it) {
  fileInHand_ = true;
  orderId_ = WithoutFileExt(name);
  commandWord_.clear();
  argument_.clear();
  fileHash_.clear();
  kill_ = false;
  isOrderFile_ = false;
  if (commandsOnServer_.count(name) != 0) {
    WriteLog("thrd: command file \"" + name +
                 "\" may still be on the FTP server (its deletion there failed, or it was "
                 "there when the worker started): it waits until the command folder has been "
                 "polled",
             kLogWarning, 0);
    stats_.Command("", tCommandOutcome::kLeft);
    return true;
  }
  RefuseWhenNotAFile(name, cmdDir_);
  if (SetAsideWhenTooLarge(name, cmdDir_)) {
    stats_.Command("", tCommandOutcome::kFailed);
    return true;
  }
  // Its failures name the file: the file is announced in the log only further on.
  try {
    document_.LoadFromFile(cmdDir_ + name);
    fileHash_ = FileContentHash(cmdDir_ + name);
  } catch (const std::exception& e) {
    stats_.Command("", tCommandOutcome::kFailed);
    // No line names a command file before it is read: the failure must, or the operator
    // cannot tell which file stops every iteration.
    throw std::runtime_error("command file \"" + name + "\" cannot be read: " + e.what());
  }
  tXmlNode cmd = document_.TopElement("CMD");
  std::string text = cmd ? Trim(cmd.Text()) : std::string();
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    commandWord_ = text.substr(0, colon);
    argument_ = text.substr(colon + 1);
  } else {
    commandWord_ = text;
  }

  if (SameTextAscii(commandWord_, "PING")) {
    if (ping_.Host.empty()) {
      WriteLog("thrd: PING URL not setup", kLogNote, 0);
    } else {
      WriteLog("thrd: responding to PING", kLogNote, 0);
      HttpSend("restaurant_id=" + argument_, ping_, HttpOptions());
    }
    stats_.Command(commandWord_, tCommandOutcome::kDone);
    // The post can take a while: a command put under the name meanwhile stays for the next
    // iteration, as one put over an FPRINT or a KILL does.
    if (ReplacedSinceRead(name)) return true;
    if (!DeleteFile(cmdDir_ + name)) throw std::runtime_error(DeleteFailure(cmdDir_ + name));
    return true;
  }
  if (!SameTextAscii(commandWord_, "VDU") && !SameTextAscii(commandWord_, "FPRINT") &&
      !SameTextAscii(commandWord_, "DELIVERY") && !SameTextAscii(commandWord_, "KILL")) {
    stats_.Command(commandWord_, tCommandOutcome::kFailed);
    throw std::runtime_error("unknown command \"" + commandWord_ + "\"");
  }
  // The order folders are searched as the listing finds files, without regard to letter
  // case: a command "55.XML" belongs to the order "55.xml".
  orderFile_ = FindFileNameNoCase(oldOrderDir_, name);
  // A failed copy counts only for an order that was never handled: beside a handled one it
  // is stale (the order failed, came again and went through, or a copy sent again failed),
  // and the command is for the order that stands. Beside an order sent again and still in
  // the order folder (not read yet, kept for a resume) it is stale too: the command waits.
  if (orderFile_.empty() && !FindFileNameNoCase(failedOrderDir_, name).empty() &&
      FindFileNameNoCase(orderDir_, name).empty()) {
    WriteLog("thrd: found failed order file \"" + name + "\". Command discarded", kLogWarning, 0);
    std::string newName = WithoutFileExt(name) + "_" + commandWord_ + FileExt(name);
    RemakeMissingFolder(failedCmdDir_);
    if (FileExists(failedCmdDir_ + newName)) DeleteFile(failedCmdDir_ + newName);
    if (!MoveFile(cmdDir_ + name, failedCmdDir_ + newName)) {
      // Deleted, as a failed command that cannot be set aside is, and not without a word (a
      // name with no room left for the word cannot go there at all).
      const std::string why = LastErrorText();
      if (DeleteFile(cmdDir_ + name)) {
        TryWriteLog("thrd: can't move the discarded command \"" + name + "\" to " + failedCmdDir_ +
                        newName + " (" + why + "); deleted it",
                    kLogWarning, 0);
      } else {
        TryWriteLog("thrd: can't set the discarded command \"" + name + "\" aside (" + why + "; " +
                        LastErrorText() + "); it stays in " + cmdDir_,
                    kLogError, 0);
      }
    }
    stats_.Command(commandWord_, tCommandOutcome::kDiscarded);
    return true;
  }
  if (orderFile_.empty()) {
    WriteLog("thrd: order file \"" + name + "\" doesn't exist (yet?). Command skipped", kLogDebug,
             2);
    // That line is for LogLevel 2; at any level a command that waits, perhaps for ever (its
    // order was never sent, or retention removed it), is said once.
    if (commandsWaiting_.insert(name).second) {
      WriteLog("thrd: command file \"" + name + "\" waits for its order: \"" + name +
                   "\" is not in \"" + oldOrderDir_ + "\" (yet?)",
               kLogWarning, 0);
    }
    stats_.Command(commandWord_, tCommandOutcome::kLeft);
    return true;
  }
  commandsWaiting_.erase(name);
  try {
    orderDocument_.LoadFromFile(oldOrderDir_ + orderFile_);
  } catch (const std::exception& e) {
    // As above: the line that names the command file comes only after its order is read.
    throw std::runtime_error("command file \"" + name + "\": its order \"" + oldOrderDir_ +
                             orderFile_ + "\" cannot be read: " + e.what());
  }
  WriteLog("thrd: -- found a new command file \"" + name + "\" --", kLogNote, 0);
  return HandleFile(name, it);
}

bool tOrderWorker::HandleFile(const std::string& name, tIterationState& it) {
  try {
    // A verdict on reaching the server belongs to the calls made for this file.
    call_.disconnected_ = false;
    // False: the cash server could not be reached and the file stays.
    if (!HandleFileGuarded(name, it)) {
      CountFile(tOrderOutcome::kLeft, tCommandOutcome::kLeft);
      return false;
    }
    FileLeft(name, isOrderFile_ ? oldOrderDir_ : std::string());
    CountFile(SameTextAscii(commandWord_, "OCreate") ? tOrderOutcome::kCreated
                                                     : tOrderOutcome::kValidated,
              tCommandOutcome::kDone);
    return true;
  } catch (const std::exception& e) {
    // Set aside, or kept (unreachable, or a placement to resume) for the next try.
    if (!call_.disconnected_ && !PlacementPending(name) && !ReplacedSinceRead(name)) {
      FileLeft(name, SetFileAside(name));
      CountFile(tOrderOutcome::kFailed, tCommandOutcome::kFailed);
    } else {
      CountFile(tOrderOutcome::kLeft, tCommandOutcome::kLeft);
    }
    TryWriteLog(std::string("thrd: ") + e.what(), kLogError, 0);
    PostFailure("2", "4");
    return true;
  }
}

void tOrderWorker::RefuseWhenNotAFile(const std::string& name, const std::string& folder) {
  const std::string kind = NotAFileKind(folder + name);
  if (kind.empty()) return;
  // Never opened, and not moved either (a move across file systems would read it): it
  // fails the iteration where it is, as a file that does not load, until it is removed.
  if (isOrderFile_) {
    stats_.Order(tOrderOutcome::kFailed);
  } else {
    stats_.Command("", tCommandOutcome::kFailed);
  }
  throw std::runtime_error(std::string(isOrderFile_ ? "order" : "command") + " file \"" + name +
                           "\" is " + kind + ", not a file: it stays where it is");
}

bool tOrderWorker::SetAsideWhenTooLarge(const std::string& name, const std::string& folder) {
  tFileHandle file;
  int64_t size = 0;
  // A file that cannot be looked at is left to the loading, which says why.
  if (!file.Open(folder + name, tFileHandle::tOpen::ReadOnly) || !file.Size(&size)) return false;
  file.Close();
  const int64_t limit = static_cast<int64_t>(maxFileSizeKB_) * 1024;
  if (size <= limit) return false;
  TryWriteLog("thrd: " + std::string(isOrderFile_ ? "order" : "command") + " file \"" + name +
                  "\" is " + std::to_string(size) + " bytes, more than the limit of " +
                  std::to_string(limit) +
                  " bytes (MaxFileSizeKB=" + std::to_string(maxFileSizeKB_) + "): set aside unread",
              kLogError, 0);
  FileLeft(name, SetFileAside(name));
  PostFailure("2", "4");
  return true;
}

bool tOrderWorker::ReplacedSinceRead(const std::string& name) {
  bool replaced = false;
  try {
    replaced = FileContentHash((isOrderFile_ ? orderDir_ : cmdDir_) + name) != fileHash_;
  } catch (const std::exception&) {
    return false;  // gone or unreadable: the move or deletion says why
  }
  if (replaced) {
    TryWriteLog("thrd: " + std::string(isOrderFile_ ? "order" : "command") + " file \"" + name +
                    "\" was replaced while it was handled: the new one stays for the next "
                    "iteration",
                kLogWarning, 0);
  }
  return replaced;
}

bool tOrderWorker::PlacementPending(const std::string& name) {
  const tPlacementRecord* record =
      journal_->Find(isOrderFile_ ? tPlacementSource::kOrder : tPlacementSource::kCommand, name);
  if (record == nullptr || record->state == tPlacementState::kFailed) return false;
  try {
    return record->contentHash == FileContentHash((isOrderFile_ ? orderDir_ : cmdDir_) + name);
  } catch (const std::exception&) {
    return false;
  }
}

void tOrderWorker::FileLeft(const std::string& name, const std::string& destination) {
  const tPlacementSource source =
      isOrderFile_ ? tPlacementSource::kOrder : tPlacementSource::kCommand;
  const tPlacementRecord* record = journal_->Find(source, name);
  if (record == nullptr) return;
  // A record of other content was not resumed (the file came back as an order only
  // validated, a VDU or DELIVERY, or too large to read): what it may have left at the cash
  // server is said here, as the placement says it for a file it places anew.
  if (record->state != tPlacementState::kFailed && record->contentHash != fileHash_) {
    TryWriteLog("thrd: file \"" + name + "\" came back with other content; the earlier " +
                    record->command + " of order " + std::to_string(record->orderNumber) +
                    (record->guid.empty() ? std::string() : " (" + record->guid + ")") +
                    ", left " + PlacementStateName(record->state) + ", is not resumed",
                kLogWarning, 0);
  }
  journal_->Finish(record->id);
  // The record may end on the disk only once the file's move (or deletion) is there too.
  unsettledFolders_.insert(isOrderFile_ ? orderDir_ : cmdDir_);
  if (!destination.empty()) unsettledFolders_.insert(destination);
}

void tOrderWorker::ReconcileJournal() {
  const std::vector<tPlacementRecord> records = journal_->InFlight();
  for (const tPlacementRecord& r : records) {
    const bool order = r.source == tPlacementSource::kOrder;
    const std::string& folder = order ? orderDir_ : cmdDir_;
    if (FileExists(folder + r.fileName)) continue;
    const std::string handled = order ? oldOrderDir_ : std::string();
    const bool created =
        order && r.command == "OCREATE" && !r.guid.empty() &&
        (r.state == tPlacementState::kCreated || r.state == tPlacementState::kShown);
    // A print or cancellation of the same order in flight may have changed the entry since.
    bool later = false;
    for (const tPlacementRecord& other : records) {
      later = later || (other.id != r.id && other.orderNumber == r.orderNumber &&
                        other.command != "OCREATE");
    }
    if (created && !later && FileExists(oldOrderDir_ + r.fileName)) {
      tMapValue value;
      map_->Find(r.orderNumber, value);
      if (value.OrderId == 0) {
        map_->Append(r.guid, r.orderNumber);
        WriteLog("thrd: order " + std::to_string(r.orderNumber) + " (\"" + r.fileName +
                     "\") was created before the program ended; its map entry is restored",
                 kLogWarning, 0);
      }
    }
    journal_->Finish(r.id);
    unsettledFolders_.insert(folder);
    for (const std::string* to : {&oldOrderDir_, &failedOrderDir_, &failedCmdDir_}) {
      if (FileExists(*to + r.fileName)) unsettledFolders_.insert(*to);
    }
  }
}

void tOrderWorker::SettleJournal() {
  journal_->Settle([this] {
    map_->Flush();
    for (const std::string& folder : unsettledFolders_) {
      if (!FlushFolder(folder)) {
        throw std::runtime_error("can't flush the folder " + folder + ": " + LastErrorText());
      }
    }
  });
  unsettledFolders_.clear();
}

void tOrderWorker::EndIteration(tIterationState& it) {
  try {
    ReconcileJournal();
    SettleJournal();
  } catch (const std::exception&) {
    it.error = true;  // as the loop will say when it catches this
    ReportIteration(it);
    throw;
  }
  ReportIteration(it);
}

bool tOrderWorker::HandleFileGuarded(const std::string& name, tIterationState& it) {
  // Order files are named by a decimal number; StrToInt would also take "0x10" or "$10"
  // (hexadecimal, as in the settings file) and so give the order another file's number.
  // A plus sign too: "+55" would be the order file 55, whose map entry and display number
  // it would take.
  const std::string number = WithoutFileExt(name);
  if ((!number.empty() && number.front() == '+') || !TryParseXmlInt(number, &fileNumber_)) {
    throw std::runtime_error("''" + number + "'' is not a valid integer value");
  }
  ClearOrderMenu(order_);
  order_.payments.clear();
  order_.delivery.clear();
  order_.ExtSources.clear();
  tZoltXML::ParseVDUOrder(order_, orderDocument_);
  if (FindExtSource(order_, kOrderNumberSource) < 0) {
    throw std::runtime_error("thrd: extSource = 120 not found");
  }
  int32_t statusSource = FindExtSource(order_, kStatusIdSource);
  orderId_ = statusSource >= 0 ? order_.ExtSources[static_cast<size_t>(statusSource)].extID
                               : std::to_string(fileNumber_);
  hasPayments_ = !order_.payments.empty();
  hasDelivery_ = !order_.delivery.empty();
  kill_ = SameTextAscii(commandWord_, "KILL");
  if (isOrderFile_) commandWord_ = (hasPayments_ || hasDelivery_) ? "OCreate" : "OValidate";
  WriteLog("thrd: CMD = " + commandWord_, kLogNote, 0);

  // Only an order that was never created at the cash server (no payment, no delivery: it was
  // only validated) can be cancelled by deleting its file. A delivery order without payments
  // was created and mapped; it is voided there like a paid one, or the Cancels post would
  // report as cancelled an order that stays open at the cash server.
  if (kill_ && !hasPayments_ && !hasDelivery_) {
    UnpaidKill(name, it);
    return true;
  }

  if (!it.connected) {
    try {
      call_.zoltRequest_ = zoltRequest_;
      call_.zolt_ = zolt_;
      call_.caCertFile_ = caCertFile_;
      QuerySystemInfo(call_, restCode_, cashGroupIdent_, netName_);
      WriteLog("thrd: connected to res = " + std::to_string(restCode_) +
                   " mid = " + std::to_string(cashGroupIdent_) + " (" + netName_ + ")",
               kLogNote, 0);
      LoadReferenceData(call_, offlineWtr_, classes_, employees_, dishes_, modifiers_,
                        offlineWaiter_);
      it.connected = true;
      if (LogLevel() > 1) {
        // Best effort: lists that cannot be written must not hold up the orders.
        bool dumped = true;
        for (const auto& [list, name] : {std::pair{&classes_, "Classes.csv"},
                                         {&dishes_, "Dishes.csv"},
                                         {&modifiers_, "Modifiers.csv"},
                                         {&employees_, "Employees.csv"}}) {
          dumped =
              TryWriteDump("thrd: ", [&] { DumpMetaList(*list, LogFolder() + name); }) && dumped;
        }
        if (dumped) WriteLog("thrd: extracted MetaLists to the log dir", kLogDebug, 2);
      }
    } catch (const std::exception& e) {
      TryWriteLog(std::string("error connecting to cash server: ") + e.what(), kLogWarning, 0);
      it.error = true;
      return false;  // the file stays where it is for the next iteration
    }
  }

  const tValue* waiter = LoadWaiters(call_, unit_, employees_);
  if (!waiter) {
    if (!kill_ && (hasPayments_ || hasDelivery_ || offlineWtr_.empty())) {
      WriteLog("can't get active waiter", kLogWarning, 0);
      it.error = true;
      return false;
    }
    if (!offlineWaiter_) {
      WriteLog("can't get neither active nor offline waiter", kLogWarning, 0);
      it.error = true;
      return false;
    }
    waiter = offlineWaiter_;
  }
  WriteLog("thrd: got the waiter (sifr=" + std::to_string(waiter->Code) + ")", kLogDebug, 1);

  int32_t sequence = 0;
  if (!SameTextAscii(commandWord_, "VDU")) {
    tPlacementSettings placement;
    placement.TableCode = table_;
    placement.Unit = unit_;
    placement.DepositReason = depReason_;
    placement.DelReason = delReason_;
    placement.MsgTtl = msgTtl_;
    placement.ViewWait = viewTtl_;
    placement.TAMaketID = taMaketId_;
    placement.DelivMaketID = delivMaketId_;
    // Asked at every poll while the cashier's acknowledgement is awaited.
    tOrderPlacement placer(
        call_, *map_, placement,
        [this] {
          WatchdogKeepAlive();
          return Terminated();
        },
        journal_.get());
    tPlacementFile file;
    file.source = isOrderFile_ ? tPlacementSource::kOrder : tPlacementSource::kCommand;
    file.name = name;
    file.path = (isOrderFile_ ? orderDir_ : cmdDir_) + name;
    file.contentHash = fileHash_;
    sequence = placer.PlaceOrder(answer_, order_, commandWord_, dishes_, *waiter, &file);
    WriteLog("thrd: ZoltSQ=" + std::to_string(sequence), kLogNote, 0);
    // Refused after the step that cannot be undone (paid, voided): the job that can be done
    // is done, and the file is handled as done. Keeping it would post a failure at every
    // iteration for as long as the cash server refuses, for an order paid or cancelled.
    if (!placer.DoneButRefused().empty()) {
      MarkIterationFailed(
          std::string(kill_ ? "the order is cancelled, but " : "the order is placed, but ") +
              placer.DoneButRefused(),
          it);
    }
  }

  std::string eqText;
  if (sequence != 0) {
    uint8_t mode = SameTextAscii(commandWord_, "FPRINT")    ? 2
                   : SameTextAscii(commandWord_, "OCREATE") ? 3
                                                            : 0;
    tVDUSettings vdu;
    vdu.Unit = unit_;
    vdu.VDUUnit = vduUnit_;
    vdu.EQType = eqType_;
    vdu.VDUId = static_cast<uint8_t>(vduId_);
    vdu.VDUWaiter = vduWtr_;
    vdu.DelivWaiter = delivWtr_;
    vdu.Address = vduAddress_;
    // The order is placed (or paid) by now, and the EQ number is given before the message
    // goes out. A display message that cannot be sent (the cash server's restaurant code 0,
    // no socket) fails the iteration, not the file, for the reason given below for the EQ
    // file: the resume would pay nothing, yet post a failure at every iteration for ever.
    try {
      SendToVDU(vdu, sequence, cashGroupIdent_, fileNumber_, restCode_, order_, mode, dishes_,
                modifiers_, eqText);
    } catch (const std::exception& e) {
      MarkIterationFailed("the order is placed, but the kitchen display could not be told: " +
                              std::string(e.what()),
                          it);
    }
    // The board keeps one file per order, named like the order file: a command named in
    // another letter case replaces it rather than adding a second one.
    // A board file that cannot be written fails the iteration, not the file: failing the
    // file would keep it for the resume, which would announce the order to the display and
    // post a failure at every iteration for as long as the folder stays unwritable, and the
    // placement itself stands.
    try {
      WriteEQFile(eqDir_, isOrderFile_ ? name : orderFile_, mode, eqText);
    } catch (const std::exception& e) {
      MarkIterationFailed(
          "the order is placed, but its EQ file could not be written: " + std::string(e.what()),
          it);
    }
  }

  if (kill_) {
    Post("", cancels_, "1");
  } else if (SameTextAscii(commandWord_, "FPRINT")) {
    Post(eqText, checks_, "1");
  } else {
    Post("", orders_, "1");
  }

  // FPRINT and KILL of an order come under the same name, and the cashier's answer can
  // take a while: a file put under the name since it was read is another order or command,
  // not to be filed away unread.
  if (ReplacedSinceRead(name)) {
    ReportFileHandled(it);
    return true;
  }

  // The copy of an unpaid order is made when the order file comes in; a command on it finds
  // the order in the old-orders folder and has nothing to copy.
  if (isOrderFile_ && !hasPayments_ && !hasDelivery_) {
    WriteLog("thrd: making copy of unpaid order \"" + name + "\"", kLogNote, 0);
    RemakeMissingFolder(unpaidDir_);
    if (FileExists(unpaidDir_ + name)) {
      WriteLog("copy of unpaid order \"" + name +
                   "\" already existed for whatever reason and will be rewrited",
               kLogWarning, 0);
    }
    if (!CopyFile(orderDir_ + name, unpaidDir_ + name)) {
      throw std::runtime_error("can't make a copy of unpaid file: " + LastErrorText() + " (\"" +
                               orderDir_ + name + "\" to \"" + unpaidDir_ + name + "\")");
    }
  }

  if (isOrderFile_) {
    MoveToOldOrders(name);
  } else {
    DeleteCommandFile(name);
  }
  ReportFileHandled(it);
  return true;
}

void tOrderWorker::UnpaidKill(const std::string& name, const tIterationState& it) {
  WriteLog("thrd: executing KILL_NOT_PAID " + name, kLogNote, 0);
  if (!DeleteFile(oldOrderDir_ + orderFile_)) {
    WriteLog("thrd: " + DeleteFailure(oldOrderDir_ + orderFile_), kLogWarning, 0);
  }
  if (!DeleteFile(cmdDir_ + name)) throw std::runtime_error(DeleteFailure(cmdDir_ + name));
  Post("", cancels_, "1");
  if (!it.connected) WriteLog("thrd: done", kLogNote, 0);
}

std::string tOrderWorker::SetFileAside(const std::string& name) {
  const std::string& from = isOrderFile_ ? orderDir_ : cmdDir_;
  const std::string& to = isOrderFile_ ? failedOrderDir_ : failedCmdDir_;
  RemakeMissingFolder(to);
  if (FileExists(to + name)) DeleteFile(to + name);
  if (MoveFile(from + name, to + name)) return to;
  std::string why = LastErrorText();
  if (!isOrderFile_) {
    // A command is only deleted, but not without a word: its failure post says it failed,
    // not that it is gone.
    if (DeleteFile(from + name)) {
      TryWriteLog("thrd: can't move the failed command \"" + name + "\" to " + to + " (" + why +
                      "); deleted it",
                  kLogWarning, 0);
    } else {
      TryWriteLog("thrd: can't set the failed command \"" + name + "\" aside (" + why + "; " +
                      LastErrorText() + "); it stays in " + from,
                  kLogError, 0);
    }
    return std::string();
  }
  // An order must never be lost: rename it in place, out of the listing, and say where.
  if (RenameNoReplace(from + name, from + name + ".failed")) {
    TryWriteLog("thrd: can't move the failed order \"" + name + "\" to " + to + " (" + why +
                    "); it lies in " + from + name + ".failed",
                kLogError, 0);
  } else {
    TryWriteLog("thrd: can't set the failed order \"" + name + "\" aside (" + why + "; " +
                    LastErrorText() + "); it stays in " + from,
                kLogError, 0);
  }
  return std::string();  // still in its own folder
}

void tOrderWorker::PostFailure(const std::string& status, const std::string& killStatus) {
  if (kill_ || SameTextAscii(commandWord_, "KILL")) {
    Post("", cancels_, killStatus);
  } else if (SameTextAscii(commandWord_, "FPRINT")) {
    Post("0", checks_, status);
  } else {
    Post("", orders_, status);
  }
}

void tOrderWorker::PostIterationFailure() {
  if (fileInHand_) PostFailure("2", "4");
}

void tOrderWorker::CountFile(tOrderOutcome orderOutcome, tCommandOutcome commandOutcome) {
  if (isOrderFile_) {
    stats_.Order(orderOutcome);
  } else {
    stats_.Command(commandWord_, commandOutcome);
  }
}

void tOrderWorker::ReportIteration(const tIterationState& it) {
  tPostCounts posts;
  posts.sent = outbox_->Sent();
  posts.failed = outbox_->Failed();
  posts.waiting = outbox_->Pending();
  posts.dead = outbox_->Dead();
  stats_.IterationEnded(it.error, ListDirectory(orderDir_, "*.xml").size(),
                        ListDirectory(cmdDir_, "*.xml").size(), posts);
  // While the service stops, systemd shows "stopping" (sent with STOPPING=1) until it ends.
  if (!Terminated()) NotifyStatus(stats_.StatusText());
  if (!metricsFile_.empty()) {
    try {
      WriteMetricsFile(metricsFile_, stats_.MetricsText());
    } catch (const std::exception& e) {
      // Said once per iteration at most; the order work goes on.
      TryWriteLog("thrd: metrics: " + std::string(e.what()), kLogWarning, 0);
    }
  }
}

}  // namespace q2
