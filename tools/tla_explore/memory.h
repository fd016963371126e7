// How much memory the process holds, and how much the explorer may use.
//
// Thread safety: plain functions; safe from any thread.
#pragma once

#include <cstdint>

namespace explore {

// Bytes of the process resident in memory now; 0 where that cannot be read.
std::uint64_t residentBytes();

// The default memory budget: half of the machine's physical memory, at
// most 8 GiB, so that a run on a shared machine leaves room for others.
std::uint64_t defaultMemoryBudget();

}  // namespace explore
