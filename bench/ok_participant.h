// A participant on the loopback interface that agrees to everything: a
// thread accepts each connection, reads the request line, answers "OK\n"
// and closes. Shared by the benchmarks of the participant request.
#pragma once

#include <cstdint>
#include <thread>

#include "core/common/internal/unique_fd.h"

namespace bench {

class OkParticipant {
 public:
  // Listens on 127.0.0.1 at a port the kernel picks. Throws
  // std::system_error when it cannot.
  OkParticipant();
  OkParticipant(const OkParticipant&) = delete;
  OkParticipant& operator=(const OkParticipant&) = delete;
  // Stops accepting and joins the thread.
  ~OkParticipant();

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void serve() const;

  core::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace bench
