// File descriptors in tests: the project's descriptor owner, and a count of
// the process's open descriptors to show that code under test leaves none
// behind.
//
// Thread safety: the count reads /proc/self/fd, so it is exact only while no
// other thread opens or closes descriptors.
#pragma once

#include "core/common/internal/open_descriptors.h"
#include "core/common/internal/unique_fd.h"

namespace testsupport {

// The project's descriptor owner, its pipes and its count of open
// descriptors (the one used to count them not included; throws
// std::system_error when /proc is not readable), under the names the tests
// know them by.
using core::makePipe;
using core::openDescriptorCount;
using core::UniqueFd;

}  // namespace testsupport
