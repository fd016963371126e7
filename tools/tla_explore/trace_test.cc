// The trace file: written and read back unchanged, and bad files rejected
// with the line that is wrong.
#include "tools/tla_explore/trace.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace explore {
namespace {

// Fills every field that expectSame compares, the optional ones too, so a field dropped while
// writing or parsing shows up as a difference.
Trace sample() {
  return Trace{
      .component = "raft",
      .settings = {{"nodes", 5}, {"max-term", 4}, {"max-commands", 2}, {"max-messages", 7}},
      .shows = "two leaders of one term",
      .fault = "vote-cleared-by-append",
      .seed = 17,
      .violation = Violation{"ElectionSafety", "n1 and n2 both lead term 1"},
      .steps = {"elect n1", "deliver n1>n2 RequestVote t1 last=0/0"}};
}

void expectSame(const Trace& read, const Trace& written) {
  EXPECT_EQ(read.component, written.component);
  EXPECT_EQ(read.settings, written.settings);
  EXPECT_EQ(read.shows, written.shows);
  EXPECT_EQ(read.fault, written.fault);
  EXPECT_EQ(read.seed, written.seed);
  // A fatal check, since the next lines dereference the optional. It leaves only this helper, so
  // the calling test goes on.
  ASSERT_TRUE(read.violation.has_value());
  EXPECT_EQ(read.violation->invariant, written.violation->invariant);
  EXPECT_EQ(read.violation->detail, written.violation->detail);
  EXPECT_EQ(read.steps, written.steps);
}

TEST(TraceTest, ReadsBackWhatItWrites) {
  const Trace written = sample();
  const std::string text = formatTrace(written);
  // The round trip alone would pass with any layout both sides agree on. This pins the layout
  // itself: the keyword, then the step's text untouched, spaces and '>' included, on a line of its
  // own.
  EXPECT_NE(text.find("\nstep deliver n1>n2 RequestVote t1 last=0/0\n"), std::string::npos);
  expectSame(parseTrace(text), written);

  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / "trace_test_round_trip.trace";
  writeTraceFile(path.string(), written);
  expectSame(readTraceFile(path.string()), written);
  std::filesystem::remove(path);
}

TEST(TraceTest, CommentsBlankLinesAndCarriageReturnsAreIgnored) {
  // Mixes both line endings. The values must come out as "raft" and "heal", with no carriage
  // return left at their end.
  const Trace read = parseTrace("# made by hand\r\n\ncomponent raft\r\nstep heal\r\n");
  EXPECT_EQ(read.component, "raft");
  EXPECT_EQ(read.steps, std::vector<std::string>{"heal"});
  // A seed that is not given stays empty instead of turning into 0.
  EXPECT_FALSE(read.seed.has_value());
}

TEST(TraceTest, BadFilesAreRejectedWithTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"component raft\nnodes three\n", "line 2: 'nodes' needs a number, got 'three'"},
      {"component raft\nnodes 100000000\n",
       "line 2: 'nodes' needs a whole number from 3 to 5, got 100000000"},
      {"component raft\nnodes 0\n", "line 2: 'nodes' needs a whole number from 3 to 5, got 0"},
      {"nodes 3\ncomponent raft\n", "line 1: 'nodes' comes before the 'component' line"},
      {"component raft\ncomponent raft\n", "line 2: a second 'component' line"},
      {"component gossip\n", "line 1: unknown component 'gossip'"},
      {"component mvcc\nnodes 3\n", "line 2: unknown line 'nodes 3'"},
      {"component raft\n\nelect n1\n", "line 3: unknown line 'elect n1'"},
      {"component raft\nseed -1\n", "line 2: 'seed' needs a number, got '-1'"},
      {"component raft\n\x1b[2Jboom\n", "line 2: unknown line '\\x1b[2Jboom'"},
      {"step elect n1\n", "no 'component' line"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parseTrace(text);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const TraceError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  EXPECT_THROW(readTraceFile("/nonexistent/trace"), TraceError);
}

TEST(TraceTest, TextFromAFileIsShownEscapedAndCut) {
  EXPECT_EQ(shown("elect n1"), "elect n1");
  // The backslash is doubled so that a literal one can't be mistaken for the start of an escape.
  // Bytes above ASCII are escaped one by one, so a two-byte character gives two escapes.
  EXPECT_EQ(shown("a\tb\\c\x7f\xc3\xa9"), "a\\x09b\\\\c\\x7f\\xc3\\xa9");
  const std::string longLine(10000, 'x');
  EXPECT_EQ(shown(longLine), std::string(kShownBytes, 'x') + "...");
}

}  // namespace
}  // namespace explore
