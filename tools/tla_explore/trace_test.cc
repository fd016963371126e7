// The trace file: written and read back unchanged, and bad files rejected
// with the line that is wrong.
#include "tools/tla_explore/trace.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace explore {
namespace {

Trace sample() {
  return Trace{
      .component = "raft",
      .options = Options{.clusterSize = 5, .maxTerm = 4, .maxCommands = 2, .maxInFlight = 7},
      .seed = 17,
      .violation = Violation{"ElectionSafety", "n1 and n2 both lead term 1"},
      .steps = {"elect n1", "deliver n1>n2 RequestVote t1 last=0/0"}};
}

void expectSame(const Trace& read, const Trace& written) {
  EXPECT_EQ(read.component, written.component);
  EXPECT_EQ(read.options.clusterSize, written.options.clusterSize);
  EXPECT_EQ(read.options.maxTerm, written.options.maxTerm);
  EXPECT_EQ(read.options.maxCommands, written.options.maxCommands);
  EXPECT_EQ(read.options.maxInFlight, written.options.maxInFlight);
  EXPECT_EQ(read.seed, written.seed);
  ASSERT_TRUE(read.violation.has_value());
  EXPECT_EQ(read.violation->invariant, written.violation->invariant);
  EXPECT_EQ(read.violation->detail, written.violation->detail);
  EXPECT_EQ(read.steps, written.steps);
}

TEST(TraceTest, ReadsBackWhatItWrites) {
  const Trace written = sample();
  const std::string text = formatTrace(written);
  EXPECT_NE(text.find("\nstep deliver n1>n2 RequestVote t1 last=0/0\n"), std::string::npos);
  expectSame(parseTrace(text), written);

  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / "trace_test_round_trip.trace";
  writeTraceFile(path.string(), written);
  expectSame(readTraceFile(path.string()), written);
  std::filesystem::remove(path);
}

TEST(TraceTest, CommentsBlankLinesAndCarriageReturnsAreIgnored) {
  const Trace read = parseTrace("# made by hand\r\n\ncomponent raft\r\nstep heal\r\n");
  EXPECT_EQ(read.component, "raft");
  EXPECT_EQ(read.steps, std::vector<std::string>{"heal"});
  EXPECT_FALSE(read.seed.has_value());
}

TEST(TraceTest, BadFilesAreRejectedWithTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"component raft\nnodes three\n", "line 2: 'nodes' needs a number, got 'three'"},
      {"component raft\n\nelect n1\n", "line 3: unknown line 'elect n1'"},
      {"seed -1\ncomponent raft\n", "line 1: 'seed' needs a number, got '-1'"},
      {"step elect n1\n", "no 'component' line"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parseTrace(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const TraceError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  EXPECT_THROW(readTraceFile("/nonexistent/trace"), TraceError);
}

}  // namespace
}  // namespace explore
