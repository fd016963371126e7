/*
 * Builds a node and moves it between roles by changing its fields in place; nothing here sends a
 * message or checks that votes suffice. Candidacy raises the term, leadership keeps it and
 * rebuilds the per-peer progress, and appending stamps entries with it. The log queries fall back
 * to the snapshot, so numbering continues after compaction.
 */
#include "core/raft/node.h"

#include <random>

namespace core::raft {
namespace {

// One generator for the process; every node construction reseeds it, so
// election timeouts differ from run to run.
std::mt19937_64& processRandom() {
  static std::mt19937_64 generator;
  return generator;
}

}  // namespace

std::string_view toString(RaftState state) {
  switch (state) {
    case rsFollower:
      return "rsFollower";
    case rsCandidate:
      return "rsCandidate";
    case rsLeader:
      return "rsLeader";
  }
  return "";
}

std::shared_ptr<RaftNode> newRaftNode(const NodeId& id, const std::vector<NodeId>& peers,
                                      void* userHandle) {
  std::mt19937_64& generator = processRandom();
  generator.seed(std::random_device{}());
  auto node = std::make_shared<RaftNode>();
  node->id = id;
  node->peers = peers;
  node->nextIndex.reserve(32);
  node->matchIndex.reserve(32);
  // Both bounds are inclusive, so the draw gives one of 151 values from 150 to 300.
  node->electionTimeout = 150 + std::uniform_int_distribution<std::int64_t>(0, 150)(generator);
  node->votesReceived.reserve(64);
  node->auxMap.reserve(32);
  node->userHandle = userHandle;
  return node;
}

LogIndex lastLogIndex(const RaftNode& node) {
  return node.log.empty() ? node.snapshot.index : node.log.back().index;
}

Term lastLogTerm(const RaftNode& node) {
  return node.log.empty() ? node.snapshot.term : node.log.back().term;
}

bool isLeader(const RaftNode& node) { return node.state == rsLeader; }

void becomeFollower(RaftNode& node, Term term) {
  node.state = rsFollower;
  node.currentTerm = term;
  // The vote goes even when term equals currentTerm. A caller stepping down within a term must
  // keep votedFor itself, or the node could vote twice in it.
  node.votedFor.clear();
  if (!node.votesReceived.empty()) {  // clearing an empty set still wipes its buckets
    node.votesReceived.clear();
  }
}

void becomeCandidate(RaftNode& node) {
  if (node.repairingUntil != 0) {
    return;
  }
  node.state = rsCandidate;
  ++node.currentTerm;
  node.votedFor = node.id;
  // Votes from an earlier candidacy must not count towards the new term.
  node.votesReceived.clear();
  node.votesReceived.insert(node.id);
}

void becomeLeader(RaftNode& node) {
  node.state = rsLeader;
  node.leaderId = node.id;
  for (const NodeId& peer : node.peers) {
    // Overwrites progress left from an earlier leadership. With a last index of 7, sending starts
    // at 8.
    node.nextIndex.insert_or_assign(peer, lastLogIndex(node) + 1);
    node.matchIndex.insert_or_assign(peer, LogIndex{0});
  }
  node.snapshotOffset.clear();
}

LogEntry appendLog(RaftNode& node, const std::string& command, const core::Bytes& data) {
  if (node.state != rsLeader) {
    return LogEntry{};
  }
  // The index is taken before the push. With an empty log and a snapshot at index 10, the entry
  // gets index 11.
  LogEntry entry{
      .term = node.currentTerm, .index = lastLogIndex(node) + 1, .command = command, .data = data};
  node.log.push_back(entry);
  return entry;
}

}  // namespace core::raft
