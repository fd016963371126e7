/*
 * Runs commit and rollback on one thread through short histories of begin, write and end, then
 * checks the manager's maps and the deadlock detector directly. Each test makes its own manager,
 * whose transaction ids count up from 1 in begin order, so expectations can name ids as literals.
 * Superseded versions stay in their key's array under the options used here, which lets a test
 * examine a whole history. The tests keep their transaction pointers after the end, because state
 * and write set are still read then.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/common/bytes.h"
#include "core/deadlock/deadlock.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

TEST(CommitTest, ACommitWithoutWritesEndsTheTransactionAndPublishesNothing) {
  const auto manager = newTxnManager(30000);
  const auto txn = beginTxn(*manager, 0);
  EXPECT_TRUE(commit(*manager, *txn));
  EXPECT_EQ(txn->state, tsCommitted);
  EXPECT_EQ(manager->committedIds, std::vector<TxnId>{1});
  EXPECT_TRUE(manager->txns.empty());
  EXPECT_TRUE(manager->versions.empty());

  // The state is no longer tsActive, so commit returns before it reserves or appends anything and
  // id 1 is not listed twice.
  EXPECT_FALSE(commit(*manager, *txn)) << "a second commit";
  EXPECT_EQ(manager->committedIds, std::vector<TxnId>{1});
}

TEST(CommitTest, ACommitSupersedesTheVersionsItsSnapshotSawCommitted) {
  const auto manager = newTxnManager(30000);
  const auto first = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *first, "key1", bytesOf("v1")));
  ASSERT_TRUE(commit(*manager, *first));
  // Must begin after the first commit: only then does its snapshot show version 1 as committed, so
  // that committing sets that version's supersededBy to 2.
  const auto second = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *second, "key1", bytesOf("v2")));
  ASSERT_TRUE(commit(*manager, *second));

  const auto& published = manager->versions.at("key1");
  ASSERT_EQ(published.size(), 2U);
  EXPECT_EQ(published[0]->txnId, 1U);
  EXPECT_EQ(published[0]->supersededBy, 2U);
  EXPECT_EQ(published[1]->txnId, 2U);
  EXPECT_EQ(published[1]->supersededBy, 0U);
  // Compares pointers, not contents: commit publishes the write set's own version object.
  EXPECT_EQ(published[1], second->writeSet.at("key1")) << "shared with the write set";
  EXPECT_EQ(manager->committedIds, (std::vector<TxnId>{1, 2}));
}

TEST(CommitTest, AConcurrentCommitterCannotWriteTheKeyAndLeavesItsVersionLive) {
  const auto manager = newTxnManager(30000);
  const auto first = beginTxn(*manager, 0);
  const auto concurrent = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *first, "key1", bytesOf("v1")));
  ASSERT_TRUE(commit(*manager, *first));
  // No writer is pending any more; the refusal comes from a version committed after this
  // transaction began. Its write set stays empty, so the commit below has nothing to supersede.
  EXPECT_FALSE(write(*manager, *concurrent, "key1", bytesOf("v2")));
  EXPECT_TRUE(commit(*manager, *concurrent)) << "commit performs no validation";
  const auto& published = manager->versions.at("key1");
  ASSERT_EQ(published.size(), 1U);
  EXPECT_EQ(published[0]->supersededBy, 0U);
}

TEST(CommitTest, ACommitRemovesTheWaitEdgesToTheCommitter) {
  const auto manager = newTxnManager(30000);
  const auto holder = beginTxn(*manager, 0);
  const auto waiter = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *holder, "key1", bytesOf("v1")));
  ASSERT_FALSE(write(*manager, *waiter, "key1", bytesOf("v2")));
  ASSERT_EQ(manager->detector->edges.size(), 1U);

  ASSERT_TRUE(commit(*manager, *holder));
  EXPECT_TRUE(manager->detector->edges.empty());
  EXPECT_FALSE(manager->detector->knownTxns.contains(holder->id));
}

TEST(CommitTest, ADeadlockVictimCannotCommit) {
  const auto manager = newTxnManager(30000);
  const auto t1 = beginTxn(*manager, 0);
  const auto t2 = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *t1, "a", bytesOf("1")));
  ASSERT_TRUE(write(*manager, *t2, "b", bytesOf("2")));
  ASSERT_FALSE(write(*manager, *t1, "b", bytesOf("1")));
  // Closes the cycle: 1 already waits for 2 on "b", and now 2 would wait for 1 on "a". The larger
  // id, 2, is aborted inside this call.
  ASSERT_FALSE(write(*manager, *t2, "a", bytesOf("2")));
  ASSERT_EQ(t2->state, tsAborted);
  EXPECT_FALSE(commit(*manager, *t2));
  EXPECT_FALSE(manager->versions.contains("b"));
  EXPECT_TRUE(commit(*manager, *t1));
}

TEST(RollbackTest, RollbackEndsARunningTransactionWithoutPublishingItsWrites) {
  const auto manager = newTxnManager(30000);
  const auto holder = beginTxn(*manager, 0);
  const auto waiter = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *holder, "key1", bytesOf("discarded")));
  ASSERT_FALSE(write(*manager, *waiter, "key1", bytesOf("wanted")));

  EXPECT_TRUE(rollback(*manager, *holder));
  EXPECT_EQ(holder->state, tsAborted);
  EXPECT_FALSE(manager->txns.contains(holder->id));
  EXPECT_TRUE(manager->detector->edges.empty());
  EXPECT_FALSE(manager->detector->knownTxns.contains(holder->id));
  EXPECT_TRUE(manager->versions.empty());
  EXPECT_EQ(holder->writeSet.size(), 1U) << "the record keeps its write set";

  // Unlike after a commit, the concurrent waiter may now write, since the rollback left no newer
  // version to conflict with.
  EXPECT_TRUE(write(*manager, *waiter, "key1", bytesOf("wanted"))) << "the key is free again";
  const auto later = beginTxn(*manager, 0);
  // The waiter's version is still pending here, so another transaction finds nothing.
  EXPECT_FALSE(read(*manager, *later, "key1").found);

  EXPECT_FALSE(rollback(*manager, *holder)) << "a second rollback";
  EXPECT_FALSE(commit(*manager, *holder));
  EXPECT_FALSE(write(*manager, *holder, "key2", bytesOf("x")));
  ASSERT_TRUE(commit(*manager, *waiter));
  EXPECT_FALSE(rollback(*manager, *waiter)) << "a committed transaction";
  EXPECT_EQ(waiter->state, tsCommitted);
  EXPECT_TRUE(manager->committedIds == std::vector<TxnId>{waiter->id});
}

}  // namespace
}  // namespace core::mvcc
