#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/bytes.h"
#include "core/mvcc/internal/records.h"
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

  const auto manager = newTxnManager(30000);
  const auto txn = beginTxn(*manager, 0);
  ASSERT_TRUE(rollback(*manager, *txn));
  std::ostringstream out;
  out << txn->state << ' ' << tsCommitted << ' ' << txn->snapshotActive;
  EXPECT_EQ(out.str(), "tsAborted tsCommitted {}");
}

// The plain snapshot of a transaction: whoever was registered just before
// it began.
using PlainSnapshots = std::map<TxnId, std::unordered_set<TxnId>>;

void expectSnapshotsAsBegun(const PlainSnapshots& expected,
                            const std::map<TxnId, std::shared_ptr<Transaction>>& txns) {
  for (const auto& [id, plain] : expected) {
    SCOPED_TRACE("transaction " + toString(id));
    const SnapshotView& view = txns.at(id)->snapshotActive;
    EXPECT_EQ(view, plain);
    EXPECT_EQ(view.size(), plain.size());
    const std::set<TxnId> iterated(view.begin(), view.end());
    EXPECT_EQ(iterated, std::set<TxnId>(plain.begin(), plain.end()));
    for (TxnId other = 0; other <= id + 1; ++other) {
      EXPECT_EQ(view.contains(other), plain.contains(other)) << "member " << other;
    }
  }
}

TEST(SnapshotTest, EverySnapshotAnswersAsBegunWhileOthersEndAndTheEndTableIsCompacted) {
  // A long-running transaction, and many short ones beside it in waves, so
  // that the manager's table of ends is replaced several times while
  // snapshots of every age, running and ended, are still held.
  const auto manager = newTxnManager(30000);
  std::map<TxnId, std::shared_ptr<Transaction>> txns;
  PlainSnapshots expected;
  std::set<TxnId> running;
  const auto begin = [&] {
    auto txn = beginTxn(*manager, 0);
    expected[txn->id] = std::unordered_set<TxnId>(running.begin(), running.end());
    running.insert(txn->id);
    txns[txn->id] = txn;
    return txn;
  };
  const auto end = [&](TxnId id, bool commits) {
    ASSERT_TRUE(commits ? commit(*manager, *txns.at(id)) : rollback(*manager, *txns.at(id)));
    running.erase(id);
  };
  const auto longRunning = begin();
  for (int wave = 0; wave < 6; ++wave) {
    std::vector<TxnId> waveIds;
    for (int i = 0; i < 100; ++i) {
      waveIds.push_back(begin()->id);
      if (i % 3 == 0) {
        end(waveIds[waveIds.size() / 2], i % 2 == 0);
      }
    }
    for (const TxnId id : waveIds) {
      if (running.contains(id)) {
        end(id, true);
      }
    }
    if (wave == 2) {
      end(longRunning->id, true);
    }
    ASSERT_TRUE(checkInvariants(*manager).empty());
  }
  expectSnapshotsAsBegun(expected, txns);
}

// Five transactions overlap; they end in begin order but for the oldest,
// which ends at the given position, and each ended one is dropped by its
// caller unless it is among the first `kept` to end after the oldest began.
// So when the oldest ends, no snapshot, exactly one or several still hold
// the end table, and it is compacted in place or copied; every snapshot
// still held must answer as begun after every end.
TEST(SnapshotTest, EndingTheOldestAtEachPositionCompactsAndEverySnapshotStillAnswers) {
  struct Case {
    std::string name;
    std::size_t oldestAt;  // its position among the five ends
    std::size_t kept;      // ended transactions whose callers keep them
  };
  const std::vector<Case> cases = {
      {"last, no snapshot holds the table", 4, 0},
      {"last, exactly one holds it", 4, 1},
      {"last, several hold it", 4, 3},
      {"in the middle, beside running ones", 2, 1},
      {"first, while every other runs", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = newTxnManager(30000, {}, {.endTableCompactionMinimum = 1});
    std::map<TxnId, std::shared_ptr<Transaction>> held;
    PlainSnapshots expected;
    std::set<TxnId> running;
    std::vector<TxnId> order;
    for (int n = 0; n < 5; ++n) {
      auto txn = beginTxn(*manager, 0);
      expected[txn->id] = std::unordered_set<TxnId>(running.begin(), running.end());
      running.insert(txn->id);
      held[txn->id] = txn;
      if (n > 0) {
        order.push_back(txn->id);
      }
    }
    const TxnId oldest = *running.begin();
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(c.oldestAt), oldest);
    std::size_t keptSoFar = 0;
    for (const TxnId id : order) {
      SCOPED_TRACE("after the end of " + toString(id));
      ASSERT_TRUE(commit(*manager, *held.at(id)));
      running.erase(id);
      if (id != oldest && keptSoFar < c.kept) {
        ++keptSoFar;
      } else {
        held.erase(id);
        expected.erase(id);
      }
      expectSnapshotsAsBegun(expected, held);
      ASSERT_EQ(checkInvariants(*manager), std::vector<std::string>{});
    }
    EXPECT_GE(manager->endTableCompactions, 1U);
    const auto later = beginTxn(*manager, 0);
    EXPECT_TRUE(later->snapshotActive.empty());
    expectSnapshotsAsBegun(expected, held);
  }
}

// A long-running transaction keeps the end table from being compacted; the
// short transactions beside it that overlapped nobody's begin must not make
// it grow, and those that did must still answer their snapshots.
TEST(SnapshotTest, ShortTransactionsBesideALongRunningOneLeaveNoEntryUnlessTheyOverlapABegin) {
  const auto manager = newTxnManager(30000);
  const auto entries = [&] {
    return RecordAccess::indexes(std::as_const(*manager)).ends->entries.size();
  };
  const auto longRunning = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *longRunning, "held", bytesOf("x")));
  std::shared_ptr<Transaction> last;
  for (int i = 0; i < 1000; ++i) {
    last = beginTxn(*manager, 0);
    ASSERT_TRUE(write(*manager, *last, "counter", bytesOf("y")));
    ASSERT_TRUE(commit(*manager, *last));
  }
  EXPECT_EQ(entries(), 1U) << "only the long-running transaction's entry";
  EXPECT_EQ(last->snapshotActive, std::unordered_set<TxnId>{longRunning->id});

  const auto first = beginTxn(*manager, 0);
  const auto second = beginTxn(*manager, 0);
  ASSERT_TRUE(commit(*manager, *first));
  ASSERT_TRUE(commit(*manager, *second));
  EXPECT_EQ(entries(), 2U) << "the first was running when the second began";
  const auto after = beginTxn(*manager, 0);
  EXPECT_EQ(second->snapshotActive, (std::unordered_set<TxnId>{longRunning->id, first->id}));
  EXPECT_EQ(after->snapshotActive, std::unordered_set<TxnId>{longRunning->id});
  EXPECT_EQ(checkInvariants(*manager), std::vector<std::string>{});
}

TEST(SnapshotTest, ASnapshotOutlivesItsManager) {
  std::map<TxnId, std::shared_ptr<Transaction>> txns;
  {
    const auto manager = newTxnManager(30000);
    for (int i = 0; i < 3; ++i) {
      const auto txn = beginTxn(*manager, 0);
      txns[txn->id] = txn;
    }
    ASSERT_TRUE(commit(*manager, *txns.at(2)));
  }
  expectSnapshotsAsBegun({{1, {}}, {2, {1}}, {3, {1, 2}}}, txns);
  EXPECT_EQ(txns.at(1)->state, tsActive) << "nobody ended it";
}

// Operations given a transaction that another manager began.
TEST(OwnershipTest, AManagerRefusesAnotherManagersTransactionAndChangesNothing) {
  const auto mine = newTxnManager(30000);
  const auto theirs = newTxnManager(30000);
  const auto own = beginTxn(*mine, 0);
  ASSERT_TRUE(write(*mine, *own, "k", bytesOf("mine")));
  ASSERT_TRUE(commit(*mine, *own));
  const auto reader = beginTxn(*mine, 0);
  ASSERT_TRUE(read(*mine, *reader, "k").found);

  const auto foreign = beginTxn(*theirs, 0);  // id 1, as `own` was
  ASSERT_TRUE(write(*theirs, *foreign, "k", bytesOf("theirs")));
  EXPECT_FALSE(write(*mine, *foreign, "k", bytesOf("x")));
  EXPECT_FALSE(write(*mine, *foreign, "fresh", bytesOf("x")));
  EXPECT_FALSE(read(*mine, *foreign, "k").found);
  EXPECT_FALSE(commit(*mine, *foreign));
  EXPECT_FALSE(rollback(*mine, *foreign));
  EXPECT_FALSE(commit(*theirs, *reader));
  EXPECT_FALSE(rollback(*theirs, *reader));
  EXPECT_FALSE(read(*theirs, *reader, "k").found);

  EXPECT_EQ(foreign->state, tsActive);
  EXPECT_EQ(foreign->writeSet.size(), 1U);
  EXPECT_TRUE(foreign->readSet.empty());
  EXPECT_EQ(reader->state, tsActive);
  EXPECT_EQ(mine->versions.at("k").size(), 1U);
  EXPECT_EQ(mine->versions.at("k").back()->value, bytesOf("mine"));
  EXPECT_EQ(mine->nextLsn, 2U);
  EXPECT_EQ(theirs->nextLsn, 2U);
  EXPECT_TRUE(theirs->versions.empty());
  EXPECT_EQ(mine->txns.size(), 1U);
  EXPECT_EQ(theirs->txns.size(), 1U);
  EXPECT_TRUE(checkInvariants(*mine).empty());
  EXPECT_TRUE(checkInvariants(*theirs).empty());
  EXPECT_TRUE(commit(*theirs, *foreign)) << "its own manager still takes it";
}

// A transaction that outlives its manager, offered to a new manager that the
// allocator placed where the freed one lived: the address alone would take
// the new manager for the old one.
TEST(OwnershipTest, AManagerMadeWhereAFreedOneLivedRefusesItsTransactions) {
  auto first = newTxnManager(30000);
  const TxnManager* freedAt = first.get();
  const auto orphan = beginTxn(*first, 0);
  ASSERT_TRUE(write(*first, *orphan, "k", bytesOf("old")));
  first.reset();

  std::vector<std::shared_ptr<TxnManager>> elsewhere;  // kept, so each try gets a fresh block
  std::shared_ptr<TxnManager> reused;
  while (!reused && elsewhere.size() < 64) {
    auto manager = newTxnManager(30000);
    if (manager.get() == freedAt) {
      reused = std::move(manager);
    } else {
      elsewhere.push_back(std::move(manager));
    }
  }
  if (!reused) {
    GTEST_SKIP() << "the allocator placed no new manager where the freed one lived";
  }
  const auto own = beginTxn(*reused, 0);  // id 1, as the orphan's
  EXPECT_FALSE(write(*reused, *orphan, "k", bytesOf("x")));
  EXPECT_FALSE(read(*reused, *orphan, "k").found);
  EXPECT_FALSE(commit(*reused, *orphan));
  EXPECT_FALSE(rollback(*reused, *orphan));
  EXPECT_EQ(orphan->state, tsActive);
  EXPECT_TRUE(reused->versions.empty());
  EXPECT_EQ(reused->txns.size(), 1U);
  EXPECT_TRUE(checkInvariants(*reused).empty());
  EXPECT_TRUE(write(*reused, *own, "k", bytesOf("new"))) << "its own transaction is untouched";
}

}  // namespace
}  // namespace core::mvcc
