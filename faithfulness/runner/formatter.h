// Output formatters: where the check runner's events go.
//
// The runner delivers five events, in this order of declaration, to every
// formatter it holds, in list order. Each event does nothing unless a
// formatter overrides it. A formatter is used by the thread that runs the
// tests (the runner's state is per thread) and needs no locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace faithfulness {

// How a test ended. SKIPPED belongs to the report format; no test of the
// program ends that way.
enum class TestStatus : std::uint8_t { ok, failed, skipped };

// The report text of a status: "OK", "FAILED" or "SKIPPED".
[[nodiscard]] std::string_view statusText(TestStatus status);

struct TestResult {
  std::string suiteName;  // empty for a test outside any suite
  std::string testName;
  TestStatus status = TestStatus::ok;
};

class OutputFormatter {
 public:
  virtual ~OutputFormatter() = default;

  virtual void suiteStarted(std::string_view /*suiteName*/) {}
  virtual void testStarted(std::string_view /*testName*/) {}
  // pendingLines are the lines collected for this failure (checkpoints, the
  // failed check and its operands); stackTrace may be empty.
  virtual void failureOccurred(const std::vector<std::string>& /*pendingLines*/,
                               const std::string& /*stackTrace*/) {}
  virtual void testEnded(const TestResult& /*result*/) {}
  virtual void suiteEnded() {}
};

}  // namespace faithfulness
