// Reclamation: what no running or future transaction can read leaves the
// manager, what one still can stays, and every answer is as without it.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/common/bytes.h"
#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

constexpr TxnManagerOptions kReclaiming{.reclaimVersions = true};

std::shared_ptr<TxnManager> reclaimingManager() { return newTxnManager(30000, {}, kReclaiming); }

void commitValue(TxnManager& manager, const std::string& key, const std::string& value) {
  const auto txn = beginTxn(manager, 0);
  ASSERT_TRUE(write(manager, *txn, key, bytesOf(value)));
  ASSERT_TRUE(commit(manager, *txn));
}

std::string readText(TxnManager& manager, Transaction& reader, const std::string& key) {
  const ReadResult result = read(manager, reader, key);
  return {result.value.begin(), result.value.end()};
}

// The keys the manager keeps an entry of beside `versions`.
std::vector<std::string> indexedKeys(const TxnManager& manager) DBCORE_NO_THREAD_SAFETY_ANALYSIS {
  std::vector<std::string> keys;
  for (const auto& [key, index] : RecordAccess::indexes(manager).keys) {
    keys.push_back(key);
  }
  return keys;
}

// The writers of the versions a key keeps, oldest first.
std::vector<TxnId> keptWriters(const TxnManager& manager, const std::string& key) {
  std::vector<TxnId> writers;
  for (const auto& version : manager.versions.at(key)) {
    writers.push_back(version->txnId);
  }
  return writers;
}

TEST(ReclamationTest, OffEveryVersionAndCommittedIdIsKept) {
  const auto manager = newTxnManager(30000);
  for (int n = 1; n <= 10; ++n) {
    commitValue(*manager, "k", std::to_string(n));
  }
  EXPECT_EQ(manager->versions.at("k").size(), 10U);
  EXPECT_EQ(manager->committedIds.size(), 10U);
  EXPECT_FALSE(manager->options.reclaimVersions);
}

TEST(ReclamationTest, WithNobodyRunningOnlyTheLiveVersionStays) {
  const auto manager = reclaimingManager();
  for (int n = 1; n <= 10; ++n) {
    commitValue(*manager, "k", std::to_string(n));
    commitValue(*manager, "other", std::to_string(n));
    EXPECT_EQ(manager->versions.at("k").size(), 1U);
    EXPECT_TRUE(manager->committedIds.empty());
    ASSERT_EQ(checkInvariants(*manager), std::vector<std::string>{});
  }
  const auto reader = beginTxn(*manager, 0);
  EXPECT_EQ(readText(*manager, *reader, "k"), "10");
}

// A running transaction keeps what it can read, and what was superseded
// after it began, until it ends; then all but the live version goes.
TEST(ReclamationTest, ARunningReaderKeepsItsVersionUntilItEnds) {
  const auto manager = reclaimingManager();
  commitValue(*manager, "k", "old");  // transaction 1
  const auto reader = beginTxn(*manager, 0);
  for (int n = 1; n <= 9; ++n) {
    commitValue(*manager, "k", "new" + std::to_string(n));
  }
  EXPECT_EQ(readText(*manager, *reader, "k"), "old");
  EXPECT_EQ(manager->versions.at("k").size(), 10U);
  EXPECT_EQ(manager->committedIds.size(), 9U) << "the commits after the reader began";
  ASSERT_EQ(checkInvariants(*manager), std::vector<std::string>{});

  const auto later = beginTxn(*manager, 0);
  EXPECT_EQ(readText(*manager, *later, "k"), "new9");
  ASSERT_TRUE(commit(*manager, *reader));
  // `later` is now the oldest: it began after every commit, so only the
  // version it reads is readable.
  EXPECT_EQ(keptWriters(*manager, "k"), (std::vector<TxnId>{11}));
  EXPECT_EQ(readText(*manager, *later, "k"), "new9");
  EXPECT_TRUE(manager->committedIds.empty()) << "every commit had an id below `later`";
  EXPECT_EQ(checkInvariants(*manager), std::vector<std::string>{});
}

// The low-water mark is the oldest running transaction, whichever ends
// first: a younger one's end frees nothing the oldest can still read.
TEST(ReclamationTest, OnlyTheOldestRunningTransactionsEndRaisesTheMark) {
  const auto manager = reclaimingManager();
  commitValue(*manager, "k", "v1");           // 1
  const auto oldest = beginTxn(*manager, 0);  // 2
  commitValue(*manager, "k", "v3");           // 3
  const auto middle = beginTxn(*manager, 0);  // 4
  commitValue(*manager, "k", "v5");           // 5
  commitValue(*manager, "k", "v6");           // 6
  ASSERT_TRUE(rollback(*manager, *middle));
  EXPECT_EQ(keptWriters(*manager, "k"), (std::vector<TxnId>{1, 3, 5, 6}));
  EXPECT_EQ(readText(*manager, *oldest, "k"), "v1");
  ASSERT_TRUE(rollback(*manager, *oldest));
  EXPECT_EQ(keptWriters(*manager, "k"), (std::vector<TxnId>{6}));
  EXPECT_EQ(checkInvariants(*manager), std::vector<std::string>{});
}

// Unreadable versions leave in batches: never more of them are kept than
// readable ones.
TEST(ReclamationTest, UnreadableVersionsNeverOutnumberTheReadableOnes) {
  const auto manager = reclaimingManager();
  std::vector<std::shared_ptr<Transaction>> readers;
  for (int n = 0; n < 40; ++n) {
    commitValue(*manager, "k", std::to_string(n));
    readers.push_back(beginTxn(*manager, 0));
  }
  // Reader 2j began after the j-th commit; once it ends, the next reader
  // can read the versions from the (j + 1)-th on.
  for (const auto& reader : readers) {
    const std::size_t j = reader->id / 2;
    const std::size_t readable = j == 40 ? 1 : 40 - j;
    ASSERT_TRUE(commit(*manager, *reader));
    EXPECT_LT(manager->versions.at("k").size(), 2 * readable);
    ASSERT_EQ(checkInvariants(*manager), std::vector<std::string>{});
  }
  EXPECT_EQ(manager->versions.at("k").size(), 1U);
}

// A key at rest, its live version alone, costs its array of one slot and
// no entry in the manager's own index, whether it got there by commits
// with nobody else running or by the end of a reader that kept older
// versions.
TEST(ReclamationTest, AKeyDownToItsLiveVersionHoldsOneSlotAndNoIndexEntry) {
  const auto manager = reclaimingManager();
  const auto atRest = [&] {
    EXPECT_EQ(manager->versions.at("k").size(), 1U);
    EXPECT_EQ(manager->versions.at("k").capacity(), 1U);
    EXPECT_TRUE(indexedKeys(*manager).empty());
    EXPECT_EQ(checkInvariants(*manager), std::vector<std::string>{});
  };
  for (int n = 0; n < 3; ++n) {
    commitValue(*manager, "k", std::to_string(n));
    atRest();
  }
  const auto reader = beginTxn(*manager, 0);
  for (int n = 0; n < 3; ++n) {
    commitValue(*manager, "k", "new" + std::to_string(n));
  }
  ASSERT_EQ(manager->versions.at("k").size(), 4U);
  EXPECT_EQ(readText(*manager, *reader, "k"), "2");
  ASSERT_TRUE(rollback(*manager, *reader));
  atRest();
  EXPECT_EQ(keptWriters(*manager, "k"), (std::vector<TxnId>{7}));
}

// A handle from readShared, and so a read copying outside the lock, keeps
// its version alive after reclamation freed it from the manager.
TEST(ReclamationTest, AReadersHandleOutlivesTheVersionsReclamation) {
  const auto manager = reclaimingManager();
  commitValue(*manager, "k", "kept by the handle");
  std::shared_ptr<const Bytes> handle;
  {
    const auto reader = beginTxn(*manager, 0);
    handle = readShared(*manager, *reader, "k");
    ASSERT_TRUE(handle);
    EXPECT_TRUE(reader->readSet.contains("k"));
    ASSERT_TRUE(commit(*manager, *reader));
  }
  for (int n = 0; n < 4; ++n) {
    commitValue(*manager, "k", "newer");
  }
  ASSERT_EQ(manager->versions.at("k").size(), 1U);
  EXPECT_EQ(*handle, bytesOf("kept by the handle"));
}

// An ended transaction reads its own writes as before; a published version
// it saw may be gone, and then it finds nothing rather than another one.
TEST(ReclamationTest, AnEndedReaderFindsItsOwnWritesAndNeverANewerVersion) {
  const auto manager = reclaimingManager();
  commitValue(*manager, "k", "seen");
  const auto reader = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *reader, "mine", bytesOf("own")));
  ASSERT_TRUE(commit(*manager, *reader));
  commitValue(*manager, "k", "newer");
  EXPECT_FALSE(read(*manager, *reader, "k").found);
  EXPECT_EQ(readShared(*manager, *reader, "k"), nullptr);
  EXPECT_EQ(readText(*manager, *reader, "mine"), "own");
}

TEST(ReadSharedTest, AnswersAsReadDoes) {
  for (const bool reclaim : {false, true}) {
    SCOPED_TRACE(reclaim ? "reclaiming" : "keeping");
    const auto manager = newTxnManager(30000, {}, {.reclaimVersions = reclaim});
    commitValue(*manager, "published", "p");
    commitValue(*manager, "deleted", "");
    const auto reader = beginTxn(*manager, 0);
    ASSERT_TRUE(write(*manager, *reader, "own", bytesOf("o")));
    for (const std::string key : {"published", "deleted", "own", "missing"}) {
      SCOPED_TRACE(key);
      const ReadResult copied = read(*manager, *reader, key);
      const std::shared_ptr<const Bytes> shared = readShared(*manager, *reader, key);
      EXPECT_EQ(shared != nullptr, copied.found);
      if (shared) {
        EXPECT_EQ(*shared, copied.value);
      }
    }
    EXPECT_TRUE(reader->readSet.contains("deleted")) << "a visible empty value counts as read";
    EXPECT_FALSE(reader->readSet.contains("own"));
  }
}

}  // namespace
}  // namespace core::mvcc
