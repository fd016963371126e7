// The participant server's command line.
//
//   participant_server [--address ADDR] [--port PORT]
//                      [--prepare MODE] [--commit MODE] [--rollback MODE]
//                      [--max-connections N] [--idle-timeout-ms MS]
//                      [--state-dir DIR]
//   participant_server --help
//
// Each option takes its value as the next argument or after "=". ADDR is a
// dotted IPv4 address (default 127.0.0.1, so nothing beyond this machine can
// reach the server unless asked); PORT is 0..65535 (default 0: a free port
// that the kernel picks). MODE says how the server answers that operation:
//   ok        answer "OK" (the default)
//   refuse    answer "NO"
//   close     close the connection without a reply
//   silent    never answer; hold the connection until the client closes it
//   delay:MS  answer "OK" after MS milliseconds (0..3600000)
// N (1..1000000) caps the connections served at once; without it the cap is
// chosen at start from the descriptor limit (defaultMaxConnections). MS
// (1..3600000, default 10000) is how long a connection may take to send its
// request line before it is closed. DIR (--state-dir) is where the state of
// every transaction is kept (transaction_states.h); without it nothing is
// remembered.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace participant_server {

enum AnswerKind : std::uint8_t { akOk, akRefuse, akClose, akSilent, akDelayedOk };

struct Answer {
  AnswerKind kind = akOk;
  int delayMs = 0;  // only for akDelayedOk

  bool operator==(const Answer&) const = default;
};

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  Answer prepare;
  Answer commit;
  Answer rollback;
  int maxConnections = 0;  // 0: chosen from the descriptor limit at start
  int idleTimeoutMs = 10'000;
  std::string stateDir;  // empty: no state kept
  bool help = false;
};

// The cap on connections served at once for a soft limit of descriptorLimit
// open files: half of what is left after a reserve for the server's own
// descriptors, at most 1000 and at least 1, so the cap is reached well
// before the descriptors run out.
int defaultMaxConnections(std::uint64_t descriptorLimit);

// The usage text that --help prints.
std::string usage();

// The options, or the message that says what is wrong with the arguments.
struct ParsedOptions {
  Options options;
  std::string error;  // empty when the arguments are valid
};

// Parses the arguments after the program name.
ParsedOptions parseOptions(const std::vector<std::string>& args);

}  // namespace participant_server
