#include "core/common/internal/open_descriptors.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "core/common/internal/errno_error.h"

namespace core {
namespace {

constexpr std::string_view kSocketTarget = "socket:";

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls visit(directoryFd, name) for each descriptor open in the process,
// named by its number in /proc/self/fd; the walk's own directory stream is
// left out.
template <typename Visit>
void forEachOpenDescriptor(Visit visit) {
  const std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/fd"));
  if (!dir) {
    throwErrno("opendir /proc/self/fd");
  }
  const int own = ::dirfd(dir.get());
  // NOLINTNEXTLINE(concurrency-mt-unsafe): each DIR stream is read by one thread.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc() || end != name.data() + name.size() || fd == own) {
      continue;  // "." and "..", or the walk's own
    }
    visit(own, entry->d_name);
  }
}

}  // namespace

std::size_t openDescriptorCount() {
  std::size_t count = 0;
  forEachOpenDescriptor([&count](int /*directoryFd*/, const char* /*name*/) { ++count; });
  return count;
}

std::size_t openSocketCount() {
  std::size_t count = 0;
  forEachOpenDescriptor([&count](int directoryFd, const char* name) {
    char target[64];
    // An entry closed since the listing was read has no target: not open.
    const ssize_t length = ::readlinkat(directoryFd, name, target, sizeof target);
    if (length > 0 &&
        std::string_view(target, static_cast<std::size_t>(length)).starts_with(kSocketTarget)) {
      ++count;
    }
  });
  return count;
}

}  // namespace core
