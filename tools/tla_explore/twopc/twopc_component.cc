/*
 * Connects the two-phase-commit runs to the explorer: it declares the settings, turns options into
 * Bounds and builds the runs. start chooses between a plain and a durable run by decision-log,
 * while restore builds a plain one and loads saved text into it. Construction goes through the
 * virtual makeRun and makeDurableRun, so a subclass can substitute its own runs without changing
 * start or restore. The runs built here receive the same remote nodes, started lazily by
 * remoteNodes.
 */
#include "tools/tla_explore/twopc/twopc_component.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "core/disttxn/disttxn.h"
#include "tools/tla_explore/twopc/durable_run.h"
#include "tools/tla_explore/twopc/twopc_step.h"

namespace explore::twopc {
namespace {

// Random schedules run many transactions over all three remote nodes and
// never wait out the coordinator's time-out unless asked to. The search
// takes one transaction with two local and two remote participants, which
// it covers in seconds; every step of it is real exchanges over loopback.
constexpr std::array<SettingDeclaration, 5> kSettings{{
    {.name = "max-transactions",
     .standard = 25,
     .forSearch = 1,
     .least = 1,
     .most = 1000,
     .help = "transactions begun in all"},
    {.name = "remote-nodes",
     .standard = 3,
     .forSearch = 2,
     .least = 0,
     .most = 3,
     .help = "remote participants (r1, r2, r3) beside the local l1 and l2"},
    {.name = "max-timeouts",
     .standard = 0,
     .forSearch = 0,
     .least = 0,
     .most = 1000,
     .help = "answers per schedule that outlast the 5 s participant time-out (each takes 5 s)"},
    {.name = "decision-log",
     .standard = 0,
     .forSearch = 0,
     .least = 0,
     .most = 1,
     .help = "1: the coordinator logs its decisions, and coordinator and participants crash"},
    {.name = "max-crashes",
     .standard = 4,
     .forSearch = 2,
     .least = 0,
     .most = 1000,
     .help = "crashes of the coordinator and the participants in all (with decision-log 1)"},
}};

}  // namespace

// The span refers to a constant with static storage, so it stays valid after the component is
// gone.
std::span<const SettingDeclaration> TwoPhaseCommitComponent::settings() const { return kSettings; }

// No declared minimum is below 0, so a value within its declared range converts to std::size_t
// without wrapping.
Bounds TwoPhaseCommitComponent::boundsOf(const Options& options) const {
  return Bounds{
      .transactions = static_cast<std::size_t>(setting(options, "max-transactions")),
      .remoteNodes = static_cast<std::size_t>(setting(options, "remote-nodes")),
      .timeouts = static_cast<std::size_t>(setting(options, "max-timeouts")),
  };
}

std::unique_ptr<Run> TwoPhaseCommitComponent::start(const Options& options) const {
  if (setting(options, "decision-log") != 0) {
    return makeDurableRun(boundsOf(options),
                          static_cast<std::size_t>(setting(options, "max-crashes")));
  }
  return makeRun(boundsOf(options));
}

std::unique_ptr<Run> TwoPhaseCommitComponent::makeDurableRun(const Bounds& bounds,
                                                             std::size_t crashes) const {
  return std::make_unique<DurableTwoPcRun>(bounds, crashes, remoteNodes());
}

// Does not look at decision-log, since only plain runs are saved as text. The pointer keeps its
// derived type until load has run; malformed text makes load throw std::invalid_argument.
std::unique_ptr<Run> TwoPhaseCommitComponent::restore(const Options& options,
                                                      std::string_view saved) const {
  std::unique_ptr<TwoPhaseCommitRun> run = makeRun(boundsOf(options));
  run->load(saved);
  return run;
}

// An upper bound, because it counts the outlasting answers in the line without knowing which
// messages will be sent. For "prepare t1 r1=late r2=ok,silent" it counts 2, and with the 5 s
// time-out returns 10. A line that parseStep rejects gives 0 instead of an exception.
double TwoPhaseCommitComponent::secondsAtMost(std::string_view line) const {
  Step step;
  try {
    step = parseStep(line);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  std::size_t outlasting = 0;
  for (const auto& [node, answers] : step.answers) {
    outlasting += static_cast<std::size_t>(std::ranges::count_if(answers, outlastsTimeout));
  }
  return static_cast<double>(outlasting) *
         static_cast<double>(core::disttxn::kParticipantTimeoutMs) / 1000.0;
}

std::unique_ptr<TwoPhaseCommitRun> TwoPhaseCommitComponent::makeRun(const Bounds& bounds) const {
  return std::make_unique<TwoPhaseCommitRun>(bounds, remoteNodes());
}

// call_once lets concurrent first callers start the nodes only once, with the others waiting until
// remotes_ is set. If startRemoteNodes throws, the flag stays unset and the next call tries again.
// remotes_ holds its share until the component is destroyed.
std::shared_ptr<RemoteNodes> TwoPhaseCommitComponent::remoteNodes() const {
  std::call_once(started_, [this] { remotes_ = startRemoteNodes(); });
  return remotes_;
}

}  // namespace explore::twopc

namespace explore {

std::unique_ptr<Component> makeTwoPhaseCommitComponent() {
  return std::make_unique<twopc::TwoPhaseCommitComponent>();
}

}  // namespace explore
