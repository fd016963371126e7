// The components that tla_explore knows, in the order that "all" runs them.
#pragma once

#include <string_view>
#include <vector>

#include "tools/tla_explore/component.h"

namespace explore {

// Every registered component; each lives as long as the program.
const std::vector<const Component*>& registeredComponents();

// The component of that name, or nullptr.
const Component* findComponent(std::string_view name);

}  // namespace explore
