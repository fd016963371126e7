// The search spread over an MPI job, run as a user runs it on one machine
// (mpirun -np 2 and -np 4): it reaches the same states, steps, depth and
// verdict as the threaded search, and the violation it reports is as
// short, shrunk and replayable, a crash of the code under test included.
// Where tla_explore was built without MPI,
// --mpi says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/subprocess.h"
#include "testsupport/temp_directory.h"

namespace {

using testsupport::ProcessResult;

#ifdef TLA_EXPLORE_MPIEXEC

// "raft exhaustive (...): 1189 steps, 322 distinct states, depth 12, 0
// violations" without the time and memory that follow, which vary.
std::string summaryOf(const std::string& out) {
  const std::size_t start = out.find(" exhaustive (");
  if (start == std::string::npos) {
    return "no summary in: " + out;
  }
  const std::size_t lineStart = out.rfind('\n', start) + 1;
  const std::size_t end = out.find(" (", out.find("): ", start));
  return out.substr(lineStart, end - lineStart);
}

class MpiExplorationTest : public testing::Test {
 protected:
  // program under mpirun with ranks processes, on this machine only: its
  // own launcher (no ssh needed) and shared-memory transport, no binding to
  // cores (two ranks would share one under a CPU mask), more ranks than
  // cores allowed, and root allowed (containers). The single-copy mechanism
  // is off, since containers often forbid the ptrace it needs.
  // arguments without a --trace-dir of their own get mpiTraces(); the
  // entries of moreEnvironment replace those of the same names.
  ProcessResult underMpirun(int ranks, const std::string& program,
                            std::vector<std::string> arguments,
                            const std::vector<std::string>& moreEnvironment = {}) const {
    std::vector<std::string> args{"-np",
                                  std::to_string(ranks),
                                  "--oversubscribe",
                                  "--bind-to",
                                  "none",
                                  "--mca",
                                  "plm",
                                  "isolated",
                                  "--mca",
                                  "btl",
                                  "self,vader",
                                  program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    args.emplace_back("--mpi");
    if (std::ranges::find(arguments, "--trace-dir") == arguments.end()) {
      args.insert(args.end(), {"--trace-dir", mpiTraces()});
    }
    std::vector<std::string> environment = mpiEnvironment();
    for (const std::string& entry : moreEnvironment) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
      environment.push_back(entry);
    }
    return testsupport::runProcess(TLA_EXPLORE_MPIEXEC,
                                   {.args = std::move(args), .environment = environment});
  }

  ProcessResult threaded(const std::string& program, std::vector<std::string> arguments) const {
    arguments.insert(arguments.end(), {"--jobs", "2", "--trace-dir", threadedTraces()});
    return testsupport::runProcess(program, {.args = std::move(arguments), .environment = {}});
  }

  std::string mpiTraces() const { return (directory_ / "mpi").string(); }
  std::string threadedTraces() const { return (directory_ / "threads").string(); }

  static std::vector<std::string> mpiEnvironment() {
    const char* path = std::getenv("PATH");
    std::vector<std::string> environment{std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                         "TMPDIR=" + testing::TempDir(), "OMPI_ALLOW_RUN_AS_ROOT=1",
                                         "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
                                         "OMPI_MCA_btl_vader_single_copy_mechanism=none"};
#ifdef __SANITIZE_ADDRESS__
    // Open MPI leaves allocations of the components it loads at exit, and
    // their stacks end in the components it has unloaded by then, so they
    // cannot be told apart by library: the ranks run without the leak
    // check, every other check of AddressSanitizer on.
    environment.emplace_back("ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=0");
#endif
#ifdef __SANITIZE_THREAD__
    // A rank forks the child that takes its steps while MPI's threads run,
    // and a 2PC child starts the threads of its participants: glibc allows
    // it, ThreadSanitizer refuses it unless told otherwise.
    environment.emplace_back("TSAN_OPTIONS=die_after_fork=0");
#endif
    return environment;
  }

  testsupport::TempDirectory temporary_{"tla_explore_mpi"};
  std::filesystem::path directory_{temporary_.path()};
};

TEST_F(MpiExplorationTest, EveryRankCountVisitsTheStatesOfTheThreadedSearch) {
  // Raft saves its states; MVCC is rebuilt from paths; 2PC speaks to
  // participants over loopback. Three ranks own unequal shares.
  struct Search {
    std::vector<std::string> arguments;
    std::vector<int> ranks;
  };
  const Search searches[] = {
      {{"--component", "raft", "--max-term", "1", "--max-commands", "0"}, {2, 4}},
      {{"--component", "mvcc", "--max-transactions", "2", "--keys", "1", "--max-operations", "2"},
       {3}},
      {{"--component", "2pc", "--remote-nodes", "1"}, {2}},
  };
  for (const auto& [arguments, rankCounts] : searches) {
    std::vector<std::string> search = arguments;
    search.emplace_back("--exhaustive");
    const ProcessResult expected = threaded(TLA_EXPLORE_PATH, search);
    ASSERT_EQ(expected.exitStatus, 0) << expected.out << expected.err;
    for (const int ranks : rankCounts) {
      const ProcessResult spread = underMpirun(ranks, TLA_EXPLORE_PATH, search);
      EXPECT_EQ(spread.exitStatus, 0) << spread.out << spread.err;
      EXPECT_EQ(summaryOf(spread.out), summaryOf(expected.out)) << ranks << " ranks";
    }
  }
}

TEST_F(MpiExplorationTest, AViolationIsTheThreadedSearchsShrunkAndReplays) {
  const std::vector<std::string> search = {"raft/vote-forgotten-on-restart",
                                           "--exhaustive",
                                           "--max-term",
                                           "1",
                                           "--max-commands",
                                           "0",
                                           "--max-restarts",
                                           "1"};
  const ProcessResult expected = threaded(TLA_EXPLORE_PLANTED_PATH, search);
  ASSERT_EQ(expected.exitStatus, 1) << expected.out << expected.err;
  const std::string found = expected.out.substr(0, expected.out.find("  1 "));
  EXPECT_NE(found.find("raft: violation of ElectionSafety: "), std::string::npos) << found;
  const ProcessResult spread = underMpirun(4, TLA_EXPLORE_PLANTED_PATH, search);
  EXPECT_EQ(spread.exitStatus, 1) << spread.out << spread.err;
  // The same violated state, found after as many steps, shrunk as far.
  EXPECT_TRUE(spread.out.starts_with(found)) << spread.out;
  EXPECT_EQ(summaryOf(spread.out), summaryOf(expected.out));
  const ProcessResult replayed = testsupport::runProcess(
      TLA_EXPLORE_PLANTED_PATH,
      {.args = {"--replay", mpiTraces() + "/raft-exhaustive.trace"}, .environment = {}});
  EXPECT_EQ(replayed.exitStatus, 1) << replayed.out << replayed.err;
  EXPECT_NE(replayed.out.find("\nviolation reproduces: ElectionSafety: "), std::string::npos)
      << replayed.out;
}

TEST_F(MpiExplorationTest, ACrashIsReportedAsTheThreadedSearchReportsIt) {
  // Raft saves its states, MVCC is rebuilt from paths: a rank's child
  // crashes in the step, the rank survives and the job reports it.
  struct Case {
    const char* fault;
    const char* trace;
  };
  const Case cases[] = {{"raft/segfault-on-append", "raft-exhaustive.trace"},
                        {"mvcc/abort-on-commit", "mvcc-exhaustive.trace"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::vector<std::string> search = {c.fault, "--exhaustive"};
    const ProcessResult expected = threaded(TLA_EXPLORE_PLANTED_PATH, search);
    ASSERT_EQ(expected.exitStatus, 1) << expected.out << expected.err;
    ASSERT_NE(expected.out.find(": the code under test died of SIG"), std::string::npos)
        << expected.out;
    const ProcessResult spread = underMpirun(2, TLA_EXPLORE_PLANTED_PATH, search);
    EXPECT_EQ(spread.exitStatus, 1) << spread.out << spread.err;
    // The same report, shrunk as far, but for the directory of its trace.
    std::string report = spread.out;
    for (std::size_t at = 0; (at = report.find(mpiTraces(), at)) != std::string::npos;) {
      report.replace(at, mpiTraces().size(), threadedTraces());
    }
    EXPECT_EQ(report, expected.out);
    const ProcessResult replayed = testsupport::runProcess(
        TLA_EXPLORE_PLANTED_PATH,
        {.args = {"--replay", mpiTraces() + "/" + c.trace}, .environment = {}});
    EXPECT_EQ(replayed.exitStatus, 1) << replayed.out << replayed.err;
    EXPECT_NE(replayed.out.find("\nviolation reproduces: SIG"), std::string::npos) << replayed.out;
  }
}

TEST_F(MpiExplorationTest, ADirectoryARankCannotUseEndsTheJobOnceSaid) {
  const std::string file = (directory_ / "file").string();
  std::ofstream(file) << "not a directory\n";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string said;
  };
  // Every rank checks its frontier directory (here all on one machine),
  // rank 0 alone the trace directory. Open MPI keeps its own files in
  // /tmp whatever TMPDIR says.
  const Case cases[] = {
      {{"--trace-dir", file + "/traces"}, {}, "cannot write trace files to " + file + "/traces"},
      {{},
       {"TMPDIR=" + file, "OMPI_MCA_orte_tmpdir_base=/tmp"},
       "cannot keep the search's frontier files in " + file},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"--exhaustive", "--component", "2pc", "--remote-nodes", "1"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult refused = underMpirun(2, TLA_EXPLORE_PATH, arguments, c.environment);
    EXPECT_EQ(refused.exitStatus, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
    const std::size_t at = refused.err.find(c.said);
    EXPECT_NE(at, std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find(c.said, at + 1), std::string::npos) << "said once: " << refused.err;
  }
}

#else

TEST(MpiExplorationTest, WithoutMpiTheProgramSaysSo) {
  const ProcessResult refused = testsupport::runProcess(
      TLA_EXPLORE_PATH,
      {.args = {"--exhaustive", "--mpi", "--component", "2pc"}, .environment = {}});
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("--mpi: this tla_explore was built without MPI"), std::string::npos)
      << refused.err;
}

#endif

}  // namespace
