#include "core/raft/replication.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "core/raft/repair.h"
#include "core/raft/snapshot.h"

namespace core::raft {
namespace {

// The highest index that a majority of the cluster stores: the value at
// position (n - 1) div 2 of the ascending leader-plus-peers values, which at
// least n div 2 + 1 of them reach. It runs on every successful append reply,
// so a cluster of up to kInlineMembers members selects on the stack instead
// of sorting an allocated copy.
LogIndex majorityIndex(const RaftNode& leader) {
  constexpr std::size_t kInlineMembers = 16;
  const std::size_t count = leader.matchIndex.size() + 1;
  std::array<LogIndex, kInlineMembers> inlineValues{};
  std::vector<LogIndex> manyValues;
  if (count > kInlineMembers) {
    manyValues.resize(count);
  }
  const std::span<LogIndex> values = count > kInlineMembers
                                         ? std::span<LogIndex>(manyValues)
                                         : std::span<LogIndex>(inlineValues.data(), count);
  std::size_t next = 0;
  values[next++] = lastLogIndex(leader);
  for (const auto& [peer, match] : leader.matchIndex) {
    values[next++] = match;
  }
  const auto majority = values.begin() + static_cast<std::ptrdiff_t>((count - 1) / 2);
  std::ranges::nth_element(values, majority);
  return *majority;
}

// An entry of an earlier term is never committed by counting replicas: a
// later leader may still overwrite it. It is committed only together with a
// later entry of the leader's own term.
void commitByMajority(RaftNode& leader) {
  const LogIndex majority = majorityIndex(leader);
  const LogEntry* entry = entryAt(leader, majority);
  if (majority > leader.commitIndex && lastLogIndex(leader) >= majority && entry != nullptr &&
      entry->term == leader.currentTerm) {
    leader.commitIndex = majority;
    applyCommitted(leader);
  }
}

// The index of the first entry of the run of entries of one term that
// ends at position in the follower's log (not below the log's start).
LogIndex firstIndexOfTerm(const RaftNode& node, LogIndex position) {
  const Term term = node.log[position].term;
  while (position > 0 && node.log[position - 1].term == term) {
    --position;
  }
  return node.snapshot.index + position + 1;
}

// A refused append reply, with the conflict hint when the node gives hints.
RaftMessage refusal(const RaftNode& node, RaftMessage reply, Term conflictTerm,
                    LogIndex conflictIndex) {
  if (node.conflictHints) {
    reply.conflictTerm = conflictTerm;
    reply.conflictIndex = conflictIndex;
  }
  return reply;
}

// Where a leader resumes after a refusal that carries a hint: just past its
// own last entry of the follower's conflicting term when it holds that
// term, so the whole run of the follower's term is skipped in one round
// trip, else at the follower's first index of that term (or past the end
// of a follower's shorter log). Terms rise along a log, so the leader's
// last entry of a term is found by bisection.
LogIndex hintedNextIndex(const RaftNode& leader, const RaftMessage& reply) {
  if (reply.conflictTerm != 0) {
    const auto after = std::ranges::partition_point(
        leader.log, [&](const LogEntry& entry) { return entry.term <= reply.conflictTerm; });
    if (after != leader.log.begin() && std::prev(after)->term == reply.conflictTerm) {
      return leader.snapshot.index + static_cast<LogIndex>(after - leader.log.begin()) + 1;
    }
  }
  return reply.conflictIndex;
}

// The append request for a peer whose next entry is start, which the log
// holds or follows on from. Its own function, so that both of
// appendEntries' requests are built in place of the result.
RaftMessage requestFrom(const RaftNode& node, LogIndex start) {
  const LogIndex base = node.snapshot.index;
  RaftMessage request{.kind = mkAppendEntries,
                      .term = node.currentTerm,
                      .senderId = node.id,
                      .prevLogIndex = start - 1,
                      .leaderCommit = node.commitIndex};
  if (request.prevLogIndex > 0) {
    request.prevLogTerm = termAt(node, request.prevLogIndex).value_or(0);
  }
  if (start != 0 && start - base - 1 < node.log.size()) {
    request.entries.assign(node.log.begin() + static_cast<std::ptrdiff_t>(start - base - 1),
                           node.log.end());
  }
  return request;
}

// A carried entry as the log stores it: a copy from a request the caller
// keeps, the entry itself from one the caller handed over.
const LogEntry& carried(const LogEntry& entry) { return entry; }
LogEntry&& carried(LogEntry& entry) { return std::move(entry); }

// The follower's side of an exchange. Request is RaftMessage when the caller
// hands the request over, so its entries are moved into the log, and const
// RaftMessage when the caller keeps it, so they are copied.
template <typename Request>
RaftMessage followLeader(RaftNode& node, Request& request) {
  // A reply carries the term the follower holds once the request is handled,
  // so a leader can tell a reply to its own term's request from a stale one;
  // the term at arrival would make a current reply look stale.
  const auto reply = [&node](bool success, LogIndex matchIndex) {
    return RaftMessage{.kind = mkAppendReply,
                       .term = node.currentTerm,
                       .senderId = node.id,
                       .success = success,
                       .matchIndex = matchIndex};
  };
  if (request.term < node.currentTerm) {
    return reply(false, 0);
  }
  if (request.term > node.currentTerm) {
    becomeFollower(node, request.term);
  } else {
    // A vote lasts for its whole term: clearing votedFor here would let this
    // node vote for a second candidate of the same term, which could then
    // win beside the leader it already follows.
    node.state = rsFollower;
    if (!node.votesReceived.empty()) {  // clearing an empty set still wipes its buckets
      node.votesReceived.clear();
    }
  }
  node.leaderId = request.senderId;
  // Entries up to the snapshot's index are committed here, so they match
  // any current leader's: only the log after it is checked and repaired.
  const LogIndex base = node.snapshot.index;
  if (request.prevLogIndex > base) {
    const LogIndex position = request.prevLogIndex - base - 1;
    if (node.log.size() <= position) {
      return refusal(node, reply(false, 0), 0, lastLogIndex(node) + 1);
    }
    if (node.log[position].term != request.prevLogTerm) {
      const Term conflict = node.log[position].term;
      const LogIndex first = firstIndexOfTerm(node, position);
      node.log.resize(position);
      return refusal(node, reply(false, 0), conflict, first);
    }
  }
  // Room for every carried entry at once: a follower far behind receives
  // them in one request, and growing by doubling would move them all
  // again and again. Geometric, so that many small requests stay amortised.
  if (const std::size_t wanted = node.log.size() + request.entries.size();
      wanted > node.log.capacity()) {
    node.log.reserve(std::max(wanted, 2 * node.log.capacity()));
  }
  for (auto& entry : request.entries) {
    if (base > 0 && entry.index <= base) {
      continue;
    }
    const LogIndex position = entry.index - base - 1;
    if (position < node.log.size()) {
      if (node.log[position].term != entry.term) {
        node.log.resize(position);
        node.log.push_back(carried(entry));
      }
    } else {
      node.log.push_back(carried(entry));
    }
  }
  if (request.leaderCommit > node.commitIndex) {
    node.commitIndex = std::min(request.leaderCommit, lastLogIndex(node));
    applyCommitted(node);
  }
  // The follower is known to share the leader's log only up to the last
  // carried entry; entries of an older leader may follow it here, and
  // counting them would let the leader commit what no majority stores.
  return reply(true, request.prevLogIndex + request.entries.size());
}

}  // namespace

RaftMessage appendEntries(const RaftNode& node, const NodeId& peer) {
  const auto next = node.nextIndex.find(peer);
  const LogIndex start = next != node.nextIndex.end() ? next->second : lastLogIndex(node) + 1;
  if (node.snapshot.index > 0 && start <= node.snapshot.index) {
    return installSnapshot(node, peer);
  }
  return requestFrom(node, start);
}

RaftMessage handleAppendEntries(RaftNode& node, const RaftMessage& request) {
  if (request.kind == mkInstallSnapshot) {
    return handleInstallSnapshot(node, request);
  }
  RaftMessage reply = followLeader(node, request);
  noteRepairProgress(node, reply);
  return reply;
}

RaftMessage handleAppendEntries(RaftNode& node, RaftMessage&& request) {
  if (request.kind == mkInstallSnapshot) {
    return handleInstallSnapshot(node, std::move(request));
  }
  RaftMessage reply = followLeader(node, request);
  noteRepairProgress(node, reply);
  return reply;
}

void handleAppendReply(RaftNode& node, const NodeId& peer, const RaftMessage& reply) {
  if (reply.kind == mkInstallSnapshotReply) {
    handleInstallSnapshotReply(node, peer, reply);
    return;
  }
  if (reply.term > node.currentTerm) {
    becomeFollower(node, reply.term);
    return;
  }
  // A reply of a lower term answers a request of an earlier leadership,
  // whose log may differ from this one; its progress proves nothing now.
  if (reply.term < node.currentTerm || node.state != rsLeader) {
    return;
  }
  if (reply.success) {
    node.matchIndex.insert_or_assign(peer, reply.matchIndex);
    node.nextIndex.insert_or_assign(peer, reply.matchIndex + 1);
    commitByMajority(node);
  } else {
    LogIndex& next = node.nextIndex.at(peer);
    if (reply.conflictIndex != 0 && next > 1) {
      // Never forward past the request that was refused, never below 1.
      next = std::clamp(hintedNextIndex(node, reply), LogIndex{1}, next - 1);
    } else if (next > 1) {
      --next;
    }
  }
}

void applyCommitted(RaftNode& node) {
  while (node.lastApplied < node.commitIndex) {
    const LogEntry* held = entryAt(node, node.lastApplied + 1);
    if (held != nullptr && node.applyCallback) {
      // A copy, because the callback may change the log it is handed.
      const LogEntry entry = *held;
      node.applyCallback(entry.command, entry.data);
    }
    ++node.lastApplied;
  }
}

}  // namespace core::raft
