/*
 * Turns a Trace into line-based text and back, and moves that text to and from files. Writing goes
 * through formatTrace, reading through readTraceFile, which checks the kind and size of the file
 * before parseTrace interprets its lines. Both directions look the component up in the registry,
 * because its declarations decide which setting lines exist and which values they may have.
 * Failures surface as TraceError, and file contents quoted in a message pass through shown()
 * first.
 */
#include "tools/tla_explore/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/common/internal/unique_fd.h"
#include "tools/tla_explore/numbers.h"
#include "tools/tla_explore/registry.h"

namespace explore {
namespace {

// Words for the error about a file that is not regular. Symbolic links need no case: the mode
// comes from fstat on an opened descriptor, which describes the link's target.
std::string fileKind(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  return "not a regular file";
}

}  // namespace

std::string shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // The limit counts bytes of the input, not of the result: 120 bytes that each need \x.. come
    // out as 480 characters. A text of exactly 120 bytes ends the loop first and gets no "...".
    if (k == kShownBytes) {
      out += "...";
      break;
    }
    // Plain char may be signed; as a negative number, a byte such as 0xC3 would pass for a control
    // character and index kHex out of bounds.
    const auto byte = static_cast<unsigned char>(text[k]);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += "\\x";
      // High half first: 0x1b gives 1 and then b, so "\x1b".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string formatTrace(const Trace& trace) {
  std::string text = "# tla_explore trace: replay with  tla_explore --replay FILE\n";
  // Has to precede the settings, which parseTrace can check only once it knows the component.
  text += "component " + trace.component + '\n';
  if (!trace.shows.empty()) {
    text += "shows " + trace.shows + '\n';
  }
  if (trace.fault) {
    text += "fault " + *trace.fault + '\n';
  }
  if (const Component* component = findComponent(trace.component)) {
    for (const SettingDeclaration& declaration : component->settings()) {
      // A setting that the trace does not hold is left out, not written with its default. For a
      // component the registry does not know, no settings are written.
      if (const std::optional<std::uint64_t> value = trace.settings.find(declaration.name)) {
        text += std::string(declaration.name) + ' ' + std::to_string(*value) + '\n';
      }
    }
  }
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
  const Component* component = nullptr;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Cuts the line off the front of text. A last line without a newline leaves text empty, and so
    // does a final newline, which therefore adds no empty line to the count.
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
        throw fail("'" + shown(keyword) + "' needs a number, got '" + shown(value) + "'");
      }
      return *parsed;
    };
    // Tested before the settings, like the other fixed keywords, so a setting of the same name
    // could not be reached. A step is stored as it stands; whether it can be taken shows when the
    // trace is run.
    if (keyword == "step") {
      trace.steps.emplace_back(value);
    } else if (keyword == "component") {
      if (component) {
        throw fail("a second 'component' line");
      }
      component = findComponent(value);
      if (!component) {
        throw fail("unknown component '" + shown(value) + "'");
      }
      trace.component = std::string(value);
    } else if (keyword == "shows") {
      trace.shows = std::string(value);
    } else if (keyword == "fault") {
      trace.fault = std::string(value);
    } else if (keyword == "seed") {
      trace.seed = number();
    } else if (keyword == "violation") {
      // Splits at the first ": ", so the detail may contain more of them: "A: b: c" gives
      // invariant "A" and detail "b: c". Without one, the whole value is the invariant and the
      // detail is empty.
      const std::size_t colon = value.find(": ");
      trace.violation = Violation{
          std::string(value.substr(0, colon)),
          colon == std::string_view::npos ? std::string{} : std::string(value.substr(colon + 2))};
    } else if (const SettingDeclaration* declaration =
                   component ? findSetting(*component, keyword) : nullptr) {
      const std::uint64_t parsed = number();
      if (const std::optional<std::string> problem = settingProblem(*declaration, parsed)) {
        throw fail("'" + std::string(keyword) + "' " + *problem);
      }
      // A known setting name cannot be recognised before the component is known. A numeric value
      // is the hint: "nodes 3" at the top is told that it comes too early, while "nodes x" is an
      // unknown line.
      trace.settings.set(keyword, parsed);
    } else if (!component && parseNumber(value)) {
      throw fail("'" + shown(keyword) + "' comes before the 'component' line");
    } else {
      throw fail("unknown line '" + shown(line) + "'");
    }
  }
  if (!component) {
    throw TraceError("no 'component' line");
  }
  return trace;
}

void writeTraceFile(const std::string& path, const Trace& trace) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << formatTrace(trace);
  // Closed before the check, so that a failure to flush the buffered text counts too. A failed
  // open also leaves the stream in a failed state and ends in the same error.
  file.close();
  if (!file) {
    throw TraceError("cannot write " + path);
  }
}

Trace readTraceFile(const std::string& path) {
  // Not blocking: opening a FIFO that has no writer returns at once, and
  // what is not a regular file is refused before anything is read.
  const core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
    throw TraceError("cannot read " + path);
  }
  if (!S_ISREG(status.st_mode)) {
    throw TraceError(path + ": " + fileKind(status.st_mode) + ", not a trace file");
  }
  // One byte more than allowed: a file of exactly kMaxTraceBytes passes, a larger one fills the
  // extra byte and is refused, and memory stays bounded even if the file grows while being read.
  std::string text(kMaxTraceBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw TraceError("cannot read " + path);
    }
    if (n == 0) {
      break;
    }
    // read may return less than asked for, so the loop goes on until the end of the file or a full
    // buffer.
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (text.size() > kMaxTraceBytes) {
    throw TraceError(path + ": larger than " + std::to_string(kMaxTraceBytes >> 20) +
                     " MiB, not a trace");
  }
  try {
    return parseTrace(text);
  } catch (const TraceError& error) {
    throw TraceError(path + ": " + error.what());
  }
}

}  // namespace explore
