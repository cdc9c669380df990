// Injected faults of the simulator and the directives that set them (POST /control, the
// --fault option, tZoltSim::Control). Not thread-safe: tZoltSim holds its lock.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zoltsim/zolt_sim.h"

namespace q2::sim {

inline constexpr int kBusyLocked = 2107;
inline constexpr int kBusyServer = 2123;

// What becomes of the answer to one request.
enum class tAnswerMode {
  kNormal,
  kCut,      // carried out; the full length and half the answer are sent, then the close
  kGarbage,  // carried out; bytes that are not XML are answered
  kEmpty,    // not carried out; an answer of no bytes (TCP length 0, HTTP 200 without body)
  kHold,     // carried out; no answer until the client goes, the simulator stops or the
             // holds are released, then the connection is closed
  kDrop,     // carried out; the connection is closed without an answer
};

// An answer fault for one command ("*": every command), counted down like error faults.
struct tAnswerFault {
  std::string command;
  tAnswerMode mode = tAnswerMode::kNormal;
  int times = -1;  // -1: always
  int skip = 0;    // requests of the command answered normally before the fault applies
};

// Random faults for soak runs, drawn per request from a seeded generator. Percentages of
// requests: an error answer (ZoltErrorN kErrInjected, not carried out), an answer cut in
// the middle (carried out), an empty answer (not carried out), and a delay of up to
// maxDelayMs before the answer. At most one of the first three per request.
struct tChaos {
  uint64_t seed = 0;
  int errorPercent = 0, cutPercent = 0, emptyPercent = 0, delayPercent = 0;
  int maxDelayMs = 0;
  bool On() const {
    return errorPercent > 0 || cutPercent > 0 || emptyPercent > 0 || delayPercent > 0;
  }
};

struct tFaultSet {
  std::vector<tFault> errors;         // in the order added; the first that matches answers
  std::vector<tAnswerFault> answers;  // in the order added; the first that matches applies
  tChaos chaos;
  std::mt19937_64 chaosRandom;
  int busyNumber = 0;
  int busyTimes = 0;  // 0: off; -1: always
  bool closeAfterHandshake = false;
  bool closeMidResponse = false;
  bool noHandshakeAnswer = false;
  bool garbageAnswer = false;

  // The error answer due for `command` now, counting down its times (a fault whose times
  // run out is removed). Error faults come first, then PayOrder busy.
  bool TakeErrorFor(const std::string& command, int* number, std::string* text);
  // The answer fault due for `command` now (kNormal when none), counting down its times.
  tAnswerMode TakeAnswerFor(const std::string& command);
  // The random draw for one request: an error (number and text set), an answer mode, and a
  // delay in milliseconds. Nothing when chaos is off.
  void DrawChaos(bool* error, tAnswerMode* mode, int* delayMs);
};

// The ErrorText of a busy answer.
std::string BusyText(int errorNumber);

// One directive of a control text, parsed (see tZoltSim::Control).
struct tDirective {
  enum class tKind {
    kError,
    kBusy,
    kClose,
    kHandshake,
    kGarbage,
    kAnswer,
    kRelease,
    kChaos,
    kReadAfter,
    kClearJournal,
    kReset
  };
  tKind kind = tKind::kReset;
  tFault fault;         // kError; kBusy: errorNumber and times
  tAnswerFault answer;  // kAnswer
  tChaos chaos;         // kChaos
  std::string mode;     // kClose: "after-handshake", "mid-response" or "off"
  bool on = false;      // kHandshake (on: answer it), kGarbage
  int number = 0;       // kReadAfter
};

// Splits a control text at new lines and "&", trims blanks, drops empty pieces and decodes
// %XX escapes in each piece.
std::vector<std::string> SplitDirectives(const std::string& text);
// Throws std::invalid_argument("bad fault directive \"...\": reason").
tDirective ParseDirective(const std::string& text);

}  // namespace q2::sim
