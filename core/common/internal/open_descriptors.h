// What the process holds open, read from /proc/self/fd: to show that code
// leaves no descriptor behind, compare a count taken before it ran with one
// taken after.
//
// openDescriptorCount counts every descriptor, for callers in which nothing
// else opens or closes one meanwhile (a test). openSocketCount counts sockets
// only, for callers whose other threads open and close files while the code
// under watch runs (reading /proc, say): those files must neither pass for a
// leak nor hide one. Internal to the project (not installed).
//
// Thread safety: any thread may call either; a count is exact only while no
// other thread opens or closes descriptors of the kind it counts.
#pragma once

#include <cstddef>

namespace core {

// The number of descriptors open in this process, the one used to count
// them not included. Throws std::system_error when /proc/self/fd cannot be
// read.
std::size_t openDescriptorCount();

// The number of sockets open in this process. Throws std::system_error when
// /proc/self/fd cannot be read.
std::size_t openSocketCount();

}  // namespace core
