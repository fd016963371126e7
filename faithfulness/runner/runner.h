// The check runner: suites, tests, checks and the program result.
//
// A run is a sequence of suites, each a sequence of tests. A test runs unless
// the command-line filters pass it over (filters.h); a failed check marks it
// FAILED and the body goes on; an error that escapes the body fails the test
// and the run goes on with the next test. The program result is 0 until a
// test ends FAILED, then 1 for good.
//
// Thread safety: the runner's state (formatters, pending lines, filters, the
// abort flag and the program result) is kept per thread and created on first
// use, so runs on different threads do not see each other. The command line
// is process-wide and is set once, before any run starts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace faithfulness {

// Where a check stands in the source: a path relative to the project root,
// a line and a column, both counted from 1.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;
};

// Records the command-line arguments after the program name; every one is a
// test filter. Call once, before the first suite.
void setCommandLine(int argc, const char* const* argv);

// Reads the abort-on-error setting into this thread's runner state.
void startUp();

// Runs a suite: prints its header, runs the tests of its body, and delivers
// the suite's end even when an error escapes the body (it then goes on).
void runSuite(std::string_view name, const std::function<void()>& body);

// Runs one test of the current suite, unless the filters pass it over.
void runTest(std::string_view name, const std::function<void()>& body);

// Adds a line to those printed with the next failure report of this test.
void checkpoint(std::string line);

// Marks the current test FAILED and reports the pending lines; with abort on
// error set, the process then ends with status 1.
void fail(const std::string& stackTrace = "");

// 0 while every test that ended has passed, 1 after any has failed.
[[nodiscard]] int programResult();

// The process entry: records the command line, starts up, runs the suites in
// order and returns the exit status. An error that escapes every test is
// fatal: it is written to standard error as
// "Error: unhandled exception: MESSAGE [TYPE]" and the status is 1. When
// TLA_FAITHFULNESS_JUNIT_XML names a file, the JUnit XML report of the run
// (junit_formatter.h) is written there as the run ends, also when abort on
// error or a fatal error ends it; a file that cannot be written is said on
// standard error and makes the status 1.
int runProgram(int argc, const char* const* argv, const std::vector<void (*)()>& suites);

namespace detail {

// Reports a failed check: its location and expression text, then one line
// per reported operand. comparisonOp is the operator of a failed comparison
// (values then hold its two sides), empty otherwise (values then hold the
// truth value of a single captured value, or nothing).
void reportFailedCheck(const SourceLocation& where, std::string_view expression,
                       std::string_view comparisonOp, const std::vector<std::string>& values);

}  // namespace detail
}  // namespace faithfulness
