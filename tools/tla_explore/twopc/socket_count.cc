#include "tools/tla_explore/twopc/socket_count.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

namespace explore::twopc {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::size_t openSocketCount() {
  const std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/fd"));
  if (!dir) {
    throw std::system_error(errno, std::generic_category(), "opendir /proc/self/fd");
  }
  constexpr std::string_view kSocket = "socket:";
  std::size_t count = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): each DIR stream is read by one thread.
  while (const dirent* entry = ::readdir(dir.get())) {
    char target[64];
    // An entry closed since the listing was read has no target: not open.
    const ssize_t length = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof target);
    if (length > 0 &&
        std::string_view(target, static_cast<std::size_t>(length)).starts_with(kSocket)) {
      ++count;
    }
  }
  return count;
}

}  // namespace explore::twopc
