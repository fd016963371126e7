// What tla_explore and its test-only twin tla_explore_planted do with an
// error that escapes a command: say what it was on standard error, under
// the program's name, and exit with the status that stands for it (cli.h),
// so that both programs tell a caller the same thing.
#pragma once

#include <exception>
#include <ostream>
#include <string_view>

namespace explore {

// Writes what error says to err and returns its exit status: kExitUsage for
// a UsageError (its message followed by usageHint), a TraceError or a
// ResourceError,
// kExitOutOfMemory for std::bad_alloc, kExitInternal for anything else.
// Builds no string on the way, so an exhausted heap still gets its message.
int reportEscapedError(std::string_view program, std::string_view usageHint,
                       const std::exception_ptr& error, std::ostream& err);

}  // namespace explore
