#include "tools/tla_explore/registry.h"

#include "tools/tla_explore/raft_explore.h"

namespace explore {

const std::vector<const Component*>& registeredComponents() {
  static const RaftComponent raft;
  static const std::vector<const Component*> components{&raft};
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
