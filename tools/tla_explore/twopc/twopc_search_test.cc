// Every schedule of the real coordinator within small bounds agrees with
// the reference model: one transaction with two local and two remote
// participants, every answer that keeps within the time-out.
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/twopc/twopc_run.h"

namespace explore {
namespace {

class BoundedTwoPc final : public Component {
 public:
  explicit BoundedTwoPc(twopc::Bounds bounds) : bounds_(bounds) {}
  std::string_view name() const override { return "2pc"; }
  std::unique_ptr<Run> start(const Options& /*options*/) const override {
    return std::make_unique<twopc::TwoPhaseCommitRun>(bounds_, twopc::Planted{});
  }

 private:
  twopc::Bounds bounds_;
};

TEST(TwoPcSearchTest, EveryScheduleOfOneTransactionFollowsTheModel) {
  const BoundedTwoPc component({.transactions = 1, .remoteNodes = 2});
  const Report report = exploreExhaustive(component, Options{});
  EXPECT_FALSE(report.failure.has_value())
      << report.failure->violation.invariant << ": " << report.failure->violation.detail;
  EXPECT_GT(report.states, 500U) << summaryLine(report, Options{});
}

}  // namespace
}  // namespace explore
