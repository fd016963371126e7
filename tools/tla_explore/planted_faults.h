// Planted faults: test-only wrappers that swap a wrong rule into a real
// component (an old rule that a mend replaced, a node that forgets what it
// must keep, a reference model that predicts wrongly), so that tests show
// the invariants catch it. The program tla_explore knows none of them; the
// tests, the trace-replay test and the test-only program
// tla_explore_planted (which regenerates the traces under testdata/) do.
//
// Each component lists its own in <component>/planted_faults.cc.
//
// Thread safety: the lists are built once and immutable; each wrapper is a
// Component like any other.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tools/tla_explore/component.h"

namespace explore {

struct PlantedFault {
  std::string_view component;    // "raft"
  std::string_view name;         // "vote-forgotten-on-restart"
  std::string_view description;  // one line: what the wrong rule does
  // The component with the fault planted; same name as the real one.
  std::function<std::unique_ptr<Component>()> make;
};

std::vector<PlantedFault> raftPlantedFaults();   // raft/planted_faults.cc
std::vector<PlantedFault> mvccPlantedFaults();   // mvcc/planted_faults.cc
std::vector<PlantedFault> twopcPlantedFaults();  // twopc/planted_faults.cc
std::vector<PlantedFault> crashPlantedFaults();  // crash_faults.cc: crashes of the code

// Every planted fault of every component.
const std::vector<PlantedFault>& plantedFaults();

// The fault of that component and name, or nullptr.
const PlantedFault* findPlantedFault(std::string_view component, std::string_view name);

}  // namespace explore
