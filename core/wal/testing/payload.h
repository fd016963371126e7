// The payload the tests and their helper programs write as record `number`:
// its size varies with the number, so records cross sector and segment
// boundaries unevenly, and its bytes tell one record from another.
#pragma once

#include <cstdint>

#include "core/common/bytes.h"

namespace core::wal::testing {

inline Bytes payloadOf(std::uint64_t number) {
  Bytes bytes(static_cast<std::size_t>((number * 37) % 200));
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    bytes[k] = static_cast<std::uint8_t>(number * 131 + k);
  }
  return bytes;
}

}  // namespace core::wal::testing
