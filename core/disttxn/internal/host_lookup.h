// Resolving a participant's host to its IPv4 stream addresses by a deadline.
// Internal to the component (not installed).
//
// A literal address (every form that getaddrinfo takes as numeric, such as
// 10.0.0.7) is converted on the calling thread without any lookup. A host
// name is looked up by getaddrinfo on a thread of its own, because
// getaddrinfo has no time-out that a caller can set: a resolver that never
// answers holds it for all its retries (10 s with the default resolver
// options). When the deadline comes first the caller gives up at once and
// the lookup thread is left to finish alone; it owns everything it uses, so
// its thread, the resolver's socket and the result are all released as soon
// as the resolver itself gives up, and nothing stays behind for good.
//
// Thread safety: calls are independent and may run on any number of threads.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/disttxn/internal/reply_line.h"

namespace core::disttxn {

// The IPv4 stream addresses of host with port as their destination port, in
// the order of resolution; empty when host is empty, does not resolve, or
// the lookup has not answered by deadline (or its thread cannot start).
std::vector<sockaddr_in> resolveIpv4(const std::string& host, std::uint16_t port,
                                     ReplyClock::time_point deadline);

}  // namespace core::disttxn
