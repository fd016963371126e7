// tla_faithfulness run as a user runs it: a process with a clean environment,
// standard output on a pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/subprocess.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::runProcess;

// The expected output is compared byte for byte, so renaming a suite or test in the suite sources
// means changing these constants too. Each suite header starts with an empty line.
const std::string kRaftBlock =
    "\n[Suite] Raft TLA+ Faithfulness\n"
    "  [OK] ElectionSafety: at most one leader per term\n"
    "  [OK] LogMatching: matching index+term implies matching prefix\n"
    "  [OK] CommittedIndexValid: commitIndex never exceeds log length\n";
// The header is kept apart from the status lines because a filtered run still prints the headers
// of suites in which no test is selected.
const std::string kMvccHeader = "\n[Suite] MVCC TLA+ Faithfulness\n";
const std::string kMvccLines =
    "  [OK] WriteWriteConflict: Engine MVCC allows multiple committed versions (documented gap)\n"
    "  [OK] NoDirtyReads: uncommitted data is never read\n"
    "  [OK] CommittedMustStart: committed txn has valid start timestamp\n";
const std::string kTwoPcHeader = "\n[Suite] 2PC TLA+ Faithfulness\n";
const std::string kTwoPcLines =
    "  [OK] Atomicity: all participants commit or all abort\n"
    "  [OK] Atomicity with abort: coordinator can abort before commit\n"
    "  [OK] CoordinatorConsistency: decision is immutable after commit\n";

// TLA_FAITHFULNESS_PATH is a macro supplied by the build that names the binary to start.
ProcessResult runProgram(const ProcessOptions& options = {}) {
  return runProcess(TLA_FAITHFULNESS_PATH, options);
}

// Fixes the suite order as well as the text, and requires standard error to stay empty on success.
TEST(TlaFaithfulnessTest, FullRunPrintsNineOkLinesAndExitsZero) {
  const ProcessResult run = runProgram();
  EXPECT_EQ(run.out, kRaftBlock + kMvccHeader + kMvccLines + kTwoPcHeader + kTwoPcLines);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

// Output goes to a pipe, where colour is off by default, so the sequences can only come from the
// variable. Only the beginning is compared: one suite header and one status line cover both
// styles.
TEST(TlaFaithfulnessTest, ColourAlwaysPutsSgrSequencesIntoThePipe) {
  ProcessOptions options;
  options.environment = {"TLA_FAITHFULNESS_COLOR=always"};
  const ProcessResult run = runProgram(options);
  EXPECT_TRUE(run.out.starts_with(
      "\x1b[1m\x1b[34m\n[Suite] \x1b[0mRaft TLA+ Faithfulness\x1b[0m\n"
      "\x1b[1m\x1b[32m  [OK] \x1b[0mElectionSafety: at most one leader per term\x1b[0m\n"));
  EXPECT_EQ(run.exitStatus, 0);
}

// With "::" in the filter, the part before it selects the suite and the part after it the test.
TEST(TlaFaithfulnessTest, SuiteFilterRunsOnlyThatSuiteAndKeepsEveryHeader) {
  ProcessOptions options;
  options.args = {"Raft TLA+ Faithfulness::*"};
  const ProcessResult run = runProgram(options);
  EXPECT_EQ(run.out, kRaftBlock + kMvccHeader + kTwoPcHeader);
  EXPECT_EQ(run.exitStatus, 0);
}

// A filter without "::" is matched against test names alone. "Atomicity*" therefore finds two
// tests in the 2PC suite, while "Raft*" finds none, although a suite name starts that way. The
// single colon inside a test name doesn't split the filter, so a full name works as an exact
// match.
TEST(TlaFaithfulnessTest, TestNameFiltersSelectAcrossSuites) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string atomicity =
      "  [OK] Atomicity: all participants commit or all abort\n"
      "  [OK] Atomicity with abort: coordinator can abort before commit\n";
  const std::string allHeaders = "\n[Suite] Raft TLA+ Faithfulness\n" + kMvccHeader + kTwoPcHeader;
  const std::vector<Case> cases = {
      {{"Atomicity*"},
       "\n[Suite] Raft TLA+ Faithfulness\n" + kMvccHeader + kTwoPcHeader + atomicity},
      {{"*::Atomicity*"}, allHeaders + atomicity},
      {{"Raft*"}, allHeaders},
      {{"NoDirtyReads: uncommitted data is never read"},
       "\n[Suite] Raft TLA+ Faithfulness\n" + kMvccHeader +
           "  [OK] NoDirtyReads: uncommitted data is never read\n" + kTwoPcHeader},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.args = c.args;
    const ProcessResult run = runProgram(options);
    EXPECT_EQ(run.out, c.out) << c.args.front();
    EXPECT_EQ(run.exitStatus, 0) << c.args.front();
    // Selecting nothing still exits with 0, but standard error then names the filters, so that a
    // mistyped filter is noticed.
    const std::string noneSelected =
        c.args.front() == "Raft*" ? "No test matches the filters: \"Raft*\"\n" : "";
    EXPECT_EQ(run.err, noneSelected) << c.args.front();
  }
}

// A report that cannot be written must not pass for a successful run: the
// reason goes to standard error and the status is 1, also when the checks
// held or the run ended for another reason.
TEST(TlaFaithfulnessTest, LostReportIsAnErrorWithItsReason) {
  struct Case {
    const char* name;
    ProcessOptions options;
    std::string err;
  };
  // With descriptor 1 closed, a write fails with EBADF, whose message is "Bad file descriptor".
  ProcessOptions closed;
  closed.stdoutClosed = true;
  // On Linux, writing to /dev/full fails with ENOSPC, which stands in for a full disk without
  // filling one.
  ProcessOptions full;
  full.stdoutFile = "/dev/full";
  // Copies the options set so far, so this case differs from the full device only in its filter.
  ProcessOptions fullAndNothingSelected = full;
  fullAndNothingSelected.args = {"Raft*"};
  // An invalid output level raises the error before any header is printed, which gives a run that
  // has a failing output but no lost text.
  ProcessOptions fullAndBadLevel = full;
  fullAndBadLevel.environment = {"TLA_FAITHFULNESS_OUTPUT_LEVEL=bad"};
  const std::string lost = "Error: the report could not be written to standard output: ";
  const std::vector<Case> cases = {
      {"standard output closed", closed, lost + "Bad file descriptor\n"},
      {"a full device", full, lost + "No space left on device\n"},
      // The suite headers are the report too.
      {"nothing selected", fullAndNothingSelected, lost + "No space left on device\n"},
      // Nothing was written before the fatal error, so nothing was lost.
      {"fatal before any output", fullAndBadLevel,
       "Error: unhandled exception: Invalid enum value: bad [ValueError]\n"},
  };
  // Standard error is compared whole, so a case also fails if a second message appears beside the
  // expected one.
  for (const Case& c : cases) {
    const ProcessResult run = runProgram(c.options);
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.exitStatus, 1) << c.name;
  }
}

}  // namespace
