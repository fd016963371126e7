// Many threads running short transactions on a few hot counters: no update
// may be lost, and the manager's state must be free of data races, with
// reclamation freeing versions under readers that copy outside the lock,
// and with transactions made on one thread and freed on another (the
// per-thread block cache is on in the sanitizer builds too).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/bytes.h"
#include "core/mvcc/internal/address_sanitizer.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

constexpr int kThreads = 8;
constexpr int kTransactionsPerThread = 100;
constexpr std::size_t kKeys = 3;

const std::array<std::string, kKeys> kCounterKeys = {"c0", "c1", "c2"};

std::int64_t counterValue(const ReadResult& read) {
  return read.found ? std::stoll(std::string(read.value.begin(), read.value.end())) : 0;
}

using Tally = std::array<std::atomic<std::int64_t>, kKeys>;

// A refused write is tried again a few times before the transaction gives
// up, as a client that waits would; meanwhile its wait edge stays, so that
// writers of counter pairs can close wait cycles.
constexpr int kWriteAttempts = 4;

bool writeWithRetries(TxnManager& manager, Transaction& txn, const std::string& key,
                      const Bytes& value) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (write(manager, txn, key, value)) {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// An increment that still cannot commit after this long means the writers
// starve one another: the test fails instead of spinning for ever. A whole
// run takes well under a second; the attempts an increment needs vary
// widely (hundreds are not rare), so the bound is on time, not attempts.
constexpr std::chrono::seconds kPatience{60};

// Increments `keysPerTxn` distinct counters in one transaction, retrying
// from a fresh transaction until one commits. Returns whether one committed
// within kPatience.
bool incrementOnce(TxnManager& manager, std::mt19937& random, std::size_t keysPerTxn,
                   Tally& committed) {
  std::array<std::size_t, kKeys> order = {0, 1, 2};
  std::shuffle(order.begin(), order.end(), random);
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < giveUp) {
    const auto txn = beginTxn(manager, 0);
    bool refused = false;
    for (std::size_t k = 0; k < keysPerTxn && !refused; ++k) {
      const std::string& key = kCounterKeys[order[k]];
      const std::int64_t value = counterValue(read(manager, *txn, key));
      refused = !writeWithRetries(manager, *txn, key, bytesOf(std::to_string(value + 1)));
    }
    if (!refused && commit(manager, *txn)) {
      for (std::size_t k = 0; k < keysPerTxn; ++k) {
        ++committed[order[k]];
      }
      return true;
    }
    if (!rollback(manager, *txn)) {
      // Already ended by another thread's write, as a deadlock victim.
      EXPECT_EQ(txn->state, tsAborted);
    }
    std::this_thread::yield();
  }
  return false;
}

void runHotCounters(std::size_t keysPerTxn, bool reclaim) {
  const auto manager = newTxnManager(30000, {}, {.reclaimVersions = reclaim});
  Tally committed{};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<std::mt19937::result_type>(t));
      for (int i = 0; i < kTransactionsPerThread; ++i) {
        if (!incrementOnce(*manager, random, keysPerTxn, committed)) {
          ADD_FAILURE() << "thread " << t << ": no commit within " << kPatience.count() << " s";
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  const auto reader = beginTxn(*manager, 0);
  std::int64_t total = 0;
  for (std::size_t k = 0; k < kKeys; ++k) {
    EXPECT_EQ(counterValue(read(*manager, *reader, kCounterKeys[k])), committed[k].load())
        << kCounterKeys[k];
    total += committed[k].load();
  }
  EXPECT_EQ(total, std::int64_t{kThreads} * kTransactionsPerThread *
                       static_cast<std::int64_t>(keysPerTxn));
  EXPECT_EQ(manager->txns.size(), 1U) << "only the final reader is still running";
}

class ConcurrencyTest : public testing::TestWithParam<bool> {};

TEST_P(ConcurrencyTest, HotCountersLoseNoUpdate) { runHotCounters(1, GetParam()); }

// Two counters per transaction, taken in random order, so that writers also
// close wait cycles and abort each other's transactions as victims.
TEST_P(ConcurrencyTest, HotCounterPairsLoseNoUpdateAcrossDeadlockAborts) {
  runHotCounters(2, GetParam());
}

// Two threads each begin transactions and hand them to the other, which
// writes, commits and drops them: every record is freed on the thread that
// did not make it, so each thread's block cache fills with the other's
// blocks and hands them out for its own next begins.
TEST_P(ConcurrencyTest, TransactionsFreedOnAnotherThreadThanMadeThem) {
  constexpr int kHandedOver = 2000;
  const auto manager = newTxnManager(30000, {}, {.reclaimVersions = GetParam()});
  struct Mailbox {
    std::mutex lock;
    std::vector<std::shared_ptr<Transaction>> txns;
  };
  std::array<Mailbox, 2> boxes;
  std::atomic<int> committed{0};
  const auto work = [&](int self) {
    Mailbox& mine = boxes[static_cast<std::size_t>(self)];
    Mailbox& theirs = boxes[static_cast<std::size_t>(1 - self)];
    int made = 0;
    int finished = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((made < kHandedOver || finished < kHandedOver) &&
           std::chrono::steady_clock::now() < giveUp) {
      if (made < kHandedOver) {
        auto txn = beginTxn(*manager, 0);
        const std::scoped_lock guard(theirs.lock);
        theirs.txns.push_back(std::move(txn));
        ++made;
      }
      std::vector<std::shared_ptr<Transaction>> handed;
      {
        const std::scoped_lock guard(mine.lock);
        handed.swap(mine.txns);
      }
      for (auto& txn : handed) {
        // A key of its own, so that no handed transaction waits for another.
        if (write(*manager, *txn, "k" + toString(txn->id), bytesOf("v")) &&
            commit(*manager, *txn)) {
          ++committed;
        }
        ++finished;
        txn.reset();  // its last owner: freed here, on the other thread
      }
    }
  };
  std::thread other(work, 1);
  work(0);
  other.join();
  EXPECT_EQ(committed.load(), 2 * kHandedOver);
  EXPECT_TRUE(manager->txns.empty());
  EXPECT_EQ(checkInvariants(*manager), std::vector<std::string>{});
}

// Under AddressSanitizer a record's block waits in the cache poisoned, so
// a use of a transaction after its last owner let it go is reported.
TEST(BlockCacheTest, AFreedTransactionsBlockIsPoisonedWhileCached) {
#ifndef CORE_MVCC_ADDRESS_SANITIZER
  GTEST_SKIP() << "only AddressSanitizer builds poison cached blocks";
#else
  const auto manager = newTxnManager(30000);
  auto txn = beginTxn(*manager, 0);
  ASSERT_TRUE(commit(*manager, *txn));
  const Transaction* const freed = txn.get();
  EXPECT_FALSE(__asan_address_is_poisoned(&freed->mode));
  txn.reset();
  EXPECT_TRUE(__asan_address_is_poisoned(&freed->mode));
  const auto next = beginTxn(*manager, 0);  // takes the cached block back
  EXPECT_EQ(next.get(), freed);
  EXPECT_FALSE(__asan_address_is_poisoned(&next->mode));
#endif
}

INSTANTIATE_TEST_SUITE_P(Reclamation, ConcurrencyTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "On" : "Off";
                         });

// A transaction's own thread watches its state without the manager's lock
// while another thread's write aborts it as a deadlock victim. Nothing but
// the state itself orders the abort before the watcher's reads, so a state
// that were a plain field would be a data race that ThreadSanitizer reports.
TEST(VictimStateTest, AVictimsOwnThreadSeesItsAbortWithoutTheLock) {
  const auto manager = newTxnManager(30000);
  const auto holder = beginTxn(*manager, 0);
  const auto victim = beginTxn(*manager, 0);  // the larger identifier
  ASSERT_TRUE(write(*manager, *holder, "a", bytesOf("1")));
  ASSERT_TRUE(write(*manager, *victim, "b", bytesOf("2")));
  ASSERT_FALSE(write(*manager, *victim, "a", bytesOf("2")));  // waits for the holder

  TxnState seen = tsActive;
  std::thread watcher([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (victim->state == tsActive && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
    seen = victim->state;
  });
  EXPECT_FALSE(write(*manager, *holder, "b", bytesOf("1")));  // closes the cycle
  watcher.join();
  EXPECT_EQ(seen, tsAborted);
  EXPECT_EQ(holder->state, tsActive);
}

}  // namespace
}  // namespace core::mvcc
