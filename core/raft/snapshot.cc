#include "core/raft/snapshot.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/raft/repair.h"
#include "core/raft/replication.h"

namespace core::raft {
namespace {

// Drops the log's entries up to index, which the log holds.
void dropPrefix(RaftNode& node, LogIndex index) {
  const auto kept = static_cast<std::ptrdiff_t>(index - node.snapshot.index);
  node.log.erase(node.log.begin(), node.log.begin() + kept);
}

// The follower's side of one chunk. Request is RaftMessage when the caller
// hands the request over, so a chunk that starts the snapshot is moved.
template <typename Request>
RaftMessage receiveChunk(RaftNode& node, Request& request) {
  RaftMessage reply{.kind = mkInstallSnapshotReply,
                    .term = node.currentTerm,
                    .senderId = node.id,
                    .snapshotIndex = request.snapshotIndex};
  if (request.term < node.currentTerm) {
    return reply;
  }
  // As for an append of this term: a higher term clears the vote, an equal
  // one keeps it for the rest of the term.
  if (request.term > node.currentTerm) {
    becomeFollower(node, request.term);
  } else {
    node.state = rsFollower;
    if (!node.votesReceived.empty()) {
      node.votesReceived.clear();
    }
  }
  node.leaderId = request.senderId;
  reply.term = node.currentTerm;
  if (request.snapshotIndex <= node.commitIndex) {
    reply.success = true;
    reply.matchIndex = request.snapshotIndex;
    return reply;
  }
  RaftSnapshot& incoming = node.incomingSnapshot;
  if (request.offset == 0) {
    incoming.index = request.snapshotIndex;
    incoming.term = request.snapshotTerm;
    if (!std::is_const_v<Request> && request.done) {
      incoming.data = std::move(request.data);
    } else {
      // One allocation for the whole snapshot, not one per doubling.
      incoming.data.clear();
      incoming.data.reserve(std::max<std::uint64_t>(request.totalSize, request.data.size()));
      incoming.data.assign(request.data.begin(), request.data.end());
    }
  } else if (incoming.index == request.snapshotIndex && incoming.term == request.snapshotTerm &&
             request.offset == incoming.data.size()) {
    incoming.data.insert(incoming.data.end(), request.data.begin(), request.data.end());
  } else {
    // Not the continuation of what arrived: the leader resumes where this
    // snapshot's bytes end here, or from its start.
    const bool same =
        incoming.index == request.snapshotIndex && incoming.term == request.snapshotTerm;
    reply.offset = same ? incoming.data.size() : 0;
    return reply;
  }
  if (!request.done) {
    reply.offset = incoming.data.size();
    return reply;
  }
  if (node.restoreCallback) {
    node.restoreCallback(incoming);
  }
  const std::optional<Term> held = termAt(node, incoming.index);
  if (held && *held == incoming.term && entryAt(node, incoming.index) != nullptr) {
    dropPrefix(node, incoming.index);
  } else {
    node.log.clear();
  }
  node.snapshot = std::exchange(incoming, RaftSnapshot{});
  node.commitIndex = node.snapshot.index;
  node.lastApplied = node.snapshot.index;
  reply.success = true;
  reply.matchIndex = node.snapshot.index;
  return reply;
}

}  // namespace

bool takeSnapshot(RaftNode& node, LogIndex index, core::Bytes data) {
  const LogEntry* entry = entryAt(node, index);
  if (index <= node.snapshot.index || index > node.lastApplied || entry == nullptr) {
    return false;
  }
  const Term term = entry->term;
  dropPrefix(node, index);
  node.snapshot = RaftSnapshot{.index = index, .term = term, .data = std::move(data)};
  // Offsets into the replaced snapshot mean nothing in the new one.
  node.snapshotOffset.clear();
  if (node.incomingSnapshot.index <= index) {
    node.incomingSnapshot = RaftSnapshot{};
  }
  return true;
}

RaftMessage installSnapshot(const RaftNode& node, const NodeId& peer) {
  const core::Bytes& bytes = node.snapshot.data;
  const auto sent = node.snapshotOffset.find(peer);
  std::uint64_t offset = sent != node.snapshotOffset.end() ? sent->second : 0;
  if (offset > bytes.size()) {
    offset = 0;
  }
  const std::size_t length = std::min<std::size_t>(std::max<std::size_t>(node.snapshotChunkSize, 1),
                                                   bytes.size() - offset);
  const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  return RaftMessage{.kind = mkInstallSnapshot,
                     .term = node.currentTerm,
                     .senderId = node.id,
                     .snapshotIndex = node.snapshot.index,
                     .snapshotTerm = node.snapshot.term,
                     .offset = offset,
                     .data = core::Bytes(first, first + static_cast<std::ptrdiff_t>(length)),
                     .done = offset + length == bytes.size(),
                     .totalSize = bytes.size()};
}

RaftMessage handleInstallSnapshot(RaftNode& node, const RaftMessage& request) {
  RaftMessage reply = receiveChunk(node, request);
  noteRepairProgress(node, reply);
  return reply;
}

RaftMessage handleInstallSnapshot(RaftNode& node, RaftMessage&& request) {
  RaftMessage reply = receiveChunk(node, request);
  noteRepairProgress(node, reply);
  return reply;
}

void handleInstallSnapshotReply(RaftNode& node, const NodeId& peer, const RaftMessage& reply) {
  if (reply.term > node.currentTerm) {
    becomeFollower(node, reply.term);
    return;
  }
  if (reply.term < node.currentTerm || node.state != rsLeader) {
    return;
  }
  if (reply.success) {
    node.snapshotOffset.erase(peer);
    // The follower holds every committed entry up to the snapshot's index,
    // the same as this leader's: progress as for an accepted append.
    handleAppendReply(node, peer,
                      RaftMessage{.kind = mkAppendReply,
                                  .term = reply.term,
                                  .senderId = reply.senderId,
                                  .success = true,
                                  .matchIndex = reply.matchIndex});
    return;
  }
  node.snapshotOffset.insert_or_assign(
      peer, reply.snapshotIndex == node.snapshot.index ? reply.offset : std::uint64_t{0});
}

}  // namespace core::raft
