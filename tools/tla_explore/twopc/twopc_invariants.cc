// The invariants of the 2PC exploration, checked after every step.
#include <algorithm>
#include <string>
#include <vector>

#include "tools/tla_explore/twopc/twopc_run.h"

namespace explore::twopc {
namespace {

using core::disttxn::DistributedTransaction;
using core::disttxn::Participant;

// Used for both sides of a mismatch, so a failure reads the flags in the same order each time, as
// in "prepared=1 committed=0 aborted=0".
std::string flagsText(bool prepared, bool committed, bool aborted) {
  return std::string("prepared=") + (prepared ? "1" : "0") +
         " committed=" + (committed ? "1" : "0") + " aborted=" + (aborted ? "1" : "0");
}

// Builds the full line a participant must receive: transaction 3 with PREPARE gives "DISTTXN 3
// PREPARE" and a newline. checkMessages compares these strings whole, so a different separator or
// a lost newline counts as a violation.
std::string requestBytes(std::uint64_t txnId, const std::string& op) {
  return "DISTTXN " + std::to_string(txnId) + " " + op + "\n";
}

}  // namespace

// Stops at the first violation, so the order of this list decides the name a failure is reported
// under: a step that returns the wrong result and also sends a wrong message is reported as
// StateTable. stateKey() puts that name in its key, so reordering the list changes keys too.
std::optional<Violation> TwoPhaseCommitRun::check() const {
  for (const auto& invariant :
       {&TwoPhaseCommitRun::checkStateTable, &TwoPhaseCommitRun::checkMessages,
        &TwoPhaseCommitRun::checkFlagsMatchAnswers, &TwoPhaseCommitRun::checkCommitAcknowledged,
        &TwoPhaseCommitRun::checkDescriptors}) {
    if (auto violation = (this->*invariant)()) {
      return violation;
    }
  }
  return std::nullopt;
}

std::optional<Violation> TwoPhaseCommitRun::checkStateTable() const {
  // After a begin or an add, last_.step is empty and there is no result to compare, but the
  // comparison of states below still runs.
  if (last_.step && last_.result != last_.prediction.result) {
    return Violation{"StateTable", formatStep(*last_.step) + " returned " +
                                       (last_.result ? "true" : "false") + ", the model says " +
                                       (last_.prediction.result ? "true" : "false")};
  }
  if (manager_->transactions.size() != txns_.size()) {
    return Violation{"StateTable", "the manager holds " +
                                       std::to_string(manager_->transactions.size()) +
                                       " transactions, " + std::to_string(txns_.size()) + " begun"};
  }
  // begin() appends to txns_ and model_ together, so one index serves both: t3 is at index 2 and
  // must carry id 3.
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
    // The loop below walks the model's nodes only. With the sizes already equal, finding each of
    // them proves that both sides have the same nodes; without this test an extra participant in
    // the coordinator would go unnoticed.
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
  // Steps count transactions from 1, so t1 is txns_[0].
  const std::uint64_t id = txns_[last_.step->txn - 1]->id;
  for (const auto& [node, received] : last_.received) {
    std::vector<std::string> expected;
    // A node without a prediction keeps an empty list, so one message to it is already a
    // violation. That covers nodes outside the transaction and operations refused because of the
    // state.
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
    // Comparing the vectors checks number, order and bytes at once: PREPARE then ROLLBACK differs
    // from ROLLBACK then PREPARE.
    if (got != expected) {
      std::string detail = node + " received";
      for (const std::string& request : got) {
        detail += " \"" + request.substr(0, request.find('\n')) + "\"";
      }
      return Violation{"MessagesReceived", detail + " in " + formatStep(*last_.step) +
                                               ", expected " + std::to_string(expected.size()) +
                                               " messages"};
    }
  }
  return std::nullopt;
}

// Judges the coordinator without the model, from the answers alone. It starts from the flags as
// they are now and overwrites those the messages decide, so a flag no message touched compares
// equal here and is left to checkStateTable.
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
    // Remembers which flag an acknowledged ROLLBACK has to take back. In a plain rollback no
    // PREPARE or COMMIT comes first, so it stays null and the other flags keep their values.
    bool Participant::*phase = nullptr;
    for (const ReceivedMessage& message : received) {
      const bool agreed = agrees(message.answer);
      if (message.request.ends_with(" PREPARE\n")) {
        phase = &Participant::prepared;
        seen.prepared = agreed;
      } else if (message.request.ends_with(" COMMIT\n")) {
        phase = &Participant::committed;
        seen.committed = agreed;
      } else {
        seen.aborted = agreed;
        // PREPARE and ROLLBACK both answered OK give prepared=0 aborted=1. When the ROLLBACK is
        // refused, the node still counts as prepared: prepared=1 aborted=0.
        if (agreed && phase != nullptr) {
          seen.*phase = false;
        }
      }
    }
    if (seen != found->second) {
      const Participant& p = found->second;
      return Violation{"FlagsMatchAnswers",
                       node + " has " + flagsText(p.prepared, p.committed, p.aborted) + " after " +
                           formatStep(*last_.step) + ", its answers give " +
                           flagsText(seen.prepared, seen.committed, seen.aborted)};
    }
  }
  return std::nullopt;
}

std::optional<Violation> TwoPhaseCommitRun::checkCommitAcknowledged() const {
  // Only a commit that returned true claims that every remote node agreed; one that returned false
  // has nothing to prove here.
  if (!last_.step || last_.step->verb != svCommit || !last_.result) {
    return std::nullopt;
  }
  const DistributedTransaction& txn = *txns_[last_.step->txn - 1];
  for (const auto& [node, participant] : txn.participants) {
    if (!core::disttxn::isRemote(participant)) {
      continue;
    }
    // withinBounds() admits only remote nodes from remoteNodes_, and runOperation() stores an
    // entry for each of those, even an empty one, so at() finds the node.
    const std::vector<ReceivedMessage>& received = last_.received.at(node);
    const bool acknowledged = std::ranges::any_of(received, [](const ReceivedMessage& message) {
      return message.request.ends_with(" COMMIT\n") && agrees(message.answer);
    });
    // Both halves are needed: the first asks what the node answered to COMMIT itself, the second
    // whether the coordinator recorded it.
    if (!acknowledged || !participant.committed) {
      return Violation{
          "CommitNeedsEveryAck",
          formatStep(*last_.step) + " committed without an acknowledgement from " + node};
    }
  }
  return std::nullopt;
}

std::optional<Violation> TwoPhaseCommitRun::checkDescriptors() const {
  // A begin or an add resets both counts to zero, so they are equal and the function returns
  // before last_.step is dereferenced below. The test is for equality, so a drop in the count is
  // reported as well.
  if (last_.socketsAfter == last_.socketsBefore) {
    return std::nullopt;
  }
  return Violation{"NoDescriptorLeft",
                   formatStep(*last_.step) + " left " + std::to_string(last_.socketsAfter) +
                       " sockets open, found " + std::to_string(last_.socketsBefore)};
}

}  // namespace explore::twopc
