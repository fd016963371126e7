/*
 * Turns the runner's events into text on a stream that the formatter refers to but does not own,
 * so the stream must outlive it. suiteStarted and suiteEnded switch a flag that failureOccurred
 * reads to choose its indent, while testEnded takes its indent from the result itself. One table
 * supplies both the words and the colours of the status lines.
 */
#include "faithfulness/runner/console_formatter.h"

#include <array>
#include <ostream>

#include "faithfulness/runner/report_output.h"

namespace faithfulness {
namespace {

// ANSI select-graphic-rendition sequences.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBright = "\x1b[1m";
constexpr std::string_view kBlue = "\x1b[34m";

struct StatusStyle {
  std::string_view text;
  std::string_view colour;
};

// Indexed by the numeric value of TestStatus, so the rows must keep the order ok, failed, skipped,
// and a new status needs a row here.
constexpr std::array<StatusStyle, 3> kStatusStyles{{
    {"OK", "\x1b[32m"},       // green
    {"FAILED", "\x1b[31m"},   // red
    {"SKIPPED", "\x1b[33m"},  // yellow
}};

const StatusStyle& styleOf(TestStatus status) {
  // at() checks the index, so a status without a row throws std::out_of_range instead of reading
  // past the table.
  return kStatusStyles.at(static_cast<std::size_t>(status));
}

}  // namespace

std::string_view statusText(TestStatus status) { return styleOf(status).text; }

ConsoleOutputFormatter::ConsoleOutputFormatter(OutputLevel level, bool colourOutput,
                                               std::ostream& out)
    : level_(level), colourOutput_(colourOutput), out_(out) {}

void ConsoleOutputFormatter::suiteStarted(std::string_view suiteName) {
  if (colourOutput_) {
    // The reset before the name confines bright blue to the tag.
    out_ << kBright << kBlue << "\n[Suite] " << kReset << suiteName << kReset << '\n';
  } else {
    out_ << "\n[Suite] " << suiteName << '\n';
  }
  out_.flush();
  inSuite_ = true;
}

void ConsoleOutputFormatter::testStarted(std::string_view /*testName*/) { inTest_ = true; }

void ConsoleOutputFormatter::failureOccurred(const std::vector<std::string>& pendingLines,
                                             const std::string& stackTrace) {
  if (!stackTrace.empty()) {
    out_ << stackTrace << '\n';
  }
  const std::string_view indent = inSuite_ ? "    " : "";
  for (const std::string& line : pendingLines) {
    out_ << indent << line << '\n';
    out_.flush();
  }
}

void ConsoleOutputFormatter::testEnded(const TestResult& result) {
  inTest_ = false;
  // printNone meets neither condition, so it drops the status line even of a failed test.
  const bool print = level_ == OutputLevel::printAll ||
                     (level_ == OutputLevel::printFailures && result.status == TestStatus::failed);
  if (!print) {
    return;
  }
  // Decided by the result, not by inSuite_: a result with an empty suite name starts at the margin
  // even while a suite is open.
  const std::string_view prefix = result.suiteName.empty() ? "" : "  ";
  if (colourOutput_) {
    out_ << kBright << styleOf(result.status).colour << prefix << '[' << statusText(result.status)
         << "] " << kReset << result.testName << kReset << '\n';
  } else {
    out_ << prefix << '[' << statusText(result.status) << "] " << result.testName << '\n';
  }
  out_.flush();
}

void ConsoleOutputFormatter::suiteEnded() { inSuite_ = false; }

std::unique_ptr<ConsoleOutputFormatter> newConsoleOutputFormatter(OutputLevel level,
                                                                  bool colourOutput) {
  return newConsoleOutputFormatter(level, colourOutput, reportStream());
}

std::unique_ptr<ConsoleOutputFormatter> newConsoleOutputFormatter(OutputLevel level,
                                                                  bool colourOutput,
                                                                  std::ostream& out) {
  return std::make_unique<ConsoleOutputFormatter>(level, colourOutput, out);
}

}  // namespace faithfulness
