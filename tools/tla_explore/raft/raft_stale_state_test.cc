// Leaving the stale state out of the key is sound: states that the search
// would count as one (the same key) have the same verdict and the same set
// of successor keys, each with the same verdict; and every planted fault is
// still found, as near, with a shrunk trace that replays.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/planted_faults.h"
#include "tools/tla_explore/raft/raft_component.h"
#include "tools/tla_explore/raft/raft_run.h"
#include "tools/tla_explore/schedule.h"

namespace explore::raft {
namespace {

std::string verdictOf(const Run& run) {
  const std::optional<Violation> found = run.check();
  return found ? found->invariant : "";
}

// The keys of the successors of run, each with its verdict, and one step
// that reaches each. A step back to run's own key (delivering or dropping
// a reply that changes nothing) reaches no new state, and is left out.
std::map<std::string, std::string> successorKeys(const RaftRun& run, RaftRun& child) {
  const std::string own = run.stateKey() + '\0' + verdictOf(run);
  std::map<std::string, std::string> keys;
  for (const std::string& step : run.enabledSteps()) {
    EXPECT_TRUE(child.copyFrom(run));
    EXPECT_TRUE(child.apply(step)) << step;
    if (std::string key = child.stateKey() + '\0' + verdictOf(child); key != own) {
      keys.try_emplace(std::move(key), step);
    }
  }
  return keys;
}

// What a test failure shows of a state: its nodes and its network.
std::string describe(const RaftRun& run) {
  std::string text;
  for (std::size_t k = 0; k < 3; ++k) {
    const core::raft::RaftNode& n = run.node(k);
    text += nodeName(k) + ": role " + std::to_string(n.state) + " term " +
            std::to_string(n.currentTerm) + " vote '" + n.votedFor + "' log " +
            std::to_string(n.log.size()) + " commit " + std::to_string(n.commitIndex) + '\n';
  }
  for (const InFlight& inFlight : run.network()) {
    text += "  " + labelOf(inFlight) + '\n';
  }
  return text;
}

// The steps of one state that reach keys the other state's steps do not.
std::string stepsApart(const std::map<std::string, std::string>& of,
                       const std::map<std::string, std::string>& other) {
  std::string steps;
  for (const auto& [key, step] : of) {
    if (!other.contains(key)) {
      steps += "  " + step + '\n';
    }
  }
  return steps;
}

// Expects a and b to have one verdict and one set of successor keys; what
// tells them apart is described under the heading, b's part after "and"
// followed by bName.
void expectSameFuture(const RaftRun& a, const RaftRun& b, RaftRun& child,
                      const std::string& heading, const std::string& bName) {
  EXPECT_EQ(verdictOf(a), verdictOf(b));
  const std::map<std::string, std::string> mine = successorKeys(a, child);
  const std::map<std::string, std::string> theirs = successorKeys(b, child);
  EXPECT_TRUE(stepsApart(mine, theirs).empty() && stepsApart(theirs, mine).empty())
      << heading << ":\n"
      << describe(a) << "reaches apart with\n"
      << stepsApart(mine, theirs) << "and" << bName << "\n"
      << describe(b) << "reaches apart with\n"
      << stepsApart(theirs, mine);
}

struct Merged {
  std::size_t states = 0;   // distinct states reached, all they hold told apart
  std::size_t checked = 0;  // states compared with another state of their key
};

// Up to limit states in breadth-first order from the start, told apart by
// all they hold; of those that share a key with the stale state left out,
// up to compared are compared with the first of their key.
Merged compareMergedStates(RaftBounds bounds, std::size_t limit, std::size_t compared) {
  bounds.staleState = true;
  bounds.symmetry = false;
  RaftRun full(bounds);
  RaftRun fullChild(bounds);
  RaftBounds reducedBounds = bounds;
  reducedBounds.staleState = false;
  reducedBounds.symmetry = true;
  RaftRun reduced(reducedBounds);
  RaftRun other(reducedBounds);
  RaftRun child(reducedBounds);

  std::deque<std::string> queue{*full.save()};
  std::unordered_set<std::string> seen{queue.front()};
  std::map<std::string, std::string> firstOfKey;  // key: the first state's saved form
  Merged merged;
  while (!queue.empty()) {
    const std::string saved = std::move(queue.front());
    queue.pop_front();
    ++merged.states;
    reduced.load(saved);
    const auto [first, inserted] = firstOfKey.try_emplace(reduced.stateKey(), saved);
    if (!inserted && merged.checked < compared) {
      ++merged.checked;
      other.load(first->second);
      expectSameFuture(reduced, other, child, "states of one key with other successors", "");
    }
    if (seen.size() >= limit) {
      continue;
    }
    // The real nodes break no invariant at these bounds: every state is
    // expanded.
    full.load(saved);
    for (const std::string& step : full.enabledSteps()) {
      EXPECT_TRUE(fullChild.copyFrom(full));
      fullChild.apply(step);
      if (std::string next = *fullChild.save(); seen.size() < limit && seen.insert(next).second) {
        queue.push_back(std::move(next));
      }
    }
  }
  return merged;
}

TEST(RaftStaleStateTest, StatesOfOneKeyHaveOneVerdictAndOneSetOfSuccessors) {
  const std::pair<const char*, RaftBounds> cases[] = {
      // The network a set with no bound on its size: replies that change
      // nothing are left out too.
      {"a set",
       {.maxTerm = 2, .maxCommands = 2, .maxInFlight = 0, .maxCopies = 1, .partitions = false}},
      // A bound on the network's size keeps every reply; any number of
      // copies, cuts and a restart.
      {"bounded",
       {.maxTerm = 3,
        .maxCommands = 1,
        .maxInFlight = 2,
        .maxCopies = 0,
        .partitions = true,
        .maxRestarts = 1}},
  };
  for (const auto& [name, bounds] : cases) {
    SCOPED_TRACE(name);
    const Merged merged = compareMergedStates(bounds, 1200, 120);
    EXPECT_EQ(merged.states, 1200U);
    EXPECT_EQ(merged.checked, 120U) << "the key merged states it was meant to merge";
  }
}

// Expects run and run with its stale state cleared to have one key, one
// verdict and one set of successor keys; returns whether there was stale
// state to clear.
bool expectSameFutureCleared(const RaftRun& run, RaftRun& cleared, RaftRun& child) {
  cleared.load(run.savedWithoutStaleState());
  EXPECT_EQ(cleared.stateKey(), run.stateKey());
  expectSameFuture(run, cleared, child, "a state and its stale state cleared have other successors",
                   " cleared");
  return cleared.save() != run.save();
}

TEST(RaftStaleStateTest, ARefusalOfItsOwnTermIsKeptForACandidateThatMayStillLead) {
  // n1 leads term 1 and sends n2 an entry, then stands for term 2; n2 votes
  // for it and only then refuses the stale append, in term 2. Once n1 wins
  // term 2 the refusal moves its next index for n2 back, so it must stay
  // in the key although n1 does not lead yet.
  const RaftBounds bounds{.maxTerm = 2,
                          .maxCommands = 1,
                          .maxInFlight = 0,
                          .maxCopies = 1,
                          .partitions = false,
                          .staleState = false};
  RaftRun run(bounds);
  for (const char* step :
       {"elect n1", "deliver n1>n2 RequestVote t1 last=0/0", "deliver n2>n1 VoteReply t1 granted",
        "append n1 c1", "send n1 n2", "elect n1", "deliver n1>n2 RequestVote t2 last=1/1",
        "deliver n1>n2 AppendEntries t1 prev=0/0 entries=1 commit=0"}) {
    ASSERT_TRUE(run.apply(step)) << step;
  }
  ASSERT_EQ(run.node(0).state, core::raft::rsCandidate);
  RaftRun cleared(bounds);
  RaftRun child(bounds);
  expectSameFutureCleared(run, cleared, child);
  EXPECT_EQ(cleared.network().size(), run.network().size()) << "no reply is left out";
}

TEST(RaftStaleStateTest, DeepStatesWithTheirStaleStateClearedHaveTheSameFuture) {
  // Along random schedules, far past what a breadth-first start reaches:
  // each state against the same state with what its key leaves out taken
  // away or cleared.
  const std::pair<const char*, RaftBounds> cases[] = {
      {"a set",
       {.maxTerm = 4,
        .maxCommands = 3,
        .maxInFlight = 0,
        .maxCopies = 1,
        .partitions = true,
        .maxRestarts = 2,
        .staleState = false}},
      {"bounded",
       {.maxTerm = 4,
        .maxCommands = 3,
        .maxInFlight = 4,
        .maxCopies = 0,
        .partitions = true,
        .maxRestarts = 2,
        .staleState = false}},
  };
  for (const auto& [name, bounds] : cases) {
    SCOPED_TRACE(name);
    RaftRun run(bounds);
    RaftRun cleared(bounds);
    RaftRun child(bounds);
    std::size_t changed = 0;  // states that had stale state to clear
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      std::mt19937_64 random(seed);
      run.load(RaftRun(bounds).save().value());
      for (std::size_t k = 1; k <= 60; ++k) {
        const std::string step = run.chooseStep(random);
        if (step.empty()) {
          break;
        }
        run.apply(step);
        if (k % 3 != 0) {
          continue;
        }
        changed += expectSameFutureCleared(run, cleared, child) ? 1 : 0;
      }
    }
    EXPECT_GT(changed, 25U) << "the states held stale state to clear";
  }
}

TEST(RaftStaleStateTest, SmallSearchesKeepTheirPinnedCounts) {
  // As testdata/search_counts.txt pins the default searches: a change to
  // what the key leaves out changes these, and updates them with its
  // reason. Kept, the same searches reach 946 states (7,592 steps, depth 14)
  // and 10,536 (40,976, 17).
  struct Pinned {
    const char* name;
    Settings settings;
    std::uint64_t states, steps, depth;
  };
  const Pinned pinned[] = {
      {"the network a set",
       {{"max-term", 1}, {"max-commands", 0}, {"max-copies", 1}, {"max-messages", 0}},
       67,
       466,
       10},
      {"two messages", {{"max-term", 2}, {"max-commands", 0}}, 5252, 21089, 15},
  };
  const RaftComponent component;
  for (const Pinned& row : pinned) {
    SCOPED_TRACE(row.name);
    Options options{.settings = row.settings, .search = true, .staleState = false};
    options.settings = completeSettings(component, options);
    const Report report = exploreExhaustive(component, options, Resources{.jobs = 2});
    EXPECT_FALSE(report.failure.has_value());
    EXPECT_EQ(report.states, row.states);
    EXPECT_EQ(report.steps, row.steps);
    EXPECT_EQ(report.depth, row.depth);
  }
}

TEST(RaftStaleStateTest, EveryPlantedFaultIsFoundAsNearWithTheStaleStateLeftOut) {
  // The least bounds at which the search finds each. A reply sent before
  // the sync lets a node's term fall, which the reduction assumes the real
  // nodes never do.
  const std::pair<const char*, Settings> faults[] = {
      {"vote-cleared-by-append", {{"max-term", 2}, {"max-commands", 0}, {"max-messages", 1}}},
      {"any-term-vote-counted", {{"max-term", 2}, {"max-commands", 0}}},
      {"reply-before-sync", {{"max-term", 1}, {"max-commands", 0}, {"max-restarts", 1}}},
      {"equal-log-refused", {}},
      {"length-as-match", {{"max-term", 2}, {"max-commands", 2}, {"max-messages", 1}}},
  };
  for (const auto& [name, settings] : faults) {
    SCOPED_TRACE(name);
    const PlantedFault* fault = findPlantedFault("raft", name);
    ASSERT_NE(fault, nullptr);
    const std::unique_ptr<Component> component = fault->make();
    Report reports[2];
    for (const bool staleState : {true, false}) {
      Options options{.settings = settings, .search = true, .staleState = staleState};
      options.settings.set("max-snapshots", 0);
      Report& report = reports[staleState ? 0 : 1];
      report = exploreExhaustive(*component, options, Resources{.jobs = 2});
      ASSERT_TRUE(report.failure.has_value()) << (staleState ? "" : "stale state left out");
      const Schedule replayed = replay(*component, options, report.failure->steps);
      ASSERT_TRUE(replayed.violation.has_value());
      EXPECT_EQ(replayed.violation->invariant, report.failure->violation.invariant);
    }
    EXPECT_EQ(reports[1].failure->foundAfter, reports[0].failure->foundAfter);
    EXPECT_EQ(reports[1].failure->violation.invariant, reports[0].failure->violation.invariant);
    EXPECT_LE(reports[1].states, reports[0].states);
  }
}

}  // namespace
}  // namespace explore::raft
