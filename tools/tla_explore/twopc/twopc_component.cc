#include "tools/tla_explore/twopc/twopc_component.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "testsupport/descriptors.h"
#include "tools/tla_explore/twopc/loopback_participant.h"
#include "tools/tla_explore/twopc/twopc_model.h"
#include "tools/tla_explore/twopc/twopc_step.h"

namespace explore {
namespace {

using core::disttxn::DistributedTransaction;
using core::disttxn::DistTxnManager;
using core::disttxn::dtsAborted;
using core::disttxn::dtsCommitted;
using core::disttxn::Participant;
using twopc::LoopbackParticipant;
using twopc::ModelFault;
using twopc::ModelTxn;
using twopc::ParticipantAnswer;
using twopc::Prediction;
using twopc::ReceivedMessage;
using twopc::Step;

constexpr std::string_view kLoopbackHost = "127.0.0.1";

// A transaction lives for a handful of steps; a schedule has room for this
// many of them, so that few of its steps fall on finished transactions.
constexpr std::size_t kStepsPerTransaction = 8;

std::vector<std::string_view> allNodes() {
  std::vector<std::string_view> nodes(std::begin(twopc::kLocalNodes), std::end(twopc::kLocalNodes));
  nodes.insert(nodes.end(), std::begin(twopc::kRemoteNodes), std::end(twopc::kRemoteNodes));
  return nodes;
}

std::string flagsText(bool prepared, bool committed, bool aborted) {
  return std::string("prepared=") + (prepared ? "1" : "0") +
         " committed=" + (committed ? "1" : "0") + " aborted=" + (aborted ? "1" : "0");
}

std::string requestBytes(std::uint64_t txnId, const std::string& op) {
  return "DISTTXN " + std::to_string(txnId) + " " + op + "\n";
}

// The per-node answer lists that lead to different runs of a step: for a
// phase, a refusal ends the node's part, an agreement is followed by its
// answer to a possible ROLLBACK.
std::vector<std::vector<ParticipantAnswer>> answerChoices(twopc::StepVerb verb) {
  constexpr ParticipantAnswer all[] = {twopc::paOk, twopc::paRefuse, twopc::paClose,
                                       twopc::paDelay};
  std::vector<std::vector<ParticipantAnswer>> choices;
  for (const ParticipantAnswer first : all) {
    if (verb == twopc::svRollback || !twopc::agrees(first)) {
      choices.push_back({first});
      continue;
    }
    for (const ParticipantAnswer second : all) {
      choices.push_back({first, second});
    }
  }
  return choices;
}

ParticipantAnswer drawAnswer(std::mt19937_64& random) {
  // Mostly agreement, so that many transactions get as far as commit.
  std::discrete_distribution<int> pick({60, 15, 15, 10});
  constexpr ParticipantAnswer answers[] = {twopc::paOk, twopc::paRefuse, twopc::paClose,
                                           twopc::paDelay};
  return answers[pick(random)];
}

// What the last step did, kept for check().
struct LastStep {
  std::optional<Step> step;  // an operation on a transaction, once one ran
  bool result = false;
  Prediction prediction;
  std::map<std::string, std::vector<ReceivedMessage>> received;  // by remote node
  std::size_t descriptorsBefore = 0;
  std::size_t descriptorsAfter = 0;
};

class TwoPhaseCommitRun final : public Run {
 public:
  TwoPhaseCommitRun(const Options& options, ModelFault fault)
      : fault_(fault),
        maxTransactions_(
            std::max<std::size_t>(1, options.stepsPerSchedule / kStepsPerTransaction)) {
    for (const std::string_view node : twopc::kRemoteNodes) {
      remotes_.emplace(std::string(node), std::make_unique<LoopbackParticipant>());
    }
  }

  std::vector<std::string> enabledSteps() const override;
  std::string chooseStep(std::mt19937_64& random) override;
  bool apply(std::string_view line) override;
  std::optional<Violation> check() const override;
  std::string stateKey() const override;

 private:
  void runOperation(const Step& step);
  [[nodiscard]] std::vector<std::string> remoteNodesOf(std::size_t txn) const;
  [[nodiscard]] std::optional<Violation> checkStateTable() const;
  [[nodiscard]] std::optional<Violation> checkMessages() const;
  [[nodiscard]] std::optional<Violation> checkFlagsMatchAnswers() const;
  [[nodiscard]] std::optional<Violation> checkCommitAcknowledged() const;

  ModelFault fault_;
  std::size_t maxTransactions_;
  std::shared_ptr<DistTxnManager> manager_ = core::disttxn::newDistTxnManager();
  std::vector<std::shared_ptr<DistributedTransaction>> txns_;  // t1 first
  std::vector<ModelTxn> model_;                                // beside txns_
  std::map<std::string, std::unique_ptr<LoopbackParticipant>> remotes_;
  LastStep last_;
};

std::vector<std::string> TwoPhaseCommitRun::remoteNodesOf(std::size_t txn) const {
  std::vector<std::string> nodes;
  for (const auto& [node, participant] : model_[txn - 1].participants) {
    if (participant.remote) {
      nodes.push_back(node);
    }
  }
  return nodes;
}

std::vector<std::string> TwoPhaseCommitRun::enabledSteps() const {
  std::vector<std::string> steps;
  if (txns_.size() < maxTransactions_) {
    steps.emplace_back("begin");
  }
  for (std::size_t txn = 1; txn <= txns_.size(); ++txn) {
    for (const std::string_view node : allNodes()) {
      steps.push_back("add t" + std::to_string(txn) + " " + std::string(node));
    }
    const std::vector<std::string> nodes = remoteNodesOf(txn);
    for (const twopc::StepVerb verb : {twopc::svPrepare, twopc::svCommit, twopc::svRollback}) {
      const auto choices = answerChoices(verb);
      // Every combination of the nodes' choices, counted in mixed radix.
      std::vector<std::size_t> digits(nodes.size(), 0);
      while (true) {
        Step step;
        step.verb = verb;
        step.txn = txn;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          step.answers[nodes[i]] = choices[digits[i]];
        }
        steps.push_back(twopc::formatStep(step));
        std::size_t i = 0;
        while (i < digits.size() && ++digits[i] == choices.size()) {
          digits[i++] = 0;
        }
        if (i == digits.size()) {
          break;
        }
      }
    }
  }
  return steps;
}

std::string TwoPhaseCommitRun::chooseStep(std::mt19937_64& random) {
  std::vector<std::size_t> live;
  for (std::size_t txn = 1; txn <= txns_.size(); ++txn) {
    if (model_[txn - 1].state != dtsAborted && model_[txn - 1].state != dtsCommitted) {
      live.push_back(txn);
    }
  }
  std::uniform_int_distribution<int> percent(0, 99);
  if (txns_.size() < maxTransactions_ && (live.empty() || percent(random) < 15)) {
    return "begin";
  }
  // Now and then an operation on a finished transaction, which must refuse it.
  const std::size_t txn =
      !live.empty() && percent(random) < 90
          ? live[std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(random)]
          : std::uniform_int_distribution<std::size_t>(1, txns_.size())(random);
  std::discrete_distribution<int> pickVerb({3, 2, 2, 1});
  constexpr twopc::StepVerb verbs[] = {twopc::svAdd, twopc::svPrepare, twopc::svCommit,
                                       twopc::svRollback};
  Step step;
  step.verb = verbs[pickVerb(random)];
  step.txn = txn;
  if (step.verb == twopc::svAdd) {
    const std::vector<std::string_view> nodes = allNodes();
    step.node = nodes[std::uniform_int_distribution<std::size_t>(0, nodes.size() - 1)(random)];
    return twopc::formatStep(step);
  }
  for (const std::string& node : remoteNodesOf(txn)) {
    std::vector<ParticipantAnswer> answers{drawAnswer(random)};
    if (step.verb != twopc::svRollback && twopc::agrees(answers[0])) {
      const ParticipantAnswer second = drawAnswer(random);
      if (second != twopc::paOk) {
        answers.push_back(second);
      }
    }
    step.answers[node] = answers;
  }
  return twopc::formatStep(step);
}

bool TwoPhaseCommitRun::apply(std::string_view line) {
  const Step step = twopc::parseStep(line);
  if (step.verb == twopc::svBegin) {
    if (txns_.size() >= maxTransactions_) {
      return false;
    }
    txns_.push_back(core::disttxn::beginTransaction(*manager_, "coordinator"));
    model_.emplace_back();
    last_ = {};
    return true;
  }
  if (step.txn > txns_.size()) {
    return false;
  }
  if (step.verb == twopc::svAdd) {
    const bool remote = twopc::isRemoteNode(step.node);
    core::disttxn::addParticipant(*txns_[step.txn - 1], step.node,
                                  remote ? std::string(kLoopbackHost) : "",
                                  remote ? remotes_.at(step.node)->port() : 0);
    model_[step.txn - 1].participants[step.node] = {.remote = remote};
    last_ = {};
    return true;
  }
  runOperation(step);
  return true;
}

void TwoPhaseCommitRun::runOperation(const Step& step) {
  DistributedTransaction& txn = *txns_[step.txn - 1];
  last_ = {};
  last_.step = step;
  for (const auto& [node, participant] : remotes_) {
    participant->plan(twopc::answersOf(step, node));
  }
  last_.descriptorsBefore = testsupport::openDescriptorCount();
  switch (step.verb) {
    case twopc::svPrepare:
      last_.result = core::disttxn::prepare(txn);
      break;
    case twopc::svCommit:
      last_.result = core::disttxn::commit(txn);
      break;
    default:
      last_.result = core::disttxn::rollback(txn);
      break;
  }
  for (const auto& [node, participant] : remotes_) {
    last_.received[node] = participant->takeReceived();
  }
  last_.descriptorsAfter = testsupport::openDescriptorCount();
  last_.prediction = twopc::predict(model_[step.txn - 1], step, fault_);
}

std::optional<Violation> TwoPhaseCommitRun::check() const {
  for (const auto& invariant :
       {&TwoPhaseCommitRun::checkStateTable, &TwoPhaseCommitRun::checkMessages,
        &TwoPhaseCommitRun::checkFlagsMatchAnswers, &TwoPhaseCommitRun::checkCommitAcknowledged}) {
    if (auto violation = (this->*invariant)()) {
      return violation;
    }
  }
  if (last_.descriptorsAfter != last_.descriptorsBefore) {
    return Violation{"NoDescriptorLeft", twopc::formatStep(*last_.step) + " left " +
                                             std::to_string(last_.descriptorsAfter) +
                                             " descriptors open, found " +
                                             std::to_string(last_.descriptorsBefore)};
  }
  return std::nullopt;
}

std::optional<Violation> TwoPhaseCommitRun::checkStateTable() const {
  if (last_.step && last_.result != last_.prediction.result) {
    return Violation{"StateTable", twopc::formatStep(*last_.step) + " returned " +
                                       (last_.result ? "true" : "false") + ", the model says " +
                                       (last_.prediction.result ? "true" : "false")};
  }
  if (manager_->transactions.size() != txns_.size()) {
    return Violation{"StateTable", "the manager holds " +
                                       std::to_string(manager_->transactions.size()) +
                                       " transactions, " + std::to_string(txns_.size()) + " begun"};
  }
  for (std::size_t i = 0; i < txns_.size(); ++i) {
    const DistributedTransaction& txn = *txns_[i];
    const ModelTxn& model = model_[i];
    const std::string name = "t" + std::to_string(i + 1);
    if (txn.id != i + 1) {
      return Violation{"StateTable", name + " has id " + std::to_string(txn.id)};
    }
    if (txn.state != model.state) {
      return Violation{"StateTable", name + " is " + std::string(toString(txn.state)) +
                                         ", the model says " + std::string(toString(model.state))};
    }
    if (txn.participants.size() != model.participants.size()) {
      return Violation{"StateTable", name + " has " + std::to_string(txn.participants.size()) +
                                         " participants, the model " +
                                         std::to_string(model.participants.size())};
    }
    for (const auto& [node, expected] : model.participants) {
      const auto found = txn.participants.find(node);
      if (found == txn.participants.end()) {
        return Violation{"StateTable", name + " lacks participant " += node};
      }
      const Participant& p = found->second;
      if (p.prepared != expected.prepared || p.committed != expected.committed ||
          p.aborted != expected.aborted || core::disttxn::isRemote(p) != expected.remote) {
        std::string detail = name;
        detail += " " + node + " has " + flagsText(p.prepared, p.committed, p.aborted);
        detail += ", the model says " +
                  flagsText(expected.prepared, expected.committed, expected.aborted);
        return Violation{"StateTable", detail};
      }
    }
  }
  return std::nullopt;
}

std::optional<Violation> TwoPhaseCommitRun::checkMessages() const {
  if (!last_.step) {
    return std::nullopt;
  }
  const std::uint64_t id = txns_[last_.step->txn - 1]->id;
  for (const auto& [node, received] : last_.received) {
    std::vector<std::string> expected;
    const auto sent = last_.prediction.messages.find(node);
    if (sent != last_.prediction.messages.end()) {
      for (const std::string& op : sent->second) {
        expected.push_back(requestBytes(id, op));
      }
    }
    std::vector<std::string> got;
    for (const ReceivedMessage& message : received) {
      got.push_back(message.request);
    }
    if (got != expected) {
      std::string detail = node + " received";
      for (const std::string& request : got) {
        detail += " \"" + request.substr(0, request.find('\n')) + "\"";
      }
      return Violation{"MessagesReceived", detail + " in " + twopc::formatStep(*last_.step) +
                                               ", expected " + std::to_string(expected.size()) +
                                               " messages"};
    }
  }
  return std::nullopt;
}

std::optional<Violation> TwoPhaseCommitRun::checkFlagsMatchAnswers() const {
  if (!last_.step) {
    return std::nullopt;
  }
  const DistributedTransaction& txn = *txns_[last_.step->txn - 1];
  for (const auto& [node, received] : last_.received) {
    const auto found = txn.participants.find(node);
    if (found == txn.participants.end() || received.empty()) {
      continue;
    }
    // Replays the node's own record of the step on the flags it touched.
    Participant seen = found->second;
    bool Participant::*phase = nullptr;
    for (const ReceivedMessage& message : received) {
      const bool agreed = twopc::agrees(message.answer);
      if (message.request.ends_with(" PREPARE\n")) {
        phase = &Participant::prepared;
        seen.prepared = agreed;
      } else if (message.request.ends_with(" COMMIT\n")) {
        phase = &Participant::committed;
        seen.committed = agreed;
      } else {
        seen.aborted = agreed;
        if (agreed && phase != nullptr) {
          seen.*phase = false;
        }
      }
    }
    if (seen != found->second) {
      const Participant& p = found->second;
      return Violation{"FlagsMatchAnswers",
                       node + " has " + flagsText(p.prepared, p.committed, p.aborted) + " after " +
                           twopc::formatStep(*last_.step) + ", its answers give " +
                           flagsText(seen.prepared, seen.committed, seen.aborted)};
    }
  }
  return std::nullopt;
}

std::optional<Violation> TwoPhaseCommitRun::checkCommitAcknowledged() const {
  if (!last_.step || last_.step->verb != twopc::svCommit || !last_.result) {
    return std::nullopt;
  }
  const DistributedTransaction& txn = *txns_[last_.step->txn - 1];
  for (const auto& [node, participant] : txn.participants) {
    if (!core::disttxn::isRemote(participant)) {
      continue;
    }
    const std::vector<ReceivedMessage>& received = last_.received.at(node);
    const bool acknowledged = std::ranges::any_of(received, [](const ReceivedMessage& message) {
      return message.request.ends_with(" COMMIT\n") && twopc::agrees(message.answer);
    });
    if (!acknowledged || !participant.committed) {
      return Violation{
          "CommitNeedsEveryAck",
          twopc::formatStep(*last_.step) + " committed without an acknowledgement from " + node};
    }
  }
  return std::nullopt;
}

std::string TwoPhaseCommitRun::stateKey() const {
  std::string key;
  for (const auto& txn : txns_) {
    key += "t" + std::to_string(txn->id) + ":" + std::string(toString(txn->state)) + "{";
    std::map<std::string, const Participant*> sorted;
    for (const auto& [node, participant] : txn->participants) {
      sorted.emplace(node, &participant);
    }
    for (const auto& [node, p] : sorted) {
      key += node + "=" + (p->prepared ? "p" : "-") + (p->committed ? "c" : "-") +
             (p->aborted ? "a" : "-") + " ";
    }
    key += "};";
  }
  return key;
}

class TwoPhaseCommitComponent final : public Component {
 public:
  explicit TwoPhaseCommitComponent(ModelFault fault) : fault_(fault) {}
  std::string_view name() const override { return "2pc"; }
  std::unique_ptr<Run> start(const Options& options) const override {
    return std::make_unique<TwoPhaseCommitRun>(options, fault_);
  }

 private:
  ModelFault fault_;
};

}  // namespace

std::unique_ptr<Component> makeTwoPhaseCommitComponent(ModelFault fault) {
  return std::make_unique<TwoPhaseCommitComponent>(fault);
}

}  // namespace explore
