// The participant's memory of its transactions: every answer the table of
// transaction_states.h allows, what survives a crash, and a store that fails.
#include "tools/participant_server/transaction_states.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/disttxn/internal/wal_record_store.h"
#include "core/wal/memory_file_layer.h"

namespace participant_server {
namespace {

using Disk = std::shared_ptr<core::wal::MemoryFileLayer>;

// The path is fixed, so opening a second time on the same disk contents replays them as a restart
// would.
TransactionStates open(const Disk& disk) {
  return TransactionStates(core::disttxn::openWalRecordStore("/state", disk));
}

// Crosses the three requests with the four states: each group of three rows shares one history in
// before, which leads to unknown, prepared, committed or rolled back.
TEST(TransactionStatesTest, EachRequestFromEachStateAfterARestart) {
  struct Row {
    std::vector<std::string> before;  // requests agreed to before the crash
    std::string op;
    bool agree;
    TxnOutcome after;
  };
  const std::vector<Row> table = {
      {{}, "PREPARE", true, toPrepared},
      {{}, "COMMIT", true, toCommitted},
      {{}, "ROLLBACK", true, toRolledBack},
      {{"PREPARE"}, "PREPARE", true, toPrepared},
      {{"PREPARE"}, "COMMIT", true, toCommitted},
      {{"PREPARE"}, "ROLLBACK", true, toRolledBack},
      {{"PREPARE", "COMMIT"}, "COMMIT", true, toCommitted},
      {{"PREPARE", "COMMIT"}, "ROLLBACK", false, toCommitted},
      {{"PREPARE", "COMMIT"}, "PREPARE", true, toCommitted},
      {{"PREPARE", "ROLLBACK"}, "ROLLBACK", true, toRolledBack},
      {{"PREPARE", "ROLLBACK"}, "COMMIT", false, toRolledBack},
      {{"PREPARE", "ROLLBACK"}, "PREPARE", false, toRolledBack},
  };
  for (const Row& row : table) {
    std::string name;
    for (const std::string& op : row.before) {
      name += op + " ";
    }
    name += "then " + row.op;
    // A fresh disk for each row makes transaction 7 start out unknown.
    const Disk disk = std::make_shared<core::wal::MemoryFileLayer>();
    {
      TransactionStates states = open(disk);
      for (const std::string& op : row.before) {
        // An assertion, because a row whose history was not accepted would test the wrong starting
        // state.
        ASSERT_TRUE(states.apply(7, op).agree) << name;
      }
    }
    // Only what was synced survives: every agreement was forced first.
    TransactionStates restarted = open(disk->crashImage());
    const Verdict verdict = restarted.apply(7, row.op);
    EXPECT_EQ(verdict.agree, row.agree) << name;
    // In a refused row, after equals the state before the request, so this also checks that a
    // refusal changes nothing.
    EXPECT_EQ(restarted.outcome(7), row.after) << name;
    // Transaction 8 is never requested; finding it would mean that an identifier was decoded
    // wrongly.
    EXPECT_EQ(restarted.outcome(8), toUnknown) << name;
  }
}

TEST(TransactionStatesTest, ARepeatedAnswerForcesNothingNew) {
  const Disk disk = std::make_shared<core::wal::MemoryFileLayer>();
  TransactionStates states = open(disk);
  ASSERT_TRUE(states.apply(1, "PREPARE").agree);
  ASSERT_TRUE(states.apply(1, "COMMIT").agree);
  // Counted after both changes of state, so the two repeats below must add no sync at all.
  const std::uint64_t syncs = disk->fileSyncCount();
  ASSERT_TRUE(states.apply(1, "COMMIT").agree);
  // PREPARE counts as a repeat here too, since a committed transaction stays committed.
  ASSERT_TRUE(states.apply(1, "PREPARE").agree);
  EXPECT_EQ(disk->fileSyncCount(), syncs);
}

// Covers both branches of voteNo(): transaction 1 has no entry and gets one, while transaction 2
// already has one and keeps it.
TEST(TransactionStatesTest, ANoVoteRollsBackOnlyAnUnknownTransaction) {
  const Disk disk = std::make_shared<core::wal::MemoryFileLayer>();
  TransactionStates states = open(disk);
  states.voteNo(1);
  EXPECT_EQ(states.outcome(1), toRolledBack);
  ASSERT_TRUE(states.apply(2, "PREPARE").agree);
  states.voteNo(2);  // prepared: only the coordinator decides now
  EXPECT_EQ(states.outcome(2), toPrepared);
}

TEST(TransactionStatesTest, AfterAFailedSyncEveryRequestIsRefused) {
  const Disk disk = std::make_shared<core::wal::MemoryFileLayer>();
  TransactionStates states = open(disk);
  ASSERT_TRUE(states.apply(1, "PREPARE").agree);
  // Set only after transaction 1 is prepared, so the last check asks about an outcome that the map
  // already holds.
  disk->failSync(EIO);
  EXPECT_EQ(states.apply(2, "PREPARE").why, "the state cannot be written");
  // Even an answer that needs no new record: the state on disk is unknown.
  EXPECT_FALSE(states.apply(1, "PREPARE").agree);
}

}  // namespace
}  // namespace participant_server
