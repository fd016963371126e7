// The explorer's two-phase-commit component ("2pc"): transactions of one
// DistTxnManager with local participants and remote ones, the remote ones
// served by loopback participants in this process (one listening thread per
// remote node, shared by every transaction, as a real node would be). Steps
// begin transactions, add participants at any time, and prepare, commit or
// roll back in any order, each remote node answering as the step line says:
// agreeing, refusing, closing, agreeing slowly, with a line that is nearly
// "OK", or outlasting the coordinator's time-out (twopc_step.h).
//
// Invariants after every step:
//   StateTable         each result, each transaction's state and every
//                      participant's flags are those of the reference model,
//                      in which only a timely "OK" agrees;
//                      identifiers run 1, 2, ... in the order of begin;
//   MessagesReceived   each remote node got exactly the messages the model
//                      sends, byte for byte, in order;
//   FlagsMatchAnswers  each flag a message set records the answer that node
//                      actually gave, a compensating ROLLBACK acknowledged
//                      clearing the flag of its phase;
//   CommitNeedsEveryAck a commit that left dtsCommitted had every remote
//                      participant acknowledge "COMMIT" in that step;
//   NoDescriptorLeft   a step leaves the process with as many descriptors as
//                      it found.
//
// The descriptor count is the whole process's, so it is exact only while no
// other thread opens or closes descriptors during a step.
#pragma once

#include <memory>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/twopc/twopc_run.h"

namespace explore {

// The component; planted swaps a wrong rule into the reference model or the
// replies, for the tests that show the invariants catch it.
std::unique_ptr<Component> makeTwoPhaseCommitComponent(twopc::Planted planted = {});

}  // namespace explore
