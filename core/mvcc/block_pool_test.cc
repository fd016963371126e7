// The pool of fixed-size blocks behind version records: a block given back
// on any thread, or left in a thread's list when the thread ends, is handed
// out again before the pool takes more memory, and under AddressSanitizer a
// free block is poisoned.
#include "core/mvcc/internal/block_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/common/bytes.h"
#include "core/mvcc/mvcc.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_TEST_ASAN 1
#endif
#endif
#ifdef CORE_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace core::mvcc {
namespace {

// A type of its own, so that no other test shares its pool.
struct Record {
  std::byte bytes[40];
};
using Pool = BlockPoolAllocator<Record>;

TEST(BlockPoolTest, BlocksGivenBackOnAnotherThreadOrLeftAtItsExitAreHandedOutAgain) {
  Pool pool;
  constexpr std::size_t kMade = 3000;  // more than one slab
  std::vector<Record*> made;
  made.reserve(kMade);
  for (std::size_t n = 0; n < kMade; ++n) {
    made.push_back(pool.allocate(1));
  }
  const std::set<Record*> first(made.begin(), made.end());
  ASSERT_EQ(first.size(), made.size()) << "a block handed out twice";
  // Given back on a thread that then ends with part of them in its own list.
  std::thread([&] {
    Pool theirs;
    for (Record* block : made) {
      theirs.deallocate(block, 1);
    }
  }).join();
  // Every free block is handed out before a new slab is cut, so making as
  // many again, plus what the pool cut beyond them, finds each of them.
  std::set<Record*> again;
  for (std::size_t n = 0; n < 2 * made.size(); ++n) {
    again.insert(pool.allocate(1));
  }
  for (Record* block : first) {
    EXPECT_TRUE(again.contains(block)) << "a block given back was lost";
  }
  for (Record* block : again) {
    pool.deallocate(block, 1);
  }
}

TEST(BlockPoolTest, AFreedVersionsBlockIsPoisonedWhileFree) {
#ifndef CORE_TEST_ASAN
  GTEST_SKIP() << "only AddressSanitizer builds poison free blocks";
#else
  const auto manager = newTxnManager(30000);
  const auto txn = beginTxn(*manager, 0);
  ASSERT_TRUE(write(*manager, *txn, "k", bytesOf("1")));
  const Version* const pending = txn->writeSet.at("k").get();
  EXPECT_FALSE(__asan_address_is_poisoned(&pending->lsn));
  ASSERT_TRUE(write(*manager, *txn, "k", bytesOf("2")));  // replaces, and so frees, it
  EXPECT_TRUE(__asan_address_is_poisoned(&pending->lsn));
#endif
}

}  // namespace
}  // namespace core::mvcc
