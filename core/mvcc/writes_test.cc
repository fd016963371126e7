#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/bytes.h"
#include "core/deadlock/deadlock.h"
#include "core/mvcc/clock.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

using deadlock::WaitEdge;

// Returns once the monotonic clock reads later than `txn` began, so that any
// time-out of 0 has expired for it.
void waitPastStartOf(const Transaction& txn) {
  while (monotonicNowNs() <= txn.startTime) {
  }
}

TEST(WriteTest, APendingVersionStaysPrivateAndARewriteReplacesIt) {
  const auto manager = newTxnManager(30000);
  const auto txn = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *txn, "key1", bytesOf("first")));
  ASSERT_TRUE(write(*manager, *txn, "key1", bytesOf("second")));
  ASSERT_EQ(txn->writeSet.size(), 1U);
  const Version& pending = *txn->writeSet.at("key1");
  EXPECT_EQ(pending.key, "key1");
  EXPECT_EQ(pending.value, bytesOf("second"));
  EXPECT_EQ(pending.txnId, txn->id);
  EXPECT_EQ(pending.supersededBy, 0U);
  EXPECT_EQ(pending.lsn, 2U) << "the first version's number is not reused";
  EXPECT_TRUE(manager->versions.empty());
}

TEST(WriteTest, ARunningHolderRefusesTheWriteAndLeavesAWaitEdge) {
  const auto manager = newTxnManager(30000);
  const auto holder = beginTxn(*manager, 0);
  const auto writer = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *holder, "key1", bytesOf("value1")));
  EXPECT_FALSE(write(*manager, *writer, "key1", bytesOf("value2")));
  EXPECT_TRUE(writer->writeSet.empty());
  EXPECT_EQ(manager->detector->edges, (std::vector<WaitEdge>{{2, 1}}));
  EXPECT_EQ(holder->state, tsActive);
  EXPECT_EQ(writer->state, tsActive);
  EXPECT_TRUE(write(*manager, *writer, "key2", bytesOf("other"))) << "other keys stay writable";
}

TEST(WriteTest, AVersionPublishedByAConcurrentTransactionRefusesTheWriteWithoutAnEdge) {
  const auto manager = newTxnManager(30000);
  const auto first = beginTxn(*manager, 0);
  const auto concurrent = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *first, "key1", bytesOf("value1")));
  ASSERT_TRUE(commit(*manager, *first));

  EXPECT_FALSE(write(*manager, *concurrent, "key1", bytesOf("value2")));
  EXPECT_TRUE(manager->detector->edges.empty());

  const auto later = beginTxn(*manager, 0);
  EXPECT_TRUE(write(*manager, *later, "key1", bytesOf("value3")));
}

TEST(WriteTest, AVersionPublishedByATransactionBegunLaterAlsoRefusesTheWrite) {
  const auto manager = newTxnManager(30000);
  const auto early = beginTxn(*manager, 0);
  const auto late = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *late, "key1", bytesOf("late")));
  ASSERT_TRUE(commit(*manager, *late));
  EXPECT_FALSE(write(*manager, *early, "key1", bytesOf("early")));
}

TEST(WriteTest, AnEndedTransactionIsRefusedAndSweepsNothing) {
  const auto manager = newTxnManager(0);
  const auto ended = beginTxn(*manager, 0);
  const auto bystander = beginTxn(*manager, 0);
  ASSERT_TRUE(commit(*manager, *ended)) << "commit does not look at the time-out";
  waitPastStartOf(*bystander);
  EXPECT_FALSE(write(*manager, *ended, "key1", bytesOf("late")));
  EXPECT_EQ(bystander->state, tsActive);
  EXPECT_TRUE(manager->txns.contains(bystander->id));
}

TEST(WriteTest, WithATimeOutOfZeroAWriteAbortsEveryOtherRunningTransaction) {
  const auto manager = newTxnManager(0);
  const auto older = beginTxn(*manager, 0);
  const auto old = beginTxn(*manager, 0);
  const auto writer = beginTxn(*manager, 0);
  waitPastStartOf(*writer);
  ASSERT_TRUE(write(*manager, *writer, "k", bytesOf("x")));
  EXPECT_EQ(older->state, tsAborted);
  EXPECT_EQ(old->state, tsAborted);
  EXPECT_EQ(writer->state, tsActive) << "a writer is never timed out by its own write";
  EXPECT_EQ(manager->txns.size(), 1U);
  EXPECT_FALSE(write(*manager, *older, "k2", bytesOf("y")));
  EXPECT_FALSE(commit(*manager, *older));
}

TEST(WriteTest, ATimedOutHoldersPendingVersionNoLongerBlocksTheKey) {
  const auto manager = newTxnManager(0);
  const auto holder = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *holder, "key1", bytesOf("held")));
  const auto writer = beginTxn(*manager, 0);
  waitPastStartOf(*holder);
  EXPECT_TRUE(write(*manager, *writer, "key1", bytesOf("mine")));
  EXPECT_EQ(holder->state, tsAborted);
  EXPECT_TRUE(manager->detector->edges.empty());
}

// Shifts a transaction's start back so that it is older than any ordinary
// time-out, without making the test wait.
void ageBy(Transaction& txn, std::int64_t ms) { txn.startTime -= ms * 1'000'000; }

TEST(WriteTest, TimedOutTransactionsKeepTheirWaitEdgesAndAreOnlyRemovedFromTheGraphAsVictims) {
  const auto manager = newTxnManager(1000);
  const auto t1 = beginTxn(*manager, 0);
  const auto t2 = beginTxn(*manager, 0);
  const auto t3 = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *t1, "a", bytesOf("1")));
  ASSERT_TRUE(write(*manager, *t2, "b", bytesOf("2")));
  ASSERT_TRUE(write(*manager, *t3, "c", bytesOf("3")));
  ASSERT_FALSE(write(*manager, *t1, "c", bytesOf("1")));  // 1 waits for 3
  ASSERT_FALSE(write(*manager, *t3, "b", bytesOf("3")));  // 3 waits for 2

  ageBy(*t3, 5000);
  // The sweep aborts 3 first; the edge 2 -> 1 then closes the cycle 1, 3, 2
  // through it, and the victim 3, no longer registered, only leaves the graph.
  EXPECT_FALSE(write(*manager, *t2, "a", bytesOf("2")));
  EXPECT_EQ(t3->state, tsAborted);
  EXPECT_EQ(t1->state, tsActive);
  EXPECT_EQ(t2->state, tsActive);
  EXPECT_EQ(manager->detector->edges, (std::vector<WaitEdge>{{2, 1}}));
  EXPECT_EQ(manager->detector->knownTxns, (std::unordered_set<TxnId>{1, 2}));
}

struct DeadlockCase {
  std::string name;
  // Transaction i (from 1) holds the key "k<i>"; then each pair (w, h) is a
  // write by w of h's key, all refused; the last one closes the cycle.
  int transactions = 0;
  std::vector<WaitEdge> waits;
  TxnId victim = 0;
};

TEST(WriteTest, AWriteThatClosesAWaitCycleAbortsTheLargestIdentifierOfTheCycle) {
  const std::vector<DeadlockCase> cases = {
      {"the writer is the victim", 2, {{1, 2}, {2, 1}}, 2},
      {"the holder is the victim", 2, {{2, 1}, {1, 2}}, 2},
      {"a third transaction is the victim", 3, {{2, 3}, {3, 1}, {1, 2}}, 3},
      {"a bystander outside the cycle is spared", 4, {{4, 1}, {1, 2}, {2, 1}}, 2},
  };
  for (const DeadlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = newTxnManager(30000);
    std::unordered_map<TxnId, std::shared_ptr<Transaction>> txns;
    for (int i = 1; i <= c.transactions; ++i) {
      const auto txn = beginTxn(*manager, 0);
      ASSERT_TRUE(write(*manager, *txn, "k" + std::to_string(txn->id), bytesOf("held")));
      txns[txn->id] = txn;
    }
    for (const WaitEdge& wait : c.waits) {
      EXPECT_FALSE(write(*manager, *txns[wait.waiter], "k" + std::to_string(wait.holder),
                         bytesOf("wanted")));
    }
    for (const auto& [id, txn] : txns) {
      EXPECT_EQ(txn->state, id == c.victim ? tsAborted : tsActive) << "transaction " << id;
      EXPECT_EQ(manager->txns.contains(id), id != c.victim) << "transaction " << id;
    }
    EXPECT_FALSE(manager->detector->knownTxns.contains(c.victim));
    EXPECT_FALSE(deadlock::hasDeadlock(*manager->detector));

    // The victim's pending version was never published, so its key is free.
    const TxnId survivor = c.victim == 1 ? 2 : 1;
    EXPECT_TRUE(
        write(*manager, *txns[survivor], "k" + std::to_string(c.victim), bytesOf("taken over")));
  }
}

TEST(WriteTest, AnEmptyValueIsAcceptedAsAWrite) {
  const auto manager = newTxnManager(30000);
  const auto txn = beginTxn(*manager, 0);
  EXPECT_TRUE(write(*manager, *txn, "key1", Bytes{}));
  EXPECT_TRUE(txn->writeSet.at("key1")->value.empty());
}

}  // namespace
}  // namespace core::mvcc
