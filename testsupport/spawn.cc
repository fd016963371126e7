/*
 * Translates ProcessOptions into the file actions, argument vector and environment that
 * posix_spawn takes, and starts the child with them. The file actions take effect in the child, so
 * the caller's own standard streams stay as they are. For standard output a given stdoutFd comes
 * first, then stdoutClosed, then stdoutFile.
 */
#include "testsupport/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace testsupport {

pid_t spawnProcess(const std::string& program, const ProcessOptions& options, int stdoutFd,
                   int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  } else if (options.stdoutClosed) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  // posix_spawn wants null-terminated arrays of char*; the entries point into program and options,
  // so neither may change before the call returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : options.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : options.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawnError =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so the exception is built from
  // the return value.
  if (spawnError != 0) {
    throw std::system_error(spawnError, std::generic_category(), "posix_spawn " + program);
  }
  return pid;
}

}  // namespace testsupport
