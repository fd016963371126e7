// Raft on in-process clusters: the cost of one committed entry and of one
// election round; memory over a long run with snapshots; catching up a far
// behind follower; installing a snapshot.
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
//
// The Driven and Durable rows run the same exchange through DurableNode, as
// a driver that batches does: every member flushes (one sync) once per
// exchange, on storages in memory (Driven) or on WalStorage in directories
// (Durable).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/allocator_state.h"
#include "bench/manual_time.h"
#include "bench/repeated.h"
#include "bench/resident_memory.h"
#include "core/common/bytes.h"
#include "core/raft/raft.h"
#include "testsupport/temp_directory.h"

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

// A steady cluster of 3 over 20 million committed entries (8-byte
// payloads), every node handing its log a snapshot of its state machine (a
// count of applied entries) every 100,000 entries. Resident memory after 2
// and after 20 million entries: with compaction the log holds at most one
// interval's entries, so the two stay close.
void BM_RaftSteadySoak(benchmark::State& state) {
  constexpr std::uint64_t kEntries = 20'000'000;
  constexpr std::uint64_t kSnapshotEvery = 100'000;
  const core::Bytes data(8, 0x2a);
  for ([[maybe_unused]] auto _ : state) {
    LedCluster led = ledCluster(3);
    std::vector<RaftNode*> nodes = led.followers;
    nodes.push_back(led.leader);
    std::vector<std::uint64_t> applied(nodes.size(), 0);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      nodes[k]->applyCallback = [&applied, k](const std::string&, const core::Bytes&) {
        ++applied[k];
      };
    }
    for (std::uint64_t entry = 1; entry <= kEntries; ++entry) {
      replicateOneCommand(led, data);
      if (entry % kSnapshotEvery == 0) {
        for (std::size_t k = 0; k < nodes.size(); ++k) {
          const auto* count = reinterpret_cast<const std::uint8_t*>(&applied[k]);
          core::raft::takeSnapshot(*nodes[k], nodes[k]->lastApplied,
                                   core::Bytes(count, count + sizeof(applied[k])));
        }
      }
      if (entry == 2'000'000) {
        state.counters["rssAt2M"] = bench::residentBytes();
      }
    }
    state.counters["rssAt20M"] = bench::residentBytes();
    if (led.leader->commitIndex != kEntries || led.leader->log.size() > kSnapshotEvery) {
      state.SkipWithError("the log was not committed or not compacted");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEntries));
}
BENCHMARK(BM_RaftSteadySoak)->Iterations(1)->Unit(benchmark::kSecond);

// A follower that missed N entries over two terms (half of term 2, half of
// term 3) catches up from a leader of term 3: refused appends, each with
// its conflict hint, then one append of everything it missed. Time per
// missed entry, the round trips it took, and the page faults of the timed
// part (minor faults: memory the process takes from the kernel).
//
// Only the exchanges are timed, by hand, so the cluster's set-up and
// teardown cost nothing at either size. The exchanges start with the
// allocator holding no free memory that a previous round left behind
// (malloc_trim), so both sizes pay alike for the memory the follower's log
// grows into: a million entries (72 MB) always come from pages new to the
// process, since the allocator hands out so large a block straight from
// the kernel and returns it on free, and without the trim a thousand
// would instead reuse the pages of the round before.
enum class Memory : std::uint8_t { released, asLeft };

template <typename Exchange>
void catchUpFollower(benchmark::State& state, Memory memory, Exchange exchange) {
  const auto missed = static_cast<std::uint64_t>(state.range(0));
  std::int64_t trips = 0;
  std::int64_t faults = 0;
  for ([[maybe_unused]] auto _ : state) {
    LedCluster led = ledCluster(3);
    RaftNode& leader = *led.leader;
    RaftNode& follower = *led.followers[0];
    const std::string peer = leader.peers[0];
    leader.currentTerm = 3;
    follower.currentTerm = 1;
    follower.conflictHints = true;
    follower.log.push_back(core::raft::LogEntry{1, 1, "set x 1", {}});
    leader.log = follower.log;
    leader.log.reserve(missed + 1);
    for (std::uint64_t k = 0; k < missed; ++k) {
      leader.log.push_back(core::raft::LogEntry{k < missed / 2 ? 2U : 3U, k + 2, "set x 1", {}});
    }
    core::raft::becomeLeader(leader);
    if (memory == Memory::released) {
      bench::releaseFreeMemory();
    }
    const long faultsBefore = bench::minorFaults();
    bench::timeOne(state, [&] {
      // Bounded: walking back by one entry, missed + 1 exchanges catch it up.
      for (std::uint64_t exchanges = 0;
           leader.matchIndex.at(peer) != core::raft::lastLogIndex(leader) && exchanges <= missed;
           ++exchanges) {
        core::raft::handleAppendReply(leader, peer, exchange(leader, follower));
        ++trips;
      }
    });
    faults += bench::minorFaults() - faultsBefore;
    if (core::raft::lastLogIndex(follower) != missed + 1) {
      state.SkipWithError("the follower did not catch up");
    }
  }
  state.counters["roundTrips"] =
      benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kAvgIterations);
  state.counters["pageFaults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(missed));
}

// The follower reads the carried entries from the leader's log.
void BM_RaftCatchUpFollower(benchmark::State& state) {
  catchUpFollower(state, Memory::released, [](const RaftNode& leader, RaftNode& follower) {
    return core::raft::handleAppendEntriesFrom(follower, leader);
  });
}
// Repeated: a run at N = 1,000 lasts tens of microseconds, so one run is
// noisy.
BENCHMARK(BM_RaftCatchUpFollower)
    ->Arg(1000)
    ->Arg(1'000'000)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The same through requests, as between processes: each append request
// holds a copy of the entries it carries, which the follower moves into its
// log.
void BM_RaftCatchUpFollowerThroughRequests(benchmark::State& state) {
  catchUpFollower(state, Memory::released, [](const RaftNode& leader, RaftNode& follower) {
    return core::raft::handleAppendEntries(follower,
                                           core::raft::appendEntries(leader, follower.id));
  });
}
BENCHMARK(BM_RaftCatchUpFollowerThroughRequests)
    ->Arg(1000)
    ->Arg(1'000'000)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// BM_RaftCatchUpFollower with the allocator's memory as the previous round
// left it: at N = 1,000 the follower's log reuses pages the process already
// holds, at N = 1,000,000 it still takes new ones (the allocator does not
// keep a block so large), so the two sizes pay differently for memory.
void BM_RaftCatchUpFollowerInWarmMemory(benchmark::State& state) {
  catchUpFollower(state, Memory::asLeft, [](const RaftNode& leader, RaftNode& follower) {
    return core::raft::handleAppendEntriesFrom(follower, leader);
  });
}
BENCHMARK(BM_RaftCatchUpFollowerInWarmMemory)
    ->Arg(1000)
    ->Arg(1'000'000)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A snapshot of MB mebibytes reaches a follower that holds nothing: install
// requests of the default chunk size, each handled and answered, until the
// follower has installed it.
void BM_RaftInstallSnapshot(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  LedCluster led = ledCluster(3);
  RaftNode& leader = *led.leader;
  const std::string peer = leader.peers[0];
  replicateOneCommand(led, core::bytesOf("1"));
  core::Bytes image(bytes);
  for (std::size_t k = 0; k < bytes; ++k) {
    image[k] = static_cast<std::uint8_t>(k * 131);
  }
  if (!core::raft::takeSnapshot(leader, 1, std::move(image))) {
    state.SkipWithError("no snapshot taken");
    return;
  }
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    auto follower = core::raft::newRaftNode(peer, {leader.id});
    leader.nextIndex[peer] = 1;
    state.ResumeTiming();
    while (follower->snapshot.index == 0) {
      core::raft::handleAppendReply(
          leader, peer,
          core::raft::handleAppendEntries(*follower, core::raft::appendEntries(leader, peer)));
    }
    state.PauseTiming();
    follower.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RaftInstallSnapshot)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

// The floor of an install: the same bytes copied once into a new buffer.
void BM_CopySnapshotFloor(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  core::Bytes image(bytes);
  for (std::size_t k = 0; k < bytes; ++k) {
    image[k] = static_cast<std::uint8_t>(k * 131);
  }
  for ([[maybe_unused]] auto _ : state) {
    core::Bytes copy(image);
    benchmark::DoNotOptimize(copy.data());
    state.PauseTiming();
    copy = core::Bytes{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CopySnapshotFloor)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
// Three members driven by DurableNode, each on a storage of its own, in
// which n1 has won the election of term 1.
using StorageMaker = std::function<std::unique_ptr<core::raft::RaftStorage>(const std::string& id)>;

struct DurableCluster {
  std::vector<std::unique_ptr<core::raft::DurableNode>> members;  // n1, n2, n3

  core::raft::DurableNode& member(const std::string& id) {
    return *members.at(static_cast<std::size_t>(id[1] - '1'));
  }
  // Flushes the member (one sync) and hands its messages over.
  void flushFrom(core::raft::DurableNode& from) {
    for (const core::raft::Outgoing& out : from.flush()) {
      member(out.to).receive(out.message);
    }
  }
};

DurableCluster durableCluster(const StorageMaker& makeStorage) {
  const std::vector<std::string> ids{"n1", "n2", "n3"};
  DurableCluster cluster;
  for (const std::string& id : ids) {
    std::vector<std::string> peers;
    for (const std::string& other : ids) {
      if (other != id) {
        peers.push_back(other);
      }
    }
    cluster.members.push_back(
        std::make_unique<core::raft::DurableNode>(id, peers, makeStorage(id)));
  }
  core::raft::DurableNode& leader = *cluster.members[0];
  leader.campaign();
  cluster.flushFrom(leader);
  for (std::size_t k = 1; k < cluster.members.size(); ++k) {
    cluster.flushFrom(*cluster.members[k]);
  }
  return cluster;
}

// One new command, as a driver that batches does it: the leader appends and
// sends (one sync), each follower accepts and replies (one sync each), the
// leader counts the replies and commits. Three syncs per entry; the
// leader's next flush also hands the entry to the application.
void replicateOneCommandDurably(DurableCluster& cluster, const core::Bytes& data) {
  core::raft::DurableNode& leader = *cluster.members[0];
  leader.propose("set x 1", data);
  leader.replicateToAll();
  cluster.flushFrom(leader);
  for (std::size_t k = 1; k < cluster.members.size(); ++k) {
    cluster.flushFrom(*cluster.members[k]);
  }
}

void replicateDurably(benchmark::State& state, const StorageMaker& makeStorage,
                      const std::function<void()>& clear, std::size_t window) {
  const core::Bytes data = core::bytesOf("1");
  auto cluster = std::make_unique<DurableCluster>(durableCluster(makeStorage));
  for ([[maybe_unused]] auto _ : state) {
    if (cluster->members[0]->node().log.size() == window) {
      state.PauseTiming();
      cluster.reset();
      clear();
      cluster = std::make_unique<DurableCluster>(durableCluster(makeStorage));
      state.ResumeTiming();
    }
    replicateOneCommandDurably(*cluster, data);
  }
  const core::raft::RaftNode& leader = cluster->members[0]->node();
  if (!core::raft::isLeader(leader) || leader.commitIndex != core::raft::lastLogIndex(leader)) {
    state.SkipWithError("the last entry was not committed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The driver on storages in memory: what saving, batching and flushing cost
// without a disk (compare BM_RaftReplicateAndCommitOneEntry/3/1024).
void BM_RaftReplicateAndCommitOneEntryDriven(benchmark::State& state) {
  replicateDurably(
      state, [](const std::string&) { return std::make_unique<core::raft::MemoryStorage>(); },
      [] {}, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_RaftReplicateAndCommitOneEntryDriven)
    ->ArgName("log_entries")
    ->Arg(1024)
    ->Apply(bench::repeated);

// A fresh directory for the members' logs, removed with everything in it.
// Per committed entry as BM_RaftReplicateAndCommitOneEntry/3, with each
// member on WalStorage in a directory of its own: three fdatasyncs per
// entry, one per member per exchange. shm:0 puts the directories in the
// current directory (the work directory's file system when run by `make
// bench`), shm:1 in /dev/shm (tmpfs: the cost of everything but the disk).
void BM_RaftReplicateAndCommitOneEntryDurable(benchmark::State& state) {
  const testsupport::TempDirectory scratch("raft-bench", state.range(0) == 1 ? "/dev/shm" : ".");
  int generation = 0;
  const auto directoryOf = [&](const std::string& id) {
    return scratch.path() + "/" + std::to_string(generation) + "-" + id;
  };
  replicateDurably(
      state,
      [&](const std::string& id) -> std::unique_ptr<core::raft::RaftStorage> {
        return core::raft::WalStorage::open(directoryOf(id));
      },
      [&] {
        for (const char* id : {"n1", "n2", "n3"}) {
          std::filesystem::remove_all(directoryOf(id));
        }
        ++generation;
      },
      1024);
}
BENCHMARK(BM_RaftReplicateAndCommitOneEntryDurable)
    ->ArgName("shm")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Apply(bench::repeated);

}  // namespace

BENCHMARK_MAIN();
