// One schedule of the 2PC exploration: transactions of one real
// DistTxnManager, driven by steps beside the reference model, with the
// remote participants served by loopback participants in this process.
// See twopc_component.h for the steps' meaning and the invariants.
//
// The loopback participants (one listening thread per remote node) are
// shared by a run and every run cloned from it, as a real node serves every
// transaction; a clone owns its own manager, transactions and model.
// Thread safety: a run and its clones are used by one thread at a time,
// since they share the participants.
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

// What a test plants into the exploration to show that the invariants see
// it: a wrong rule in the reference model, or a coordinator that reads some
// replies differently (by altering what those answers put on the wire).
struct Planted {
  ModelFault model = mfNone;
  WireFor wire = wireReplyFor;
};

// The most transactions an exhaustive search takes on: the states multiply
// with each, and every step costs real exchanges over the loopback.
inline constexpr std::size_t kSearchableTransactions = 2;

// The remote nodes' participants, by node.
using RemoteNodes = std::map<std::string, std::unique_ptr<LoopbackParticipant>>;

class TwoPhaseCommitRun final : public Run {
 public:
  TwoPhaseCommitRun(const Bounds& bounds, const Planted& planted);

  std::vector<std::string> enabledSteps() const override;
  std::string chooseStep(std::mt19937_64& random) override;
  bool apply(std::string_view line) override;
  std::optional<Violation> check() const override;
  std::string stateKey() const override;
  // nullptr beyond kSearchableTransactions: no exhaustive search there.
  std::unique_ptr<Run> clone() const override;

 private:
  // What the last step did, kept for check().
  struct LastStep {
    std::optional<Step> step;  // an operation on a transaction, once one ran
    bool result = false;
    Prediction prediction;
    std::map<std::string, std::vector<ReceivedMessage>> received;  // by remote node
    std::size_t descriptorsBefore = 0;
    std::size_t descriptorsAfter = 0;
  };

  TwoPhaseCommitRun(const TwoPhaseCommitRun& other);

  bool withinBounds(const Step& step) const;
  void runOperation(const Step& step);
  [[nodiscard]] std::optional<Violation> checkStateTable() const;
  [[nodiscard]] std::optional<Violation> checkMessages() const;
  [[nodiscard]] std::optional<Violation> checkFlagsMatchAnswers() const;
  [[nodiscard]] std::optional<Violation> checkCommitAcknowledged() const;
  [[nodiscard]] std::optional<Violation> checkDescriptors() const;

  Bounds bounds_;
  ModelFault modelFault_;
  std::shared_ptr<RemoteNodes> remotes_;
  std::size_t timeoutsLeft_;
  std::shared_ptr<core::disttxn::DistTxnManager> manager_ = core::disttxn::newDistTxnManager();
  std::vector<std::shared_ptr<core::disttxn::DistributedTransaction>> txns_;  // t1 first
  std::vector<ModelTxn> model_;                                               // beside txns_
  LastStep last_;
};

}  // namespace explore::twopc
