// One schedule of the 2PC exploration: transactions of one real
// DistTxnManager, driven by steps beside the reference model, with the
// remote participants served by loopback participants of the run's own.
// See twopc_component.h for the steps' meaning and the invariants.
//
// A run saves its state as text (save()) and a fresh run takes it up again
// (load()): the transactions, their states and their participants' flags,
// the remote ones pointed at the new run's own participants.
//
// Thread safety: a run is used by one thread at a time; its participants
// answer on threads of their own while an operation runs.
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

class TwoPhaseCommitRun : public Run {
 public:
  explicit TwoPhaseCommitRun(const Bounds& bounds);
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
  // Last, so that their threads, which call wireReply(), stop first.
  std::map<std::string, std::unique_ptr<LoopbackParticipant>> remotes_;  // by node
};

}  // namespace explore::twopc
