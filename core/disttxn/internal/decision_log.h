// The coordinator's decision log: what a restarted coordinator needs to
// finish every transaction that an earlier run left open, under presumed
// abort.
//
// Records, in the order the coordinator writes them:
//   reserve UPTO   identifiers below UPTO may be handed out; forced before
//                  the first of them is, so a restart never reuses one that
//                  a participant may have seen
//   begin ID P...  the participants of a transaction about to be asked to
//                  PREPARE; written, not forced
//   commit ID P... the decision to commit, with the participants that must
//                  hear it; forced before the first COMMIT is sent
//   end ID         every participant acknowledged the outcome; written,
//                  not forced
// Nothing is forced for an abort: a transaction begun and never decided is
// rolled back by recovery. Their bytes: docs/disttxn.md ("The decision
// log").
//
// Thread safety: every member may be called from any thread; one lock
// guards the index of open transactions, and is taken under a transaction's
// or the manager's lock, never the other way round. A commit record's sync
// runs outside it, so that commits of several transactions share one.
//
// Invariants: an identifier below nextId() is never handed out again by a
// log opened on the same store; open() holds exactly the transactions with a
// begin or commit record and no end record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/common/bytes.h"
#include "core/common/mutex.h"
#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/record_store.h"

namespace core::disttxn {

// A transaction of an earlier run that recovery must finish.
struct OpenTransaction {
  std::uint64_t id = 0;
  bool committed = false;                 // a commit record: finish with COMMIT, else ROLLBACK
  std::vector<Participant> participants;  // flags false, as logged

  bool operator==(const OpenTransaction&) const = default;
};

class DecisionLog {
 public:
  // Identifiers reserved by one forced record.
  static constexpr std::uint64_t kReserveBlock = 1024;

  // Reads every record of the store. Throws core::Error for a record that
  // does not decode, naming its position.
  explicit DecisionLog(std::unique_ptr<RecordStore> store);

  // The first identifier that no earlier run can have handed out.
  [[nodiscard]] std::uint64_t firstIdOfThisRun() const { return firstIdOfThisRun_; }

  // Makes id safe to hand out, forcing a reservation record when it is past
  // what is reserved.
  void reserve(std::uint64_t id);

  void begun(std::uint64_t id, const std::vector<Participant>& participants);
  void committed(std::uint64_t id, const std::vector<Participant>& participants);
  void ended(std::uint64_t id);

  // The transactions that have a begin or commit record and no end record,
  // by identifier.
  [[nodiscard]] std::vector<OpenTransaction> open() const;

  // How many records the log has forced since it was opened.
  [[nodiscard]] std::uint64_t forcedWrites() const;

 private:
  void apply(const Bytes& record, std::size_t position) DBCORE_REQUIRES(lock_);

  const std::unique_ptr<RecordStore> store_;  // safe for concurrent use on its own
  mutable core::Mutex lock_;                  // guards everything below
  std::map<std::uint64_t, OpenTransaction> open_ DBCORE_GUARDED_BY(lock_);
  std::uint64_t reservedUpTo_ DBCORE_GUARDED_BY(lock_) = 1;  // ids below it are reserved
  std::uint64_t firstIdOfThisRun_ = 1;                       // set once, before any other call
  std::uint64_t forcedWrites_ DBCORE_GUARDED_BY(lock_) = 0;
};

}  // namespace core::disttxn
