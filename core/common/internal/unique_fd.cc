#include "core/common/internal/unique_fd.h"

#include <unistd.h>

namespace core {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

bool UniqueFd::close() { return fd_ >= 0 && ::close(std::exchange(fd_, -1)) == 0; }

}  // namespace core
