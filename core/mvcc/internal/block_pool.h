// A pool of fixed-size blocks carved out of large slabs, for the records
// that the manager keeps one of per live key (a version with its shared
// count). Internal to the component (not installed).
//
// The general-purpose allocator puts a header before every block and rounds
// it up: 112 bytes for a 96-byte version, which a million keys pay a
// million times. Here a block is exactly its type's size, cut from a slab
// of some 64 KiB, and goes back to a free list when its last owner lets it
// go, for the next record of the same type. A thread takes and gives blocks
// through a small list of its own (at most 127) and moves them to and from
// their slabs in batches, under the pool's lock, so that a version made on
// one thread and freed on another (a reader's handle) costs no lock most of
// the time. A slab whose blocks have all come back goes back to the
// allocator, but for one kept for the next blocks; a block waiting in a
// thread's list keeps its slab. Under AddressSanitizer a free block is
// poisoned (but for the link to the next one), so a use of a record after
// its last owner let it go is reported until the block is handed out
// again.
//
// Thread safety: any thread may take and give blocks; a block may be given
// back on another thread than took it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "core/mvcc/internal/address_sanitizer.h"

namespace core::mvcc {

template <typename T>
class BlockPoolAllocator {
 public:
  using value_type = T;

  BlockPoolAllocator() = default;
  template <typename U>
  BlockPoolAllocator(const BlockPoolAllocator<U>& /*other*/) noexcept {}  // NOLINT

  T* allocate(std::size_t count) {
    if (count != 1) {
      return static_cast<T*>(::operator new(count * sizeof(T)));
    }
    return static_cast<T*>(local().take());
  }

  void deallocate(T* block, std::size_t count) noexcept {
    if (count != 1) {
      ::operator delete(block);
      return;
    }
    local().give(block);
  }

  friend bool operator==(const BlockPoolAllocator& /*a*/, const BlockPoolAllocator& /*b*/) {
    return true;
  }

  // How many slabs the pool of T holds, for tests.
  static std::size_t slabsHeld() { return shared().slabCount(); }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  // Blocks of a slab, rounded so that each one is aligned for T and for the
  // link it holds while free.
  static constexpr std::size_t kAlign = alignof(T) > alignof(FreeBlock) ? alignof(T)
                                                                        : alignof(FreeBlock);
  static constexpr std::size_t kBlock =
      ((sizeof(T) > sizeof(FreeBlock) ? sizeof(T) : sizeof(FreeBlock)) + kAlign - 1) / kAlign *
      kAlign;
  // A slab: a header of at most kSlabHeader bytes, then its blocks; a bit
  // under 64 KiB, which leaves room for the allocator's own header.
  static constexpr std::size_t kSlabBytes = 64 * 1024 - 64;
  static constexpr std::size_t kSlabHeader = 64;
  static constexpr std::size_t kPerSlab = (kSlabBytes - kSlabHeader) / kBlock;
  // Blocks moved between a thread's list and the shared one at a time; a
  // thread keeps at most twice as many.
  static constexpr std::size_t kBatch = 64;
  static_assert(kAlign <= alignof(std::max_align_t));
  static_assert(kPerSlab >= kBatch);

  static void poison([[maybe_unused]] FreeBlock* block) {
#ifdef CORE_MVCC_ADDRESS_SANITIZER
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + sizeof(FreeBlock),
                              kBlock - sizeof(FreeBlock));
#endif
  }
  static void unpoison([[maybe_unused]] FreeBlock* block) {
#ifdef CORE_MVCC_ADDRESS_SANITIZER
    ASAN_UNPOISON_MEMORY_REGION(block, kBlock);
#endif
  }

  // The slabs and their free blocks. Each slab keeps its own free list and
  // count; the slabs with a free block are linked, and a slab whose blocks
  // have all come back is given back to the allocator, but for one kept
  // for the next refill (so that a load at the edge of a slab does not cut
  // and free one again and again). Made once and never destroyed, so that a
  // record freed during the process's exit, after every destructor, still
  // has somewhere to go.
  class Shared {
   public:
    // Moves up to kBatch free blocks onto `head`; returns how many (at
    // least one). Throws std::bad_alloc, moving none, when a new slab is
    // needed and cannot be had.
    std::size_t refill(FreeBlock*& head) {
      const std::lock_guard<std::mutex> guard(lock_);
      std::size_t moved = 0;
      while (moved < kBatch) {
        if (withFree_ == nullptr) {
          if (moved > 0) {
            break;  // enough to go on with; a slab is cut when none is left
          }
          cutSlab();
        }
        Slab& slab = *withFree_;
        while (slab.free != nullptr && moved < kBatch) {
          FreeBlock* const block = slab.free;
          slab.free = block->next;
          block->next = head;
          head = block;
          --slab.freeCount;
          ++moved;
        }
        if (&slab == spare_) {
          spare_ = nullptr;
        }
        if (slab.free == nullptr) {
          unlink(slab);
        }
      }
      return moved;
    }

    // Takes back the blocks of the list from `first` to `last`, each to its
    // slab.
    void takeBack(FreeBlock* first, FreeBlock* last) noexcept {
      const std::lock_guard<std::mutex> guard(lock_);
      for (FreeBlock* block = first;;) {
        FreeBlock* const next = block->next;
        const bool wasLast = block == last;
        giveToSlab(block);
        if (wasLast) {
          return;
        }
        block = next;
      }
    }

    std::size_t slabCount() {
      const std::lock_guard<std::mutex> guard(lock_);
      return slabs_.size();
    }

   private:
    struct Slab {
      FreeBlock* free = nullptr;
      std::size_t freeCount = 0;
      // Among the slabs with a free block, while it has one.
      Slab* older = nullptr;
      Slab* newer = nullptr;
    };
    // The blocks of a slab follow its header.
    static constexpr std::size_t kHeader = (sizeof(Slab) + kAlign - 1) / kAlign * kAlign;
    static constexpr std::size_t kSlabSize = kHeader + kPerSlab * kBlock;
    static_assert(kHeader <= kSlabHeader);

    static unsigned char* blocksOf(Slab& slab) {
      return reinterpret_cast<unsigned char*>(&slab) + kHeader;
    }

    void giveToSlab(FreeBlock* block) noexcept {
      Slab& slab = slabOf(block);
      block->next = slab.free;
      slab.free = block;
      if (++slab.freeCount == 1) {
        link(slab);
      }
      if (slab.freeCount < kPerSlab) {
        return;
      }
      if (spare_ == nullptr) {
        spare_ = &slab;
        return;
      }
      release(slab);
    }

    // The slab a block lies in: the last one that starts at or before it.
    Slab& slabOf(const FreeBlock* block) noexcept {
      const auto* const at = reinterpret_cast<const unsigned char*>(block);
      const auto after = std::upper_bound(
          slabs_.begin(), slabs_.end(), at, [](const unsigned char* wanted, const Slab* slab) {
            return wanted < reinterpret_cast<const unsigned char*>(slab);
          });
      return **(after - 1);
    }

    void cutSlab() {
      if (slabs_.size() == slabs_.capacity()) {
        slabs_.reserve(slabs_.empty() ? 16 : slabs_.size() * 2);
      }
      auto* const slab = ::new (::operator new(kSlabSize)) Slab();
      // In address order, so that slabOf can search; room was made above.
      slabs_.insert(std::upper_bound(slabs_.begin(), slabs_.end(), slab), slab);
      unsigned char* const blocks = blocksOf(*slab);
      for (std::size_t at = kPerSlab; at > 0; --at) {
        auto* const block = ::new (blocks + (at - 1) * kBlock) FreeBlock{slab->free};
        poison(block);
        slab->free = block;
      }
      slab->freeCount = kPerSlab;
      link(*slab);
    }

    void release(Slab& slab) noexcept {
      unlink(slab);
      slabs_.erase(std::lower_bound(slabs_.begin(), slabs_.end(), &slab));
      unpoisonSlab(slab);
      slab.~Slab();
      ::operator delete(static_cast<void*>(&slab));
    }

    static void unpoisonSlab([[maybe_unused]] Slab& slab) {
#ifdef CORE_MVCC_ADDRESS_SANITIZER
      ASAN_UNPOISON_MEMORY_REGION(&slab, kSlabSize);
#endif
    }

    void link(Slab& slab) noexcept {
      slab.older = nullptr;
      slab.newer = withFree_;
      if (withFree_ != nullptr) {
        withFree_->older = &slab;
      }
      withFree_ = &slab;
    }

    void unlink(Slab& slab) noexcept {
      (slab.older == nullptr ? withFree_ : slab.older->newer) = slab.newer;
      if (slab.newer != nullptr) {
        slab.newer->older = slab.older;
      }
      slab.older = nullptr;
      slab.newer = nullptr;
    }

    std::mutex lock_;
    Slab* withFree_ = nullptr;  // the slabs with a free block, the latest first
    Slab* spare_ = nullptr;     // a slab with every block free, kept
    std::vector<Slab*> slabs_;  // every slab, in address order
  };

  static Shared& shared() {
    static Shared* const pool = new Shared();  // NOLINT(cppcoreguidelines-owning-memory)
    return *pool;
  }

  // A thread's list. Its state is trivially destructible, so it stays usable
  // for the whole of the thread's exit; the drain, registered with the first
  // block the thread holds in its list, gives its blocks back and closes it, so blocks
  // freed later in the exit go straight to their slabs.
  class Local {
   public:
    void* take() {
      if (head_ == nullptr) {
        count_ = shared().refill(head_);
        if (closed_) {
          // The thread is exiting: it keeps none of them.
          FreeBlock* const block = head_;
          head_ = nullptr;
          if (block->next != nullptr) {
            spillAll(block->next);
          }
          count_ = 0;
          unpoison(block);
          return block;
        }
        registerDrain();
      }
      FreeBlock* const block = head_;
      head_ = block->next;
      --count_;
      unpoison(block);
      return block;
    }

    void give(void* memory) noexcept {
      auto* const block = ::new (memory) FreeBlock{head_};
      poison(block);
      if (closed_) {
        shared().takeBack(block, block);
        return;
      }
      registerDrain();  // a thread may only ever give blocks
      head_ = block;
      ++count_;
      if (count_ >= 2 * kBatch) {
        spill(kBatch);
      }
    }

   private:
    struct Drain {
      Drain() = default;
      Drain(const Drain&) = delete;
      Drain& operator=(const Drain&) = delete;
      ~Drain() { local().close(); }
    };

    void registerDrain() {
      if (!drainRegistered_) {
        drainRegistered_ = true;
        thread_local Drain drain;  // constructed here once, destroyed at thread exit
      }
    }

    // Gives the first `count` blocks of the list back to the shared one.
    void spill(std::size_t count) noexcept {
      FreeBlock* const first = head_;
      FreeBlock* last = first;
      for (std::size_t at = 1; at < count; ++at) {
        last = last->next;
      }
      head_ = last->next;
      count_ -= count;
      shared().takeBack(first, last);
    }

    static void spillAll(FreeBlock* first) noexcept {
      FreeBlock* last = first;
      while (last->next != nullptr) {
        last = last->next;
      }
      shared().takeBack(first, last);
    }

    void close() noexcept {
      closed_ = true;
      if (count_ > 0) {
        spill(count_);
      }
    }

    FreeBlock* head_ = nullptr;
    std::size_t count_ = 0;
    bool drainRegistered_ = false;
    bool closed_ = false;
  };

  static Local& local() {
    // Constant-initialised and never destroyed: no guard on the hot path.
    thread_local constinit Local perThread;
    return perThread;
  }
};

}  // namespace core::mvcc
