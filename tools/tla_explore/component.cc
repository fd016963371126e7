/*
 * Resolves a component's declared settings to the values in force. setting() finds the declaration
 * by name and picks a default from it, and completeSettings() repeats that for each declaration.
 * Neither checks ranges, so values must pass settingProblem() before they enter Options.
 */
#include "tools/tla_explore/component.h"

#include <stdexcept>

namespace explore {

const SettingDeclaration* findSetting(const Component& component, std::string_view name) {
  for (const SettingDeclaration& declaration : component.settings()) {
    if (declaration.name == name) {
      // The pointer refers to the component's own declaration, not to the temporary span, so it
      // lasts as long as those declarations.
      return &declaration;
    }
  }
  return nullptr;
}

std::optional<std::string> settingProblem(const SettingDeclaration& declaration,
                                          std::uint64_t value) {
  // Both ends are allowed: for 3 to 5, 5 passes and 7 does not.
  if (value >= declaration.least && value <= declaration.most) {
    return std::nullopt;
  }
  std::string problem = "needs a whole number from " + std::to_string(declaration.least) + " to " +
                        std::to_string(declaration.most) + ", got " + std::to_string(value);
  return problem;
}

std::uint64_t Component::setting(const Options& options, std::string_view name) const {
  const SettingDeclaration* declaration = findSetting(*this, name);
  if (!declaration) {
    throw std::logic_error(std::string(this->name()) + " declares no setting '" +
                           std::string(name) + "'");
  }
  // A given 0 counts as a value and does not fall back to the default.
  return options.settings.find(name).value_or(options.search ? declaration->forSearch
                                                             : declaration->standard);
}

Settings completeSettings(const Component& component, const Options& options) {
  Settings complete;
  for (const SettingDeclaration& declaration : component.settings()) {
    complete.set(declaration.name, component.setting(options, declaration.name));
  }
  return complete;
}

}  // namespace explore
