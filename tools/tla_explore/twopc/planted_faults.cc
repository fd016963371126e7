// The 2PC faults the tests plant: reference-model rules that disagree with
// the coordinator, which the invariants must catch.
#include "tools/tla_explore/planted_faults.h"

#include <memory>

#include "tools/tla_explore/twopc/twopc_component.h"

namespace explore {

std::vector<PlantedFault> twopcPlantedFaults() {
  return {
      {"2pc", "unreachable-rolled-back", "a compensating ROLLBACK counts whatever the answer",
       [] { return makeTwoPhaseCommitComponent(twopc::mfUnreachableRolledBack); }},
      {"2pc", "refused-commit-accepted", "a refused COMMIT counts as acknowledged",
       [] { return makeTwoPhaseCommitComponent(twopc::mfRefusedCommitAccepted); }},
  };
}

}  // namespace explore
