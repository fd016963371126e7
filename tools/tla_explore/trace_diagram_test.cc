// Trace diagrams drawn from the traces under testdata/, under the planted
// fault each names: the SVG is well-formed XML (xmllint, Debian:
// libxml2-utils), holds one arrow per delivered and per dropped message,
// each from the step that sent it, and marks the violation at its step.
#include "tools/tla_explore/trace_diagram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/subprocess.h"
#include "tools/tla_explore/planted_faults.h"

// Named, so that the helpers stay apart from other tests of a unity build.
namespace trace_diagram_test {
namespace {

using explore::TraceDiagram;
using testsupport::ProcessResult;
using testsupport::runProcess;

std::size_t occurrences(const std::string& text, const std::string& part) {
  // The search resumes one character after each match, so overlapping matches would count too; the
  // class attributes searched for here cannot overlap.
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The added space makes the verb match as a whole word: "drop" does not count a step that starts
// with "dropped".
std::size_t stepsStartingWith(const explore::Trace& trace, const std::string& verb) {
  return static_cast<std::size_t>(std::ranges::count_if(
      trace.steps, [&](const std::string& step) { return step.starts_with(verb + " "); }));
}

// xmllint's verdict on the document; empty when it is well-formed.
std::string xmlProblems(const std::string& document, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint reads it.
  std::ofstream(path, std::ios::binary) << document;
  const ProcessResult run =
      runProcess("/usr/bin/xmllint", {.args = {"--noout", path.string()}, .environment = {}});
  // Removed before the verdict is looked at, so a malformed document leaves no file behind either.
  std::filesystem::remove(path);
  return run.exitStatus == 0 ? "" : run.err + run.out;
}

struct Drawn {
  explore::Trace trace;
  TraceDiagram diagram;
};

// Draws the trace on the component made by the fault it names, where the violation is expected.
// The trace must name a fault, since trace.fault is dereferenced without a check.
Drawn drawTestdata(const std::string& name) {
  const explore::Trace trace = explore::readTraceFile(TESTDATA_DIR "/" + name);
  const explore::PlantedFault* fault = explore::findPlantedFault(trace.component, *trace.fault);
  if (fault == nullptr) {
    // Thrown because a fatal gtest assertion can only be used in a function that returns void.
    // GoogleTest reports the exception as a failure of the calling test.
    throw std::runtime_error(name + " names no planted fault");
  }
  const std::unique_ptr<explore::Component> component = fault->make();
  return {trace, explore::drawTrace(trace, *component)};
}

TEST(TraceDiagramTest, EveryMessageIsOneArrowAndTheViolationIsMarkedAtItsStep) {
  // Checked first, so that a machine without xmllint gets this hint instead of what looks like
  // malformed SVG.
  ASSERT_EQ(::access("/usr/bin/xmllint", X_OK), 0)
      << "this test checks the SVG with xmllint (Debian: apt-get install libxml2-utils)";
  struct Case {
    std::string trace;
    std::vector<std::string> lanes;
    std::string markClass;  // a kind of mark the trace must show
  };
  const std::vector<Case> cases = {
      {"raft/earlier-term-commit.trace", {"n1", "n2", "n3"}, "mark timeout"},
      {"raft/vote-forgotten-on-restart.trace", {"n1", "n2", "n3"}, "mark restart"},
      {"mvcc/keep-victim.trace", {"t1", "t2"}, "mark event"},
      {"2pc/unreachable-rolled-back.trace", {"coordinator", "r1", "r2"}, "mark event"},
  };
  // The scoped trace adds the file name to each failure below, which otherwise would not show
  // which case it belongs to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    const auto [trace, diagram] = drawTestdata(c.trace);
    EXPECT_EQ(diagram.lanes, c.lanes);
    // Fatal, because the later counts compare the drawing with the trace step by step and mean
    // little if the rows differ.
    ASSERT_EQ(diagram.rows.size(), trace.steps.size());
    EXPECT_TRUE(std::ranges::all_of(diagram.rows, &TraceDiagram::Row::applied));

    const auto delivered = static_cast<std::size_t>(
        std::ranges::count_if(diagram.arrows, &TraceDiagram::Arrow::delivered));
    // The expected numbers come from the trace's own step names, while drawTrace finds its arrows
    // by replaying. A message drawn twice or missed makes the two disagree.
    EXPECT_EQ(delivered, stepsStartingWith(trace, "deliver"));
    EXPECT_EQ(diagram.arrows.size() - delivered, stepsStartingWith(trace, "drop"));
    for (const TraceDiagram::Arrow& arrow : diagram.arrows) {
      EXPECT_LT(arrow.fromRow, arrow.toRow) << arrow.label;  // sent before it arrives
    }

    // Fatal, as the next lines dereference the violation.
    ASSERT_TRUE(diagram.violation);
    EXPECT_EQ(diagram.violation->invariant, trace.violation->invariant);
    // These traces end with the step that breaks the invariant. Rows count from 1, so its row
    // equals the number of steps.
    EXPECT_EQ(diagram.violationRow, trace.steps.size());

    const std::string svg = explore::renderSvg(diagram);
    EXPECT_EQ(xmlProblems(svg, "trace_diagram_test.svg"), "");
    // The closing quote is part of each pattern: without it, the search for the class step would
    // also match the group whose class is steps.
    EXPECT_EQ(occurrences(svg, "class=\"arrow delivered\""), delivered);
    EXPECT_EQ(occurrences(svg, "class=\"lane\""), c.lanes.size());
    EXPECT_EQ(occurrences(svg, "class=\"step\""), trace.steps.size());
    EXPECT_NE(svg.find("class=\"" + c.markClass + "\""), std::string::npos);
    EXPECT_NE(svg.find("violated: " + trace.violation->invariant + " at step " +
                       std::to_string(trace.steps.size())),
              std::string::npos);
  }
}

TEST(TraceDiagramTest, AnArrowRunsFromTheSendersStepToTheReceiversStep) {
  const Drawn drawn = drawTestdata("raft/earlier-term-commit.trace");
  const TraceDiagram& diagram = drawn.diagram;
  // step 1 "elect n1 only n2" sends the vote request that step 2 delivers,
  // whose reply step 3 delivers; step 9 drops a request of step 8.
  const auto lane = [&](const std::string& name) {
    // An unknown name yields lanes.size(), which is no valid lane, so the comparison fails instead
    // of matching by accident.
    return static_cast<std::size_t>(std::ranges::find(diagram.lanes, name) - diagram.lanes.begin());
  };
  ASSERT_GE(diagram.arrows.size(), 3U);
  const TraceDiagram::Arrow& request = diagram.arrows[0];
  // Comparing tuples checks both ends at once: sent in row 1 on the lane of n1, delivered in row 2
  // on that of n2.
  EXPECT_EQ(std::tie(request.fromRow, request.fromLane, request.toRow, request.toLane),
            std::make_tuple(1U, lane("n1"), 2U, lane("n2")));
  EXPECT_EQ(request.label, "RequestVote t1 last=0/0");
  const TraceDiagram::Arrow& reply = diagram.arrows[1];
  // The reply leaves n2 in row 2, the very row in which the request arrived, because delivering
  // the request is the step that sends it.
  EXPECT_EQ(std::tie(reply.fromRow, reply.fromLane, reply.toRow, reply.toLane),
            std::make_tuple(2U, lane("n2"), 3U, lane("n1")));
  const TraceDiagram::Arrow& dropped = diagram.arrows[4];
  EXPECT_FALSE(dropped.delivered);
  EXPECT_EQ(std::tie(dropped.fromRow, dropped.toRow), std::make_tuple(8U, 9U));
}

TEST(TraceDiagramTest, TheProgramsWriteTheDiagramOfAReplay) {
  const std::filesystem::path svg =
      std::filesystem::path(testing::TempDir()) / "trace_diagram_test_replay.svg";
  // Clears a file left by an earlier run, which could otherwise pass for the output of this one.
  std::filesystem::remove(svg);
  const ProcessResult planted =
      runProcess(TLA_EXPLORE_PLANTED_PATH,
                 {.args = {"--replay", TESTDATA_DIR "/raft/earlier-term-commit.trace", "--diagram",
                           svg.string()},
                  .environment = {}});
  // The replay breaks an invariant and so exits with 1, yet the diagram must still be written.
  EXPECT_EQ(planted.exitStatus, 1) << planted.err;
  std::ostringstream written;
  written << std::ifstream(svg).rdbuf();
  // Looking at the end of the file shows that the whole document was written, not just its start.
  EXPECT_TRUE(written.str().ends_with("</svg>\n")) << written.str();
  std::filesystem::remove(svg);

  // The directory in this path is expected not to exist, so the file cannot be opened. Status 2
  // keeps that failure apart from the 1 of a broken invariant.
  const ProcessResult unwritable =
      runProcess(TLA_EXPLORE_PLANTED_PATH,
                 {.args = {"--replay", TESTDATA_DIR "/raft/earlier-term-commit.trace", "--diagram",
                           "/nonexistent/d.svg"},
                  .environment = {}});
  EXPECT_EQ(unwritable.exitStatus, 2);
  EXPECT_NE(unwritable.err.find("cannot write /nonexistent/d.svg"), std::string::npos)
      << unwritable.err;

  // Run without --replay there is no trace to draw, so the option is refused with status 2. Only
  // the start of the error output is compared, which leaves room for more text after that line.
  const ProcessResult alone =
      runProcess(TLA_EXPLORE_PATH, {.args = {"--diagram", "d.svg"}, .environment = {}});
  EXPECT_EQ(alone.exitStatus, 2);
  EXPECT_TRUE(alone.err.starts_with(
      "tla_explore: --diagram draws a replayed trace; it goes with --replay FILE\n"))
      << alone.err;
}

}  // namespace
}  // namespace trace_diagram_test
