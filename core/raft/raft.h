// Raft consensus as a pure state machine: nodes, leader election, log
// replication with majority commit, and an in-process cluster.
//
// A RaftNode exchanges no bytes and runs no timers. Election and replication
// are pairs of operations: one node produces a RaftMessage, the caller hands
// it to another node's handler and hands the reply back. The caller decides
// when a node stands for election and when a leader sends.
//
//   auto cluster = newRaftCluster();
//   addNode(*cluster, "n1"); addNode(*cluster, "n2"); addNode(*cluster, "n3");
//   auto n1 = cluster->nodes.at("n1");           // core::KeyError if unknown
//   becomeCandidate(*n1);
//   for (std::size_t k = 0; auto& request : requestVote(*n1)) {
//     auto& voter = *cluster->nodes.at(n1->peers[k++]);
//     handleVoteReply(*n1, handleRequestVote(voter, request));
//   }
//   appendLog(*n1, "set x 1", core::bytesOf("1"));
//   auto& n2 = *cluster->nodes.at("n2");
//   handleAppendReply(*n1, "n2", handleAppendEntries(n2, appendEntries(*n1, "n2")));
//
// Thread safety: no internal locking. A node or cluster, and every message
// handed to its handlers, must be used by one thread at a time. Node
// construction (newRaftNode, addNode) reseeds and draws from one process-wide
// pseudo-random generator, so nodes must not be constructed on two threads at
// once. applyCallback runs on the caller's thread, inside the operation that
// committed the entry.
//
// Invariants, given that every message passes through the handlers:
// - At most one leader per term: a node grants one vote per term and keeps
//   it for the whole term, and a candidate counts only votes of its own term.
// - A leader's matchIndex for a peer never exceeds what the peer is known to
//   share with the leader's log, so a committed entry is stored by a majority.
// - Only an entry of the leader's own term is committed by counting.
// - Entries are applied in log order, each once; lastApplied <= commitIndex
//   after applyCommitted has returned normally.
// - A snapshot covers only applied entries, and a follower installs one
//   only above its commitIndex; every log query answers across the
//   snapshot's boundary as if the compacted entries were still there.
// - A node repairing a damaged log (repair.h) grants no vote and does not
//   stand until it shares a leader's log up to every index it may have
//   acknowledged.
// - Terms and indexes are unsigned 64-bit numbers; arithmetic on them wraps
//   without a check.
//
// Durability: a node keeps nothing on disk itself. A DurableNode
// (durable_node.h) drives a node on a RaftStorage (storage.h; in memory:
// memory_storage.h; in a directory: wal_storage.h) and syncs its term,
// vote, log and snapshot before any message that speaks for them leaves.
//
// Errors: the only one raised is core::KeyError ("key not found: " + id), by
// the lookup of an unknown member and by a refused append reply for a peer
// without progress entry; an error thrown by applyCallback propagates. A
// storage raises StorageError or the error of the layer below it.
#pragma once

#include "core/raft/cluster.h"
#include "core/raft/durable_node.h"
#include "core/raft/election.h"
#include "core/raft/memory_storage.h"
#include "core/raft/message.h"
#include "core/raft/node.h"
#include "core/raft/node_map.h"
#include "core/raft/repair.h"
#include "core/raft/replication.h"
#include "core/raft/snapshot.h"
#include "core/raft/state_saver.h"
#include "core/raft/storage.h"
#include "core/raft/wal_storage.h"
