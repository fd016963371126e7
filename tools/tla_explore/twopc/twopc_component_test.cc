// The explorer's 2PC component on the real coordinator: scripted steps and
// their effect, steps that do not apply, random schedules without a
// violation, and a wrong model rule that the invariants catch.
#include "tools/tla_explore/twopc/twopc_component.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace explore {
namespace {

Options smallOptions() {
  Options options;
  options.stepsPerSchedule = 40;
  return options;
}

// Applies each line, which must apply, and checks the invariants after it.
void applyAll(Run& run, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    ASSERT_TRUE(run.apply(line)) << line;
    const std::optional<Violation> violation = run.check();
    ASSERT_FALSE(violation) << line << ": " << violation->invariant << ": " << violation->detail;
  }
}

// Runs seeded random schedules; the first violation, with its seed and steps.
struct Found {
  std::uint64_t seed = 0;
  std::vector<std::string> steps;
  Violation violation;
};

std::optional<Found> exploreSeeds(const Component& component, std::uint64_t seeds,
                                  const Options& options) {
  for (std::uint64_t seed = 0; seed < seeds; ++seed) {
    const std::unique_ptr<explore::Run> run = component.start(options);
    std::mt19937_64 random(seed);
    Found found;
    found.seed = seed;
    for (std::size_t i = 0; i < options.stepsPerSchedule; ++i) {
      found.steps.push_back(run->chooseStep(random));
      run->apply(found.steps.back());
      if (std::optional<Violation> violation = run->check()) {
        found.violation = *violation;
        return found;
      }
    }
  }
  return std::nullopt;
}

TEST(TwoPcComponentTest, StepsDriveTheCoordinatorAsTheirAnswersSay) {
  const std::unique_ptr<Component> component = makeTwoPhaseCommitComponent();
  EXPECT_EQ(component->name(), "2pc");
  struct Case {
    std::vector<std::string> steps;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{"begin", "add t1 l1", "add t1 r1", "prepare t1 r1=delay", "commit t1"},
       "t1:dtsCommitted{l1=pc- r1=pc- };"},
      // A refusal rolls back those that agreed; one that acknowledges the
      // ROLLBACK is cleared, one that closes keeps its vote and is not aborted.
      {{"begin", "add t1 l1", "add t1 r1", "add t1 r2", "add t1 r3",
        "prepare t1 r1=ok r2=ok,close r3=refuse"},
       "t1:dtsAborted{l1=--a r1=--a r2=p-- r3=--- };"},
      {{"begin", "add t1 r1", "add t1 r2", "prepare t1", "commit t1 r1=ok,refuse r2=close"},
       "t1:dtsAborted{r1=pc- r2=p-- };"},
      {{"begin", "add t1 r1", "add t1 l2", "prepare t1", "rollback t1 r1=close"},
       "t1:dtsAborted{l2=p-a r1=p-- };"},
      // A participant added after prepare is told to commit; one re-added
      // starts again with no flags.
      {{"begin", "add t1 r1", "prepare t1", "add t1 r2", "add t1 r1", "commit t1"},
       "t1:dtsCommitted{r1=-c- r2=-c- };"},
      // Final states refuse every operation; adding is still accepted.
      {{"begin", "rollback t1", "prepare t1", "commit t1", "rollback t1", "add t1 l1", "begin",
        "commit t2"},
       "t1:dtsAborted{l1=--- };t2:dtsActive{};"},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<explore::Run> run = component->start(smallOptions());
    applyAll(*run, c.steps);
    EXPECT_EQ(run->stateKey(), c.key) << c.steps.back();
  }
}

TEST(TwoPcComponentTest, StepsThatDoNotApplyChangeNothing) {
  Options options;
  options.stepsPerSchedule = 8;  // room for one transaction
  const std::unique_ptr<explore::Run> run = makeTwoPhaseCommitComponent()->start(options);
  for (const std::string line : {"add t1 l1", "prepare t1", "commit t2 r1=refuse", "rollback t1"}) {
    EXPECT_FALSE(run->apply(line)) << line;
  }
  EXPECT_EQ(run->stateKey(), "");
  applyAll(*run, {"begin", "add t1 r1"});
  EXPECT_FALSE(run->apply("begin"));
  EXPECT_FALSE(run->apply("prepare t2"));
  EXPECT_EQ(run->stateKey(), "t1:dtsActive{r1=--- };");
  EXPECT_THROW(run->apply("prepare t1 r1=maybe"), std::invalid_argument);
  EXPECT_THROW(run->apply("vote t1"), std::invalid_argument);
}

TEST(TwoPcComponentTest, EnabledStepsNameEveryAnswerThatLeadsSomewhereElse) {
  const std::unique_ptr<explore::Run> run = makeTwoPhaseCommitComponent()->start(smallOptions());
  applyAll(*run, {"begin", "add t1 r1", "add t1 l1", "add t1 r3"});
  const std::vector<std::string> steps = run->enabledSteps();
  // begin; five adds; per remote node 10 prepare and 10 commit answer lists
  // (a refusal, or an agreement and the answer to a ROLLBACK) and 4 rollback.
  EXPECT_EQ(steps.size(), 1U + 5U + 10U * 10U + 10U * 10U + 4U * 4U);
  for (const std::string line : {"begin", "add t1 r2", "prepare t1 r1=close r3=delay,refuse",
                                 "commit t1 r1=ok,ok r3=refuse", "rollback t1 r1=delay r3=close"}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), line), steps.end()) << line;
  }
}

TEST(TwoPcComponentTest, RandomSchedulesKeepEveryInvariantAndReplayAlike) {
  const std::unique_ptr<Component> component = makeTwoPhaseCommitComponent();
  const std::optional<Found> found = exploreSeeds(*component, 30, smallOptions());
  ASSERT_FALSE(found) << "seed " << found->seed << ": " << found->violation.invariant << ": "
                      << found->violation.detail;

  // The lines alone reproduce a schedule, answers included.
  std::mt19937_64 random(7);
  const std::unique_ptr<explore::Run> first = component->start(smallOptions());
  std::vector<std::string> lines;
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    lines.push_back(first->chooseStep(random));
    first->apply(lines.back());
    keys.push_back(first->stateKey());
  }
  const std::unique_ptr<explore::Run> replay = component->start(smallOptions());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    replay->apply(lines[i]);
    EXPECT_EQ(replay->stateKey(), keys[i]) << lines[i];
  }
}

TEST(TwoPcComponentTest, AWrongModelRuleIsCaught) {
  for (const twopc::ModelFault fault :
       {twopc::mfUnreachableRolledBack, twopc::mfRefusedCommitAccepted}) {
    const std::optional<Found> found =
        exploreSeeds(*makeTwoPhaseCommitComponent(fault), 30, smallOptions());
    ASSERT_TRUE(found) << "fault " << int{fault};
    EXPECT_EQ(found->violation.invariant, "StateTable") << found->violation.detail;
  }
}

}  // namespace
}  // namespace explore
