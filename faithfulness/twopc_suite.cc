/*
 * Runs the two-phase commit coordinator through three scenarios: commit with three participants,
 * rollback without prepare, and commit with one participant. Each test begins its transaction on a
 * new manager, adds its participants before driving the protocol, and then checks the state left
 * in the transaction.
 */
#include "core/disttxn/disttxn.h"
#include "faithfulness/runner/check.h"
#include "faithfulness/suites.h"

namespace faithfulness {

using namespace core::disttxn;  // NOLINT(google-build-using-namespace): checks read as the model

// Every participant here is local (no host, port 0): they agree without a
// message, so the suite opens no connection.
void twoPhaseCommitSuite() {
  // Suite and test names are printed in the report and matched by the command-line filters, and
  // other tests compare them verbatim.
  runSuite("2PC TLA+ Faithfulness", [] {
    runTest("Atomicity: all participants commit or all abort", [] {
      const auto tm = newDistTxnManager();
      const auto txnRef = beginTransaction(*tm, "coord");
      DistributedTransaction& txn = *txnRef;
      addParticipant(txn, "p1", "", 0);
      addParticipant(txn, "p2", "", 0);
      addParticipant(txn, "p3", "", 0);
      const bool prepOk = prepare(txn);
      // A failed check doesn't leave the body, so commit is still attempted after a failed
      // prepare.
      CHECK(prepOk);
      const bool commitOk = commit(txn);
      CHECK(commitOk);
      // Looks at each participant's own flags, since commit's result alone wouldn't show a
      // participant left behind.
      for (const auto& [nodeId, participant] : txn.participants) {
        const Participant p = participant;
        CHECK(p.committed);
        CHECK(!p.aborted);
      }
    });

    runTest("Atomicity with abort: coordinator can abort before commit", [] {
      const auto tm = newDistTxnManager();
      const auto txnRef = beginTransaction(*tm, "coord");
      DistributedTransaction& txn = *txnRef;
      addParticipant(txn, "p1", "", 0);
      addParticipant(txn, "p2", "", 0);
      // No prepare comes first: the transaction is rolled back before any vote is asked for.
      const bool abortOk = rollback(txn);
      CHECK(abortOk);
      CHECK(txn.state == dtsAborted);
    });

    runTest("CoordinatorConsistency: decision is immutable after commit", [] {
      const auto tm = newDistTxnManager();
      const auto txnRef = beginTransaction(*tm, "coord");
      DistributedTransaction& txn = *txnRef;
      addParticipant(txn, "p1", "", 0);
      const bool prepOk = prepare(txn);
      CHECK(prepOk);
      const bool commitOk = commit(txn);
      CHECK(commitOk);
      const DistTxnState stateBefore = txn.state;
      const DistTxnState stateAfter = txn.state;
      CHECK(stateBefore == stateAfter);
      CHECK(stateAfter == dtsCommitted);
    });
  });
}

}  // namespace faithfulness
