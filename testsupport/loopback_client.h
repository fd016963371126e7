// Raw TCP clients on the loopback interface, for tests that play a client
// the way no well-behaved one does: holding a connection open, sending a
// request and going away, resetting.
//
// Thread safety: plain functions; each connection belongs to its caller.
#pragma once

#include <cstdint>
#include <string>

#include "testsupport/descriptors.h"

namespace testsupport {

// A connection to 127.0.0.1:port. Throws std::system_error when the
// connection fails.
UniqueFd connectToLoopback(std::uint16_t port);

// Sends all of bytes; false when the connection takes fewer.
bool sendAll(int fd, const std::string& bytes);

// Makes the coming close of fd abortive: the peer sees a reset, not an end
// of stream.
void resetOnClose(int fd);

// Sends bytes over a new connection, ends the sending side, and returns
// everything the peer writes back before it closes the connection.
std::string exchange(std::uint16_t port, const std::string& bytes);

}  // namespace testsupport
