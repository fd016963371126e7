// What the registry keeps of ended transactions: everything by default,
// the open ones only after forgetEndedTransactions, and with the option
// forgetEnded none that an operation has ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/testing/memory_log.h"
#include "core/wal/memory_file_layer.h"
#include "loopback/scripted_participant.h"

namespace core::disttxn {
namespace {

using Txn = std::shared_ptr<DistributedTransaction>;

// One transaction in each state that the operations can leave, with local
// participants but for the refused one.
struct EveryOutcome {
  // Members are initialized in declaration order, so with a new manager the ids run from 1 for
  // committed to 5 for active.
  explicit EveryOutcome(DistTxnManager& manager)
      : committed(beginTransaction(manager, "coord")),
        rolledBack(beginTransaction(manager, "coord")),
        refused(beginTransaction(manager, "coord")),
        prepared(beginTransaction(manager, "coord")),
        active(beginTransaction(manager, "coord")) {
    addParticipant(*committed, "a", "", 0);
    EXPECT_TRUE(prepare(*committed) && commit(*committed));
    EXPECT_TRUE(rollback(*rolledBack));
    // The only remote participant here. Its failed prepare aborts the transaction, which makes
    // refused the third ended one.
    addParticipant(*refused, "gone", "127.0.0.1", refusing.port());
    EXPECT_FALSE(prepare(*refused));
    // Has no participants, and prepare succeeds all the same.
    EXPECT_TRUE(prepare(*prepared));
  }

  // Declared first, so that it exists before the constructor's body asks for its port.
  loopback::RefusingPort refusing;
  // These handles keep the transactions alive after the registry drops them, so tests can still
  // read their state.
  Txn committed;
  Txn rolledBack;
  Txn refused;
  Txn prepared;
  Txn active;
};

TEST(RetentionTest, TheDefaultKeepsEveryTransactionUntilToldToForgetTheEndedOnes) {
  const auto manager = newDistTxnManager();
  const EveryOutcome txns(*manager);
  EXPECT_EQ(manager->transactions.size(), 5U);
  EXPECT_EQ(txns.refused->state, dtsAborted);

  // Committed, rolledBack and refused have ended; prepared and active stay.
  EXPECT_EQ(forgetEndedTransactions(*manager), 3U);
  EXPECT_EQ(manager->transactions.size(), 2U);
  EXPECT_EQ(manager->transactions.at(txns.prepared->id), txns.prepared);
  EXPECT_EQ(manager->transactions.at(txns.active->id), txns.active);
  EXPECT_EQ(forgetEndedTransactions(*manager), 0U);
  // Forgotten identifiers are never handed out again.
  EXPECT_EQ(beginTransaction(*manager, "coord")->id, 6U);
  EXPECT_EQ(txns.committed->state, dtsCommitted);

  // The registry now holds ids 4, 5 and 6. Committing 4 ends it but leaves it registered, so the
  // size is still 3 until the sweep takes that one.
  EXPECT_TRUE(commit(*txns.prepared));
  EXPECT_EQ(manager->transactions.size(), 3U);
  EXPECT_EQ(forgetEndedTransactions(*manager), 1U);
}

TEST(RetentionTest, WithForgetEndedAnOperationThatEndsATransactionDropsIt) {
  const auto manager = newDistTxnManager(DistTxnManagerOptions{.forgetEnded = true});
  const EveryOutcome txns(*manager);
  // Five were begun, and three were dropped as their operations ended, without a sweep.
  ASSERT_EQ(manager->transactions.size(), 2U);
  EXPECT_EQ(manager->transactions.count(txns.prepared->id), 1U);
  EXPECT_EQ(manager->transactions.count(txns.active->id), 1U);

  // A refused operation on an ended transaction changes nothing either.
  EXPECT_FALSE(commit(*txns.committed));
  EXPECT_TRUE(rollback(*txns.prepared));
  EXPECT_EQ(manager->transactions.size(), 1U);
  // Only active is left, and it has not ended, so the sweep finds nothing.
  EXPECT_EQ(forgetEndedTransactions(*manager), 0U);
}

TEST(RetentionTest, ATransactionHeldByTheRegistryAloneOutlivesTheOperationThatDropsIt) {
  const auto manager = newDistTxnManager(DistTxnManagerOptions{.forgetEnded = true});
  // The returned pointer is gone at the end of this statement, which leaves the registry with the
  // only reference.
  const std::uint64_t id = beginTransaction(*manager, "coord")->id;
  // The operation runs on an object whose last owner is the entry it removes. EndWatch moves that
  // reference out of the map and lets it go only after releasing the manager's lock.
  EXPECT_TRUE(rollback(*manager->transactions.at(id)));
  EXPECT_TRUE(manager->transactions.empty());
}

TEST(RetentionTest, AManagerWithADecisionLogForgetsAsWell) {
  const auto manager =
      newDistTxnManager(testing::openLog(std::make_shared<core::wal::MemoryFileLayer>()));
  // The overload that takes a log takes no options. This must come before the first begin, which
  // is when a transaction gets its link to the registry.
  manager->options.forgetEnded = true;
  const Txn committed = beginTransaction(*manager, "coord");
  addParticipant(*committed, "a", "", 0);
  const Txn open = beginTransaction(*manager, "coord");
  EXPECT_TRUE(prepare(*committed) && commit(*committed));
  ASSERT_EQ(manager->transactions.size(), 1U);
  EXPECT_EQ(manager->transactions.count(open->id), 1U);
  // Asked through the test's own handle, as the registry no longer has this transaction.
  EXPECT_TRUE(owingAcknowledgement(*committed).empty());
}

TEST(RetentionTest, ConcurrentCallersLeaveNoEndedTransactionBehind) {
  const auto manager = newDistTxnManager(DistTxnManagerOptions{.forgetEnded = true});
  std::vector<std::thread> callers;
  callers.reserve(4);
  for (int caller = 0; caller < 4; ++caller) {
    // The caller number is captured by value, because the loop changes it while the threads run.
    callers.emplace_back([&manager, caller] {
      for (int round = 0; round < 200; ++round) {
        const Txn txn = beginTransaction(*manager, "coord");
        addParticipant(*txn, "local", "", 0);
        // Mixes both outcomes across threads: in round 0, callers 0 and 2 commit while 1 and 3
        // roll back. A caller's own transaction has left the registry before it sweeps, so the
        // sweep can find at most one from each of the other three.
        if ((caller + round) % 2 == 0) {
          EXPECT_TRUE(prepare(*txn) && commit(*txn));
        } else {
          EXPECT_TRUE(rollback(*txn));
        }
        // Races with the other callers' drops: either may remove theirs.
        EXPECT_LE(forgetEndedTransactions(*manager), 3U);
      }
    });
  }
  for (std::thread& caller : callers) {
    // The checks below read the manager without its lock, so every thread must have finished.
    caller.join();
  }
  EXPECT_TRUE(manager->transactions.empty());
  // Four callers with 200 rounds each took ids 1 to 800, none twice.
  EXPECT_EQ(manager->nextId, 801U);
}

}  // namespace
}  // namespace core::disttxn
