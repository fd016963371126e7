// File descriptors in tests: the project's descriptor owner, and a count of
// the process's open descriptors to show that code under test leaves none
// behind.
//
// Thread safety: the count reads /proc/self/fd, so it is exact only while no
// other thread opens or closes descriptors.
#pragma once

#include <cstddef>

#include "core/common/internal/unique_fd.h"

namespace testsupport {

// The project's descriptor owner and its pipes, under the names the tests
// know them by.
using core::makePipe;
using core::UniqueFd;

// The number of descriptors open in this process (the one used to count
// them not included). Throws std::system_error when /proc is not readable.
std::size_t openDescriptorCount();

}  // namespace testsupport
