// The pool of fixed-size blocks behind version records: blocks given back
// on any thread, or left in a thread's list when the thread ends, return to
// their slabs, and a slab whose blocks have all come back is given back to
// the allocator; under AddressSanitizer a free block is poisoned.
#include "core/mvcc/internal/block_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/common/bytes.h"
#include "core/mvcc/internal/address_sanitizer.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// A type of its own, so that no other test shares its pool.
struct Record {
  std::byte bytes[40];
};
using Pool = BlockPoolAllocator<Record>;

TEST(BlockPoolTest, SlabsWhoseBlocksAllComeBackFromAnotherThreadAreGivenBack) {
  Pool pool;
  const std::size_t before = Pool::slabsHeld();
  constexpr std::size_t kMade = 30000;  // some twenty slabs
  std::vector<Record*> made;
  made.reserve(kMade);
  for (std::size_t n = 0; n < kMade; ++n) {
    made.push_back(pool.allocate(1));
  }
  ASSERT_EQ(std::set<Record*>(made.begin(), made.end()).size(), made.size())
      << "a block handed out twice";
  ASSERT_GE(Pool::slabsHeld(), before + 15);
  // Given back on a thread that then ends with part of them in its own
  // list: the first it frees stay there to the end, one of every slab.
  std::thread([&] {
    Pool theirs;
    constexpr std::size_t kStride = 1000;  // below a slab's blocks
    for (std::size_t n = 0; n < made.size(); n += kStride) {
      theirs.deallocate(made[n], 1);
    }
    for (std::size_t n = 0; n < made.size(); ++n) {
      if (n % kStride != 0) {
        theirs.deallocate(made[n], 1);
      }
    }
  }).join();
  // Left: the slab kept for the next blocks, and the slabs of the blocks
  // waiting in this thread's list (the rest of its last batch, at most two
  // slabs' blocks; after the round below, also the first blocks it freed,
  // which stay at the bottom of its list: two more).
  constexpr std::size_t kKept = 5;
  EXPECT_LE(Pool::slabsHeld(), before + kKept) << "blocks given back were lost, or slabs kept";
  // Blocks are handed out and given back again as before.
  made.clear();
  for (std::size_t n = 0; n < kMade; ++n) {
    made.push_back(pool.allocate(1));
  }
  for (Record* block : made) {
    pool.deallocate(block, 1);
  }
  EXPECT_LE(Pool::slabsHeld(), before + kKept);
}

TEST(BlockPoolTest, AFreedVersionsBlockIsPoisonedWhileFree) {
#ifndef CORE_MVCC_ADDRESS_SANITIZER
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
