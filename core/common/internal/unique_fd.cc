/*
 * Closes descriptors for UniqueFd and makes pipes whose ends go straight to their owners.
 */
#include "core/common/internal/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/common/internal/errno_error.h"

namespace core {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

// The member becomes -1 before the close runs, so even after a failed close the destructor finds
// nothing to close again.
bool UniqueFd::close() { return fd_ >= 0 && ::close(std::exchange(fd_, -1)) == 0; }

void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throwErrno("pipe2");
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
}

}  // namespace core
