// Two-phase commit: the state table, local participants, and remote ones
// reached over loopback, scripted in the test or served by the participant
// server program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/testing/test_printers.h"
#include "loopback/scripted_participant.h"
#include "testsupport/participant_server_process.h"

namespace core::disttxn {
namespace {

using loopback::LoopbackListener;
using loopback::RefusingPort;
using loopback::ScriptedReply;
using testsupport::ParticipantServerProcess;

// The trailing newline ends the reply line; the request is ignored, so this script agrees to
// PREPARE, COMMIT and ROLLBACK alike.
ScriptedReply agree(const std::string& /*request*/) { return ScriptedReply{"OK\n"}; }

// The tests pass modes as option and value pairs, such as {"--prepare", "refuse"}; with none, the
// server answers OK to what these tests send it.
ParticipantServerProcess startServer(const std::vector<std::string>& modes = {}) {
  return {PARTICIPANT_SERVER_PATH, modes};
}

// Starts from a copy of the actual participant, so identity and address match by construction and
// a comparison with the result tests only the three flags.
Participant flags(const Participant& p, bool prepared, bool committed, bool aborted) {
  Participant expected = p;
  expected.prepared = prepared;
  expected.committed = committed;
  expected.aborted = aborted;
  return expected;
}

// The values index the words array in the state table test, so the order here and there must stay
// the same.
enum Operation : std::uint8_t { opPrepare, opCommit, opRollback };

// Covers the full product of three operations and seven states, 21 rows. A refused operation must
// leave no trace: same state, same flags and no message sent.
TEST(CoordinatorTest, EachOperationRunsOnlyFromTheStatesThatAcceptIt) {
  struct Row {
    Operation op;
    DistTxnState from;
    bool accepted;
    DistTxnState to;  // the final state when accepted
  };
  // Prepare and commit each have one accepting state; rollback has three, all before the commit
  // phase. Refused rows leave the final state as {} because it is not read for them.
  const std::vector<Row> table = {
      {opPrepare, dtsActive, true, dtsPrepared},   {opPrepare, dtsPreparing, false, {}},
      {opPrepare, dtsPrepared, false, {}},         {opPrepare, dtsCommitting, false, {}},
      {opPrepare, dtsCommitted, false, {}},        {opPrepare, dtsAborting, false, {}},
      {opPrepare, dtsAborted, false, {}},          {opCommit, dtsActive, false, {}},
      {opCommit, dtsPreparing, false, {}},         {opCommit, dtsPrepared, true, dtsCommitted},
      {opCommit, dtsCommitting, false, {}},        {opCommit, dtsCommitted, false, {}},
      {opCommit, dtsAborting, false, {}},          {opCommit, dtsAborted, false, {}},
      {opRollback, dtsActive, true, dtsAborted},   {opRollback, dtsPreparing, true, dtsAborted},
      {opRollback, dtsPrepared, true, dtsAborted}, {opRollback, dtsCommitting, false, {}},
      {opRollback, dtsCommitted, false, {}},       {opRollback, dtsAborting, false, {}},
      {opRollback, dtsAborted, false, {}},
  };
  const char* const words[] = {"PREPARE", "COMMIT", "ROLLBACK"};
  for (const Row& row : table) {
    const std::string name =
        std::string(words[row.op]) + " from " + std::string(toString(row.from));
    // A new listener for each row keeps its request list limited to that row's operation.
    const LoopbackListener remote(agree);
    // Built directly rather than through a manager, so the test chooses the identifier, and the 9
    // must then show up in the request line.
    const auto txn = newDistributedTransaction("coord", 0);
    txn->id = 9;
    addParticipant(*txn, "local", "", 0);
    addParticipant(*txn, "remote", "127.0.0.1", remote.port());
    // Forces the starting state without running the earlier phases, so the flags are still clear.
    // Commit from dtsPrepared works all the same, because it looks at the state and not at the
    // votes.
    txn->state = row.from;
    // A copy, not a reference, so that it still holds the old flags after the call.
    const auto before = txn->participants;

    const bool ok = row.op == opPrepare  ? prepare(*txn)
                    : row.op == opCommit ? commit(*txn)
                                         : rollback(*txn);

    EXPECT_EQ(ok, row.accepted) << name;
    if (!row.accepted) {
      EXPECT_EQ(txn->state, row.from) << name;
      EXPECT_EQ(txn->participants, before) << name;
      EXPECT_TRUE(remote.requests().empty()) << name;
      continue;
    }
    EXPECT_EQ(txn->state, row.to) << name;
    // One request in total: the local participant is settled without a message, and a successful
    // operation asks the remote one exactly once.
    EXPECT_EQ(remote.requests(),
              std::vector<std::string>{"DISTTXN 9 " + std::string(words[row.op]) + "\n"})
        << name;
    // The flags were clear at the start, so exactly the one belonging to the operation may be set
    // now.
    for (const auto& [nodeId, p] : txn->participants) {
      EXPECT_EQ(p, flags(p, row.op == opPrepare, row.op == opCommit, row.op == opRollback))
          << name << ", " << nodeId;
    }
  }
}

// With no participants the count that agreed, 0, equals the number of participants, 0, so each
// phase succeeds.
TEST(CoordinatorTest, TransactionWithoutParticipantsCommitsOrRollsBack) {
  const auto manager = newDistTxnManager();
  const auto committed = beginTransaction(*manager, "coord");
  EXPECT_TRUE(prepare(*committed));
  EXPECT_EQ(committed->state, dtsPrepared);
  EXPECT_TRUE(commit(*committed));
  EXPECT_EQ(committed->state, dtsCommitted);
  const auto rolledBack = beginTransaction(*manager, "coord");
  EXPECT_TRUE(rollback(*rolledBack));
  EXPECT_EQ(rolledBack->state, dtsAborted);
}

TEST(CoordinatorTest, LocalParticipantsAgreeInEveryPhaseAndTheDecisionIsFinal) {
  const auto manager = newDistTxnManager();
  const auto txn = beginTransaction(*manager, "coord");
  // Local by either rule: no host, or no positive port.
  addParticipant(*txn, "p1", "", 0);
  addParticipant(*txn, "p2", "db2", 0);
  addParticipant(*txn, "p3", "", 7000);
  ASSERT_TRUE(prepare(*txn));
  // A repeated prepare is refused because the state has moved on, and the refusal must not abort
  // the prepared transaction.
  EXPECT_FALSE(prepare(*txn));
  EXPECT_EQ(txn->state, dtsPrepared);
  ASSERT_TRUE(commit(*txn));
  for (const auto& [nodeId, p] : txn->participants) {
    EXPECT_EQ(p, flags(p, true, true, false)) << nodeId;
  }
  // Snapshot of the flags after the commit; the three refused calls below must leave it untouched.
  const auto settled = txn->participants;
  EXPECT_FALSE(prepare(*txn));
  EXPECT_FALSE(commit(*txn));
  EXPECT_FALSE(rollback(*txn));
  EXPECT_EQ(txn->state, dtsCommitted);
  EXPECT_EQ(txn->participants, settled);
}

// An explicit rollback sets the aborted flag and leaves prepared alone, so both end up true. This
// differs from the compensation after a failed prepare, which clears the vote once the rollback is
// acknowledged.
TEST(CoordinatorTest, RollbackAfterPrepareAbortsLocalsAndKeepsTheirVotes) {
  const auto txn = beginTransaction(*newDistTxnManager(), "coord");
  addParticipant(*txn, "p1", "", 0);
  addParticipant(*txn, "p2", "", 0);
  ASSERT_TRUE(prepare(*txn));
  EXPECT_TRUE(rollback(*txn));
  EXPECT_EQ(txn->state, dtsAborted);
  for (const auto& [nodeId, p] : txn->participants) {
    EXPECT_EQ(p, flags(p, true, false, true)) << nodeId;
  }
  EXPECT_FALSE(commit(*txn));
}

// The local participant agrees and is then compensated: prepared goes back to false and aborted
// becomes true. The remote one never agreed, so it is not sent a rollback and its aborted flag
// stays false.
TEST(CoordinatorTest, UnreachableParticipantAbortsThePrepareAndKeepsItsFlagsClear) {
  const RefusingPort nobody;
  const auto txn = beginTransaction(*newDistTxnManager(), "coord");
  addParticipant(*txn, "local", "", 0);
  addParticipant(*txn, "remote", "127.0.0.1", nobody.port());
  EXPECT_FALSE(prepare(*txn));
  EXPECT_EQ(txn->state, dtsAborted);
  EXPECT_EQ(txn->participants.at("local"),
            flags(txn->participants.at("local"), false, false, true));
  EXPECT_EQ(txn->participants.at("remote"),
            flags(txn->participants.at("remote"), false, false, false));
  // The failed prepare already ended in dtsAborted, a state from which rollback is refused.
  EXPECT_FALSE(rollback(*txn));
}

// Commit asks whoever is in the participant map at that moment and does not check for a vote. The
// late participant therefore ends with committed set and prepared still clear.
TEST(CoordinatorTest, ParticipantAddedAfterPrepareIsToldToCommit) {
  const LoopbackListener late(agree);
  const auto txn = beginTransaction(*newDistTxnManager(), "coord");
  addParticipant(*txn, "early", "", 0);
  ASSERT_TRUE(prepare(*txn));
  addParticipant(*txn, "late", "127.0.0.1", late.port());
  EXPECT_TRUE(commit(*txn));
  // The identifier is 1 because this is the first transaction of a new manager.
  EXPECT_EQ(late.requests(), std::vector<std::string>{"DISTTXN 1 COMMIT\n"});
  EXPECT_EQ(txn->participants.at("late"), flags(txn->participants.at("late"), false, true, false));
}

// Whichever thread takes the lock first runs the whole phase; the other then finds dtsPrepared and
// returns false without sending anything. The test accepts either winner, so it checks only that
// the results differ.
TEST(CoordinatorTest, ConcurrentPreparesRunOneAfterTheOther) {
  const LoopbackListener slow([](const std::string&) {
    // Keeps the first prepare busy long enough for the second call to arrive while the lock is
    // held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ScriptedReply{"OK\n"};
  });
  const auto txn = beginTransaction(*newDistTxnManager(), "coord");
  addParticipant(*txn, "local", "", 0);
  addParticipant(*txn, "remote", "127.0.0.1", slow.port());
  // Each thread writes its own element, and both are read only after the joins.
  bool results[2] = {false, false};
  std::thread first([&] { results[0] = prepare(*txn); });
  std::thread second([&] { results[1] = prepare(*txn); });
  first.join();
  second.join();
  EXPECT_NE(results[0], results[1]);
  EXPECT_EQ(txn->state, dtsPrepared);
  EXPECT_EQ(slow.requests(), std::vector<std::string>{"DISTTXN 1 PREPARE\n"});
}

// Holds a scripted participant inside its script until released, so that a
// test can act while the coordinator waits for that reply.
class ReplyGate {
 public:
  // Called by the script: reports that a request is held, then waits for
  // release() (bounded, so that a failing test cannot hang the listener).
  void hold() {
    // The lock is given up while waiting below, which lets waitUntilHeld() and release() get in.
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    // The predicate makes an earlier release() count, so a request arriving after it passes
    // straight through.
    changed_.wait_for(lock, kLimit, [this] { return released_; });
  }
  // Whether a request was held within the bound.
  bool waitUntilHeld() {
    // The predicate also covers a request that was held before this call, whose notification would
    // otherwise be missed.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLimit, [this] { return held_; });
  }
  // The release is permanent: released_ is not reset, so a gate serves for one hold per test.
  void release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Limits each wait on its own, so a broken exchange ends as a failed check rather than a hang.
  static constexpr std::chrono::seconds kLimit{10};
  // Guards held_ and released_.
  std::mutex mutex_;
  // Shared by both conditions, held and released, which is why the notifications go to all waiters
  // and each waiter tests its own flag.
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// The transaction's lock spans the whole prepare, its network exchange
// included: a rollback that comes while the prepare waits for its
// participant's vote must wait for the prepare's outcome, and then aborts a
// prepared transaction.
TEST(CoordinatorTest, ARollbackDuringAPreparesExchangeWaitsForItsOutcome) {
  // Declared before the listener, so it is destroyed after it; the listener's script keeps a
  // reference to the gate.
  ReplyGate gate;
  const LoopbackListener remote([&gate](const std::string& request) {
    // Only the vote is held back; the later ROLLBACK must be answered at once.
    if (request == "DISTTXN 1 PREPARE\n") {
      gate.hold();
    }
    return ScriptedReply{"OK\n"};
  });
  const auto txn = beginTransaction(*newDistTxnManager(), "coord");
  addParticipant(*txn, "local", "", 0);
  addParticipant(*txn, "remote", "127.0.0.1", remote.port());

  // A plain bool is enough, as it is read only after the thread has been joined.
  bool prepared = false;
  std::thread preparing([&] { prepared = prepare(*txn); });
  // The result is kept and asserted after the joins. Leaving the test here with a thread still
  // joinable would terminate the whole program.
  const bool held = gate.waitUntilHeld();
  bool rolledBack = false;
  // Atomic because the main thread polls these two while the rollback thread is running.
  std::atomic<bool> rollbackCalled{false};
  std::atomic<bool> rollbackReturned{false};
  std::thread rollingBack([&] {
    rollbackCalled = true;
    rolledBack = rollback(*txn);
    rollbackReturned = true;
  });
  // Starts the timing window only once the second thread is running, so that a slow thread start
  // does not use up the 100 milliseconds.
  while (!rollbackCalled) {
    std::this_thread::yield();
  }
  // A rollback that got past the lock would show at once: it moves the
  // transaction to dtsAborting first thing. Waiting for that cannot end
  // early when the rollback waits as it must, so the window is short.
  const auto window = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  bool rollbackRan = false;
  while (!rollbackRan && std::chrono::steady_clock::now() < window) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Either sign shows that the rollback got in: it has returned, or the state has left
    // dtsPreparing.
    rollbackRan = rollbackReturned || txn->state != dtsPreparing;
  }
  // Must come before the joins: the prepare stays inside its exchange until the gate opens, and
  // the rollback waits behind it.
  gate.release();
  preparing.join();
  rollingBack.join();

  // Checked first, since without a held request the results below say nothing about waiting.
  ASSERT_TRUE(held) << "the prepare never reached its participant";
  EXPECT_FALSE(rollbackRan) << "the rollback ran while the prepare waited for its participant";
  EXPECT_TRUE(prepared);
  EXPECT_TRUE(rolledBack);
  EXPECT_EQ(txn->state, dtsAborted);
  // The order matters here: the vote was finished before the rollback was sent.
  EXPECT_EQ(remote.requests(),
            (std::vector<std::string>{"DISTTXN 1 PREPARE\n", "DISTTXN 1 ROLLBACK\n"}));
  // Prepared and aborted together prove that the rollback found a completed prepare rather than
  // cutting it short.
  for (const auto& [nodeId, p] : txn->participants) {
    EXPECT_EQ(p, flags(p, true, false, true)) << nodeId;
  }
}

// With the participant server: what each remote participant is asked, read
// from the server's log, and the flags the coordinator records.
class CoordinatorWithServerTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture and with it a new manager, so the transaction is number 1 in the
  // expected log lines.
  std::shared_ptr<DistributedTransaction> txn = beginTransaction(*newDistTxnManager(), "coord");

  // Throws for an unknown node instead of adding one, so a mistyped name cannot slip an extra
  // participant into the transaction.
  const Participant& at(const std::string& nodeId) { return txn->participants.at(nodeId); }
};

// The log holds one line for each phase, in order; the local participant adds none to it.
TEST_F(CoordinatorWithServerTest, AgreeingParticipantsCommit) {
  ParticipantServerProcess server = startServer();
  addParticipant(*txn, "local", "", 0);
  addParticipant(*txn, "remote", "127.0.0.1", server.port());
  EXPECT_TRUE(prepare(*txn));
  EXPECT_TRUE(commit(*txn));
  EXPECT_EQ(txn->state, dtsCommitted);
  EXPECT_EQ(at("remote"), flags(at("remote"), true, true, false));
  EXPECT_EQ(server.stopAndReadLog(),
            (std::vector<std::string>{"DISTTXN 1 PREPARE -> OK", "DISTTXN 1 COMMIT -> OK"}));
}

// The outcome does not depend on the order in which the map yields the participants: a no vote
// does not stop the asking, and compensation starts only after everyone has answered.
TEST_F(CoordinatorWithServerTest, NoVoteRollsBackTheParticipantsThatAgreed) {
  ParticipantServerProcess yes = startServer();
  ParticipantServerProcess no = startServer({"--prepare", "refuse"});
  addParticipant(*txn, "local", "", 0);
  addParticipant(*txn, "yes", "127.0.0.1", yes.port());
  addParticipant(*txn, "no", "127.0.0.1", no.port());
  EXPECT_FALSE(prepare(*txn));
  EXPECT_EQ(txn->state, dtsAborted);
  EXPECT_EQ(at("local"), flags(at("local"), false, false, true));
  EXPECT_EQ(at("yes"), flags(at("yes"), false, false, true));
  EXPECT_EQ(at("no"), flags(at("no"), false, false, false));
  EXPECT_FALSE(rollback(*txn));
  EXPECT_EQ(yes.stopAndReadLog(),
            (std::vector<std::string>{"DISTTXN 1 PREPARE -> OK", "DISTTXN 1 ROLLBACK -> OK"}));
  // No ROLLBACK line here: the participant that refused is left out of the compensation.
  EXPECT_EQ(no.stopAndReadLog(), std::vector<std::string>{"DISTTXN 1 PREPARE -> NO"});
}

// A connection closed without a reply counts as a refusal in both places. As a missing vote it
// aborts the prepare; as a missing rollback acknowledgement it leaves prepared true and aborted
// false, so the flags show who was not confirmed.
TEST_F(CoordinatorWithServerTest, UnacknowledgedCompensationLeavesTheVoteStanding) {
  ParticipantServerProcess yes = startServer({"--rollback", "close"});
  ParticipantServerProcess no = startServer({"--prepare", "close"});
  addParticipant(*txn, "yes", "127.0.0.1", yes.port());
  addParticipant(*txn, "no", "127.0.0.1", no.port());
  EXPECT_FALSE(prepare(*txn));
  EXPECT_EQ(txn->state, dtsAborted);
  EXPECT_EQ(at("yes"), flags(at("yes"), true, false, false));
  EXPECT_EQ(at("no"), flags(at("no"), false, false, false));
  EXPECT_EQ(yes.stopAndReadLog(),
            (std::vector<std::string>{"DISTTXN 1 PREPARE -> OK", "DISTTXN 1 ROLLBACK -> closed"}));
  EXPECT_EQ(no.stopAndReadLog(), std::vector<std::string>{"DISTTXN 1 PREPARE -> closed"});
}

// A participant that takes the request and never answers holds the prepare
// only until the time-out: it counts as a no vote.
TEST_F(CoordinatorWithServerTest, ParticipantThatNeverAnswersIsANoVoteAfterTheTimeout) {
  ParticipantServerProcess yes = startServer();
  ParticipantServerProcess silent = startServer({"--prepare", "silent"});
  addParticipant(*txn, "local", "", 0);
  addParticipant(*txn, "yes", "127.0.0.1", yes.port());
  addParticipant(*txn, "silent", "127.0.0.1", silent.port());
  // The steady clock is not affected by changes to the system time, so the measured span is
  // reliable.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(prepare(*txn));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the coordinator really waited for the silent participant. The upper
  // one leaves 2000 milliseconds for the other exchanges and a slow machine, and would catch a
  // second full wait if the time-out is longer than that.
  EXPECT_GE(took, std::chrono::milliseconds(kParticipantTimeoutMs));
  EXPECT_LT(took, std::chrono::milliseconds(kParticipantTimeoutMs + 2000));
  EXPECT_EQ(txn->state, dtsAborted);
  EXPECT_EQ(at("local"), flags(at("local"), false, false, true));
  EXPECT_EQ(at("yes"), flags(at("yes"), false, false, true));
  EXPECT_EQ(at("silent"), flags(at("silent"), false, false, false));
  EXPECT_EQ(yes.stopAndReadLog(),
            (std::vector<std::string>{"DISTTXN 1 PREPARE -> OK", "DISTTXN 1 ROLLBACK -> OK"}));
  // The server sees the coordinator give up a moment after prepare returns;
  // stopping it before then would cut the held request instead.
  EXPECT_EQ(silent.nextLogLine(std::chrono::seconds(10)),
            "DISTTXN 1 PREPARE -> not sent (client gone)");
  // The only line was already taken by nextLogLine, so nothing may be left; a ROLLBACK sent to the
  // silent participant would appear here.
  EXPECT_TRUE(silent.stopAndReadLog().empty());
}

// Without a decision log a commit needs every acknowledgement. Here "acks" commits, then is rolled
// back: committed goes from true to false and aborted becomes true, while prepared stays true
// because compensation clears only the flag of the phase that failed.
TEST_F(CoordinatorWithServerTest, MissingCommitAcknowledgementRollsBackTheOthers) {
  ParticipantServerProcess acks = startServer();
  ParticipantServerProcess silent = startServer({"--commit", "close"});
  addParticipant(*txn, "local", "", 0);
  addParticipant(*txn, "acks", "127.0.0.1", acks.port());
  addParticipant(*txn, "silent", "127.0.0.1", silent.port());
  ASSERT_TRUE(prepare(*txn));
  EXPECT_FALSE(commit(*txn));
  EXPECT_EQ(txn->state, dtsAborted);
  EXPECT_EQ(at("local"), flags(at("local"), true, false, true));
  EXPECT_EQ(at("acks"), flags(at("acks"), true, false, true));
  EXPECT_EQ(at("silent"), flags(at("silent"), true, false, false));
  EXPECT_EQ(acks.stopAndReadLog(),
            (std::vector<std::string>{"DISTTXN 1 PREPARE -> OK", "DISTTXN 1 COMMIT -> OK",
                                      "DISTTXN 1 ROLLBACK -> OK"}));
  // It never acknowledged the commit, so no rollback is sent to it.
  EXPECT_EQ(silent.stopAndReadLog(),
            (std::vector<std::string>{"DISTTXN 1 PREPARE -> OK", "DISTTXN 1 COMMIT -> closed"}));
}

// The transaction ends in dtsAborted although one participant stays committed: "acks" took the
// COMMIT and refused the ROLLBACK, so its committed flag is kept and aborted remains false. The
// flags, not the state, tell the two participants apart.
TEST_F(CoordinatorWithServerTest, RefusedCompensationLeavesTheCommitStanding) {
  ParticipantServerProcess acks = startServer({"--rollback", "refuse"});
  ParticipantServerProcess refuses = startServer({"--commit", "refuse"});
  addParticipant(*txn, "acks", "127.0.0.1", acks.port());
  addParticipant(*txn, "refuses", "127.0.0.1", refuses.port());
  ASSERT_TRUE(prepare(*txn));
  EXPECT_FALSE(commit(*txn));
  EXPECT_EQ(txn->state, dtsAborted);
  EXPECT_EQ(at("acks"), flags(at("acks"), true, true, false));
  EXPECT_EQ(at("refuses"), flags(at("refuses"), true, false, false));
  EXPECT_EQ(acks.stopAndReadLog(),
            (std::vector<std::string>{"DISTTXN 1 PREPARE -> OK", "DISTTXN 1 COMMIT -> OK",
                                      "DISTTXN 1 ROLLBACK -> NO"}));
}

// Rollback from dtsActive returns true and ends in dtsAborted whatever the participants answer. A
// refusal shows only in that participant's aborted flag, and the others are still asked.
TEST_F(CoordinatorWithServerTest, RollbackSucceedsAndRecordsWhoAcknowledged) {
  ParticipantServerProcess acks = startServer();
  ParticipantServerProcess refuses = startServer({"--rollback", "refuse"});
  addParticipant(*txn, "local", "", 0);
  addParticipant(*txn, "acks", "127.0.0.1", acks.port());
  addParticipant(*txn, "refuses", "127.0.0.1", refuses.port());
  EXPECT_TRUE(rollback(*txn));
  EXPECT_EQ(txn->state, dtsAborted);
  EXPECT_EQ(at("local"), flags(at("local"), false, false, true));
  EXPECT_EQ(at("acks"), flags(at("acks"), false, false, true));
  EXPECT_EQ(at("refuses"), flags(at("refuses"), false, false, false));
  // One line only: a refused rollback is not sent again.
  EXPECT_EQ(refuses.stopAndReadLog(), std::vector<std::string>{"DISTTXN 1 ROLLBACK -> NO"});
}

}  // namespace
}  // namespace core::disttxn
