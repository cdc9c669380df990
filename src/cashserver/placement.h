// Carrying out one order command at the cash server: validating an unpaid take-away order,
// creating an order with its dishes, prepayments and delivery state (recorded in the order
// map and announced to the cashier), paying a created order after the cashier has
// acknowledged a message (FPRINT), and cancelling it (KILL). A step after CreateOrder that
// fails with an answer from the server takes the order back (a visit with nothing saved is
// closed, a saved order voided), so that no failed order stays live at the cash server.
//
// Exactly once: with a placement journal and the file in hand, each placement keeps a
// record of how far it got (cashserver/placement_journal.h), flushed to the disk before
// the step that cannot be repeated: OCREATE once CreateOrder has given the guid, FPRINT
// before PayOrder, KILL before the void. When the same file (same name and content) comes
// back with its record in flight (after a crash, a stop, or an answer that never came), the
// placement is resumed, never repeated: GetOrder tells what the cash server holds, and only
// the steps not yet done are carried out (an order saved is not saved again, one paid is
// not paid again and its print is reported done, one voided is not voided again). A
// record without a guid means CreateOrder may have reached the server: the order is
// created again, with a WARNING naming the order and the file.
//
// When the answer to PayOrder or to the void of a KILL does not come, GetOrder decides
// whether it went through before a failure is reported; a failure whose answer was lost
// leaves disconnected_ set, so that the file stays and the placement is resumed later. No
// step is taken back after a lost answer either: the resume finishes the placement. The
// same holds, with a record in flight, for a lost answer after the step that cannot be
// undone (the sequence number after a payment, the close and the cashier message after a
// void) and for a take-back that fails: the file stays until the resume has finished the
// job, so that no paid print, voided order or live failed order is reported otherwise. A
// step after the one that cannot be undone that the cash server answers with a refusal
// (the same three) is no failure of the placement: the job that can be done is done, the
// resume would only be refused again, and the refusal is handed back in DoneButRefused for
// the caller to report.
// Worker thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cashserver/map_list.h"
#include "cashserver/meta_list.h"
#include "cashserver/order.h"
#include "cashserver/placement_journal.h"
#include "transport/cash_server_call.h"
#include "xml/xml.h"

namespace q2 {

// The worker's settings that placement reads.
struct tPlacementSettings {
  int32_t TableCode = 0, Unit = 0, DepositReason = 0, DelReason = 0, MsgTtl = 3, ViewWait = 3;
  int32_t TAMaketID = -1, DelivMaketID = -1;
};

// Cash-server error numbers meaning "busy, try again" for PayOrder.
inline constexpr int32_t kPayBusyError = 2107;
inline constexpr int32_t kPayLockedError = 2123;
// PayOrder sends in all while the server answers busy, and the pause between them.
inline constexpr int kPayBusySends = 4;
inline constexpr int kPayRetryPauseMs = 1000;
// Pause between two looks at the cashier's pending messages.
inline constexpr int kMessagePollPauseMs = 1000;
// The cashier message lists nested dish lists only while its line counter is below this.
inline constexpr int kDishLineCounterLimit = 16;

// The file a placement works for: its record in the placement journal is keyed by it.
struct tPlacementFile {
  tPlacementSource source = tPlacementSource::kOrder;
  std::string name;  // without folder
  std::string path;  // where it lies now; its content ties the record to it
  // SHA-256 of the content that was read and is being placed (FileContentHash), taken when
  // it was read; empty: the file at `path` is hashed when the record needs it.
  std::string contentHash;
};

class tOrderPlacement final {
 public:
  // `call`, `map`, `stopRequested` and `journal` (when given) must outlive the object.
  // stopRequested is polled while the cashier's acknowledgement is awaited. Without a
  // journal nothing is recorded and nothing resumed.
  tOrderPlacement(tCashServerCall& call, tMapList& map, const tPlacementSettings& settings,
                  std::function<bool()> stopRequested, tPlacementJournal* journal = nullptr);
  tOrderPlacement(const tOrderPlacement&) = delete;
  tOrderPlacement& operator=(const tOrderPlacement&) = delete;

  // Carries out `command` (letter case ignored) for `order`, whose external source "120"
  // holds the order number in decimal. Every answer lands in `answer`; the waiter's Code
  // is sent as waiter, cashier and employee code, `dishes` name the dishes for the cashier.
  // Returns 1 after OVALIDATE; the cash server's sequence number after OCREATE and FPRINT;
  // 0 after KILL and any other command (nothing sent). Failures are raised as
  // "Zolt " + step + " error: " + message, the step naming what was being done
  // ("CreateOrder", "SaveOrder", "LoadMap", "PayOrder", ...); a failure while taking back
  // a failed step keeps the compound step ("SaveOrder error: <message>, CloseOrder").
  // With `file` (and a journal) the placement is recorded and, when the file's record is in
  // flight, resumed; a resumed placement that had failed and was being taken back finishes
  // taking back and raises its first failure again.
  int32_t PlaceOrder(tXmlDocument& answer, const tZoltOrder& order, const std::string& command,
                     const tValueList& dishes, const tValue& waiter,
                     const tPlacementFile* file = nullptr);

  // After PlaceOrder returned: empty, or what the cash server refused (or answered
  // unreadably) after the step that cannot be undone, each "<what>: Zolt <step> error:
  // <message>", joined by "; ". The placement counts as done: FPRINT paid (its sequence
  // number 0 when that was refused), KILL voided.
  const std::string& DoneButRefused() const { return doneButRefused_; }

  // Takes back every line of a placed order and closes its visit. Throws
  // "order already canceled!" when the order is finished, and the call's failures.
  void VoidOrder(tXmlDocument& answer, const std::string& guid);

  // The new-order message for the cashier, lines separated by CR LF: the order number and
  // kind, the payments' total with the locale's separators, the courier's hand-over time
  // (delivery orders), the dish lines between rulers, and the closing request.
  static std::string ShowOrderText(const tZoltOrder& order, const tValueList& dishes);
  // The dish lines of `items` (dishes and combos; components and modifiers are skipped
  // with their children), each CR LF + quantity in general format + " " + the name from
  // `dishes` (else the Id in decimal), followed by the lines of its children. Every list
  // expanded, empty ones too, advances `counter`; at kDishLineCounterLimit no further list
  // is expanded, while the lists already being written are finished.
  static std::string DishLines(const tZoltMenuItems& items, const tValueList& dishes, int& counter);

 private:
  void Send(const std::string& request, tXmlDocument& answer);
  int32_t Validate(tXmlDocument& answer, const tZoltOrder& order);
  int32_t Create(tXmlDocument& answer, const tZoltOrder& order, const tValueList& dishes,
                 int32_t waiterCode);
  int32_t ResumeCreate(tXmlDocument& answer, const tZoltOrder& order, const tValueList& dishes,
                       int32_t waiterCode);
  // SaveOrder (deferred, with the prepayments), taking the order back when it is refused.
  void Save(tXmlDocument& answer, const tZoltOrder& order, const std::string& guid);
  // Delivery state, map entry and cashier message: the steps after the order is saved.
  int32_t CompleteCreate(tXmlDocument& answer, const tZoltOrder& order, const tValueList& dishes,
                         int32_t waiterCode, const std::string& guid, int32_t seqNumber);
  // Within the handler of a step's failure: records the failure, takes the order back
  // (CloseVisit when nothing was saved, else VoidOrder and the map entry) and raises the
  // failure again. After a lost answer it only raises: the resume finishes the placement.
  [[noreturn]] void Abandon(tXmlDocument& answer, const std::exception& failure, bool saved);
  // Takes back what `data` (GetOrder) still holds of the order.
  void TakeBack(tXmlDocument& answer, const std::string& guid, const tZoltVoidData& data);
  void RemoveMapEntryOf(const std::string& guid);
  // A resume that finds the placement was being taken back after `record_.failedStep`
  // failed: finishes taking it back (a failure there keeps the file for the next attempt)
  // and raises the recorded failure again.
  [[noreturn]] void FinishTakingBack(const std::function<void()>& takeBack);
  // Tells the cashier that the order could not be printed, with the cash server's text.
  void TellNotPrinted(tXmlDocument& answer, int32_t waiterCode, const std::string& cashierText);
  int32_t Print(tXmlDocument& answer, const tZoltOrder& order, int32_t waiterCode);
  int32_t ResumePrint(tXmlDocument& answer, const tZoltOrder& order, int32_t waiterCode);
  // PayOrder, taking the order back when the payment is refused, then the sequence number.
  int32_t PayAndFinish(tXmlDocument& answer, const tZoltOrder& order, const std::string& guid,
                       int32_t waiterCode);
  int32_t Kill(tXmlDocument& answer, int32_t waiterCode);
  int32_t ResumeKill(tXmlDocument& answer, int32_t waiterCode);
  // The void of a KILL (SaveOrder with the voids, CloseVisit), each answer that does not
  // come checked with GetOrder.
  void VoidChecked(tXmlDocument& answer, const std::string& guid, const tZoltVoidData& data);
  void TellKilled(tXmlDocument& answer, int32_t waiterCode);
  // GetOrder into `data`; with `seqNumber` also the sequence number.
  void GetOrder(tXmlDocument& answer, const std::string& guid, tZoltVoidData& data,
                int32_t* seqNumber = nullptr);
  // GetOrder at the start of a resume; a failure keeps the file for the next attempt.
  void ResumeGetOrder(tXmlDocument& answer, const std::string& guid, tZoltVoidData& data,
                      int32_t* seqNumber = nullptr);
  // Within the handler of a failure whose answer was lost: whether GetOrder shows that the
  // request went through after all. A GetOrder that fails counts as no.
  bool WentThrough(tXmlDocument& answer, const std::string& guid,
                   const std::function<bool(const tZoltVoidData&)>& done);

  // The journal record of the placement in hand.
  // The record in flight for the file with this command and content, or null; a record
  // of another content or command is dropped.
  const tPlacementRecord* Resumable(const std::string& command);
  void NewRecord(const std::string& command);
  // Within the handler of a failure that comes after the step that cannot be undone (or in
  // the middle of taking back): with a record in flight, the failure is made to count as a
  // lost connection, so that the file stays and the resume finishes the job, rather than
  // the file being set aside with the order paid, voided or live behind a failure report.
  void KeepForResume();
  // Within the handler of `failure` of `step`, answered after the step that cannot be undone:
  // adds "<what>: Zolt <step> error: <message>" to doneButRefused_.
  void NoteDoneButRefused(const std::string& what, const std::string& step,
                          const std::exception& failure);
  // The WARNING that a placement of `command` is taken up where an earlier attempt left it.
  void LogResume(const char* command);
  // The placement failed for good and left nothing half done at the cash server (refused
  // before any change, or taken back): its record says so, and the file may be set aside.
  void MarkFailed();
  void Record(tPlacementState state, bool durable);
  // Record(state, true) for a placement already begun, whose flush goes on until the
  // journal's AwaitFlush.
  void RecordFlushing(tPlacementState state);
  // Waits for a flush that RecordFlushing started, logging its failure (on a path that fails
  // anyway).
  void SettleFlush();
  std::string FileHash();
  // The map's guid for the current order number; "order not found" when absent.
  std::string LoadMap();
  bool WaitForMessageRead(tXmlDocument& answer, int32_t messageId, int32_t waiterCode);
  // Pays, retrying while the server is busy; leaves the last error text of an answer in
  // lastErrorText. Raises the payment's failure.
  void Pay(tXmlDocument& answer, const tZoltOrder& order, const std::string& guid,
           int32_t waiterCode, std::string& lastErrorText);

  tCashServerCall& call_;
  tMapList& map_;
  tPlacementSettings settings_;
  std::function<bool()> stopRequested_;
  tPlacementJournal* journal_;

  // State of the call in progress.
  std::string request_;
  std::string step_;
  int32_t orderNumber_ = 0;
  const tPlacementFile* file_ = nullptr;
  std::string fileHash_;
  tPlacementRecord record_;  // id 0: nothing recorded yet
  std::string doneButRefused_;
};

}  // namespace q2
