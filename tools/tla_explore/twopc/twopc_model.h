// The explorer's reference model of one distributed transaction: the
// coordinator's state table and every participant's flags, written apart
// from the coordinator so the two can disagree.
//
// prepare runs only from dtsActive, commit only from dtsPrepared, rollback
// from dtsActive, dtsPreparing or dtsPrepared; any other call returns false
// and changes nothing. A phase records each participant's answer in its
// flag (a local participant always agrees); when one refuses, each one that
// had agreed is sent ROLLBACK: a local one is marked rolled back (flag
// cleared, aborted), a remote one's aborted flag records its answer and its
// flag is cleared only when it acknowledged. rollback sends ROLLBACK to
// every participant, records each answer in aborted and leaves the other
// flags alone.
//
// Thread safety: a plain value; no locking.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "tools/tla_explore/twopc/twopc_step.h"

namespace explore::twopc {

struct ModelParticipant {
  bool remote = false;
  bool prepared = false;
  bool committed = false;
  bool aborted = false;

  bool operator==(const ModelParticipant&) const = default;
};

struct ModelTxn {
  core::disttxn::DistTxnState state = core::disttxn::dtsActive;
  std::map<std::string, ModelParticipant> participants;  // by node
};

// What one operation is expected to do.
struct Prediction {
  bool result = false;
  // The operations each remote node is sent, in order ("PREPARE", ...).
  std::map<std::string, std::vector<std::string>> messages;
};

// Applies a prepare, commit or rollback step to txn and says what the
// coordinator must return and send. Only a timely "OK" agrees (agrees()).
Prediction predict(ModelTxn& txn, const Step& step);

}  // namespace explore::twopc
