// The bounded MVCC run offers the steps its state allows and refuses the
// ones past its bounds; the search over it meets no violation.
#include "tools/tla_explore/mvcc/bounded_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/mvcc/mvcc_component.h"

namespace explore::mvcc {
namespace {

void applyAll(Run& run, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    ASSERT_TRUE(run.apply(line)) << line;
    ASSERT_FALSE(run.check().has_value()) << line << ": " << run.check()->detail;
  }
}

TEST(BoundedMvccRunTest, OffersWhatTheStateAllowsAndRefusesWhatPassesTheBounds) {
  BoundedMvccRun run({.transactions = 2, .keys = 2, .operations = 2});
  EXPECT_EQ(run.enabledSteps(), std::vector<std::string>{"begin"});
  applyAll(run, {"begin"});
  EXPECT_EQ(run.enabledSteps(),
            (std::vector<std::string>{"begin", "read t1 k1", "write t1 k1 v1.1", "write t1 k1 \"\"",
                                      "read t1 k2", "write t1 k2 v1.1", "write t1 k2 \"\"",
                                      "commit t1", "rollback t1"}));
  const std::string before = run.stateKey();
  applyAll(run, {"read t1 k2"});
  EXPECT_NE(run.stateKey(), before) << "a read uses up one of the transaction's operations";
  for (const std::string line : {"read t1 k3", "write t1 k3 v9", "read t2 k1"}) {
    EXPECT_FALSE(run.apply(line)) << line;
  }
  applyAll(run, {"write t1 k1 v1.2", "begin", "commit t1"});
  for (const std::string line : {"begin", "read t1 k1", "write t1 k2 v1.3"}) {
    EXPECT_FALSE(run.apply(line)) << line;
  }
  // t1 has ended and used its operations: only its refused ends are left.
  const std::vector<std::string> steps = run.enabledSteps();
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 2),
            (std::vector<std::string>{"commit t1", "rollback t1"}));
  EXPECT_EQ(steps.size(), 2U + 6U + 2U);
}

TEST(BoundedMvccRunTest, EveryScheduleOfTwoTransactionsFollowsTheModel) {
  // Two keys and two operations each hold a deadlock of the two.
  const MvccComponent component;
  const Options options{.settings = {{"max-transactions", 2}, {"keys", 2}, {"max-operations", 2}},
                        .search = true};
  const Report report = exploreExhaustive(component, options);
  EXPECT_FALSE(report.failure.has_value())
      << report.failure->violation.invariant << ": " << report.failure->violation.detail;
  EXPECT_GT(report.states, 3000U) << summaryLine(component, report, options);
}

}  // namespace
}  // namespace explore::mvcc
