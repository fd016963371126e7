// Raft schedules from fuzz input: elections, appends, sends, deliveries in
// any order, drops, duplicates, cuts, restarts and snapshots of a three-node
// cluster, with every invariant checked after every step.
#include <cstddef>
#include <cstdint>

#include "fuzz/schedule_fuzz.h"
#include "tools/tla_explore/raft/raft_component.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const explore::raft::RaftComponent component;
  explore::Options options;
  options.stepsPerSchedule = 400;
  fuzz::fuzzSchedule(component, options, data, size);
  return 0;
}
