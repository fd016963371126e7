#include <gtest/gtest.h>

#include <memory>
#include <mutex>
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
  const auto txn = beginTxn(manager, 0);
  ASSERT_TRUE(write(manager, *txn, key, value));
  ASSERT_TRUE(commit(manager, *txn));
}

TEST(ReadTest, OwnPendingWritesComeFirstAndAnEmptyValueReadsAsAbsent) {
  const auto manager = newTxnManager(30000);
  commitValue(*manager, "key1", bytesOf("published"));
  const auto txn = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *txn, "key1", bytesOf("mine")));
  EXPECT_EQ(read(*manager, *txn, "key1").value, bytesOf("mine"));
  EXPECT_TRUE(txn->readSet.empty()) << "own writes are not recorded as reads";

  ASSERT_TRUE(write(*manager, *txn, "key1", Bytes{}));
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

TEST(ReadTest, TheVisibleVersionWithTheHighestLogSequenceNumberWinsWhateverItsPosition) {
  const auto manager = newTxnManager(30000);
  commitValue(*manager, "key1", bytesOf("v1"));
  const auto reader = beginTxn(*manager, 0);
  // A visible version with a lower number behind it: an order that no write
  // path produces, but the rule still decides.
  auto lowerNumbered = std::make_shared<Version>(*manager->versions.at("key1").front());
  lowerNumbered->value = bytesOf("v0");
  lowerNumbered->lsn = 0;
  manager->versions.at("key1").push_back(lowerNumbered);
  EXPECT_EQ(read(*manager, *reader, "key1").value, bytesOf("v1"));
}

// Transactions 1 and 2 commit, 3 runs, then the reader 4 begins (it sees 1
// and 2 as finished, 3 as running), then 5 runs and 6 commits.
struct VisibilityCase {
  std::string rule;
  TxnId writer = 0;
  TxnId superseder = 0;
  std::unordered_map<TxnId, TxnState> registered;  // registry entries to force
  bool visible = false;
};

TEST(VisibilityTest, TheRulesDecideInOrder) {
  constexpr TxnId kReader = 4;
  const std::vector<VisibilityCase> cases = {
      {"own live version", kReader, 0, {}, true},
      {"own superseded version", kReader, 1, {}, false},
      {"own version of a reader registered as aborted", kReader, 0, {{kReader, tsAborted}}, false},
      {"writer began after the reader", 5, 0, {}, false},
      {"writer began and committed after the reader", 6, 0, {}, false},
      {"writer was running when the reader began", 3, 0, {}, false},
      {"writer committed before the reader began", 1, 0, {}, true},
      {"writer registered and not committed", 1, 0, {{1, tsActive}}, false},
      {"writer registered as committed", 1, 0, {{1, tsCommitted}}, true},
      {"superseded by the reader", 1, kReader, {}, false},
      {"superseded by a commit before the reader began", 1, 2, {}, false},
      {"superseder registered and not committed", 1, 2, {{2, tsAborted}}, true},
      {"superseder registered as committed", 1, 2, {{2, tsCommitted}}, false},
      {"superseder was running when the reader began", 1, 3, {}, true},
      {"superseder began after the reader", 1, 6, {}, true},
  };
  for (const VisibilityCase& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto manager = newTxnManager(30000);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(commit(*manager, *beginTxn(*manager, 0)));
    }
    const auto running = beginTxn(*manager, 0);
    const auto reader = beginTxn(*manager, 0);
    const auto later = beginTxn(*manager, 0);
    ASSERT_TRUE(commit(*manager, *beginTxn(*manager, 0)));
    ASSERT_EQ(reader->id, kReader);

    for (const auto& [id, state] : c.registered) {
      auto forced = std::make_shared<Transaction>();
      forced->id = id;
      forced->state = state;
      manager->txns.insert_or_assign(id, forced);
    }
    const Version version{.key = "k",
                          .value = bytesOf("v"),
                          .txnId = c.writer,
                          .supersededBy = c.superseder,
                          .lsn = 1};
    const std::lock_guard guard(manager->lock);
    EXPECT_EQ(isVisible(*manager, *reader, version), c.visible);
  }
}

}  // namespace
}  // namespace core::mvcc
