// Resolving a participant's host to its IPv4 stream addresses by a deadline.
// Internal to the component (not installed).
//
// A literal address (every form that getaddrinfo takes as numeric, such as
// 10.0.0.7) is converted on the calling thread without any lookup: it never
// waits for, and is never refused because of, the lookups of host names.
//
// A host name is looked up by getaddrinfo on a thread of its own, because
// getaddrinfo has no time-out that a caller can set: a resolver that never
// answers holds it for all its retries (10 s with the default resolver
// options). When the deadline comes first the caller gives up at once and
// the lookup thread is left to finish alone; it owns everything it uses, so
// its thread, the resolver's socket and the result are all released as soon
// as the resolver itself gives up. What a silent resolver can cost is
// bounded three ways:
//  - one lookup in flight per name: a caller that finds the name being
//    looked up waits for that lookup, within its own deadline;
//  - at most kMaxHostLookupsInFlight lookups in flight in the process: a
//    caller that would start one more gets no address at once;
//  - the last answer per name, addresses or none, is kept for
//    kHostAnswerLifetime and answers the callers in that time.
// The lookup threads are named kHostLookupThreadName while they look up; a
// thread whose lookup has answered takes the name kEndedHostLookupThreadName
// before its lookup stops counting as in flight, so the threads of the first
// name never outnumber the lookups in flight (a thread still on its way out
// would otherwise be counted beside the one that took its place).
//
// Thread safety: calls may run on any number of threads at once; the state
// they share is guarded by one process-wide lock, which the literal path
// never takes.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/disttxn/internal/reply_line.h"

namespace core::disttxn {

inline constexpr std::size_t kMaxHostLookupsInFlight = 32;
inline constexpr std::chrono::milliseconds kHostAnswerLifetime{1000};
inline constexpr const char* kHostLookupThreadName = "host-lookup";
inline constexpr const char* kEndedHostLookupThreadName = "host-lookup-end";

// The IPv4 stream addresses of host with port as their destination port, in
// the order of resolution; empty when host is empty, does not resolve, the
// lookup has not answered by deadline, its thread cannot start, or the
// process already has kMaxHostLookupsInFlight lookups in flight.
std::vector<sockaddr_in> resolveIpv4(const std::string& host, std::uint16_t port,
                                     ReplyClock::time_point deadline);

// For tests: what the lookups of host names have done so far in the process.
struct HostLookupCounts {
  std::size_t inFlight = 0;     // lookups started and not yet answered
  std::uint64_t started = 0;    // lookup threads started
  std::uint64_t refused = 0;    // callers turned away at the cap
  std::uint64_t fromCache = 0;  // callers answered by a kept answer
};
HostLookupCounts hostLookupCounts();

}  // namespace core::disttxn
