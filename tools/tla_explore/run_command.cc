#include "tools/tla_explore/run_command.h"

#include <stdexcept>
#include <string>

#include "tools/tla_explore/progress.h"
#include "tools/tla_explore/registry.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/trace.h"

namespace explore {
namespace {

std::string describe(const Violation& violation) {
  return violation.invariant + ": " + violation.detail;
}

void printSteps(std::ostream& out, const std::vector<std::string>& steps) {
  for (std::size_t k = 0; k < steps.size(); ++k) {
    out << "  " << k + 1 << ' ' << steps[k] << '\n';
  }
}

void reportFailure(const Command& command, const Report& report, std::ostream& out) {
  const Failure& failure = *report.failure;
  out << report.component << ": violation of " << describe(failure.violation) << '\n';
  out << "  found "
      << (failure.seed ? "with seed " + std::to_string(*failure.seed)
                       : std::string("by the exhaustive search"))
      << " after " << failure.foundAfter << " steps, shrunk to " << failure.steps.size() << ":\n";
  printSteps(out, failure.steps);
  const std::string path =
      command.traceDirectory + '/' + report.component + '-' +
      (failure.seed ? "seed" + std::to_string(*failure.seed) : std::string("exhaustive")) +
      ".trace";
  try {
    writeTraceFile(path, Trace{.component = report.component,
                               .options = command.options,
                               .seed = failure.seed,
                               .violation = failure.violation,
                               .steps = failure.steps});
    out << "  trace written to " << path << " (replay with --replay " << path << ")\n";
  } catch (const TraceError& error) {
    out << "  " << error.what() << '\n';
  }
}

int explore(const Command& command, std::ostream& out) {
  ProgressLine progressLine;
  const auto progress = [&](const Report& report) {
    progressLine.show(summaryLine(report, command.options));
  };
  int status = 0;
  for (const Component* component : command.components) {
    if (command.exhaustive && !component->start(command.options)->clone()) {
      out << component->name() << ": no exhaustive search, skipped\n";
      continue;
    }
    const Report report =
        command.exhaustive ? exploreExhaustive(*component, command.options, progress)
                           : exploreRandom(*component, command.options, command.budget, progress);
    progressLine.clear();
    if (report.failure) {
      reportFailure(command, report, out);
      status = 1;
    }
    out << summaryLine(report, command.options) << '\n';
  }
  return status;
}

int replayTrace(const std::string& path, std::ostream& out) {
  const Trace trace = readTraceFile(path);
  const Component* component = findComponent(trace.component);
  if (!component) {
    throw TraceError(path + ": unknown component '" + trace.component + "'");
  }
  out << "replaying " << path << ": " << trace.component << ", " << trace.steps.size()
      << " steps\n";
  Schedule replayed;
  try {
    replayed =
        replay(*component, trace.options, trace.steps,
               [&out](std::size_t position, const std::string& step, const StepOutcome& outcome) {
                 out << "  " << position + 1 << ' ' << step
                     << (outcome.applied ? "" : "  (skipped: does not apply)") << '\n';
               });
  } catch (const std::invalid_argument& error) {
    throw TraceError(path + ": " + error.what());
  }
  if (!replayed.violation) {
    out << "no violation" << (trace.violation ? "; the recorded one does not reproduce" : "")
        << '\n';
    return 0;
  }
  const bool same = trace.violation && trace.violation->invariant == replayed.violation->invariant;
  out << (same ? "violation reproduces: " : "violation: ") << describe(*replayed.violation) << '\n';
  return 1;
}

}  // namespace

int runCommand(const Command& command, std::ostream& out) {
  if (command.replayFile) {
    return replayTrace(*command.replayFile, out);
  }
  return explore(command, out);
}

}  // namespace explore
