// The error of a failed system call, for the project's own code, tools and
// tests: a std::system_error that carries errno and names the call.
//
// Thread safety: errno is per thread, so any thread may throw its own.
#pragma once

#include <cerrno>
#include <system_error>

namespace core {

// Throws std::system_error with the current errno and `what` (the call that
// failed, e.g. "waitpid") as its text.
[[noreturn]] inline void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace core
