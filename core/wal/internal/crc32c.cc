/*
 * Computes CRC-32C in two ways that must give equal values: with the SSE4.2 instruction, or with a
 * table built at compile time. The public functions ask haveCpuCrc on each call and fall back to
 * the table. Each form inverts the checksum on entry and again on return, which lets a result be
 * passed back in to continue over further bytes.
 */
#include "core/wal/internal/crc32c.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace core::wal::internal {

namespace {

constexpr std::uint32_t kCastagnoliReversed = 0x82F63B78U;

// Entry n is what byte n leaves after eight one-bit steps, low bit first. For n = 128, seven
// shifts bring the set bit down to 1, and the eighth step yields the polynomial itself.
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
  // Undoes the inversion at the end of an earlier call; a crc of 0 starts from 32 one bits.
  std::uint64_t c = ~crc;
  while (size >= 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, since data may have any alignment.
    std::memcpy(&word, data, 8);
    c = _mm_crc32_u64(c, word);
    data += 8;
    size -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  // Fewer than 8 bytes are left, so one 4-byte step and at most three single bytes finish the
  // buffer.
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

// Each lane's words through the instruction in turn, while every lane has
// a whole word left; the rest of each lane on its own.
__attribute__((target("sse4.2"))) void crc32cCpuSideBySide(const std::uint8_t* const* data,
                                                           const std::size_t* size,
                                                           std::size_t count, std::uint32_t* out) {
  // Reads size[0], so count must be at least 1; it must not exceed kCrc32cLanes, the length of c.
  std::size_t common = size[0];
  for (std::size_t k = 1; k < count; ++k) {
    common = std::min(common, size[k]);
  }
  // Rounded down to whole words: sizes 84, 3, 200 and 17 have 3 bytes in common, which becomes 0,
  // and the tail loop then does all the work.
  common -= common % 8;
  std::array<std::uint64_t, kCrc32cLanes> c{};
  // The same start as inverting a crc of 0: the low 32 bits set, the high ones clear.
  c.fill(~std::uint64_t{0} >> 32);
  for (std::size_t at = 0; at < common; at += 8) {
    for (std::size_t k = 0; k < count; ++k) {
      std::uint64_t word;
      std::memcpy(&word, data[k] + at, 8);
      c[k] = _mm_crc32_u64(c[k], word);
    }
  }
  // The tails here rather than through crc32cCpu: a call per lane would
  // put them one after another.
  for (std::size_t k = 0; k < count; ++k) {
    const auto* p = data[k] + common;
    auto n = size[k] - common;
    auto lane = c[k];
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      lane = _mm_crc32_u64(lane, word);
    }
    auto lane32 = static_cast<std::uint32_t>(lane);
    if (n >= 4) {
      std::uint32_t word;
      std::memcpy(&word, p, 4);
      lane32 = _mm_crc32_u32(lane32, word);
      p += 4;
      n -= 4;
    }
    for (; n > 0; ++p, --n) {
      lane32 = _mm_crc32_u8(lane32, *p);
    }
    out[k] = ~lane32;
  }
}

bool haveCpuCrc() {
  // A function-local static is initialised once even when threads race here, so later calls only
  // read the answer.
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
    // The low byte of c, mixed with the next data byte, selects the entry that stands for eight
    // one-bit steps; the other 24 bits move down.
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

void crc32cSideBySide(const std::uint8_t* const* data, const std::size_t* size, std::size_t count,
                      std::uint32_t* out) {
#if defined(__x86_64__)
  // A count of 0 goes to the loop below, which then does nothing, because the side-by-side form
  // reads the first size unconditionally.
  if (haveCpuCrc() && count > 0) {
    crc32cCpuSideBySide(data, size, count, out);
    return;
  }
#endif
  for (std::size_t k = 0; k < count; ++k) {
    out[k] = crc32cPortable(0, data[k], size[k]);
  }
}

bool crc32cUsesCpuInstruction() { return haveCpuCrc(); }

}  // namespace core::wal::internal
