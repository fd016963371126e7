/*
 * Runs explorations and replays in child processes, so that a crash of the code under test ends
 * only the child and can still be reported. The parent reads how the child ended and the record it
 * left. From a crash record it finds the path to the crashing step, shrinks that path with one
 * child per candidate, and reports it like any other violation. Statuses of several components are
 * merged into one, in which a violation outranks running out of memory.
 */
#include "tools/tla_explore/supervisor.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/tla_explore/child_process.h"
#include "tools/tla_explore/crash_record.h"
#include "tools/tla_explore/escaped_error.h"
#include "tools/tla_explore/registry.h"
#include "tools/tla_explore/resources.h"
#include "tools/tla_explore/run_command.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/search_path.h"
#include "tools/tla_explore/shrink.h"
#include "tools/tla_explore/stop_request.h"

namespace explore {
namespace {

// Runs body in a child whose escaping errors are reported under program.
ChildEnd inChild(std::string_view program, const std::function<int(int recordFd)>& body) {
  return runInChild([&](int recordFd) {
    // An exception cannot cross into the parent, so it is reported here and becomes the child's
    // exit status.
    try {
      return body(recordFd);
    } catch (...) {
      return reportEscapedError(program, "", std::current_exception(), std::cerr);
    }
  });
}

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    result.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return result;
}

// Replays candidate in a child: the steps that applied and the violation,
// a crash included.
Schedule replayInChild(const Component& component, const Options& options,
                       const std::vector<std::string>& candidate, std::string_view program) {
  const ChildEnd end = inChild(program, [&](int recordFd) {
    const Schedule replayed = replay(component, options, candidate);
    // The child's memory is gone once it ends, so the result travels back as lines of text in the
    // record. If the child crashes instead, the parent reads the record as a crash record.
    std::string answer;
    for (const std::string& step : replayed.steps) {
      answer += "taken " + step + '\n';
    }
    if (replayed.violation) {
      answer += "violation " + replayed.violation->invariant + '\n';
    }
    writeRecord(recordFd, answer);
    return kExitClean;
  });
  Schedule schedule;
  if (end.signal != 0) {
    const CrashRecord record = parseCrashRecord(end.record);
    schedule.steps = record.taken;
    // The crashing step did not finish, but it belongs to the failure: without it the shrunk list
    // would lack the step that crashes.
    if (record.step) {
      schedule.steps.push_back(*record.step);
    }
    schedule.violation = crashViolation(end.signal, record.step.value_or(""));
    return schedule;
  }
  // A child that failed without writing an answer yields no violation here, so shrinking treats
  // its candidate as one that does not fail.
  for (const std::string& line : lines(end.record)) {
    if (line.starts_with("taken ")) {
      schedule.steps.push_back(line.substr(6));
    } else if (line.starts_with("violation ")) {
      // The detail is left empty because shrinking compares only the invariant's name.
      schedule.violation = Violation{line.substr(10), {}};
    }
  }
  return schedule;
}

// The path to the crash that record describes: the steps before it and the
// crashing step; nothing when the crash came outside a step or its path
// cannot be found again.
std::optional<std::vector<std::string>> crashPath(const Component& component,
                                                  const Options& options, const CrashRecord& record,
                                                  std::string_view program) {
  if (!record.step) {
    return std::nullopt;
  }
  // For a random schedule or a replay, the record already lists the steps taken; a search records
  // only fingerprints, from which the steps must be found again.
  std::vector<std::string> steps = record.taken;
  if (record.inSearch) {
    // Every state before the crashing step was expanded in full at an
    // earlier level, so following the chain takes no step that crashes.
    std::vector<std::uint64_t> chain = record.chain;
    // The record lists the chain from the crashing state back to the start, while
    // pathByFingerprints follows it from the start.
    std::ranges::reverse(chain);
    const ChildEnd end = inChild(program, [&](int recordFd) {
      std::string answer;
      for (const std::string& step : pathByFingerprints(component, options, chain)) {
        answer += step + '\n';
      }
      writeRecord(recordFd, answer);
      return kExitClean;
    });
    // Without a complete path there is nothing to replay, so the caller reports the crash without
    // steps.
    if (end.signal != 0 || end.exitStatus != kExitClean) {
      return std::nullopt;
    }
    steps = lines(end.record);
  }
  steps.push_back(*record.step);
  return steps;
}

// Reports the crash that ended an exploration of component.
void reportCrash(const Command& command, const Component& component, const ChildEnd& end,
                 std::string_view program, std::ostream& out) {
  const CrashRecord record = parseCrashRecord(end.record);
  Options used = command.options;
  // The replays must run under the options the exploration had, including the settings that are
  // filled in by default for a search.
  used.search = command.exhaustive;
  used.settings = completeSettings(component, used);
  const std::optional<Failure> failure = crashFailure(component, used, record, end.signal, program);
  if (!failure) {
    out << component.name() << ": violation of " << signalName(end.signal)
        << ": the code under test died of " << signalName(end.signal)
        << " outside any step that can be replayed (while a state was rebuilt)\n";
    return;
  }
  Report report{.component = std::string(component.name()), .exhaustive = command.exhaustive};
  report.failure = *failure;
  reportFailure(command, component, command.options, report, out);
  out << crashEnding(component) << '\n';
}

}  // namespace

std::optional<Failure> crashFailure(const Component& component, const Options& options,
                                    const CrashRecord& record, int signal,
                                    std::string_view program) {
  const std::optional<std::vector<std::string>> path =
      crashPath(component, options, record, program);
  if (!path) {
    return std::nullopt;
  }
  // shrink keeps only candidates whose violation has this invariant name, so a candidate that
  // breaks another invariant is not taken for this crash.
  const Violation violation = crashViolation(signal, path->back());
  std::vector<std::string> shrunk =
      shrink(*path, violation.invariant, [&](const std::vector<std::string>& candidate) {
        return replayInChild(component, options, candidate, program);
      });
  // The crash as the shrunk path shows it: its last step is the one that
  // crashes.
  const Schedule last = replayInChild(component, options, shrunk, program);
  return Failure{.seed = record.seed,
                 .violation = last.violation ? *last.violation : violation,
                 .foundAfter = path->size(),
                 .steps = std::move(shrunk)};
}

int runSupervised(const Command& command, std::string_view program, std::ostream& out,
                  ProgressLine& progress) {
  checkResources(command);
  if (command.replayFile) {
    const Trace trace = readTraceFile(*command.replayFile);
    const Component& component = *findComponent(trace.component);
    checkReplayTime(trace, component, command.allowSlowReplay, *command.replayFile, out);
    notePlantedFault(trace, out);
    return replaySupervised(trace, component, *command.replayFile, program, out);
  }
  const auto started = std::chrono::steady_clock::now();
  int status = kExitClean;
  for (std::size_t k = 0; k < command.components.size(); ++k) {
    if (stopRequested()) {
      return kExitStopped + stopSignal();
    }
    Command one = command;
    one.components = {command.components[k]};
    if (command.budget.seconds) {
      const double spent =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // The time left is split evenly over the components still to run, this one included. With 60
      // seconds for three components, of which the first used 10, the second gets (60 - 10) / 2 =
      // 25. Time that one leaves unused thus passes to the later ones, and an overrun gives 0, not
      // a negative budget.
      one.budget.seconds = std::max(0.0, *command.budget.seconds - spent) /
                           static_cast<double>(command.components.size() - k);
    }
    // Text still buffered here would be inherited by the child and could be printed twice.
    out.flush();
    const ChildEnd end =
        inChild(program, [&](int) { return runCommand(one, std::cout, progress); });
    // A crash in the code under test leaves its signal in the record; a child that died with none
    // recorded was ended in some other way.
    if (end.signal != 0 && parseCrashRecord(end.record).signal == 0) {
      // Not a crash of the code under test: a signal from outside.
      progress.clear();
      // SIGKILL cannot be caught, so no record can exist for it; it is taken as the kernel's
      // answer to exhausted memory.
      if (end.signal == SIGKILL) {
        out << command.components[k]->name()
            << ": the exploration was killed (SIGKILL; the kernel kills a process that runs the "
               "machine out of memory: --max-memory keeps the search within a budget)\n";
        return kExitOutOfMemory;
      }
      return kExitStopped + end.signal;
    }
    if (end.signal != 0) {
      progress.clear();
      reportCrash(command, *command.components[k], end, program, out);
      status = kExitViolation;
      // A crash ends only this component's exploration; the next one starts in a child of its own.
      continue;
    }
    switch (end.exitStatus) {
      case kExitClean:
        break;
      case kExitViolation:
        status = kExitViolation;
        break;
      case kExitOutOfMemory:
        // Replaces only a clean status, while a violation replaces whatever came before: out of
        // memory and then a violation gives kExitViolation, and so does the reverse order.
        status = status == kExitClean ? kExitOutOfMemory : status;
        break;
      default:  // a bad command line, a fault of the explorer, a stop
        // Ends the whole run at once, so the remaining components are not explored.
        return end.exitStatus;
    }
  }
  return status;
}

int replaySupervised(const Trace& trace, const Component& component, const std::string& path,
                     std::string_view program, std::ostream& out) {
  out.flush();
  const ChildEnd end =
      inChild(program, [&](int) { return replayTrace(trace, component, path, std::cout); });
  // The child came to its own end and has already printed its report, so only its status is passed
  // on.
  if (end.signal == 0) {
    return end.exitStatus;
  }
  const CrashRecord record = parseCrashRecord(end.record);
  const Violation violation = crashViolation(end.signal, shown(record.step.value_or("")));
  // Only the invariant's name is compared, so a crash by the same signal counts as reproduced even
  // if it comes at another step than the trace recorded.
  const bool same = trace.violation && trace.violation->invariant == violation.invariant;
  out << (same ? "violation reproduces: " : "violation: ") << violation.invariant << ": "
      << violation.detail << '\n';
  return kExitViolation;
}

}  // namespace explore
