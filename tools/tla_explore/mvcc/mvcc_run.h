// One MVCC schedule: a real transaction manager driven step by step beside
// the snapshot-isolation reference model, every outcome compared.
//
// Up to kMaxRunning transactions run at once over the keys k1..k3; time-outs
// are off, so only deadlock resolution aborts a transaction on its own.
// Steps naming a transaction that has not begun, and a begin while
// kMaxRunning run, are skipped. Steps of an ended transaction apply: the
// manager defines their outcome (a read through its snapshot, a refused
// write, commit or rollback) and the model predicts it.
//
// Invariants checked, the first failure reported:
// The manager compacts its end table as early as it may, so that short
// schedules reach compaction too.
//
//  - outcomes, recorded as each step runs: BeginMatchesModel (the identifier
//    handed out), ReadMatchesModel, WriteMatchesModel (acceptance or
//    refusal), CommitMatchesModel and RollbackMatchesModel (the results),
//    and DeadlockResolution: a refused write aborts a victim exactly when
//    the wait edges then hold a cycle, the cycle the detector reports for
//    that graph is a real cycle of it, and the victim is its largest
//    identifier;
//  - ManagerInvariants: the manager's own invariant checker finds its
//    records and indexes consistent;
//  - VersionChain: each key's published versions follow one another, each
//    but the last superseded by the next one's writer, the last live
//    (version_chain.h);
//  - RegistryMatchesModel: every transaction's state, and the registry
//    holding exactly the running ones;
//  - WaitEdgesMatchModel: the detector's edges, in order;
//  - SnapshotReads: every running transaction reads every key as the model
//    says, so no write is seen outside its reader's snapshot;
//  - NoCommittedWriteLost: a transaction beginning now would read the
//    newest committed value of every key (the live last version of each).
//
// Thread safety: one thread at a time, like every Run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mvcc/mvcc.h"
#include "tools/tla_explore/component.h"
#include "tools/tla_explore/mvcc/mvcc_step.h"
#include "tools/tla_explore/mvcc/snapshot_model.h"

namespace explore::mvcc {

inline constexpr std::size_t kMaxRunning = 6;

// Faults the harness can plant around a correct manager, so that tests can
// show the invariants catch a broken transaction manager. The manager's
// records are its own to change, so a fault is planted in what the run
// observes of them: the run then sees what a manager with that fault would
// show.
enum PlantedFault : std::uint8_t {
  pfNone,
  // Every accepted write is published at once, as if no commit were needed:
  // other transactions read the newest accepted write of a key.
  pfPublishAtWrite,
  // A deadlock victim is put back among the running transactions: it still
  // reads as running and registered.
  pfKeepVictim,
};

class MvccRun : public Run {
 public:
  // With `reclaim`, the manager frees what no running transaction can read
  // any more; an ended transaction's read may then find nothing where the
  // model remembers a value, which ReadMatchesModel and SnapshotReads
  // accept, and VersionChain holds for what is kept.
  explicit MvccRun(PlantedFault fault = pfNone, bool reclaim = false);

  std::vector<std::string> enabledSteps() const override;
  // A begin with probability 1/4 while one is enabled, else uniformly one
  // of the other enabled steps: enough begins to keep several transactions
  // running at once.
  std::string chooseStep(std::mt19937_64& random) override;
  bool apply(std::string_view line) override;
  std::optional<Violation> check() const override;
  std::string stateKey() const override;

  const SnapshotModel& model() const { return model_; }
  // What the schedule reached: the longest wait cycle a deadlock
  // resolution broke, and how often the manager compacted its end table.
  std::size_t longestCycle() const { return longestCycle_; }
  std::uint64_t endTableCompactions() const { return manager_->endTableCompactions; }

 private:
  using Handle = std::shared_ptr<core::mvcc::Transaction>;

  struct EnabledSteps;
  EnabledSteps enabled() const;

  void applyBegin();
  void applyRead(const MvccStep& step);
  void applyWrite(const MvccStep& step);
  void applyEnd(const MvccStep& step);
  // Resolves the deadlock the model's wait edges hold, as the detector
  // would, and returns the victim; 0 after recording a mismatch.
  TxnId modelVictim(const std::string& line);
  void plantAfterWrite(const MvccStep& step, bool accepted,
                       const std::vector<TxnId>& runningBefore);
  void mismatch(std::string invariant, std::string detail);
  // What the run observes of a transaction's state and of a read, with the
  // planted fault applied.
  core::mvcc::TxnState observedState(TxnId id) const;
  std::optional<std::string> observedRead(TxnId id, const std::string& key) const;
  // Whether a read by `id` that found `got` may differ from the model's
  // because reclamation freed what it saw after it ended.
  bool freedSinceItEnded(TxnId id, const std::optional<std::string>& got) const;

  std::optional<Violation> registryViolation() const;
  std::optional<Violation> readViolation() const;
  std::optional<Violation> committedViolation() const;

  PlantedFault fault_;
  bool reclaim_;
  std::shared_ptr<core::mvcc::TxnManager> manager_;
  std::vector<Handle> handles_;  // by identifier - 1
  SnapshotModel model_;
  std::optional<Violation> firstMismatch_;
  std::size_t applied_ = 0;  // steps applied; numbers the fresh values
  TxnId lastEnded_ = 0;      // the transaction that ended most recently
  // The planted faults' effects: per key the last accepted write (writer,
  // value), and the victims kept running.
  std::map<std::string, std::pair<TxnId, std::string>> leaked_;
  std::set<TxnId> keptVictims_;
  std::size_t longestCycle_ = 0;
};

}  // namespace explore::mvcc
