// The output-level setting on arbitrary values. Accepted are exactly the
// level names as written, without their underscores and in mixed case after
// a capital first letter: the first character must equal the name's, the
// rest, underscores left out, must equal the rest of the name, underscores
// left out, up to ASCII case. Anything else is a ValueError that quotes the
// raw value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "faithfulness/runner/settings.h"
#include "fuzz/property.h"

namespace {

using faithfulness::OutputLevel;

struct Level {
  std::string_view name;
  OutputLevel level;
};

constexpr std::array<Level, 3> kLevels{{
    {"PRINT_ALL", OutputLevel::printAll},
    {"PRINT_FAILURES", OutputLevel::printFailures},
    {"PRINT_NONE", OutputLevel::printNone},
}};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters after the first, underscores left out, in lower case.
std::string tailLettersLowered(std::string_view text) {
  std::string tail;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '_') {
      tail.push_back(asciiLower(text[i]));
    }
  }
  return tail;
}

std::optional<OutputLevel> referenceLevel(std::string_view value) {
  for (const Level& level : kLevels) {
    if (!value.empty() && value.front() == level.name.front() &&
        tailLettersLowered(value) == tailLettersLowered(level.name)) {
      return level.level;
    }
  }
  return std::nullopt;
}

bool isAsciiCapital(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);

  const std::string normalized = faithfulness::normalizeLevelName(value);
  FUZZ_REQUIRE(faithfulness::normalizeLevelName(normalized) == normalized);
  FUZZ_REQUIRE(normalized.empty() == value.empty());
  if (!value.empty()) {
    FUZZ_REQUIRE(normalized.front() == value.front());
    FUZZ_REQUIRE(normalized.substr(1) == tailLettersLowered(value));
    for (std::size_t i = 1; i < normalized.size(); ++i) {
      FUZZ_REQUIRE(normalized[i] != '_' && !isAsciiCapital(normalized[i]));
    }
  }

  // An environment value ends at its first NUL byte.
  const std::string variable = value.substr(0, value.find('\0'));
  const faithfulness::EnvironmentLookup environment =
      [&variable](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == faithfulness::kOutputLevelVariable) {
      return variable;
    }
    return std::nullopt;
  };
  const std::optional<OutputLevel> expected = referenceLevel(variable);
  try {
    const OutputLevel level = faithfulness::outputLevelSetting(environment);
    FUZZ_REQUIRE(expected.has_value() && level == *expected);
  } catch (const core::ValueError& error) {
    FUZZ_REQUIRE(!expected.has_value());
    FUZZ_REQUIRE(std::string(error.what()) == "Invalid enum value: " + variable);
  }
  return 0;
}
