// A JUnit XML report of a run, for CI systems that show test results.
//
// The formatter collects the events of the run beside the console report
// and never prints anything itself: the console report is the same with
// and without it. At the end of the run (also when abort on error ends it,
// or an error outside every test makes it fatal) the runner writes the
// document to the file that TLA_FAITHFULNESS_JUNIT_XML names.
//
// The document has the common JUnit layout:
//   <testsuites tests= failures= errors= time=>
//     <testsuite name= tests= failures= errors= skipped= time= timestamp=>
//       <testcase name= classname=SUITE time=>
//         <failure message=FIRST LINE>EVERY LINE OF THE FAILURE REPORT</failure>
//       </testcase>
//       <system-err>the error that ended the run</system-err>
//     </testsuite>
//   </testsuites>
// One testsuite per suite that started (also one whose tests the filters
// all passed over), one testcase per test that ran, one failure element per
// failure report of that test, in order. A test that abort on error stopped
// is a testcase with its one failure. An error outside every test is the
// system-err of the suite it escaped from, counted among that suite's
// errors. Times are in seconds from the steady clock. Text that XML cannot
// hold (control characters, bytes that are not UTF-8) becomes U+FFFD.
//
// Thread safety: one formatter belongs to one runner thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faithfulness/runner/formatter.h"

namespace faithfulness {
namespace junit {

// What the formatter records of one test that ran and of one suite.
struct Case {
  std::string name;
  std::vector<std::string> failures;  // each failure report's lines, joined
  bool failed = false;
  std::chrono::steady_clock::duration time{};
};

struct Suite {
  std::string name;
  std::string timestamp;  // local time at its start, ISO 8601 without a zone
  std::vector<Case> cases;
  std::optional<std::string> fatalError;
  std::chrono::steady_clock::duration time{};
  bool ended = false;
};

}  // namespace junit

class JunitXmlFormatter final : public OutputFormatter {
 public:
  JunitXmlFormatter();

  void suiteStarted(std::string_view suiteName) override;
  void testStarted(std::string_view testName) override;
  void failureOccurred(const std::vector<std::string>& pendingLines,
                       const std::string& stackTrace) override;
  void testEnded(const TestResult& result) override;
  void suiteEnded() override;

  // Records the error that ended the run outside every test.
  void fatalError(std::string_view text);

  // The document for everything recorded so far. A test still running (the
  // one that abort on error stopped) is closed as failed.
  [[nodiscard]] std::string document() const;

 private:
  using Clock = std::chrono::steady_clock;

  using Case = junit::Case;
  using Suite = junit::Suite;

  static Suite newSuite(std::string_view name);

  Clock::time_point runStart_;
  Clock::time_point suiteStart_{};
  Clock::time_point testStart_{};
  std::vector<Suite> suites_;
  std::optional<Case> running_;
};

// The text with XML's five special characters escaped and every character
// that XML 1.0 cannot hold (control characters other than tab, line feed
// and carriage return; malformed UTF-8) replaced by U+FFFD.
[[nodiscard]] std::string xmlEscaped(std::string_view text);

// Writes text to path, replacing the file, and syncs it. Returns an empty
// string on success, else why it failed ("PATH: REASON").
[[nodiscard]] std::string writeReportFile(const std::string& path, std::string_view text);

}  // namespace faithfulness
