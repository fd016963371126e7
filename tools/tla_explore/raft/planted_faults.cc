// The Raft faults the tests plant, each re-created around the real
// handlers: the three old rules that mends replaced, faults that only a
// deeper search, restarts or the progress check can show, the two
// snapshot rules broken, and a repair that only truncates.
#include "tools/tla_explore/planted_faults.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/wal/wal.h"
#include "tools/tla_explore/raft/raft_component.h"

namespace explore {
namespace {

using core::raft::NodeId;
using core::raft::RaftMessage;
using core::raft::RaftNode;
using raft::RaftBounds;
using raft::RaftRun;

enum RaftFault : std::uint8_t {
  // An append of the node's own term cleared its vote, so it could vote
  // again in that term.
  rfVoteClearedByAppend,
  // A granted vote counted whatever term it was given in.
  rfAnyTermVoteCounted,
  // An append reply carried the follower's term at arrival and its whole
  // log length as match, and the leader took replies of any lower term as
  // current.
  rfLengthAsMatch,
  // A leader committed an entry of an earlier term by counting the
  // replicas that store it.
  rfEarlierTermCommit,
  // A restarted node forgot whom it voted for in its term.
  rfVoteForgottenOnRestart,
  // A voter refused a candidate whose log was only as up to date as its
  // own, not more: in a cluster that starts empty nobody is ever elected.
  rfEqualLogRefused,
  // A node let what a step produced into the network before the step's
  // writes were synced, and synced them only at its next step: a crash in
  // between loses a vote or entries that others already counted.
  rfReplyBeforeSync,
  // Recovery took the first record whose checksum failed for the log's
  // end, and cut it there: damage in the middle of a log silently lost
  // what the node had synced and acknowledged.
  rfCutAtBadChecksum,
  // A follower installed every snapshot it was sent, also one at or below
  // its commit index, throwing its log away: entries committed after the
  // snapshot were lost.
  rfStaleSnapshotInstalled,
  // A node compacted its log up to its last entry, past what it applied and
  // what was committed, so its snapshot held entries a later leader could
  // still overwrite.
  rfCompactionPastCommit,
  // A node whose log was damaged in the middle came back with its term and
  // vote and the log up to the damage, and voted and stood as if that were
  // all it ever held: it could elect a leader that lacks entries it had
  // acknowledged towards a commit.
  rfRepairByTruncation,
};

// Cuts the segment file at offset and removes every later segment, as a
// recovery that ends the log at its first bad checksum would.
void cutAt(core::wal::MemoryFileLayer& files, const std::string& segment, std::uint64_t offset) {
  files.openFile(segment, core::wal::fmReadWrite)->truncate(offset);
  const std::string directory = core::wal::parentDirectory(segment);
  for (const std::string& name : files.listDirectory(directory)) {
    const std::string path = core::wal::joinPath(directory, name);
    if (path > segment) {
      files.remove(path);
    }
  }
}

class FaultyRaftRun : public RaftRun {
 public:
  FaultyRaftRun(const RaftBounds& bounds, RaftFault fault) : RaftRun(bounds), fault_(fault) {}

 protected:
  RaftMessage deliverRequestVote(RaftNode& voter, const RaftMessage& request) const override {
    const core::raft::Term termBefore = voter.currentTerm;
    const NodeId voteBefore = voter.votedFor;
    RaftMessage reply = RaftRun::deliverRequestVote(voter, request);
    if (fault_ == rfEqualLogRefused && reply.success && request.lastLogTerm == lastLogTerm(voter) &&
        request.lastLogIndex == lastLogIndex(voter)) {
      voter.votedFor = voter.currentTerm == termBefore ? voteBefore : NodeId{};
      reply.success = false;
    }
    return reply;
  }

  RaftMessage deliverAppendEntries(RaftNode& follower, const RaftMessage& request) const override {
    const core::raft::Term termAtArrival = follower.currentTerm;
    RaftMessage reply = RaftRun::deliverAppendEntries(follower, request);
    if (fault_ == rfVoteClearedByAppend && request.term == termAtArrival) {
      follower.votedFor.clear();
    }
    if (fault_ == rfLengthAsMatch) {
      reply.term = termAtArrival;
      if (reply.success) {
        reply.matchIndex = lastLogIndex(follower);
      }
    }
    return reply;
  }

  void deliverVoteReply(RaftNode& candidate, const RaftMessage& reply) const override {
    RaftMessage counted = reply;
    if (fault_ == rfAnyTermVoteCounted && reply.success && reply.term < candidate.currentTerm) {
      counted.term = candidate.currentTerm;
    }
    RaftRun::deliverVoteReply(candidate, counted);
  }

  void deliverAppendReply(RaftNode& leader, const NodeId& follower,
                          const RaftMessage& reply) const override {
    RaftMessage taken = reply;
    if (fault_ == rfLengthAsMatch && reply.term < leader.currentTerm) {
      taken.term = leader.currentTerm;
    }
    RaftRun::deliverAppendReply(leader, follower, taken);
    if (fault_ == rfEarlierTermCommit && isLeader(leader) && reply.success) {
      std::vector<core::raft::LogIndex> stored{lastLogIndex(leader)};
      for (const auto& [peer, match] : leader.matchIndex) {
        stored.push_back(match);
      }
      std::ranges::sort(stored, std::greater<>());
      const core::raft::LogIndex majority = stored[stored.size() / 2];
      if (majority > leader.commitIndex && majority <= leader.log.size()) {
        leader.commitIndex = majority;
        core::raft::applyCommitted(leader);
      }
    }
  }

  RaftMessage deliverInstallSnapshot(RaftNode& follower,
                                     const RaftMessage& request) const override {
    const bool stale = request.term >= follower.currentTerm &&
                       request.snapshotIndex <= follower.commitIndex && request.offset == 0 &&
                       request.done;
    RaftMessage reply = RaftRun::deliverInstallSnapshot(follower, request);
    if (fault_ == rfStaleSnapshotInstalled && stale) {
      follower.log.clear();
      follower.snapshot = core::raft::RaftSnapshot{
          .index = request.snapshotIndex, .term = request.snapshotTerm, .data = request.data};
      follower.commitIndex = follower.lastApplied = request.snapshotIndex;
      follower.restoreCallback(follower.snapshot);
    }
    return reply;
  }

  bool snapshot(RaftNode& node) const override {
    if (fault_ != rfCompactionPastCommit) {
      return RaftRun::snapshot(node);
    }
    const core::raft::LogIndex last = lastLogIndex(node);
    const core::raft::LogEntry* entry = core::raft::entryAt(node, last);
    if (entry == nullptr) {
      return false;
    }
    core::raft::RaftSnapshot compacted{
        .index = last, .term = entry->term, .data = core::bytesOf(raft::snapshotData(node, last))};
    node.log.clear();
    node.snapshot = std::move(compacted);
    return true;
  }

  void persist(std::size_t k) override {
    if (fault_ != rfReplyBeforeSync || !hasDisks()) {
      RaftRun::persist(k);
      return;
    }
    disk(k).sync();  // the writes of the node's previous step
    disk(k).save(node(k));
  }

  std::optional<core::raft::StoredState> reopenDamaged(std::size_t k) override {
    if (fault_ == rfRepairByTruncation) {
      std::optional<core::raft::StoredState> kept = RaftRun::reopenDamaged(k);
      if (kept) {
        kept->repairingUntil = 0;
      }
      return kept;
    }
    if (fault_ != rfCutAtBadChecksum) {
      return RaftRun::reopenDamaged(k);
    }
    raft::NodeDisk& damaged = disk(k);
    damaged.crashAndDamage();
    try {
      return damaged.open();
    } catch (const core::wal::WalError& error) {
      if (error.kind() != core::wal::wekCorruption) {
        throw;
      }
      cutAt(damaged.files(), error.file(), error.offset());
      return damaged.open();
    }
  }

  // A lagging disk is not part of the saved form, so the search replays
  // such runs from their steps instead.
  std::optional<std::string> save() const override {
    return fault_ == rfReplyBeforeSync ? std::nullopt : RaftRun::save();
  }

  RaftNode restarted(const RaftNode& crashed, const core::raft::StoredState& kept) const override {
    RaftNode fresh = RaftRun::restarted(crashed, kept);
    if (fault_ == rfVoteForgottenOnRestart) {
      fresh.votedFor.clear();
    }
    return fresh;
  }

 private:
  RaftFault fault_;
};

class FaultyRaft : public raft::RaftComponent {
 public:
  explicit FaultyRaft(RaftFault fault) : fault_(fault) {}

 protected:
  std::unique_ptr<RaftRun> makeRun(const RaftBounds& bounds) const override {
    return std::make_unique<FaultyRaftRun>(bounds, fault_);
  }

 private:
  RaftFault fault_;
};

PlantedFault planted(std::string_view name, std::string_view description, RaftFault fault) {
  return {"raft", name, description, [fault] { return std::make_unique<FaultyRaft>(fault); }};
}

}  // namespace

std::vector<PlantedFault> raftPlantedFaults() {
  return {
      planted("vote-cleared-by-append",
              "an append of the node's own term clears its vote, so it votes twice in a term",
              rfVoteClearedByAppend),
      planted("any-term-vote-counted", "a candidate counts granted votes of any term",
              rfAnyTermVoteCounted),
      planted("length-as-match",
              "an append reply reports the whole log length as match, in the term at arrival",
              rfLengthAsMatch),
      planted("earlier-term-commit",
              "a leader commits an entry of an earlier term by counting its replicas",
              rfEarlierTermCommit),
      planted("vote-forgotten-on-restart", "a restarted node forgets whom it voted for",
              rfVoteForgottenOnRestart),
      planted("equal-log-refused",
              "a voter refuses a candidate whose log is only as up to date as its own",
              rfEqualLogRefused),
      planted("reply-before-sync",
              "a node sends what a step produced before the step's writes are synced",
              rfReplyBeforeSync),
      planted("cut-at-bad-checksum",
              "recovery cuts the log at its first bad checksum, damage in the middle included",
              rfCutAtBadChecksum),
      planted("stale-snapshot-installed",
              "a follower installs a stale snapshot over newer entries, losing committed ones",
              rfStaleSnapshotInstalled),
      planted("compaction-past-commit",
              "a node compacts its log past its commit index, into entries a leader may overwrite",
              rfCompactionPastCommit),
      planted("repair-by-truncation",
              "a node repairing a damaged log votes and stands as if it held only what precedes "
              "the damage",
              rfRepairByTruncation),
  };
}

}  // namespace explore
