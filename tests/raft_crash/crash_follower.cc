// A durable follower that a test kills: it opens the member n2 from a
// directory and, round after round until it is killed, is asked for its
// vote by a candidate of the next term and handed that leader's append
// request (three entries after its log, and every fourth round a request
// that replaces its last two entries), then flushes once. After each flush
// it prints what it then holds as durable, the state a crash must not lose:
//   state TERM VOTE LENGTH LASTTERM
//
// Usage: raft_crash_follower DIRECTORY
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
bool runRound(DurableNode& follower, std::uint64_t round) {
  const core::raft::RaftNode& node = follower.node();
  const core::raft::Term term = node.currentTerm + 1;
  const std::string leader = leaderOf(term);
  follower.receive(RaftMessage{.kind = core::raft::mkRequestVote,
                               .term = term,
                               .senderId = leader,
                               .lastLogIndex = lastLogIndex(node),
                               .lastLogTerm = lastLogTerm(node)});
  const bool replace = round % 4 == 3 && node.log.size() >= 2;
  const core::raft::LogIndex prev = replace ? node.log.size() - 2 : node.log.size();
  RaftMessage append{.kind = core::raft::mkAppendEntries,
                     .term = term,
                     .senderId = leader,
                     .prevLogIndex = prev,
                     .prevLogTerm = prev == 0 ? 0 : node.log[prev - 1].term};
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
  std::printf("state %llu %s %zu %llu\n", static_cast<unsigned long long>(node.currentTerm),
              node.votedFor.c_str(), node.log.size(),
              static_cast<unsigned long long>(lastLogTerm(node)));
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: raft_crash_follower DIRECTORY\n");
    return 2;
  }
  DurableNode follower("n2", {"n1", "n3"}, core::raft::WalStorage::open(argv[1]));
  for (std::uint64_t round = 0; runRound(follower, round); ++round) {
  }
  return 2;
}
