// The trace file: a schedule as readable text that --replay reads back.
//
//   # tla_explore trace: replay with  tla_explore --replay FILE
//   component raft
//   shows a node that forgets its vote on restart votes twice in one term
//   fault vote-forgotten-on-restart
//   nodes 3
//   max-term 6
//   ...
//   seed 17
//   violation ElectionSafety: n1 and n2 both lead term 1
//   step elect n1
//   step deliver n1>n2 RequestVote t1 last=0/0
//   ...
//
// Lines starting with '#' and blank lines are comments. The component line
// comes first; each of the component's settings may follow as its name and
// value, checked as the command line checks it (a setting left out takes
// its default). "shows" says in one line what the trace demonstrates,
// "fault" names the planted fault under which it was found (a trace of
// the real component has none), seed and violation say where it came from
// and what it broke. Every "step" line is one step, in order.
//
// A file is outside input: nothing in it is trusted. Text quoted from it in
// an error is escaped and cut (see shown()).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tla_explore/component.h"

namespace explore {

struct Trace {
  std::string component{};
  Settings settings{};
  std::string shows{};
  std::optional<std::string> fault{};
  std::optional<std::uint64_t> seed{};
  std::optional<Violation> violation{};
  std::vector<std::string> steps{};
};

// A trace file that cannot be read; the message names the line.
class TraceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The trace as text, the settings in the order the component declares them.
std::string formatTrace(const Trace& trace);
// Throws TraceError for an unknown keyword or component, a setting before
// the component line or with a value its declaration does not allow, a bad
// number, or a missing component line.
Trace parseTrace(std::string_view text);

// Writes the trace to path; throws TraceError when the file cannot be written.
void writeTraceFile(const std::string& path, const Trace& trace);
// Reads and parses path; throws TraceError when it cannot be read, is not a
// regular file (a FIFO, a directory, a device: refused without waiting on
// it), is larger than kMaxTraceBytes, or cannot be parsed.
Trace readTraceFile(const std::string& path);

inline constexpr std::size_t kMaxTraceBytes = std::size_t{16} << 20;

// Text from outside as it may be shown on a terminal: control and
// non-ASCII bytes and backslashes escaped (\x1b, \\), and cut after
// kShownBytes bytes with "...".
std::string shown(std::string_view text);
inline constexpr std::size_t kShownBytes = 120;

}  // namespace explore
