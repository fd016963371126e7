#include "testsupport/descriptors.h"

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <system_error>

namespace testsupport {

namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::size_t openDescriptorCount() {
  const std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/fd"));
  if (!dir) {
    throw std::system_error(errno, std::generic_category(), "opendir /proc/self/fd");
  }
  std::size_t count = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): each DIR stream is read by one thread.
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  return count - 1;  // the directory stream's own descriptor
}

}  // namespace testsupport
