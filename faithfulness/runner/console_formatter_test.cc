/*
 * Feeds hand-made events to a formatter that writes to a string stream, then compares the whole
 * output, which pins line order, blank lines and indents together.
 */
#include "faithfulness/runner/console_formatter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace faithfulness {
namespace {

TEST(ConsoleFormatterTest, TracksSuiteAndTestAndIndentsOnlyInsideASuite) {
  std::ostringstream out;
  const auto formatter = newConsoleOutputFormatter(OutputLevel::printAll, false, out);
  // No suite has started, so this line gets no indent.
  formatter->failureOccurred({"outside"}, "");
  formatter->suiteStarted("S");
  EXPECT_TRUE(formatter->inSuite());
  formatter->testStarted("t");
  EXPECT_TRUE(formatter->inTest());
  // The trace comes out before the pending lines, unindented even inside a suite.
  formatter->failureOccurred({"first", "second"}, "trace line");
  formatter->testEnded({"S", "t", TestStatus::failed});
  EXPECT_FALSE(formatter->inTest());
  // The suite is still open here; the empty suite name alone removes the two blanks.
  formatter->testEnded({"", "loose", TestStatus::skipped});
  formatter->suiteEnded();
  EXPECT_FALSE(formatter->inSuite());
  EXPECT_EQ(out.str(),
            "outside\n"
            "\n[Suite] S\n"
            "trace line\n"
            "    first\n"
            "    second\n"
            "  [FAILED] t\n"
            "[SKIPPED] loose\n");
}

TEST(ConsoleFormatterTest, SkippedStatusIsYellowWithColour) {
  std::ostringstream out;
  const auto formatter = newConsoleOutputFormatter(OutputLevel::printAll, true, out);
  formatter->testEnded({"S", "t", TestStatus::skipped});
  EXPECT_EQ(out.str(), "\x1b[1m\x1b[33m  [SKIPPED] \x1b[0mt\x1b[0m\n");
}

}  // namespace
}  // namespace faithfulness
