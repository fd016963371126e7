#include "tools/tla_explore/twopc/twopc_run.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "testsupport/descriptors.h"

namespace explore::twopc {
namespace {

using core::disttxn::DistributedTransaction;
using core::disttxn::DistTxnManager;
using core::disttxn::Participant;

constexpr std::string_view kLoopbackHost = "127.0.0.1";

// A manager holding copies of every transaction of source, under the same
// identifiers, in the same states, with the same participants; the copies
// in the order of their identifiers go to copies.
std::shared_ptr<DistTxnManager> copyOf(
    const DistTxnManager& source, std::vector<std::shared_ptr<DistributedTransaction>>& copies) {
  std::shared_ptr<DistTxnManager> manager = core::disttxn::newDistTxnManager();
  manager->nextId = source.nextId;
  for (std::uint64_t id = 1; id < source.nextId; ++id) {
    const DistributedTransaction& original = *source.transactions.at(id);
    auto copy = core::disttxn::newDistributedTransaction(original.coordinator, original.timeoutNs);
    copy->id = original.id;
    copy->participants = original.participants;
    copy->state = original.state;
    copy->createdAtNs = original.createdAtNs;
    manager->transactions.emplace(id, copy);
    copies.push_back(std::move(copy));
  }
  return manager;
}

}  // namespace

TwoPhaseCommitRun::TwoPhaseCommitRun(const Bounds& bounds, const Planted& planted)
    : bounds_(bounds),
      modelFault_(planted.model),
      remotes_(std::make_shared<RemoteNodes>()),
      timeoutsLeft_(bounds.timeouts) {
  for (const std::string& node : remoteNodesWithin(bounds_)) {
    remotes_->emplace(node, std::make_unique<LoopbackParticipant>(planted.wire));
  }
}

TwoPhaseCommitRun::TwoPhaseCommitRun(const TwoPhaseCommitRun& other)
    : bounds_(other.bounds_),
      modelFault_(other.modelFault_),
      remotes_(other.remotes_),
      timeoutsLeft_(other.timeoutsLeft_),
      manager_(nullptr),
      model_(other.model_),
      last_(other.last_) {
  manager_ = copyOf(*other.manager_, txns_);
}

std::unique_ptr<Run> TwoPhaseCommitRun::clone() const {
  if (bounds_.transactions > kSearchableTransactions) {
    return nullptr;
  }
  return std::unique_ptr<Run>(new TwoPhaseCommitRun(*this));
}

std::vector<std::string> TwoPhaseCommitRun::enabledSteps() const {
  return offeredSteps(model_, bounds_, timeoutsLeft_);
}

std::string TwoPhaseCommitRun::chooseStep(std::mt19937_64& random) {
  return drawStep(model_, bounds_, timeoutsLeft_, random);
}

bool TwoPhaseCommitRun::withinBounds(const Step& step) const {
  if (step.verb == svBegin) {
    return txns_.size() < bounds_.transactions;
  }
  if (step.txn > txns_.size()) {
    return false;
  }
  if (step.verb == svAdd) {
    return !isRemoteNode(step.node) || remotes_->contains(step.node);
  }
  return timeoutsNamed(step) <= timeoutsLeft_;
}

bool TwoPhaseCommitRun::apply(std::string_view line) {
  const Step step = parseStep(line);
  if (!withinBounds(step)) {
    return false;
  }
  last_ = {};
  if (step.verb == svBegin) {
    txns_.push_back(core::disttxn::beginTransaction(*manager_, "coordinator"));
    model_.emplace_back();
    return true;
  }
  if (step.verb == svAdd) {
    const bool remote = isRemoteNode(step.node);
    core::disttxn::addParticipant(*txns_[step.txn - 1], step.node,
                                  remote ? std::string(kLoopbackHost) : "",
                                  remote ? remotes_->at(step.node)->port() : 0);
    model_[step.txn - 1].participants[step.node] = {.remote = remote};
    return true;
  }
  timeoutsLeft_ -= timeoutsNamed(step);
  runOperation(step);
  return true;
}

void TwoPhaseCommitRun::runOperation(const Step& step) {
  DistributedTransaction& txn = *txns_[step.txn - 1];
  last_.step = step;
  for (const auto& [node, participant] : *remotes_) {
    participant->plan(answersOf(step, node));
  }
  last_.descriptorsBefore = testsupport::openDescriptorCount();
  switch (step.verb) {
    case svPrepare:
      last_.result = core::disttxn::prepare(txn);
      break;
    case svCommit:
      last_.result = core::disttxn::commit(txn);
      break;
    default:
      last_.result = core::disttxn::rollback(txn);
      break;
  }
  for (const auto& [node, participant] : *remotes_) {
    last_.received[node] = participant->takeReceived();
  }
  last_.descriptorsAfter = testsupport::openDescriptorCount();
  last_.prediction = predict(model_[step.txn - 1], step, modelFault_);
}

std::string TwoPhaseCommitRun::stateKey() const {
  std::string key;
  // The invariants judge the last step as well as the state it left, so a
  // step that broke one must not pass for a step into a state seen before.
  if (const std::optional<Violation> violation = check()) {
    key += "violated " + violation->invariant + ";";
  }
  if (bounds_.timeouts > 0) {
    key += "timeouts-left=" + std::to_string(timeoutsLeft_) + ";";
  }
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

}  // namespace explore::twopc
