// Every trace checked in under testdata/<component>/ is a regression: on
// the real component it holds every invariant, and under the planted fault
// it names it still breaks the invariant it names, every step applying. A
// new regression is one more file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/tla_explore/planted_faults.h"
#include "tools/tla_explore/registry.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/trace.h"

namespace explore {
namespace {

// The paths, as text: ctest lists each test with its parameter.
std::vector<std::string> traceFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TESTDATA_DIR)) {
    if (entry.is_regular_file() && entry.path().extension() == ".trace") {
      files.push_back(entry.path().string());
    }
  }
  std::ranges::sort(files);
  return files;
}

// "raft/vote-cleared-by-append.trace" is listed as raft_vote_cleared_by_append.
std::string testName(const std::filesystem::path& path) {
  std::string name = path.parent_path().filename().string() + '_' + path.stem().string();
  std::ranges::replace_if(
      name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
  return name;
}

class TraceReplayTest : public testing::TestWithParam<std::string> {};

TEST_P(TraceReplayTest, HoldsOnTheRealComponentAndBreaksUnderItsFault) {
  const Trace trace = readTraceFile(GetParam());
  EXPECT_FALSE(trace.shows.empty()) << "a trace says in its header what it shows";
  const Component* real = findComponent(trace.component);
  ASSERT_NE(real, nullptr);
  const Options options{.settings = trace.settings};
  const Schedule onReal = replay(*real, options, trace.steps);
  EXPECT_FALSE(onReal.violation.has_value())
      << onReal.violation->invariant << ": " << onReal.violation->detail;
  if (!trace.fault) {
    return;
  }
  const PlantedFault* fault = findPlantedFault(trace.component, *trace.fault);
  ASSERT_NE(fault, nullptr) << "no planted fault " << *trace.fault;
  ASSERT_TRUE(trace.violation.has_value()) << "a trace of a fault names what it breaks";
  const Schedule onFaulty = replay(*fault->make(), options, trace.steps);
  ASSERT_TRUE(onFaulty.violation.has_value()) << "the fault is no longer caught";
  EXPECT_EQ(onFaulty.violation->invariant, trace.violation->invariant)
      << onFaulty.violation->detail;
  EXPECT_EQ(onFaulty.steps, trace.steps) << "every step of the trace applies";
}

INSTANTIATE_TEST_SUITE_P(Testdata, TraceReplayTest, testing::ValuesIn(traceFiles()),
                         [](const testing::TestParamInfo<std::string>& param) {
                           return testName(param.param);
                         });

TEST(TraceReplayTest, EveryPlantedFaultOfRaftHasATrace) {
  std::vector<std::string> traced;
  for (const std::string& path : traceFiles()) {
    if (const Trace trace = readTraceFile(path); trace.fault) {
      traced.push_back(trace.component + '/' + *trace.fault);
    }
  }
  for (const PlantedFault& fault : raftPlantedFaults()) {
    const std::string name = std::string(fault.component) + '/' + std::string(fault.name);
    EXPECT_NE(std::ranges::find(traced, name), traced.end()) << name << " has no trace";
  }
}

}  // namespace
}  // namespace explore
