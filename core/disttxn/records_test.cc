/*
 * Checks how managers, transactions and participants look when newly made, and the small functions
 * that read them. The manager tests begin transactions and compare the ids, the registry and the
 * timeout with what the manager held. The other tests build a transaction or a participant
 * directly, without a manager, and so pin down what is accepted unchecked. No test here runs a
 * commit or a rollback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/testing/test_printers.h"

namespace core::disttxn {
namespace {

// Reads the same clock in the same unit as newDistributedTransaction, so the results can be
// compared with createdAtNs.
std::int64_t monotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(DistTxnManagerTest, NewManagerHasItsDefaults) {
  const auto manager = newDistTxnManager();
  EXPECT_EQ(manager->nextId, 1U);
  EXPECT_TRUE(manager->transactions.empty());
  // In nanoseconds: 60 seconds, and 30 seconds below.
  EXPECT_EQ(manager->longTimeoutNs, 60'000'000'000);
  EXPECT_EQ(manager->txnTimeoutNs, 30'000'000'000);
}

TEST(DistTxnManagerTest, IdsCountPerManagerAndEveryTransactionIsRegistered) {
  const auto first = newDistTxnManager();
  const auto second = newDistTxnManager();
  const auto a = beginTransaction(*first, "coord");
  const auto b = beginTransaction(*first, "coord");
  const auto c = beginTransaction(*second, "other");
  EXPECT_EQ(a->id, 1U);
  EXPECT_EQ(b->id, 2U);
  EXPECT_EQ(c->id, 1U);
  // Ids 1 and 2 are taken, so 3 is next; the second manager's begin did not move this counter.
  EXPECT_EQ(first->nextId, 3U);
  ASSERT_EQ(first->transactions.size(), 2U);
  EXPECT_EQ(first->transactions.at(1), a);
  EXPECT_EQ(first->transactions.at(2), b);
  EXPECT_EQ(second->transactions.at(1), c);
}

TEST(DistTxnManagerTest, BegunTransactionStartsActiveWithTheManagersTimeout) {
  const auto manager = newDistTxnManager();
  manager->txnTimeoutNs = 1234;
  // The two readings bracket the creation. The bounds are inclusive because neighbouring readings
  // of the clock may be equal.
  const std::int64_t before = monotonicNowNs();
  const auto txn = beginTransaction(*manager, "coord");
  const std::int64_t after = monotonicNowNs();
  EXPECT_EQ(txn->coordinator, "coord");
  EXPECT_EQ(txn->state, dtsActive);
  EXPECT_TRUE(txn->participants.empty());
  EXPECT_EQ(txn->timeoutNs, 1234);
  EXPECT_GE(txn->createdAtNs, before);
  EXPECT_LE(txn->createdAtNs, after);
}

TEST(DistributedTransactionTest, NewTransactionIsNeitherNumberedNorRegistered) {
  const auto txn = newDistributedTransaction("", 30'000'000'000);
  // Id 0 marks a transaction that no manager has numbered, since managers count from 1.
  EXPECT_EQ(txn->id, 0U);
  EXPECT_EQ(txn->coordinator, "");
  EXPECT_EQ(txn->state, dtsActive);
  EXPECT_EQ(txn->timeoutNs, 30'000'000'000);
}

TEST(DistributedTransactionTest, ReAddingAParticipantReplacesItsRecordWithClearFlags) {
  const auto txn = newDistributedTransaction("coord", 0);
  addParticipant(*txn, "p1", "", 0);
  Participant& first = txn->participants.at("p1");
  // All three flags are raised, so the final comparison fails if re-adding merges the records
  // instead of replacing the old one.
  first.prepared = first.committed = first.aborted = true;
  addParticipant(*txn, "p1", "db2", 7000);
  ASSERT_EQ(txn->participants.size(), 1U);
  EXPECT_EQ(txn->participants.at("p1"), (Participant{.nodeId = "p1", .host = "db2", .port = 7000}));
}

TEST(DistributedTransactionTest, ParticipantsJoinInAnyStateWithAnyArguments) {
  const auto txn = newDistributedTransaction("coord", 0);
  // Set by hand, to show that addParticipant neither looks at the state nor changes it.
  txn->state = dtsCommitted;
  // An empty nodeId is a key like any other, and the negative port is stored as given.
  addParticipant(*txn, "", "", -5);
  addParticipant(*txn, "big", "host", 1'000'000);
  EXPECT_EQ(txn->state, dtsCommitted);
  EXPECT_EQ(txn->participants.at("").port, -5);
  EXPECT_EQ(txn->participants.at("big").port, 1'000'000);
}

TEST(ParticipantTest, OnlyAHostTogetherWithAPositivePortIsRemote) {
  struct Case {
    std::string host;
    std::int64_t port;
    bool remote;
  };
  // Covers each half missing, then the edge between ports 0 and 1. The last row, 70000, lies above
  // the TCP range and still counts as remote.
  const std::vector<Case> cases = {
      {"", 0, false},     {"db1", 0, false}, {"", 7000, false},
      {"db1", -1, false}, {"db1", 1, true},  {"127.0.0.1", 70000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRemote(Participant{.nodeId = "n", .host = c.host, .port = c.port}), c.remote)
        << '"' << c.host << "\":" << c.port;
  }
}

TEST(DistTxnStateTest, TextFormIsTheNameAndEmptyOutsideTheEnumeration) {
  // The order matters: each index is cast to the state whose name it must give, from 0 for
  // dtsActive to 6 for dtsAborted.
  const std::vector<std::string> names = {"dtsActive",     "dtsPreparing", "dtsPrepared",
                                          "dtsCommitting", "dtsCommitted", "dtsAborting",
                                          "dtsAborted"};
  for (std::size_t value = 0; value < names.size(); ++value) {
    EXPECT_EQ(toString(static_cast<DistTxnState>(value)), names[value]);
  }
  // The first value past the seven names.
  EXPECT_EQ(toString(static_cast<DistTxnState>(7)), "");
  EXPECT_EQ(toString(static_cast<DistTxnState>(255)), "");
}

}  // namespace
}  // namespace core::disttxn
