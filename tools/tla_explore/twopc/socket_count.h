// How many sockets the process holds open, to show that a coordinator step
// leaves none behind.
//
// Only sockets count: the explorer itself opens and closes files on other
// threads while a step runs (its memory watch reads /proc), and those must
// not pass for a leak or hide one. A socket that another thread opens and
// closes during a step still skews the count, so the caller keeps other
// threads from holding sockets across the step.
//
// Thread safety: reads /proc/self/fd; any thread may call it.
#pragma once

#include "core/common/internal/open_descriptors.h"

namespace explore::twopc {

// Throws std::system_error when /proc/self/fd cannot be read.
using core::openSocketCount;

}  // namespace explore::twopc
