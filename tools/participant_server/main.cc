// participant_server: a peer that speaks the coordinator's participant
// protocol, for trying two-phase commit across processes and machines.
// Usage and modes: options.h; log lines: server.h.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/common/internal/unique_fd.h"
#include "tools/participant_server/options.h"
#include "tools/participant_server/server.h"

namespace {

// Started with descriptor 0, 1 or 2 closed, the first descriptors the
// server opens would take their numbers: its log would go into its own stop
// pipe and no request would ever be answered. /dev/null takes every free
// one of them before anything else opens, and keeps it for the life of the
// process. Returns false when it cannot.
bool takeStandardDescriptors() {
  while (true) {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) {
      return false;
    }
    if (fd > STDERR_FILENO) {
      core::UniqueFd spare(fd);  // all three were open: this one is not needed
      return true;
    }
  }
}

// The cap on connections is derived from the soft descriptor limit: a small
// soft limit under a large hard one would cut honest clients for nothing.
void raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!takeStandardDescriptors()) {
    return 1;  // no descriptor to say so on
  }
  raiseDescriptorLimit();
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
