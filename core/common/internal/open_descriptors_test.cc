// The counts of open descriptors and sockets that the leak checks compare.
#include "core/common/internal/open_descriptors.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/common/internal/unique_fd.h"

namespace core {
namespace {

TEST(OpenDescriptorsTest, EveryDescriptorCountsAndOnlySocketsCountAsSockets) {
  // The process may already hold descriptors of its own, so the checks compare against these
  // counts instead of fixed numbers.
  const std::size_t descriptorsBefore = openDescriptorCount();
  const std::size_t socketsBefore = openSocketCount();
  {
    UniqueFd readEnd;
    UniqueFd writeEnd;
    makePipe(readEnd, writeEnd);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore + 2);
    // A pipe's entry in /proc/self/fd links to a "pipe:" target, not "socket:", so it adds two
    // descriptors and no socket.
    EXPECT_EQ(openSocketCount(), socketsBefore);
  }
  {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Both ends get an owner before the checks, so the scope's end closes them and the final
    // counts can match the first.
    const UniqueFd first(ends[0]);
    const UniqueFd second(ends[1]);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore + 2);
    EXPECT_EQ(openSocketCount(), socketsBefore + 2);
  }
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  EXPECT_EQ(openSocketCount(), socketsBefore);
}

}  // namespace
}  // namespace core
