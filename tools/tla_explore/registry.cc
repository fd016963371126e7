/*
 * Builds the components on the first call and hands out the same list after that, which
 * findComponent searches by exact name.
 */
#include "tools/tla_explore/registry.h"

#include <memory>

#include "tools/tla_explore/mvcc/mvcc_component.h"
#include "tools/tla_explore/raft/raft_component.h"
#include "tools/tla_explore/twopc/twopc_component.h"

namespace explore {

const std::vector<const Component*>& registeredComponents() {
  static const raft::RaftComponent raft;
  static const std::unique_ptr<Component> mvcc = makeMvccComponent();
  static const std::unique_ptr<Component> twoPhaseCommit = makeTwoPhaseCommitComponent();
  // Holds bare pointers to the components above, so those must be constructed before it and must
  // stay static.
  static const std::vector<const Component*> components{&raft, mvcc.get(), twoPhaseCommit.get()};
  return components;
}

const Component* findComponent(std::string_view name) {
  for (const Component* component : registeredComponents()) {
    if (component->name() == name) {
      return component;
    }
  }
  return nullptr;
}

}  // namespace explore
