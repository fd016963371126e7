// The explorer sees a coordinator that reads replies loosely. Each planted
// coordinator takes some answer for agreement that the protocol makes a no:
// a line that only starts with "OK", "OK" after a blank line, or "OK" after
// the time-out. Participants that answered only "OK", "NO", a slow "OK" or
// nothing could not tell such a coordinator from the real one; with the
// near-miss and late answers among the participants', both ways of
// exploring catch each one, and the shrunk trace reproduces.
//
// A fault is planted by handing the real coordinator the reply that a
// reader with the fault would act on ("OK" on time), while the participant's
// record keeps the answer it gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/twopc/twopc_run.h"

namespace explore {
namespace {

using twopc::ParticipantAnswer;

class PlantedTwoPc final : public Component {
 public:
  PlantedTwoPc(twopc::Bounds bounds, twopc::Planted planted)
      : bounds_(bounds), planted_(std::move(planted)) {}
  std::string_view name() const override { return "2pc"; }
  std::unique_ptr<Run> start(const Options& /*options*/) const override {
    return std::make_unique<twopc::TwoPhaseCommitRun>(bounds_, planted_);
  }

 private:
  twopc::Bounds bounds_;
  twopc::Planted planted_;
};

struct LooseReader {
  std::string name;
  std::vector<ParticipantAnswer> takenForOk;
  bool cheap;  // no answer it misreads outlasts the time-out
};

const std::vector<LooseReader>& looseReaders() {
  static const std::vector<LooseReader> readers = {
      {"takes a line that starts with OK", {twopc::paOkay, twopc::paOkAndMore}, true},
      {"skips blank lines before the reply", {twopc::paBlankOk}, true},
      {"waits past its time-out", {twopc::paLate}, false},
  };
  return readers;
}

twopc::Planted plant(const LooseReader& reader) {
  return {.wire = [answers = reader.takenForOk](ParticipantAnswer answer) {
    if (std::ranges::find(answers, answer) != answers.end()) {
      return twopc::WireReply{.reply = {.bytes = "OK\n"}};
    }
    return twopc::wireReplyFor(answer);
  }};
}

void expectReproduces(const Component& component, const Options& options, const Failure& failure) {
  EXPECT_EQ(failure.violation.invariant, "StateTable") << failure.violation.detail;
  const Schedule replayed = replay(component, options, failure.steps);
  ASSERT_TRUE(replayed.violation.has_value()) << testing::PrintToString(failure.steps);
  EXPECT_EQ(replayed.violation->invariant, failure.violation.invariant);
  EXPECT_EQ(replayed.steps, failure.steps) << "every step of a shrunk trace applies";
}

TEST(TwoPcPlantedFaultTest, TheSearchCatchesEachLooseReaderInThreeSteps) {
  // One transaction and one remote node hold every fault: begin, add the
  // node, and the one operation it misreads the answer to. The search
  // reaches the misread answer before any that would outlast the time-out.
  for (const LooseReader& reader : looseReaders()) {
    SCOPED_TRACE(reader.name);
    const PlantedTwoPc component({.transactions = 1, .remoteNodes = 1, .timeouts = 1},
                                 plant(reader));
    const Report report = exploreExhaustive(component, Options{});
    ASSERT_TRUE(report.failure.has_value()) << summaryLine(report, Options{});
    EXPECT_EQ(report.failure->steps.size(), 3U) << testing::PrintToString(report.failure->steps);
    expectReproduces(component, Options{}, *report.failure);
  }
}

TEST(TwoPcPlantedFaultTest, RandomSchedulesCatchTheReadersOfNearMisses) {
  const Options options{.stepsPerSchedule = 40};
  for (const LooseReader& reader : looseReaders()) {
    if (!reader.cheap) {
      continue;
    }
    SCOPED_TRACE(reader.name);
    const PlantedTwoPc component({.transactions = 5}, plant(reader));
    const Report report = exploreRandom(component, options, Budget{.seeds = 50});
    ASSERT_TRUE(report.failure.has_value()) << summaryLine(report, options);
    // Begin, add, prepare, commit, and the begins that hand out the
    // identifier the trace names, which shrinking cannot drop.
    EXPECT_LE(report.failure->steps.size(), 10U) << testing::PrintToString(report.failure->steps);
    expectReproduces(component, options, *report.failure);
  }
}

}  // namespace
}  // namespace explore
