#include "core/raft/replication.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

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
  if (majority > leader.commitIndex && lastLogIndex(leader) >= majority &&
      majority - 1 < leader.log.size() && leader.log[majority - 1].term == leader.currentTerm) {
    leader.commitIndex = majority;
    applyCommitted(leader);
  }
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
  if (request.prevLogIndex > 0) {
    if (node.log.size() < request.prevLogIndex) {
      return reply(false, 0);
    }
    if (node.log[request.prevLogIndex - 1].term != request.prevLogTerm) {
      node.log.resize(request.prevLogIndex - 1);
      return reply(false, 0);
    }
  }
  for (auto& entry : request.entries) {
    const LogIndex position = entry.index - 1;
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
  RaftMessage request{.kind = mkAppendEntries,
                      .term = node.currentTerm,
                      .senderId = node.id,
                      .prevLogIndex = start - 1,
                      .leaderCommit = node.commitIndex};
  if (request.prevLogIndex > 0 && request.prevLogIndex <= node.log.size()) {
    request.prevLogTerm = node.log[request.prevLogIndex - 1].term;
  }
  if (start != 0 && start - 1 < node.log.size()) {
    request.entries.assign(node.log.begin() + static_cast<std::ptrdiff_t>(start - 1),
                           node.log.end());
  }
  return request;
}

RaftMessage handleAppendEntries(RaftNode& node, const RaftMessage& request) {
  return followLeader(node, request);
}

RaftMessage handleAppendEntries(RaftNode& node, RaftMessage&& request) {
  return followLeader(node, request);
}

void handleAppendReply(RaftNode& node, const NodeId& peer, const RaftMessage& reply) {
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
    if (next > 1) {
      --next;
    }
  }
}

void applyCommitted(RaftNode& node) {
  while (node.lastApplied < node.commitIndex) {
    const LogIndex position = node.lastApplied;
    if (position < node.log.size() && node.applyCallback) {
      // A copy, because the callback may change the log it is handed.
      const LogEntry entry = node.log[position];
      node.applyCallback(entry.command, entry.data);
    }
    ++node.lastApplied;
  }
}

}  // namespace core::raft
