#include "host/service.h"

#include <stdexcept>

#include "core/log.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"
#include "worker/worker_settings.h"

namespace q2 {

TQuillon2Service::~TQuillon2Service() {
  if (VDUThread_) ServiceStop();
}

void TQuillon2Service::ServiceCreate() { WriteLog("srvc: created", kLogNote, 0); }

bool TQuillon2Service::ServiceStart(std::string* error) {
  WriteLog("srvc: starting", kLogNote, 0);
  refusedBySettings_ = false;
  try {
    WriteLog("srvc: launching executive thread", kLogNote, 0);
    VDUThread_ = factory_();
    VDUThread_->LoadSettings();
    VDUThread_->Signal();
    return true;
  } catch (const std::exception& e) {
    refusedBySettings_ = dynamic_cast<const tSettingsError*>(&e) != nullptr;
    if (error) *error = e.what();
    WriteLog(std::string("srvc: start failed. ") + e.what(), kLogError, 0);
    WriteResult(false, "CANT_START");
    // The thread already runs and waits for its first signal: end it rather than leave it.
    if (VDUThread_) {
      VDUThread_->Stop();
      VDUThread_.reset();
    }
    return false;
  }
}

void TQuillon2Service::ServiceStop() {
  try {
    WriteLog("srvc: stopping", kLogNote, 0);
    if (VDUThread_) {
      WriteLog("srvc: terminating main thread", kLogNote, 0);
      VDUThread_->Stop();
      // A failure in the worker's last moments, after the stop was asked, is kept: it is
      // still the exit status's to say.
      failedAtStop_ = !VDUThread_->FatalError().empty();
      VDUThread_.reset();
    }
  } catch (const std::exception& e) {
    try {
      WriteLog(std::string("srvc.stop: ") + e.what(), kLogWarning, 0);
    } catch (const std::exception&) {
    }
  }
  WriteLog("srvc: stopped", kLogNote, 0);
}

bool TQuillon2Service::WorkerFailed() const {
  if (failedAtStop_) return true;
  return VDUThread_ && VDUThread_->Finished() && !VDUThread_->FatalError().empty();
}

int RunService(tWorkerFactory factory) {
  // Block the stop signals in every thread (the worker and the timer queue inherit this
  // mask) and take them here, synchronously.
  BlockStopSignals();
  // Unattended: a log that cannot be written (a full disk) is said on the standard error and
  // never stops the order work.
  SetLogFailureMode(tLogFailureMode::kReport);

  // The manager that runs us (systemd, the built-in one, or none) follows these reports.
  ReportServiceState(kServiceStartPending);
  TQuillon2Service service(factory);
  service.ServiceCreate();
  if (!service.ServiceStart()) {
    ReportServiceState(kServiceStopped);
    // Under systemd 1 is not restarted (RestartPreventExitStatus=1), 2 is, every 5 s: a
    // folder on a share that is down, or a full disk, must not keep the service down.
    return service.StartRefusedBySettings() ? 1 : 2;
  }
  ReportServiceState(kServiceRunning);
  while (!WaitForStopSignal(200) && !service.WorkerFailed()) {
  }
  // Looked at after a stop signal too: a worker that failed in the same poll (or while the
  // signal was taken, or while the stop waited for it) is still a failure for the
  // supervisor to restart, not a clean stop.
  ReportServiceState(kServiceStopPending);
  service.ServiceStop();
  const bool failed = service.WorkerFailed();
  ReportServiceState(kServiceStopped);
  return failed ? 2 : 0;
}

}  // namespace q2
