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
//                      in which only a timely "OK" agrees; identifiers run
//                      1, 2, ... in the order of begin;
//   MessagesReceived   each remote node got exactly the messages the model
//                      sends, byte for byte, in order;
//   FlagsMatchAnswers  each flag a message set records the answer that node
//                      actually gave, a compensating ROLLBACK acknowledged
//                      clearing the flag of its phase;
//   CommitNeedsEveryAck a commit that left dtsCommitted had every remote
//                      participant acknowledge "COMMIT" in that step;
//   NoDescriptorLeft   a step leaves the process with as many sockets open as
//                      it found.
//
// Settings: max-transactions, remote-nodes (r1 up to r3) and max-timeouts
// (answers per schedule that outlast the coordinator's five-second
// time-out, each of which costs that long). The exhaustive search saves
// runs as text. With decision-log 1 the runs are those of durable_run.h
// instead: the coordinator logs its decisions, coordinator and participants
// crash (max-crashes in all), and their own invariants hold; the search
// replays their paths. The runs of one component share its remote nodes, which
// listen from the first run until the component goes.
//
// Thread safety: the component is immutable. The socket count is the whole
// process's, so no two runs may take steps at once (runsInParallel() is
// false).
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/twopc/twopc_run.h"

namespace explore::twopc {

class TwoPhaseCommitComponent : public Component {
 public:
  std::string_view name() const override { return "2pc"; }
  std::span<const SettingDeclaration> settings() const override;
  std::unique_ptr<Run> start(const Options& options) const override;
  bool searchable() const override { return true; }
  std::unique_ptr<Run> restore(const Options& options, std::string_view saved) const override;
  bool runsInParallel() const override { return false; }
  // The participant time-out for each answer that outlasts it.
  double secondsAtMost(std::string_view line) const override;

  // The bounds that options give.
  Bounds boundsOf(const Options& options) const;

 protected:
  // A fresh run on the component's participants; variants return variants
  // of the run.
  virtual std::unique_ptr<TwoPhaseCommitRun> makeRun(const Bounds& bounds) const;
  // A fresh run with a decision log (durable_run.h).
  virtual std::unique_ptr<Run> makeDurableRun(const Bounds& bounds, std::size_t crashes) const;

  // The remote nodes every run of the component shares, started on first
  // use.
  std::shared_ptr<RemoteNodes> remoteNodes() const;

 private:
  mutable std::once_flag started_;
  mutable std::shared_ptr<RemoteNodes> remotes_;
};

}  // namespace explore::twopc

namespace explore {

std::unique_ptr<Component> makeTwoPhaseCommitComponent();

}  // namespace explore
