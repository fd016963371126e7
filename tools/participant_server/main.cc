// participant_server: a peer that speaks the coordinator's participant
// protocol, for trying two-phase commit across processes and machines.
// Usage and modes: options.h; log lines: server.h.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/participant_server/options.h"
#include "tools/participant_server/server.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const participant_server::ParsedOptions parsed = participant_server::parseOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr,
                 "participant_server: %s\nTry 'participant_server --help' for more "
                 "information.\n",
                 parsed.error.c_str());
    return 2;
  }
  if (parsed.options.help) {
    std::fputs(participant_server::usage().c_str(), stdout);
    return 0;
  }
  return participant_server::serve(parsed.options);
}
