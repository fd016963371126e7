// Driving the manager and the model side by side.
#include "tools/tla_explore/mvcc/mvcc_run.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/bytes.h"
#include "core/deadlock/deadlock.h"
#include "core/mvcc/mvcc.h"
#include "tools/tla_explore/mvcc/version_chain.h"

namespace explore::mvcc {
namespace {

namespace mv = core::mvcc;

// Far beyond any schedule's length (some 31 years): no transaction times out.
constexpr std::int64_t kNoTimeoutMs = 1'000'000'000'000;

std::string txnName(TxnId id) { return "t" + std::to_string(id); }

std::string shown(const std::optional<std::string>& value) {
  return value ? *value : std::string("absent");
}

// A key that was not found becomes nullopt, the form in which the model's reads are compared.
std::optional<std::string> shown(const mv::ReadResult& result) {
  if (!result.found) {
    return std::nullopt;
  }
  return std::string(result.value.begin(), result.value.end());
}

std::string_view managerStateName(mv::TxnState state) {
  switch (state) {
    case mv::tsActive:
      return "running";
    case mv::tsCommitted:
      return "committed";
    case mv::tsAborted:
      return "aborted";
  }
  return "";
}

// The model's state in the manager's terms, so that registryViolation() can compare the two. The
// last return is reached only by a value outside the enumerators.
mv::TxnState expectedState(ModelTxnState state) {
  switch (state) {
    case mtRunning:
      return mv::tsActive;
    case mtCommitted:
      return mv::tsCommitted;
    case mtAborted:
      return mv::tsAborted;
  }
  return mv::tsAborted;
}

// The size exceeds 1 once a name follows the opening brace, so the separator comes before every
// name but the first: 1 and 3 give "{t1, t3}".
std::string joined(const std::vector<TxnId>& ids) {
  std::string text = "{";
  for (const TxnId id : ids) {
    text += (text.size() > 1 ? ", " : "") + txnName(id);
  }
  return text + "}";
}

std::string joined(const std::vector<WaitEdge>& edges) {
  std::string text = "[";
  for (const WaitEdge& edge : edges) {
    text += (text.size() > 1 ? ", " : "") + txnName(edge.waiter) + "->" + txnName(edge.holder);
  }
  return text + "]";
}

// Whether `cycle`, in wait order, is a cycle of `edges`.
bool isCycleOf(const std::vector<TxnId>& cycle, const std::vector<WaitEdge>& edges) {
  // Without this an empty cycle would pass, since the loop would find no missing edge, and
  // modelVictim() would take the maximum of nothing.
  if (cycle.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    // The modulo closes the ring: for {1, 3} the steps tested are 1->3 and, at i = 1, 3->1.
    const WaitEdge step{cycle[i], cycle[(i + 1) % cycle.size()]};
    if (std::ranges::find(edges, step) == edges.end()) {
      return false;
    }
  }
  return true;
}

// Appends " name=value".
void appendPair(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += '=';
  out += value;
}

}  // namespace

// The same reclaim value configures the manager and is kept in the run: freedSinceItEnded()
// excuses missing values only when the manager may really free versions.
MvccRun::MvccRun(PlantedFault fault, bool reclaim)
    : fault_(fault),
      reclaim_(reclaim),
      manager_(mv::newTxnManager(kNoTimeoutMs, {},
                                 {.reclaimVersions = reclaim, .endTableCompactionMinimum = 1})) {}

// The enabled steps, in order: a begin while fewer than kMaxRunning run;
// for each running transaction its reads and fresh writes of every key, an
// empty write, commit and rollback; for the transaction that ended last, a
// read, a write, commit and rollback. The empty write and the ended
// transaction's read and write rotate over the keys with the step count.
struct MvccRun::EnabledSteps {
  static constexpr std::size_t kReadsAndWrites = std::size_t{2} * kKeyCount;
  // With three keys that is 6 reads and writes plus the empty write, commit and rollback, 9 in
  // all. It must match what at() lays out for one transaction.
  static constexpr std::size_t kPerRunning = kReadsAndWrites + 3;
  static constexpr std::size_t kPerEnded = 4;

  std::vector<TxnId> running;
  bool canBegin = false;
  // 0 means that none has ended yet; identifiers start at 1.
  TxnId ended = 0;
  std::size_t applied = 0;

  // With a begin allowed, two transactions running and one ended, this is 1 + 2 * 9 + 4 = 23.
  // Indexes passed to at() must stay below it.
  std::size_t size() const {
    return (canBegin ? 1 : 0) + running.size() * kPerRunning + (ended != 0 ? kPerEnded : 0);
  }

  MvccStep at(std::size_t index) const {
    // After 4 applied steps the rotating key is 4 % 3 + 1 = 2, and the fresh value is "v5". The
    // value changes with the step count, so a read can tell writes offered at different steps
    // apart.
    const int rotating = static_cast<int>(applied % kKeyCount) + 1;
    const std::string fresh = "v" + std::to_string(applied + 1);
    // The decrement happens only when a begin is on offer. It then also shifts every later index
    // down by one, so that the running transactions' steps start at 0 below.
    if (canBegin && index-- == 0) {
      return MvccStep{skBegin, 0, 0, {}};
    }
    if (index < running.size() * kPerRunning) {
      // For example, index 12 with a begin on offer has become 11. With t2 and t5 running, 11 / 9
      // = 1 picks t5 and 11 % 9 = 2 its read of k2.
      const TxnId id = running[index / kPerRunning];
      const std::size_t which = index % kPerRunning;
      if (which < kReadsAndWrites) {
        const int key = static_cast<int>(which / 2) + 1;
        return which % 2 == 0 ? MvccStep{skRead, id, key, {}} : MvccStep{skWrite, id, key, fresh};
      }
      const std::array<MvccStep, 3> rest = {MvccStep{skWrite, id, rotating, {}},
                                            MvccStep{skCommit, id, 0, {}},
                                            MvccStep{skRollback, id, 0, {}}};
      return rest.at(which - kReadsAndWrites);
    }
    // Reached only when a transaction has ended, as size() leaves these four out otherwise; ended
    // is then not 0.
    const std::array<MvccStep, kPerEnded> late = {
        MvccStep{skRead, ended, rotating, {}}, MvccStep{skWrite, ended, rotating, fresh},
        MvccStep{skCommit, ended, 0, {}}, MvccStep{skRollback, ended, 0, {}}};
    return late.at(index - running.size() * kPerRunning);
  }
};

MvccRun::EnabledSteps MvccRun::enabled() const {
  EnabledSteps steps{.running = model_.running(), .ended = lastEnded_, .applied = applied_};
  steps.canBegin = steps.running.size() < kMaxRunning;
  return steps;
}

// Listed through the same at() that chooseStep() draws from, so both offer the same steps.
std::vector<std::string> MvccRun::enabledSteps() const {
  const EnabledSteps steps = enabled();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    lines.push_back(toString(steps.at(i)));
  }
  return lines;
}

// Begins with a chance of one in four whenever that is allowed, and otherwise draws evenly from
// the rest. An even draw over everything would begin far less often, once in 23 with two running
// and one ended. When a begin is the only step, no random number is drawn.
std::string MvccRun::chooseStep(std::mt19937_64& random) {
  const EnabledSteps steps = enabled();
  const std::size_t count = steps.size();
  if (steps.canBegin && (count == 1 || std::bernoulli_distribution(0.25)(random))) {
    return "begin";
  }
  // Index 0 is the begin when there is one, and it has just been decided against.
  const std::size_t first = steps.canBegin ? 1 : 0;
  // The draw below needs a non-empty range: with a count of 0, count - 1 would wrap around.
  if (count <= first) {
    return {};
  }
  std::uniform_int_distribution<std::size_t> pick(first, count - 1);
  return toString(steps.at(pick(random)));
}

// False means that the step could not be tried and nothing changed: a begin past kMaxRunning, or a
// transaction never begun. True means only that it was tried. The manager may have refused it, as
// it must for an ended transaction, and a disagreement with the model shows up in check().
bool MvccRun::apply(std::string_view line) {
  const MvccStep step = parseStep(line);
  if (step.kind == skBegin) {
    if (model_.running().size() >= kMaxRunning) {
      return false;
    }
  } else if (!model_.exists(step.txn)) {
    return false;
  }
  // Counted after the refusals above, so a line that was not tried shifts neither the fresh values
  // nor the rotating key.
  ++applied_;
  switch (step.kind) {
    case skBegin:
      applyBegin();
      break;
    case skRead:
      applyRead(step);
      break;
    case skWrite:
      applyWrite(step);
      break;
    case skCommit:
    case skRollback:
      applyEnd(step);
      break;
  }
  return true;
}

// Adds one handle per begin, in the model's order; the other methods rely on this when they look
// up a transaction at handles_[id - 1].
void MvccRun::applyBegin() {
  handles_.push_back(mv::beginTxn(*manager_, 0));
  const TxnId expected = model_.begin();
  if (handles_.back()->id != expected) {
    mismatch("BeginMatchesModel", "begin: the manager handed out " + txnName(handles_.back()->id) +
                                      ", the model expects " + txnName(expected));
  }
}

// Asks the manager and the model for the same key and records a difference, unless reclamation
// explains it.
void MvccRun::applyRead(const MvccStep& step) {
  const std::string key = keyName(step.key);
  const std::optional<std::string> got = observedRead(step.txn, key);
  const std::optional<std::string> expected = model_.read(step.txn, key);
  if (got != expected && !freedSinceItEnded(step.txn, got)) {
    mismatch("ReadMatchesModel", toString(step) + ": the manager read " + shown(got) +
                                     ", the model expects " + shown(expected));
  }
}

// Writes in the manager first, then in the model, and compares two results: whether the write was
// accepted, and which transactions it aborted. A write that closes a wait cycle costs one
// transaction its life within the same step, possibly the writer itself.
void MvccRun::applyWrite(const MvccStep& step) {
  const std::string line = toString(step);
  const std::string key = keyName(step.key);
  // Taken before the write, because the transactions it aborts are found afterwards by going
  // through this list. A writer that had already ended is not in it and so does not count as newly
  // aborted.
  const std::vector<TxnId> runningBefore = model_.running();
  const bool accepted =
      mv::write(*manager_, *handles_[step.txn - 1], key, core::bytesOf(step.value));
  // Must come before the states are observed below, or a kept victim would still be seen as
  // aborted in this step.
  plantAfterWrite(step, accepted, runningBefore);

  const WriteOutcome outcome = model_.write(step.txn, key, step.value);
  if (accepted != outcome.accepted) {
    std::string why = "the writer is not running";
    if (outcome.accepted) {
      why = "nothing conflicts";
    } else if (outcome.holder != 0) {
      why = txnName(outcome.holder) + " holds a pending write of " + key;
    } else if (outcome.concurrentCommit) {
      why = "a transaction that committed after " + txnName(step.txn) + " began wrote " + key;
    }
    mismatch("WriteMatchesModel",
             line + ": the manager " + (accepted ? "accepted" : "refused") + " it, the model " +
                 (outcome.accepted ? "accepts" : "refuses") + " it (" + why + ")");
  }
  std::vector<TxnId> expectedAborts;
  if (outcome.deadlock) {
    const TxnId victim = modelVictim(line);
    // The mismatch is already recorded. Without an agreed victim there is nothing to abort in the
    // model or to compare.
    if (victim == 0) {
      return;
    }
    model_.abortVictim(victim);
    expectedAborts.push_back(victim);
  }
  std::vector<TxnId> aborted;
  for (const TxnId id : runningBefore) {
    if (observedState(id) != mv::tsActive) {
      aborted.push_back(id);
    }
  }
  // Without a deadlock both lists must be empty. With pfKeepVictim the victim still looks active,
  // so an empty list meets one name and the fault is caught here.
  if (aborted != expectedAborts) {
    mismatch("DeadlockResolution", line + ": the manager aborted " + joined(aborted) +
                                       ", the model expects " + joined(expectedAborts) +
                                       " with wait edges " + joined(model_.waits()));
  }
  if (!expectedAborts.empty()) {
    lastEnded_ = expectedAborts.front();
  }
}

// Returns the transaction to abort, the largest identifier in the cycle, or 0 after recording a
// mismatch. For the cycle t1->t3->t2->t1 that is t3.
TxnId MvccRun::modelVictim(const std::string& line) {
  // The detector's answer for the model's own graph, built edge by edge in
  // the model's order: the victim rule is checked against the cycle the
  // detector reports, which must be a cycle the model knows.
  const auto detector = core::deadlock::newDeadlockDetector();
  for (const WaitEdge& edge : model_.waits()) {
    core::deadlock::addWait(*detector, edge.waiter, edge.holder);
  }
  const std::vector<TxnId> cycle = core::deadlock::detectCycle(*detector);
  if (!isCycleOf(cycle, model_.waits())) {
    mismatch("DeadlockResolution", line + ": the wait edges " + joined(model_.waits()) +
                                       " hold a cycle, the detector reports " + joined(cycle));
    return 0;
  }
  longestCycle_ = std::max(longestCycle_, cycle.size());
  // isCycleOf() has ruled out an empty cycle, so there is a maximum to read.
  const TxnId victim = *std::ranges::max_element(cycle);
  if (core::deadlock::findDeadlockVictim(*detector) != victim) {
    mismatch("DeadlockResolution", line + ": the detector names " +
                                       txnName(core::deadlock::findDeadlockVictim(*detector)) +
                                       ", the largest of its cycle " + joined(cycle) + " is " +
                                       txnName(victim));
    return 0;
  }
  return victim;
}

// Faults are planted in what this run observes, not in the manager: leaked_ and keptVictims_ are
// consulted by observedRead(), observedState() and the checks, while the manager's own data stays
// as it was.
void MvccRun::plantAfterWrite(const MvccStep& step, bool accepted,
                              const std::vector<TxnId>& runningBefore) {
  if (fault_ == pfPublishAtWrite && accepted) {
    // A later accepted write of the key replaces this entry, and the writer's commit or rollback
    // does not remove it.
    leaked_[keyName(step.key)] = {step.txn, step.value};
  }
  if (fault_ == pfKeepVictim) {
    for (const TxnId id : runningBefore) {
      if (handles_[id - 1]->state == mv::tsAborted) {
        keptVictims_.insert(id);
      }
    }
  }
}

mv::TxnState MvccRun::observedState(TxnId id) const {
  return keptVictims_.contains(id) ? mv::tsActive
                                   : static_cast<mv::TxnState>(handles_[id - 1]->state);
}

// With pfPublishAtWrite, another transaction's write shows at once: after t1 writes v5 to k1, t2
// reads v5 though t1 still runs. The writer, and a reader with its own write of the key, still
// read through the manager. An empty leaked value reads as absent.
std::optional<std::string> MvccRun::observedRead(TxnId id, const std::string& key) const {
  const Handle& reader = handles_[id - 1];
  const auto leaked = leaked_.find(key);
  if (leaked != leaked_.end() && leaked->second.first != id && !reader->writeSet.contains(key)) {
    return leaked->second.second.empty() ? std::nullopt : std::optional(leaked->second.second);
  }
  return shown(mv::read(*manager_, *reader, key));
}

// Excuses one difference only: under reclamation, an ended transaction may find nothing where the
// model still has a value. A wrong value, or a value missing for a running transaction, remains a
// mismatch.
bool MvccRun::freedSinceItEnded(TxnId id, const std::optional<std::string>& got) const {
  return reclaim_ && !got && model_.txn(id).state != mtRunning;
}

// Ends the transaction on both sides before comparing, so that each has taken the step whatever
// the other answered. For a transaction that has already ended, the two must agree on the refusal.
void MvccRun::applyEnd(const MvccStep& step) {
  const bool isCommit = step.kind == skCommit;
  Handle& txn = handles_[step.txn - 1];
  const bool got = isCommit ? mv::commit(*manager_, *txn) : mv::rollback(*manager_, *txn);
  const bool expected = isCommit ? model_.commit(step.txn) : model_.rollback(step.txn);
  if (got != expected) {
    mismatch(isCommit ? "CommitMatchesModel" : "RollbackMatchesModel",
             toString(step) + ": the manager returned " + (got ? "true" : "false") +
                 ", the model expects " + (expected ? "true" : "false"));
  }
  // Follows the model's answer: a refused commit or rollback ended nothing, so the late steps stay
  // with the same transaction.
  if (expected) {
    lastEnded_ = step.txn;
  }
}

// Keeps the first disagreement only. Once the manager and the model have parted, later ones may be
// mere consequences of it.
void MvccRun::mismatch(std::string invariant, std::string detail) {
  if (!firstMismatch_) {
    firstMismatch_ = Violation{std::move(invariant), std::move(detail)};
  }
}

// Reports the first problem found, starting with what the last steps recorded and going on to the
// state they left. The order matters: committedViolation() relies on the manager's own invariants
// having held.
std::optional<Violation> MvccRun::check() const {
  if (firstMismatch_) {
    return firstMismatch_;
  }
  if (const std::vector<std::string> faults = mv::checkInvariants(*manager_); !faults.empty()) {
    return Violation{"ManagerInvariants", faults.front()};
  }
  if (std::optional<std::string> problem = versionChainProblem(publishedHistory(*manager_))) {
    return Violation{"VersionChain", std::move(*problem)};
  }
  if (auto violation = registryViolation()) {
    return violation;
  }
  // The edges are compared in order as well as in content, so the model has to record its waits in
  // the sequence in which the detector keeps them.
  if (manager_->detector->edges != model_.waits()) {
    return Violation{"WaitEdgesMatchModel", "the detector holds " +
                                                joined(manager_->detector->edges) + ", the model " +
                                                joined(model_.waits())};
  }
  if (auto violation = readViolation()) {
    return violation;
  }
  return committedViolation();
}

// Compares the registry with the model's running transactions, then the state of every transaction
// ever begun, taken from its handle.
std::optional<Violation> MvccRun::registryViolation() const {
  std::vector<TxnId> registered;
  for (const auto& [id, txn] : manager_->txns) {
    registered.push_back(id);
  }
  // A kept victim counts as still registered, which makes the planted fault visible here too.
  for (const TxnId id : keptVictims_) {
    registered.push_back(id);
  }
  // The model lists its running transactions in ascending order, and kept victims were appended at
  // the end.
  std::ranges::sort(registered);
  if (registered != model_.running()) {
    return Violation{"RegistryMatchesModel", "the registry holds " + joined(registered) +
                                                 ", the running transactions are " +
                                                 joined(model_.running())};
  }
  for (TxnId id = 1; id <= model_.txnCount(); ++id) {
    const mv::TxnState state = observedState(id);
    if (state != expectedState(model_.txn(id).state)) {
      return Violation{"RegistryMatchesModel",
                       txnName(id) + " is " + std::string(managerStateName(state)) +
                           ", the model says " + std::string(toString(model_.txn(id).state))};
    }
  }
  return std::nullopt;
}

// Reads every key for every running transaction after each step, so a snapshot disturbed by
// someone else's step is found without waiting for a read in the schedule. Nothing is excused for
// reclamation: a running transaction must still find its versions.
std::optional<Violation> MvccRun::readViolation() const {
  for (const TxnId id : model_.running()) {
    for (int key = 1; key <= kKeyCount; ++key) {
      const std::string name = keyName(key);
      const std::optional<std::string> got = observedRead(id, name);
      const std::optional<std::string> expected = model_.read(id, name);
      if (got != expected) {
        return Violation{"SnapshotReads", txnName(id) + " reads " + name + " as " + shown(got) +
                                              ", its snapshot holds " + shown(expected)};
      }
    }
  }
  return std::nullopt;
}

std::optional<Violation> MvccRun::committedViolation() const {
  // A transaction beginning now sees the last version published for each
  // key (or, with the fault planted, the last write accepted), which must be
  // live (the invariant checker has verified that only the last one is) and
  // hold the newest committed value.
  for (int key = 1; key <= kKeyCount; ++key) {
    const std::string name = keyName(key);
    std::optional<std::string> got;
    if (const auto published = manager_->versions.find(name);
        published != manager_->versions.end() && !published->second.empty()) {
      const mv::Version& last = *published->second.back();
      // A last version that is superseded or holds the empty value leaves the key absent, as does
      // a key with no versions.
      if (last.supersededBy == 0 && !last.value.empty()) {
        got = std::string(last.value.begin(), last.value.end());
      }
    }
    // The leaked write takes the place of the published one, so an uncommitted value shows up as a
    // difference from the model.
    if (const auto leaked = leaked_.find(name); leaked != leaked_.end()) {
      got = leaked->second.second.empty() ? std::nullopt : std::optional(leaked->second.second);
    }
    const std::optional<std::string> expected = model_.latestCommitted(name);
    if (got != expected) {
      return Violation{"NoCommittedWriteLost",
                       "a transaction beginning now reads " + name + " as " + shown(got) +
                           ", the newest committed value is " + shown(expected)};
    }
  }
  return std::nullopt;
}

// Describes the state by the model alone: each transaction's state, snapshot position and writes,
// then the committed versions by key, then the waits. The step count and the last ended
// transaction are left out, although enabledSteps() of this class uses them; BoundedMvccRun, whose
// steps use neither, builds its key on this one.
std::string MvccRun::stateKey() const {
  std::string key;
  for (TxnId id = 1; id <= model_.txnCount(); ++id) {
    const ModelTxn& txn = model_.txn(id);
    key += txnName(id);
    key += ":";
    key += toString(txn.state);
    key += "@";
    // How many commits came before the begin fixes what the snapshot sees, so two transactions
    // with equal writes but different snapshots get different keys.
    key += std::to_string(txn.commitsBeforeBegin);
    for (const auto& [name, value] : txn.writes) {
      appendPair(key, name, value);
    }
    key += ";";
  }
  for (const auto& [name, versions] : model_.committed()) {
    key += name;
    key += ":";
    for (const CommittedVersion& version : versions) {
      appendPair(key, txnName(version.writer), version.value);
    }
    key += ";";
  }
  // The waits are written in the order they are held, so the same edges in another order make
  // another key.
  return key + joined(model_.waits());
}

}  // namespace explore::mvcc
