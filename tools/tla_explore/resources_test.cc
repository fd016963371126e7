// What a run needs, checked before it starts: the search's frontier
// directory, the trace directory, the CPUs to use, a trace file that is a
// regular file, and the real time a replay may take.
#include "tools/tla_explore/resources.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/subprocess.h"
#include "testsupport/temp_directory.h"
#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/cpus.h"

namespace explore {
namespace {

using testsupport::ProcessResult;

// Runs the real tla_explore program as a child process, so that the exit status and both output
// streams are checked as a user would see them.
class ResourcesTest : public testing::Test {
 protected:
  static ProcessResult explorer(std::vector<std::string> arguments,
                                std::vector<std::string> environment = {}) {
    return testsupport::runProcess(
        TLA_EXPLORE_PATH, {.args = std::move(arguments), .environment = std::move(environment)});
  }

  // Declared before directory_, which is initialized from its path.
  testsupport::TempDirectory temporary_{"tla_explore_resources"};
  std::filesystem::path directory_{temporary_.path()};
};

// Each case expects exit status 2, the complete error text and an empty standard output, so the
// refusal must come before an exploration prints its results. The two direct calls at the end
// check the accepting side.
TEST_F(ResourcesTest, AnUnusableDirectoryIsRefusedBeforeTheRunStarts) {
  const std::string file = (directory_ / "plain").string();
  std::ofstream(file) << "x";
  const std::string search[] = {"--component", "raft", "--exhaustive", "--max-term", "1"};
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string error;
  };
  // The second case names a plain file where a directory is needed; the third lacks its parent
  // too, so making one level would not help.
  const Case cases[] = {
      {{std::begin(search), std::end(search)},
       {"TMPDIR=/nonexistent/spill"},
       "tla_explore: cannot keep the search's frontier files in /nonexistent/spill: No such file "
       "or directory (TMPDIR names the directory)\n"},
      {{"--component", "raft", "--seeds", "1", "--trace-dir", file},
       {},
       "tla_explore: cannot write trace files to " + file +
           ": not a directory (--trace-dir names the directory)\n"},
      {{"--component", "raft", "--seeds", "1", "--trace-dir", "/nonexistent/a/b"},
       {},
       "tla_explore: cannot write trace files to /nonexistent/a/b: it does not exist, and it "
       "cannot be made in /nonexistent/a: No such file or directory (--trace-dir names the "
       "directory)\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult run = explorer(c.arguments, c.environment);
    EXPECT_EQ(run.exitStatus, 2) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error);
  }
  EXPECT_EQ(spillDirectoryProblem(directory_.string()), std::nullopt);
  EXPECT_EQ(traceDirectoryProblem((directory_ / "new").string()), std::nullopt)
      << "a missing directory is made when the first trace is written";
}

// The planted program is expected to find a violation (exit status 1) and to leave its trace in a
// directory that did not exist at the start. The file name ends in "exhaustive" because no seed
// led to the failure.
TEST_F(ResourcesTest, ATraceDirectoryIsMadeForTheFirstTrace) {
  const std::filesystem::path traces = directory_ / "traces";
  const ProcessResult run = testsupport::runProcess(
      TLA_EXPLORE_PLANTED_PATH,
      {.args = {"raft/segfault-on-append", "--exhaustive", "--trace-dir", traces.string()},
       .environment = {}});
  EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(traces / "raft-exhaustive.trace")) << run.out;
}

// A plain open of a FIFO for reading blocks until a writer appears, and none does here, so the
// kind of file has to be found out without such a wait.
TEST_F(ResourcesTest, ReplayRefusesWhatIsNotARegularFileAtOnce) {
  const std::string fifo = (directory_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "a FIFO"},
      {directory_.string(), "a directory"},
      {"/dev/null", "a character device"},
  };
  for (const auto& [path, kind] : cases) {
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult replayed = explorer({"--replay", path});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
        << "no wait for a writer";
    EXPECT_EQ(replayed.exitStatus, 2);
    EXPECT_EQ(replayed.err, std::string("tla_explore: ")
                                .append(path)
                                .append(": ")
                                .append(kind)
                                .append(", not a trace file\n"));
  }
}

TEST_F(ResourcesTest, AReplayThatWouldTakeMoreThanAMinuteNeedsASetting) {
  // Thirteen answers that outlast the five-second time-out: 65 s at most.
  const std::string path = (directory_ / "slow.trace").string();
  std::ofstream trace(path);
  trace << "component 2pc\nmax-timeouts 13\nstep begin\nstep add t1 r1\n";
  for (int k = 0; k < 13; ++k) {
    trace << "step prepare t1 r1=late\n";
  }
  // Closing flushes the stream, so the child process reads the whole file.
  trace.close();
  const ProcessResult refused = explorer({"--replay", path});
  EXPECT_EQ(refused.exitStatus, 2);
  // The refusal comes before the replay's heading is printed, hence the empty standard output.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "tla_explore: " + path +
                             ": its steps could take up to 65 s of real time (answers that "
                             "outlast a time-out); --allow-slow-replay runs it\n");
}

TEST(CpusTest, TheDefaultWorkersAreTheCpusThisProcessMayUse) {
  // A text holds quota and period, and the quotient is rounded up: 150000 / 100000 is 1.5 and
  // gives 2, 50000 / 100000 is 0.5 and gives 1. For "max", a negative quota and an empty text the
  // result is no limit.
  const std::pair<const char*, std::optional<unsigned>> quotas[] = {
      {"max 100000", std::nullopt}, {"200000 100000", 2U},       {"150000 100000", 2U},
      {"50000 100000", 1U},         {"-1 100000", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, cpus] : quotas) {
    EXPECT_EQ(cpusOfQuota(text), cpus) << text;
  }
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(usableCpus(), 1U);
  EXPECT_LE(usableCpus(), static_cast<unsigned>(CPU_COUNT(&set)));

  // Pinned to one CPU (as taskset does), the search takes one worker.
  cpu_set_t one;
  CPU_ZERO(&one);
  // CPU 0 may be missing from the mask (a container can exclude it), so the first permitted one is
  // looked up.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Both values are taken while pinned and compared after the old mask is back, so the rest of the
  // test program does not stay on one CPU.
  const unsigned pinned = usableCpus();
  const std::size_t jobs = parseCommandLine({"--exhaustive"}).resources.jobs;
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(pinned, 1U);
  EXPECT_EQ(jobs, 1U);
}

}  // namespace
}  // namespace explore
