#include "tools/tla_explore/trace.h"

#include <fstream>
#include <sstream>

#include "tools/tla_explore/numbers.h"

namespace explore {

std::string formatTrace(const Trace& trace) {
  std::string text = "# tla_explore trace: replay with  tla_explore --replay FILE\n";
  text += "component " + trace.component + '\n';
  text += "nodes " + std::to_string(trace.options.clusterSize) + '\n';
  text += "max-term " + std::to_string(trace.options.maxTerm) + '\n';
  text += "max-commands " + std::to_string(trace.options.maxCommands) + '\n';
  text += "max-messages " + std::to_string(trace.options.maxInFlight) + '\n';
  if (trace.seed) {
    text += "seed " + std::to_string(*trace.seed) + '\n';
  }
  if (trace.violation) {
    text += "violation " + trace.violation->invariant + ": " + trace.violation->detail + '\n';
  }
  for (const std::string& step : trace.steps) {
    text += "step " + step + '\n';
  }
  return text;
}

Trace parseTrace(std::string_view text) {
  Trace trace;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const std::size_t blank = line.find(' ');
    const std::string_view keyword = line.substr(0, blank);
    const std::string_view value =
        blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
    const auto fail = [&](const std::string& why) {
      return TraceError("line " + std::to_string(lineNumber) + ": " + why);
    };
    const auto number = [&]() {
      const std::optional<std::uint64_t> parsed = parseNumber(value);
      if (!parsed) {
        throw fail("'" + std::string(keyword) + "' needs a number, got '" + std::string(value) +
                   "'");
      }
      return *parsed;
    };
    if (keyword == "step") {
      trace.steps.emplace_back(value);
    } else if (keyword == "component") {
      trace.component = std::string(value);
    } else if (keyword == "nodes") {
      trace.options.clusterSize = number();
    } else if (keyword == "max-term") {
      trace.options.maxTerm = number();
    } else if (keyword == "max-commands") {
      trace.options.maxCommands = number();
    } else if (keyword == "max-messages") {
      trace.options.maxInFlight = number();
    } else if (keyword == "seed") {
      trace.seed = number();
    } else if (keyword == "violation") {
      const std::size_t colon = value.find(": ");
      trace.violation = Violation{
          std::string(value.substr(0, colon)),
          colon == std::string_view::npos ? std::string{} : std::string(value.substr(colon + 2))};
    } else {
      throw fail("unknown line '" + std::string(line) + "'");
    }
  }
  if (trace.component.empty()) {
    throw TraceError("no 'component' line");
  }
  return trace;
}

void writeTraceFile(const std::string& path, const Trace& trace) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << formatTrace(trace);
  file.close();
  if (!file) {
    throw TraceError("cannot write " + path);
  }
}

Trace readTraceFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw TraceError("cannot read " + path);
  }
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return parseTrace(text.str());
  } catch (const TraceError& error) {
    throw TraceError(path + ": " + error.what());
  }
}

}  // namespace explore
