// Strong exception safety under a failed allocation: this binary's
// operator new can be made to throw std::bad_alloc at its Nth call. Each
// operation runs once for every N up to the allocations it makes, each time
// on a freshly built copy of the same state: either it throws and the
// manager (its records, its transactions and its detector) is exactly as
// before, or it completes exactly as the run without a failure does.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/common/bytes.h"
#include "core/deadlock/deadlock.h"
#include "core/mvcc/mvcc.h"

namespace {

// The allocations left before the one that fails; negative when none is
// to fail. The test runs on one thread.
std::int64_t allocationsBeforeFailure = -1;

void* countedAllocation(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) {
    --allocationsBeforeFailure;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

// Out of line, so that the compiler, seeing operator new's block handed to
// free once both are inlined, does not take the pair for a mismatch.
[[gnu::noinline]] void release(void* block) noexcept { std::free(block); }

}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { release(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { release(block); }

namespace core::mvcc {
namespace {

// A manager and the transactions of a scenario, as its setup leaves them.
struct World {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(0);
  std::shared_ptr<TxnManager> manager;
  std::vector<std::shared_ptr<Transaction>> txns;
};

// Everything an operation may change, as text.
std::string describe(const World& world) {
  const TxnManager& manager = *world.manager;
  std::ostringstream out;
  out << "next " << manager.nextTxnId << ' ' << manager.nextLsn << "\nrunning";
  for (const auto& [id, txn] : manager.txns) {
    out << ' ' << id;
  }
  out << "\ncommitted";
  for (const TxnId id : manager.committedIds) {
    out << ' ' << id;
  }
  out << "\nversions " << manager.versions.size();
  for (const auto& [key, published] : manager.versions) {
    out << "\n " << key << ':';
    for (const auto& version : published) {
      out << ' ' << version->txnId << '/' << version->supersededBy << '/' << version->lsn << '/'
          << std::string(version->value.begin(), version->value.end());
    }
  }
  out << "\nedges";
  for (const auto& edge : manager.detector->edges) {
    out << ' ' << edge.waiter << "->" << edge.holder;
  }
  out << "\nknown " << manager.detector->knownTxns.size();
  for (const auto& txn : world.txns) {
    out << "\ntxn " << txn->id << ' ' << txn->state << " snapshot " << txn->snapshotActive
        << " writes";
    for (const auto& [key, version] : txn->writeSet) {
      out << ' ' << key << '/' << version->lsn;
    }
    out << " reads " << txn->readSet.size();
  }
  return out.str();
}

struct Case {
  std::string name;
  bool reclaim = false;
  std::int64_t timeoutMs = 30000;
  std::function<void(World&)> setup;
  // The operation; its result, as text, is compared with the run that no
  // failure interrupts.
  std::function<std::string(World&)> operation;
  // Whether the operation allocates at all, so that failures are injected.
  bool allocates = true;
};

World build(const Case& c) {
  World world;
  const auto now = world.now;
  world.manager =
      newTxnManager(c.timeoutMs, [now] { return *now; }, {.reclaimVersions = c.reclaim});
  world.txns.reserve(16);  // so that only the manager allocates in an operation
  c.setup(world);
  return world;
}

std::shared_ptr<Transaction>& begin(World& world) {
  world.txns.push_back(beginTxn(*world.manager, 0));
  return world.txns.back();
}

void mustWrite(World& world, std::size_t txn, const std::string& key, const std::string& value) {
  if (!write(*world.manager, *world.txns[txn], key, bytesOf(value))) {
    std::abort();
  }
}

// Transactions 0 and 1: 1 waits for 0's key "x", and its wait has timed out
// by the next operation, whose sweep aborts it.
void leaveATimedOutWaiter(World& world) {
  begin(world);
  mustWrite(world, 0, "x", "1");
  begin(world);
  if (write(*world.manager, *world.txns[1], "x", bytesOf("2"))) {
    std::abort();
  }
  *world.now += 6'000'000;
}

void mustCommit(World& world, std::size_t txn) {
  if (!commit(*world.manager, *world.txns[txn])) {
    std::abort();
  }
}

// The values the operations write, made before any failure is armed.
const Bytes kTwo = bytesOf("2");

std::string flag(bool value) { return value ? "true" : "false"; }

void runEveryFailure(const Case& c) {
  SCOPED_TRACE(c.name + (c.reclaim ? ", reclaiming" : ""));
  World reference = build(c);
  const std::string result = c.operation(reference);
  const std::string after = describe(reference);
  bool completed = false;
  int failures = 0;
  for (std::int64_t failAt = 0; !completed; ++failAt) {
    SCOPED_TRACE(testing::Message() << "allocation " << failAt << " fails");
    World world = build(c);
    const std::string before = describe(world);
    allocationsBeforeFailure = failAt;
    try {
      const std::string outcome = c.operation(world);
      allocationsBeforeFailure = -1;
      completed = true;
      EXPECT_EQ(outcome, result);
      EXPECT_EQ(describe(world), after);
    } catch (const std::bad_alloc&) {
      allocationsBeforeFailure = -1;
      ++failures;
      EXPECT_EQ(describe(world), before);
    }
    EXPECT_EQ(checkInvariants(*world.manager), std::vector<std::string>{});
    ASSERT_LT(failAt, 1000) << "the operation never completes";
  }
  EXPECT_EQ(failures > 0, c.allocates) << failures << " failures injected";
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> list;
    const auto published = [](World& world) {
      begin(world);
      mustWrite(world, 0, "a", "1");
      mustWrite(world, 0, "b", "1");
      mustCommit(world, 0);
    };
    list.push_back({.name = "beginTxn beside two running",
                    .setup =
                        [](World& world) {
                          begin(world);
                          begin(world);
                        },
                    .operation =
                        [](World& world) {
                          begin(world);
                          return toString(world.txns.back()->id);
                        }});
    list.push_back({.name = "write of a new key",
                    .setup =
                        [&](World& world) {
                          published(world);
                          begin(world);
                          mustWrite(world, 1, "a", "2");
                        },
                    .operation =
                        [](World& world) {
                          return flag(write(*world.manager, *world.txns[1], "fresh", kTwo));
                        }});
    list.push_back(
        {.name = "rewrite of a held key",
         .setup =
             [&](World& world) {
               begin(world);
               mustWrite(world, 0, "a", "1");
               mustWrite(world, 0, "b", "1");
             },
         .operation =
             [](World& world) { return flag(write(*world.manager, *world.txns[0], "b", kTwo)); }});
    list.push_back({.name = "write that sweeps a timed-out holder of the key",
                    .timeoutMs = 1,
                    .setup =
                        [](World& world) {
                          begin(world);
                          mustWrite(world, 0, "a", "1");
                          *world.now += 2'000'000;
                          begin(world);
                        },
                    .operation =
                        [](World& world) {
                          return flag(write(*world.manager, *world.txns[1], "a", kTwo)) +
                                 std::string(toString(world.txns[0]->state));
                        }});
    list.push_back(
        {.name = "write refused by a concurrent commit",
         .setup =
             [&](World& world) {
               begin(world);
               published(world);
             },
         .operation =
             [](World& world) { return flag(write(*world.manager, *world.txns[0], "a", kTwo)); },
         .allocates = false});
    list.push_back(
        {.name = "commit of new and superseding keys",
         .setup =
             [&](World& world) {
               published(world);
               begin(world);
               mustWrite(world, 1, "a", "2");
               mustWrite(world, 1, "new1", "2");
               mustWrite(world, 1, "b", "2");
               mustWrite(world, 1, "new2", "2");
             },
         .operation = [](World& world) { return flag(commit(*world.manager, *world.txns[1])); }});
    list.push_back(
        {.name = "commit beside a running reader",
         .setup =
             [&](World& world) {
               published(world);
               begin(world);
               begin(world);
               mustWrite(world, 2, "a", "3");
             },
         .operation = [](World& world) { return flag(commit(*world.manager, *world.txns[2])); }});
    list.push_back(
        {.name = "commit of the oldest, which frees what it kept",
         .setup =
             [&](World& world) {
               published(world);
               begin(world);
               for (int n = 0; n < 3; ++n) {
                 begin(world);
                 mustWrite(world, world.txns.size() - 1, "a", std::to_string(n));
                 mustCommit(world, world.txns.size() - 1);
               }
               // Alone at its commit, it replaces b's live version in place;
               // the new key takes an array.
               mustWrite(world, 1, "b", "9");
               mustWrite(world, 1, "c", "9");
             },
         .operation = [](World& world) { return flag(commit(*world.manager, *world.txns[1])); }});
    list.push_back(
        {.name = "rollback of the oldest",
         .setup =
             [&](World& world) {
               published(world);
               begin(world);
               mustWrite(world, 1, "c", "1");
               begin(world);
               mustWrite(world, 2, "a", "3");
               mustCommit(world, 2);
             },
         .operation = [](World& world) { return flag(rollback(*world.manager, *world.txns[1])); },
         .allocates = false});
    // Each refused write makes room for its wait, for the sweep's removals,
    // for the detector's search over the graph so grown and for the victim's
    // removal before it changes anything.
    const auto waitsFor = [](World& world, std::size_t writer, const std::string& key) {
      if (write(*world.manager, *world.txns[writer], key, kTwo)) {
        std::abort();
      }
    };
    const auto states = [](const World& world) {
      std::string joined;
      for (const auto& txn : world.txns) {
        joined += ' ';
        joined += toString(txn->state);
      }
      return joined;
    };
    list.push_back(
        {.name = "refused write that waits for the key's holder",
         .setup =
             [&](World& world) {
               begin(world);
               mustWrite(world, 0, "a", "1");
               begin(world);
               begin(world);
               waitsFor(world, 2, "a");
             },
         .operation =
             [](World& world) { return flag(write(*world.manager, *world.txns[1], "a", kTwo)); }});
    list.push_back({.name = "refused write that sweeps timed-out waiters, then waits",
                    .timeoutMs = 10,
                    .setup =
                        [&](World& world) {
                          leaveATimedOutWaiter(world);
                          begin(world);
                          mustWrite(world, 2, "a", "1");
                          begin(world);
                          *world.now += 6'000'000;
                        },
                    .operation =
                        [=](World& world) {
                          return flag(write(*world.manager, *world.txns[3], "a", kTwo)) +
                                 states(world);
                        }});
    list.push_back(
        {.name = "commit of a waiter",
         .setup =
             [&](World& world) {
               begin(world);
               mustWrite(world, 0, "a", "1");
               begin(world);
               mustWrite(world, 1, "b", "1");
               waitsFor(world, 1, "a");
             },
         .operation = [](World& world) { return flag(commit(*world.manager, *world.txns[1])); }});
    list.push_back(
        {.name = "rollback of a holder that another waits for",
         .setup =
             [&](World& world) {
               begin(world);
               mustWrite(world, 0, "a", "1");
               begin(world);
               waitsFor(world, 1, "a");
             },
         .operation = [](World& world) { return flag(rollback(*world.manager, *world.txns[0])); },
         .allocates = false});
    // The first search of a detector takes its working space, which the
    // write reserves with its wait, before it changes anything.
    list.push_back(
        {.name = "refused write whose search is the detector's first",
         .setup =
             [&](World& world) {
               begin(world);
               mustWrite(world, 0, "a", "1");
               begin(world);
             },
         .operation =
             [](World& world) { return flag(write(*world.manager, *world.txns[1], "a", kTwo)); }});
    // Closing a cycle: the victim, the holder here, is aborted. The search
    // that finds the cycle and the array that holds it have their room
    // before the wait is recorded.
    list.push_back({.name = "refused write that closes a cycle and aborts the holder",
                    .setup =
                        [&](World& world) {
                          begin(world);
                          mustWrite(world, 0, "a", "1");
                          begin(world);
                          mustWrite(world, 1, "b", "1");
                          waitsFor(world, 1, "a");
                        },
                    .operation =
                        [=](World& world) {
                          return flag(write(*world.manager, *world.txns[0], "b", kTwo)) +
                                 states(world);
                        }});
    // The sweep takes two transactions out of the graph; the wait then
    // closes a cycle of three, whose largest identifier is aborted.
    list.push_back({.name = "refused write that sweeps, then closes a cycle of three",
                    .timeoutMs = 10,
                    .setup =
                        [&](World& world) {
                          leaveATimedOutWaiter(world);
                          for (const auto& [txn, key] :
                               {std::pair<std::size_t, const char*>{2, "a"}, {3, "b"}, {4, "c"}}) {
                            begin(world);
                            mustWrite(world, txn, key, "1");
                          }
                          waitsFor(world, 3, "a");
                          waitsFor(world, 4, "b");
                          *world.now += 6'000'000;
                        },
                    .operation =
                        [=](World& world) {
                          return flag(write(*world.manager, *world.txns[2], "c", kTwo)) +
                                 states(world);
                        }});
    return list;
  }();
  return all;
}

TEST(AllocationFailureTest, EveryOperationCompletesOrLeavesTheManagerAsItWas) {
  for (const bool reclaim : {false, true}) {
    for (Case c : cases()) {
      c.reclaim = reclaim;
      runEveryFailure(c);
    }
  }
}

}  // namespace
}  // namespace core::mvcc
