// File descriptors in tests: an owning holder, and a count of the process's
// open descriptors to show that code under test leaves none behind.
//
// Thread safety: a UniqueFd is used by one thread at a time; the count reads
// /proc/self/fd, so it is exact only while no other thread opens or closes
// descriptors.
#pragma once

#include <cstddef>
#include <utility>

namespace testsupport {

// Owns a descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd = -1);

 private:
  int fd_;
};

// A pipe whose two ends close on exec: the read end goes to readEnd, the
// write end to writeEnd. Throws std::system_error when it cannot be made.
void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd);

// The number of descriptors open in this process (the one used to count
// them not included). Throws std::system_error when /proc is not readable.
std::size_t openDescriptorCount();

}  // namespace testsupport
