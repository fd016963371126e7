// The report settings that the check runner takes from its environment.
//
//   TLA_FAITHFULNESS_ABORT_ON_ERROR  present (any value, even empty): the
//                                    first failure report ends the process
//                                    with status 1.
//   TLA_FAITHFULNESS_COLOR           "always": colour on; "never": colour
//                                    off; any other value: the default.
//   NO_COLOR                         present (any value): colour off, unless
//                                    TLA_FAITHFULNESS_COLOR is present.
//   TLA_FAITHFULNESS_OUTPUT_LEVEL    PRINT_ALL (default), PRINT_FAILURES or
//                                    PRINT_NONE; see normalizeLevelName.
//   TLA_FAITHFULNESS_JUNIT_XML       present: the file (created or replaced)
//                                    that gets a JUnit XML report of the
//                                    run besides the console report (see
//                                    junit_formatter.h).
// Colour defaults to on exactly when standard output is a terminal.
//
// Thread safety: the functions read the environment and change nothing;
// they are safe as long as no thread modifies the environment meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "faithfulness/runner/console_formatter.h"

namespace faithfulness {

inline constexpr const char* kAbortOnErrorVariable = "TLA_FAITHFULNESS_ABORT_ON_ERROR";
inline constexpr const char* kColourVariable = "TLA_FAITHFULNESS_COLOR";
inline constexpr const char* kNoColourVariable = "NO_COLOR";
inline constexpr const char* kOutputLevelVariable = "TLA_FAITHFULNESS_OUTPUT_LEVEL";
inline constexpr const char* kJunitXmlVariable = "TLA_FAITHFULNESS_JUNIT_XML";

// The value of an environment variable, or nothing when it is absent.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Looks variables up in the process environment.
[[nodiscard]] EnvironmentLookup processEnvironment();

[[nodiscard]] bool abortOnErrorSetting(const EnvironmentLookup& environment);

[[nodiscard]] bool colourSetting(const EnvironmentLookup& environment, bool stdoutIsTerminal);

// Keeps the first character, lowers every later ASCII capital and drops
// every later underscore: "PRINT_ALL" and "PrintAll" both give "Printall";
// "print_all" gives "printall", which names no level.
[[nodiscard]] std::string normalizeLevelName(std::string_view value);

// The output level chosen by the environment. Throws core::ValueError
// "Invalid enum value: " + raw value for a value that names no level.
[[nodiscard]] OutputLevel outputLevelSetting(const EnvironmentLookup& environment);

// The path of the JUnit XML report, or nothing when none is asked for.
[[nodiscard]] std::optional<std::string> junitXmlPathSetting(const EnvironmentLookup& environment);

// The console formatter for standard output, with the level and colour flag
// that the process environment chooses. Throws as outputLevelSetting does.
[[nodiscard]] std::unique_ptr<ConsoleOutputFormatter> defaultConsoleFormatter();

}  // namespace faithfulness
