/*
 * Runs transactions against a fresh manager per test, or per case in the visibility table, and
 * checks which version a reader gets. Most tests go through read(), so the reader's writeSet, the
 * search over a key's published versions and the recording in readSet are exercised together; the
 * last test calls isVisible() directly on a chosen version. Results depend on the order in which
 * transactions begin and commit, since ids are handed out in begin order and a reader's snapshot
 * is fixed when it begins.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/bytes.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// Commits `value` for `key` in a transaction of its own.
void commitValue(TxnManager& manager, const std::string& key, const Bytes& value) {
  // Each call uses up one transaction id, which counts in tests that rely on ids. A failing ASSERT
  // returns from this helper only, so the calling test carries on.
  const auto txn = beginTxn(manager, 0);
  ASSERT_TRUE(write(manager, *txn, key, value));
  ASSERT_TRUE(commit(manager, *txn));
}

TEST(ReadTest, OwnPendingWritesComeFirstAndAnEmptyValueReadsAsAbsent) {
  const auto manager = newTxnManager(30000);
  commitValue(*manager, "key1", bytesOf("published"));
  const auto txn = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *txn, "key1", bytesOf("mine")));
  // The lookup in writeSet returns before the published versions are searched, and so before the
  // insertion into readSet.
  EXPECT_EQ(read(*manager, *txn, "key1").value, bytesOf("mine"));
  EXPECT_TRUE(txn->readSet.empty()) << "own writes are not recorded as reads";

  ASSERT_TRUE(write(*manager, *txn, "key1", Bytes{}));
  // The empty pending write is still found in writeSet, so the read ends there and does not fall
  // back to "published".
  const ReadResult deleted = read(*manager, *txn, "key1");
  EXPECT_FALSE(deleted.found);
  EXPECT_TRUE(deleted.value.empty());
}

TEST(ReadTest, AnotherRunningTransactionsWriteIsNeverSeen) {
  const auto manager = newTxnManager(30000);
  const auto writer = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *writer, "key1", bytesOf("value1")));
  const auto reader = beginTxn(*manager, 0);
  const auto [found, value] = read(*manager, *reader, "key1");
  EXPECT_FALSE(found);
  EXPECT_TRUE(value.empty());
  EXPECT_TRUE(reader->readSet.empty());
}

TEST(ReadTest, CommitsBeforeTheReaderBeganAreSeenAndLaterOnesAreNot) {
  const auto manager = newTxnManager(30000);
  commitValue(*manager, "before", bytesOf("b"));
  // The ids are 1 for "before", 2 here, 3 for the reader and 4 for "after". Transaction 2 has a
  // lower id than the reader, so only its place in the snapshot as still running hides its commit;
  // 4 is hidden because it began later.
  const auto runningMeanwhile = beginTxn(*manager, 0);
  const auto reader = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *runningMeanwhile, "during", bytesOf("d")));
  ASSERT_TRUE(commit(*manager, *runningMeanwhile));
  commitValue(*manager, "after", bytesOf("a"));

  const ReadResult before = read(*manager, *reader, "before");
  EXPECT_TRUE(before.found);
  EXPECT_EQ(before.value, bytesOf("b"));
  EXPECT_FALSE(read(*manager, *reader, "during").found);
  EXPECT_FALSE(read(*manager, *reader, "after").found);
  EXPECT_FALSE(read(*manager, *reader, "never written").found);
  // A key enters readSet only once a version is chosen, so the three failed reads leave nothing
  // behind.
  EXPECT_EQ(reader->readSet, std::unordered_set<std::string>{"before"});

  const auto laterReader = beginTxn(*manager, 0);
  EXPECT_EQ(read(*manager, *laterReader, "during").value, bytesOf("d"));
  EXPECT_EQ(read(*manager, *laterReader, "after").value, bytesOf("a"));
}

TEST(ReadTest, AVisibleEmptyValueReadsAsAbsentButCountsAsARead) {
  const auto manager = newTxnManager(30000);
  commitValue(*manager, "key1", bytesOf("old"));
  commitValue(*manager, "key1", Bytes{});
  const auto reader = beginTxn(*manager, 0);
  EXPECT_FALSE(read(*manager, *reader, "key1").found);
  // The key is recorded when the visible version is chosen, before read() turns its empty value
  // into "not found".
  EXPECT_TRUE(reader->readSet.contains("key1"));
}

TEST(ReadTest, ASupersededVersionIsSeenOnlyByReadersThatCannotSeeItsSuccessor) {
  const auto manager = newTxnManager(30000);
  commitValue(*manager, "key1", bytesOf("v1"));    // transaction 1
  const auto successor = beginTxn(*manager, 0);    // 2
  const auto earlyReader = beginTxn(*manager, 0);  // 3: 2 is running
  ASSERT_TRUE(write(*manager, *successor, "key1", bytesOf("v2")));
  ASSERT_TRUE(commit(*manager, *successor));
  const auto lateReader = beginTxn(*manager, 0);

  EXPECT_EQ(manager->versions.at("key1").front()->supersededBy, successor->id);
  // The search probes v2 first and finds its writer 2 in the snapshot, then steps back to v1,
  // whose superseder is that same transaction and so does not hide it.
  EXPECT_EQ(read(*manager, *earlyReader, "key1").value, bytesOf("v1"));
  EXPECT_EQ(read(*manager, *lateReader, "key1").value, bytesOf("v2"));
}

TEST(ReadTest, ACommittedTransactionStillReadsItsOwnWrites) {
  const auto manager = newTxnManager(30000);
  const auto txn = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *txn, "key1", bytesOf("mine")));
  ASSERT_TRUE(commit(*manager, *txn));
  EXPECT_EQ(read(*manager, *txn, "key1").value, bytesOf("mine"));
}

TEST(ReadTest, AReaderInALongHistoryReadsTheValueCommittedLastBeforeItBegan) {
  // Readers begun before the first commit and after each one, the history
  // grown to 40 versions with every reader still running; then the same
  // readers ended, so that their snapshots answer from what they kept.
  constexpr int kVersions = 40;
  // With the default options no version is reclaimed, so a reader that has ended can still find
  // its old one in the second pass.
  const auto manager = newTxnManager(30000);
  std::vector<std::shared_ptr<Transaction>> readers;  // readers[n] began after n commits
  for (int n = 0; n <= kVersions; ++n) {
    readers.push_back(beginTxn(*manager, 0));
    if (n < kVersions) {
      commitValue(*manager, "key1", bytesOf("v" + std::to_string(n + 1)));
    }
  }
  for (const bool ended : {false, true}) {
    for (int n = 0; n <= kVersions; ++n) {
      SCOPED_TRACE("reader after " + std::to_string(n) + " commits" + (ended ? ", ended" : ""));
      // The readers cover every distance from the newest version. For n = 30 the search probes
      // indexes 39, 37, 33 and 25, finds 25 seen, and narrows 26 to 32 down to index 29, which
      // holds v30. For n = 0 it reaches index 0 unseen and finds nothing.
      const ReadResult result = read(*manager, *readers[n], "key1");
      EXPECT_EQ(result.found, n > 0);
      EXPECT_EQ(result.value, n > 0 ? bytesOf("v" + std::to_string(n)) : Bytes{});
    }
    for (const auto& reader : readers) {
      // The short circuit commits each reader once, at the end of the first pass.
      ASSERT_TRUE(ended || commit(*manager, *reader));
    }
    EXPECT_TRUE(checkInvariants(*manager).empty());
  }
}

// Transactions 1 and 2 commit, 3 runs, then the reader 4 begins (it sees 1
// and 2 as finished, 3 as running), then 5 and 6 begin; 7 begins once all of
// them ended. The version's writer writes "k" and commits in its turn (1
// and 2 before the reader began, 3, 4 and 6 after it), then the superseder
// does, which its commit makes it.
struct VisibilityCase {
  std::string rule;
  TxnId writer = 0;
  // Zero means that nobody supersedes the version; no transaction has that id, so writesInTurn
  // never matches it.
  TxnId superseder = 0;
  bool visible = false;
};

TEST(VisibilityTest, TheRulesDecideInOrder) {
  constexpr TxnId kReader = 4;
  const std::vector<VisibilityCase> cases = {
      {"own live version", kReader, 0, true},
      {"own superseded version", kReader, 7, false},
      {"writer began and committed after the reader", 6, 0, false},
      {"writer was running when the reader began", 3, 0, false},
      {"writer committed before the reader began", 1, 0, true},
      {"superseded by the reader", 1, kReader, false},
      {"superseded by a commit before the reader began", 1, 2, false},
      {"superseder was running when the reader began", 1, 3, true},
      {"superseder began after the reader", 1, 6, true},
  };
  for (const VisibilityCase& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto manager = newTxnManager(30000);
    std::unordered_map<TxnId, std::shared_ptr<Transaction>> txns;
    const auto writesInTurn = [&](TxnId id) {
      const auto& txn = txns.at(id);
      if (id == c.writer || id == c.superseder) {
        ASSERT_TRUE(write(*manager, *txn, "k", bytesOf("by " + toString(id))));
      }
      ASSERT_TRUE(commit(*manager, *txn));
    };
    for (const TxnId id : {1, 2}) {
      txns[id] = beginTxn(*manager, 0);
      writesInTurn(id);
    }
    // All four begin before any of them commits, which puts 3 in the reader's snapshot as running
    // and makes 5 and 6 later than the reader.
    for (int i = 3; i <= 6; ++i) {
      const auto txn = beginTxn(*manager, 0);
      txns[txn->id] = txn;
    }
    // The table names transactions by number, so it holds only if a fresh manager counts up from
    // 1.
    ASSERT_EQ(txns.at(kReader)->id, kReader);
    for (const TxnId id : {3, 4, 5, 6}) {
      writesInTurn(id);
    }
    txns[7] = beginTxn(*manager, 0);
    writesInTurn(7);

    const auto& published = manager->versions.at("k");
    ASSERT_EQ(published.size(), c.superseder == 0 ? 1U : 2U);
    // Versions stand in commit order, so the front one is the writer's, even when a superseder has
    // added a second.
    const Version& version = *published.front();
    ASSERT_EQ(version.txnId, c.writer);
    ASSERT_EQ(version.supersededBy, c.superseder);
    // Asking isVisible() directly also covers versions that a read would pass over for a newer
    // one. The reader has ended by now, so the answer rests on the snapshot its record keeps: with
    // writer 1, superseder 2 hides the version because it had finished, while superseder 3 does
    // not because it was running.
    EXPECT_EQ(isVisible(*manager, *txns.at(kReader), version), c.visible);
  }
}

}  // namespace
}  // namespace core::mvcc
