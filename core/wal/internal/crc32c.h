// CRC-32C (Castagnoli), the checksum of every record and segment header.
// On x86-64 CPUs with SSE4.2 it runs on the CPU's crc32 instruction, chosen
// once at run time; elsewhere on a table, byte by byte. Both give the same
// values. Internal to core/wal.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core::wal::internal {

// The CRC-32C of data following the bytes that gave crc (0 for none).
std::uint32_t crc32cExtend(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// The CRC-32C of each of `count` buffers (at most kCrc32cLanes), from 0,
// into out. On the CPU's instruction the buffers are checksummed side by
// side: one instruction's latency is three of its issue slots, so short
// buffers (a log's small records) go about three times as fast as one after
// another.
inline constexpr std::size_t kCrc32cLanes = 4;
void crc32cSideBySide(const std::uint8_t* const* data, const std::size_t* size, std::size_t count,
                      std::uint32_t* out);

// The table-driven form, for tests that compare the two.
std::uint32_t crc32cPortable(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// True iff crc32cExtend uses the CPU's instruction on this machine.
bool crc32cUsesCpuInstruction();

}  // namespace core::wal::internal
