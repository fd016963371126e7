// The explorer's machinery on a small synthetic component: a counter whose
// invariant fails once it reaches 3, among steps that add nothing.
#include "tools/tla_explore/shrink.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/schedule.h"

namespace explore {
namespace {

// The whole state is value_, so its decimal text serves as both the state key and the saved form.
class CounterRun : public Run {
 public:
  explicit CounterRun(int value = 0) : value_(value) {}
  std::vector<std::string> enabledSteps() const override {
    // Offers only steps that will apply, because the exhaustive search throws std::logic_error on
    // an offered step that does not. "throw" is understood by apply but left out here, so
    // explorations built on this list do not meet it.
    std::vector<std::string> steps{"inc", "noise"};
    if (value_ > 0) {
      steps.emplace_back("dec");
    }
    return steps;
  }
  // Covers each way a step can end: applied, refused (a dec at 0 returns false), failing with an
  // unexpected error, and not being a step at all, which must be std::invalid_argument for
  // takeStep to pass it on.
  bool apply(std::string_view step) override {
    if (step == "inc") {
      ++value_;
    } else if (step == "dec") {
      if (value_ == 0) {
        return false;
      }
      --value_;
    } else if (step == "throw") {
      throw std::runtime_error("boom");
    } else if (step != "noise") {
      throw std::invalid_argument("not a counter step");
    }
    return true;
  }
  std::optional<Violation> check() const override {
    if (value_ >= 3) {
      return Violation{"BelowThree", std::to_string(value_)};
    }
    return std::nullopt;
  }
  std::string stateKey() const override { return std::to_string(value_); }
  // With saves_ false the counter has no saved form, which lets one class stand in for both kinds
  // of component.
  std::optional<std::string> save() const override {
    return saves_ ? std::optional(stateKey()) : std::nullopt;
  }
  bool saves_ = false;

 private:
  int value_ = 0;
};

// Searchable either by replaying paths or, when it saves, by restoring.
class Counter : public Component {
 public:
  explicit Counter(bool saves = false) : saves_(saves) {}
  std::string_view name() const override { return "counter"; }
  std::unique_ptr<Run> start(const Options&) const override {
    auto run = std::make_unique<CounterRun>();
    // The run must agree with its component: restore returns null unless the component saves, so a
    // run that saved itself regardless could not be rebuilt.
    run->saves_ = saves_;
    return run;
  }
  bool searchable() const override { return true; }
  std::unique_ptr<Run> restore(const Options&, std::string_view saved) const override {
    if (!saves_) {
      return nullptr;
    }
    // Reverses save, whose text is the plain number; a saved "2" gives a run whose value_ is 2.
    auto run = std::make_unique<CounterRun>(std::stoi(std::string(saved)));
    run->saves_ = true;
    return run;
  }

 private:
  bool saves_;
};

using Steps = std::vector<std::string>;

TEST(ShrinkTest, RemovesEveryStepThatTheFailureDoesNotNeed) {
  const Counter counter;
  // The value reaches 3 only at the tenth step. Chunks of 5 remove nothing. With chunks of 2,
  // dropping the leading noise and inc leaves a dec that is skipped at 0, and later a dec and inc
  // go together, giving inc, noise, inc, noise, inc. Single steps then take out both noises.
  const Steps failing{"noise", "inc", "dec", "inc", "noise", "inc", "noise", "dec", "inc", "inc"};
  EXPECT_EQ(shrink(counter, Options{}, failing, "BelowThree"), (Steps{"inc", "inc", "inc"}));
}

TEST(ShrinkTest, LeavesOutStepsThatARemovalMadeInapplicable) {
  const Counter counter;
  // Without the first inc, the dec cannot apply and is skipped; the result
  // holds only steps that apply.
  const Steps failing{"inc", "dec", "inc", "inc", "inc"};
  const Steps shrunk = shrink(counter, Options{}, failing, "BelowThree");
  EXPECT_EQ(shrunk, (Steps{"inc", "inc", "inc"}));
  // A replay returns only the steps that applied, so getting the same list back shows that each of
  // them does.
  EXPECT_EQ(replay(counter, Options{}, shrunk).steps, shrunk);
}

TEST(ScheduleTest, ReplaySkipsStepsThatDoNotApplyAndStopsAtTheViolation) {
  const Counter counter;
  // The dec is refused at 0 and left out; the third inc reaches 3 and ends the replay, so the
  // fourth is not taken.
  const Schedule replayed = replay(counter, Options{}, {"dec", "inc", "inc", "inc", "inc"});
  EXPECT_EQ(replayed.steps, (Steps{"inc", "inc", "inc"}));
  ASSERT_TRUE(replayed.violation.has_value());
  EXPECT_EQ(replayed.violation->invariant, "BelowThree");
  // An unknown step is an error, unlike a known one that merely does not apply.
  EXPECT_THROW(replay(counter, Options{}, {"inc", "jump"}), std::invalid_argument);
}

TEST(ScheduleTest, AnErrorEscapingTheComponentIsAViolation) {
  CounterRun run;
  // The value stays 0, so BelowThree holds and the violation can only come from the exception.
  const StepOutcome outcome = takeStep(run, "throw");
  ASSERT_TRUE(outcome.violation.has_value());
  EXPECT_EQ(outcome.violation->invariant, "NoUnexpectedError");
  EXPECT_EQ(outcome.violation->detail, "boom");
}

TEST(ScheduleTest, ASeedDrawsTheSameScheduleEveryTime) {
  const Counter counter;
  const Options options{.stepsPerSchedule = 40};
  DistinctCounter states;
  const Schedule first = randomSchedule(counter, options, 7, states);
  // Sharing the counter between the two draws is harmless, since randomSchedule adds hashes to it
  // but takes no decision from it.
  EXPECT_EQ(randomSchedule(counter, options, 7, states).steps, first.steps);
  EXPECT_FALSE(first.steps.empty());
}

TEST(ExplorerTest, RandomExplorationReportsTheSeedAndTheShrunkSchedule) {
  const Counter counter;
  const Report report =
      exploreRandom(counter, Options{.stepsPerSchedule = 50}, Budget{.seeds = 100});
  ASSERT_TRUE(report.failure.has_value());
  // Equal because seeds are numbered from 1 and one schedule is run for each: a failure at seed 4
  // would be the fourth schedule.
  EXPECT_EQ(report.failure->seed, report.schedules) << "the search stops at the failing seed";
  EXPECT_EQ(report.failure->steps, (Steps{"inc", "inc", "inc"}));
  // foundAfter is the length before shrinking, and no schedule can reach 3 in fewer than three
  // steps.
  EXPECT_GE(report.failure->foundAfter, 3U);
}

TEST(ExplorerTest, TheSearchFindsAShortestFailureAndCountsStates) {
  // The result must not depend on how states are rebuilt (from steps or from a saved form) or on
  // the number of workers.
  for (const bool saves : {false, true}) {
    for (const std::size_t jobs : {1U, 3U}) {
      const Counter counter(saves);
      const Report report = exploreExhaustive(counter, Options{}, Resources{.jobs = jobs});
      ASSERT_TRUE(report.failure.has_value());
      EXPECT_EQ(report.failure->steps, (Steps{"inc", "inc", "inc"}));
      EXPECT_EQ(report.failure->foundAfter, 3U);
      // noise leads back to the same state key and dec to a smaller value already seen, so neither
      // adds a state.
      EXPECT_EQ(report.states, 4U);  // the values 0 to 3
      EXPECT_EQ(report.depth, 3U);
    }
  }
}

TEST(ExplorerTest, ABudgetOfSeedsWithoutAFailureRunsThemAll) {
  const Counter counter;
  // Two steps bring the counter to 2 at most, so no seed can fail, and 25 schedules of 2 steps
  // make 50 steps.
  const Report report = exploreRandom(counter, Options{.stepsPerSchedule = 2}, Budget{.seeds = 25});
  EXPECT_FALSE(report.failure.has_value());
  EXPECT_EQ(report.schedules, 25U);
  EXPECT_EQ(report.steps, 50U);
  EXPECT_EQ(summaryLine(counter, report, Options{}), "counter: 25 schedules, 50 steps, " +
                                                         std::to_string(report.states) +
                                                         " distinct states, 0 violations");
}

}  // namespace
}  // namespace explore
