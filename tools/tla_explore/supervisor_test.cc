// The programs as a user runs them when the code under test crashes, and
// when a long run is stopped: a crash is a violation with a shrunk,
// replayable trace; SIGINT and SIGTERM end the run with what it covered.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/running_process.h"
#include "testsupport/subprocess.h"
#include "testsupport/temp_directory.h"

namespace {

using testsupport::ProcessResult;

// Runs the planted program with its traces sent to a temporary directory. gtest builds a fresh
// fixture for each test, so traces of one test cannot satisfy another, while the cases looped over
// inside one test share the directory.
class CrashTest : public testing::Test {
 protected:
  ProcessResult planted(std::vector<std::string> arguments) const {
    arguments.insert(arguments.end(), {"--trace-dir", directory_.string()});
    return testsupport::runProcess(TLA_EXPLORE_PLANTED_PATH,
                                   {.args = std::move(arguments), .environment = {}});
  }

  // Declared before directory_, which is initialised from it: members are initialised in order of
  // declaration.
  testsupport::TempDirectory temporary_{"tla_explore_crash"};
  std::filesystem::path directory_{temporary_.path()};
};

// Each case goes through three processes: the planted program finds the crash and writes the
// trace, the planted program replays it, and the real program replays the same file.
TEST_F(CrashTest, ACrashIsAViolationWithAShrunkTraceThatReplaysTheCrash) {
  struct Case {
    std::vector<std::string> arguments;
    const char* invariant;
    const char* traceName;
    std::size_t steps;  // of the shrunk path, the crashing step last
  };
  // The trace names differ from case to case, so a file left by an earlier case cannot pass for
  // the trace of a later one. The second case explores by seeds and expects the crash under seed
  // 1, which is where "raft-seed1.trace" gets its name.
  const Case cases[] = {
      {{"raft/segfault-on-append", "--exhaustive", "--jobs", "3"},
       "SIGSEGV",
       "raft-exhaustive.trace",
       4},
      {{"raft/abort-on-append", "--seeds", "20"}, "SIGABRT", "raft-seed1.trace", 4},
      {{"mvcc/segfault-on-commit", "--exhaustive"}, "SIGSEGV", "mvcc-exhaustive.trace", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + ' ' + c.arguments[1]);
    const ProcessResult run = planted(c.arguments);
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string(": violation of ") + c.invariant +
                           ": the code under test died of " + c.invariant),
              std::string::npos)
        << run.out;
    // The ":\n" after the number pins it down: without it, "shrunk to 4" would also match "shrunk
    // to 40".
    EXPECT_NE(run.out.find(", shrunk to " + std::to_string(c.steps) + ":\n"), std::string::npos)
        << run.out;
    const std::string trace = (directory_ / c.traceName).string();
    // An assertion that ends the test, since the two replays below have nothing to read without
    // the file.
    ASSERT_TRUE(std::filesystem::exists(trace)) << run.out;

    const ProcessResult replayed = testsupport::runProcess(
        TLA_EXPLORE_PLANTED_PATH, {.args = {"--replay", trace}, .environment = {}});
    EXPECT_EQ(replayed.exitStatus, 1) << replayed.out << replayed.err;
    EXPECT_NE(replayed.out.find(std::string("\nviolation reproduces: ") + c.invariant + ": "),
              std::string::npos)
        << replayed.out;
    // Every step before the crash is shown, though the replay died in the
    // next one.
    EXPECT_NE(replayed.out.find("\n  " + std::to_string(c.steps - 1) + ' '), std::string::npos)
        << replayed.out;

    // tla_explore cannot plant the fault, and says so.
    const ProcessResult real =
        testsupport::runProcess(TLA_EXPLORE_PATH, {.args = {"--replay", trace}, .environment = {}});
    // The same steps on the component without the fault break nothing, so the replay ends with 0
    // and not with 1.
    EXPECT_EQ(real.exitStatus, 0) << real.out << real.err;
    EXPECT_TRUE(real.out.starts_with("note: this trace was found with the planted fault ") &&
                real.out.find("only the test-only program tla_explore_planted can plant") !=
                    std::string::npos)
        << real.out;
  }
}

// A thrown object that does not derive from std::exception has no what() to quote, so the message
// describes it in fixed words, and the invariant is NoUnexpectedError where a crash would give a
// signal's name.
TEST_F(CrashTest, AnExceptionOfNoStandardTypeIsAViolationOfItsOwn) {
  const ProcessResult run = planted({"raft/throw-on-append", "--exhaustive", "--jobs", "2"});
  EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
  EXPECT_TRUE(
      run.out.starts_with("raft: violation of NoUnexpectedError: an exception of no standard type"))
      << run.out;
  EXPECT_NE(run.out.find(", shrunk to 4:\n"), std::string::npos) << run.out;
}

// A run long enough to be stopped in its middle, stopped after a moment.
ProcessResult stoppedAfterAMoment(const std::vector<std::string>& arguments, int signal) {
  testsupport::RunningProcess running(TLA_EXPLORE_PATH, {.args = arguments, .environment = {}});
  // The wait has to be long enough for the run to have started and covered something, and short
  // enough that the arguments given by the callers keep it busy beyond it.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  return running.stop(signal);
}

TEST(StopTest, SigintAndSigtermEndARunWithWhatItCovered) {
  const ProcessResult search =
      stoppedAfterAMoment({"--component", "raft", "--exhaustive", "--max-term", "3",
                           "--max-messages", "3", "--jobs", "2"},
                          SIGINT);
  // 128 plus the signal: SIGINT is 2, giving 130, and SIGTERM below is 15, giving 143.
  EXPECT_EQ(search.exitStatus, 130) << search.out << search.err;
  // The expected text breaks off before the number, because how far the search gets in the time
  // depends on the machine.
  EXPECT_TRUE(search.out.starts_with(
      "raft: stopped by SIGINT before the search had visited every state: it covered every "
      "schedule of up to "))
      << search.out;
  EXPECT_NE(search.out.find("\nraft exhaustive (nodes 3, max-term 3, "), std::string::npos)
      << search.out;

  const ProcessResult random =
      stoppedAfterAMoment({"--component", "all", "--time", "600"}, SIGTERM);
  EXPECT_EQ(random.exitStatus, 143) << random.out << random.err;
  EXPECT_TRUE(random.out.starts_with("raft: stopped by SIGTERM: seeds 1 to ")) << random.out;
  EXPECT_NE(random.out.find(" ran (the last up to the stop), without a violation\nraft: "),
            std::string::npos)
      << random.out;
  // The run was asked for all components, and raft comes first. The stop must end the whole run
  // and not just raft's share of it.
  EXPECT_EQ(random.out.find("mvcc"), std::string::npos) << "no component runs after the stop";
}

TEST(StopTest, AnExplorationKilledFromOutsideIsNoCrashOfTheCode) {
  testsupport::RunningProcess running(
      TLA_EXPLORE_PATH, {.args = {"--component", "raft", "--exhaustive", "--max-term", "3",
                                  "--max-messages", "3", "--jobs", "1"},
                         .environment = {}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The exploration runs in the program's child, as the kernel's
  // out-of-memory killer would find it.
  std::ifstream children("/proc/" + std::to_string(running.pid()) + "/task/" +
                         std::to_string(running.pid()) + "/children");
  pid_t child = 0;
  // This must end the test on failure: child would be 0, and kill(0, SIGKILL) signals the caller's
  // whole process group, the test itself included. The file lists child pids separated by blanks,
  // and the first one is taken.
  ASSERT_TRUE(children >> child) << "the exploration runs in a child";
  ASSERT_EQ(kill(child, SIGKILL), 0);
  const ProcessResult killed = running.stop(0);
  // The program itself got no SIGKILL, so it can still report its child's death with an exit
  // status of its own, distinct from the 1 of a violation.
  EXPECT_EQ(killed.exitStatus, 3) << killed.out << killed.err;
  EXPECT_TRUE(killed.out.starts_with("raft: the exploration was killed (SIGKILL;")) << killed.out;
  EXPECT_EQ(killed.out.find("violation"), std::string::npos) << killed.out;
}

}  // namespace
