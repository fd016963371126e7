// Distributed transactions: records, the participant request over TCP and
// the two-phase-commit coordinator.
//
// A DistTxnManager hands out transaction identifiers and keeps every
// DistributedTransaction it began. A transaction names its participants;
// prepare() asks each of them to vote, commit() tells each of them to commit,
// rollback() aborts the transaction everywhere. A participant is remote when
// it has a host and a positive port: it is asked with one request line over a
// fresh TCP connection (sendDistTxnRpc). Every other participant is local and
// agrees without any message.
//
// Wire protocol, one IPv4 TCP connection per message:
//   request  "DISTTXN " ID " " OP "\n"   ID in decimal, OP one of PREPARE,
//                                        COMMIT, ROLLBACK
//   reply    one line; agreement is "OK" once blanks (space, tab, LF, VT, FF,
//            CR) are trimmed from both ends; anything else is a refusal.
//
// Thread safety: a DistTxnManager's lock guards nextId and transactions; a
// DistributedTransaction's lock guards state and participants and is held by
// addParticipant and for the whole of prepare, commit and rollback, network
// exchanges included, so operations on one transaction never interleave and a
// second caller sees the outcome of the first. No operation holds a manager's
// lock and a transaction's lock together. Reading a transaction's fields
// without its lock is safe only while no operation on it runs.
//
// Invariants:
//   - identifiers are handed out from 1 upward, once each, in the order of
//     registration; by default the registry only grows, and it loses a
//     transaction only to forgetEndedTransactions or, with the option
//     forgetEnded, when an operation ends it;
//   - dtsCommitted and dtsAborted are final: every operation then returns
//     false and changes nothing;
//   - dtsPreparing, dtsCommitting and dtsAborting exist only while the
//     operation that set them holds the transaction's lock;
//   - no operation raises an error: every network failure is a false answer,
//     and every socket is closed on every path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/mutex.h"

namespace core::disttxn {

enum DistTxnState : std::uint8_t {
  dtsActive,
  dtsPreparing,
  dtsPrepared,
  dtsCommitting,
  dtsCommitted,
  dtsAborting,
  dtsAborted,
};

// The state's name ("dtsActive", ...); "" for a value outside the enumeration.
std::string_view toString(DistTxnState state);

class DecisionLog;

// How a decided outcome is delivered to a participant that does not
// acknowledge it: asked again, up to attempts times in all, waiting
// firstWait before the second ask and twice as long before each next one,
// and never past deadline from the start of the delivery.
struct CommitRetry {
  int attempts = 6;
  std::chrono::milliseconds firstWait{20};
  std::chrono::milliseconds deadline{10'000};
};

// One node taking part in a transaction. A plain value: the transaction keeps
// its own copy under nodeId.
struct Participant {
  std::string nodeId;
  std::string host;        // empty for a local participant
  std::int64_t port = 0;   // 0 for a local participant
  bool prepared = false;   // voted yes in the prepare phase
  bool committed = false;  // acknowledged the commit
  bool aborted = false;    // acknowledged the rollback (always, when local)

  bool operator==(const Participant&) const = default;
};

// Returns true iff the participant is reached over the network: a non-empty
// host together with a port above 0.
bool isRemote(const Participant& participant);

struct DistTxnManager;

struct DistributedTransaction {
  std::uint64_t id = 0;  // 0 until beginTransaction registers it
  std::string coordinator;
  std::unordered_map<std::string, Participant> participants;  // keyed by nodeId
  DistTxnState state = dtsActive;
  std::int64_t timeoutNs = 0;    // recorded, never enforced
  std::int64_t createdAtNs = 0;  // monotonic clock at creation
  core::Mutex lock;              // guards state, participants and inDoubt
  // With a decision log (the manager's), the phases log as the log's header
  // says and a commit is never compensated. Null without one.
  std::shared_ptr<DecisionLog> decisionLog;
  CommitRetry commitRetry;  // how commit() delivers the decision
  // The commit record could not be forced: whether the decision reached the
  // disk is known only after the log is reopened, so nothing is sent for
  // the transaction until recover() of a restarted coordinator decides.
  bool inDoubt = false;
  // Set once an operation has left the transaction dtsCommitted or
  // dtsAborted, after it let go of the lock.
  std::atomic<bool> ended{false};
  // The manager that forgets the transaction once it ended (the option
  // forgetEnded); empty otherwise. Set before the transaction is shared.
  std::weak_ptr<DistTxnManager> registry;
};

// How a manager keeps the transactions it began. The defaults keep every one.
struct DistTxnManagerOptions {
  // Drop a transaction from the registry as soon as an operation has ended
  // it (dtsCommitted or dtsAborted), so that a manager that runs for long
  // holds only the transactions still open. Its callers keep theirs.
  bool forgetEnded = false;
};

struct DistTxnManager : std::enable_shared_from_this<DistTxnManager> {
  core::Mutex lock;          // guards nextId and transactions
  std::uint64_t nextId = 1;  // the id of the next transaction begun
  std::unordered_map<std::uint64_t, std::shared_ptr<DistributedTransaction>> transactions;
  std::int64_t longTimeoutNs = 60'000'000'000;  // recorded, never read
  std::int64_t txnTimeoutNs = 30'000'000'000;   // each new transaction's timeoutNs
  // Given to every new transaction; null for a manager without a log.
  std::shared_ptr<DecisionLog> decisionLog;
  CommitRetry commitRetry;  // each new transaction's commitRetry
  // Set at creation, or by its creator before it shares the manager.
  DistTxnManagerOptions options;
};

// The time-out, in milliseconds, of every message the coordinator sends, for
// the connection and again for the reply.
inline constexpr int kParticipantTimeoutMs = 5000;

std::shared_ptr<DistTxnManager> newDistTxnManager();

// A manager whose transactions log their decisions in a write-ahead log in
// logDirectory (created when absent): identifiers continue after every one
// an earlier run on the same directory can have handed out, and recover()
// finishes what earlier runs left open. Throws core::Error when the log
// cannot be opened (core::wal::WalError for a damaged one).
std::shared_ptr<DistTxnManager> newDistTxnManager(const std::string& logDirectory);

// The same on a decision log already open (tests hand in one on a file
// layer of their own).
std::shared_ptr<DistTxnManager> newDistTxnManager(std::shared_ptr<DecisionLog> log);

// A manager with the given options; newDistTxnManager() is this with the
// defaults.
std::shared_ptr<DistTxnManager> newDistTxnManager(const DistTxnManagerOptions& options);

// Removes from the registry every transaction that an operation has ended
// (dtsCommitted or dtsAborted) and returns how many it removed. Their
// callers keep them; the identifiers are never handed out again. Takes the
// manager's lock only, so it never waits for an operation on a transaction.
std::size_t forgetEndedTransactions(DistTxnManager& manager);

// A transaction in dtsActive with no participants and id 0, not registered
// anywhere; beginTransaction is the way to start one.
std::shared_ptr<DistributedTransaction> newDistributedTransaction(const std::string& coordinator,
                                                                  std::int64_t timeoutNs);

// Creates a transaction with the manager's txnTimeoutNs, gives it the next id
// and registers it. The registry and the caller share it. With a decision
// log, the id is reserved in the log first; throws core::Error when the log
// cannot be written.
std::shared_ptr<DistributedTransaction> beginTransaction(DistTxnManager& manager,
                                                         const std::string& coordinator);

// Stores a participant with all flags false under nodeId, replacing any
// earlier record of that node. Accepted in every state and for every host
// and port; waits while an operation runs on the transaction.
// Which participant is local: one whose host is empty or whose port is 0 or
// below, whatever else it names. A host with port 0 ("db2", 0) is local, not
// an error: it receives no message, and prepare, commit and rollback count
// it as agreeing at once. Callers rely on this to take part in their own
// transaction without a server; a participant meant to be asked over the
// network needs both a host and a port above 0.
void addParticipant(DistributedTransaction& txn, const std::string& nodeId, const std::string& host,
                    std::int64_t port);

// Sends "DISTTXN <txnId> <op>\n" to host:port over a new connection and
// returns true iff the reply line, trimmed, is exactly "OK". The lookup of
// the host and the connection, and then the exchange (the request written,
// the reply read), are each bounded by timeoutMs. The reply ends at LF, CR LF or a lone CR; one
// longer than 1,000,000 bytes is cut after byte 1,000,001 and compared as it stands. A port
// outside 1..65535, or a host containing a NUL byte, gives false without connecting. A host name
// is looked up at most once at a time; a request that would start a lookup while 32 are in flight
// in the process gives false at once (a literal address needs none). Every failure is false; the
// socket is closed on every path.
bool sendDistTxnRpc(const std::string& host, std::int64_t port, std::uint64_t txnId,
                    const std::string& op, int timeoutMs);

// The voting phase. From a state other than dtsActive it returns false and
// changes nothing. Otherwise it asks every participant to PREPARE, records
// each vote in its prepared flag, and returns true, leaving dtsPrepared, iff
// all agreed. On a no vote it rolls back the participants that had agreed
// and leaves dtsAborted: a local one is marked rolled back (prepared false,
// aborted true); a remote one is sent ROLLBACK, its aborted flag records the
// acknowledgement, and its prepared flag is cleared only when it acknowledged.
bool prepare(DistributedTransaction& txn);

// The decision phase. From a state other than dtsPrepared it returns false and
// changes nothing. Otherwise it tells every participant (also one added after
// prepare) to COMMIT and returns true, leaving dtsCommitted, iff all
// acknowledged. On a missing acknowledgement it rolls back those that had
// acknowledged as prepare does, their committed flag taking the place of
// prepared, and leaves dtsAborted. Never changes a prepared flag.
bool commit(DistributedTransaction& txn);

// With a decision log, the phases differ so that a decision, once taken,
// holds across crashes (presumed abort):
//   - prepare writes a begin record with the participants before the first
//     PREPARE; a transaction whose begin record cannot be written is aborted
//     before anything is sent. On a no vote every participant is sent
//     ROLLBACK, since one that did not answer may have prepared all the same.
//   - commit forces a commit record before the first COMMIT and from then on
//     the transaction is dtsCommitted and commit returns true: a participant
//     that does not acknowledge is asked again as commitRetry says, and one
//     that still has not is listed by owingAcknowledgement(). If the record
//     cannot be forced, commit returns false and leaves the transaction
//     dtsPrepared and inDoubt: nothing more is sent for it in this run.
//   - an end record is written once every participant acknowledged the
//     outcome; rollback refuses an inDoubt transaction.

// The decision phase with its own retry in place of txn.commitRetry.
bool commit(DistributedTransaction& txn, const CommitRetry& retry);

// Aborts a transaction in dtsActive, dtsPreparing or dtsPrepared: every
// remote participant is sent ROLLBACK, each participant's aborted flag
// records its acknowledgement (a local one always acknowledges), and the
// transaction ends in dtsAborted; returns true whatever the participants
// answered. From any other state it returns false and changes nothing. Never
// changes a prepared or committed flag.
bool rollback(DistributedTransaction& txn);

// The node identifiers, sorted, of the participants of a transaction with a
// decision log that have not acknowledged its outcome (COMMIT for
// dtsCommitted, ROLLBACK for dtsAborted); empty in every other case.
std::vector<std::string> owingAcknowledgement(DistributedTransaction& txn);

// Sends the outcome again to those that owe an acknowledgement, as retry
// says, and writes the end record once none does. Returns true iff none
// does. For a transaction without a log, or not yet decided, it sends
// nothing and returns false.
bool finishOutstanding(DistributedTransaction& txn, const CommitRetry& retry);

// What recover() did with the open transactions of earlier runs.
struct RecoveryReport {
  std::vector<std::uint64_t> committed;   // COMMIT acknowledged everywhere, now ended
  std::vector<std::uint64_t> rolledBack;  // never decided: ROLLBACK acknowledged everywhere
  std::vector<std::uint64_t> unfinished;  // a participant still owes; recover again later
};

// Finishes, without any thread of its own, every transaction that an
// earlier run on the manager's log left open: a logged commit is sent
// COMMIT, every transaction begun and not decided is sent ROLLBACK, each
// until every participant acknowledged or retry gives up (its deadline
// counts for the whole call). The transactions of this run are left to
// their own operations. Lists empty for a manager without a log. Throws
// core::Error when the log cannot be written.
RecoveryReport recover(DistTxnManager& manager, const CommitRetry& retry);

}  // namespace core::disttxn
