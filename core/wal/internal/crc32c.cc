#include "core/wal/internal/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace core::wal::internal {

namespace {

constexpr std::uint32_t kCastagnoliReversed = 0x82F63B78U;

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1U) != 0 ? (c >> 1) ^ kCastagnoliReversed : c >> 1;
    }
    table[n] = c;
  }
  return table;
}

constexpr auto kCrcTable = makeCrcTable();

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32cCpu(std::uint32_t crc,
                                                          const std::uint8_t* data,
                                                          std::size_t size) {
  std::uint64_t c = ~crc;
  while (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    c = _mm_crc32_u64(c, word);
    data += 8;
    size -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  if (size >= 4) {
    std::uint32_t word;
    std::memcpy(&word, data, 4);
    c32 = _mm_crc32_u32(c32, word);
    data += 4;
    size -= 4;
  }
  while (size > 0) {
    c32 = _mm_crc32_u8(c32, *data);
    ++data;
    --size;
  }
  return ~c32;
}

bool haveCpuCrc() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return have;
}
#else
bool haveCpuCrc() { return false; }
#endif

}  // namespace

std::uint32_t crc32cPortable(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = ~crc;
  for (std::size_t k = 0; k < size; ++k) {
    c = kCrcTable[(c ^ data[k]) & 0xFFU] ^ (c >> 8);
  }
  return ~c;
}

std::uint32_t crc32cExtend(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
#if defined(__x86_64__)
  if (haveCpuCrc()) {
    return crc32cCpu(crc, data, size);
  }
#endif
  return crc32cPortable(crc, data, size);
}

bool crc32cUsesCpuInstruction() { return haveCpuCrc(); }

}  // namespace core::wal::internal
