// The manager's records are read by anyone and written only by its
// operations: none of the edits that once let a caller make the indexes lie
// compiles.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/bytes.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// Each edit a caller once could make, as a check over any record type.
template <typename T>
concept StateAssignable = requires(T& t) {
  t.state = tsCommitted;
};
template <typename T>
concept IdAssignable = requires(T& t) {
  t.id = TxnId{0};
};
template <typename T>
concept StartTimeAssignable = requires(T& t) {
  t.startTime = std::int64_t{0};
};
template <typename T>
concept WriteSetAssignable = requires(T& t, const T& other) {
  t.writeSet = other.writeSet;
};
template <typename T>
concept WriteSetClearable = requires(T& t) {
  t.writeSet->clear();
};
template <typename T>
concept ReadSetAssignable = requires(T& t, const T& other) {
  t.readSet = other.readSet;
};
template <typename T>
concept SupersededByAssignable = requires(T& t, const T& other) {
  t.supersededBy = other.supersededBy;
};
template <typename T>
concept NextTxnIdAssignable = requires(T& t, const T& other) {
  t.nextTxnId = other.nextTxnId;
};
template <typename T>
concept CommittedIdsClearable = requires(T& t) {
  t.committedIds->clear();
};
template <typename T>
concept VersionsAssignable = requires(T& t, const T& other) {
  t.versions = other.versions;
};
template <typename T>
concept VersionsClearable = requires(T& t) {
  t.versions->clear();
};
template <typename T>
concept DetectorAssignable = requires(T& t, const T& other) {
  t.detector = other.detector;
};
template <typename T>
concept DetectorWritable = requires(T& t) {
  deadlock::addWait(*t.detector, TxnId{1}, TxnId{2});
};

template <typename T>
concept TransactionWritable = StateAssignable<T> || IdAssignable<T> || StartTimeAssignable<T> ||
    WriteSetAssignable<T> || WriteSetClearable<T> || ReadSetAssignable<T>;
template <typename T>
concept TransactionWritableEverywhere = StateAssignable<T> && IdAssignable<T> &&
    StartTimeAssignable<T> && WriteSetAssignable<T> && WriteSetClearable<T> && ReadSetAssignable<T>;
template <typename T>
concept ManagerWritable = NextTxnIdAssignable<T> || CommittedIdsClearable<T> ||
    VersionsAssignable<T> || VersionsClearable<T> || DetectorAssignable<T> || DetectorWritable<T>;
template <typename T>
concept ManagerWritableEverywhere = NextTxnIdAssignable<T> && CommittedIdsClearable<T> &&
    VersionsAssignable<T> && VersionsClearable<T> && DetectorAssignable<T> && DetectorWritable<T>;

// The checks tell a writable record from a read-only one: records with the
// plain fields that callers once could edit pass every one of them.
struct PlainTransaction {
  TxnId id = 0;
  TxnState state = tsActive;
  std::int64_t startTime = 0;
  std::shared_ptr<std::unordered_map<std::string, std::shared_ptr<Version>>> writeSet;
  std::shared_ptr<std::unordered_set<std::string>> readSet;
};
struct PlainVersion {
  TxnId supersededBy = 0;
};
struct PlainManager {
  TxnId nextTxnId = 1;
  std::shared_ptr<std::vector<TxnId>> committedIds;
  std::shared_ptr<std::unordered_map<std::string, std::vector<std::shared_ptr<Version>>>> versions;
  std::shared_ptr<deadlock::DeadlockDetector> detector;
};
static_assert(TransactionWritableEverywhere<PlainTransaction>);
static_assert(SupersededByAssignable<PlainVersion>);
static_assert(ManagerWritableEverywhere<PlainManager>);

static_assert(!TransactionWritable<Transaction>);
static_assert(!SupersededByAssignable<Version>);
static_assert(!ManagerWritable<TxnManager>);
// Records come only from the component: their constructors take a key that
// only it can make.
static_assert(!std::is_default_constructible_v<RecordKey>);
static_assert(!std::is_copy_constructible_v<Transaction>);
static_assert(!std::is_copy_constructible_v<TxnManager>);

TEST(RecordTest, FieldsCopiedOutAreSnapshotsThatTheManagerKeepsChanging) {
  auto manager = newTxnManager(30000);
  auto txn = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *txn, "k", bytesOf("1")));
  const ReadOnly<WriteSet> saved = txn->writeSet;  // a copy, not a handle
  ASSERT_TRUE(commit(*manager, *txn));
  EXPECT_EQ(saved.size(), 1U);
  EXPECT_TRUE(checkInvariants(*manager).empty());

  // A later writer of the key is not refused because of the copy.
  auto next = beginTxn(*manager, 0);
  EXPECT_TRUE(write(*manager, *next, "k", bytesOf("2")));
  EXPECT_TRUE(checkInvariants(*manager).empty());
}

}  // namespace
}  // namespace core::mvcc
