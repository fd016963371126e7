// A request to stop, from SIGINT or SIGTERM. The explorations look at it
// at every step boundary: a random run finishes no further step, a search
// stops its workers, and each says what it covered (and, for random
// schedules, which seeds ran) before the program exits with 128 plus the
// signal's number (130 for SIGINT, 143 for SIGTERM).
//
// Thread safety: the request is one lock-free atomic; any thread, and a
// signal handler, may set and read it.
#pragma once

namespace explore {

// Makes SIGINT and SIGTERM request a stop instead of ending the process.
void installStopHandlers();

// The signal that asked to stop, or 0.
int stopSignal();
inline bool stopRequested() { return stopSignal() != 0; }

// Asks to stop as signal would (for tests, and for a parent that passes a
// signal on).
void requestStop(int signal);

// Forgets a request (for tests).
void clearStopRequest();

// "SIGINT", "SIGSEGV", ...; "signal N" for one without a name here. Safe in
// a signal handler (a constant string).
const char* signalName(int signal);

}  // namespace explore
