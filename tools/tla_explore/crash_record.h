// A crash of the code under test as a finding. A fatal signal (a
// segmentation fault, an abort, an escaping exception that ends in
// std::terminate) during a step cannot be survived by the process that
// takes the step, so the explorer takes its steps in a child process
// (supervisor.h) whose signal handler writes, before the process dies, what
// the crashing thread was doing: the signal, the step in progress and how
// the state before it was reached. The parent reads that record from a
// pipe, rebuilds the path, shrinks it by replaying candidates in further
// children, and reports it as a violation named by the signal.
//
// The record is text, one item a line:
//   crash 11              the signal
//   seed 17               a random schedule: its seed
//   taken elect n1        a schedule: each step taken before, in order
//   chain 0123abcd...     the search: fingerprints from the state before
//                         the step back towards the start (hexadecimal)
//   state 42              a state expanded in a process of its own for a
//                         search that holds the chain elsewhere: its number
//   step append n1 c1     the step in progress
//   end
//
// Thread safety: each thread sets its own step in progress; the handler
// reads only the crashing thread's, and writes it with write(2) alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tla_explore/component.h"

namespace explore {

// The search's record of how each state was reached, read from a signal
// handler: implementations only read memory and call write(2).
class FingerprintChain {
 public:
  // Writes "chain HEX\n" for state number and each of its ancestors but
  // the first state, nearest first.
  virtual void writeChain(int fd, std::uint32_t number) const = 0;

 protected:
  ~FingerprintChain() = default;
};

// Writes "chain HEX\n" for one fingerprint; safe in a signal handler.
void writeChainLine(int fd, std::uint64_t fingerprint);

// Writes "state DECIMAL\n"; safe in a signal handler.
void writeStateLine(int fd, std::uint32_t number);

// Marks the calling thread's step in progress for as long as it lives.
class StepInProgress {
 public:
  // A step of a schedule whose earlier steps are taken (drawn from seed,
  // for a random one).
  StepInProgress(const std::vector<std::string>& taken, std::string_view step,
                 std::optional<std::uint64_t> seed = std::nullopt);
  // A step of the search from the state with that number in chain.
  StepInProgress(const FingerprintChain& chain, std::uint32_t number, std::string_view step);
  ~StepInProgress();
  StepInProgress(const StepInProgress&) = delete;
  StepInProgress& operator=(const StepInProgress&) = delete;
};

// From now on, a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGSYS) writes the crashing thread's record to recordFd and then ends the
// process with that signal. The calling thread gets an alternate signal
// stack, so a stack overflow is recorded too.
void installCrashHandlers(int recordFd);

// Gives the calling thread an alternate signal stack for its lifetime (a
// worker of the search), so that the handler runs after a stack overflow.
class AlternateSignalStack {
 public:
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  std::vector<char> stack_;
  bool installed_ = false;
};

struct CrashRecord {
  int signal = 0;
  std::optional<std::uint64_t> seed{};   // a random schedule's
  std::vector<std::string> taken{};      // a schedule's earlier steps
  std::vector<std::uint64_t> chain{};    // the search's fingerprints, nearest first
  bool inSearch = false;                 // chain holds the path, not taken
  std::optional<std::uint32_t> state{};  // the number of the state expanded
  std::optional<std::string> step{};     // the step in progress, when one was
  bool complete = false;                 // the record ended with "end"
};

// Reads what the handler wrote (possibly cut short).
CrashRecord parseCrashRecord(std::string_view text);

// The violation a crash by signal during step stands for: its invariant is
// the signal's name ("SIGSEGV").
Violation crashViolation(int signal, std::string_view step);

}  // namespace explore
