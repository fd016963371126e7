// Host lookups on the machine's own resolver: the kept answer of a name
// serves later callers with their own port, and a literal address takes no
// part in the lookups. The bounds under a silent resolver are shown by
// tests/silent_resolver, which needs a test host.
#include "core/disttxn/internal/host_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/common/internal/deadline_poll.h"

namespace core::disttxn {
namespace {

std::vector<std::uint16_t> portsOf(const std::vector<sockaddr_in>& addresses) {
  std::vector<std::uint16_t> ports;
  ports.reserve(addresses.size());
  for (const sockaddr_in& address : addresses) {
    ports.push_back(ntohs(address.sin_port));
  }
  return ports;
}

TEST(HostLookupTest, AKeptAnswerServesTheNextCallerWithItsOwnPort) {
  const std::vector<sockaddr_in> first = resolveIpv4("localhost", 1111, deadlineAfter(2000));
  ASSERT_FALSE(first.empty());
  const HostLookupCounts before = hostLookupCounts();
  const std::vector<sockaddr_in> second = resolveIpv4("localhost", 2222, deadlineAfter(2000));
  const HostLookupCounts after = hostLookupCounts();

  EXPECT_EQ(after.started, before.started);
  EXPECT_EQ(after.fromCache, before.fromCache + 1);
  EXPECT_EQ(portsOf(first), std::vector<std::uint16_t>(first.size(), 1111));
  EXPECT_EQ(portsOf(second), std::vector<std::uint16_t>(first.size(), 2222));
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(second[i].sin_addr.s_addr, first[i].sin_addr.s_addr);
  }
}

TEST(HostLookupTest, ALiteralAddressIsConvertedWithoutALookup) {
  const HostLookupCounts before = hostLookupCounts();
  const std::vector<sockaddr_in> addresses = resolveIpv4("127.0.0.9", 7000, deadlineAfter(0));
  const HostLookupCounts after = hostLookupCounts();

  ASSERT_EQ(addresses.size(), 1U);
  EXPECT_EQ(ntohl(addresses[0].sin_addr.s_addr), 0x7F000009U);
  EXPECT_EQ(ntohs(addresses[0].sin_port), 7000);
  EXPECT_EQ(after.started, before.started);
  EXPECT_EQ(after.fromCache, before.fromCache);
}

}  // namespace
}  // namespace core::disttxn
