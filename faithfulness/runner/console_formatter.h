// The console report: suite headers, failure blocks and status lines.
//
// Layout without colour, one line each:
//   (empty line)
//   [Suite] NAME
//       FAILURE LINE            four blanks while in a suite
//     [STATUS] TEST NAME        two blanks when the test has a suite
// With colour, headers are bright blue and status texts bright green (OK),
// red (FAILED) or yellow (SKIPPED), using ANSI SGR sequences. Headers and
// failure blocks are printed at every output level; status lines follow the
// level. Every line is flushed when it is complete.
//
// Thread safety: one formatter belongs to one runner thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "faithfulness/runner/formatter.h"

namespace faithfulness {

// Which status lines the console prints, from most to least.
enum class OutputLevel : std::uint8_t { printAll, printFailures, printNone };

class ConsoleOutputFormatter final : public OutputFormatter {
 public:
  ConsoleOutputFormatter(OutputLevel level, bool colourOutput, std::ostream& out);

  void suiteStarted(std::string_view suiteName) override;
  void testStarted(std::string_view testName) override;
  void failureOccurred(const std::vector<std::string>& pendingLines,
                       const std::string& stackTrace) override;
  void testEnded(const TestResult& result) override;
  void suiteEnded() override;

  [[nodiscard]] OutputLevel outputLevel() const { return level_; }
  [[nodiscard]] bool colourOutput() const { return colourOutput_; }
  [[nodiscard]] bool inSuite() const { return inSuite_; }
  [[nodiscard]] bool inTest() const { return inTest_; }

 private:
  OutputLevel level_;
  bool colourOutput_;
  bool inSuite_ = false;
  bool inTest_ = false;
  std::ostream& out_;
};

// A console formatter with the given level and colour flag, writing to out
// (standard output unless a caller chooses otherwise).
[[nodiscard]] std::unique_ptr<ConsoleOutputFormatter> newConsoleOutputFormatter(OutputLevel level,
                                                                                bool colourOutput);
[[nodiscard]] std::unique_ptr<ConsoleOutputFormatter> newConsoleOutputFormatter(OutputLevel level,
                                                                                bool colourOutput,
                                                                                std::ostream& out);

}  // namespace faithfulness
