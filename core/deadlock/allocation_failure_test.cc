// Every operation of the detector under a failed allocation: this binary's
// operator new can be told to throw std::bad_alloc at its Nth allocation,
// and each operation runs with the failure at each of its allocations in
// turn. Either the operation completes, with the same record and answers as
// without the failure, or it throws and the detector is exactly as before:
// every invariant holds, the views read as before and every query answers
// as before.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace {

// Allocations still to succeed on this thread before one fails; below 0,
// none fails.
thread_local long tAllocationsBeforeFailure = -1;
thread_local bool tFailed = false;

void* allocate(std::size_t size, std::size_t alignment) {
  if (tAllocationsBeforeFailure == 0) {
    tAllocationsBeforeFailure = -1;
    tFailed = true;
    throw std::bad_alloc();
  }
  if (tAllocationsBeforeFailure > 0) {
    --tAllocationsBeforeFailure;
  }
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  void* memory = alignment <= alignof(std::max_align_t)
                     ? std::malloc(size == 0 ? 1 : size)
                     : std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

// Out of line, so that the compiler, seeing a pointer from operator new
// reach free() in an inlined delete, takes it for a mismatch no more.
[[gnu::noinline]] void release(void* memory) noexcept { std::free(memory); }

}  // namespace

// NOLINTBEGIN(misc-new-delete-overloads,cert-dcl54-cpp,hicpp-new-delete-operators)
void* operator new(std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t /*alignment*/) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t /*alignment*/) noexcept { release(memory); }
void operator delete(void* memory, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::size_t /*size*/,
                       std::align_val_t /*alignment*/) noexcept {
  release(memory);
}
// NOLINTEND(misc-new-delete-overloads,cert-dcl54-cpp,hicpp-new-delete-operators)

namespace core::deadlock {
namespace {

// What a caller can see of a detector: its views and its answers, read from
// a copy so that the detector itself is left as it is.
struct Seen {
  std::vector<WaitEdge> edges;
  std::unordered_map<TxnId, std::vector<TxnId>> waitingFor;
  std::unordered_set<TxnId> knownTxns;
  std::vector<TxnId> cycle;
  TxnId victim = 0;

  bool operator==(const Seen&) const = default;
};

Seen seenIn(const DeadlockDetector& detector) {
  const DeadlockDetector copy(detector);
  return {copy.edges, copy.waitingFor, copy.knownTxns, detectCycle(copy), findDeadlockVictim(copy)};
}

// An operation, with its answer as text ("" for a change).
using Operation = std::function<std::string(DeadlockDetector&)>;

struct Case {
  const char* name;
  std::function<void(DeadlockDetector&)> build;
  Operation operation;
};

void chain(DeadlockDetector& detector, TxnId from, TxnId to) {
  for (TxnId waiter = from; waiter < to; ++waiter) {
    addWait(detector, waiter, waiter + 1);
  }
}

Operation adding(TxnId waiter, TxnId holder) {
  return [=](DeadlockDetector& detector) {
    addWait(detector, waiter, holder);
    return std::string();
  };
}

Operation removing(TxnId txn) {
  return [=](DeadlockDetector& detector) {
    removeTxn(detector, txn);
    return std::string();
  };
}

std::string askHasDeadlock(DeadlockDetector& detector) {
  return hasDeadlock(detector) ? "true" : "false";
}

std::string askVictim(DeadlockDetector& detector) {
  return std::to_string(findDeadlockVictim(detector));
}

std::string askCycle(DeadlockDetector& detector) {
  std::string text;
  for (const TxnId member : detectCycle(detector)) {
    text += std::to_string(member) + " ";
  }
  return text;
}

// A chain 1 -> ... -> 5, asked once, so the detector knows it is acyclic.
void knownChain(DeadlockDetector& detector) {
  chain(detector, 1, 5);
  static_cast<void>(hasDeadlock(detector));
}

// The known chain and three new arcs since, the last closing a cycle.
void chainWithPendingCycle(DeadlockDetector& detector) {
  knownChain(detector);
  addWait(detector, 6, 1);
  addWait(detector, 7, 6);
  addWait(detector, 5, 2);
}

// More new arcs than the detector follows one by one: it knows nothing.
void unknownGraph(DeadlockDetector& detector) {
  knownChain(detector);
  chain(detector, 10, 22);
  addWait(detector, 21, 12);
}

// Two cycles, the one found known; then the slots of a removed transaction
// are free for reuse.
void cyclesWithFreeSlots(DeadlockDetector& detector) {
  chain(detector, 1, 4);
  addWait(detector, 4, 1);
  addWait(detector, 8, 9);
  addWait(detector, 9, 8);
  static_cast<void>(findDeadlockVictim(detector));
  addWait(detector, 30, 31);
  addWait(detector, 31, 32);
  removeTxn(detector, 31);
}

std::vector<Case> cases() {
  const auto source = std::make_shared<DeadlockDetector>();
  chainWithPendingCycle(*source);
  std::vector<Case> all = {
      {"first wait", [](DeadlockDetector&) {}, adding(1, 2)},
      {"first self-wait", [](DeadlockDetector&) {}, adding(5, 5)},
      {"wait closing a cycle", knownChain, adding(5, 1)},
      {"wait of a new waiter", knownChain, adding(9, 3)},
      {"repeated wait", knownChain, adding(2, 3)},
      {"wait into free slots", cyclesWithFreeSlots, adding(40, 41)},
      {"removal of a middle node", knownChain, removing(3)},
      {"removal of an unknown id", knownChain, removing(99)},
      {"removal of a cycle member", cyclesWithFreeSlots, removing(2)},
      {"removal of a waiter on a pending arc", chainWithPendingCycle, removing(6)},
      {"hasDeadlock over pending arcs", chainWithPendingCycle, askHasDeadlock},
      {"victim over pending arcs", chainWithPendingCycle, askVictim},
      {"hasDeadlock of an unknown graph", unknownGraph, askHasDeadlock},
      {"cycle of an unknown graph", unknownGraph, askCycle},
      {"victim after a removal",
       [](DeadlockDetector& detector) {
         cyclesWithFreeSlots(detector);
         removeTxn(detector, 8);
       },
       askVictim},
      {"reservation", knownChain,
       [](DeadlockDetector& detector) {
         reserveWait(detector);
         return std::string();
       }},
      {"copy assignment", cyclesWithFreeSlots,
       [source](DeadlockDetector& detector) {
         detector = *source;
         return std::string();
       }},
  };
  // Every size up to where each array and index has grown a few times.
  for (TxnId n = 1; n <= 40; ++n) {
    all.push_back({"wait of two new nodes after a chain",
                   [n](DeadlockDetector& detector) { chain(detector, 1, n); },
                   adding(100 + n, 200 + n)});
  }
  return all;
}

TEST(AllocationFailureTest, EachOperationCompletesOrThrowsAndChangesNothing) {
  for (const Case& c : cases()) {
    DeadlockDetector before;
    c.build(before);
    ASSERT_EQ(checkInvariants(before), "") << c.name;
    const Seen seenBefore = seenIn(before);
    DeadlockDetector expected(before);
    const std::string expectedAnswer = c.operation(expected);
    const Seen seenAfter = seenIn(expected);

    bool failureInjected = true;
    for (long failAt = 0; failureInjected; ++failAt) {
      ASSERT_LT(failAt, 1000) << c.name;
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(failAt) + " fails");
      DeadlockDetector subject(before);
      tFailed = false;
      tAllocationsBeforeFailure = failAt;
      bool threw = false;
      std::string answer;
      try {
        answer = c.operation(subject);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      tAllocationsBeforeFailure = -1;
      failureInjected = tFailed;
      ASSERT_EQ(checkInvariants(subject), "");
      if (threw) {
        EXPECT_TRUE(seenIn(subject) == seenBefore);
      } else {
        EXPECT_EQ(answer, expectedAnswer);
        EXPECT_TRUE(seenIn(subject) == seenAfter);
      }
    }
  }
}

// After reserveWait, removals, one wait and the queries and removal of the
// victim after it allocate nothing, at every size where an array, an index
// or the search's working space would grow: for a wait of two new nodes
// and for one that closes a cycle, over identifiers that are dense (the
// search orders its roots in a table) and sparse (it sorts them), on the
// detector that built the graph and on a copy, whose search has no working
// space yet and whose free lists are only as large as their contents.
TEST(AllocationFailureTest, AReservedWaitItsQueriesAndTheRemovalsAroundItCannotFail) {
  struct Wait {
    const char* name;
    TxnId waiter;  // in steps of the identifiers' stride
    TxnId holder;
    bool cycle;
  };
  for (const TxnId stride : {TxnId{1}, TxnId{1} << 40U}) {
    for (TxnId n = 1; n <= 40; ++n) {
      for (const Wait& wait : {Wait{"two new nodes", 100 + n, 200 + n, false},
                               Wait{"closing a cycle", n - 1, 2, n > 2}}) {
        SCOPED_TRACE(std::string(wait.name) + " after a chain of " + std::to_string(n) +
                     ", stride " + std::to_string(stride));
        DeadlockDetector detector;
        for (TxnId waiter = 1; waiter < n; ++waiter) {
          addWait(detector, waiter * stride, (waiter + 1) * stride);
        }
        DeadlockDetector copy(detector);
        for (DeadlockDetector* subject : {&detector, &copy}) {
          reserveWait(*subject);
          tAllocationsBeforeFailure = 0;
          tFailed = false;
          removeTxn(*subject, n * stride);
          removeTxn(*subject, stride);
          addWait(*subject, wait.waiter * stride, wait.holder * stride);
          const bool deadlocked = hasDeadlock(*subject);
          const TxnId victim = findDeadlockVictim(*subject);
          removeTxn(*subject, victim);
          tAllocationsBeforeFailure = -1;
          EXPECT_FALSE(tFailed);
          EXPECT_EQ(deadlocked, wait.cycle);
          EXPECT_EQ(victim, wait.cycle ? wait.waiter * stride : 0);
          EXPECT_EQ(checkInvariants(*subject), "");
          EXPECT_FALSE(hasDeadlock(*subject));
        }
      }
    }
  }
}

}  // namespace
}  // namespace core::deadlock
