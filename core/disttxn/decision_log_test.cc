// Two-phase commit with a decision log: identifiers across restarts, the
// commit record forced before any COMMIT, delivery instead of compensation,
// and recovery from what a crash leaves of the log.
#include "core/disttxn/internal/decision_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/disttxn/disttxn.h"
#include "core/disttxn/testing/memory_record_store.h"
#include "core/disttxn/testing/test_printers.h"
#include "loopback/scripted_participant.h"

namespace core::disttxn {
namespace {

using loopback::LoopbackListener;
using loopback::ScriptedReply;
using testing::MemoryDisk;
using testing::openLog;

// Quick retries, so that a participant that never answers costs little.
const CommitRetry kQuickRetry{.attempts = 3,
                              .firstWait = std::chrono::milliseconds(1),
                              .deadline = std::chrono::milliseconds(2000)};

ScriptedReply agree(const std::string& /*request*/) { return ScriptedReply{"OK\n"}; }

// A participant that agrees while `up` is true and refuses otherwise.
class Switchable {
 public:
  Switchable()
      : listener_([this](const std::string&) { return ScriptedReply{up ? "OK\n" : "NO\n"}; }) {}
  std::atomic<bool> up{true};
  [[nodiscard]] std::uint16_t port() const { return listener_.port(); }
  [[nodiscard]] std::vector<std::string> requests() const { return listener_.requests(); }

 private:
  LoopbackListener listener_;
};

std::shared_ptr<DistTxnManager> managerOn(const std::shared_ptr<MemoryDisk>& disk) {
  auto manager = newDistTxnManager(openLog(disk));
  manager->commitRetry = kQuickRetry;
  return manager;
}

TEST(DecisionLogTest, IdentifiersContinueAcrossRestartsEvenWhenNothingButTheReservationSurvives) {
  const auto disk = std::make_shared<MemoryDisk>();
  const auto first = managerOn(disk);
  EXPECT_EQ(beginTransaction(*first, "coord")->id, 1U);
  EXPECT_EQ(beginTransaction(*first, "coord")->id, 2U);
  EXPECT_EQ(disk->syncs, 1U);  // one reservation covers a block of identifiers

  // Only the forced reservation survives a machine crash; no id handed out
  // before it may come again.
  const auto second = managerOn(disk->afterMachineCrash());
  const std::uint64_t next = beginTransaction(*second, "coord")->id;
  EXPECT_GT(next, 2U);
  EXPECT_EQ(next, 1 + DecisionLog::kReserveBlock);
}

TEST(DecisionLogTest, CommitRecordIsForcedBeforeTheFirstCommitIsSent) {
  const auto disk = std::make_shared<MemoryDisk>();
  std::vector<std::size_t> syncedAtCommit;
  const LoopbackListener remote([&](const std::string& request) {
    if (request.find("COMMIT") != std::string::npos) {
      syncedAtCommit.push_back(disk->syncedCount());
    }
    return ScriptedReply{"OK\n"};
  });
  const auto manager = managerOn(disk);
  const auto txn = beginTransaction(*manager, "coord");
  addParticipant(*txn, "remote", "127.0.0.1", remote.port());
  ASSERT_TRUE(prepare(*txn));
  const std::size_t syncedBeforeCommit = disk->syncedCount();
  ASSERT_TRUE(commit(*txn));
  ASSERT_EQ(syncedAtCommit.size(), 1U);
  EXPECT_GT(syncedAtCommit[0], syncedBeforeCommit);
  // The commit record is among the synced ones: a crash now recovers it.
  const auto open = openLog(disk->afterMachineCrash())->open();
  ASSERT_EQ(open.size(), 1U);
  EXPECT_TRUE(open[0].committed);
  EXPECT_EQ(disk->syncs, 2U);  // the reservation and the commit record: nothing else forced
}

TEST(DecisionLogTest, AMissingAcknowledgementIsRetriedNeverCompensated) {
  const auto disk = std::make_shared<MemoryDisk>();
  const LoopbackListener steady(agree);
  Switchable flaky;
  const auto manager = managerOn(disk);
  const auto txn = beginTransaction(*manager, "coord");
  addParticipant(*txn, "steady", "127.0.0.1", steady.port());
  addParticipant(*txn, "flaky", "127.0.0.1", flaky.port());
  ASSERT_TRUE(prepare(*txn));
  flaky.up = false;

  EXPECT_TRUE(commit(*txn));
  EXPECT_EQ(txn->state, dtsCommitted);
  EXPECT_EQ(owingAcknowledgement(*txn), std::vector<std::string>{"flaky"});
  const auto requests = flaky.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "DISTTXN 1 COMMIT\n"),
            kQuickRetry.attempts);
  for (const std::string& request : steady.requests()) {
    EXPECT_EQ(request.find("ROLLBACK"), std::string::npos) << request;
  }
  EXPECT_FALSE(rollback(*txn));
  EXPECT_EQ(openLog(disk->afterProcessKill())->open().size(), 1U);  // not ended

  flaky.up = true;
  EXPECT_TRUE(finishOutstanding(*txn, kQuickRetry));
  EXPECT_TRUE(owingAcknowledgement(*txn).empty());
  EXPECT_TRUE(openLog(disk->afterProcessKill())->open().empty());  // ended
}

TEST(DecisionLogTest, ANoVoteRollsBackEveryParticipantAndForcesNothing) {
  const auto disk = std::make_shared<MemoryDisk>();
  const LoopbackListener yes(agree);
  const LoopbackListener no([](const std::string&) { return ScriptedReply{"NO\n"}; });
  const auto manager = managerOn(disk);
  const auto txn = beginTransaction(*manager, "coord");
  addParticipant(*txn, "yes", "127.0.0.1", yes.port());
  addParticipant(*txn, "no", "127.0.0.1", no.port());
  const std::size_t syncsBefore = disk->syncs;
  EXPECT_FALSE(prepare(*txn));
  EXPECT_EQ(txn->state, dtsAborted);
  EXPECT_EQ(disk->syncs, syncsBefore);
  // The one that said no may have prepared all the same: it hears ROLLBACK.
  EXPECT_EQ(no.requests(),
            (std::vector<std::string>{"DISTTXN 1 PREPARE\n", "DISTTXN 1 ROLLBACK\n"}));
  EXPECT_EQ(yes.requests(),
            (std::vector<std::string>{"DISTTXN 1 PREPARE\n", "DISTTXN 1 ROLLBACK\n"}));
  EXPECT_EQ(owingAcknowledgement(*txn), std::vector<std::string>{"no"});
}

// A crash at each point of one transaction's life, and what recover() of a
// restarted coordinator then sends.
TEST(DecisionLogTest, RecoveryFinishesWhatACrashLeftOpen) {
  struct Row {
    const char* name;
    bool prepareIt;
    bool commitIt;
    bool machineCrash;  // else the process was killed: written records survive
    std::vector<std::string> recoverySends;
  };
  const std::vector<Row> table = {
      {"begun, never prepared", false, false, false, {}},
      {"prepared, undecided, process killed", true, false, false, {"DISTTXN 1 ROLLBACK\n"}},
      // The begin record was never synced: the transaction is unknown.
      {"prepared, undecided, machine crash", true, false, true, {}},
      {"committed, machine crash", true, true, true, {"DISTTXN 1 COMMIT\n"}},
  };
  for (const Row& row : table) {
    const auto disk = std::make_shared<MemoryDisk>();
    Switchable remote;
    {
      const auto manager = managerOn(disk);
      const auto txn = beginTransaction(*manager, "coord");
      addParticipant(*txn, "remote", "127.0.0.1", remote.port());
      addParticipant(*txn, "local", "", 0);
      if (row.prepareIt) {
        ASSERT_TRUE(prepare(*txn)) << row.name;
      }
      remote.up = false;  // the crash: nothing more reaches it
      if (row.commitIt) {
        ASSERT_TRUE(commit(*txn)) << row.name;
      }
    }
    const std::size_t before = remote.requests().size();
    remote.up = true;
    const auto image = row.machineCrash ? disk->afterMachineCrash() : disk->afterProcessKill();
    const auto restarted = managerOn(image);
    const RecoveryReport report = recover(*restarted, kQuickRetry);
    const auto requests = remote.requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(before),
                                       requests.end()),
              row.recoverySends)
        << row.name;
    EXPECT_TRUE(report.unfinished.empty()) << row.name;
    EXPECT_EQ(report.committed.size(), row.commitIt ? 1U : 0U) << row.name;
    // Finished: a second restart has nothing left to do.
    EXPECT_TRUE(openLog(image)->open().empty()) << row.name;
  }
}

TEST(DecisionLogTest, RecoveryLeavesAnUnreachableParticipantForALaterCall) {
  const auto disk = std::make_shared<MemoryDisk>();
  Switchable remote;
  {
    const auto manager = managerOn(disk);
    const auto txn = beginTransaction(*manager, "coord");
    addParticipant(*txn, "remote", "127.0.0.1", remote.port());
    ASSERT_TRUE(prepare(*txn));
    remote.up = false;
    ASSERT_TRUE(commit(*txn));
  }
  const auto restarted = managerOn(disk->afterMachineCrash());
  EXPECT_EQ(recover(*restarted, kQuickRetry).unfinished, std::vector<std::uint64_t>{1});
  remote.up = true;
  EXPECT_EQ(recover(*restarted, kQuickRetry).committed, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(recover(*restarted, kQuickRetry).committed.empty());
}

TEST(DecisionLogTest, ACommitRecordThatCannotBeForcedLeavesTheTransactionInDoubt) {
  const auto disk = std::make_shared<MemoryDisk>();
  const LoopbackListener remote(agree);
  const auto manager = managerOn(disk);
  const auto txn = beginTransaction(*manager, "coord");
  addParticipant(*txn, "remote", "127.0.0.1", remote.port());
  ASSERT_TRUE(prepare(*txn));
  {
    const std::lock_guard guard(disk->mutex);
    disk->failSync = true;
  }
  EXPECT_FALSE(commit(*txn));
  EXPECT_EQ(txn->state, dtsPrepared);
  EXPECT_TRUE(txn->inDoubt);
  EXPECT_FALSE(rollback(*txn));  // the record may be on disk: only recovery may decide
  EXPECT_EQ(remote.requests(), std::vector<std::string>{"DISTTXN 1 PREPARE\n"});
}

TEST(DecisionLogTest, ADamagedRecordIsAnErrorThatNamesItsPosition) {
  const auto disk = std::make_shared<MemoryDisk>();
  beginTransaction(*managerOn(disk), "coord");
  disk->records.push_back(Bytes{1, 'C', 7});  // a commit record cut short
  try {
    openLog(disk);
    FAIL() << "a damaged record was accepted";
  } catch (const core::Error& error) {
    EXPECT_NE(std::string(error.what()).find("record 1 does not decode"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace core::disttxn
