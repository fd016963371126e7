// The JUnit XML report as CI reads it: the fixture program run as a process
// with TLA_FAITHFULNESS_JUNIT_XML set, the file it leaves validated against
// the common JUnit schema with xmllint (Debian: libxml2-utils), and its
// console report compared with the one of the same run without the setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "faithfulness/runner/junit_formatter.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_directory.h"

// Named, so that the helpers stay apart from other tests of a unity build.
namespace junit_report_test {
namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::runProcess;

constexpr const char* kXmllint = "/usr/bin/xmllint";

// A directory of its own under $TMPDIR (or /tmp), removed with everything in it.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

ProcessResult runFixture(const std::string& fixture, std::vector<std::string> environment,
                         std::vector<std::string> filters = {}) {
  environment.push_back("REPORT_FIXTURE=" + fixture);
  ProcessOptions options;
  options.environment = std::move(environment);
  options.args = std::move(filters);
  return runProcess(REPORT_FIXTURE_PATH, options);
}

// xmllint's verdict on the file; empty when it is valid.
std::string schemaProblems(const std::filesystem::path& report) {
  ProcessOptions options;
  options.args = {"--noout", "--schema", JUNIT_SCHEMA_PATH, report.string()};
  const ProcessResult run = runProcess(kXmllint, options);
  return run.exitStatus == 0 ? "" : run.err + run.out;
}

struct Case {
  std::string name;
  std::string fixture;
  std::vector<std::string> environment;
  std::vector<std::string> filters;
  int exitStatus;
  std::vector<std::string> inReport;  // each must appear, as written
  std::size_t testcases;
  std::size_t failureElements;
};

TEST(JunitReportTest, EveryKindOfRunLeavesAValidReportAndTheSameConsoleReport) {
  ASSERT_EQ(::access(kXmllint, X_OK), 0)
      << "this test validates with xmllint (Debian: apt-get install libxml2-utils)";
  const std::vector<Case> cases = {
      {"passing",
       "passing",
       {},
       {},
       0,
       {R"(<testsuites name="tla_faithfulness" tests="3" failures="0" errors="0")",
        R"(<testsuite name="Alpha" tests="2" failures="0" errors="0" skipped="0")",
        R"(<testcase name="first" classname="Alpha")", R"(<testsuite name="Beta" tests="1")"},
       3,
       0},
      {"failing",
       "failing",
       {},
       {},
       1,
       {R"(tests="9" failures="8" errors="0")",
        // each failure report is its own element, its first line the message
        R"(<failure message="faithfulness/runner/report_fixture.cc(42, 9): Check failed: pass &lt; 0">)",
        "Check failed: state == dtsAborted\nstate was dtsActive\ndtsAborted was dtsAborted\n",
        R"(<failure message="after step 3">after step 3)",
        "Unhandled exception: key not found: n9 [KeyError]\n</failure>",
        R"(<testcase name="still runs" classname="Failures" time=")"},
       9,
       50 + 7 + 1},
      {"filtered",
       "passing",
       {},
       {"Beta::*"},
       0,
       // the header of a suite whose tests were all passed over stays, as on the console
       {R"(<testsuite name="Alpha" tests="0")", R"(<testsuite name="Beta" tests="1")"},
       1,
       0},
      {"aborted",
       "failing",
       {"TLA_FAITHFULNESS_ABORT_ON_ERROR="},
       {},
       1,
       {R"(tests="1" failures="1")", R"(<testcase name="loop" classname="Failures")",
        "pass was 0\n</failure>"},
       1,
       1},
      {"fatal",
       "broken",
       {},
       {},
       1,
       {R"(<testsuite name="Broken" tests="1" failures="0" errors="1")",
        "<system-err>Error: unhandled exception: runner broke [std::runtime_error]</system-err>"},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::TempDirectory scratch("junit_report_test");
    const std::filesystem::path report = std::filesystem::path(scratch.path()) / "report.xml";
    std::vector<std::string> withReport = c.environment;
    withReport.push_back("TLA_FAITHFULNESS_JUNIT_XML=" + report.string());

    const ProcessResult plain = runFixture(c.fixture, c.environment, c.filters);
    const ProcessResult run = runFixture(c.fixture, withReport, c.filters);
    EXPECT_EQ(run.out, plain.out);
    EXPECT_EQ(run.err, plain.err);
    EXPECT_EQ(run.exitStatus, c.exitStatus);

    const std::string xml = fileText(report);
    EXPECT_EQ(schemaProblems(report), "") << xml;
    for (const std::string& part : c.inReport) {
      EXPECT_NE(xml.find(part), std::string::npos) << part << "\nin\n" << xml;
    }
    EXPECT_EQ(occurrences(xml, "<testcase "), c.testcases) << xml;
    EXPECT_EQ(occurrences(xml, "<failure "), c.failureElements) << xml;
  }
}

TEST(JunitReportTest, AReportThatCannotBeWrittenFailsTheRun) {
  const testsupport::TempDirectory scratch("junit_report_test");
  const std::vector<std::string> paths = {
      (std::filesystem::path(scratch.path()) / "missing" / "report.xml").string(), scratch.path(),
      "/dev/full", ""};
  for (const std::string& path : paths) {
    const ProcessResult run = runFixture("passing", {"TLA_FAITHFULNESS_JUNIT_XML=" + path});
    EXPECT_EQ(run.exitStatus, 1) << path;
    EXPECT_TRUE(
        run.err.starts_with("Error: the JUnit XML report could not be written: " + path + ": "))
        << run.err;
    EXPECT_EQ(run.out,
              "\n[Suite] Alpha\n  [OK] first\n  [OK] second\n\n[Suite] Beta\n  [OK] third\n");
  }
}

TEST(JunitReportTest, TextThatXmlCannotHoldIsReplaced) {
  struct Escape {
    std::string text;
    std::string escaped;
  };
  const std::vector<Escape> escapes = {
      {R"(a<b & "c" > 'd')", "a&lt;b &amp; &quot;c&quot; &gt; &apos;d&apos;"},
      {"tab\tline\ncr\r", "tab\tline\ncr&#13;"},
      {"esc\x1b[0m nul" + std::string(1, '\0'), "esc\uFFFD[0m nul\uFFFD"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82"},
      {"cut \xC3", "cut \uFFFD"},              // a sequence cut short
      {"over \xC0\xAF", "over \uFFFD\uFFFD"},  // an overlong '/'
      {"surrogate \xED\xA0\x80", "surrogate \uFFFD\uFFFD\uFFFD"},
      {"beyond \xF4\x90\x80\x80", "beyond \uFFFD\uFFFD\uFFFD\uFFFD"},
      {"not a character \xEF\xBF\xBF", "not a character \uFFFD\uFFFD\uFFFD"},
  };
  for (const Escape& e : escapes) {
    EXPECT_EQ(faithfulness::xmlEscaped(e.text), e.escaped) << e.text;
  }
}

}  // namespace
}  // namespace junit_report_test
