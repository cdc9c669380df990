// Order placement: OVALIDATE, OCREATE, FPRINT and KILL at the cash server.
#include "cashserver/placement.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "cashserver/zolt_xml.h"
#include "core/convert.h"
#include "core/log.h"
#include "platform/datetime.h"
#include "platform/sleep.h"

namespace q2 {
namespace {

constexpr const char* kRuler = "----------------------------------------------";  // 46
constexpr const char* kDishesEnd = "VVVVVVVVVVVVVVVVVVVVVVVVVVV";                 // 27
constexpr const char* kCrLf = "\r\n";

// The extID of the order's source "120" (empty when it has none).
std::string OrderNumberText(const tZoltOrder& order) {
  for (const tZoltExtSource& source : order.ExtSources) {
    if (source.Source == kOrderNumberSource) return source.extID;
  }
  return std::string();
}

int32_t OrderNumber(const tZoltOrder& order) {
  const std::string text = OrderNumberText(order);
  int32_t number = 0;
  if (!TryParseXmlInt(text, &number)) {
    throw std::runtime_error("''" + text + "'' is not a valid integer value");
  }
  return number;
}

bool HasDelivery(const tZoltOrder& order) { return !order.delivery.empty(); }

// Whether GetOrder shows dish, combo or prepayment lines. A paid order is closed with its
// lines standing; a voided one is closed with none.
bool HasStandingLines(const tZoltVoidData& data) {
  return !data.Items.empty() || data.PrepayID != 0;
}

// Whole seconds since `start`, measured on the monotonic clock so that a change of the
// wall clock neither ends nor prolongs the wait.
int64_t SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

tOrderPlacement::tOrderPlacement(tCashServerCall& call, tMapList& map,
                                 const tPlacementSettings& settings,
                                 std::function<bool()> stopRequested, tPlacementJournal* journal)
    : call_(call),
      map_(map),
      settings_(settings),
      stopRequested_(std::move(stopRequested)),
      journal_(journal) {}

void tOrderPlacement::Send(const std::string& request, tXmlDocument& answer) {
  call_.CallCashServer(request, answer);
}

int32_t tOrderPlacement::PlaceOrder(tXmlDocument& answer, const tZoltOrder& order,
                                    const std::string& command, const tValueList& dishes,
                                    const tValue& waiter, const tPlacementFile* file) {
  step_.clear();
  request_.clear();
  file_ = file;
  fileHash_.clear();
  record_ = tPlacementRecord();
  doneButRefused_.clear();
  try {
    orderNumber_ = OrderNumber(order);
    int32_t result = 0;
    if (SameTextAscii(command, "OVALIDATE")) {
      result = Validate(answer, order);
    } else if (SameTextAscii(command, "OCREATE")) {
      result = Create(answer, order, dishes, waiter.Code);
    } else if (SameTextAscii(command, "FPRINT")) {
      result = Print(answer, order, waiter.Code);
    } else if (SameTextAscii(command, "KILL")) {
      result = Kill(answer, waiter.Code);
    }
    request_.clear();
    request_.shrink_to_fit();
    return result;
  } catch (const std::exception& e) {
    request_.clear();
    request_.shrink_to_fit();
    throw std::runtime_error("Zolt " + step_ + " error: " + e.what());
  }
}

// ---- The placement record ------------------------------------------------------------

std::string tOrderPlacement::FileHash() {
  if (fileHash_.empty()) {
    fileHash_ = file_->contentHash.empty() ? FileContentHash(file_->path) : file_->contentHash;
  }
  return fileHash_;
}

const tPlacementRecord* tOrderPlacement::Resumable(const std::string& command) {
  if (journal_ == nullptr || file_ == nullptr) return nullptr;
  const tPlacementRecord* r = journal_->Find(file_->source, file_->name);
  if (r == nullptr) return nullptr;
  if (r->state == tPlacementState::kFailed) {
    // Over at the cash server; only the setting aside of the file was cut short.
    journal_->Finish(r->id);
    return nullptr;
  }
  if (r->command == command && r->orderNumber == orderNumber_ && r->contentHash == FileHash()) {
    return r;
  }
  // The name came back with another content or command: a new placement. What the earlier
  // one left at the cash server is said, not touched.
  WriteLog("thrd.zolt: file \"" + file_->name + "\" came back with other content; the earlier " +
               r->command + " of order " + std::to_string(r->orderNumber) +
               (r->guid.empty() ? std::string() : " (" + r->guid + ")") + ", left " +
               PlacementStateName(r->state) + ", is not resumed",
           kLogWarning, 0);
  journal_->Finish(r->id);
  return nullptr;
}

void tOrderPlacement::NewRecord(const std::string& command) {
  record_ = tPlacementRecord();
  if (journal_ == nullptr || file_ == nullptr) return;
  record_.source = file_->source;
  record_.fileName = file_->name;
  record_.contentHash = FileHash();
  record_.orderNumber = orderNumber_;
  record_.command = command;
}

void tOrderPlacement::Record(tPlacementState state, bool durable) {
  if (journal_ == nullptr || file_ == nullptr) return;
  record_.state = state;
  if (record_.id == 0) {
    record_.id = journal_->Begin(record_, durable);
  } else {
    journal_->Step(record_, durable);
  }
}

void tOrderPlacement::RecordFlushing(tPlacementState state) {
  if (journal_ == nullptr || file_ == nullptr) return;
  record_.state = state;
  journal_->StepFlushing(record_);
}

void tOrderPlacement::SettleFlush() {
  if (journal_ == nullptr || file_ == nullptr) return;
  try {
    journal_->AwaitFlush();
  } catch (const std::exception& e) {
    WriteLog("thrd.zolt: " + std::string(e.what()), kLogError, 0);
  }
}

// ---- Shared steps ---------------------------------------------------------------------

void tOrderPlacement::GetOrder(tXmlDocument& answer, const std::string& guid, tZoltVoidData& data,
                               int32_t* seqNumber) {
  Send(tZoltXML::BuildGetOrder(request_, guid), answer);
  data = tZoltVoidData();
  tZoltXML::ParseVoidData(answer, data);
  if (seqNumber) tZoltXML::ParseSeqData(answer, *seqNumber);
}

void tOrderPlacement::ResumeGetOrder(tXmlDocument& answer, const std::string& guid,
                                     tZoltVoidData& data, int32_t* seqNumber) {
  try {
    GetOrder(answer, guid, data, seqNumber);
  } catch (const std::exception&) {
    // Without the order's state the placement can neither go on nor be taken back: the
    // file stays until the cash server tells.
    KeepForResume();
    throw;
  }
}

bool tOrderPlacement::WentThrough(tXmlDocument& answer, const std::string& guid,
                                  const std::function<bool(const tZoltVoidData&)>& done) {
  try {
    tZoltVoidData data;
    GetOrder(answer, guid, data);
    if (done(data)) return true;
  } catch (const std::exception&) {
  }
  // The request's own answer was lost: that is the verdict on reaching the server.
  call_.disconnected_ = true;
  return false;
}

void tOrderPlacement::TakeBack(tXmlDocument& answer, const std::string& guid,
                               const tZoltVoidData& data) {
  if (data.Finished == 1) return;
  if (HasStandingLines(data)) {
    Send(tZoltXML::BuildSaveOrderVoids(request_, data, guid, settings_.DelReason), answer);
  }
  Send(tZoltXML::BuildCloseVisit(request_, data.Visit), answer);
}

void tOrderPlacement::RemoveMapEntryOf(const std::string& guid) {
  tMapValue value;
  map_.Find(orderNumber_, value);
  if (value.OrderId != 0 && SameTextAscii(GUIDToString(value.GUID), guid)) {
    map_.Remove(orderNumber_);
  }
}

// ---- OVALIDATE ------------------------------------------------------------------------

int32_t tOrderPlacement::Validate(tXmlDocument& answer, const tZoltOrder& order) {
  WriteLog("thrd.zolt:  validating an order " + std::to_string(orderNumber_), kLogNote, 0);
  step_ = "ValidateOrder";
  Send(tZoltXML::BuildValidateOrder(request_, order, settings_.TableCode, settings_.Unit), answer);
  return 1;
}

// ---- OCREATE --------------------------------------------------------------------------

int32_t tOrderPlacement::Create(tXmlDocument& answer, const tZoltOrder& order,
                                const tValueList& dishes, int32_t waiterCode) {
  const std::string number = std::to_string(orderNumber_);
  WriteLog("thrd.zolt:  creating an order " + number, kLogNote, 0);
  if (const tPlacementRecord* earlier = Resumable("OCREATE")) {
    record_ = *earlier;
    if (!record_.guid.empty()) return ResumeCreate(answer, order, dishes, waiterCode);
    // CreateOrder went out and its answer never came: the one window the cash server gives
    // no way to close, as only the guid in that answer opens the order.
    WriteLog("thrd.zolt: order " + number + " (file \"" + file_->name +
                 "\"): an earlier CreateOrder got no answer, so the cash server may hold an " +
                 "order from that attempt; creating the order again",
             kLogWarning, 0);
  } else {
    NewRecord("OCREATE");
    // Not flushed: it guards only the warning above. The guid below is flushed, and takes
    // this line with it.
    Record(tPlacementState::kBegun, false);
  }

  int32_t visit = 0;
  std::string guid;
  int32_t seqNumber = 0;
  step_ = "CreateOrder";
  try {
    Send(tZoltXML::BuildCreateOrder(request_, order, settings_.TableCode, settings_.Unit,
                                    waiterCode),
         answer);
  } catch (const std::exception&) {
    // Refused: nothing was created. Lost: the resume (or the warning) decides.
    if (!call_.disconnected_) MarkFailed();
    throw;
  }
  try {
    tZoltXML::ParseOrderData(answer, guid, visit);
    if (guid.empty()) throw std::runtime_error("the answer has no guid");
  } catch (const std::exception&) {
    // The order was created, but its answer cannot be read: without it nothing can go on
    // with the order or take it back, and another attempt would create one more.
    WriteLog("thrd.zolt: order " + number + ": the cash server created the order" +
                 (guid.empty() ? std::string() : " " + guid) +
                 ", but its CreateOrder answer cannot be read; it is not created again",
             kLogError, 0);
    MarkFailed();
    throw;
  }
  // From here on the order exists at the cash server: its guid must be on the disk before
  // anything else happens, or a crash would make the next attempt create it twice.
  record_.guid = guid;
  record_.visit = visit;
  try {
    // GetOrder only reads, so the guid's flush goes on while it is under way; SaveOrder,
    // the first step that changes the order, waits for it.
    RecordFlushing(tPlacementState::kCreated);
    Send(tZoltXML::BuildGetOrder(request_, guid), answer);
    tZoltXML::ParseSeqData(answer, seqNumber);
    if (journal_ != nullptr && file_ != nullptr) journal_->AwaitFlush();
  } catch (const std::exception& e) {
    // A flush still under way belongs to this order: its failure is said here, not by the
    // next placement's first line.
    SettleFlush();
    Abandon(answer, e, false);
  }
  Save(answer, order, guid);
  return CompleteCreate(answer, order, dishes, waiterCode, guid, seqNumber);
}

int32_t tOrderPlacement::ResumeCreate(tXmlDocument& answer, const tZoltOrder& order,
                                      const tValueList& dishes, int32_t waiterCode) {
  const std::string guid = record_.guid;
  LogResume("OCREATE");
  step_ = "CreateOrder";
  tZoltVoidData data;
  int32_t seqNumber = 0;
  ResumeGetOrder(answer, guid, data, &seqNumber);
  if (record_.state == tPlacementState::kAbandoning) {
    step_ = record_.failedStep + " error: " + record_.failure +
            (HasStandingLines(data) ? ", VoidOrder" : ", CloseOrder");
    FinishTakingBack([&] {
      TakeBack(answer, guid, data);
      RemoveMapEntryOf(guid);
    });
  }
  // Closed at the cash server since (not by this placement, which records that first).
  // Once the cashier has been told, the placement is complete and the till has the order
  // in hand: closing it (paid at the counter, or cancelled there) is the till's business,
  // not a failure of the placement.
  if (data.Finished == 1 && record_.state != tPlacementState::kShown) {
    MarkFailed();
    throw std::runtime_error("order already canceled!");
  }
  // SaveOrder adds the dishes and prepayments in one request: either all of them stand or
  // it never went through. An order with nothing to save is saved again at no cost. Once
  // the cashier has been told it was saved, and lines gone since were voided at the till.
  if (record_.state != tPlacementState::kShown && !HasStandingLines(data)) {
    Save(answer, order, guid);
  }
  return CompleteCreate(answer, order, dishes, waiterCode, guid, seqNumber);
}

void tOrderPlacement::Save(tXmlDocument& answer, const tZoltOrder& order, const std::string& guid) {
  WriteLog("thrd.zolt:  saving an order", kLogNote, 0);
  step_ = "SaveOrder";
  try {
    Send(tZoltXML::BuildSaveOrderDeferred(request_, order, settings_.Unit, guid,
                                          settings_.DepositReason),
         answer);
  } catch (const std::exception& e) {
    // Nothing is saved: closing the visit takes the order back.
    Abandon(answer, e, false);
  }
}

int32_t tOrderPlacement::CompleteCreate(tXmlDocument& answer, const tZoltOrder& order,
                                        const tValueList& dishes, int32_t waiterCode,
                                        const std::string& guid, int32_t seqNumber) {
  // Once the cashier has been told, the delivery state was set: the till may have moved it
  // on since, and a resume must neither set it back nor take the live order back when the
  // server refuses that.
  if (record_.state != tPlacementState::kShown) {
    WriteLog("thrd.zolt:  updating delivery state", kLogNote, 0);
    step_ = "DeliveryUpdateStatus";
    try {
      // Before the cashier is told, a resume cannot know whether it went through: setting
      // the same state again changes nothing.
      Send(tZoltXML::BuildDeliveryUpdateStatus(request_, order, guid), answer);
    } catch (const std::exception& e) {
      Abandon(answer, e, true);
    }
  }

  step_ = "SaveMap";
  try {
    tMapValue value;
    map_.Find(orderNumber_, value);
    // A resume finds its own entry when the earlier attempt got that far.
    if (value.OrderId == 0 || !SameTextAscii(GUIDToString(value.GUID), guid)) {
      if (!map_.Append(guid, orderNumber_)) {
        WriteLog("thrd.zolt: map record was replaced", kLogWarning, 0);
      }
    }
  } catch (const std::exception& e) {
    Abandon(answer, e, true);
  }

  if (record_.state != tPlacementState::kShown) {
    WriteLog("thrd.zolt:  showing an order to the cashier", kLogNote, 0);
    step_ = "ShowOrder";
    try {
      Send(tZoltXML::BuildWaiterMessage(request_, ShowOrderText(order, dishes), waiterCode,
                                        settings_.MsgTtl),
           answer);
    } catch (const std::exception& e) {
      Abandon(answer, e, true);
    }
    // Not flushed: a crash that loses it only shows the order to the cashier once more.
    Record(tPlacementState::kShown, false);
  }
  return seqNumber;
}

void tOrderPlacement::Abandon(tXmlDocument& answer, const std::exception& failure, bool saved) {
  // No answer: the server may have done the step. The file stays; the resume finds out.
  if (call_.disconnected_) throw;
  const std::string failedStep = step_;
  record_.failedStep = failedStep;
  record_.failure = failure.what();
  try {
    Record(tPlacementState::kAbandoning, true);
  } catch (const std::exception& e) {
    // Taking back matters more than remembering it: a crash from here on only leaves the
    // resume to find out again.
    WriteLog("thrd.zolt: " + std::string(e.what()), kLogError, 0);
  }
  step_ = failedStep + " error: " + failure.what() + (saved ? ", VoidOrder" : ", CloseOrder");
  try {
    if (saved) {
      VoidOrder(answer, record_.guid);
      RemoveMapEntryOf(record_.guid);
    } else {
      // The visit is closed whatever the step: a visit left open blocks the table at the
      // cash server.
      Send(tZoltXML::BuildCloseVisit(request_, record_.visit), answer);
    }
  } catch (const std::exception&) {
    KeepForResume();
    throw;
  }
  MarkFailed();
  step_ = failedStep;
  throw;
}

[[noreturn]] void tOrderPlacement::FinishTakingBack(const std::function<void()>& takeBack) {
  try {
    takeBack();
  } catch (const std::exception&) {
    KeepForResume();
    throw;
  }
  MarkFailed();
  step_ = record_.failedStep;
  throw std::runtime_error(record_.failure);
}

void tOrderPlacement::TellNotPrinted(tXmlDocument& answer, int32_t waiterCode,
                                     const std::string& cashierText) {
  Send(tZoltXML::BuildWaiterMessage(request_,
                                    "Заказ №" + std::to_string(orderNumber_) +
                                        " не смогли распечатать" + kCrLf + cashierText,
                                    waiterCode, settings_.MsgTtl),
       answer);
}

void tOrderPlacement::LogResume(const char* command) {
  WriteLog("thrd.zolt: order " + std::to_string(orderNumber_) + " (file \"" + file_->name +
               "\"): resuming " + command + " of " + record_.guid + ", left " +
               PlacementStateName(record_.state) + " by an earlier attempt",
           kLogWarning, 0);
}

void tOrderPlacement::KeepForResume() {
  if (journal_ != nullptr && file_ != nullptr && record_.id != 0) call_.disconnected_ = true;
}

void tOrderPlacement::NoteDoneButRefused(const std::string& what, const std::string& step,
                                         const std::exception& failure) {
  if (!doneButRefused_.empty()) doneButRefused_ += "; ";
  doneButRefused_ += what + ": Zolt " + step + " error: " + failure.what();
}

void tOrderPlacement::MarkFailed() {
  if (journal_ == nullptr || file_ == nullptr || record_.id == 0) return;
  try {
    // Not flushed: a crash that loses it only makes the resume find out again.
    Record(tPlacementState::kFailed, false);
  } catch (const std::exception& e) {
    WriteLog("thrd.zolt: " + std::string(e.what()), kLogError, 0);
  }
}

// ---- FPRINT ---------------------------------------------------------------------------

std::string tOrderPlacement::LoadMap() {
  step_ = "LoadMap";
  tMapValue value;
  map_.Find(orderNumber_, value);
  if (value.OrderId == 0) throw std::runtime_error("order not found");
  return GUIDToString(value.GUID);
}

int32_t tOrderPlacement::Print(tXmlDocument& answer, const tZoltOrder& order, int32_t waiterCode) {
  if (const tPlacementRecord* earlier = Resumable("FPRINT")) {
    record_ = *earlier;
    return ResumePrint(answer, order, waiterCode);
  }
  const std::string guid = LoadMap();
  if (order.payments.empty()) throw std::runtime_error("no payments");
  const std::string number = std::to_string(orderNumber_);
  WriteLog("thrd.zolt:  informing cashier about printing check for order " + number, kLogNote, 0);

  step_ = "WaiterMessage";
  const std::string text =
      std::string(HasDelivery(order) ? "Сейчас будет печататься заказ доставки №"
                                     : "Сейчас будет печататься заказ самовывоза №") +
      number + ". Для продолжения нажмите \"OK\"";
  Send(tZoltXML::BuildWaiterMessage(request_, text, waiterCode, settings_.MsgTtl), answer);
  int32_t messageId = 0;
  tZoltXML::ParseMessageID(answer, messageId);

  WriteLog("thrd.zolt:  and waiting", kLogNote, 0);
  step_ = "WaitingWaiterMessage";
  if (!WaitForMessageRead(answer, messageId, waiterCode)) {
    throw std::runtime_error("waiter didn't read their message, process got interrupted");
  }

  WriteLog("thrd.zolt:  saving not deferred order", kLogNote, 0);
  step_ = "SaveNotDeferredOrder";
  Send(tZoltXML::BuildSaveNotDeferredOrder(request_, guid), answer);

  WriteLog("thrd.zolt:  paying for order", kLogNote, 0);
  step_ = "PayOrder";
  // The payment cannot be repeated: from here on a crash must lead to GetOrder, not to a
  // second PayOrder.
  NewRecord("FPRINT");
  record_.guid = guid;
  Record(tPlacementState::kPaying, true);
  return PayAndFinish(answer, order, guid, waiterCode);
}

int32_t tOrderPlacement::ResumePrint(tXmlDocument& answer, const tZoltOrder& order,
                                     int32_t waiterCode) {
  const std::string guid = record_.guid;
  const std::string number = std::to_string(orderNumber_);
  LogResume("FPRINT");
  step_ = "PayOrder";
  tZoltVoidData data;
  int32_t seqNumber = 0;
  ResumeGetOrder(answer, guid, data, &seqNumber);
  if (record_.state == tPlacementState::kVoiding) {
    // The payment had been refused and the order was being taken back: finish that.
    step_ = record_.failedStep + " error: " + record_.failure + ", VoidOrder";
    FinishTakingBack([&] {
      TakeBack(answer, guid, data);
      map_.Remove(orderNumber_);
      TellNotPrinted(answer, waiterCode, record_.cashierText);
    });
  }
  if (data.Finished == 1) {
    // A paid order is closed with its lines standing; a voided one has none left.
    if (!HasStandingLines(data)) {
      MarkFailed();
      throw std::runtime_error("order already canceled!");
    }
    WriteLog("thrd.zolt:  order " + number + " is paid already", kLogNote, 0);
    return seqNumber;
  }
  WriteLog("thrd.zolt:  saving not deferred order", kLogNote, 0);
  step_ = "SaveNotDeferredOrder";
  try {
    Send(tZoltXML::BuildSaveNotDeferredOrder(request_, guid), answer);
  } catch (const std::exception&) {
    // Refused: not paid, nothing changed.
    if (!call_.disconnected_) MarkFailed();
    throw;
  }
  WriteLog("thrd.zolt:  paying for order", kLogNote, 0);
  step_ = "PayOrder";
  return PayAndFinish(answer, order, guid, waiterCode);
}

int32_t tOrderPlacement::PayAndFinish(tXmlDocument& answer, const tZoltOrder& order,
                                      const std::string& guid, int32_t waiterCode) {
  std::string lastErrorText;
  try {
    Pay(answer, order, guid, waiterCode, lastErrorText);
  } catch (const std::exception& e) {
    if (!call_.disconnected_) {
      record_.failedStep = "PayOrder";
      record_.failure = e.what();
      record_.cashierText = lastErrorText;
      try {
        Record(tPlacementState::kVoiding, true);
      } catch (const std::exception& journalFailure) {
        WriteLog("thrd.zolt: " + std::string(journalFailure.what()), kLogError, 0);
      }
      step_ = std::string("PayOrder error: ") + e.what() + ", VoidOrder";
      try {
        // The map entry goes only once the void has gone through: while the order may
        // still be open at the cash server, the entry is what lets a later KILL find it.
        VoidOrder(answer, guid);
        map_.Remove(orderNumber_);
        TellNotPrinted(answer, waiterCode, lastErrorText);
      } catch (const std::exception&) {
        KeepForResume();
        throw;
      }
      MarkFailed();
      step_ = "PayOrder";
    }
    throw;
  }

  // Paid: whatever fails from here on, the print must not be reported failed. A lost
  // answer keeps the file, and the resume finds the order paid and asks again. A refusal
  // (or an answer without the number) would be given again at every resume: the print is
  // done, without the sequence number that the display and the queue board need.
  int32_t seqNumber = 0;
  try {
    Send(tZoltXML::BuildGetOrder(request_, guid), answer);
    tZoltXML::ParseSeqData(answer, seqNumber);
  } catch (const std::exception& e) {
    if (call_.disconnected_) {
      KeepForResume();
      throw;
    }
    NoteDoneButRefused("its sequence number could not be read", "GetOrder", e);
    seqNumber = 0;
  }
  return seqNumber;
}

bool tOrderPlacement::WaitForMessageRead(tXmlDocument& answer, int32_t messageId,
                                         int32_t waiterCode) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    SleepMs(kMessagePollPauseMs);
    Send(tZoltXML::BuildGetWaiterMessages(request_, waiterCode), answer);
    bool read = false;
    tZoltXML::ParseMessageRead(answer, messageId, read);
    if (read) return true;
    if (SecondsSince(start) > settings_.ViewWait) return false;
    if (stopRequested_ && stopRequested_()) return false;
  }
}

void tOrderPlacement::Pay(tXmlDocument& answer, const tZoltOrder& order, const std::string& guid,
                          int32_t waiterCode, std::string& lastErrorText) {
  const bool delivery = HasDelivery(order);
  // A paid order is closed with its lines standing.
  const auto paid = [](const tZoltVoidData& d) { return d.Finished == 1 && HasStandingLines(d); };
  for (int attempt = 0; attempt < kPayBusySends; ++attempt) {
    try {
      Send(tZoltXML::BuildPayOrder(request_, guid, waiterCode, delivery, settings_.TAMaketID,
                                   settings_.DelivMaketID, settings_.Unit),
           answer);
      return;
    } catch (const std::exception& e) {
      if (call_.disconnected_) {
        // The answer never came: the payment may have gone through. Only GetOrder can say.
        if (WentThrough(answer, guid, paid)) {
          WriteLog("thrd.zolt:  the answer to PayOrder was lost, but the order is paid",
                   kLogWarning, 0);
          return;
        }
        throw;
      }
      int32_t errorNumber = -1;
      std::string errorText;
      tZoltXML::ParseError(answer, errorNumber, errorText);
      lastErrorText = errorText;
      if (errorNumber == kPayBusyError || errorNumber == kPayLockedError) {
        if (attempt == kPayBusySends - 1) throw;
        SleepMs(kPayRetryPauseMs);
        continue;
      }
      if (LogLevel() < 2) throw;
      // At the higher log levels the order's state is kept for diagnosis, then one more
      // send decides.
      Send(tZoltXML::BuildGetOrder(request_, guid), answer);
      WriteLog("thrd.zolt: payorder error: " + std::string(e.what()) +
                   " getting status of an order " + guid,
               kLogDebug, 0);
      TryWriteDump("thrd.zolt: ",
                   [&] { answer.SaveToFile(LogFolder() + guid + "_order_response.xml"); });
      Send(tZoltXML::BuildPayOrder(request_, guid, waiterCode, delivery, settings_.TAMaketID,
                                   settings_.DelivMaketID, settings_.Unit),
           answer);
      return;
    }
  }
}

// ---- KILL -----------------------------------------------------------------------------

int32_t tOrderPlacement::Kill(tXmlDocument& answer, int32_t waiterCode) {
  if (const tPlacementRecord* earlier = Resumable("KILL")) {
    record_ = *earlier;
    return ResumeKill(answer, waiterCode);
  }
  const std::string guid = LoadMap();
  WriteLog("thrd.zolt:  voiding an order " + std::to_string(orderNumber_), kLogNote, 0);
  tZoltVoidData data;
  GetOrder(answer, guid, data);
  if (data.Finished == 1) throw std::runtime_error("order already canceled!");
  // The void cannot be repeated: from here on a crash must lead to GetOrder.
  NewRecord("KILL");
  record_.guid = guid;
  record_.visit = data.Visit;
  Record(tPlacementState::kVoiding, true);
  VoidChecked(answer, guid, data);
  TellKilled(answer, waiterCode);
  // The map entry stays; the map drops it when it has grown old.
  return 0;
}

int32_t tOrderPlacement::ResumeKill(tXmlDocument& answer, int32_t waiterCode) {
  const std::string guid = record_.guid;
  LogResume("KILL");
  step_ = "LoadMap";
  if (record_.state != tPlacementState::kVoided) {
    tZoltVoidData data;
    ResumeGetOrder(answer, guid, data);
    // Closed with its lines standing: paid since, not voided by this placement.
    if (data.Finished == 1 && HasStandingLines(data)) {
      MarkFailed();
      throw std::runtime_error("order already canceled!");
    }
    if (data.Finished != 1) VoidChecked(answer, guid, data);
  }
  TellKilled(answer, waiterCode);
  return 0;
}

void tOrderPlacement::VoidChecked(tXmlDocument& answer, const std::string& guid,
                                  const tZoltVoidData& data) {
  if (HasStandingLines(data)) {
    try {
      Send(tZoltXML::BuildSaveOrderVoids(request_, data, guid, settings_.DelReason), answer);
    } catch (const std::exception&) {
      if (!call_.disconnected_) {
        // Refused: nothing was voided.
        MarkFailed();
        throw;
      }
      if (!WentThrough(answer, guid, [](const tZoltVoidData& d) { return !HasStandingLines(d); }))
        throw;
    }
  }
  try {
    Send(tZoltXML::BuildCloseVisit(request_, data.Visit), answer);
  } catch (const std::exception& e) {
    if (!call_.disconnected_) {
      // No line is left standing (voided now, by the attempt resumed, or none ever): the
      // cancellation is done, and must not be reported failed; a close the cash server
      // refuses would be refused at every resume. Not recorded voided: a crash before the
      // file is deleted makes the resume try the close once more.
      NoteDoneButRefused("its visit could not be closed", "CloseVisit", e);
      return;
    }
    if (!WentThrough(answer, guid, [](const tZoltVoidData& d) { return d.Finished == 1; })) throw;
  }
  // Not flushed: a crash that loses it only makes the resume ask GetOrder once more.
  Record(tPlacementState::kVoided, false);
}

void tOrderPlacement::TellKilled(tXmlDocument& answer, int32_t waiterCode) {
  try {
    Send(tZoltXML::BuildWaiterMessage(request_,
                                      "Онлайн заказ №" + std::to_string(orderNumber_) + " отменен!",
                                      waiterCode, settings_.MsgTtl),
         answer);
  } catch (const std::exception& e) {
    // Voided already: the cancellation is done whatever becomes of the message. A lost
    // answer leaves the telling to the resume; a refusal would be given again there.
    if (!call_.disconnected_) {
      NoteDoneButRefused("the cashier could not be told", "WaiterMessage", e);
      return;
    }
    KeepForResume();
    throw;
  }
}

void tOrderPlacement::VoidOrder(tXmlDocument& answer, const std::string& guid) {
  tZoltVoidData voidData;
  Send(tZoltXML::BuildGetOrder(request_, guid), answer);
  tZoltXML::ParseVoidData(answer, voidData);
  if (voidData.Finished == 1) throw std::runtime_error("order already canceled!");
  Send(tZoltXML::BuildSaveOrderVoids(request_, voidData, guid, settings_.DelReason), answer);
  Send(tZoltXML::BuildCloseVisit(request_, voidData.Visit), answer);
}

std::string tOrderPlacement::ShowOrderText(const tZoltOrder& order, const tValueList& dishes) {
  const bool delivery = HasDelivery(order);
  int64_t total = 0;  // ten-thousandths
  for (const tZoltPayment& payment : order.payments) total += payment.Amount;

  std::string text =
      "Оформлен заказ " + OrderNumberText(order) + " на " + (delivery ? "доставку" : "самовывоз");
  text += kCrLf;
  text += "Общая сумма " + FormatNumber2Locale(static_cast<double>(total) / 10000.0) + " р.";
  if (delivery) {
    const tZoltDelivery& d = order.delivery.front();
    const tDateTimeFields f = DecodeDateTime(d.deliveryTime - d.travelTime);
    char when[32];
    std::snprintf(when, sizeof when, "%.2d-%.2d %.2d:%.2d", f.day, f.month, f.hour, f.minute);
    text += kCrLf;
    text += std::string("Выдача КУРЬЕРУ ") + when;
  }
  int counter = delivery ? 4 : 3;
  text += kCrLf;
  text += kRuler + DishLines(order.Menu, dishes, counter);
  text += kCrLf;
  text += kDishesEnd;
  text += kCrLf;
  text += kRuler;
  text += kCrLf;
  text += "Сообщи менеджеру о заказе!";
  return text;
}

std::string tOrderPlacement::DishLines(const tZoltMenuItems& items, const tValueList& dishes,
                                       int& counter) {
  if (counter >= kDishLineCounterLimit) return std::string();
  ++counter;
  std::string lines;
  for (const auto& item : items) {
    if (item->miType == miComponent || item->miType == miModifier) continue;
    const tValue* dish = dishes.FindById(item->Id);
    const std::string name = dish ? dish->Name : std::to_string(item->Id);
    lines += kCrLf + FormatFloatGeneral(item->Quaintity, LocaleDecimalSeparator()) + " " + name;
    lines += DishLines(item->Children, dishes, counter);
  }
  return lines;
}

}  // namespace q2
