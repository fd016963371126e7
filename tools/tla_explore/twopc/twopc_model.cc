/*
 * Works out on plain values what an operation must return, send and leave behind, without opening
 * a socket. predict() picks the rule for the verb, decide() guards the starting state and sets the
 * final one, and runPhase() asks the participants and compensates. All of them change the given
 * ModelTxn in place, so each step must be predicted once, in the order the steps ran.
 */
#include "tools/tla_explore/twopc/twopc_model.h"

#include <string>
#include <vector>

namespace explore::twopc {
namespace {

using core::disttxn::DistTxnState;
using core::disttxn::dtsAborted;
using core::disttxn::dtsActive;
using core::disttxn::dtsCommitted;
using core::disttxn::dtsPrepared;
using core::disttxn::dtsPreparing;

using PhaseFlag = bool ModelParticipant::*;

// The index counts the messages a node gets within one step: 0 is the phase's own request, 1 the
// compensating ROLLBACK. An answer the step does not list counts as paOk.
ParticipantAnswer answerAt(const Step& step, const std::string& node, std::size_t index) {
  const std::vector<ParticipantAnswer> answers = answersOf(step, node);
  return index < answers.size() ? answers[index] : paOk;
}

// One phase over every participant, then the compensating ROLLBACK to those
// that agreed when any did not. Returns whether all agreed.
bool runPhase(ModelTxn& txn, const Step& step, const std::string& op, PhaseFlag flag,
              Prediction& prediction) {
  bool allAgreed = true;
  // A refusal does not end the loop: when r1 refuses, r2 is still asked. With no participants
  // allAgreed stays true and the phase succeeds.
  for (auto& [node, participant] : txn.participants) {
    bool agreed = true;
    if (participant.remote) {
      prediction.messages[node].push_back(op);
      const ParticipantAnswer answer = answerAt(step, node, 0);
      agreed = agrees(answer);
    }
    participant.*flag = agreed;
    allAgreed = allAgreed && agreed;
  }
  if (allAgreed) {
    return true;
  }
  // Needs a second pass, since a later node may be the one that refuses. With r1 agreeing and r2
  // refusing, r1 is sent PREPARE and ROLLBACK, r2 only PREPARE.
  for (auto& [node, participant] : txn.participants) {
    if (!(participant.*flag)) {
      continue;
    }
    bool acknowledged = true;
    if (participant.remote) {
      prediction.messages[node].push_back("ROLLBACK");
      acknowledged = agrees(answerAt(step, node, 1));
    }
    participant.aborted = acknowledged;
    if (acknowledged) {
      participant.*flag = false;
    }
  }
  return false;
}

bool decide(ModelTxn& txn, const Step& step, DistTxnState from, DistTxnState success,
            const std::string& op, PhaseFlag flag, Prediction& prediction) {
  if (txn.state != from) {
    return false;
  }
  const bool allAgreed = runPhase(txn, step, op, flag, prediction);
  // A refused phase ends in dtsAborted even when a node did not acknowledge its ROLLBACK.
  txn.state = allAgreed ? success : dtsAborted;
  return allAgreed;
}

}  // namespace

Prediction predict(ModelTxn& txn, const Step& step) {
  Prediction prediction;
  switch (step.verb) {
    case svPrepare:
      prediction.result = decide(txn, step, dtsActive, dtsPrepared, "PREPARE",
                                 &ModelParticipant::prepared, prediction);
      break;
    case svCommit:
      prediction.result = decide(txn, step, dtsPrepared, dtsCommitted, "COMMIT",
                                 &ModelParticipant::committed, prediction);
      break;
    case svRollback:
      if (txn.state == dtsActive || txn.state == dtsPreparing || txn.state == dtsPrepared) {
        for (auto& [node, participant] : txn.participants) {
          if (participant.remote) {
            prediction.messages[node].push_back("ROLLBACK");
          }
          // ROLLBACK is the node's first message in this step, hence answer 0 and not 1 as in
          // runPhase(). A refusal shows only in aborted; the result is still true.
          participant.aborted = !participant.remote || agrees(answerAt(step, node, 0));
        }
        txn.state = dtsAborted;
        prediction.result = true;
      }
      break;
    case svBegin:
    case svAdd:
      break;
  }
  return prediction;
}

}  // namespace explore::twopc
