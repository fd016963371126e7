// Byte arrays: the values of the MVCC store and the payloads of log entries.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace core {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a text, one byte per character.
inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace core
