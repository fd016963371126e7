/*
 * Joins the fault lists of the components into one on first use and finds faults in it by
 * component and name.
 */
#include "tools/tla_explore/planted_faults.h"

namespace explore {

const std::vector<PlantedFault>& plantedFaults() {
  // Never changed once built, so the pointers that findPlantedFault hands out stay valid.
  static const std::vector<PlantedFault> all = [] {
    std::vector<PlantedFault> faults;
    for (auto list :
         {raftPlantedFaults, mvccPlantedFaults, twopcPlantedFaults, crashPlantedFaults}) {
      for (PlantedFault& fault : list()) {
        faults.push_back(std::move(fault));
      }
    }
    return faults;
  }();
  return all;
}

const PlantedFault* findPlantedFault(std::string_view component, std::string_view name) {
  for (const PlantedFault& fault : plantedFaults()) {
    if (fault.component == component && fault.name == name) {
      return &fault;
    }
  }
  return nullptr;
}

}  // namespace explore
