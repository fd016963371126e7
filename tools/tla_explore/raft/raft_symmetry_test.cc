// Symmetry reduction is sound for Raft: on states reached by a search, the
// successors of a renamed state are the renamed successors, with the same
// verdicts, and every renaming of a state has its state key. Every planted
// fault is found with symmetry and without.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/planted_faults.h"
#include "tools/tla_explore/raft/raft_component.h"
#include "tools/tla_explore/raft/raft_run.h"
#include "tools/tla_explore/schedule.h"

namespace explore::raft {
namespace {

using Renaming = std::vector<std::uint8_t>;

std::unique_ptr<RaftRun> restored(const RaftComponent& component, const Options& options,
                                  const std::string& saved) {
  std::unique_ptr<Run> run = component.restore(options, saved);
  return std::unique_ptr<RaftRun>(static_cast<RaftRun*>(run.release()));
}

// Each successor of run: its saved form under renaming, and its verdict.
std::vector<std::string> successors(const RaftComponent& component, const Options& options,
                                    const RaftRun& run, const Renaming& renaming) {
  std::vector<std::string> result;
  for (const std::string& step : run.enabledSteps()) {
    std::unique_ptr<RaftRun> child = restored(component, options, *run.save());
    const StepOutcome outcome = takeStep(*child, step);
    EXPECT_TRUE(outcome.applied) << step;
    result.push_back(child->savedRenamed(renaming) + '\0' +
                     (outcome.violation ? outcome.violation->invariant : ""));
  }
  std::ranges::sort(result);
  return result;
}

// States along random schedules under options, every fifth one of each,
// as saved forms: deep states, with logs, commits and restarts.
std::vector<std::string> reachedStates(const RaftComponent& component, const Options& options,
                                       std::size_t count) {
  std::vector<std::string> states;
  for (std::uint64_t seed = 1; states.size() < count; ++seed) {
    std::mt19937_64 random(seed);
    const std::unique_ptr<Run> run = component.start(options);
    for (std::size_t k = 1; k <= 60 && states.size() < count; ++k) {
      const std::string step = run->chooseStep(random);
      if (step.empty()) {
        break;
      }
      run->apply(step);
      if (k % 5 == 0) {
        states.push_back(*run->save());
      }
    }
  }
  return states;
}

TEST(RaftSymmetryTest, SuccessorsOfARenamedStateAreTheRenamedSuccessors) {
  const RaftComponent component;
  // Elections, commands, restarts, cuts and snapshots, so that states hold
  // leaders, logs, votes, progress, a partition, disks, snapshots being
  // installed and history.
  Options options{.settings = {{"max-term", 4},
                               {"max-commands", 3},
                               {"max-messages", 4},
                               {"partitions", 1},
                               {"max-restarts", 2},
                               {"max-snapshots", 2},
                               {"conflict-hints", 1}},
                  .search = true};
  options.settings = completeSettings(component, options);
  const std::vector<std::string> states = reachedStates(component, options, 100);
  ASSERT_EQ(states.size(), 100U);
  std::size_t asymmetric = 0;  // states some renaming changes
  for (const std::string& saved : states) {
    const std::unique_ptr<RaftRun> run = restored(component, options, saved);
    const Renaming identity{0, 1, 2};
    const std::vector<std::string> expected = successors(component, options, *run, identity);
    Renaming renaming = identity;
    while (std::ranges::next_permutation(renaming).found) {
      const std::unique_ptr<RaftRun> renamed =
          restored(component, options, run->savedRenamed(renaming));
      asymmetric += renamed->save() != run->save() ? 1 : 0;
      EXPECT_EQ(renamed->stateKey(), run->stateKey()) << "one key for every renaming";
      EXPECT_EQ(renamed->check().has_value(), run->check().has_value());
      // Renaming the renamed successors back gives the original ones.
      Renaming back(renaming.size());
      for (std::size_t k = 0; k < renaming.size(); ++k) {
        back[renaming[k]] = static_cast<std::uint8_t>(k);
      }
      EXPECT_EQ(successors(component, options, *renamed, back), expected);
    }
  }
  EXPECT_GT(asymmetric, 400U) << "the renamings were tried on states they change";
}

TEST(RaftSymmetryTest, EveryPlantedFaultIsFoundWithSymmetryAndWithout) {
  // The least bounds at which the search finds each.
  const std::pair<const char*, Settings> faults[] = {
      {"vote-cleared-by-append", {{"max-term", 2}, {"max-commands", 0}, {"max-messages", 1}}},
      {"any-term-vote-counted", {{"max-term", 2}, {"max-commands", 0}}},
      {"vote-forgotten-on-restart", {{"max-term", 1}, {"max-commands", 0}, {"max-restarts", 1}}},
      {"equal-log-refused", {}},
      {"length-as-match", {{"max-term", 2}, {"max-commands", 2}, {"max-messages", 1}}},
  };
  for (const auto& [name, settings] : faults) {
    const PlantedFault* fault = findPlantedFault("raft", name);
    ASSERT_NE(fault, nullptr) << name;
    const std::unique_ptr<Component> component = fault->make();
    Report reports[2];
    for (const bool symmetry : {true, false}) {
      // The faults are in elections and replication, not in snapshots.
      Options options{.settings = settings, .search = true, .symmetry = symmetry};
      options.settings.set("max-snapshots", 0);
      Report& report = reports[symmetry ? 0 : 1];
      report = exploreExhaustive(*component, options, Resources{.jobs = 2});
      ASSERT_TRUE(report.failure.has_value()) << name << (symmetry ? "" : " without symmetry");
    }
    EXPECT_EQ(reports[0].failure->foundAfter, reports[1].failure->foundAfter)
        << name << ": as near with symmetry as without";
    EXPECT_EQ(reports[0].failure->violation.invariant, reports[1].failure->violation.invariant);
    EXPECT_LE(reports[0].states, reports[1].states) << name;
  }
}

}  // namespace
}  // namespace explore::raft
