// One schedule of the 2PC exploration: transactions of one real
// DistTxnManager, driven by steps beside the reference model, with the
// remote participants served by loopback participants in this process.
// See twopc_component.h for the steps' meaning and the invariants.
//
// Runs may share their remote participants, as real nodes serve every
// coordinator: each operation plans its participants' answers and collects
// what they received, so runs that share them must not take steps at once.
//
// A run saves its state as text (save()) and a fresh run takes it up again
// (load()): the transactions, their states and their participants' flags.
//
// Thread safety: a run is used by one thread at a time, and runs that share
// participants one at a time; the participants answer on threads of their
// own while an operation runs.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "tools/tla_explore/component.h"
#include "tools/tla_explore/twopc/loopback_participant.h"
#include "tools/tla_explore/twopc/twopc_choices.h"
#include "tools/tla_explore/twopc/twopc_model.h"
#include "tools/tla_explore/twopc/twopc_step.h"

namespace explore::twopc {

// A loopback participant for each remote node r1, r2, r3.
using RemoteNodes = std::map<std::string, std::unique_ptr<LoopbackParticipant>, std::less<>>;

// Starts them. Throws std::system_error when one cannot listen.
std::shared_ptr<RemoteNodes> startRemoteNodes();

class TwoPhaseCommitRun : public Run {
 public:
  // A run of its own participants, or of the ones given.
  explicit TwoPhaseCommitRun(const Bounds& bounds, std::shared_ptr<RemoteNodes> remotes = nullptr);
  TwoPhaseCommitRun(const TwoPhaseCommitRun&) = delete;
  TwoPhaseCommitRun& operator=(const TwoPhaseCommitRun&) = delete;

  std::vector<std::string> enabledSteps() const override;
  std::string chooseStep(std::mt19937_64& random) override;
  bool apply(std::string_view line) override;
  std::optional<Violation> check() const override;
  std::string stateKey() const override;
  std::optional<std::string> save() const override;

  // Takes up the state that save() of a run with the same bounds returned.
  // REQUIRES: a fresh run. Throws std::invalid_argument for other text.
  void load(std::string_view saved);

 protected:
  // What the reference model predicts for an operation step; variants for
  // the tests predict wrongly.
  virtual Prediction predictOutcome(ModelTxn& txn, const Step& step) const;

  // What a remote participant puts on the wire for an answer; variants for
  // the tests plant a coordinator that reads some replies differently.
  // Called on the participants' threads.
  virtual WireReply wireReply(ParticipantAnswer answer) const;

 private:
  // What the last step did, kept for check().
  struct LastStep {
    std::optional<Step> step;  // an operation on a transaction, once one ran
    bool result = false;
    Prediction prediction;
    std::map<std::string, std::vector<ReceivedMessage>> received;  // by remote node
    std::size_t socketsBefore = 0;
    std::size_t socketsAfter = 0;
  };

  bool withinBounds(const Step& step) const;
  void begin();
  void add(std::size_t txn, const std::string& node);
  void runOperation(const Step& step);
  [[nodiscard]] std::optional<Violation> checkStateTable() const;
  [[nodiscard]] std::optional<Violation> checkMessages() const;
  [[nodiscard]] std::optional<Violation> checkFlagsMatchAnswers() const;
  [[nodiscard]] std::optional<Violation> checkCommitAcknowledged() const;
  [[nodiscard]] std::optional<Violation> checkDescriptors() const;

  Bounds bounds_;
  std::size_t timeoutsLeft_;
  std::shared_ptr<core::disttxn::DistTxnManager> manager_ = core::disttxn::newDistTxnManager();
  std::vector<std::shared_ptr<core::disttxn::DistributedTransaction>> txns_;  // t1 first
  std::vector<ModelTxn> model_;                                               // beside txns_
  LastStep last_;
  std::shared_ptr<RemoteNodes> remotes_;
  std::vector<std::string> remoteNodes_;  // those within the bounds
};

}  // namespace explore::twopc
