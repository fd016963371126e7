/*
 * Drives the real coordinator and the reference model through the same steps and keeps what
 * check() needs to compare them. apply() parses a line, turns down what the bounds exclude, then
 * either extends both sides or runs an operation whose participants answer as the step says. txns_
 * and model_ run in parallel, so each must grow with the other. last_ describes only the latest
 * accepted step, so check() and stateKey() must be called before the next one. save() and load()
 * carry states, flags and the time-outs left, but not last_.
 */
#include "tools/tla_explore/twopc/twopc_run.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/common/internal/open_descriptors.h"

namespace explore::twopc {
namespace {

using core::disttxn::DistributedTransaction;
using core::disttxn::DistTxnState;
using core::disttxn::Participant;

constexpr std::string_view kLoopbackHost = "127.0.0.1";

// A participant's flags as three letters: p, c, a or '-' for each.
std::string flagLetters(const Participant& p) {
  return std::string(p.prepared ? "p" : "-") + (p.committed ? "c" : "-") + (p.aborted ? "a" : "-");
}

[[noreturn]] void badSave(std::string_view saved) {
  throw std::invalid_argument("not a saved 2pc run: \"" + std::string(saved) + "\"");
}

// The whole text must be a number: "12x" fails because parsing stops at the x, and empty text
// fails as well. saved is passed along only for the error message.
std::size_t numberIn(std::string_view saved, std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    badSave(saved);
  }
  return value;
}

}  // namespace

std::shared_ptr<RemoteNodes> startRemoteNodes() {
  auto remotes = std::make_shared<RemoteNodes>();
  for (const std::string_view node : kRemoteNodes) {
    remotes->emplace(std::string(node), std::make_unique<LoopbackParticipant>());
  }
  return remotes;
}

TwoPhaseCommitRun::TwoPhaseCommitRun(const Bounds& bounds, std::shared_ptr<RemoteNodes> remotes)
    : bounds_(bounds),
      timeoutsLeft_(bounds.timeouts),
      remotes_(remotes ? std::move(remotes) : startRemoteNodes()),
      remoteNodes_(remoteNodesWithin(bounds)) {}

Prediction TwoPhaseCommitRun::predictOutcome(ModelTxn& txn, const Step& step) const {
  return predict(txn, step);
}

WireReply TwoPhaseCommitRun::wireReply(ParticipantAnswer answer) const {
  return wireReplyFor(answer);
}

std::vector<std::string> TwoPhaseCommitRun::enabledSteps() const {
  // Offers steps from the model's state, not the coordinator's, so a coordinator that has gone
  // astray does not change the choice.
  return offeredSteps(model_, bounds_, timeoutsLeft_);
}

std::string TwoPhaseCommitRun::chooseStep(std::mt19937_64& random) {
  return drawStep(model_, bounds_, timeoutsLeft_, random);
}

bool TwoPhaseCommitRun::withinBounds(const Step& step) const {
  if (step.verb == svBegin) {
    return txns_.size() < bounds_.transactions;
  }
  // Must come before model_ is indexed below: with two transactions begun, a step on t3 is turned
  // down here.
  if (step.txn > txns_.size()) {
    return false;
  }
  if (step.verb == svAdd) {
    return !isRemoteNode(step.node) ||
           std::ranges::find(remoteNodes_, step.node) != remoteNodes_.end();
  }
  return timeoutsUsed(model_[step.txn - 1], step) <= timeoutsLeft_;
}

bool TwoPhaseCommitRun::apply(std::string_view line) {
  const Step step = parseStep(line);
  if (!withinBounds(step)) {
    return false;
  }
  // Cleared only once the step is accepted, so after a refused step check() still judges the one
  // before it.
  last_ = {};
  if (step.verb == svBegin) {
    begin();
  } else if (step.verb == svAdd) {
    add(step.txn, step.node);
  } else {
    // Charged before the operation runs, because timeoutsUsed() reads the model's state and
    // runOperation() moves it on. withinBounds() has already compared the same amount with
    // timeoutsLeft_, so the subtraction cannot wrap below zero.
    timeoutsLeft_ -= timeoutsUsed(model_[step.txn - 1], step);
    runOperation(step);
  }
  return true;
}

void TwoPhaseCommitRun::begin() {
  txns_.push_back(core::disttxn::beginTransaction(*manager_, "coordinator"));
  model_.emplace_back();
}

void TwoPhaseCommitRun::add(std::size_t txn, const std::string& node) {
  const bool remote = isRemoteNode(node);
  core::disttxn::addParticipant(*txns_[txn - 1], node, remote ? std::string(kLoopbackHost) : "",
                                remote ? remotes_->at(node)->port() : 0);
  // An assignment, so adding a node again makes it a fresh participant in the model, with every
  // flag clear.
  model_[txn - 1].participants[node] = {.remote = remote};
}

void TwoPhaseCommitRun::runOperation(const Step& step) {
  DistributedTransaction& txn = *txns_[step.txn - 1];
  last_.step = step;
  // Plans every remote node within the bounds, not just the transaction's participants, so a
  // message sent to a node that never joined is collected too.
  for (const std::string& node : remoteNodes_) {
    remotes_->at(node)->plan(answersOf(step, node),
                             [this](ParticipantAnswer answer) { return wireReply(answer); });
  }
  // Sockets only: the explorer's other threads open and close files (its
  // memory watch reads /proc) while a step runs. A socket that another thread
  // opened and closed meanwhile would still skew the count, so no other
  // thread holds one across a step.
  last_.socketsBefore = core::openSocketCount();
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
  for (const std::string& node : remoteNodes_) {
    LoopbackParticipant& participant = *remotes_->at(node);
    last_.received[node] = participant.takeReceived();
    // The plan names this run; a participant may outlive it.
    participant.plan({});
  }
  last_.socketsAfter = core::openSocketCount();
  // Also moves the model to its state after the step. Without it checkStateTable() would hold the
  // coordinator's new state against the model's old one.
  last_.prediction = predictOutcome(model_[step.txn - 1], step);
}

std::string TwoPhaseCommitRun::stateKey() const {
  std::string key;
  // The invariants judge the last step as well as the state it left: a
  // step that broke one must not share its key with a sound step into the
  // same state, or the search could retrace the sound one.
  if (const std::optional<Violation> violation = check()) {
    key += "violated " + violation->invariant + ";";
  }
  // Two runs in the same state with different allowances can take different steps next, so they
  // need different keys. With no time-outs allowed the number is constant and left out.
  if (bounds_.timeouts > 0) {
    key += "timeouts-left=" + std::to_string(timeoutsLeft_) + ";";
  }
  for (const auto& txn : txns_) {
    key += "t" + std::to_string(txn->id) + ":" + std::string(toString(txn->state)) + "{";
    // Copied into a std::map so that the key lists nodes by name, whatever order participants
    // iterates in; equal states then give equal keys.
    const std::map<std::string, Participant> sorted(txn->participants.begin(),
                                                    txn->participants.end());
    for (const auto& [node, participant] : sorted) {
      key += node + "=" + flagLetters(participant) + " ";
    }
    key += "};";
  }
  return key;
}

// One line of the time-outs left, then one per transaction: its state's
// number and each participant as NODE=FLAGS.
std::optional<std::string> TwoPhaseCommitRun::save() const {
  std::string saved = std::to_string(timeoutsLeft_) + "\n";
  for (const auto& txn : txns_) {
    // With one time-out left and one transaction in state number 1, where r1 is prepared and r2
    // has no flag set, the lines are "1" and "1 r1=p-- r2=---".
    saved += std::to_string(int{txn->state});
    const std::map<std::string, Participant> sorted(txn->participants.begin(),
                                                    txn->participants.end());
    for (const auto& [node, participant] : sorted) {
      saved += " " + node + "=" + flagLetters(participant);
    }
    saved += "\n";
  }
  return saved;
}

// Rebuilds through begin() and add(), so both sides grow together and identifiers start at t1
// again; that is why the run must be fresh. Text found bad part-way throws with the earlier
// transactions already added.
void TwoPhaseCommitRun::load(std::string_view saved) {
  std::string_view rest = saved;
  const auto nextLine = [&] {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      badSave(saved);
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };
  timeoutsLeft_ = numberIn(saved, nextLine());
  if (timeoutsLeft_ > bounds_.timeouts) {
    badSave(saved);
  }
  const std::vector<std::string> nodes = nodesWithin(bounds_);
  while (!rest.empty()) {
    std::string_view line = nextLine();
    // A transaction without participants has no space in its line. find() then returns npos, and
    // the minimum turns that into the line's length, so the whole line is read as the state.
    const std::size_t space = std::min(line.find(' '), line.size());
    const std::size_t state = numberIn(saved, line.substr(0, space));
    // Tested before the casts below, so a number above dtsAborted never becomes a state, and
    // before begin(), so the run never exceeds its bound on transactions.
    if (state > core::disttxn::dtsAborted || txns_.size() >= bounds_.transactions) {
      badSave(saved);
    }
    begin();
    const std::size_t txn = txns_.size();
    txns_.back()->state = static_cast<DistTxnState>(state);
    model_.back().state = static_cast<DistTxnState>(state);
    line.remove_prefix(std::min(space + 1, line.size()));
    while (!line.empty()) {
      const std::string_view word = line.substr(0, line.find(' '));
      // The last word has no space after it: for "r1=p--" the word takes 6 characters and the
      // minimum keeps the removal at 6 instead of 7.
      line.remove_prefix(std::min(word.size() + 1, line.size()));
      const std::size_t equals = word.find('=');
      const std::string node(word.substr(0, equals));
      // An equals sign and three letters follow the node's name: in "r1=p--" the sign is at 2 and
      // the size is 6. The node must be known before add() looks up its port.
      if (equals == std::string_view::npos || word.size() != equals + 4 ||
          std::ranges::find(nodes, node) == nodes.end()) {
        badSave(saved);
      }
      // The saved text holds no host or port; add() supplies those of this run's own loopback
      // participants.
      add(txn, node);
      Participant& participant = txns_.back()->participants.at(node);
      ModelParticipant& modelled = model_.back().participants.at(node);
      // One assignment sets both sides, so a loaded run starts with coordinator and model in
      // agreement.
      participant.prepared = modelled.prepared = word[equals + 1] == 'p';
      participant.committed = modelled.committed = word[equals + 2] == 'c';
      participant.aborted = modelled.aborted = word[equals + 3] == 'a';
    }
  }
}

}  // namespace explore::twopc
