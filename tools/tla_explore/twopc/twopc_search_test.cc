// Every schedule of the real coordinator within the search's bounds agrees
// with the reference model: one transaction with two local and two remote
// participants, every answer that keeps within the time-out.
#include <gtest/gtest.h>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/twopc/twopc_component.h"

namespace explore {
namespace {

TEST(TwoPcSearchTest, EveryScheduleOfOneTransactionFollowsTheModel) {
  const twopc::TwoPhaseCommitComponent component;
  const Options options{.search = true};
  const Report report = exploreExhaustive(component, options);
  EXPECT_FALSE(report.failure.has_value())
      << report.failure->violation.invariant << ": " << report.failure->violation.detail;
  // Each of the four nodes absent or present with its flags, in each state
  // of the transaction: hundreds of states.
  EXPECT_GT(report.states, 500U) << summaryLine(component, report, options);
}

}  // namespace
}  // namespace explore
