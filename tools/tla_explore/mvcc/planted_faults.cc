// The MVCC faults the tests plant: a transaction manager that publishes
// writes before commit, and one that keeps a deadlock victim running.
#include "tools/tla_explore/planted_faults.h"

#include <memory>
#include <optional>

#include "tools/tla_explore/mvcc/mvcc_component.h"
#include "tools/tla_explore/mvcc/mvcc_run.h"

namespace explore {
namespace {

class FaultyMvcc : public mvcc::MvccComponent {
 public:
  explicit FaultyMvcc(mvcc::PlantedFault fault) : fault_(fault) {}

 protected:
  std::unique_ptr<Run> makeRun(const std::optional<mvcc::MvccBounds>& bounds,
                               bool reclaim) const override {
    if (bounds) {
      return std::make_unique<mvcc::BoundedMvccRun>(*bounds, fault_, reclaim);
    }
    return std::make_unique<mvcc::MvccRun>(fault_, reclaim);
  }

 private:
  mvcc::PlantedFault fault_;
};

}  // namespace

std::vector<PlantedFault> mvccPlantedFaults() {
  return {
      {"mvcc", "publish-at-write", "every accepted write is published at once, before commit",
       [] { return std::make_unique<FaultyMvcc>(mvcc::pfPublishAtWrite); }},
      {"mvcc", "keep-victim", "a deadlock victim is put back among the running transactions",
       [] { return std::make_unique<FaultyMvcc>(mvcc::pfKeepVictim); }},
  };
}

}  // namespace explore
