// The one owner of a file descriptor in the project: sockets, pipes and
// signal descriptors alike are held by a UniqueFd, so every path out of the
// code that opened one closes it exactly once. Internal to the project (not
// installed).
//
// Thread safety: a UniqueFd is used by one thread at a time.
//
// Invariant: get() is the descriptor owned, or -1 when none is.
#pragma once

#include <utility>

namespace core {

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

  // Closes the descriptor owned, if any, and takes fd instead.
  void reset(int fd = -1);

  // Closes now and returns whether the close succeeded; the descriptor is
  // gone either way, so it is never closed twice. False when none is owned.
  bool close();

 private:
  int fd_;
};

// A pipe whose two ends close on exec: the read end goes to readEnd, the
// write end to writeEnd. Throws std::system_error when it cannot be made.
void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd);

}  // namespace core
