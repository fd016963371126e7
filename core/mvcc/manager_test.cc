#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "core/common/bytes.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

TEST(ManagerTest, IdentifiersCountUpFromOneInBeginOrderAndSnapshotsHoldTheRunningOthers) {
  const auto manager = newTxnManager(30000);
  const auto first = beginTxn(*manager, 0);
  EXPECT_EQ(first->id, 1U);
  EXPECT_EQ(first->state, tsActive);
  EXPECT_TRUE(first->snapshotActive.empty());
  EXPECT_EQ(first->snapshotMax, 1U);
  ASSERT_EQ(manager->txns.size(), 1U);
  EXPECT_EQ(manager->txns.at(1), first);

  const auto second = beginTxn(*manager, 2);
  EXPECT_EQ(second->id, 2U);
  EXPECT_EQ(second->snapshotActive, std::unordered_set<TxnId>{1});
  EXPECT_EQ(second->snapshotMax, 2U);
  EXPECT_EQ(second->mode, 2U);

  ASSERT_TRUE(commit(*manager, *first));
  const auto third = beginTxn(*manager, 0);
  EXPECT_EQ(third->id, 3U);
  EXPECT_EQ(third->snapshotActive, std::unordered_set<TxnId>{2})
      << "a committed transaction has left the registry";
  EXPECT_EQ(third->snapshotMax, 3U);
  EXPECT_GE(third->startTime, second->startTime);
}

TEST(ManagerTest, SnapshotLeavesOutTheIdItIsTakenFor) {
  const auto manager = newTxnManager(30000);
  const auto first = beginTxn(*manager, 0);
  const auto second = beginTxn(*manager, 0);
  const std::lock_guard guard(manager->lock);
  EXPECT_EQ(getSnapshot(*manager, 2), (Snapshot{{1}, 2}));
  EXPECT_EQ(getSnapshot(*manager, 1), (Snapshot{{2}, 2}));
  EXPECT_EQ(getSnapshot(*manager, 9), (Snapshot{{1, 2}, 2}));
}

TEST(ManagerTest, LogSequenceNumbersCountSuccessfulWritesOnly) {
  const auto manager = newTxnManager(30000);
  const auto writer = beginTxn(*manager, 0);
  const auto refused = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *writer, "a", bytesOf("1")));
  ASSERT_FALSE(write(*manager, *refused, "a", bytesOf("2")));
  ASSERT_TRUE(write(*manager, *writer, "b", bytesOf("3")));
  EXPECT_EQ(writer->writeSet.at("a")->lsn, 1U);
  EXPECT_EQ(writer->writeSet.at("b")->lsn, 2U);
  EXPECT_EQ(manager->nextLsn, 3U);
  EXPECT_EQ(manager->nextTxnId, 3U);
}

TEST(ManagerTest, TextForms) {
  EXPECT_EQ(toString(tsActive), "tsActive");
  EXPECT_EQ(toString(tsCommitted), "tsCommitted");
  EXPECT_EQ(toString(tsAborted), "tsAborted");
  EXPECT_EQ(toString(static_cast<TxnState>(3)), "");
  EXPECT_EQ(toString(TxnId{0}), "0");
  EXPECT_EQ(toString(TxnId{42}), "42");
  EXPECT_EQ(toString(std::numeric_limits<TxnId>::max()), "18446744073709551615");

  Transaction txn;
  txn.state = tsAborted;
  std::ostringstream out;
  out << txn.state << ' ' << tsCommitted;
  EXPECT_EQ(out.str(), "tsAborted tsCommitted");
}

}  // namespace
}  // namespace core::mvcc
