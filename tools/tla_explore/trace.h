// The trace file: a failing schedule as readable text that --replay reads
// back.
//
//   # tla_explore trace: replay with  tla_explore --replay FILE
//   component raft
//   nodes 3
//   max-term 6
//   max-commands 6
//   max-messages 10
//   seed 17
//   violation ElectionSafety: n1 and n2 both lead term 1
//   step elect n1
//   step deliver n1>n2 RequestVote t1 last=0/0
//   ...
//
// Lines starting with '#' and blank lines are comments. Each setting line is
// a keyword and its value; seed and violation only say where the trace came
// from. Every "step" line is one step, in order.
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
  Options options{};
  std::optional<std::uint64_t> seed{};
  std::optional<Violation> violation{};
  std::vector<std::string> steps{};
};

// A trace file that cannot be read; the message names the line.
class TraceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string formatTrace(const Trace& trace);
// Throws TraceError for an unknown keyword, a bad number or a missing
// component line.
Trace parseTrace(std::string_view text);

// Writes the trace to path; throws TraceError when the file cannot be written.
void writeTraceFile(const std::string& path, const Trace& trace);
// Reads and parses path; throws TraceError when it cannot be read or parsed.
Trace readTraceFile(const std::string& path);

}  // namespace explore
