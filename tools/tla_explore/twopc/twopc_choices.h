// Which steps a state of the 2PC exploration offers: all of them, for the
// exhaustive search, or one drawn at random, for schedules. Both read only
// the reference model's transactions, so they offer the same steps for
// every run in the same state.
//
// An operation that the transaction's state refuses is offered once, without
// answers: nothing is sent, so the answers cannot matter. One that runs is
// offered with every combination of its remote participants' answers that
// can lead somewhere else: a compensating ROLLBACK, and so a second answer,
// only where some participant does not agree.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "tools/tla_explore/twopc/twopc_model.h"
#include "tools/tla_explore/twopc/twopc_step.h"

namespace explore::twopc {

// The bounds of a 2PC exploration.
struct Bounds {
  std::size_t transactions = 1;  // begun in all
  std::size_t remoteNodes = 3;   // r1, r2, ... up to this many of them take part
  // Answers that outlast the coordinator's time-out (silent, late) in one
  // schedule. Each costs the full time-out in wall-clock time.
  std::size_t timeouts = 0;
};

// The remote nodes within the bounds, r1 first.
std::vector<std::string> remoteNodesWithin(const Bounds& bounds);

// Every local node and the remote nodes within the bounds.
std::vector<std::string> nodesWithin(const Bounds& bounds);

// Whether txn's state lets the verb (prepare, commit or rollback) run.
bool accepts(const ModelTxn& txn, StepVerb verb);

// The answers of step that outlast the time-out among those that the
// messages of the operation on txn use: an answer to a message that is not
// sent costs nothing.
std::size_t timeoutsUsed(const ModelTxn& txn, const Step& step);

// Every step the state offers, with at most timeoutsLeft answers that
// outlast the time-out in any one of them.
std::vector<std::string> offeredSteps(const std::vector<ModelTxn>& txns, const Bounds& bounds,
                                      std::size_t timeoutsLeft);

// One step drawn from the state, weighted towards operations on running
// transactions and towards agreement, so that many transactions get as far
// as commit. Never empty: a state always offers some step.
std::string drawStep(const std::vector<ModelTxn>& txns, const Bounds& bounds,
                     std::size_t timeoutsLeft, std::mt19937_64& random);

}  // namespace explore::twopc
