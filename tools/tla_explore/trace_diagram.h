// Trace diagrams: a replayed trace drawn as a space-time diagram in plain
// SVG, for people who would rather look at a schedule than read it.
//
// Time runs down, one row per step of the trace; each member of the system
// has a lane (a Raft node, a 2PC participant and the coordinator, an MVCC
// transaction). What is drawn:
//   - a message (Raft) as an arrow from the row of the step that sent it,
//     on the sender's lane, to the row that delivered it, on the
//     receiver's; a dropped message as a dashed arrow that ends in a cross;
//   - restarts, time-outs (an election), commits and aborts, appends,
//     reads and writes, a participant joining, as marks on their lane;
//   - a cut of the network and its healing as a line across every lane;
//   - the violated invariant as a red band at the step that broke it.
// Messages are found by replaying the trace on the component: a message
// is sent by the step after which it is first in flight (a "deliver" or
// "drop" step of it is enabled), so the drawing shows what the component
// did, not what the step names suggest. The exchanges of a 2PC step happen
// inside the step; its marks say how each participant was told to answer.
//
// Thread safety: pure functions of their arguments (drawTrace runs the
// component, as a replay does).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/trace.h"

namespace explore {

struct TraceDiagram {
  enum MarkKind : std::uint8_t {
    mkEvent,    // an append, a read or write, a participant joining
    mkTimeout,  // an election after a time-out; an answer held past the time-out
    mkRestart,  // a crash and restart
    mkCommit,   // a commit (Raft: a leader's commit index, as its messages carry it)
    mkAbort,    // a rollback
    mkNetwork,  // a cut or its healing, across every lane
  };
  struct Row {
    std::string step;
    bool applied = false;
  };
  struct Mark {
    std::size_t row = 0;
    std::size_t lane = 0;  // unused for mkNetwork
    MarkKind kind = mkEvent;
    std::string label;
  };
  // Rows count from 1; row 0 is the state before the first step.
  struct Arrow {
    std::size_t fromRow = 0;
    std::size_t fromLane = 0;
    std::size_t toRow = 0;
    std::size_t toLane = 0;
    bool delivered = true;  // false: dropped
    std::string label;
  };

  std::string title;
  std::string shows;
  std::vector<std::string> lanes;
  std::vector<Row> rows;  // rows[k] is row k + 1
  std::vector<Mark> marks;
  std::vector<Arrow> arrows;
  std::optional<std::size_t> violationRow;  // 0: the fresh system already broke it
  std::optional<Violation> violation;
};

// Replays trace on component and records what the diagram draws. Throws
// TraceError when a step is not a step of the component.
TraceDiagram drawTrace(const Trace& trace, const Component& component);

// The diagram as a standalone SVG document.
std::string renderSvg(const TraceDiagram& diagram);

// Replays trace on component and writes its SVG diagram to path; throws
// TraceError when the file cannot be written.
void writeTraceDiagram(const std::string& path, const Trace& trace, const Component& component);

// Reads the trace file and writes its diagram, replayed on the component
// that the trace names; throws TraceError as readTraceFile does, and when
// the diagram cannot be written.
void writeReplayDiagram(const std::string& traceFile, const std::string& path);

}  // namespace explore
