// The test-only program tla_explore_planted, run as a user runs it: it
// replays a trace under the fault the trace names, and ends with
// tla_explore's own exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/subprocess.h"

namespace {

using testsupport::ProcessResult;

ProcessResult runPlanted(std::vector<std::string> arguments) {
  return testsupport::runProcess(TLA_EXPLORE_PLANTED_PATH,
                                 {.args = std::move(arguments), .environment = {}});
}

TEST(TlaExplorePlantedTest, ReplaysATraceUnderTheFaultItNames) {
  const ProcessResult replayed =
      runPlanted({"--replay", TESTDATA_DIR "/raft/earlier-term-commit.trace"});
  // Status 1 is a violation, which is what this replay should end with.
  EXPECT_EQ(replayed.exitStatus, 1) << replayed.out << replayed.err;
  // The leading newline asks for the message at the start of a line of its own.
  EXPECT_NE(replayed.out.find("\nviolation reproduces: ElectableHoldCommitted: "),
            std::string::npos)
      << replayed.out;
}

TEST(TlaExplorePlantedTest, ATraceWithoutAKnownFaultIsRefusedWithWhatItNames) {
  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / "tla_explore_planted_test.trace";
  // Each pair is a trace and what must follow its path in the error. In the second the escape byte
  // must come out as the four characters \x1b, so that a name from a file cannot steer the
  // terminal.
  const std::pair<std::string, std::string> cases[] = {
      {"component raft\nfault no-such-fault\nstep elect n1\n",
       ": no planted fault of raft named no-such-fault\n"},
      {"component raft\nfault bad\x1b[2J\nstep elect n1\n",
       ": no planted fault of raft named bad\\x1b[2J\n"},
      {"component raft\nstep elect n1\n",
       ": the trace names no planted fault (tla_explore replays it)\n"},
  };
  for (const auto& [text, why] : cases) {
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the program reads it; opening it again empties it for the next case.
    std::ofstream(path) << text;
    const ProcessResult refused = runPlanted({"--replay", path.string()});
    EXPECT_EQ(refused.exitStatus, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("tla_explore_planted: " + path.string() + why +
                                        "Usage: tla_explore_planted "))
        << refused.err;
  }
  std::filesystem::remove(path);
}

TEST(TlaExplorePlantedTest, HelpShowsTheUsageAndExploresNothing) {
  // The first form is answered before a fault is looked up, the second by the parsed command line;
  // both must print this program's own usage.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"raft/earlier-term-commit", "--help"}}) {
    const ProcessResult help = runPlanted(args);
    EXPECT_EQ(help.exitStatus, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("Usage: tla_explore_planted COMPONENT/FAULT")) << help.out;
    EXPECT_NE(help.out.find("  raft/earlier-term-commit  "), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

TEST(TlaExplorePlantedTest, EndsWithTheExitStatusesOfTlaExplore) {
  const ProcessResult unreadable = runPlanted({"--replay", "/nonexistent/x.trace"});
  EXPECT_EQ(unreadable.exitStatus, 2);
  // Compared whole, not by its start: a file that cannot be read gets no usage text after the
  // message, unlike a refused command line.
  EXPECT_EQ(unreadable.err, "tla_explore_planted: cannot read /nonexistent/x.trace\n");

  // The first line lacks the file and is refused after the option loop, the second inside it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--replay"}, {"--replay", "a.trace", "--seeds", "1"}}) {
    const ProcessResult misused = runPlanted(args);
    EXPECT_EQ(misused.exitStatus, 2);
    EXPECT_TRUE(misused.err.starts_with(
        "tla_explore_planted: --replay takes one trace file and no other option but "
        "--allow-slow-replay and --diagram OUT.svg\n"))
        << misused.err;
  }

  const ProcessResult unknown = runPlanted({"raft/no-such-fault"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_TRUE(unknown.err.starts_with("tla_explore_planted: unknown fault raft/no-such-fault\n"))
      << unknown.err;

  // The fault needs a third term, beyond the search's default bound of two:
  // nothing stops the search but its budget.
  const ProcessResult budget =
      runPlanted({"raft/earlier-term-commit", "--exhaustive", "--max-memory", "1", "--jobs", "2"});
  // Running out of budget has a status of its own, 3, apart from 1 for a violation and 2 for an
  // error.
  EXPECT_EQ(budget.exitStatus, 3) << budget.out << budget.err;
  EXPECT_TRUE(budget.out.starts_with("raft: the search reached its memory budget of 1 MiB"))
      << budget.out;
}

}  // namespace
