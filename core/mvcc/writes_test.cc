/*
 * Drives write() through whole managers and checks what it returns together with what it leaves
 * behind: transaction states, the registry of running transactions, write sets and the detector's
 * edges. Where the sweep is under test, the manager reads a ManualClock that the test moves
 * between calls; the conflict and deadlock tests use a time-out of 30000 ms instead, far longer
 * than they run. A fresh manager numbers its transactions 1, 2, 3 in begin order, which is why
 * edges and victims can be written as plain numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/bytes.h"
#include "core/deadlock/deadlock.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

using deadlock::WaitEdge;

constexpr std::int64_t kNsPerMs = 1'000'000;

// A clock that the test moves by hand; every manager made with it reads it.
class ManualClock {
 public:
  // The lambda copies the shared pointer, not the reading, so a later advance shows in clocks
  // already handed out, and the reading lives as long as the last of them.
  Clock clock() const {
    return [now = now_] { return *now; };
  }
  // A negative step moves the clock back.
  void advance(std::int64_t ns) { *now_ += ns; }

 private:
  std::shared_ptr<std::int64_t> now_ = std::make_shared<std::int64_t>(0);
};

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
  // A version is built with the manager's nextLsn, and allocLsn moves on only after the write has
  // succeeded, so the two writes carry 1 and 2.
  EXPECT_EQ(pending.lsn, 2U) << "the first version's number is not reused";
  // The write looks the key up with find, which adds no entry for a key that has no published
  // version.
  EXPECT_TRUE(manager->versions.empty());
}

TEST(WriteTest, ARunningHolderRefusesTheWriteAndLeavesAWaitEdge) {
  const auto manager = newTxnManager(30000);
  const auto holder = beginTxn(*manager, 0);
  const auto writer = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *holder, "key1", bytesOf("value1")));
  EXPECT_FALSE(write(*manager, *writer, "key1", bytesOf("value2")));
  EXPECT_TRUE(writer->writeSet.empty());
  // An edge reads {waiter, holder}: 2 waits for 1. A single edge closes no cycle, so nobody is
  // aborted.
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

  // The commit ended the holder, so there is nobody to wait for. The refusal comes from the
  // published version instead: its author, 1, was still running when 2 took its snapshot.
  EXPECT_FALSE(write(*manager, *concurrent, "key1", bytesOf("value2")));
  EXPECT_TRUE(manager->detector->edges.empty());

  const auto later = beginTxn(*manager, 0);
  // Transaction 3 began after the commit, so author 1 is neither among those running in its
  // snapshot nor above its snapshotMax.
  EXPECT_TRUE(write(*manager, *later, "key1", bytesOf("value3")));
}

TEST(WriteTest, AVersionPublishedByATransactionBegunLaterAlsoRefusesTheWrite) {
  const auto manager = newTxnManager(30000);
  const auto early = beginTxn(*manager, 0);
  const auto late = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *late, "key1", bytesOf("late")));
  ASSERT_TRUE(commit(*manager, *late));
  // Transaction 2 was not running when 1 began, so the snapshot does not name it; the conflict
  // shows only because 2 lies above the snapshotMax of 1.
  EXPECT_FALSE(write(*manager, *early, "key1", bytesOf("early")));
}

TEST(WriteTest, AnEndedTransactionIsRefusedAndSweepsNothing) {
  ManualClock time;
  const auto manager = newTxnManager(0, time.clock());
  const auto ended = beginTxn(*manager, 0);
  const auto bystander = beginTxn(*manager, 0);
  time.advance(1);
  ASSERT_TRUE(commit(*manager, *ended)) << "commit does not look at the time-out";
  // The state is checked before the clock is read. With a limit of 0 and an age of 1 ns the
  // bystander would otherwise be swept.
  EXPECT_FALSE(write(*manager, *ended, "key1", bytesOf("late")));
  EXPECT_EQ(bystander->state, tsActive);
  EXPECT_TRUE(manager->txns.contains(bystander->id));
}

TEST(WriteTest, WithATimeOutOfZeroAWriteAbortsEveryOtherRunningTransaction) {
  ManualClock time;
  const auto manager = newTxnManager(0, time.clock());
  const auto older = beginTxn(*manager, 0);
  const auto old = beginTxn(*manager, 0);
  const auto writer = beginTxn(*manager, 0);
  time.advance(1);
  ASSERT_TRUE(write(*manager, *writer, "k", bytesOf("x")));
  EXPECT_EQ(older->state, tsAborted);
  EXPECT_EQ(old->state, tsAborted);
  EXPECT_EQ(writer->state, tsActive) << "a writer is never timed out by its own write";
  EXPECT_EQ(manager->txns.size(), 1U);
  // An aborted transaction learns of its end only here: its next write or commit returns false.
  EXPECT_FALSE(write(*manager, *older, "k2", bytesOf("y")));
  EXPECT_FALSE(commit(*manager, *older));
}

TEST(WriteTest, ATimedOutHoldersPendingVersionNoLongerBlocksTheKey) {
  ManualClock time;
  const auto manager = newTxnManager(0, time.clock());
  const auto holder = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *holder, "key1", bytesOf("held")));
  time.advance(1);
  const auto writer = beginTxn(*manager, 0);
  // The holder's age of 1 ns exceeds the limit of 0, so the conflict check treats it as gone
  // before the sweep has aborted it. No wait is recorded, hence the empty graph below.
  EXPECT_TRUE(write(*manager, *writer, "key1", bytesOf("mine")));
  EXPECT_EQ(holder->state, tsAborted);
  EXPECT_TRUE(manager->detector->edges.empty());
}

TEST(WriteTest, ATransactionTimesOutOnlyOnceItsAgeExceedsTheLimit) {
  struct Case {
    std::string name;
    std::int64_t timeoutMs;
    // How far the clock moves after both transactions have begun. The writer reaches the same age
    // as the other one and stays active only because the sweep passes it over.
    std::int64_t ageNs;
    bool timedOut;
  };
  // An age must be greater than the limit, not equal to it. For 1000 ms the limit is 1,000,000,000
  // ns; for -1 ms it is -1,000,000 ns, which even an age of 0 exceeds. The largest time-out is
  // clamped to 9,223,372,036,854 ms before it is multiplied, so the limit stays positive and above
  // the age of half the 64-bit maximum.
  const std::vector<Case> cases = {
      {"younger than the limit", 1000, 1000 * kNsPerMs - 1, false},
      {"exactly the limit", 1000, 1000 * kNsPerMs, false},
      {"one nanosecond over", 1000, 1000 * kNsPerMs + 1, true},
      {"a time-out of 0, begun in the same nanosecond", 0, 0, false},
      {"a time-out of 0, one nanosecond later", 0, 1, true},
      {"a negative time-out, begun in the same nanosecond", -1, 0, true},
      {"a time-out beyond what nanoseconds hold, some 146 years on",
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() / 2,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock time;
    const auto manager = newTxnManager(c.timeoutMs, time.clock());
    const auto old = beginTxn(*manager, 0);
    const auto writer = beginTxn(*manager, 0);
    time.advance(c.ageNs);
    ASSERT_TRUE(write(*manager, *writer, "k", bytesOf("x")));
    EXPECT_EQ(old->state, c.timedOut ? tsAborted : tsActive);
    EXPECT_EQ(manager->txns.contains(old->id), !c.timedOut);
    EXPECT_EQ(writer->state, tsActive);
    EXPECT_TRUE(checkInvariants(*manager).empty());
  }
}

TEST(WriteTest, TheSweepAbortsTheTimedOutAmongOlderAndYoungerTransactionsAlike) {
  ManualClock time;
  const auto manager = newTxnManager(1, time.clock());
  const auto oldest = beginTxn(*manager, 0);  // the writer, older than the others
  const auto old = beginTxn(*manager, 0);
  time.advance(kNsPerMs);
  const auto atLimit = beginTxn(*manager, 0);
  time.advance(1);
  const auto young = beginTxn(*manager, 0);
  // The limit is 1,000,000 ns and the clock stands at 1,000,001, so the transaction begun at 0
  // beside the writer has timed out. The walk starts at the writer, steps over it, aborts that one
  // and ends at the next, which has not timed out.
  ASSERT_TRUE(write(*manager, *oldest, "k", bytesOf("x")));
  EXPECT_EQ(old->state, tsAborted);
  EXPECT_EQ(atLimit->state, tsActive) << "aged exactly the limit";
  EXPECT_EQ(young->state, tsActive);
  EXPECT_EQ(oldest->state, tsActive);
  EXPECT_TRUE(checkInvariants(*manager).empty());
}

TEST(WriteTest, AClockThatGoesBackCountsAsStandingStill) {
  ManualClock time;
  time.advance(10 * kNsPerMs);
  const auto manager = newTxnManager(1, time.clock());
  const auto old = beginTxn(*manager, 0);
  time.advance(-5 * kNsPerMs);
  const auto writer = beginTxn(*manager, 0);
  // The raw clock says 5 ms here, but the manager hands out no reading below the 10 ms it has
  // already seen. Start times therefore never fall in begin order, which the sweep's early end
  // relies on.
  EXPECT_EQ(writer->startTime, old->startTime);
  time.advance(kNsPerMs + 1);  // 4 ms before the first reading
  ASSERT_TRUE(write(*manager, *writer, "k", bytesOf("x")));
  EXPECT_EQ(old->state, tsActive);
  time.advance(5 * kNsPerMs);  // 1 ms and 1 ns after it
  ASSERT_TRUE(write(*manager, *writer, "k", bytesOf("y")));
  // Ages count from the 10 ms start: the clock now reads 11,000,001 ns, which gives 1,000,001 ns
  // against a limit of 1,000,000.
  EXPECT_EQ(old->state, tsAborted);
}

TEST(WriteTest, ATimedOutTransactionLeavesTheWaitForGraphSoNoCycleThroughItAbortsALiveOne) {
  ManualClock time;
  const auto manager = newTxnManager(1, time.clock());
  const auto t1 = beginTxn(*manager, 0);
  const auto t2 = beginTxn(*manager, 0);
  time.advance(kNsPerMs);
  const auto t3 = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *t1, "a", bytesOf("1")));
  ASSERT_TRUE(write(*manager, *t2, "b", bytesOf("2")));
  ASSERT_TRUE(write(*manager, *t3, "c", bytesOf("3")));
  ASSERT_FALSE(write(*manager, *t3, "a", bytesOf("3")));  // 3 waits for 1
  ASSERT_FALSE(write(*manager, *t1, "b", bytesOf("1")));  // 1 waits for 2
  ASSERT_EQ(t1->state, tsActive) << "aged exactly the limit";

  // Both 1 and 2 are now 1,000,001 ns old, over the limit, but 2 is spared as the writer of the
  // next call; 3 is 1 ns old and still counts as the holder of "c".
  time.advance(1);
  // The sweep aborts 1 and takes its edges 3 -> 1 and 1 -> 2 with it, so the
  // edge 2 -> 3 closes no cycle: the live 3 is not made a victim of the
  // dead 1.
  EXPECT_FALSE(write(*manager, *t2, "c", bytesOf("2")));
  // The order inside the refusal matters: were the wait added before the sweep, 2 -> 3 -> 1 -> 2
  // would be a cycle, and 3 its largest identifier.
  EXPECT_EQ(t1->state, tsAborted);
  EXPECT_EQ(t2->state, tsActive);
  EXPECT_EQ(t3->state, tsActive);
  EXPECT_EQ(manager->detector->edges, (std::vector<WaitEdge>{{2, 3}}));
  // The sweep removes the transaction itself from the graph as well as its edges.
  EXPECT_EQ(manager->detector->knownTxns, (std::unordered_set<TxnId>{2, 3}));
  EXPECT_TRUE(checkInvariants(*manager).empty());
  // And the survivor goes on: it takes the key its dead waiter-for held.
  EXPECT_TRUE(write(*manager, *t3, "a", bytesOf("3")));
  EXPECT_TRUE(commit(*manager, *t3));
}

// One wait-for graph, built edge by edge through refused writes, and the transaction that must be
// aborted when it closes.
struct DeadlockCase {
  std::string name;
  // Transaction i (from 1) holds the key "k<i>"; then each pair (w, h) is a
  // write by w of h's key, all refused; the last one closes the cycle.
  int transactions = 0;
  std::vector<WaitEdge> waits;
  // The largest identifier on the cycle itself: in the last case 4 waits for 1 but nobody waits
  // for 4, so 2 is chosen.
  TxnId victim = 0;
};

// In the third case 1 asks for the key of 2 and closes 1 -> 2 -> 3 -> 1, so the victim is neither
// the writer nor the holder.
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
      // The key is named after the identifier the manager gave, so the waits can find it by the
      // holder's number.
      ASSERT_TRUE(write(*manager, *txn, "k" + std::to_string(txn->id), bytesOf("held")));
      txns[txn->id] = txn;
    }
    for (const WaitEdge& wait : c.waits) {
      // The closing write is refused too, even when its holder was the victim and the key has just
      // become free: the writer has to try again.
      EXPECT_FALSE(write(*manager, *txns[wait.waiter], "k" + std::to_string(wait.holder),
                         bytesOf("wanted")));
    }
    for (const auto& [id, txn] : txns) {
      EXPECT_EQ(txn->state, id == c.victim ? tsAborted : tsActive) << "transaction " << id;
      EXPECT_EQ(manager->txns.contains(id), id != c.victim) << "transaction " << id;
    }
    EXPECT_FALSE(manager->detector->knownTxns.contains(c.victim));
    // Removing the victim takes its edges with it, which breaks the cycle. Other edges may stay,
    // such as 4 -> 1 in the last case.
    EXPECT_FALSE(deadlock::hasDeadlock(*manager->detector));

    // The victim's pending version was never published, so its key is free.
    const TxnId survivor = c.victim == 1 ? 2 : 1;
    // Aborting the victim dropped its claim on the key, so the check finds neither a pending
    // holder nor a published version.
    EXPECT_TRUE(
        write(*manager, *txns[survivor], "k" + std::to_string(c.victim), bytesOf("taken over")));
  }
}

TEST(WriteTest, AnEmptyValueIsAcceptedAsAWrite) {
  const auto manager = newTxnManager(30000);
  const auto txn = beginTxn(*manager, 0);
  EXPECT_TRUE(write(*manager, *txn, "key1", Bytes{}));
  // The empty value is stored as a pending version like any other.
  EXPECT_TRUE(txn->writeSet.at("key1")->value.empty());
}

}  // namespace
}  // namespace core::mvcc
