// What the service tells systemd while it runs, beside the state changes of
// ReportServiceState (service_manager.h): the watchdog's keep-alives and a one-line status
// text that `systemctl status` shows. Also whether the standard error is the journal.
//
// Under systemd the unit sets WatchdogSec=; systemd then passes WATCHDOG_USEC (and
// WATCHDOG_PID) and restarts the service when no "WATCHDOG=1" arrives within that time. The
// worker calls WatchdogKeepAlive at every turn of its loop, before every file and during
// its long waits; a hung worker therefore stops the keep-alives and is restarted.
//
// Without a notify socket (no systemd, or a build without libsystemd) everything here does
// nothing and costs one atomic load. Callable from any thread.
#pragma once

#include <string>

namespace q2 {

// The watchdog's period in milliseconds as systemd set it for this process; 0 when there
// is no watchdog. Read once, at the first call.
int WatchdogIntervalMs();

// Sends "WATCHDOG=1" when the watchdog is on and the last keep-alive is older than a
// quarter of its period (at most one datagram per such slice, however often it is called).
void WatchdogKeepAlive();

// The service begins to stop. A stop waits for the iteration in hand, which may last longer
// than systemd waits for a stop (TimeoutStopSec, 90 s by default) before it kills the service
// in the middle of an order. From this call on, every keep-alive also asks for one watchdog
// period more ("EXTEND_TIMEOUT_USEC="): a worker that still works keeps its stop going, one
// that hangs is killed a period after its last keep-alive. Returns the request to send with
// STOPPING=1, so that the first one comes before TimeoutStopSec runs out; empty when there is
// no watchdog (nothing to extend by).
std::string BeginStopExtension();

// How long a waiting loop may sleep between two keep-alives, in milliseconds: a quarter of
// the watchdog's period, or 0 when there is no watchdog (wait without a limit).
int WatchdogSliceMs();

// Sends "STATUS=" + text (line breaks become blanks) when it differs from the text sent
// last. Nothing without a notify socket.
void NotifyStatus(const std::string& text);

// True when the standard error is the journal's stream: JOURNAL_STREAM names the device
// and inode of the descriptor systemd connected, and descriptor 2 is still that one (a
// program started from a service with its standard error redirected is not the journal).
bool StderrIsJournal();

}  // namespace q2
