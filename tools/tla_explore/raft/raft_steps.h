// The step language of the Raft component: one line per step, read into a
// RaftStep and written back, and the labels by which steps name in-flight
// messages.
//
// Steps (NODE is n1, n2, ...; MESSAGE is a message's label):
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
//   restart NODE            the node crashes and comes back holding only
//                           what Raft keeps on disk: term, vote, snapshot
//                           and log
//   corrupt NODE            the node crashes and a bit flips on its disk,
//                           in a synced record that later records follow;
//                           it comes back only if its storage opens (a
//                           node that does not stays down for good)
//   snapshot NODE           the application hands the node its snapshot of
//                           everything the node applied; the log is
//                           compacted up to there
// A message label names sender, addressee, kind and the fields that set
// messages apart, e.g. "n1>n2 AppendEntries t2 prev=1/1 entries=1 commit=0";
// identical messages are interchangeable, so a label picks the oldest of
// them.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/raft/raft.h"

namespace explore::raft {

// A message on its way, with its addressee (a RaftMessage names only its
// sender).
struct InFlight {
  core::raft::NodeId to{};
  core::raft::RaftMessage message{};

  bool operator==(const InFlight&) const = default;
};

// The label by which steps name a message.
std::string labelOf(const InFlight& inFlight);

enum StepVerb : std::uint8_t {
  svElect,
  svAppend,
  svSend,
  svDeliver,
  svDrop,
  svDuplicate,
  svCut,
  svHeal,
  svRestart,
  svCorrupt,
  svSnapshot,
};

// One step, its nodes as positions (n1 is 0).
struct RaftStep {
  StepVerb verb = svHeal;
  std::size_t node = 0;              // elect, append, send, restart, corrupt, snapshot
  std::vector<std::size_t> nodes{};  // elect only: the peers reached; send: the peer; cut: a side
  bool only = false;                 // elect NODE only ...
  std::string command{};             // append
  std::string label{};               // deliver, drop, duplicate
};

// The step that line spells for a cluster of clusterSize nodes. Throws
// std::invalid_argument ("not a Raft step: LINE") for anything else,
// including a message label that is not well formed and a cut that names
// a node twice, no node or every node.
RaftStep parseRaftStep(std::string_view line, std::size_t clusterSize);

// The name of the node at position k: "n1" for 0.
std::string nodeName(std::size_t k);

}  // namespace explore::raft
