// A durable follower that a test kills: it opens the member n2 from a
// directory and, round after round until it is killed, is asked for its
// vote by a candidate of the next term and handed that leader's append
// request (three entries after its log, and every fourth round a request
// that replaces its last two entries), then flushes once. After each flush
// it prints what it then holds as durable, the state a crash must not lose:
//   state TERM VOTE LENGTH LASTTERM
//
// With "snapshots", each request also commits the entries before it, and
// every third term, after the flush, the follower takes a snapshot of what
// it applied (written and compacted durably before the print); LENGTH is
// then the last log index and the line ends with the snapshot's index:
//   state TERM VOTE LASTINDEX LASTTERM SNAPSHOTINDEX
//
// Usage: raft_crash_follower DIRECTORY [snapshots]
#include <cstdio>
#include <string>
#include <vector>

#include "core/raft/raft.h"

namespace {

using core::raft::DurableNode;
using core::raft::LogEntry;
using core::raft::RaftMessage;

// The candidate, and then leader, of term t.
std::string leaderOf(core::raft::Term term) { return term % 2 == 1 ? "n1" : "n3"; }

// False when the follower refused what it was handed.
bool runRound(DurableNode& follower, std::uint64_t round, bool snapshots) {
  const core::raft::RaftNode& node = follower.node();
  const core::raft::Term term = node.currentTerm + 1;
  const std::string leader = leaderOf(term);
  follower.receive(RaftMessage{.kind = core::raft::mkRequestVote,
                               .term = term,
                               .senderId = leader,
                               .lastLogIndex = lastLogIndex(node),
                               .lastLogTerm = lastLogTerm(node)});
  // Only entries after the commit index are replaced; a snapshot covers
  // only committed ones.
  const bool replace =
      round % 4 == 3 && node.log.size() >= 2 && lastLogIndex(node) - 2 >= node.commitIndex;
  const core::raft::LogIndex prev = replace ? lastLogIndex(node) - 2 : lastLogIndex(node);
  RaftMessage append{.kind = core::raft::mkAppendEntries,
                     .term = term,
                     .senderId = leader,
                     .prevLogIndex = prev,
                     .prevLogTerm = termAt(node, prev).value_or(0),
                     .leaderCommit = snapshots ? prev : 0};
  for (core::raft::LogIndex index = prev + 1; index <= prev + 3; ++index) {
    append.entries.push_back(LogEntry{.term = term,
                                      .index = index,
                                      .command = "c" + std::to_string(index),
                                      .data = core::Bytes(300, static_cast<std::uint8_t>(index))});
  }
  follower.receive(append);
  for (const core::raft::Outgoing& out : follower.flush()) {
    if (!out.message.success) {
      std::fprintf(stderr, "refused: %s\n", std::string(toString(out.message.kind)).c_str());
      return false;
    }
  }
  if (!snapshots) {
    std::printf("state %llu %s %zu %llu\n", static_cast<unsigned long long>(node.currentTerm),
                node.votedFor.c_str(), node.log.size(),
                static_cast<unsigned long long>(lastLogTerm(node)));
  } else {
    // Counted by the term, which outlives a kill, so that snapshots come
    // even when no life of the follower lasts three rounds.
    if (term % 3 == 0 && node.lastApplied > node.snapshot.index) {
      follower.takeSnapshot(node.lastApplied, core::Bytes(2000, static_cast<std::uint8_t>(term)));
    }
    std::printf("state %llu %s %llu %llu %llu\n", static_cast<unsigned long long>(node.currentTerm),
                node.votedFor.c_str(), static_cast<unsigned long long>(lastLogIndex(node)),
                static_cast<unsigned long long>(lastLogTerm(node)),
                static_cast<unsigned long long>(node.snapshot.index));
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool snapshots = argc == 3 && std::string(argv[2]) == "snapshots";
  if (argc != 2 && !snapshots) {
    std::fprintf(stderr, "usage: raft_crash_follower DIRECTORY [snapshots]\n");
    return 2;
  }
  DurableNode follower("n2", {"n1", "n3"}, core::raft::WalStorage::open(argv[1]));
  for (std::uint64_t round = 0; runRound(follower, round, snapshots); ++round) {
  }
  return 2;
}
