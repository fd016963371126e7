// Raft on in-process clusters: the cost of one committed entry and of one
// election round.
//
// "Replicated" means the whole exchange a driver of the nodes performs for a
// new command: appendLog on the leader, then for every follower the leader's
// appendEntries for it, the follower's handleAppendEntries and the leader's
// handleAppendReply with the reply (the reply that completes a majority
// commits the entry). The leader is steady and every follower is up to date
// before each iteration, so every request carries exactly the one new entry
// and its leaderCommit lets the followers commit the previous one.
//
// The log grows by one entry per iteration. To keep the memory bounded the
// cluster is rebuilt, with the timer stopped, whenever the leader's log
// reaches log_entries; the figure is therefore the mean over logs of 0 to
// log_entries entries. Two window sizes show whether the cost depends on the
// length of the log.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bench/repeated.h"
#include "core/common/bytes.h"
#include "core/raft/raft.h"

namespace {

using core::raft::RaftCluster;
using core::raft::RaftNode;

// The members "n1" to "n<size>" in which n1 has won the election of term 1.
struct LedCluster {
  std::shared_ptr<RaftCluster> cluster;
  RaftNode* leader = nullptr;
  std::vector<RaftNode*> followers;  // followers[k] is leader->peers[k]
};

void holdElection(RaftCluster& cluster, RaftNode& candidate) {
  core::raft::becomeCandidate(candidate);
  const std::vector<core::raft::RaftMessage> requests = core::raft::requestVote(candidate);
  for (std::size_t k = 0; k < requests.size(); ++k) {
    core::raft::handleVoteReply(candidate, core::raft::handleRequestVote(
                                               *cluster.nodes.at(candidate.peers[k]), requests[k]));
  }
}

LedCluster ledCluster(int size) {
  LedCluster led{.cluster = core::raft::newRaftCluster(), .leader = nullptr, .followers = {}};
  for (int i = 1; i <= size; ++i) {
    core::raft::addNode(*led.cluster, "n" + std::to_string(i));
  }
  led.leader = led.cluster->nodes.at("n1").get();
  holdElection(*led.cluster, *led.leader);
  for (const std::string& peer : led.leader->peers) {
    led.followers.push_back(led.cluster->nodes.at(peer).get());
  }
  return led;
}

// One new command, replicated to every follower and committed.
void replicateOneCommand(const LedCluster& led, const core::Bytes& data) {
  RaftNode& leader = *led.leader;
  core::raft::appendLog(leader, "set x 1", data);
  for (std::size_t k = 0; k < led.followers.size(); ++k) {
    const std::string& peer = leader.peers[k];
    core::raft::handleAppendReply(leader, peer,
                                  core::raft::handleAppendEntries(
                                      *led.followers[k], core::raft::appendEntries(leader, peer)));
  }
}

// Per committed entry: one command ("set x 1" with a one-byte payload)
// appended on the leader, replicated to every follower and committed.
void BM_RaftReplicateAndCommitOneEntry(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const auto window = static_cast<std::size_t>(state.range(1));
  const core::Bytes data = core::bytesOf("1");
  LedCluster led = ledCluster(size);
  for ([[maybe_unused]] auto _ : state) {
    if (led.leader->log.size() == window) {
      state.PauseTiming();
      led = ledCluster(size);
      state.ResumeTiming();
    }
    replicateOneCommand(led, data);
  }
  if (!core::raft::isLeader(*led.leader) ||
      led.leader->commitIndex != core::raft::lastLogIndex(*led.leader)) {
    state.SkipWithError("the last entry was not committed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RaftReplicateAndCommitOneEntry)
    ->ArgNames({"nodes", "log_entries"})
    ->ArgsProduct({{3, 5}, {1024, 65536}})
    ->Apply(bench::repeated);

// One full election round: n1 stands in the next term, every peer handles
// its vote request, and n1 counts every reply and becomes leader.
void BM_RaftElectionRound(benchmark::State& state) {
  LedCluster led = ledCluster(static_cast<int>(state.range(0)));
  for ([[maybe_unused]] auto _ : state) {
    holdElection(*led.cluster, *led.leader);
  }
  if (!core::raft::isLeader(*led.leader)) {
    state.SkipWithError("the candidate did not win");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RaftElectionRound)->ArgName("nodes")->Arg(3)->Arg(5)->Apply(bench::repeated);

}  // namespace

BENCHMARK_MAIN();
