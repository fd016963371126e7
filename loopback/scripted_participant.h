// Scripted participants on the loopback interface, for whatever drives the
// coordinator's network client without a participant server: a listener
// that answers each connection as its script says, and a port on which
// nothing listens. The tests and tla_explore's two-phase-commit component
// both serve their participants with it; it needs no test framework.
//
// Only 127.0.0.1 is ever bound, at a port that the kernel picks.
//
// Thread safety: a LoopbackListener serves its connections one after
// another on a thread of its own; requests() may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/internal/unique_fd.h"

namespace loopback {

// How a scripted connection ends once its reply bytes are written.
enum ConnectionEnd : std::uint8_t {
  ceClose,  // an orderly close (FIN)
  ceReset,  // an abortive close (RST)
  ceHold,   // kept open until the client closes it or the listener goes
};

struct ScriptedReply {
  std::string bytes;  // written first, possibly nothing
  ConnectionEnd end = ceClose;
};

class LoopbackListener {
 public:
  // Receives, on each connection, the request up to and including its first
  // line feed (or until the client closes), then answers with
  // script(request). Throws std::system_error when it cannot listen.
  explicit LoopbackListener(std::function<ScriptedReply(const std::string&)> script);
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  // Stops serving, also a held connection, and closes every descriptor.
  ~LoopbackListener();

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The requests received so far, in order, byte for byte.
  [[nodiscard]] std::vector<std::string> requests() const;

  // Waits until no connection is being served: every connection accepted
  // so far is answered and closed.
  void waitUntilIdle() const;

 private:
  void serve();
  void serveConnection(int fd);
  // Waits for input on fd; false when the listener is stopping.
  [[nodiscard]] bool waitForInput(int fd) const;

  std::function<ScriptedReply(const std::string&)> script_;
  std::uint16_t port_ = 0;  // set by the listener's construction, so declared first
  core::UniqueFd listener_;
  core::UniqueFd stopRead_;
  core::UniqueFd stopWrite_;  // closed to stop the serving thread
  mutable std::mutex mutex_;  // guards requests_ and busy_
  mutable std::condition_variable idle_;
  std::vector<std::string> requests_;
  bool busy_ = false;  // a connection is accepted and not yet closed
  std::thread thread_;
};

// A loopback port that is bound but not listening, so a connection to it is
// refused, and no other program can take the port while this lives.
class RefusingPort {
 public:
  RefusingPort();
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;  // set by the socket's construction, so declared first
  core::UniqueFd socket_;
};

}  // namespace loopback
