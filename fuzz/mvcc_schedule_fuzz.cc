// MVCC schedules from fuzz input, each outcome checked against the explorer's
// reference model of snapshot isolation.
#include <cstddef>
#include <cstdint>

#include "fuzz/schedule_fuzz.h"
#include "tools/tla_explore/mvcc/mvcc_component.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto component = explore::makeMvccComponent();
  explore::Options options;
  options.stepsPerSchedule = 400;
  fuzz::fuzzSchedule(*component, options, data, size);
  return 0;
}
