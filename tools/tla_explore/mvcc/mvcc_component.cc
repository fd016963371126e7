#include "tools/tla_explore/mvcc/mvcc_component.h"

#include <memory>
#include <string_view>

#include "tools/tla_explore/mvcc/mvcc_run.h"

namespace explore {
namespace {

class MvccComponent : public Component {
 public:
  std::string_view name() const override { return "mvcc"; }
  // The options carry nothing for this component: its bounds are fixed.
  std::unique_ptr<Run> start(const Options& /*options*/) const override {
    return std::make_unique<mvcc::MvccRun>();
  }
};

}  // namespace

std::unique_ptr<Component> makeMvccComponent() { return std::make_unique<MvccComponent>(); }

}  // namespace explore
