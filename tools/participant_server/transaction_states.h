// What a participant with a state directory remembers of every transaction
// it was asked about, and the answers that memory allows:
//
//   request    unknown       prepared      committed        rolled back
//   PREPARE    -> prepared   OK again      OK again         refused
//   COMMIT     -> committed  -> committed  OK again         refused
//   ROLLBACK   -> rolled back -> rolled back refused        OK again
//
// A new state is forced to the store before the answer may go, so a
// participant restarted after any crash answers as it did before it: a
// repeated COMMIT or ROLLBACK is acknowledged again, and the one that
// contradicts what already happened is refused. A PREPARE answered with a no
// vote rolls the transaction back (nothing is then owed to a coordinator).
// COMMIT of an unknown transaction is accepted, as a participant added after
// the voting phase receives one.
//
// Records: docs/participant_server.md ("State directory").
//
// Thread safety: every member may be called from any thread; one lock
// serialises the store and the map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common/mutex.h"
#include "core/disttxn/internal/record_store.h"

namespace participant_server {

enum TxnOutcome : std::uint8_t { toUnknown, toPrepared, toCommitted, toRolledBack };

struct Verdict {
  bool agree = false;
  std::string_view why;  // for a refusal: "already committed", "already rolled back", or
                         // "the state cannot be written"
};

class TransactionStates {
 public:
  // Replays every record of store. Throws core::Error for one that does not
  // decode.
  explicit TransactionStates(std::unique_ptr<core::disttxn::RecordStore> store);

  // Applies op (PREPARE, COMMIT or ROLLBACK) to transaction id; a state it
  // changes is forced before this returns. After a store error every later
  // request is refused.
  Verdict apply(std::uint64_t id, const std::string& op);

  // Records the no vote of a PREPARE answered with a refusal.
  void voteNo(std::uint64_t id);

  [[nodiscard]] TxnOutcome outcome(std::uint64_t id) const;

 private:
  bool record(std::uint64_t id, TxnOutcome outcome) DBCORE_REQUIRES(lock_);

  mutable core::Mutex lock_;  // guards everything below
  std::unique_ptr<core::disttxn::RecordStore> store_ DBCORE_GUARDED_BY(lock_);
  std::unordered_map<std::uint64_t, TxnOutcome> outcomes_ DBCORE_GUARDED_BY(lock_);
  bool broken_ DBCORE_GUARDED_BY(lock_) = false;
};

}  // namespace participant_server
