// Reading the unsigned decimal numbers of the command line and trace files.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace explore {

// The number that text spells in decimal digits, or nothing when it holds
// anything else or does not fit.
inline std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace explore
