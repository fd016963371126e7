// Connecting a participant's socket by a deadline. Internal to the component
// (not installed): the participant request uses it, and its tests call it
// directly.
//
// Thread safety: calls on different sockets are independent.
#pragma once

#include <cstdint>
#include <string>

namespace core::disttxn {

// Connects socket (an IPv4 stream socket) to host:port, trying the host's
// IPv4 addresses in the order of resolution. The lookup of a host name and
// the connection together are bounded by timeoutMs (0 or below: no wait); a
// literal address is used without any lookup. Returns true once the socket
// is writable within that time, and leaves it in blocking mode; a refused
// connection may still count as connected here and shows on the first write
// or read. Returns false at once when the host does not resolve or every
// address fails to start, and false at the time-out when the resolver has
// not answered. Never closes the socket.
bool connectWithTimeout(int socket, const std::string& host, std::uint16_t port, int timeoutMs);

}  // namespace core::disttxn
