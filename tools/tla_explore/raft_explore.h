// The Raft cluster under exploration: real nodes in a RaftCluster, a network
// of in-flight messages between them, and the steps that a real network and
// real clients can take.
//
// Steps (one line each; NODE is n1, n2, ...; MESSAGE is a message's label):
//   elect NODE              the node stands for election; its vote requests
//                           enter the network, one per peer
//   elect NODE only PEER... the same, but only the requests to these peers
//                           enter (offered when the network has no room
//                           for all of them)
//   append NODE COMMAND     the leader appends a client command
//   send NODE PEER          the leader sends its append request for the peer
//   deliver MESSAGE         the addressee handles the message; a request's
//                           reply enters the network
//   drop MESSAGE            the network loses the message
//   duplicate MESSAGE       the network delivers the message twice
//   cut NODE...             the named nodes lose contact with the others
//   heal                    the cut is mended
// A message label names sender, addressee, kind and the fields that set
// messages apart, e.g. "n1>n2 AppendEntries t2 prev=1/1 entries=1 commit=0";
// identical messages are interchangeable, so a label picks the oldest of
// them. Messages across a cut stay in the network, not deliverable, until
// the cut is healed (they can still be dropped or duplicated).
//
// Leadership comes only from elections: no step makes a leader or sets a
// term other than through the nodes' own operations.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/raft/raft.h"
#include "tools/tla_explore/component.h"
#include "tools/tla_explore/raft_invariants.h"

namespace explore {

// A message on its way, with its addressee (a RaftMessage names only its
// sender).
struct InFlight {
  core::raft::NodeId to{};
  core::raft::RaftMessage message{};
};

// The label by which steps name a message.
std::string labelOf(const InFlight& inFlight);

class RaftRun : public Run {
 public:
  explicit RaftRun(const Options& options);
  // A deep copy: its own nodes, network and observations.
  RaftRun(const RaftRun& other);
  RaftRun& operator=(const RaftRun&) = delete;
  RaftRun(RaftRun&&) = delete;
  RaftRun& operator=(RaftRun&&) = delete;
  ~RaftRun() override = default;

  std::vector<std::string> enabledSteps() const override;
  // Weighted by kind of step, so that deliveries outnumber elections and
  // elections still complete.
  std::string chooseStep(std::mt19937_64& random) override;
  bool apply(std::string_view step) override;
  std::optional<Violation> check() const override;
  std::string stateKey() const override;
  std::unique_ptr<Run> clone() const override;

 protected:
  // How a delivered message reaches its node's handler. Variants of the run
  // replace these to re-create other rules around the real handlers.
  virtual core::raft::RaftMessage deliverAppendEntries(core::raft::RaftNode& follower,
                                                       const core::raft::RaftMessage& request);
  virtual void deliverVoteReply(core::raft::RaftNode& candidate,
                                const core::raft::RaftMessage& reply);
  virtual void deliverAppendReply(core::raft::RaftNode& leader, const core::raft::NodeId& follower,
                                  const core::raft::RaftMessage& reply);

 private:
  core::raft::RaftNode& node(const core::raft::NodeId& id) const;
  RaftNodes nodes() const;
  void recordApplies();
  bool isNode(std::string_view id) const;
  bool blocked(const InFlight& inFlight) const;
  bool roomFor(std::size_t messages) const;
  // The oldest in-flight message with this label; throws
  // std::invalid_argument when the label is not a well-formed one.
  std::optional<std::size_t> findMessage(std::string_view label) const;
  void deliver(std::size_t position);
  // The state key with node k renamed to the k-th letter of renaming.
  std::string keyUnder(const std::vector<char>& renaming) const;

  Options options_;
  std::shared_ptr<core::raft::RaftCluster> cluster_;
  std::vector<core::raft::NodeId> ids_;  // n1, n2, ... in order
  std::vector<InFlight> network_;        // in order of sending
  std::size_t commands_ = 0;             // commands appended so far
  std::vector<core::raft::NodeId> cut_;  // one side of the cut; empty when none stands
  RaftObservations observations_;
};

class RaftComponent : public Component {
 public:
  std::string_view name() const override { return "raft"; }
  std::unique_ptr<Run> start(const Options& options) const override;
};

}  // namespace explore
