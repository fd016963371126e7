// The explorer's 2PC component on the real coordinator: scripted steps and
// their effect, steps that do not apply or pass the bounds, the steps a
// state offers, random schedules without a violation, and saved runs taken
// up again.
#include "tools/tla_explore/twopc/twopc_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace explore {
namespace {

Options smallOptions() {
  return Options{.stepsPerSchedule = 40, .settings = {{"max-transactions", 5}}};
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
      // Lines that are nearly "OK" are no votes and no acknowledgements.
      {{"begin", "add t1 l1", "add t1 r1", "add t1 r2", "prepare t1 r1=okay r2=ok,ok-and-more"},
       "t1:dtsAborted{l1=--a r1=--- r2=p-- };"},
      {{"begin", "add t1 r1", "add t1 r2", "prepare t1", "commit t1 r1=blank-ok r2=delay,okay"},
       "t1:dtsAborted{r1=p-- r2=pc- };"},
      {{"begin", "add t1 r3", "rollback t1 r3=ok-and-more"}, "t1:dtsAborted{r3=--- };"},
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

// Each of these holds the coordinator for its whole time-out: one step
// takes both kinds, the vote of one node and the answer of another to the
// ROLLBACK that follows.
TEST(TwoPcComponentTest, AnswersThatOutlastTheTimeoutAreNoVotes) {
  twopc::TwoPhaseCommitRun run(twopc::Bounds{.transactions = 1, .remoteNodes = 2, .timeouts = 2});
  applyAll(run,
           {"begin", "add t1 r1", "add t1 r2", "add t1 l1", "prepare t1 r1=late r2=ok,silent"});
  EXPECT_EQ(run.stateKey(), "timeouts-left=0;t1:dtsAborted{l1=--a r1=--- r2=p-- };");
  // Nothing is sent once the transaction has ended, so naming a late
  // answer costs nothing; one that a message would use passes the bound.
  applyAll(run, {"rollback t1 r1=late"});
  twopc::TwoPhaseCommitRun spent(twopc::Bounds{.transactions = 1, .remoteNodes = 1});
  applyAll(spent, {"begin", "add t1 r1"});
  EXPECT_FALSE(spent.apply("rollback t1 r1=late"));
}

TEST(TwoPcComponentTest, StepsThatDoNotApplyChangeNothing) {
  twopc::TwoPhaseCommitRun run(twopc::Bounds{.transactions = 1, .remoteNodes = 2});
  for (const std::string line : {"add t1 l1", "prepare t1", "commit t2 r1=refuse", "rollback t1"}) {
    EXPECT_FALSE(run.apply(line)) << line;
  }
  EXPECT_EQ(run.stateKey(), "");
  applyAll(run, {"begin", "add t1 r1"});
  for (const std::string line : {"begin", "prepare t2", "add t1 r3", "prepare t1 r1=silent"}) {
    EXPECT_FALSE(run.apply(line)) << line;
  }
  EXPECT_EQ(run.stateKey(), "t1:dtsActive{r1=--- };");
  EXPECT_THROW(run.apply("prepare t1 r1=maybe"), std::invalid_argument);
  EXPECT_THROW(run.apply("vote t1"), std::invalid_argument);
}

TEST(TwoPcComponentTest, EnabledStepsNameEveryAnswerThatLeadsSomewhereElse) {
  const std::unique_ptr<explore::Run> run = makeTwoPhaseCommitComponent()->start(smallOptions());
  applyAll(*run, {"begin", "add t1 r1", "add t1 l1", "add t1 r3"});
  const std::vector<std::string> steps = run->enabledSteps();
  // Of the 7 answers that keep within the time-out, 2 agree. prepare: both
  // nodes agree (2 x 2), both do not (5 x 5), or one agrees and answers the
  // ROLLBACK in any of 7 ways (2 nodes x 2 x 5 x 7); commit, which the state
  // refuses, once; rollback 7 x 7; begin; five adds.
  EXPECT_EQ(steps.size(), 1U + 5U + (4U + 25U + 140U) + 1U + 49U);
  for (const std::string line :
       {"begin", "add t1 r2", "prepare t1 r1=close r3=delay,refuse", "prepare t1 r1=ok r3=delay",
        "prepare t1 r1=ok,blank-ok r3=okay", "commit t1", "rollback t1 r1=delay r3=close"}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), line), steps.end()) << line;
  }
  for (const std::string line :
       {"prepare t1 r1=ok,refuse r3=ok", "commit t1 r1=ok r3=ok", "prepare t1 r1=late r3=ok"}) {
    EXPECT_EQ(std::find(steps.begin(), steps.end(), line), steps.end()) << line;
  }

  // A schedule that may still afford one answer past the time-out is
  // offered it, never two.
  twopc::TwoPhaseCommitRun slow(twopc::Bounds{.transactions = 1, .timeouts = 1});
  applyAll(slow, {"begin", "add t1 r1", "add t1 r2"});
  const std::vector<std::string> slowSteps = slow.enabledSteps();
  for (const std::string line :
       {"prepare t1 r1=late r2=ok,refuse", "prepare t1 r1=ok,silent r2=refuse",
        "rollback t1 r1=silent r2=okay"}) {
    EXPECT_NE(std::find(slowSteps.begin(), slowSteps.end(), line), slowSteps.end()) << line;
  }
  EXPECT_EQ(std::find(slowSteps.begin(), slowSteps.end(), "rollback t1 r1=silent r2=late"),
            slowSteps.end());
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

TEST(TwoPcComponentTest, ASavedRunIsTakenUpAgain) {
  const twopc::TwoPhaseCommitComponent component;
  const Options options{.settings = {{"max-transactions", 2}, {"max-timeouts", 1}}};
  const std::unique_ptr<explore::Run> run = component.start(options);
  applyAll(*run, {"begin", "add t1 r1", "add t1 l2", "add t1 r3", "prepare t1 r1=ok,okay r3=close",
                  "begin", "add t2 r2", "prepare t2"});
  const std::unique_ptr<explore::Run> restored = component.restore(options, *run->save());
  EXPECT_EQ(restored->stateKey(), run->stateKey());
  EXPECT_EQ(restored->enabledSteps(), run->enabledSteps());
  // The restored transactions reach the participants as the original does.
  for (explore::Run* each : {run.get(), restored.get()}) {
    applyAll(*each, {"commit t2 r2=ok-and-more", "add t2 r1", "rollback t1 r3=delay"});
  }
  EXPECT_EQ(restored->stateKey(), run->stateKey());

  for (const std::string saved :
       {"", "0", "2\n", "0\n9\n", "0\n0 r9=---\n", "0\n0 r1=pc\n", "0\n0\n0\n0\n"}) {
    EXPECT_THROW(component.restore(options, saved), std::invalid_argument) << saved;
  }
}

Options durableOptions() {
  return Options{.stepsPerSchedule = 40,
                 .settings = {{"max-transactions", 3}, {"decision-log", 1}, {"max-crashes", 4}}};
}

// A coordinator killed while a participant that owes its COMMIT is down:
// the commit survives in the log, and the recovery after the participant is
// back delivers it.
TEST(TwoPcComponentTest, WithADecisionLogACommitOutlivesTheCoordinatorAndTheParticipant) {
  const twopc::TwoPhaseCommitComponent component;
  const std::unique_ptr<explore::Run> run = component.start(durableOptions());
  applyAll(*run, {"begin", "add t1 r1", "add t1 r2", "prepare t1", "crash r2", "commit t1",
                  "kill coordinator"});
  EXPECT_NE(run->stateKey().find("acks=1{r1:CP r2:P }"), std::string::npos) << run->stateKey();
  EXPECT_FALSE(run->apply("rollback t1")) << "the transaction's coordinator is gone";
  applyAll(*run, {"restart r2", "recover"});
  EXPECT_NE(run->stateKey().find("acks=1{r1:CP r2:CP }"), std::string::npos) << run->stateKey();
  // A later transaction never takes an identifier of the earlier run.
  applyAll(*run, {"power-off coordinator", "begin"});
}

TEST(TwoPcComponentTest, WithADecisionLogRandomSchedulesKeepEveryInvariant) {
  const std::unique_ptr<Component> component = makeTwoPhaseCommitComponent();
  const std::optional<Found> found = exploreSeeds(*component, 40, durableOptions());
  ASSERT_FALSE(found) << "seed " << found->seed << ": " << found->violation.invariant << ": "
                      << found->violation.detail;
}

}  // namespace
}  // namespace explore
