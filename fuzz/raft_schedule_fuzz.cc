// Raft schedules from fuzz input: elections, appends, sends, deliveries in
// any order, drops, duplicates and cuts of a three-node cluster, with every
// safety invariant checked after every step.
#include <cstddef>
#include <cstdint>

#include "fuzz/schedule_fuzz.h"
#include "tools/tla_explore/raft_explore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const explore::RaftComponent component;
  explore::Options options;
  options.stepsPerSchedule = 400;
  fuzz::fuzzSchedule(component, options, data, size);
  return 0;
}
