// The Raft cluster under exploration: real nodes, a network of in-flight
// messages between them, and the steps that a real network, real clients
// and crashing machines can take (the step language is in raft_steps.h).
//
// Leadership comes only from elections: no step makes a leader or sets a
// term other than through the nodes' own operations. Messages across a cut
// stay in the network, not deliverable, until the cut is healed (they can
// still be dropped or duplicated). A restart keeps the messages in flight
// to and from the node: the network does not know the node went down.
//
// When restarts are allowed, every node writes through the real Raft
// storage (raft_disk.h): after each step that changed it, and before
// anything the step produced enters the network, its term, vote and log
// are saved and synced, as a DurableNode does; a restart reopens the node
// from what a crash leaves on its disk. Without restarts nothing reads the
// disks, and the run keeps none. A node whose damaged disk does not open
// stays down: it takes no step and receives nothing, like a node cut off
// for good, and keeps in the run the state it had, which is what it told
// the others.
//
// A node's state machine is the list of commands it applied; a snapshot
// holds that list up to its index, and a node that restores one (from a
// leader's install or on restart) records each of its commands as applied
// again, so StateMachineSafety holds across snapshot and restore too.
//
// Invariants checked after every step (the first that fails is reported):
// ElectionSafety, LogMatching, LeaderCompleteness, ElectableHoldCommitted,
// StateMachineSafety (over the whole history, restarts included),
// LeaderAppendOnly, CommitWithinLog, AppliedWithinCommit,
// SnapshotWithinApplied (see raft_invariants.h), and ElectionProgress: the
// node with the most
// up-to-date log, standing in a term above every other, wins once its
// requests and their replies are delivered.
//
// With repair on, a node whose damaged disk does not open comes back in
// repairing mode (core/raft/repair.h) where it would stay down: it grants
// no vote and does not stand until it holds the leader's log again, and
// ElectionProgress then asks the most up-to-date of the nodes that vote to
// win without it: while one node repairs, the others keep electing. A
// corruption is offered only while a majority is up and not repairing.
//
// Variants of the run (the planted faults of the tests) replace the
// delivery hooks below to re-create other rules around the real handlers.
//
// Thread safety: one thread at a time, like every Run. Runs construct no
// node through newRaftNode after start, so runs on different threads do
// not share its process-wide generator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/raft/raft.h"
#include "tools/tla_explore/component.h"
#include "tools/tla_explore/raft/raft_disk.h"
#include "tools/tla_explore/raft/raft_invariants.h"
#include "tools/tla_explore/raft/raft_stale_state.h"
#include "tools/tla_explore/raft/raft_steps.h"

namespace explore::raft {

// The bounds of one run, from the component's settings.
struct RaftBounds {
  std::size_t clusterSize = 3;
  std::uint64_t maxTerm = 6;       // no node stands for a term above it
  std::size_t maxCommands = 6;     // client commands appended in all
  std::size_t maxInFlight = 10;    // messages in the network at once; 0 for no bound
  std::size_t maxCopies = 0;       // identical messages in flight at once; 0 for no bound
  bool partitions = true;          // whether cut and heal are steps
  std::size_t maxRestarts = 0;     // restarts in all
  std::size_t maxCorruptions = 0;  // crashes with a damaged disk in all
  std::size_t maxSnapshots = 0;    // snapshots taken in all
  bool conflictHints = false;      // whether refused append replies carry a hint
  // Whether a node whose damaged disk does not open comes back repairing
  // (WalStorage::openRepairing) instead of staying down.
  bool repair = false;
  // States that differ only by the names of the nodes share a state key.
  bool symmetry = true;
  // Whether the state key holds what no later step or invariant reads
  // (raft_stale_state.h); false leaves it out.
  bool staleState = true;

  bool operator==(const RaftBounds&) const = default;
};

// The bytes of an install request's chunk in a run: small enough that a
// snapshot of two commands travels in more than one.
inline constexpr std::size_t kSnapshotChunkBytes = 4;

// A snapshot's bytes in a run: the commands applied up to its index, each
// followed by a blank ("c1 c2 "); snapshotCommands reads them back.
std::string snapshotData(const core::raft::RaftNode& node, core::raft::LogIndex index);

class RaftRun : public Run {
 public:
  explicit RaftRun(const RaftBounds& bounds);
  RaftRun(const RaftRun&) = delete;
  RaftRun& operator=(const RaftRun&) = delete;
  ~RaftRun() override = default;

  std::vector<std::string> enabledSteps() const override;
  // Weighted by kind of step, so that deliveries outnumber elections and
  // elections still complete.
  std::string chooseStep(std::mt19937_64& random) override;
  bool apply(std::string_view line) override;
  std::optional<Violation> check() const override;
  std::string stateKey() const override;
  std::optional<std::string> save() const override;
  // Takes the state that save() wrote. Throws std::invalid_argument for
  // bytes it did not write for a run of the same bounds.
  void load(std::string_view saved);
  bool reload(std::string_view saved) override {
    load(saved);
    return true;
  }
  // Copies a run of the same type and bounds; false for any other run.
  bool copyFrom(const Run& other) override;
  // The saved form of this state with node k named as node renaming[k] (a
  // permutation of the positions): load() reads it back as the renamed
  // state.
  std::string savedRenamed(const std::vector<std::uint8_t>& renaming) const {
    return encode(renaming);
  }
  // The saved form of this state with what the key leaves out of it
  // (raft_stale_state.h) taken away or set to a value of its own: replies
  // that change nothing dropped, stale requests' contents cleared (term 1),
  // spent votes, settled terms' leaders and commits' terms below every
  // leader's cleared. load() reads it back as a state of the same key.
  std::string savedWithoutStaleState() const;

  const core::raft::RaftNode& node(std::size_t k) const { return nodes_[k]; }
  const std::vector<InFlight>& network() const { return network_; }
  const RaftObservations& observations() const { return observations_; }

 protected:
  // How a delivered message reaches its node's handler, and what a
  // restarted node keeps.
  virtual core::raft::RaftMessage deliverRequestVote(core::raft::RaftNode& voter,
                                                     const core::raft::RaftMessage& request) const;
  virtual core::raft::RaftMessage deliverAppendEntries(
      core::raft::RaftNode& follower, const core::raft::RaftMessage& request) const;
  virtual void deliverVoteReply(core::raft::RaftNode& candidate,
                                const core::raft::RaftMessage& reply) const;
  virtual void deliverAppendReply(core::raft::RaftNode& leader, const core::raft::NodeId& follower,
                                  const core::raft::RaftMessage& reply) const;
  virtual core::raft::RaftMessage deliverInstallSnapshot(
      core::raft::RaftNode& follower, const core::raft::RaftMessage& request) const;
  virtual void deliverInstallSnapshotReply(core::raft::RaftNode& leader,
                                           const core::raft::NodeId& follower,
                                           const core::raft::RaftMessage& reply) const;
  // Writes what the step changed in node k to its disk and syncs it; runs
  // before anything the step produced enters the network.
  virtual void persist(std::size_t k);
  // What node k's disk holds when it is reopened after a crash with one bit
  // flipped in a synced record that later records follow, or nothing when
  // the storage refuses to open.
  virtual std::optional<core::raft::StoredState> reopenDamaged(std::size_t k);
  // The node that comes back after crashed crashed, from what its disk kept.
  virtual core::raft::RaftNode restarted(const core::raft::RaftNode& crashed,
                                         const core::raft::StoredState& kept) const;
  // The application's snapshot of what the node applied, handed to it.
  virtual bool snapshot(core::raft::RaftNode& node) const;

  // Node k's disk. REQUIRES: restarts are allowed (hasDisks()).
  NodeDisk& disk(std::size_t k) { return disks_[k]; }
  bool hasDisks() const { return !disks_.empty(); }

 private:
  std::size_t indexOf(const core::raft::NodeId& id) const;
  RaftNodes nodePointers() const;
  void bindApplies();
  bool blocked(const InFlight& inFlight) const;
  std::size_t room() const;
  std::size_t copiesOf(const InFlight& inFlight) const;
  // Puts a message into the network, unless maxCopies identical ones are
  // already there (the network then keeps the ones it has).
  void send(InFlight inFlight);
  // The oldest in-flight message with this label.
  std::optional<std::size_t> findMessage(std::string_view label) const;
  void deliver(std::size_t position);
  void restart(std::size_t k);
  void corrupt(std::size_t k);
  bool down(std::size_t k) const { return ((down_ >> k) & 1U) != 0; }
  // Nodes down for good or repairing their log: neither votes.
  std::size_t notVoting() const;
  std::optional<Violation> electionProgress() const;
  std::optional<Violation> electionProgressOnCopies() const;
  // The state as bytes with node k written as renaming[k]; only the
  // identity renaming is read back.
  std::string encode(const std::vector<std::uint8_t>& renaming) const;
  // The same into out, which it replaces; without what marks leaves out
  // when given (a key, not read back).
  void encodeInto(std::string& out, const std::vector<std::uint8_t>& renaming,
                  const StaleMarks* marks = nullptr) const;
  // Appends to out what tells node k apart from nodes of the same profile
  // and is kept by every renaming.
  void putSurroundings(std::string& out, std::size_t k, const StaleMarks* marks) const;
  // What the key leaves out of the present state; nullptr when it keeps
  // everything.
  const StaleMarks* staleMarks() const;
  // What the key leaves out when the stale state is left out.
  void markStale(StaleMarks& marks) const;
  // The encoding under the names the run has (what save() returns), kept
  // until the state changes.
  const std::string& savedForm() const;

  RaftBounds bounds_;
  std::vector<core::raft::RaftNode> nodes_;  // n1, n2, ... in order
  std::vector<InFlight> network_;            // in order of sending
  std::size_t commands_ = 0;                 // commands appended so far
  std::size_t restarts_ = 0;                 // restarts so far
  std::size_t snapshots_ = 0;                // snapshots taken so far
  std::uint32_t cut_ = 0;                    // one side of the cut, a bit per node; 0 for none
  std::size_t corruptions_ = 0;              // crashes with a damaged disk so far
  std::uint32_t down_ = 0;                   // nodes down for good, a bit per node
  RaftObservations observations_;
  std::vector<NodeDisk> disks_;  // one per node when restarts are allowed; else none
  // The saved form of the present state, once asked for: the search asks
  // for it as the state key and again to keep the state. Cleared by every
  // change.
  mutable std::string saved_;
  // ElectionProgress is a function of the nodes' roles, terms, votes and
  // log terms alone, which many states share: its verdicts so far, by those
  // (only a pass is kept; a failure is worked out again to be described).
  mutable std::unordered_set<std::string> progressPassed_;
};

}  // namespace explore::raft
