// Each kind of error that escapes a command, as both programs report it.
#include "tools/tla_explore/escaped_error.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/trace.h"

namespace explore {
namespace {

// Runs a table of exceptions through the function and compares both the returned status and the
// complete text, so a changed word or a missing newline fails too.
TEST(EscapedErrorTest, EachErrorIsSaidUnderTheProgramsNameWithTheStatusThatStandsForIt) {
  const struct {
    std::exception_ptr error;
    // Written as plain numbers, so that a changed exit status constant is noticed here.
    int status;
    std::string message;
  } cases[] = {
      {std::make_exception_ptr(UsageError("--seeds needs a value")), 2,
       "prog: --seeds needs a value\nTry 'prog --help'.\n"},
      {std::make_exception_ptr(TraceError("f.trace: line 2: unknown line 'x'")), 2,
       "prog: f.trace: line 2: unknown line 'x'\n"},
      {std::make_exception_ptr(std::bad_alloc()), 3,
       "prog: out of memory (a limit such as ulimit -v is below what the run needs; "
       "--max-memory keeps the search within a budget)\n"},
      {std::make_exception_ptr(std::logic_error("raft offered a step that does not apply: heal")),
       4, "prog: internal error: raft offered a step that does not apply: heal\n"},
      {std::make_exception_ptr(42), 4, "prog: internal error: an exception of no standard type\n"},
  };
  for (const auto& [error, status, message] : cases) {
    // A fresh stream for each case keeps the messages apart.
    std::ostringstream err;
    // The hint appears only in the first expected message, since the others are not usage errors.
    // The message also labels a failing case.
    EXPECT_EQ(reportEscapedError("prog", "Try 'prog --help'.\n", error, err), status) << message;
    EXPECT_EQ(err.str(), message);
  }
}

}  // namespace
}  // namespace explore
