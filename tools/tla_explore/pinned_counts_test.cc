// What the searches cover, pinned: the small searches of
// testdata/search_counts.txt reach exactly the states and steps of their
// rows, and the visited-state table counts as many states as an exact set
// of state keys filled by a search of its own.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/registry.h"
#include "tools/tla_explore/schedule.h"

namespace explore {
namespace {

struct PinnedSearch {
  std::string component;
  Settings settings;
  bool defaults = false;  // the component's default search
  std::uint64_t states = 0;
  std::uint64_t steps = 0;
  std::uint64_t depth = 0;
};

std::vector<PinnedSearch> pinnedSearches() {
  // A file that cannot be opened gives no rows rather than an error; the row count asserted in the
  // first test catches that.
  std::ifstream file(TESTDATA_DIR "/search_counts.txt");
  std::vector<PinnedSearch> rows;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::istringstream fields(line);
    PinnedSearch row;
    std::string settings;
    // The five fields are separated by blanks, so the settings must be one word such as a=1,bc=2;
    // a lone dash stands for the defaults.
    fields >> row.component >> settings >> row.states >> row.steps >> row.depth;
    row.defaults = settings == "-";
    for (std::size_t at = 0; !row.defaults && at < settings.size();) {
      // With a=1,bc=2 the first comma is at 3, and the next item starts at 4. No comma follows, so
      // min cuts npos down to the length 8; at becomes 9 and the loop ends.
      const std::size_t comma = std::min(settings.find(',', at), settings.size());
      const std::string item = settings.substr(at, comma - at);
      const std::size_t equals = item.find('=');
      row.settings.set(item.substr(0, equals), std::stoull(item.substr(equals + 1)));
      at = comma + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Options searchOptions(const Component& component, const Settings& settings) {
  Options options{.settings = settings, .search = true};
  // completeSettings is given the options, so the search flag and the row's own settings are put
  // in first.
  options.settings = completeSettings(component, options);
  return options;
}

TEST(PinnedCountsTest, SmallSearchesReachThePinnedStatesAndSteps) {
  const std::vector<PinnedSearch> rows = pinnedSearches();
  // Without this bound an empty table would pass, for the loop would compare nothing.
  ASSERT_GE(rows.size(), 6U) << "the table is read";
  for (const PinnedSearch& row : rows) {
    if (row.defaults) {
      continue;  // checked by CI on the release build
    }
    const Component* component = findComponent(row.component);
    ASSERT_NE(component, nullptr) << row.component;
    const Report report = exploreExhaustive(*component, searchOptions(*component, row.settings),
                                            Resources{.jobs = 2});
    EXPECT_FALSE(report.failure.has_value()) << row.component;
    EXPECT_EQ(report.states, row.states) << row.component << " states";
    EXPECT_EQ(report.steps, row.steps) << row.component << " steps";
    EXPECT_EQ(report.depth, row.depth) << row.component << " depth";
  }
}

// A breadth-first search of its own that keeps every state key whole.
struct ExactCount {
  std::size_t states = 0;
  std::uint64_t steps = 0;
};

// Runs are not copied: each state is kept as the path to it and rebuilt by applying that path to a
// fresh start. This holds only if the same steps lead to the same state each time. The cost of a
// state grows with its depth, so it suits small searches.
ExactCount exactCount(const Component& component, const Options& options) {
  std::unordered_set<std::string> seen;
  // Each state to expand as the steps from a fresh start.
  std::deque<std::vector<std::string>> frontier{{}};
  ExactCount count;
  seen.insert(component.start(options)->stateKey());
  while (!frontier.empty()) {
    // Moved out before the pop, which destroys the front element.
    const std::vector<std::string> path = std::move(frontier.front());
    frontier.pop_front();
    std::unique_ptr<Run> parent = component.start(options);
    for (const std::string& step : path) {
      parent->apply(step);
    }
    for (const std::string& step : parent->enabledSteps()) {
      std::unique_ptr<Run> child = component.start(options);
      for (const std::string& earlier : path) {
        child->apply(earlier);
      }
      EXPECT_TRUE(child->apply(step)) << step;
      // Counted before the state is looked up, so a step into a state already seen counts too.
      ++count.steps;
      // second is true only for a key not seen before; expanding just those ends the search once
      // no step leads to a new state.
      if (seen.insert(child->stateKey()).second) {
        std::vector<std::string> longer = path;
        longer.push_back(step);
        frontier.push_back(std::move(longer));
      }
    }
  }
  count.states = seen.size();
  return count;
}

TEST(PinnedCountsTest, TheVisitedTableCountsAsManyStatesAsAnExactSet) {
  const std::pair<const char*, Settings> searches[] = {
      {"raft", {{"max-term", 1}, {"max-commands", 0}}},
      {"mvcc", {{"max-transactions", 2}, {"max-operations", 1}}},
  };
  for (const auto& [name, settings] : searches) {
    const Component& component = *findComponent(name);
    const Options options = searchOptions(component, settings);
    const ExactCount exact = exactCount(component, options);
    // The exact count works through its states one at a time; three jobs here must neither lose a
    // state nor count one twice.
    const Report report = exploreExhaustive(component, options, Resources{.jobs = 3});
    EXPECT_EQ(report.states, exact.states) << name;
    EXPECT_EQ(report.steps, exact.steps) << name;
    EXPECT_GT(exact.states, 100U) << name << ": a search worth comparing";
  }
}

}  // namespace
}  // namespace explore
