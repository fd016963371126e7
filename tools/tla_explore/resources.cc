/*
 * Probes the machine for what a run will need and returns a problem as text, or nothing;
 * checkResources turns the first problem into a ResourceError that names the option or variable to
 * change. The spill directory is tested with a real write and read, the trace directory by its
 * type and permissions, without creating it. makeTraceDirectory does the creating later, when
 * there is a trace to write.
 */
#include "tools/tla_explore/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "core/common/internal/unique_fd.h"
#include "tools/tla_explore/cli.h"

namespace explore {
namespace {

std::string reason(int error) { return std::generic_category().message(error); }

// Trailing slashes go first: "a/b//" gives "a", "traces" gives ".", and both "/x" and "/" give
// "/".
std::string parentOf(const std::string& directory) {
  std::string trimmed = directory;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

}  // namespace

std::optional<std::string> spillDirectoryProblem(const std::string& directory) {
  // O_TMPFILE makes a file without a name, so it vanishes when the descriptor closes and leaves
  // nothing to delete.
  const core::UniqueFd file(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    return reason(errno);
  }
  // A block's worth, as the search writes them: a full disk shows here.
  const std::string block(std::size_t{64} << 10, 'x');
  std::string back(block.size(), '\0');
  if (::pwrite(file.get(), block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) {
    return "cannot write a file there: " + reason(errno);
  }
  if (::pread(file.get(), back.data(), back.size(), 0) != static_cast<ssize_t>(back.size()) ||
      back != block) {
    return "cannot read a file back there";
  }
  return std::nullopt;
}

std::optional<std::string> traceDirectoryProblem(const std::string& directory) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) {
      return "not a directory";
    }
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
      return reason(errno);
    }
    return std::nullopt;
  }
  if (errno != ENOENT) {
    return reason(errno);
  }
  // Just the direct parent counts, because mkdir creates a single level.
  const std::string parent = parentOf(directory);
  if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    return "it does not exist, and it cannot be made in " + parent + ": " + reason(errno);
  }
  return std::nullopt;
}

void makeTraceDirectory(const std::string& directory) {
  // EEXIST passes, so a later failure in the same run can reuse the directory.
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    throw ResourceError("cannot make the trace directory " + directory + ": " + reason(errno));
  }
}

void checkResources(const Command& command, bool writesTraces) {
  if (command.replayFile) {
    return;
  }
  // With maxMemory 0 the spill directory is not probed.
  if (command.exhaustive && command.resources.maxMemory != 0) {
    if (auto problem = spillDirectoryProblem(command.resources.spillDirectory)) {
      throw ResourceError("cannot keep the search's frontier files in " +
                          command.resources.spillDirectory + ": " + *problem +
                          " (TMPDIR names the directory)");
    }
  }
  if (!writesTraces) {
    return;
  }
  if (auto problem = traceDirectoryProblem(command.traceDirectory)) {
    throw ResourceError("cannot write trace files to " + command.traceDirectory + ": " + *problem +
                        " (--trace-dir names the directory)");
  }
}

}  // namespace explore
