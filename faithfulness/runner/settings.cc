/*
 * Turns environment variables into the check runner's settings. The setting functions read through
 * the EnvironmentLookup they are given, so a caller can substitute a fixed map for the real
 * environment; defaultConsoleFormatter alone joins the process lookup with a terminal test. An
 * absent variable and an empty one stay distinct throughout, because some settings go by presence.
 */
#include "faithfulness/runner/settings.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "core/common/error.h"

namespace faithfulness {

EnvironmentLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    // getenv returns null for an absent variable, and building a std::string from null is
    // undefined.
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

bool abortOnErrorSetting(const EnvironmentLookup& environment) {
  return environment(kAbortOnErrorVariable).has_value();
}

std::optional<std::string> junitXmlPathSetting(const EnvironmentLookup& environment) {
  return environment(kJunitXmlVariable);
}

bool colourSetting(const EnvironmentLookup& environment, bool stdoutIsTerminal) {
  if (const auto colour = environment(kColourVariable)) {
    if (*colour == "never") {
      return false;
    }
    if (*colour == "always") {
      return true;
    }
    // Returning here keeps NO_COLOR from being consulted: "other" with NO_COLOR=1 on a terminal
    // still gives colour.
    return stdoutIsTerminal;
  }
  if (environment(kNoColourVariable)) {
    return false;
  }
  return stdoutIsTerminal;
}

std::string normalizeLevelName(std::string_view value) {
  std::string normalized;
  normalized.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (i > 0 && c == '_') {
      continue;
    }
    const bool lower = i > 0 && c >= 'A' && c <= 'Z';
    normalized.push_back(lower ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return normalized;
}

OutputLevel outputLevelSetting(const EnvironmentLookup& environment) {
  const auto value = environment(kOutputLevelVariable);
  if (!value) {
    return OutputLevel::printAll;
  }
  static constexpr std::array<std::pair<std::string_view, OutputLevel>, 3> kLevels{{
      {"PRINT_ALL", OutputLevel::printAll},
      {"PRINT_FAILURES", OutputLevel::printFailures},
      {"PRINT_NONE", OutputLevel::printNone},
  }};
  // Both sides are normalised, so "P_R_I_N_T_NONE" becomes "Printnone" and meets PRINT_NONE in the
  // same form.
  const std::string wanted = normalizeLevelName(*value);
  for (const auto& [name, level] : kLevels) {
    if (normalizeLevelName(name) == wanted) {
      return level;
    }
  }
  // Reports the value as the user typed it, not its normalised form.
  throw core::ValueError("Invalid enum value: " + *value);
}

std::unique_ptr<ConsoleOutputFormatter> defaultConsoleFormatter() {
  const EnvironmentLookup environment = processEnvironment();
  const bool colour = colourSetting(environment, ::isatty(STDOUT_FILENO) == 1);
  return newConsoleOutputFormatter(outputLevelSetting(environment), colour);
}

}  // namespace faithfulness
