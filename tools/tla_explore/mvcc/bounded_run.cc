#include "tools/tla_explore/mvcc/bounded_run.h"

#include <algorithm>
#include <optional>

#include "tools/tla_explore/mvcc/mvcc_step.h"

namespace explore::mvcc {

BoundedMvccRun::BoundedMvccRun(const MvccBounds& bounds, PlantedFault fault, bool reclaim)
    : MvccRun(fault, reclaim), bounds_(bounds) {}

std::vector<std::string> BoundedMvccRun::enabledSteps() const {
  std::vector<std::string> steps;
  const SnapshotModel& state = model();
  if (state.txnCount() < bounds_.transactions && state.running().size() < kMaxRunning) {
    steps.emplace_back("begin");
  }
  for (TxnId id = 1; id <= state.txnCount(); ++id) {
    if (state.txn(id).state == mtRunning && operations_[id - 1] < bounds_.operations) {
      const std::string fresh =
          "v" + std::to_string(id) + "." + std::to_string(operations_[id - 1] + 1);
      for (int key = 1; key <= bounds_.keys; ++key) {
        steps.push_back(toString(MvccStep{skRead, id, key, {}}));
        steps.push_back(toString(MvccStep{skWrite, id, key, fresh}));
        steps.push_back(toString(MvccStep{skWrite, id, key, {}}));
      }
    }
    steps.push_back(toString(MvccStep{skCommit, id, 0, {}}));
    steps.push_back(toString(MvccStep{skRollback, id, 0, {}}));
  }
  return steps;
}

// Run's uniform choice, not MvccRun's weighted one.
// NOLINTNEXTLINE(bugprone-parent-virtual-call)
std::string BoundedMvccRun::chooseStep(std::mt19937_64& random) { return Run::chooseStep(random); }

bool BoundedMvccRun::apply(std::string_view line) {
  const MvccStep step = parseStep(line);
  if (step.kind == skBegin && model().txnCount() >= bounds_.transactions) {
    return false;
  }
  const bool operation = step.kind == skRead || step.kind == skWrite;
  if (operation && (step.key > bounds_.keys || !model().exists(step.txn) ||
                    operations_[step.txn - 1] >= bounds_.operations)) {
    return false;
  }
  if (!MvccRun::apply(line)) {
    return false;
  }
  if (step.kind == skBegin) {
    operations_.push_back(0);
  } else if (operation) {
    ++operations_[step.txn - 1];
  }
  return true;
}

std::string BoundedMvccRun::stateKey() const {
  std::string key = MvccRun::stateKey() + " operations";
  // Some invariants judge the last step as well as the state it left: a
  // step that broke one must not share its key with a sound step into the
  // same state, or the search could retrace the sound one.
  if (const std::optional<Violation> violation = check()) {
    key = "violated " + violation->invariant + ";" + key;
  }
  for (const std::size_t count : operations_) {
    key += " " + std::to_string(count);
  }
  return key;
}

}  // namespace explore::mvcc
