/*
 * Keeps the number of the signal that asked to stop in one atomic, written by the signal handler
 * or requestStop and polled by the explorations.
 */
#include "tools/tla_explore/stop_request.h"

#include <atomic>
#include <csignal>

namespace explore {
namespace {

std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void onStopSignal(int signal) {
  int none = 0;
  // Stores only over 0, so the first request stays: a SIGTERM after a SIGINT still leaves SIGINT
  // to be reported.
  requested.compare_exchange_strong(none, signal);
}

}  // namespace

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls are restarted where they can be, instead of failing with EINTR in
  // code that does not expect it.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Relaxed order is enough, as no other data is handed over with the number.
int stopSignal() { return requested.load(std::memory_order_relaxed); }

void requestStop(int signal) { onStopSignal(signal); }

void clearStopRequest() { requested = 0; }

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGSYS:
      return "SIGSYS";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGKILL:
      return "SIGKILL";
    default:
      return "a signal";
  }
}

}  // namespace explore
