/*
 * Carries out a parsed command and returns its exit status: either a trace is replayed, or the
 * components are explored in turn and their results printed. runCommand checks the machine's
 * resources first, then picks the path; the random or the exhaustive explorer reaches
 * exploreComponents as a function, so time sharing, stop handling and reporting are common to
 * both. The trace that reportFailure writes is what the replay path reads back. Problems with
 * resources or a trace to replay leave as exceptions, while those met in writing a trace become a
 * line of output.
 */
#include "tools/tla_explore/run_command.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tools/tla_explore/registry.h"
#include "tools/tla_explore/resources.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/stop_request.h"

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

}  // namespace

// Requires report.failure to be set. The steps are printed before the file is written, so they are
// shown even when the directory is unwritable.
void reportFailure(const Command& command, const Component& component, const Options& options,
                   const Report& report, std::ostream& out) {
  const Failure& failure = *report.failure;
  out << report.component << ": violation of " << describe(failure.violation) << '\n';
  out << "  found "
      << (failure.seed ? "with seed " + std::to_string(*failure.seed)
                       : std::string("by the exhaustive search"))
      << " after " << failure.foundAfter << " steps, shrunk to " << failure.steps.size() << ":\n";
  printSteps(out, failure.steps);
  // For example raft-seed7.trace, or raft-exhaustive.trace when there is no seed.
  const std::string path =
      command.traceDirectory + '/' + report.component + '-' +
      (failure.seed ? "seed" + std::to_string(*failure.seed) : std::string("exhaustive")) +
      ".trace";
  // Settings are completed for the kind of run that found the failure, because a replay takes them
  // from the trace and not from the command line.
  Options used = options;
  used.search = report.exhaustive;
  // Both kinds of error end here, so that a trace that cannot be written does not hide the
  // violation or change the exit status.
  try {
    makeTraceDirectory(command.traceDirectory);
    writeTraceFile(path, Trace{.component = report.component,
                               .settings = completeSettings(component, used),
                               .fault = command.fault,
                               .seed = failure.seed,
                               .violation = failure.violation,
                               .steps = failure.steps});
    out << "  trace written to " << path << " (replay with --replay " << path << ")\n";
  } catch (const TraceError& error) {
    out << "  " << error.what() << '\n';
  } catch (const ResourceError& error) {
    out << "  " << error.what() << '\n';
  }
}

std::string crashEnding(const Component& component) {
  return std::string(component.name()) + ": the exploration ended with that crash, 1 violation";
}

namespace {

// Either way the result is partial: the message gives the depth covered, since the absence of a
// violation holds just that far.
void reportOutOfMemory(const Command& command, const Report& report, std::ostream& out) {
  out << report.component << ": the search "
      << (report.allocationFailed
              ? std::string("ran out of memory (an allocation failed: a limit such as ulimit -v "
                            "is below its budget)")
              : "reached its memory budget of " +
                    std::to_string(command.resources.maxMemory >> 20) + " MiB")
      << " and stopped before it had visited every state: it covered every schedule of up to "
      << report.depth << " steps and " << report.states
      << " distinct states without a violation (raise --max-memory, or lower the bounds)\n";
}

void reportStop(const Report& report, std::ostream& out) {
  out << report.component << ": stopped by " << signalName(report.stoppedBy);
  if (report.exhaustive) {
    out << " before the search had visited every state: it covered every schedule of up to "
        << report.depth << " steps and " << report.states
        << " distinct states without a violation\n";
    return;
  }
  // The first schedule sets firstSeed and lastSeed, so without one there is no range to print.
  if (report.schedules == 0) {
    out << " before its first schedule\n";
    return;
  }
  out << ": seeds " << report.firstSeed << " to " << report.lastSeed
      << " ran (the last up to the stop), without a violation\n";
}

}  // namespace

// A violation outranks running out of memory in the exit status, whichever comes first. A stop
// without a violation ends the loop at once and returns the signal's number added to kExitStopped,
// whatever earlier components found.
int exploreComponents(const Command& command, std::ostream& out, ProgressLine& progressLine,
                      const ComponentExplorer& exploreOne) {
  const auto listener = [&](const Report& report) { progressLine.show(progressText(report)); };
  const auto started = std::chrono::steady_clock::now();
  int status = kExitClean;
  for (std::size_t k = 0; k < command.components.size(); ++k) {
    const Component& component = *command.components[k];
    Budget budget = command.budget;
    if (budget.seconds) {
      // The time left, shared among the components still to run.
      const double spent =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // With 60 s for three components the first gets 20; if it takes 5, the second gets (60 - 5)
      // / 2 = 27.5. The max keeps an overrun from giving a negative budget.
      budget.seconds = std::max(0.0, *command.budget.seconds - spent) /
                       static_cast<double>(command.components.size() - k);
    }
    const Report report = exploreOne(component, budget, listener);
    progressLine.clear();
    if (report.stoppedBy != 0 && !report.failure) {
      reportStop(report, out);
      out << summaryLine(component, report, command.options) << '\n';
      return kExitStopped + report.stoppedBy;
    }
    if (report.failure) {
      reportFailure(command, component, command.options, report, out);
      status = kExitViolation;
    }
    if (report.endedByCrash) {
      out << crashEnding(component) << '\n';
      continue;
    }
    if (report.outOfMemory) {
      reportOutOfMemory(command, report, out);
      if (status == kExitClean) {
        status = kExitOutOfMemory;
      }
      continue;
    }
    out << summaryLine(component, report, command.options) << '\n';
  }
  return status;
}

// Runs the recorded steps again and returns kExitViolation for a violation of either kind, the
// recorded one or another.
int replayTrace(const Trace& trace, const Component& component, const std::string& path,
                std::ostream& out) {
  // Flushed so that the heading is out even if the first step crashes the process.
  out << "replaying " << path << ": " << trace.component << ", " << trace.steps.size() << " steps\n"
      << std::flush;
  Schedule replayed;
  try {
    replayed =
        replay(component, Options{.settings = trace.settings}, trace.steps,
               [&out](std::size_t position, const std::string& step, const StepOutcome& outcome) {
                 // Flushed step by step: a crash in the next one loses none.
                 out << "  " << position + 1 << ' ' << shown(step)
                     << (outcome.applied ? "" : "  (skipped: does not apply)") << '\n'
                     << std::flush;
               });
  } catch (const std::invalid_argument& error) {
    throw TraceError(path + ": " + shown(error.what()));
  }
  if (!replayed.violation) {
    out << "no violation" << (trace.violation ? "; the recorded one does not reproduce" : "")
        << '\n';
    return kExitClean;
  }
  // Compares the invariant's name and not the detail, so a different detail still counts as
  // reproduced. A trace without a recorded violation gets the plain "violation".
  const bool same = trace.violation && trace.violation->invariant == replayed.violation->invariant;
  out << (same ? "violation reproduces: " : "violation: ") << describe(*replayed.violation) << '\n';
  return kExitViolation;
}

// A failure found with a planted fault may well not reproduce on the real component, so the reader
// is told before the steps run.
void notePlantedFault(const Trace& trace, std::ostream& out) {
  if (trace.fault) {
    out << "note: this trace was found with the planted fault " << shown(*trace.fault)
        << ", which only the test-only program tla_explore_planted can plant "
           "(tla_explore_planted --replay FILE); here it replays on the real component\n";
  }
}

// Adds up the longest real time the steps may take. Up to and including kSlowReplaySeconds nothing
// is said; above it the replay is refused with a ResourceError, or with allowSlow goes on after a
// note. Thirteen steps of up to 5 s give 65, shown as "65 s".
void checkReplayTime(const Trace& trace, const Component& component, bool allowSlow,
                     const std::string& path, std::ostream& out) {
  double seconds = 0;
  for (const std::string& step : trace.steps) {
    seconds += component.secondsAtMost(step);
  }
  if (seconds <= kSlowReplaySeconds) {
    return;
  }
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.0f s", seconds);
  if (!allowSlow) {
    throw ResourceError(path + ": its steps could take up to " + figure +
                        " of real time (answers that outlast a time-out); "
                        "--allow-slow-replay runs it");
  }
  out << "note: this replay could take up to " << figure << " of real time\n" << std::flush;
}

int runCommand(const Command& command, std::ostream& out, ProgressLine& progress) {
  checkResources(command);
  if (command.replayFile) {
    const Trace trace = readTraceFile(*command.replayFile);
    const Component& component = *findComponent(trace.component);
    // Comes before the calls that print the note and the heading, so a refused replay leaves out
    // empty.
    checkReplayTime(trace, component, command.allowSlowReplay, *command.replayFile, out);
    notePlantedFault(trace, out);
    return replayTrace(trace, component, *command.replayFile, out);
  }
  // The time share in budget goes to the random explorer alone; the exhaustive search gets the
  // command's resources instead.
  return exploreComponents(
      command, out, progress,
      [&](const Component& component, const Budget& budget, const ProgressListener& listener) {
        return command.exhaustive
                   ? exploreExhaustive(component, command.options, command.resources, listener)
                   : exploreRandom(component, command.options, budget, listener);
      });
}

}  // namespace explore
