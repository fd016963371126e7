/*
 * Turns the command-line arguments into an Options value, or into a message naming the first
 * argument that was refused. parseOptions walks the arguments from left to right, splits each into
 * a name and a value, checks the name with isKnownOption and passes both to apply, which validates
 * the value before storing it. Errors travel as text, with an empty string meaning success, and
 * the first one ends the walk. Numbers all go through parseNumber, so ports, counts and delays
 * share the same strictness. The functions keep no state between calls.
 */
#include "tools/participant_server/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace participant_server {
namespace {

constexpr int kMaxDelayMs = 3'600'000;

// A whole decimal number within [0, max], or nothing.
std::optional<int> parseNumber(std::string_view text, int max) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no blanks and takes no plus sign, but it does accept a minus sign, hence the
  // check for value < 0. It also stops quietly at the first character that is not a digit: "80x"
  // yields 80 with stop at the x, so only stop == end proves that the whole text was a number. A
  // value too large for int comes back as an error.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// The mode names are matched exactly, including case. Nothing is returned for an unknown mode or a
// bad delay, and apply words the message.
std::optional<Answer> parseAnswer(std::string_view text) {
  if (text == "ok") {
    return Answer{.kind = akOk};
  }
  if (text == "refuse") {
    return Answer{.kind = akRefuse};
  }
  if (text == "close") {
    return Answer{.kind = akClose};
  }
  if (text == "silent") {
    return Answer{.kind = akSilent};
  }
  constexpr std::string_view delay = "delay:";
  if (text.starts_with(delay)) {
    // "delay:250" leaves "250" to parse. "delay:" leaves an empty text, which parseNumber refuses,
    // and "delay:0" is accepted.
    if (const auto ms = parseNumber(text.substr(delay.size()), kMaxDelayMs)) {
      return Answer{.kind = akDelayedOk, .delayMs = *ms};
    }
  }
  return std::nullopt;
}

// usage() spells out this limit and the next one as plain text, so a change here must be repeated
// there; the error messages take theirs from the constants.
constexpr int kMaxConnectionsLimit = 1'000'000;
constexpr int kMaxIdleTimeoutMs = 3'600'000;

// Guards apply, whose last branch takes any name it has not matched to be --rollback. A name added
// here without its own branch in apply would overwrite the rollback answer. --help is absent
// because it takes no value and parseOptions handles it first.
bool isKnownOption(std::string_view name) {
  return name == "--address" || name == "--port" || name == "--prepare" || name == "--commit" ||
         name == "--rollback" || name == "--max-connections" || name == "--idle-timeout-ms" ||
         name == "--state-dir";
}

// Stores a number within [1, max] into target; returns the error text, if any.
std::string applyCount(int& target, std::string_view name, const std::string& value, int max) {
  // parseNumber lets 0 through, so the lower bound of 1 is checked separately. On failure target
  // keeps its earlier value.
  const auto number = parseNumber(value, max);
  if (!number || *number < 1) {
    return "invalid value '" + value + "' for " + std::string(name) + " (expected 1.." +
           std::to_string(max) + ")";
  }
  target = *number;
  return "";
}

// Stores value into the known option name; returns the error text, if any.
std::string apply(Options& options, std::string_view name, const std::string& value) {
  if (name == "--address") {
    in_addr parsed{};
    // inet_pton returns 1 only for a complete dotted IPv4 address and resolves no names, so
    // "localhost" is refused.
    if (::inet_pton(AF_INET, value.c_str(), &parsed) != 1) {
      return "invalid address '" + value + "' (expected a dotted IPv4 address)";
    }
    options.address = value;
    return "";
  }
  if (name == "--port") {
    const auto port = parseNumber(value, 65535);
    if (!port) {
      return "invalid port '" + value + "' (expected 0..65535)";
    }
    // The cast loses nothing, since parseNumber has bounded the value to 0..65535.
    options.port = static_cast<std::uint16_t>(*port);
    return "";
  }
  if (name == "--state-dir") {
    if (value.empty()) {
      return "invalid value '' for --state-dir (expected a directory)";
    }
    options.stateDir = value;
    return "";
  }
  if (name == "--max-connections") {
    return applyCount(options.maxConnections, name, value, kMaxConnectionsLimit);
  }
  if (name == "--idle-timeout-ms") {
    return applyCount(options.idleTimeoutMs, name, value, kMaxIdleTimeoutMs);
  }
  Answer* answer = name == "--prepare"  ? &options.prepare
                   : name == "--commit" ? &options.commit
                                        : &options.rollback;
  const auto parsed = parseAnswer(value);
  if (!parsed) {
    return "invalid mode '" + value + "' for " + std::string(name) +
           " (expected ok, refuse, close, silent or delay:MS)";
  }
  *answer = *parsed;
  return "";
}

// Descriptors the server keeps for itself besides its connections: the
// standard streams, the listener, the signal and stop descriptors, the
// spare one for shedding connections, and room for the C library.
constexpr std::uint64_t kReservedDescriptors = 32;

}  // namespace

int defaultMaxConnections(std::uint64_t descriptorLimit) {
  // Must come before the subtraction, which is unsigned: a limit of 20 less 32 would wrap to a
  // huge number and give a cap of 1000 instead of 1.
  if (descriptorLimit <= kReservedDescriptors + 2) {
    return 1;
  }
  // Taking the minimum while still in 64 bits keeps the cast to int in range even for an unlimited
  // descriptor limit. For 1024 the result is (1024 - 32) / 2 = 496.
  return static_cast<int>(
      std::min<std::uint64_t>((descriptorLimit - kReservedDescriptors) / 2, 1000));
}

std::string usage() {
  return "Usage: participant_server [--address ADDR] [--port PORT]\n"
         "                          [--prepare MODE] [--commit MODE] [--rollback MODE]\n"
         "                          [--max-connections N] [--idle-timeout-ms MS]\n"
         "                          [--state-dir DIR]\n"
         "       participant_server --help\n"
         "\n"
         "A two-phase-commit participant for trying the coordinator: it reads one\n"
         "request line \"DISTTXN ID OP\" per connection, answers it as MODE says for OP,\n"
         "and logs every request on standard output. The first line of output is\n"
         "\"listening on ADDR:PORT\". SIGTERM or SIGINT stops it.\n"
         "\n"
         "  --address ADDR   dotted IPv4 address to listen on (default 127.0.0.1)\n"
         "  --port PORT      TCP port, 0..65535 (default 0: any free port)\n"
         "  --prepare MODE   how to answer PREPARE (default ok)\n"
         "  --commit MODE    how to answer COMMIT (default ok)\n"
         "  --rollback MODE  how to answer ROLLBACK (default ok)\n"
         "  --max-connections N  connections served at once, 1..1000000 (default: half\n"
         "                   the open-file limit less a reserve, at most 1000); past\n"
         "                   it, the connection that has waited longest for its request\n"
         "                   line is closed to make room, or else the new one\n"
         "  --idle-timeout-ms MS  how long a connection may take to send its request\n"
         "                   line, 1..3600000 (default 10000)\n"
         "  --state-dir DIR  keep the state of every transaction in DIR, forced before\n"
         "                   each answer, and answer from it after a restart: COMMIT\n"
         "                   and ROLLBACK are acknowledged again, and the one that\n"
         "                   contradicts what happened is refused\n"
         "  --help           print this text and exit\n"
         "\n"
         "MODE: ok (answer OK), refuse (answer NO), close (close without a reply),\n"
         "      silent (never answer), delay:MS (answer OK after MS milliseconds).\n"
         "A malformed request line is answered NO.\n";
}

// When error is set, options still holds whatever was stored before the bad argument, so callers
// must look at error first. An option given twice keeps its last value.
ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") {
      parsed.options.help = true;
      // Parsing goes on after --help, so a bad argument later in the list is still reported as an
      // error.
      continue;
    }
    if (!arg.starts_with("--")) {
      parsed.error = "unexpected argument '" + arg + "'";
      return parsed;
    }
    // Only the first equals sign splits, so "--state-dir=a=b" gives the value "a=b". Without one,
    // find returns npos and substr yields the whole argument as the name.
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (!isKnownOption(name)) {
      parsed.error = "unknown option '" + name + "'";
      return parsed;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, even one starting with "--", and advances
      // i so that the loop does not read it again as an option.
      value = args[++i];
    } else {
      parsed.error = "option '" + name + "' needs a value";
      return parsed;
    }
    parsed.error = apply(parsed.options, name, value);
    if (!parsed.error.empty()) {
      return parsed;
    }
  }
  return parsed;
}

}  // namespace participant_server
