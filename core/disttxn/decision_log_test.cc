// Two-phase commit with a decision log: identifiers across restarts, the
// commit record forced before any COMMIT, delivery instead of compensation,
// and recovery from what a crash leaves of the log.
#include "core/disttxn/internal/decision_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/disttxn/disttxn.h"
#include "core/disttxn/testing/memory_log.h"
#include "core/disttxn/testing/test_printers.h"
#include "core/wal/log.h"
#include "core/wal/memory_file_layer.h"
#include "loopback/scripted_participant.h"
#include "testsupport/temp_directory.h"

namespace core::disttxn {
namespace {

using core::wal::MemoryFileLayer;
using loopback::LoopbackListener;
using loopback::ScriptedReply;
using testing::openLog;

using Disk = std::shared_ptr<MemoryFileLayer>;

Disk newDisk() { return std::make_shared<MemoryFileLayer>(); }
// What a killed coordinator leaves: every record written.
Disk afterProcessKill(const Disk& disk) { return disk->clone(); }
// What a machine crash leaves: only what was synced.
Disk afterMachineCrash(const Disk& disk) { return disk->crashImage(); }

// Quick retries, so that a participant that never answers costs little.
const CommitRetry kQuickRetry{.attempts = 3,
                              .firstWait = std::chrono::milliseconds(1),
                              .deadline = std::chrono::milliseconds(2000)};

ScriptedReply agreeToEverything(const std::string& /*request*/) { return ScriptedReply{"OK\n"}; }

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

std::shared_ptr<DistTxnManager> managerOn(const Disk& disk) {
  auto manager = newDistTxnManager(openLog(disk));
  manager->commitRetry = kQuickRetry;
  return manager;
}

TEST(DecisionLogTest, IdentifiersContinueAcrossRestartsEvenWhenNothingButTheReservationSurvives) {
  const Disk disk = newDisk();
  const auto first = managerOn(disk);
  EXPECT_EQ(beginTransaction(*first, "coord")->id, 1U);
  EXPECT_EQ(beginTransaction(*first, "coord")->id, 2U);
  EXPECT_EQ(first->decisionLog->forcedWrites(), 1U);  // one reservation covers a block

  // Only the forced reservation survives a machine crash; no id handed out
  // before it may come again.
  const auto second = managerOn(afterMachineCrash(disk));
  const std::uint64_t next = beginTransaction(*second, "coord")->id;
  EXPECT_GT(next, 2U);
  EXPECT_EQ(next, 1 + DecisionLog::kReserveBlock);
}

// The log in a real directory: what one manager committed, the next finds
// ended, and it goes on after the identifiers the first one reserved.
TEST(DecisionLogTest, AManagerOnADirectoryTakesUpWhereTheLastOneEnded) {
  const testsupport::TempDirectory root("decisions");
  const std::string directory = root.path() + "/log";
  const LoopbackListener remote(agreeToEverything);
  std::uint64_t firstId = 0;
  {
    const auto manager = newDistTxnManager(directory);
    const auto txn = beginTransaction(*manager, "coord");
    firstId = txn->id;
    addParticipant(*txn, "remote", "127.0.0.1", remote.port());
    ASSERT_TRUE(prepare(*txn));
    ASSERT_TRUE(commit(*txn));
  }
  const auto restarted = newDistTxnManager(directory);
  const RecoveryReport report = recover(*restarted, kQuickRetry);
  EXPECT_TRUE(report.committed.empty() && report.rolledBack.empty() && report.unfinished.empty());
  EXPECT_EQ(beginTransaction(*restarted, "coord")->id, firstId + DecisionLog::kReserveBlock);
}

TEST(DecisionLogTest, CommitRecordIsForcedBeforeTheFirstCommitIsSent) {
  const Disk disk = newDisk();
  // What a machine crash at the moment each COMMIT arrives would leave.
  std::vector<bool> decisionSurvives;
  const LoopbackListener remote([&](const std::string& request) {
    if (request.find("COMMIT") != std::string::npos) {
      const auto open = openLog(afterMachineCrash(disk))->open();
      decisionSurvives.push_back(open.size() == 1 && open[0].committed);
    }
    return ScriptedReply{"OK\n"};
  });
  const auto manager = managerOn(disk);
  const auto txn = beginTransaction(*manager, "coord");
  addParticipant(*txn, "remote", "127.0.0.1", remote.port());
  ASSERT_TRUE(prepare(*txn));
  ASSERT_TRUE(commit(*txn));
  EXPECT_EQ(decisionSurvives, std::vector<bool>{true});
  // The reservation and the commit record: nothing else is forced.
  EXPECT_EQ(manager->decisionLog->forcedWrites(), 2U);
}

TEST(DecisionLogTest, AMissingAcknowledgementIsRetriedNeverCompensated) {
  const Disk disk = newDisk();
  const LoopbackListener steady(agreeToEverything);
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
  EXPECT_EQ(openLog(afterProcessKill(disk))->open().size(), 1U);  // not ended

  flaky.up = true;
  EXPECT_TRUE(finishOutstanding(*txn, kQuickRetry));
  EXPECT_TRUE(owingAcknowledgement(*txn).empty());
  EXPECT_TRUE(openLog(afterProcessKill(disk))->open().empty());  // ended
}

TEST(DecisionLogTest, ANoVoteRollsBackEveryParticipantAndForcesNothing) {
  const Disk disk = newDisk();
  const LoopbackListener yes(agreeToEverything);
  const LoopbackListener no([](const std::string&) { return ScriptedReply{"NO\n"}; });
  const auto manager = managerOn(disk);
  const auto txn = beginTransaction(*manager, "coord");
  addParticipant(*txn, "yes", "127.0.0.1", yes.port());
  addParticipant(*txn, "no", "127.0.0.1", no.port());
  const std::uint64_t syncsBefore = disk->fileSyncCount();
  EXPECT_FALSE(prepare(*txn));
  EXPECT_EQ(txn->state, dtsAborted);
  EXPECT_EQ(disk->fileSyncCount(), syncsBefore);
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
    const Disk disk = newDisk();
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
    const auto image = row.machineCrash ? afterMachineCrash(disk) : afterProcessKill(disk);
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
  const Disk disk = newDisk();
  Switchable remote;
  {
    const auto manager = managerOn(disk);
    const auto txn = beginTransaction(*manager, "coord");
    addParticipant(*txn, "remote", "127.0.0.1", remote.port());
    ASSERT_TRUE(prepare(*txn));
    remote.up = false;
    ASSERT_TRUE(commit(*txn));
  }
  const auto restarted = managerOn(afterMachineCrash(disk));
  EXPECT_EQ(recover(*restarted, kQuickRetry).unfinished, std::vector<std::uint64_t>{1});
  remote.up = true;
  EXPECT_EQ(recover(*restarted, kQuickRetry).committed, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(recover(*restarted, kQuickRetry).committed.empty());
}

TEST(DecisionLogTest, ACommitRecordThatCannotBeForcedLeavesTheTransactionInDoubt) {
  const Disk disk = newDisk();
  const LoopbackListener remote(agreeToEverything);
  const auto manager = managerOn(disk);
  const auto txn = beginTransaction(*manager, "coord");
  addParticipant(*txn, "remote", "127.0.0.1", remote.port());
  ASSERT_TRUE(prepare(*txn));
  disk->failSync(EIO);
  EXPECT_FALSE(commit(*txn));
  EXPECT_EQ(txn->state, dtsPrepared);
  EXPECT_TRUE(txn->inDoubt);
  EXPECT_FALSE(rollback(*txn));  // the record may be on disk: only recovery may decide
  EXPECT_EQ(remote.requests(), std::vector<std::string>{"DISTTXN 1 PREPARE\n"});
}

TEST(DecisionLogTest, ARecordThatDoesNotDecodeIsAnErrorThatNamesItsPosition) {
  const Disk disk = newDisk();
  beginTransaction(*managerOn(disk), "coord");
  {
    // Whole as the log sees it, but a commit record cut short.
    core::wal::WalOptions options;
    options.files = disk;
    const auto wal = core::wal::openWal(testing::kLogDirectory, options).wal;
    core::wal::appendAndWait(*wal, Bytes{1, 'C', 7});
  }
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
