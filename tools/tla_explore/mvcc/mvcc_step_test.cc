/*
 * Checks step lines both as text and as input to a run. Valid lines must survive parsing and
 * printing, and malformed ones must throw from parseStep and from MvccRun::apply alike. A
 * well-formed step that cannot run now is different: apply returns false and the state stays as it
 * was. The last test closes the loop by applying each step a run offers to another run brought to
 * the same state.
 */
#include "tools/tla_explore/mvcc/mvcc_step.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/tla_explore/mvcc/mvcc_run.h"
#include "tools/tla_explore/mvcc/run_test_support.h"

namespace explore::mvcc {
namespace {

TEST(MvccStepTest, EveryStepReadsBackAsTheLineItWasWrittenAs) {
  const std::vector<std::string> lines = {
      "begin", "read t2 k1", "write t12 k3 v7", "write t1 k2 \"\"", "commit t2", "rollback t3",
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(toString(parseStep(line)), line);
  }
  // Repeated spaces are accepted but not reproduced, so this line is checked field by field
  // instead of by the round trip.
  const MvccStep write = parseStep("write  t4 k2   v9");
  EXPECT_EQ(write.kind, skWrite);
  EXPECT_EQ(write.txn, 4U);
  EXPECT_EQ(write.key, 2);
  EXPECT_EQ(write.value, "v9");
  EXPECT_TRUE(parseStep("write t1 k1 \"\"").value.empty()) << "the empty value";
}

TEST(MvccStepTest, ALineThatIsNoStepIsRejected) {
  // Near misses for each check of the parser: no words, an unknown verb, a wrong word count, a bad
  // transaction name, a bad key. The last line overflows 64 bits.
  const std::vector<std::string> lines = {
      "",
      "   ",
      "start",
      "begin t1",
      "read t1",
      "read t1 k4",
      "read t1 k0",
      "read t0 k1",
      "read x1 k1",
      "read t k1",
      "read t1 kk",
      "read t-1 k1",
      "read t1x k1",
      "write t1 k1",
      "write t1 k1 v1 v2",
      "commit",
      "commit 1",
      "rollback t1 t2",
      "read t99999999999999999999 k1",
  };
  for (const std::string& line : lines) {
    EXPECT_THROW((void)parseStep(line), std::invalid_argument) << '"' << line << '"';
    // In this empty run t1 has not begun, yet "read t1 k4" must throw rather than be skipped with
    // false.
    MvccRun run;
    EXPECT_THROW((void)run.apply(line), std::invalid_argument) << '"' << line << '"';
  }
}

TEST(MvccStepTest, StepsOfUnknownTransactionsAndBeginsBeyondTheLimitAreSkipped) {
  MvccRun run;
  for (const char* line : {"read t1 k1", "write t1 k1 v1", "commit t1", "rollback t1"}) {
    EXPECT_FALSE(run.apply(line)) << line;
  }
  EXPECT_EQ(run.stateKey(), MvccRun().stateKey()) << "a skipped step changes nothing";
  for (std::size_t i = 0; i < kMaxRunning; ++i) {
    EXPECT_TRUE(run.apply("begin"));
  }
  EXPECT_FALSE(run.apply("begin")) << "all running transactions are in use";
  EXPECT_EQ(run.enabledSteps().front(), "read t1 k1") << "no begin is enabled";
  // The six begins made t1 to t6. That t7 is unknown shows the refused begin handed out no
  // identifier.
  EXPECT_FALSE(run.apply("commit t7"));
  EXPECT_TRUE(run.apply("commit t1"));
  EXPECT_TRUE(run.apply("begin")) << "a place is free again";
  EXPECT_TRUE(run.apply("commit t1")) << "an ended transaction's step applies";
  EXPECT_EQ(run.check(), std::nullopt);
}

TEST(MvccStepTest, EveryEnabledStepApplies) {
  MvccRun run;
  ASSERT_EQ(run.enabledSteps(), std::vector<std::string>{"begin"});
  ASSERT_TRUE(run.apply("begin"));
  ASSERT_TRUE(run.apply("write t1 k1 v1"));
  ASSERT_TRUE(run.apply("commit t1"));
  ASSERT_TRUE(run.apply("begin"));
  // Here t1 has committed v1 and t2 is running, so the list can name both an ended and a running
  // transaction.
  for (const std::string& step : run.enabledSteps()) {
    // Each step changes the state, so each gets its own run, rebuilt by replaying the same four
    // lines.
    MvccRun copy;
    for (const char* line : {"begin", "write t1 k1 v1", "commit t1", "begin"}) {
      ASSERT_TRUE(copy.apply(line));
    }
    EXPECT_TRUE(copy.apply(step)) << step;
    EXPECT_EQ(copy.check(), std::nullopt) << step;
  }
}

}  // namespace
}  // namespace explore::mvcc
