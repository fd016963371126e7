// Each invariant catches a hand-made state that breaks it, and a sound
// state passes them all.
#include "tools/tla_explore/raft/raft_invariants.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace explore::raft {
namespace {

using core::raft::LogEntry;
using core::raft::RaftNode;

// Entries of the given terms and commands, indexed from 1.
std::vector<LogEntry> logOf(const std::vector<std::pair<core::raft::Term, std::string>>& entries) {
  std::vector<LogEntry> log;
  log.reserve(entries.size());
  for (const auto& [term, command] : entries) {
    // The size is read before the push, so the first entry gets index 1 and the indexes have no
    // gaps.
    log.push_back(LogEntry{.term = term, .index = log.size() + 1, .command = command});
  }
  return log;
}

// Three nodes and what was observed of them.
struct World {
  std::vector<RaftNode> nodes = std::vector<RaftNode>(3);
  RaftObservations observations;

  // Node k gets the id n(k+1), so w[0] is n1. The ids must differ because leaders and their logs
  // are recorded by id; equal ids would merge two leaders into one.
  World() {
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      nodes[k].id = "n" + std::to_string(k + 1);
    }
  }
  RaftNode& operator[](std::size_t k) { return nodes[k]; }
  // The pointers refer into nodes and are valid only while that vector is not resized.
  RaftNodes all() const {
    RaftNodes pointers;
    for (const RaftNode& node : nodes) {
      pointers.push_back(&node);
    }
    return pointers;
  }
  // Changes only this node's role and term. A previous leader stays one until the case demotes it.
  void lead(std::size_t k, core::raft::Term term) {
    nodes[k].state = core::raft::rsLeader;
    nodes[k].currentTerm = term;
  }
  // Called inside a case to record an intermediate state. The test body observes once more after
  // build, so a case leaves its last change unobserved.
  void step() { observe(observations, all()); }
};

struct Case {
  const char* name;
  const char* invariant;  // "" for a sound state
  std::function<void(World&)> build;
};

// ctest lists a case by its name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RaftInvariantTest : public testing::TestWithParam<Case> {};

TEST_P(RaftInvariantTest, FindsTheBrokenInvariant) {
  World world;
  GetParam().build(world);
  world.step();
  const std::optional<Violation> found = checkRaft(world.observations, world.all());
  if (std::string(GetParam().invariant).empty()) {
    // The streamed message is evaluated only when the expectation fails, and then found has a
    // value.
    EXPECT_FALSE(found.has_value()) << found->invariant << ": " << found->detail;
  } else {
    // ASSERT ends the test here if nothing was found, before found is dereferenced below.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->invariant, GetParam().invariant) << found->detail;
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, RaftInvariantTest,
    testing::Values(Case{"SoundReplicatedCluster", "",
                         [](World& w) {
                           w.lead(0, 2);
                           for (std::size_t k = 0; k < 3; ++k) {
                             w[k].currentTerm = 2;
                             w[k].log = logOf({{1, "a"}, {2, "b"}});
                             w[k].commitIndex = 2;
                             w[k].lastApplied = 1;
                             recordApply(w.observations, w[k].id, 1, "a");
                           }
                           // The third node lags by one entry, so its commitIndex drops to 1 to
                           // stay within its log. Its lastApplied of 1 still fits.
                           w[2].log.pop_back();
                           w[2].commitIndex = 1;
                         }},
                    Case{"TwoLeadersOfOneTerm", "ElectionSafety",
                         [](World& w) {
                           w.lead(0, 2);
                           w.lead(1, 2);
                         }},
                    Case{"ALeaderOfATermThatHadOneBefore", "ElectionSafety",
                         [](World& w) {
                           w.lead(0, 2);
                           // Records n1 as leader of term 2 before it steps down. Without this
                           // step only n2 would be known for that term and nothing would fail.
                           w.step();
                           w[0].state = core::raft::rsFollower;
                           w.lead(1, 2);
                         }},
                    Case{"SameTermAtAnIndexButDifferentPrefix", "LogMatching",
                         [](World& w) {
                           // Both logs have term 2 at index 2, so the search stops there and the
                           // scan from 1 finds a against x.
                           w[0].log = logOf({{1, "a"}, {2, "b"}});
                           w[1].log = logOf({{1, "x"}, {2, "b"}});
                         }},
                    Case{"SameTermAndIndexButDifferentCommand", "LogMatching",
                         [](World& w) {
                           w[0].log = logOf({{1, "a"}});
                           w[2].log = logOf({{1, "b"}});
                         }},
                    Case{"LaterLeaderWithoutACommittedEntry", "LeaderCompleteness",
                         [](World& w) {
                           // The term is set before the step because it is stored with the commit.
                           // The new leader's term 2 is above 1, so n2 is judged, and its log is
                           // empty.
                           w[0].currentTerm = 1;
                           w[0].log = logOf({{1, "a"}});
                           w[0].commitIndex = 1;
                           w.step();
                           w.lead(1, 2);
                         }},
                    Case{"TwoCommandsAppliedAtOneIndex", "StateMachineSafety",
                         [](World& w) {
                           // The nodes' own fields stay untouched, so no other invariant fails
                           // first and the breach kept in broken is reported.
                           recordApply(w.observations, "n1", 1, "a");
                           recordApply(w.observations, "n3", 1, "b");
                         }},
                    Case{"LeaderLosesAnEntryWithinItsTerm", "LeaderAppendOnly",
                         [](World& w) {
                           w.lead(0, 2);
                           w[0].log = logOf({{2, "a"}, {2, "b"}});
                           // Saves both entries as the leader's log. The final observation then
                           // finds index 2 gone in the same term.
                           w.step();
                           w[0].log.pop_back();
                         }},
                    Case{"LeaderChangesAnEntryWithinItsTerm", "LeaderAppendOnly",
                         [](World& w) {
                           w.lead(0, 2);
                           w[0].log = logOf({{2, "a"}});
                           w.step();
                           // The length stays 1 and only the command changes, so comparing log
                           // sizes would miss this.
                           w[0].log = logOf({{2, "b"}});
                         }},
                    Case{"ANewTermMayStartFromAnotherLog", "",
                         [](World& w) {
                           w.lead(0, 2);
                           w[0].log = logOf({{2, "a"}});
                           w.step();
                           // The saved log belongs to term 2, so in term 3 it is not compared and
                           // the emptied log passes. Nothing was committed that the leader could
                           // lack.
                           w.lead(0, 3);
                           w[0].log.clear();
                         }},
                    Case{"AnElectableNodeWithoutACommittedEntry", "ElectableHoldCommitted",
                         [](World& w) {
                           // Entry a of term 1 committed by counting its
                           // replicas in term 3; n2's entry of term 2 is more
                           // up to date than n3's copy of a, so n3 would
                           // elect n2, which would overwrite a.
                           w[0].log = w[2].log = logOf({{1, "a"}});
                           // The commit is recorded as seen in term 3 although the entry is of
                           // term 1.
                           w[0].currentTerm = 3;
                           w[0].commitIndex = 1;
                           // Term 2 beats the last term 1 of both other nodes, so n2 gets all
                           // three votes. LogMatching passes because the terms at index 1 differ,
                           // and with no leader LeaderCompleteness has nothing to judge.
                           w[1].log = logOf({{2, "b"}});
                         }},
                    Case{"ACommittedEntryOnAMajorityHoldsAgainstAShorterLog", "",
                         [](World& w) {
                           w[0].log = w[2].log = logOf({{2, "a"}});
                           w[0].currentTerm = 2;
                           w[0].commitIndex = 1;
                           // n2 lacks the committed entry, but its last term 1 loses to 2, leaving
                           // only its own vote: 1 * 2 > 3 is false, so it is not electable.
                           w[1].log = logOf({{1, "b"}});
                         }},
                    Case{"CommitBeyondTheLog", "CommitWithinLog",
                         [](World& w) {
                           // Two nodes hold a, so each electable node has the committed entry and
                           // the earlier checks pass. observe() records index 1 only, as n2's log
                           // ends there.
                           w[0].log = w[1].log = logOf({{1, "a"}});
                           w[1].commitIndex = 2;
                         }},
                    Case{"AppliedBeyondTheCommit", "AppliedWithinCommit",
                         [](World& w) {
                           // Two entries keep lastApplied 2 within the log, so only the bound
                           // against commitIndex 1 is broken.
                           w[0].log = w[2].log = logOf({{1, "a"}, {1, "b"}});
                           w[2].commitIndex = 1;
                           w[2].lastApplied = 2;
                         }}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace explore::raft
