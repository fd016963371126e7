// The runner's report as a user sees it: the fixture program run as a
// process with a clean environment, its standard output on a pipe (or a
// terminal where a case says so), compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/subprocess.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::runProcess;

// Must stay above the reports below: constants in one file are initialized in order of definition,
// and both loopFailures and kFailingReport read this one. The four leading blanks are the
// indentation of a failure line.
const std::string kWhere = "    faithfulness/runner/report_fixture.cc";

ProcessResult runFixture(const std::string& fixture, std::vector<std::string> environment = {},
                         bool terminal = false) {
  environment.push_back("REPORT_FIXTURE=" + fixture);
  ProcessOptions options;
  options.environment = std::move(environment);
  options.stdoutIsTerminal = terminal;
  return runProcess(REPORT_FIXTURE_PATH, options);
}

// Builds two lines for each pass, from "pass was 0" to "pass was 49". The literal 0 on the right
// of the comparison gets no line.
std::string loopFailures() {
  std::string text;
  for (int pass = 0; pass < 50; ++pass) {
    text += kWhere + "(42, 9): Check failed: pass < 0\n";
    text += "    pass was " + std::to_string(pass) + "\n";
  }
  return text;
}

const std::string kPassingReport =
    "\n[Suite] Alpha\n"
    "  [OK] first\n"
    "  [OK] second\n"
    "\n[Suite] Beta\n"
    "  [OK] third\n";

// The pairs in parentheses are line and column of each CHECK in report_fixture.cc, so (47, 7) is
// the one on committed. They have to follow any edit that shifts lines there. A foreign exception
// carries no message, which leaves two blanks before its bracketed type.
const std::string kFailingReport = "\n[Suite] Failures\n" + loopFailures() + "  [FAILED] loop\n" +
                                   kWhere +
                                   "(47, 7): Check failed: committed\n"
                                   "  [FAILED] bare boolean\n" +
                                   kWhere +
                                   "(51, 7): Check failed: state == dtsAborted\n"
                                   "    state was dtsActive\n"
                                   "    dtsAborted was dtsAborted\n"
                                   "  [FAILED] enumeration\n" +
                                   kWhere +
                                   "(56, 7): Check failed: !aborted\n"
                                   "    aborted was true\n" +
                                   kWhere +
                                   "(57, 7): Check failed: leaders.size() <= 1\n"
                                   "    leaders.size() was 2\n"
                                   "  [FAILED] negation and literal\n" +
                                   kWhere +
                                   "(62, 7): Check failed: !found || count == 0\n"
                                   "  [FAILED] logical\n"
                                   "    after step 3\n" +
                                   kWhere +
                                   "(66, 7): Check failed: false\n"
                                   "  [FAILED] checkpoint\n"
                                   "    Unhandled exception: key not found: n9 [KeyError]\n"
                                   "  [FAILED] key error\n"
                                   "    Unhandled exception:  [<foreign exception>]\n"
                                   "  [FAILED] foreign\n"
                                   "  [OK] still runs\n";

TEST(ReportTest, PassingRunPrintsHeadersAndOkLinesAndExitsZero) {
  const ProcessResult run = runFixture("passing");
  EXPECT_EQ(run.out, kPassingReport);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

// Status 1 comes from the failed tests alone; standard error stays empty because the run itself
// completed.
TEST(ReportTest, FailuresAreReportedWithOperandsAndTheRunGoesOn) {
  const ProcessResult run = runFixture("failing");
  EXPECT_EQ(run.out, kFailingReport);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 1);
}

// What was printed before the error stays on standard output, while the error goes to standard
// error. The header of the suite "Never" must not appear.
TEST(ReportTest, ErrorOutsideEveryTestIsFatal) {
  const ProcessResult run = runFixture("broken");
  EXPECT_EQ(run.out, "\n[Suite] Broken\n  [OK] passes\n");
  EXPECT_EQ(run.err, "Error: unhandled exception: runner broke [std::runtime_error]\n");
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(ReportTest, AbortOnErrorEndsTheRunAfterTheFirstFailureBlock) {
  // The variable's presence turns the setting on, whatever its value: even an empty text or "0"
  // ends the run. The exit happens inside fail(), before testEnded is delivered, which is why no
  // [FAILED] line follows the first failure.
  for (const std::string value : {"", "0", "yes"}) {
    const ProcessResult run = runFixture("failing", {"TLA_FAITHFULNESS_ABORT_ON_ERROR=" + value});
    EXPECT_EQ(run.out,
              "\n[Suite] Failures\n" + kWhere + "(42, 9): Check failed: pass < 0\n    pass was 0\n")
        << "value '" << value << "'";
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(ReportTest, LostReportIsToldAlsoWhenAbortOnErrorEndsTheRun) {
  ProcessOptions options;
  options.environment = {"REPORT_FIXTURE=failing", "TLA_FAITHFULNESS_ABORT_ON_ERROR="};
  // On Linux this device opens normally and refuses each write with "no space left", so the loss
  // shows only when the report is flushed.
  options.stdoutFile = "/dev/full";
  const ProcessResult run = runProcess(REPORT_FIXTURE_PATH, options);
  // The status would be 1 in any case because of the failed check, so the message is what proves
  // that the loss was noticed. It appears once, although the run was cut short.
  EXPECT_EQ(run.err,
            "Error: the report could not be written to standard output: No space left on "
            "device\n");
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(ReportTest, InvalidOutputLevelIsFatalBeforeAnyOutput) {
  // Level names are case-sensitive, and an empty value is an error rather than a default. The
  // level is read when the console formatter is created, before the first suite header is
  // delivered, so standard output stays empty.
  for (const std::string value : {"print_all", "PRINT_EVERYTHING", ""}) {
    const ProcessResult run = runFixture("passing", {"TLA_FAITHFULNESS_OUTPUT_LEVEL=" + value});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: unhandled exception: Invalid enum value: " + value + " [ValueError]\n");
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(ReportTest, OutputLevelChoosesTheStatusLines) {
  // Equal to the start of the full report, because the first two tests both fail. The check on the
  // last line below is what tells this level from PRINT_ALL.
  const std::string failuresOnly = "\n[Suite] Failures\n" + loopFailures() + "  [FAILED] loop\n" +
                                   kWhere +
                                   "(47, 7): Check failed: committed\n  [FAILED] bare boolean\n";
  struct Case {
    std::string level;
    std::string expectedStart;  // the report up to the third test
  };
  // Each of the first two levels is tried in two spellings. The full report is cut just before the
  // failure at (51, 7), where the third test begins. PRINT_NONE drops the status lines but keeps
  // the headers and failure details.
  const std::vector<Case> cases = {
      {"PRINT_ALL", kFailingReport.substr(0, kFailingReport.find(kWhere + "(51"))},
      {"PrintAll", kFailingReport.substr(0, kFailingReport.find(kWhere + "(51"))},
      {"PRINT_FAILURES", failuresOnly},
      {"PRINTFAILURES", failuresOnly},
      {"PRINT_NONE",
       "\n[Suite] Failures\n" + loopFailures() + kWhere + "(47, 7): Check failed: committed\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult run = runFixture("failing", {"TLA_FAITHFULNESS_OUTPUT_LEVEL=" + c.level});
    EXPECT_EQ(run.out.substr(0, c.expectedStart.size()), c.expectedStart) << c.level;
    EXPECT_EQ(run.exitStatus, 1) << c.level;
    // "still runs" passes, so its line is printed only at the level that also shows successes.
    const bool lastLinePrinted = run.out.ends_with("  [OK] still runs\n");
    EXPECT_EQ(lastLinePrinted, c.level == "PRINT_ALL" || c.level == "PrintAll") << c.level;
  }
  const ProcessResult none = runFixture("passing", {"TLA_FAITHFULNESS_OUTPUT_LEVEL=PRINT_NONE"});
  EXPECT_EQ(none.out, "\n[Suite] Alpha\n\n[Suite] Beta\n");
  EXPECT_EQ(none.exitStatus, 0);
}

TEST(ReportTest, ColourUsesBrightBlueHeadersAndStatusColours) {
  // The output goes to a pipe here, so colour has to be forced.
  const ProcessResult run = runFixture("failing", {"TLA_FAITHFULNESS_COLOR=always"});
  // The header's leading newline lies inside the coloured part. Colour is reset before the name
  // and again after it, and the failure line that follows carries no colour.
  const std::string header = "\x1b[1m\x1b[34m\n[Suite] \x1b[0mFailures\x1b[0m\n";
  EXPECT_TRUE(run.out.starts_with(header + kWhere + "(42, 9): Check failed: pass < 0\n"));
  EXPECT_NE(run.out.find("\x1b[1m\x1b[31m  [FAILED] \x1b[0mloop\x1b[0m\n"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("\x1b[1m\x1b[32m  [OK] \x1b[0mstill runs\x1b[0m\n"));
}

TEST(ReportTest, ColourFollowsTheTerminalUnlessASettingDecides) {
  struct Case {
    std::vector<std::string> environment;
    bool terminal;
    bool coloured;
  };
  // An empty NO_COLOR still turns colour off on a terminal. TLA_FAITHFULNESS_COLOR outranks it:
  // "always" colours a pipe despite NO_COLOR=1, and "auto" hands the decision back to the
  // terminal.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{}, true, true},
      {{"TLA_FAITHFULNESS_COLOR=always"}, false, true},
      {{"TLA_FAITHFULNESS_COLOR=never"}, true, false},
      {{"NO_COLOR="}, true, false},
      {{"NO_COLOR=1", "TLA_FAITHFULNESS_COLOR=always"}, false, true},
      {{"NO_COLOR=1", "TLA_FAITHFULNESS_COLOR=auto"}, true, true},
      {{"NO_COLOR=1", "TLA_FAITHFULNESS_COLOR="}, false, false},
  };
  for (const Case& c : cases) {
    const ProcessResult run = runFixture("passing", c.environment, c.terminal);
    const std::string settings =
        ::testing::PrintToString(c.environment) + (c.terminal ? " on a terminal" : " on a pipe");
    // A single escape character anywhere counts as coloured, so an uncoloured run must contain
    // none.
    EXPECT_EQ(run.out.find('\x1b') != std::string::npos, c.coloured) << settings;
    EXPECT_EQ(run.exitStatus, 0) << settings;
  }
}

TEST(ReportTest, FiltersSelectTestsAndHeadersStayPrinted) {
  ProcessOptions options;
  options.environment = {"REPORT_FIXTURE=passing"};
  // "Beta::*" selects a whole suite and "second" a test by its bare name in any suite. The
  // repeated filter must not make the test run twice. Alpha's header is printed before its tests
  // are filtered, and "first" then leaves no trace.
  options.args = {"Beta::*", "second", "second"};
  const ProcessResult run = runProcess(REPORT_FIXTURE_PATH, options);
  EXPECT_EQ(run.out, "\n[Suite] Alpha\n  [OK] second\n\n[Suite] Beta\n  [OK] third\n");
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
