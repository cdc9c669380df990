// The stop requests a foreground service gets from its supervisor or terminal: SIGTERM,
// SIGINT and (unless ignored when the program started, as under nohup) SIGHUP, taken
// synchronously by one thread instead of by asynchronous handlers.
#pragma once

namespace q2 {

// Blocks the stop signals in the calling thread; threads created afterwards inherit the
// mask, so call it before any other thread starts.
void BlockStopSignals();
// Waits at most timeoutMs for a blocked stop signal; true when one arrived.
bool WaitForStopSignal(int timeoutMs);
// Ignores SIGPIPE in the whole process: a write to a pipe or socket whose reader is gone
// (the standard error piped into a program that has ended) fails with EPIPE instead of
// ending the process. Programs started later get the default back (process.h).
void IgnoreBrokenPipes();

}  // namespace q2
