// Serving one connection of the participant server: read its request line,
// answer it as the options say, and log what actually happened, once the
// outcome is known:
//   DISTTXN ID OP -> OK | NO           the answer was handed to the network
//   DISTTXN ID OP -> closed            closed without a reply (mode close)
//   DISTTXN ID OP -> not sent (client gone)
//                                      the client reset the connection before
//                                      the answer could go, or ended its side
//                                      while held by silent (a client that
//                                      ends its side during delay:MS may still
//                                      read, and gets the answer)
//   DISTTXN ID OP -> cut by stop       the server stopped while holding it
//   DISTTXN ID OP -> NO (WHY)          refused by the state directory: WHY is
//                                      "already committed", "already rolled
//                                      back" or "the state cannot be written"
//   malformed request "LINE" -> NO     (LINE escaped, at most 64 bytes; or
//                                      "-> not sent (client gone)")
//   connection closed before a request line
//   no request line within MS ms, closed
//   no request line yet, closed to make room for a new connection
// A connection still waiting for its request line when the server stops is
// closed without a log line.
//
// Thread safety: a Connection is served by one thread; cutForRoom() may be
// called from any other thread while it is served.
#pragma once

#include <mutex>
#include <utility>

#include "core/common/internal/unique_fd.h"
#include "tools/participant_server/log.h"
#include "tools/participant_server/options.h"
#include "tools/participant_server/transaction_states.h"

namespace participant_server {

class Connection {
 public:
  // Takes over fd, an accepted connection; it is closed when serve() ends.
  explicit Connection(core::UniqueFd fd) : fd_(std::move(fd)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection to its end. stopFd becomes readable (end of
  // stream) when the server stops. With states (a state directory), an
  // answer that agrees is given only when the state allows it, once the new
  // state is forced.
  void serve(const Options& options, int stopFd, Log& log, TransactionStates* states);

  // Ends the connection if it is still waiting for its request line, to
  // make room for a new one; returns whether it did.
  bool cutForRoom();

 private:
  void serveUntilDone(const Options& options, int stopFd, Log& log, TransactionStates* states);
  // Closes the connection. Only after takeRequest(), so cutForRoom() can
  // never meet a descriptor number that is reused.
  void closeConnection();
  // Whether the request line arrived in time to be answered: false when
  // cutForRoom came first. Afterwards the connection can no longer be cut.
  bool takeRequest();

  core::UniqueFd fd_;
  std::mutex mutex_;  // guards waitingForRequest_ and cut_
  bool waitingForRequest_ = true;
  bool cut_ = false;
};

}  // namespace participant_server
