// File descriptors in tests: pipes held by the project's descriptor owner,
// and a count of the process's open descriptors to show that code under
// test leaves none behind.
//
// Thread safety: the count reads /proc/self/fd, so it is exact only while no
// other thread opens or closes descriptors.
#pragma once

#include <cstddef>

#include "core/common/internal/unique_fd.h"

namespace testsupport {

// The project's descriptor owner, under the name the tests know it by.
using core::UniqueFd;

// A pipe whose two ends close on exec: the read end goes to readEnd, the
// write end to writeEnd. Throws std::system_error when it cannot be made.
void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd);

// The number of descriptors open in this process (the one used to count
// them not included). Throws std::system_error when /proc is not readable.
std::size_t openDescriptorCount();

}  // namespace testsupport
