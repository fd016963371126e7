/*
 * Carries the story of a crash from the dying process to its parent. A StepInProgress publishes
 * the thread's current step in a thread-local; when a fatal signal arrives, the handler turns it
 * into lines of text on the descriptor given to installCrashHandlers, and then lets the signal
 * kill the process. parseCrashRecord reads those lines back, and crashViolation words the result.
 * The handler may run with a broken heap, so the writing side formats into stack buffers and
 * allocates nothing. Writer and parser share the keywords and must change together.
 */
#include "tools/tla_explore/crash_record.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>

#include "tools/tla_explore/numbers.h"
#include "tools/tla_explore/stop_request.h"

namespace explore {
namespace {

// The calling thread's step in progress; plain pointers, since the handler
// only reads them on the thread that set them.
struct InProgress {
  const std::vector<std::string>* taken = nullptr;
  const FingerprintChain* chain = nullptr;
  std::uint32_t number = 0;
  // Only a view: the text must stay alive while the step is active.
  std::string_view step{};
  std::uint64_t seed = 0;
  // Kept apart from seed so that a seed of 0 differs from no seed.
  bool seeded = false;
  bool active = false;
};
thread_local InProgress current;

std::atomic<int> recordFd{-1};
// Set by the first thread to enter the handler and never cleared, so records cannot mix.
std::atomic<bool> recording{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};
constexpr std::size_t kSignalStackBytes = std::size_t{256} << 10;

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    // A write may be interrupted or take only part of the data, so the loop goes on with the rest.
    // On other errors it gives up, as a handler has nobody to tell.
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void writeText(int fd, std::string_view text) { writeAll(fd, text.data(), text.size()); }

void writeDecimal(int fd, std::uint64_t value) {
  // Filled from the end: 42 puts '2' at index 23 and '4' at 22, then writes two bytes. The largest
  // 64-bit value has 20 digits, so it fits.
  char digits[24];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && at > 0);
  writeAll(fd, digits + at, sizeof digits - at);
}

extern "C" void onFatalSignal(int signal) {
  if (recording.exchange(true)) {
    // Another thread is writing its record; the process ends when it is done.
    for (;;) {
      // pause returns after a handled signal, hence the endless loop around it.
      pause();
    }
  }
  const int fd = recordFd.load();
  if (fd >= 0) {
    writeText(fd, "crash ");
    writeDecimal(fd, static_cast<std::uint64_t>(signal));
    writeText(fd, "\n");
    const InProgress& here = current;
    if (here.active) {
      if (here.seeded) {
        writeText(fd, "seed ");
        writeDecimal(fd, here.seed);
        writeText(fd, "\n");
      }
      if (here.taken != nullptr) {
        for (const std::string& step : *here.taken) {
          writeText(fd, "taken ");
          // The parser splits at newlines, so a step's text must not contain one.
          writeText(fd, step);
          writeText(fd, "\n");
        }
      }
      if (here.chain != nullptr) {
        writeText(fd, "search\n");
        here.chain->writeChain(fd, here.number);
      }
      writeText(fd, "step ");
      writeText(fd, here.step);
      writeText(fd, "\n");
    }
    // Written last, also when no step was active, so that the reader can tell a whole record from
    // one cut short.
    writeText(fd, "end\n");
  }
  // The handler was reset on entry (SA_RESETHAND): a fault raised by the
  // code comes back when it returns, and a raised signal is raised again.
  ::raise(signal);
}

}  // namespace

StepInProgress::StepInProgress(const std::vector<std::string>& taken, std::string_view step,
                               std::optional<std::uint64_t> seed) {
  // Keeps the address of taken and a view of step, so both must outlive this object. Assigning the
  // whole struct also clears what a search step may have set.
  current = InProgress{.taken = &taken,
                       .step = step,
                       .seed = seed.value_or(0),
                       .seeded = seed.has_value(),
                       .active = true};
}

StepInProgress::StepInProgress(const FingerprintChain& chain, std::uint32_t number,
                               std::string_view step) {
  current = InProgress{.chain = &chain, .number = number, .step = step, .active = true};
}

// Resets to idle rather than to an earlier step, so two of these must not be nested on one thread.
StepInProgress::~StepInProgress() { current = InProgress{}; }

void writeChainLine(int fd, std::uint64_t fingerprint) {
  char line[6 + 16 + 1] = {'c', 'h', 'a', 'i', 'n', ' '};
  for (int k = 0; k < 16; ++k) {
    // Takes the highest four bits first: the shift runs from 60 down to 0. Leading zeros are kept,
    // so the newline has its fixed place at index 22.
    line[6 + k] = "0123456789abcdef"[(fingerprint >> (60 - 4 * k)) & 0xF];
  }
  line[22] = '\n';
  writeAll(fd, line, sizeof line);
}

void writeStateLine(int fd, std::uint32_t number) {
  writeText(fd, "state ");
  writeDecimal(fd, number);
  writeText(fd, "\n");
}

void installCrashHandlers(int fd) {
  // Stored before the handlers are installed, since a signal may arrive right after.
  recordFd = fd;
  // Static, because the handler may need this stack until the process ends. Only the first call
  // builds it, for the thread that makes that call.
  static AlternateSignalStack mainStack;
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_ONSTACK);
  for (const int signal : kFatalSignals) {
    sigaction(signal, &action, nullptr);
  }
}

AlternateSignalStack::AlternateSignalStack() : stack_(kSignalStackBytes) {
  // The kernel keeps this address, so stack_ must not be resized while it is registered.
  stack_t stack{};
  stack.ss_sp = stack_.data();
  stack.ss_size = stack_.size();
  installed_ = sigaltstack(&stack, nullptr) == 0;
}

AlternateSignalStack::~AlternateSignalStack() {
  // Runs before stack_ is freed, so the kernel is not left with a stack in released memory.
  if (installed_) {
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
  }
}

CrashRecord parseCrashRecord(std::string_view text) {
  CrashRecord record;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      break;  // a line cut short
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Only the first blank splits: "step append n1 c1" gives "step" and "append n1 c1". A line
    // without a blank, such as "search", is all keyword.
    const std::size_t blank = line.find(' ');
    const std::string_view keyword = line.substr(0, blank);
    const std::string_view value =
        blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
    if (keyword == "crash") {
      record.signal = static_cast<int>(parseNumber(value).value_or(0));
    } else if (keyword == "seed") {
      record.seed = parseNumber(value);
    } else if (keyword == "taken") {
      record.taken.emplace_back(value);
    } else if (keyword == "search") {
      record.inSearch = true;
    } else if (keyword == "chain") {
      // Text that is not hexadecimal leaves 0, which is still added to the chain.
      std::uint64_t fingerprint = 0;
      std::from_chars(value.data(), value.data() + value.size(), fingerprint, 16);
      record.chain.push_back(fingerprint);
    } else if (keyword == "state") {
      // A number beyond 32 bits leaves the state unset instead of being truncated to another
      // state's number.
      if (const std::optional<std::uint64_t> number = parseNumber(value);
          number && *number <= std::numeric_limits<std::uint32_t>::max()) {
        record.state = static_cast<std::uint32_t>(*number);
      }
    } else if (keyword == "step") {
      record.step = std::string(value);
    } else if (keyword == "end") {
      record.complete = true;
    }
  }
  return record;
}

Violation crashViolation(int signal, std::string_view step) {
  std::string detail = "the code under test died of ";
  detail += signalName(signal);
  detail.append(" in step '").append(step).append("'");
  return Violation{signalName(signal), detail};
}

}  // namespace explore
