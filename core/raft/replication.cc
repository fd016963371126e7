#include "core/raft/replication.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <type_traits>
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

// The next index to send to peer: its nextIndex, or lastLogIndex + 1
// without one.
LogIndex nextIndexFor(const RaftNode& node, const NodeId& peer) {
  const auto next = node.nextIndex.find(peer);
  return next != node.nextIndex.end() ? next->second : lastLogIndex(node) + 1;
}

// The entries of the append request for a peer whose next entry is start:
// the log from start to its end, or none when start lies past it.
std::span<const LogEntry> entriesFrom(const RaftNode& node, LogIndex start) {
  const LogIndex base = node.snapshot.index;
  if (start != 0 && start - base - 1 < node.log.size()) {
    return std::span<const LogEntry>(node.log).subspan(start - base - 1);
  }
  return {};
}

// The append request for a peer whose next entry is start, which the log
// holds or follows on from, without its entries.
RaftMessage requestHeader(const RaftNode& node, LogIndex start) {
  RaftMessage request{.kind = mkAppendEntries,
                      .term = node.currentTerm,
                      .senderId = node.id,
                      .prevLogIndex = start - 1,
                      .leaderCommit = node.commitIndex};
  if (request.prevLogIndex > 0) {
    request.prevLogTerm = termAt(node, request.prevLogIndex).value_or(0);
  }
  return request;
}

// The whole append request. Its own function, so that both of
// appendEntries' requests are built in place of the result.
RaftMessage requestFrom(const RaftNode& node, LogIndex start) {
  RaftMessage request = requestHeader(node, start);
  const std::span<const LogEntry> entries = entriesFrom(node, start);
  request.entries.assign(entries.begin(), entries.end());
  return request;
}

// The end of the run of entries from first whose indexes rise: each of them
// lands past the end of a log that the first one extends, so the run is
// appended as a whole.
template <typename Iterator>
Iterator endOfRisingRun(Iterator first, Iterator last) {
  const Iterator fall = std::adjacent_find(
      first, last,
      [](const LogEntry& before, const LogEntry& after) { return after.index <= before.index; });
  return fall == last ? last : std::next(fall);
}

// Appends carried entries to the log in one contiguous copy: copied from a
// request the caller keeps or from the leader's log, moved from a request
// the caller handed over.
template <typename Iterator>
void appendCarried(std::vector<LogEntry>& log, Iterator first, Iterator last) {
  if constexpr (std::is_const_v<std::remove_reference_t<std::iter_reference_t<Iterator>>>) {
    log.insert(log.end(), first, last);
  } else {
    log.insert(log.end(), std::make_move_iterator(first), std::make_move_iterator(last));
  }
}

// The follower's side of an exchange: the request's term, sender, previous
// entry and commit, and the entries it carries. Entries is the request's
// own vector when the caller hands the request over, so they are moved into
// the log; a const vector when the caller keeps it, or a span of the
// leader's log when the leader is at hand, so they are copied.
template <typename Entries>
RaftMessage followLeader(RaftNode& node, const RaftMessage& request, Entries& entries) {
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
  if (const std::size_t wanted = node.log.size() + entries.size(); wanted > node.log.capacity()) {
    node.log.reserve(std::max(wanted, 2 * node.log.capacity()));
  }
  // An entry the log holds with the same term is kept; one of another term
  // cuts the log there. The entry then goes to the end, with the run of
  // entries after it.
  for (auto next = std::ranges::begin(entries); next != std::ranges::end(entries);) {
    if (base > 0 && next->index <= base) {
      ++next;
      continue;
    }
    const LogIndex position = next->index - base - 1;
    if (position < node.log.size()) {
      if (node.log[position].term == next->term) {
        ++next;
        continue;
      }
      node.log.resize(position);
    }
    const auto runEnd = endOfRisingRun(next, std::ranges::end(entries));
    appendCarried(node.log, next, runEnd);
    next = runEnd;
  }
  if (request.leaderCommit > node.commitIndex) {
    node.commitIndex = std::min(request.leaderCommit, lastLogIndex(node));
    applyCommitted(node);
  }
  // The follower is known to share the leader's log only up to the last
  // carried entry; entries of an older leader may follow it here, and
  // counting them would let the leader commit what no majority stores.
  RaftMessage accepted = reply(true, request.prevLogIndex + entries.size());
  noteRepairProgress(node, accepted);
  return accepted;
}

}  // namespace

RaftMessage appendEntries(const RaftNode& node, const NodeId& peer) {
  const LogIndex start = nextIndexFor(node, peer);
  if (node.snapshot.index > 0 && start <= node.snapshot.index) {
    return installSnapshot(node, peer);
  }
  return requestFrom(node, start);
}

RaftMessage handleAppendEntries(RaftNode& node, const RaftMessage& request) {
  if (request.kind == mkInstallSnapshot) {
    return handleInstallSnapshot(node, request);
  }
  return followLeader(node, request, request.entries);
}

RaftMessage handleAppendEntries(RaftNode& node, RaftMessage&& request) {
  if (request.kind == mkInstallSnapshot) {
    return handleInstallSnapshot(node, std::move(request));
  }
  return followLeader(node, request, request.entries);
}

RaftMessage handleAppendEntriesFrom(RaftNode& follower, const RaftNode& leader) {
  // The follower's log is not to be read while it is written.
  if (&follower == &leader) {
    return handleAppendEntries(follower, appendEntries(leader, follower.id));
  }
  const LogIndex start = nextIndexFor(leader, follower.id);
  if (leader.snapshot.index > 0 && start <= leader.snapshot.index) {
    return handleInstallSnapshot(follower, installSnapshot(leader, follower.id));
  }
  std::span<const LogEntry> entries = entriesFrom(leader, start);
  return followLeader(follower, requestHeader(leader, start), entries);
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
