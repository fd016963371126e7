// The checker can fail: each of three rules that keep Raft safe is swapped
// back for the rule it replaced, re-created around the real handlers, and
// the explorer must find the violation quickly and shrink it to a short
// trace that still reproduces.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/raft_explore.h"
#include "tools/tla_explore/schedule.h"

namespace explore {
namespace {

using core::raft::NodeId;
using core::raft::RaftMessage;
using core::raft::RaftNode;

enum OldRule : std::uint8_t {
  // An append of the node's own term cleared its vote, so it could vote
  // again in that term.
  orVoteClearedByAppend,
  // A granted vote counted whatever term it was given in.
  orAnyTermVoteCounted,
  // An append reply carried the follower's term at arrival and its whole
  // log length as match, and the leader took replies of any lower term as
  // current.
  orLengthAsMatch,
};

class OldRuleRun : public RaftRun {
 public:
  OldRuleRun(const Options& options, OldRule rule) : RaftRun(options), rule_(rule) {}
  std::unique_ptr<Run> clone() const override { return std::make_unique<OldRuleRun>(*this); }

 protected:
  RaftMessage deliverAppendEntries(RaftNode& follower, const RaftMessage& request) override {
    const core::raft::Term termAtArrival = follower.currentTerm;
    RaftMessage reply = RaftRun::deliverAppendEntries(follower, request);
    if (rule_ == orVoteClearedByAppend && request.term == termAtArrival) {
      follower.votedFor.clear();
    }
    if (rule_ == orLengthAsMatch) {
      reply.term = termAtArrival;
      if (reply.success) {
        reply.matchIndex = lastLogIndex(follower);
      }
    }
    return reply;
  }

  void deliverVoteReply(RaftNode& candidate, const RaftMessage& reply) override {
    RaftMessage counted = reply;
    if (rule_ == orAnyTermVoteCounted && reply.success && reply.term < candidate.currentTerm) {
      counted.term = candidate.currentTerm;
    }
    RaftRun::deliverVoteReply(candidate, counted);
  }

  void deliverAppendReply(RaftNode& leader, const NodeId& follower,
                          const RaftMessage& reply) override {
    RaftMessage taken = reply;
    if (rule_ == orLengthAsMatch && reply.term < leader.currentTerm) {
      taken.term = leader.currentTerm;
    }
    RaftRun::deliverAppendReply(leader, follower, taken);
  }

 private:
  OldRule rule_;
};

class OldRuleRaft : public Component {
 public:
  explicit OldRuleRaft(OldRule rule) : rule_(rule) {}
  std::string_view name() const override { return "raft"; }
  std::unique_ptr<Run> start(const Options& options) const override {
    return std::make_unique<OldRuleRun>(options, rule_);
  }

 private:
  OldRule rule_;
};

constexpr std::size_t kShortTrace = 30;

void expectCaughtAndShrunk(const Component& component, const Options& options,
                           const Report& report) {
  ASSERT_TRUE(report.failure.has_value()) << summaryLine(report, options);
  const Failure& failure = *report.failure;
  EXPECT_LT(failure.steps.size(), kShortTrace) << failure.violation.invariant;
  EXPECT_LE(failure.steps.size(), failure.foundAfter);
  const Schedule replayed = replay(component, options, failure.steps);
  ASSERT_TRUE(replayed.violation.has_value());
  EXPECT_EQ(replayed.violation->invariant, failure.violation.invariant);
  EXPECT_EQ(replayed.steps, failure.steps) << "every step of a shrunk trace applies";
}

struct Case {
  const char* name;
  OldRule rule;
  const char* invariants;  // the invariants that the old rule is expected to break
};

class PlantedFaultTest : public testing::TestWithParam<Case> {};

// Each old rule is caught within this many seeds (the slowest, the match
// by log length, needs a commit, a stale entry and a later election).
const Budget kSmallBudget{.seeds = 200};
const Options kShortSchedules{.stepsPerSchedule = 80};

TEST_P(PlantedFaultTest, RandomSchedulesFindItAndShrinkIt) {
  const OldRuleRaft component(GetParam().rule);
  const Options options = kShortSchedules;
  const Report report = exploreRandom(component, options, kSmallBudget);
  expectCaughtAndShrunk(component, options, report);
  if (report.failure) {
    EXPECT_NE(std::string(GetParam().invariants).find(report.failure->violation.invariant),
              std::string::npos)
        << report.failure->violation.invariant << ": " << report.failure->violation.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(
    OldRules, PlantedFaultTest,
    testing::Values(Case{"VoteClearedByAppend", orVoteClearedByAppend, "ElectionSafety"},
                    Case{"AnyTermVoteCounted", orAnyTermVoteCounted, "ElectionSafety"},
                    Case{"LengthAsMatch", orLengthAsMatch,
                         "LogMatching LeaderCompleteness StateMachineSafety CommitWithinLog"}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(PlantedFaultTest, TheMendedRulesPassShortSchedules) {
  const RaftComponent component;
  const Report report = exploreRandom(component, kShortSchedules, Budget{.seeds = 100});
  EXPECT_FALSE(report.failure.has_value()) << report.failure->violation.detail;
  EXPECT_EQ(report.schedules, 100U);
}

TEST(PlantedFaultSearchTest, TheSearchFindsAShortestVoteFault) {
  for (OldRule rule : {orVoteClearedByAppend, orAnyTermVoteCounted}) {
    const OldRuleRaft component(rule);
    const Options options{.maxTerm = 2, .maxCommands = 0, .maxInFlight = 2, .partitions = false};
    const Report report = exploreExhaustive(component, options);
    expectCaughtAndShrunk(component, options, report);
    if (report.failure) {
      EXPECT_EQ(report.failure->violation.invariant, "ElectionSafety");
    }
  }
}

}  // namespace
}  // namespace explore
