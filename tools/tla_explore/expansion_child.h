// Expanding the states of the search in a child process, so that a crash of
// the code under test (a fatal signal, an abort) ends the child and not the
// process that holds the search. The search spread over an MPI job expands
// its states this way: a process of an MPI job cannot survive a crash of
// its own, and its end would end the job.
//
// The child is forked once per search, possibly from a process with other
// threads (MPI's): it never calls MPI, and uses only the expander, its
// socket, its record pipe and memory of its own. The parent queues states
// (each its number and compact form); the child expands them in order and
// answers, for each state, every successor it has not answered lately (its
// fingerprint and compact form), every violating successor, and the steps
// it took. A table of 2^18 fingerprints keeps the child from answering a
// state twice, which the parent would only find known already; it forgets
// (an entry is overwritten), which costs only an answer. Requests and
// answers go in frames over one socket; at most two frames of requests wait
// at once and the parent never blocks on a write, so neither side waits for
// the other for ever. A crash in a step is written to a pipe by the child's
// signal handler (crash_record.h): the signal, the number of the state and
// the step.
//
// Thread safety: one thread uses a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/internal/unique_fd.h"
#include "tools/tla_explore/component.h"
#include "tools/tla_explore/state_expansion.h"

namespace explore {

class ExpansionChild {
 public:
  // What the child answers, handed over in the order it found it.
  class Listener {
   public:
    // A successor of state number that the child has not answered lately.
    virtual void successor(std::uint32_t number, std::uint64_t fingerprint,
                           std::string_view compact) = 0;
    // A successor of state number that breaks an invariant; it comes as a
    // successor too, right after, unless answered lately.
    virtual void violation(std::uint32_t number, std::uint64_t fingerprint,
                           Violation violation) = 0;
    // State number is expanded, in steps steps.
    virtual void expanded(std::uint32_t number, std::uint64_t steps) = 0;

   protected:
    ~Listener() = default;
  };

  // A crash of the code under test, in step of the state numbered number.
  struct Crash {
    int signal = 0;
    std::uint32_t number = 0;
    std::string step{};
  };

  // Forks the child, which expands states of component under options
  // (complete, as the search's). Forked before the caller starts a run of
  // its own, the child has none of what the component's runs share in a
  // process (2PC's participants and their threads) but its own. Throws
  // std::system_error when it cannot.
  ExpansionChild(const Component& component, const Options& options);
  // Ends the child (SIGKILL: it holds nothing that must be kept) and waits
  // for it.
  ~ExpansionChild();
  ExpansionChild(const ExpansionChild&) = delete;
  ExpansionChild& operator=(const ExpansionChild&) = delete;

  // Whether a state may be queued now: fewer than two frames wait.
  bool ready() const;
  // Queues state number, its compact form state.
  void push(std::uint32_t number, std::string_view state);
  // States queued and not expanded yet.
  std::size_t pending() const { return pending_; }

  // Sends what is queued and hands what has come back to listener, waiting
  // at most wait for either to be possible. Returns the crash once the child
  // has crashed (and from then on does nothing else). Throws std::bad_alloc
  // when the child ran out of memory, std::logic_error for an error of the
  // expansion (a step offered that does not apply), and std::runtime_error
  // when the child ended otherwise (killed from outside).
  std::optional<Crash> pump(std::chrono::milliseconds wait, Listener& listener);

 private:
  void closeFrame();
  void send();
  void receive(Listener& listener);
  void handleFrame(std::string_view frame, Listener& listener);
  // The child has ended: how.
  std::optional<Crash> reap();

  pid_t pid_ = -1;
  core::UniqueFd socket_;
  core::UniqueFd record_;
  std::string building_;  // the frame being filled
  std::size_t inBuilding_ = 0;
  std::string outgoing_;     // closed frames, not sent yet
  std::size_t sent_ = 0;     // bytes of outgoing_ sent
  std::string incoming_;     // answers not handled yet
  std::size_t pending_ = 0;  // states queued, not expanded yet
  std::optional<Crash> crash_;
};

}  // namespace explore
