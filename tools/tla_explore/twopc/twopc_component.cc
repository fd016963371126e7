#include "tools/tla_explore/twopc/twopc_component.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

namespace explore {
namespace {

// A transaction lives for a handful of steps; a schedule has room for this
// many of them, so that few of its steps fall on finished transactions.
constexpr std::size_t kStepsPerTransaction = 8;

class TwoPhaseCommitComponent final : public Component {
 public:
  explicit TwoPhaseCommitComponent(twopc::Planted planted) : planted_(std::move(planted)) {}
  std::string_view name() const override { return "2pc"; }
  std::unique_ptr<Run> start(const Options& options) const override {
    const twopc::Bounds bounds{
        .transactions = std::max<std::size_t>(1, options.stepsPerSchedule / kStepsPerTransaction)};
    return std::make_unique<twopc::TwoPhaseCommitRun>(bounds, planted_);
  }

 private:
  twopc::Planted planted_;
};

}  // namespace

std::unique_ptr<Component> makeTwoPhaseCommitComponent(twopc::Planted planted) {
  return std::make_unique<TwoPhaseCommitComponent>(std::move(planted));
}

}  // namespace explore
