#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace q2 {

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The hang-up of the terminal a console run was started from: a stop too, rather than
  // the default death in the middle of an order. Not when it was ignored from the start
  // (nohup): a blocked signal is queued even when ignored, and would then be taken here.
  struct sigaction hup {};
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) {
    sigaddset(&set, SIGHUP);
  }
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForStopSignal(int timeoutMs) {
  sigset_t set = StopSignals();
  timespec wait{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000};
  return sigtimedwait(&set, nullptr, &wait) > 0;
}

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace q2
