// Carrying out a command as runCommand does, with every exploration and
// every replay in a child process (child_process.h), so that a crash of the
// code under test (a fatal signal, an abort, an exception that reaches
// std::terminate) is a finding, not the end of the explorer: the crash is
// reported as a violation named by its signal ("SIGSEGV"), with the path
// that led to it, shrunk by replaying candidates in children, written as a
// trace, and the run ends with kExitViolation. A replayed trace that
// crashes reports the crash the same way. A child killed from outside ends
// the run: with kExitOutOfMemory for SIGKILL (what the kernel sends when
// memory runs out), else with 128 plus the signal.
//
// Thread safety: call it from a process with one thread, as a program's
// main does.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/crash_record.h"
#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/progress.h"
#include "tools/tla_explore/trace.h"

namespace explore {

// runCommand in children. program names the program in the messages of an
// error that ends a child ("tla_explore").
int runSupervised(const Command& command, std::string_view program, std::ostream& out,
                  ProgressLine& progress);

// The failure that a crash by signal stands for, as record describes it:
// the path to the crashing step (found again in a child, for a record of the
// search), shrunk by replaying candidates in children; nothing when the
// crash came outside a step or its path cannot be found again. options are
// complete (completeSettings) and say whether a search found the crash.
std::optional<Failure> crashFailure(const Component& component, const Options& options,
                                    const CrashRecord& record, int signal,
                                    std::string_view program);

// replayTrace in a child.
int replaySupervised(const Trace& trace, const Component& component, const std::string& path,
                     std::string_view program, std::ostream& out);

}  // namespace explore
