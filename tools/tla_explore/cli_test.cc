// The command line, parsed and as a user runs the program.
#include "tools/tla_explore/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testsupport/subprocess.h"
#include "tools/tla_explore/progress.h"

namespace explore {
namespace {

using testsupport::ProcessResult;

// The parser is called in-process here, so a command line that it refuses throws a UsageError out
// of the test body and fails the test.
TEST(CommandLineTest, DefaultsAndValues) {
  const Command defaults = parseCommandLine({});
  EXPECT_FALSE(defaults.help);
  // Every component, in the order that "all" runs them.
  ASSERT_EQ(defaults.components.size(), 3U);
  // The size assertion above ends the test before these indexes could run past a shorter list.
  EXPECT_EQ(defaults.components[0]->name(), "raft");
  EXPECT_EQ(defaults.components[1]->name(), "mvcc");
  EXPECT_EQ(defaults.components[2]->name(), "2pc");
  EXPECT_FALSE(defaults.exhaustive);
  EXPECT_TRUE(defaults.options.settings.values().empty()) << "settings take their defaults";
  EXPECT_GE(defaults.resources.jobs, 1U);
  EXPECT_GT(defaults.resources.maxMemory, 0U);

  // Both ways to give a value appear: --seeds=50 carries it in the same argument, while the other
  // options take the argument that follows.
  const Command given = parseCommandLine({"--component", "raft", "--seeds=50", "--steps", "30",
                                          "--nodes", "5", "--max-term", "4", "--trace-dir", "/x",
                                          "--jobs", "3", "--max-memory", "100"});
  EXPECT_EQ(given.budget.seeds, 50U);
  EXPECT_EQ(given.options.stepsPerSchedule, 30U);
  // Settings compares whole maps, so this also shows that the parser adds no defaults for Raft's
  // other settings; setting() and completeSettings() supply those later.
  EXPECT_EQ(given.options.settings, (Settings{{"nodes", 5}, {"max-term", 4}}));
  EXPECT_EQ(given.traceDirectory, "/x");
  EXPECT_EQ(given.resources.jobs, 3U);
  // The option counts MiB and the field holds bytes: 100 << 20 is 104857600.
  EXPECT_EQ(given.resources.maxMemory, 100U << 20);

  // No component is named, yet a setting of Raft is accepted, because Raft is among those
  // explored. The same kind of option is refused when --component leaves its owner out, as the
  // --nodes case with mvcc in the next test shows.
  const Command search = parseCommandLine({"--exhaustive", "--max-messages", "3"});
  EXPECT_TRUE(search.exhaustive);
  EXPECT_FALSE(search.mpi);
  EXPECT_TRUE(parseCommandLine({"--mpi", "--exhaustive"}).mpi);
  // An empty list would let the loop below pass without checking anything, hence the fatal
  // assertion.
  ASSERT_FALSE(search.components.empty()) << "every component that has a search";
  for (const Component* component : search.components) {
    EXPECT_TRUE(component->searchable()) << component->name();
  }
  EXPECT_EQ(search.options.settings, (Settings{{"max-messages", 3}}));

  // MVCC and 2PC both declare max-transactions, with ranges of their own: a
  // value is held to those of the components the run explores, wherever
  // --component stands.
  const std::pair<std::vector<std::string>, std::uint64_t> mvccOnly[] = {
      {{"--component", "mvcc", "--max-transactions", "0"}, 0},
      {{"--max-transactions", "5000", "--component", "mvcc"}, 5000},
  };
  // 2PC allows 1 to 1000, so both 0 and 5000 would be refused if its range applied. The second row
  // puts the setting before --component, so a range check made while reading the arguments from
  // left to right would judge 5000 against the wrong components.
  for (const auto& [arguments, transactions] : mvccOnly) {
    EXPECT_EQ(parseCommandLine(arguments).options.settings,
              (Settings{{"max-transactions", transactions}}))
        << arguments[1];
  }

  EXPECT_TRUE(defaults.options.symmetry);
  EXPECT_FALSE(parseCommandLine({"--symmetry", "off"}).options.symmetry);
  EXPECT_TRUE(defaults.options.staleState);
  EXPECT_FALSE(parseCommandLine({"--stale-state", "off"}).options.staleState);
  EXPECT_EQ(parseCommandLine({"--time", "2.5"}).budget.seconds, 2.5);
  // Zero is a usable seed, whereas a count of zero --seeds is an error.
  EXPECT_EQ(parseCommandLine({"--seed", "0"}).budget.seed, 0U);
  // The field is optional, and an empty optional does not equal the string, so this checks
  // presence and value together.
  EXPECT_EQ(parseCommandLine({"--replay", "f.trace"}).replayFile, "f.trace");
}

TEST(CommandLineTest, BadArgumentsSayWhatIsWrong) {
  // Messages are compared in full, so rewording one means changing its row. A setting can fail in
  // two ways: 'x' is no number and is quoted back, while 7 parses and then misses the declared
  // range, which gives the unquoted wording of settingProblem(). With --component all, 5000 suits
  // MVCC but fails on 2PC's limit of 1000, and the message names that narrower range.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"extra"}, "unknown option 'extra'"},
      {{"--seeds"}, "--seeds needs a value"},
      {{"--seeds="}, "--seeds needs a value"},
      {{"--seeds", "0"}, "--seeds needs a whole number of at least 1, got '0'"},
      {{"--steps", "ten"}, "--steps needs a whole number of at least 1, got 'ten'"},
      {{"--nodes", "7"}, "--nodes needs a whole number from 3 to 5, got 7"},
      {{"--nodes", "x"}, "--nodes needs a whole number of at least 0, got 'x'"},
      {{"--jobs", "0"}, "--jobs needs a whole number from 1 to 1024, got '0'"},
      {{"--max-memory", "0"}, "--max-memory needs a whole number from 1 to 1073741824, got '0'"},
      {{"--component", "mvcc", "--nodes", "5"},
       "--nodes is a setting of raft, which this run does not explore"},
      {{"--component", "2pc", "--max-transactions", "0"},
       "--max-transactions needs a whole number from 1 to 1000, got 0"},
      {{"--max-transactions", "5000", "--component", "all"},
       "--max-transactions needs a whole number from 1 to 1000, got 5000"},
      {{"--component", "mvcc", "--max-transactions", "2000000"},
       "--max-transactions needs a whole number from 0 to 1000000, got 2000000"},
      {{"--time", "-1"}, "--time needs a positive number of seconds, got '-1'"},
      {{"--component", "gossip"}, "unknown component 'gossip' (known: raft, mvcc, 2pc, all)"},
      {{"--seed", "3", "--seeds", "9"},
       "--seed runs one seed; it does not go with --seeds or --time"},
      {{"--exhaustive", "--time", "5"},
       "--exhaustive visits every state; it takes no --seed, --seeds or --time"},
      {{"--exhaustive=yes"}, "--exhaustive takes no value"},
      {{"--mpi", "--seeds", "3"},
       "--mpi spreads the exhaustive search over processes; it goes with --exhaustive"},
      {{"--exhaustive", "--mpi=yes"}, "--mpi takes no value"},
      {{"--exhaustive", "--component", "mvcc", "--max-transactions", "0"},
       "--max-transactions 0 leaves mvcc without a bound, and --exhaustive needs one (its "
       "default is 3)"},
      {{"--component", "mvcc", "--max-operations", "0", "--exhaustive"},
       "--max-operations 0 leaves mvcc without a bound, and --exhaustive needs one (its "
       "default is 2)"},
      {{"--seeds", "3", "--allow-slow-replay"}, "--allow-slow-replay goes with --replay"},
      {{"--symmetry", "yes"}, "--symmetry needs on or off, got 'yes'"},
      {{"--stale-state", "0"}, "--stale-state needs on or off, got '0'"},
      {{"--replay", "f", "--seeds", "3"},
       "--replay takes its component and settings from the trace file; no other option"},
  };
  // The failure text reads arguments[0], so a row needs at least one argument.
  for (const auto& [arguments, message] : cases) {
    try {
      parseCommandLine(arguments);
      // This is a non-fatal failure, so the remaining rows still run after one is wrongly
      // accepted. An exception of a type other than UsageError is not caught here and ends the
      // test.
      ADD_FAILURE() << "accepted: " << arguments[0];
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// Runs the built program as a child process and returns its exit status with stdout and stderr
// kept apart, which lets the tests below check which stream a text goes to.
ProcessResult runExplorer(std::vector<std::string> arguments) {
  return testsupport::runProcess(TLA_EXPLORE_PATH,
                                 {.args = std::move(arguments), .environment = {}});
}

TEST(TlaExploreProgramTest, HelpAndBadArguments) {
  const ProcessResult help = runExplorer({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // Comparing with usage() keeps the help text in one place; a new setting changes both sides.
  EXPECT_EQ(help.out, usage());

  const ProcessResult bad = runExplorer({"--nodes", "7"});
  // Statuses are written as plain numbers in these tests, so renumbering the kExit constants in
  // cli.h makes them fail.
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "tla_explore: --nodes needs a whole number from 3 to 5, got 7\n"
            "Try 'tla_explore --help'.\n");
}

TEST(TlaExploreProgramTest, ASmallBudgetEndsWithOneSummaryLineAndNoProgressOffATerminal) {
  const ProcessResult run = runExplorer({"--component", "raft", "--seeds", "20", "--steps", "50"});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  // The count of distinct states falls between the two fragments checked, so it may change without
  // breaking the test.
  EXPECT_TRUE(run.out.starts_with("raft: 20 schedules, ")) << run.out;
  EXPECT_TRUE(run.out.ends_with(" distinct states, 0 violations\n")) << run.out;
  EXPECT_EQ(run.err, "");

  // Raft alone: without --component the search would also cover MVCC and
  // 2PC at their search defaults, which takes minutes in a debug build.
  const ProcessResult search = runExplorer({"--component", "raft", "--exhaustive", "--max-term",
                                            "1", "--max-commands", "0", "--max-messages", "2"});
  EXPECT_EQ(search.exitStatus, 0) << search.out << search.err;
  // Settings not given show their search defaults, such as nodes 3. They stand in the order Raft
  // declares them, not in the alphabetical order of the map inside Settings, so a new or moved
  // declaration changes this text.
  EXPECT_TRUE(
      search.out.starts_with("raft exhaustive (nodes 3, max-term 1, max-commands 0, "
                             "max-messages 2, max-copies 0, partitions 0, "
                             "max-restarts 0, max-corruptions 0, max-snapshots 1, "
                             "conflict-hints 1, repair 0): "))
      << search.out;
  EXPECT_EQ(std::ranges::count(search.out, '\n'), 1) << search.out;
  EXPECT_NE(search.out.find(" 0 violations ("), std::string::npos) << search.out;
  EXPECT_EQ(search.err, "");
}

TEST(TlaExploreProgramTest, ASearchPastItsMemoryBudgetSaysWhatItCoveredAndExitsWithThree) {
  // One MiB is the smallest budget the option accepts, and Raft's search at its default bounds
  // outgrows it.
  const ProcessResult run =
      runExplorer({"--component", "raft", "--exhaustive", "--max-memory", "1", "--jobs", "2"});
  EXPECT_EQ(run.exitStatus, 3) << run.out << run.err;
  EXPECT_TRUE(
      run.out.starts_with("raft: the search reached its memory budget of 1 MiB and "
                          "stopped before it had visited every state: it covered "))
      << run.out;
  EXPECT_EQ(run.out.find("0 violations"), std::string::npos) << "no summary claims a full search";
}

TEST(TlaExploreProgramTest, ReplayTrustsNothingInTheFile) {
  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / "tla_explore_corrupt_test.trace";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the child process opens it.
  std::ofstream(path) << "component raft\nnodes 100000000\n";
  ProcessResult replayed = runExplorer({"--replay", path.string()});
  EXPECT_EQ(replayed.exitStatus, 2);
  // A setting in a trace file is held to the same range as on the command line, and the message
  // adds the file and the line number.
  EXPECT_EQ(replayed.err,
            "tla_explore: " + path.string() +
                ": line 2: 'nodes' needs a whole number from 3 to 5, got 100000000\n");

  // Opening the path again truncates it, so the earlier content is gone. The first step begins
  // with a real step name, heal, but the bytes after it make the whole line invalid.
  std::ofstream(path) << "component raft\nstep heal\x1b]0;owned\x07" << std::string(5000, 'x')
                      << "\nstep elect n1 \x1b[2J\n";
  replayed = runExplorer({"--replay", path.string()});
  EXPECT_EQ(replayed.exitStatus, 2) << replayed.out;
  EXPECT_EQ(replayed.out.find('\x1b'), std::string::npos) << "no control byte is echoed";
  EXPECT_EQ(replayed.err.find('\x1b'), std::string::npos) << "no control byte is echoed";
  EXPECT_LT(replayed.out.size() + replayed.err.size(), 1000U) << "long lines are cut";
  // The escape byte must come back as the four visible characters \x1b, so the reader can still
  // see what the line held.
  EXPECT_NE(replayed.err.find(": not a Raft step: heal\\x1b]0;owned\\x07xxx"), std::string::npos)
      << replayed.err;
  std::filesystem::remove(path);
}

TEST(ProgressLineTest, OffATerminalAFullLineAtMostEveryInterval) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    // A zero interval makes both calls below due at once; false selects the output for a file that
    // is not a terminal.
    ProgressLine line(file, false, std::chrono::milliseconds(0));
    line.show("first");
    line.show("second");
    line.clear();
    // With the default interval, a show() right after construction is not yet due and writes
    // nothing.
    ProgressLine quiet(file, false);
    quiet.show("too soon");
  }
  // Both lines are out of scope by now, so anything their destructors write would be read too.
  // Repositioning is also required between writing and reading one stdio stream.
  std::rewind(file);
  char text[64] = {};
  const std::size_t read = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  // The 13 bytes expected leave room in the buffer for stray output to show up here. Neither
  // clear() nor the quiet line may add any.
  EXPECT_EQ(std::string(text, read), "first\nsecond\n");
}

TEST(TlaExploreProgramTest, ReplayPrintsEachStepAndWhetherTheViolationReproduces) {
  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / "tla_explore_replay_test.trace";
  // The steps are harmless although the file records a violation. With no partition to undo, heal
  // does not apply.
  std::ofstream(path) << "component raft\nviolation ElectionSafety: recorded\n"
                         "step elect n1\nstep heal\nstep deliver n1>n2 RequestVote t1 last=0/0\n";
  const ProcessResult replayed = runExplorer({"--replay", path.string()});
  EXPECT_EQ(replayed.exitStatus, 0) << replayed.err;
  // The skipped step keeps its number and counts among the 3 steps. The status is 0 because the
  // outcome rests on what the replay finds, not on what the file recorded.
  EXPECT_EQ(replayed.out, "replaying " + path.string() +
                              ": raft, 3 steps\n"
                              "  1 elect n1\n"
                              "  2 heal  (skipped: does not apply)\n"
                              "  3 deliver n1>n2 RequestVote t1 last=0/0\n"
                              "no violation; the recorded one does not reproduce\n");

  // An unknown step is an error that stops the replay with status 2, unlike a known step that
  // merely does not apply.
  std::ofstream(path) << "component raft\nstep elect n1\nstep launch n2\n";
  const ProcessResult invalid = runExplorer({"--replay", path.string()});
  EXPECT_EQ(invalid.exitStatus, 2);
  EXPECT_EQ(invalid.err, "tla_explore: " + path.string() + ": not a Raft step: launch n2\n");
  std::filesystem::remove(path);

  const ProcessResult missing = runExplorer({"--replay", "/nonexistent/x.trace"});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.err, "tla_explore: cannot read /nonexistent/x.trace\n");
}

}  // namespace
}  // namespace explore
