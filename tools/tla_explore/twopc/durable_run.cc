/*
 * Drives a real two-phase-commit coordinator through one schedule of text steps, and judges it by
 * what the participants acknowledged. enabledSteps() lists the lines that can come next, and
 * apply() carries one out. Steps that send messages go through exchange(), the one place that adds
 * to acknowledged_; steps that kill the coordinator swap the in-memory disk, build a new manager
 * on it and run recovery. check() reads the collected acknowledgements and the socket counts of
 * the latest step, so it has to run after each apply() to miss nothing. stateKey() flattens the
 * whole situation into a string for comparing schedules.
 */
#include "tools/tla_explore/twopc/durable_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/internal/open_descriptors.h"
#include "core/disttxn/internal/decision_log.h"
#include "core/disttxn/internal/wal_record_store.h"

namespace explore::twopc {
namespace {

using core::disttxn::DecisionLog;
using core::disttxn::dtsActive;
using core::disttxn::dtsPrepared;
using core::wal::MemoryFileLayer;

constexpr std::string_view kDurableRunHost = "127.0.0.1";

// One ask again after a refusal, at once: enough to show that a refused
// COMMIT is asked again, not compensated, without slowing the search.
const core::disttxn::CommitRetry kRetry{.attempts = 2,
                                        .firstWait = std::chrono::milliseconds(0),
                                        .deadline = std::chrono::milliseconds(20'000)};

// More answers than any step's messages to one node: a node that is down
// answers none of them.
constexpr std::size_t kDownAnswers = 64;

// Indexes count from 0 and names from 1, so index 0 is "t1". Step::txn also counts from 1, which
// is why apply() subtracts one.
std::string name(std::size_t index) { return "t" + std::to_string(index + 1); }

// The operation and identifier of a request line "DISTTXN ID OP\n".
bool parseRequest(const std::string& request, std::uint64_t& id, std::string& op) {
  // The width 15 in the format leaves room for the terminating zero. "DISTTXN 7 COMMIT\n" gives 7
  // and "COMMIT", as %s stops at the line feed. The outputs are written only when both fields were
  // read.
  char word[16] = {};
  unsigned long long number = 0;
  if (std::sscanf(request.c_str(), "DISTTXN %llu %15s", &number, word) != 2) {
    return false;
  }
  id = number;
  op = word;
  return true;
}

// Every map that gives each node ok or refuse.
std::vector<std::map<std::string, std::vector<ParticipantAnswer>>> okOrRefuse(
    const std::vector<std::string>& nodes) {
  // Starts from one empty map and doubles for each node: two nodes give four maps, no nodes still
  // give one, so a transaction without reachable remote nodes keeps its prepare and commit steps.
  // A node missing from a map agrees. A refusal covers a single message, since a participant
  // agrees to whatever lies beyond its plan; a COMMIT refused once is therefore accepted when
  // asked again.
  std::vector<std::map<std::string, std::vector<ParticipantAnswer>>> maps(1);
  for (const std::string& node : nodes) {
    std::vector<std::map<std::string, std::vector<ParticipantAnswer>>> next;
    for (const auto& map : maps) {
      next.push_back(map);
      auto refused = map;
      refused[node] = {paRefuse};
      next.push_back(std::move(refused));
    }
    maps = std::move(next);
  }
  return maps;
}

}  // namespace

std::unique_ptr<core::disttxn::RecordStore> openMemoryStore(std::shared_ptr<MemoryFileLayer> disk) {
  return core::disttxn::openWalRecordStore(kDecisionLogDirectory, std::move(disk));
}

// A caller can pass the same remote nodes to many runs; with null the run starts its own. The
// manager is built in the body because it needs both openStore_ and disk_ to be initialised.
DurableTwoPcRun::DurableTwoPcRun(const Bounds& bounds, std::size_t crashes,
                                 std::shared_ptr<RemoteNodes> remotes, StoreOpener openStore)
    : bounds_(bounds),
      crashesLeft_(crashes),
      remotes_(remotes ? std::move(remotes) : startRemoteNodes()),
      remoteNodes_(remoteNodesWithin(bounds)),
      openStore_(std::move(openStore)) {
  manager_ = core::disttxn::newDistTxnManager(std::make_shared<DecisionLog>(openStore_(disk_)));
  manager_->commitRetry = kRetry;
}

std::vector<std::string> DurableTwoPcRun::operationSteps(std::size_t index) const {
  const Tracked& tracked = txns_[index];
  std::vector<std::string> steps;
  for (const std::string& node : nodesWithin(bounds_)) {
    // The second local node is never offered. Adding does not depend on the transaction's state,
    // only on the node not being in it yet.
    if (!tracked.nodes.contains(node) && node != kLocalNodes[1]) {
      steps.push_back("add " + name(index) + " " + node);
    }
  }
  // Only reachable remote nodes get a choice of answers. exchange() makes a down node close every
  // connection whatever the step says, so varying its answer would only produce steps with the
  // same effect.
  std::vector<std::string> up;
  for (const std::string& node : tracked.nodes) {
    if (isRemoteNode(node) && !down_.contains(node)) {
      up.push_back(node);
    }
  }
  const core::disttxn::DistTxnState state = tracked.txn->state;
  for (const StepVerb verb : {svPrepare, svCommit}) {
    // Prepare is offered from the active state, commit from the prepared one. A transaction in
    // doubt gets no further commit step.
    if ((verb == svPrepare && state != dtsActive) ||
        (verb == svCommit && (state != dtsPrepared || tracked.txn->inDoubt))) {
      continue;
    }
    for (auto& answers : okOrRefuse(up)) {
      steps.push_back(formatStep(Step{.verb = verb, .txn = index + 1, .answers = answers}));
    }
  }
  if (state == dtsActive || state == dtsPrepared) {
    steps.push_back("rollback " + name(index));
  }
  return steps;
}

std::vector<std::string> DurableTwoPcRun::enabledSteps() const {
  std::vector<std::string> steps;
  if (txns_.size() < bounds_.transactions) {
    steps.emplace_back("begin");
  }
  for (std::size_t index = 0; index < txns_.size(); ++index) {
    // Null once the coordinator that owned the transaction died; nothing more can be asked of it.
    if (txns_[index].txn) {
      for (std::string& step : operationSteps(index)) {
        steps.push_back(std::move(step));
      }
    }
  }
  // Crashes of nodes and of the coordinator draw on one shared budget, which bounds the search.
  // Restarting a node is free.
  for (const std::string& node : remoteNodes_) {
    if (down_.contains(node)) {
      steps.push_back("restart " + node);
    } else if (crashesLeft_ > 0) {
      steps.push_back("crash " + node);
    }
  }
  if (crashesLeft_ > 0) {
    steps.emplace_back("kill coordinator");
    steps.emplace_back("power-off coordinator");
  }
  // Offered in every state, so the list is never empty.
  steps.emplace_back("recover");
  return steps;
}

template <typename Act>
void DurableTwoPcRun::exchange(const Step* step, Act&& act) {
  // Answers must be in place before act() sends anything. With no step, as in recovery, the plan
  // is empty and every node that is up agrees to all it is asked.
  for (const std::string& node : remoteNodes_) {
    remotes_->at(node)->plan(
        down_.contains(node)
            ? std::vector<ParticipantAnswer>(kDownAnswers, paClose)
            : (step != nullptr ? answersOf(*step, node) : std::vector<ParticipantAnswer>{}));
  }
  // Participants live in this same process, so their sockets are counted too. The second count is
  // taken only after takeReceived() has waited for each served connection to close; taken earlier,
  // it could report a connection still being closed as one left behind.
  socketsBefore_ = core::openSocketCount();
  act();
  for (const std::string& node : remoteNodes_) {
    LoopbackParticipant& participant = *remotes_->at(node);
    for (const ReceivedMessage& message : participant.takeReceived()) {
      std::uint64_t id = 0;
      std::string op;
      // A message that was refused or cut off was received but not acknowledged, so it leaves no
      // mark. The set keeps one entry for a COMMIT that is asked and agreed to twice.
      if (agrees(message.answer) && parseRequest(message.request, id, op)) {
        acknowledged_[id][node].insert(op);
      }
    }
    // Drops answers the step did not use, which would otherwise be given to later messages.
    participant.plan({});
  }
  socketsAfter_ = core::openSocketCount();
}

// Returns false for a step that cannot run now, having changed nothing but the socket counts.
// Prepare, commit and rollback are passed to the coordinator in whatever state the transaction is;
// only enabledSteps() filters by state.
bool DurableTwoPcRun::apply(std::string_view line) {
  // Equal counts let steps that exchange no messages pass the socket check, instead of being
  // judged by the figures of an earlier step.
  socketsBefore_ = socketsAfter_ = 0;
  const std::string text(line);
  if (text.starts_with("crash ") || text.starts_with("restart ")) {
    const std::string node = text.substr(text.find(' ') + 1);
    if (std::ranges::find(remoteNodes_, node) == remoteNodes_.end()) {
      return false;
    }
    const bool crash = text.starts_with("crash ");
    // Refuses a crash of a node already down (true == true) and a restart of one that is up (false
    // == false).
    if (crash == down_.contains(node) || (crash && crashesLeft_ == 0)) {
      return false;
    }
    // The listener itself keeps running. Being down is only this mark, which exchange() turns into
    // closed connections, and what the node acknowledged earlier stays on record.
    if (crash) {
      --crashesLeft_;
      down_.insert(node);
    } else {
      down_.erase(node);
    }
    return true;
  }
  if (text == "kill coordinator" || text == "power-off coordinator") {
    if (crashesLeft_ == 0) {
      return false;
    }
    --crashesLeft_;
    restartCoordinator(text == "power-off coordinator");
    return true;
  }
  if (text == "recover") {
    runRecovery();
    return true;
  }
  const Step step = parseStep(line);
  if (step.verb == svBegin) {
    if (txns_.size() >= bounds_.transactions) {
      return false;
    }
    Tracked tracked;
    tracked.txn = core::disttxn::beginTransaction(*manager_, "coordinator");
    // Copied out because the handle is dropped when the coordinator dies, while later checks still
    // need the identifier.
    tracked.id = tracked.txn->id;
    for (const Tracked& earlier : txns_) {
      if (earlier.id == tracked.id) {
        // The new transaction is not in the list yet, so with two tracked the size 2 names it t3.
        // The pointer difference gives the earlier one's index, and is valid because the list does
        // not grow until after the loop.
        duplicateId_ = name(txns_.size()) + " got the id " + std::to_string(tracked.id) + " of " +
                       name(static_cast<std::size_t>(&earlier - txns_.data()));
      }
    }
    txns_.push_back(std::move(tracked));
    return true;
  }
  if (step.txn > txns_.size() || !txns_[step.txn - 1].txn) {
    return false;
  }
  Tracked& tracked = txns_[step.txn - 1];
  core::disttxn::DistributedTransaction& txn = *tracked.txn;
  if (step.verb == svAdd) {
    const bool remote = isRemoteNode(step.node);
    if (remote && std::ranges::find(remoteNodes_, step.node) == remoteNodes_.end()) {
      return false;
    }
    // A local node gets an empty host and port 0, a remote one the address of its loopback
    // listener.
    core::disttxn::addParticipant(txn, step.node, remote ? std::string(kDurableRunHost) : "",
                                  remote ? remotes_->at(step.node)->port() : 0);
    tracked.nodes.insert(step.node);
    return true;
  }
  exchange(&step, [&] {
    switch (step.verb) {
      case svPrepare:
        core::disttxn::prepare(txn);
        break;
      case svCommit:
        core::disttxn::commit(txn);
        break;
      default:
        core::disttxn::rollback(txn);
        break;
    }
  });
  return true;
}

void DurableTwoPcRun::restartCoordinator(bool powerOff) {
  // A killed process leaves every write to the kernel; a machine that goes
  // down, only what was synced.
  disk_ = powerOff ? disk_->crashImage() : disk_->clone();
  // Only the handles go. The entries stay, so names keep their positions, identifiers are still
  // compared across restarts, and dead transactions still count towards the bound on begin.
  for (Tracked& tracked : txns_) {
    tracked.txn.reset();
  }
  manager_.reset();
  auto log = std::make_shared<DecisionLog>(openStore_(disk_));
  if (powerOff) {
    // What left no trace in the log: nobody can finish it any more.
    std::set<std::uint64_t> open;
    // Has to be read before recovery, which can finish open transactions, and before the log is
    // moved into the manager. A kill skips this, since it loses no write.
    for (const auto& txn : log->open()) {
      open.insert(txn.id);
    }
    for (const Tracked& tracked : txns_) {
      if (!open.contains(tracked.id)) {
        forgotten_.insert(tracked.id);
      }
    }
  }
  manager_ = core::disttxn::newDistTxnManager(std::move(log));
  // The retry setting belongs to the manager, so each new one needs it again.
  manager_->commitRetry = kRetry;
  runRecovery();
}

void DurableTwoPcRun::runRecovery() {
  core::disttxn::RecoveryReport report;
  exchange(nullptr, [&] { report = core::disttxn::recover(*manager_, kRetry); });
  // If something is left unfinished, the old limit stands and newer identifiers are not yet held
  // to RecoveryFinishes. A later recover that finishes everything raises it: if this run's
  // identifiers start at 8, those below 8 are checked from then on.
  if (report.unfinished.empty()) {
    finishedBelow_ = manager_->decisionLog->firstIdOfThisRun();
  }
}

std::optional<Violation> DurableTwoPcRun::checkAgreedOutcome() const {
  for (const auto& [id, byNode] : acknowledged_) {
    std::string committer;
    std::string roller;
    for (const auto& [node, ops] : byNode) {
      if (ops.contains("COMMIT") && ops.contains("ROLLBACK")) {
        return Violation{"AgreedOutcome", node + " acknowledged both COMMIT and ROLLBACK of id " +
                                              std::to_string(id)};
      }
      if (ops.contains("COMMIT")) {
        committer = node;
      } else if (ops.contains("ROLLBACK")) {
        roller = node;
      }
    }
    // One name for each side is enough to prove the conflict. If A acknowledged COMMIT and B
    // ROLLBACK of id 7, both are named; nodes that only acknowledged PREPARE do not matter.
    if (!committer.empty() && !roller.empty()) {
      std::string detail = committer;
      detail += " acknowledged COMMIT and " + roller;
      detail += " ROLLBACK of id " + std::to_string(id);
      return Violation{"AgreedOutcome", detail};
    }
  }
  return std::nullopt;
}

std::optional<Violation> DurableTwoPcRun::checkRecoveryFinishes() const {
  for (const auto& [id, byNode] : acknowledged_) {
    // Identifiers from this limit on may belong to transactions still in progress, where a
    // prepared participant without an outcome is normal.
    if (id >= finishedBelow_) {
      continue;
    }
    const bool committed = std::ranges::any_of(
        byNode, [](const auto& entry) { return entry.second.contains("COMMIT"); });
    for (const auto& [node, ops] : byNode) {
      if (!ops.contains("PREPARE")) {
        continue;
      }
      // One COMMIT binds every prepared participant, and being in forgotten_ is no excuse here.
      // That set only lifts the demand for a ROLLBACK when nobody committed.
      if (committed && !ops.contains("COMMIT")) {
        return Violation{"RecoveryFinishes", node + " is prepared for id " + std::to_string(id) +
                                                 ", which another participant committed"};
      }
      if (!committed && !ops.contains("ROLLBACK") && !forgotten_.contains(id)) {
        return Violation{"RecoveryFinishes",
                         node + " is still prepared for id " + std::to_string(id)};
      }
    }
  }
  return std::nullopt;
}

// Reports the first violation found, in this order. A duplicate identifier stays recorded for the
// rest of the run, while the socket counts describe only the latest step.
std::optional<Violation> DurableTwoPcRun::check() const {
  if (auto violation = checkAgreedOutcome()) {
    return violation;
  }
  if (auto violation = checkRecoveryFinishes()) {
    return violation;
  }
  if (duplicateId_) {
    return Violation{"UniqueIdentifiers", *duplicateId_};
  }
  if (socketsAfter_ != socketsBefore_) {
    return Violation{"NoDescriptorLeft", "the step left " + std::to_string(socketsAfter_) +
                                             " sockets open, it found " +
                                             std::to_string(socketsBefore_)};
  }
  return std::nullopt;
}

std::string DurableTwoPcRun::stateKey() const {
  std::string key;
  // Carries the duplicate identifier and the socket counts into the key, which are not listed in
  // it otherwise. Without this a violating state could look equal to a sound one.
  if (const std::optional<Violation> violation = check()) {
    key += "violated " + violation->invariant + ";";
  }
  key += "crashes-left=" + std::to_string(crashesLeft_) + ";down=";
  for (const std::string& node : down_) {
    key += node + ",";
  }
  // The disk as its bytes and what of them is not yet durable.
  key += ";disk=";
  if (disk_->exists(kDecisionLogDirectory)) {
    for (const std::string& file : disk_->listDirectory(kDecisionLogDirectory)) {
      const std::string path = std::string(kDecisionLogDirectory) + "/" + file;
      const std::optional<core::Bytes> bytes = disk_->contents(path);
      key += file + "=" + (bytes ? std::string(bytes->begin(), bytes->end()) : "") + "|";
    }
  }
  // Two disks with the same bytes can differ after a power-off, depending on what was synced, so
  // unsynced writes are part of the state. A write of 33 bytes at offset 120 adds "@120+33," after
  // its path.
  for (const core::wal::PendingWrite& write : disk_->pendingWrites()) {
    key += write.path + "@" + std::to_string(write.offset) + "+" + std::to_string(write.size) +
           (write.truncation ? "t" : "") + ",";
  }
  key += "dirops=" + std::to_string(disk_->pendingDirectoryOps());
  key += ";acks=";
  for (const auto& [id, byNode] : acknowledged_) {
    key += std::to_string(id) + "{";
    for (const auto& [node, ops] : byNode) {
      key += node + ":";
      for (const std::string& op : ops) {
        // The first letters P, C and R tell the three operations apart. The set is sorted, so a
        // node that acknowledged PREPARE and then COMMIT reads "CP" in whatever order they came.
        key += op.substr(0, 1);
      }
      key += " ";
    }
    key += "}";
  }
  key += ";forgotten=";
  for (const std::uint64_t id : forgotten_) {
    key += std::to_string(id) + ",";
  }
  key += ";finished-below=" + std::to_string(finishedBelow_) + ";";
  for (const Tracked& tracked : txns_) {
    key += "t" + std::to_string(tracked.id);
    if (!tracked.txn) {
      key += ":gone;";
      continue;
    }
    key +=
        ":" + std::string(toString(tracked.txn->state)) + (tracked.txn->inDoubt ? "?" : "") + "{";
    // Copied into a sorted map so that the same participants give the same key, whatever order the
    // transaction holds them in.
    const std::map<std::string, core::disttxn::Participant> sorted(
        tracked.txn->participants.begin(), tracked.txn->participants.end());
    for (const auto& [node, p] : sorted) {
      key += node + "=" + (p.prepared ? "p" : "-") + (p.committed ? "c" : "-") +
             (p.aborted ? "a" : "-") + " ";
    }
    key += "};";
  }
  return key;
}

}  // namespace explore::twopc
