// Costs of the MVCC transaction manager as the work around an operation
// grows: R other running transactions, V published versions of the key.
//
// Every benchmark builds its state once, outside the timed loop, and times
// an operation that leaves that state as it found it, so iterations measure
// the same thing. Where an operation cannot leave the state unchanged
// (commit ends its transaction), the setup of each iteration runs with the
// clock stopped and only the operation is timed by hand (ManualTime); the
// benchmark ManualTimerFloor gives the cost of that timing itself.
//
// Memory figures are counters of the Memory* benchmarks: the bytes that
// operator new hands out (as malloc_usable_size counts them, so allocator
// rounding is included and its headers are not) while the measured records
// stay alive.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/manual_time.h"
#include "bench/resident_memory.h"
#include "core/common/bytes.h"
#include "core/mvcc/mvcc.h"

namespace {

// Counted per thread, so that counting costs no atomic operation inside the
// timed loops; every figure is taken on the benchmark's own thread (a block
// freed by another thread is counted there).
thread_local std::int64_t liveHeapBytes = 0;
thread_local std::int64_t allocationCount = 0;

void* countedAllocation(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  ++allocationCount;
  liveHeapBytes += static_cast<std::int64_t>(malloc_usable_size(block));
  return block;
}

void countedRelease(void* block) noexcept {
  if (block != nullptr) {
    liveHeapBytes -= static_cast<std::int64_t>(malloc_usable_size(block));
    std::free(block);
  }
}

}  // namespace

// Every allocation of the program is counted, so that the Memory*
// benchmarks can tell what a record costs.
void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* block) noexcept { countedRelease(block); }
void operator delete[](void* block) noexcept { countedRelease(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { countedRelease(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { countedRelease(block); }

namespace core::mvcc {
namespace {

using Txn = std::shared_ptr<Transaction>;

const Bytes kValue = bytesOf("sixteen byte val");  // 16 bytes

// An 8-byte key, distinct for each n below 10^8.
std::string keyNumber(std::int64_t n) {
  std::string key = "k0000000";
  for (std::size_t digit = key.size() - 1; digit > 0 && n > 0; --digit, n /= 10) {
    key[digit] = static_cast<char>('0' + n % 10);
  }
  return key;
}

void commitValue(TxnManager& manager, const std::string& key, const Bytes& value) {
  const auto txn = beginTxn(manager, 0);
  if (!write(manager, *txn, key, value) || !commit(manager, *txn)) {
    std::abort();
  }
}

// `count` idle running transactions, each holding a pending write of a key
// of its own ("other<n>"), as a busy system has them.
std::vector<Txn> beginOthers(TxnManager& manager, std::int64_t count) {
  std::vector<Txn> others;
  others.reserve(static_cast<std::size_t>(count));
  for (std::int64_t n = 0; n < count; ++n) {
    others.push_back(beginTxn(manager, 0));
    if (!write(manager, *others.back(), "other" + std::to_string(n), kValue)) {
      std::abort();
    }
  }
  return others;
}

constexpr std::int64_t kTimeoutMs = 30000;

// A manager set up for short transactions beside `running` others: a key
// with one committed version, and the others, each holding a pending write.
struct ShortTxnBed {
  ShortTxnBed(std::int64_t running, TxnManagerOptions options)
      : manager(newTxnManager(kTimeoutMs, {}, options)) {
    commitValue(*manager, key, kValue);
    others = beginOthers(*manager, running);
  }

  // One short transaction: begin, `body` (a write or a read of the key),
  // commit.
  template <typename Body>
  void run(Body& body) {
    const auto txn = beginTxn(*manager, 0);
    body(*manager, *txn, key);
    benchmark::DoNotOptimize(commit(*manager, *txn));
  }

  std::shared_ptr<TxnManager> manager;
  std::string key = "counter0";
  std::vector<Txn> others;
};

// The figures of one short transaction beside R others: begin, then `body`
// (a write or a read of one key), then commit; the heap allocations per
// transaction are the counter allocsPerTxn.
template <typename Body>
void shortTxnWithRunning(benchmark::State& state, Body body, TxnManagerOptions options = {}) {
  ShortTxnBed bed(state.range(0), options);
  const std::int64_t allocationsBefore = allocationCount;
  for (auto _ : state) {
    bed.run(body);
  }
  state.counters["R"] = static_cast<double>(state.range(0));
  state.counters["allocsPerTxn"] = static_cast<double>(allocationCount - allocationsBefore) /
                                   static_cast<double>(state.iterations());
}

// A short write transaction (begin, one 16-byte write, commit) with R other
// running transactions, each holding a pending write. The key gains a
// version per iteration.
void BM_ShortWriteTxnWithRunning(benchmark::State& state) {
  shortTxnWithRunning(state, [](TxnManager& manager, Transaction& txn, const std::string& key) {
    benchmark::DoNotOptimize(write(manager, txn, key, kValue));
  });
}
BENCHMARK(BM_ShortWriteTxnWithRunning)->Arg(0)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

// A short read transaction (begin, read of a key with one version, commit)
// with R other running transactions, each holding a pending write.
void BM_ShortReadTxnWithRunning(benchmark::State& state) {
  shortTxnWithRunning(state, [](TxnManager& manager, Transaction& txn, const std::string& key) {
    benchmark::DoNotOptimize(read(manager, txn, key));
  });
}
BENCHMARK(BM_ShortReadTxnWithRunning)->Arg(0)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

constexpr TxnManagerOptions kReclaiming{.reclaimVersions = true};

// The two above with reclamation on: its cost is the difference.
void BM_ShortWriteTxnWithRunningReclaiming(benchmark::State& state) {
  shortTxnWithRunning(
      state,
      [](TxnManager& manager, Transaction& txn, const std::string& key) {
        benchmark::DoNotOptimize(write(manager, txn, key, kValue));
      },
      kReclaiming);
}
BENCHMARK(BM_ShortWriteTxnWithRunningReclaiming)
    ->Arg(0)
    ->Arg(1)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(100'000);

void BM_ShortReadTxnWithRunningReclaiming(benchmark::State& state) {
  shortTxnWithRunning(
      state,
      [](TxnManager& manager, Transaction& txn, const std::string& key) {
        benchmark::DoNotOptimize(read(manager, txn, key));
      },
      kReclaiming);
}
BENCHMARK(BM_ShortReadTxnWithRunningReclaiming)
    ->Arg(0)
    ->Arg(1)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(100'000);

// The short read transaction reading through readShared, which hands out
// the value without copying it (reclamation on).
void BM_ShortReadTxnNoCopyWithRunning(benchmark::State& state) {
  shortTxnWithRunning(
      state,
      [](TxnManager& manager, Transaction& txn, const std::string& key) {
        benchmark::DoNotOptimize(readShared(manager, txn, key));
      },
      kReclaiming);
}
BENCHMARK(BM_ShortReadTxnNoCopyWithRunning)->Arg(0)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

// Reclamation's own cost, measured so that the load of a shared machine
// falls on both sides alike: the short transaction on a manager without
// reclamation and on one with it, each beside R others of its own, in
// alternate batches of kPairBatch transactions, each batch timed on its own
// (the side that goes first alternates too). Counters: offNs and onNs, the
// mean time of a transaction on each, and ratio, onNs over offNs.
constexpr int kPairBatch = 1000;

template <typename Body>
void reclaimingOverOff(benchmark::State& state, Body body) {
  using Clock = std::chrono::steady_clock;
  ShortTxnBed off(state.range(0), {});
  ShortTxnBed on(state.range(0), kReclaiming);
  Clock::duration offTime{};
  Clock::duration onTime{};
  const auto batch = [&body](ShortTxnBed& bed, Clock::duration& total) {
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kPairBatch; ++n) {
      bed.run(body);
    }
    total += Clock::now() - start;
  };
  bool offFirst = true;
  for ([[maybe_unused]] auto _ : state) {
    if (offFirst) {
      batch(off, offTime);
      batch(on, onTime);
    } else {
      batch(on, onTime);
      batch(off, offTime);
    }
    offFirst = !offFirst;
  }
  const double txns = static_cast<double>(state.iterations()) * kPairBatch;
  const auto nanos = [txns](Clock::duration total) {
    return std::chrono::duration<double, std::nano>(total).count() / txns;
  };
  state.counters["R"] = static_cast<double>(state.range(0));
  state.counters["offNs"] = nanos(offTime);
  state.counters["onNs"] = nanos(onTime);
  state.counters["ratio"] = nanos(onTime) / nanos(offTime);
}

void BM_ShortWriteTxnReclaimingOverOff(benchmark::State& state) {
  reclaimingOverOff(state, [](TxnManager& manager, Transaction& txn, const std::string& key) {
    benchmark::DoNotOptimize(write(manager, txn, key, kValue));
  });
}
BENCHMARK(BM_ShortWriteTxnReclaimingOverOff)->Arg(0)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

void BM_ShortReadTxnReclaimingOverOff(benchmark::State& state) {
  reclaimingOverOff(state, [](TxnManager& manager, Transaction& txn, const std::string& key) {
    benchmark::DoNotOptimize(read(manager, txn, key));
  });
}
BENCHMARK(BM_ShortReadTxnReclaimingOverOff)->Arg(0)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

// One short transaction: begin, write one key, commit, on a quiet manager.
// The key is the same every time, so it gains a version per iteration.
void BM_ShortTransaction(benchmark::State& state) {
  const auto manager = newTxnManager(kTimeoutMs);
  const std::string key = "counter0";
  for ([[maybe_unused]] auto _ : state) {
    const auto txn = beginTxn(*manager, 0);
    benchmark::DoNotOptimize(write(*manager, *txn, key, kValue));
    benchmark::DoNotOptimize(commit(*manager, *txn));
  }
}
BENCHMARK(BM_ShortTransaction);

// write with R other running transactions: the writer rewrites a key it
// already holds (which replaces its pending version and leaves the state as
// it was), after the R others began and took pending writes of their own.
// It runs the time-out sweep and the running-writer check on every call.
void BM_WriteWithRunning(benchmark::State& state) {
  const auto manager = newTxnManager(kTimeoutMs);
  const auto writer = beginTxn(*manager, 0);
  const std::string key = "hotkey00";
  if (!write(*manager, *writer, key, kValue)) {
    std::abort();
  }
  const auto others = beginOthers(*manager, state.range(0));
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(write(*manager, *writer, key, kValue));
  }
  state.counters["R"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WriteWithRunning)->Arg(1)->Arg(100)->Arg(10'000);

// write of a key with one published version, refused because a transaction
// concurrent with the writer published it, with R other running
// transactions. A refusal changes nothing, so every call does the same: the
// sweep, the running-writer check and the published-writer check.
void BM_RefusedWriteWithRunning(benchmark::State& state) {
  const auto manager = newTxnManager(kTimeoutMs);
  const auto writer = beginTxn(*manager, 0);
  const std::string key = "hotkey00";
  commitValue(*manager, key, kValue);
  const auto others = beginOthers(*manager, state.range(0));
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(write(*manager, *writer, key, kValue));
  }
  state.counters["R"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RefusedWriteWithRunning)->Arg(1)->Arg(100)->Arg(10'000);

// read of a key with one published version, with R other running
// transactions begun before the reader (so they are in its snapshot).
void BM_ReadWithRunning(benchmark::State& state) {
  const auto manager = newTxnManager(kTimeoutMs);
  const std::string key = "hotkey00";
  commitValue(*manager, key, kValue);
  const auto others = beginOthers(*manager, state.range(0));
  const auto reader = beginTxn(*manager, 0);
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(read(*manager, *reader, key));
  }
  state.counters["R"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReadWithRunning)->Arg(1)->Arg(100)->Arg(10'000);

// read of a key with V published versions, each committed by a transaction
// of its own, by a reader begun after all of them: it sees the newest.
void BM_ReadWithVersions(benchmark::State& state) {
  const auto manager = newTxnManager(kTimeoutMs);
  const std::string key = "hotkey00";
  for (std::int64_t v = 0; v < state.range(0); ++v) {
    commitValue(*manager, key, kValue);
  }
  const auto reader = beginTxn(*manager, 0);
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(read(*manager, *reader, key));
  }
  state.counters["V"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReadWithVersions)->Arg(1)->Arg(100)->Arg(10'000);

// read of a key with V published versions by a reader that began when only
// the first existed, so it must find that oldest one behind V - 1 newer.
void BM_OldReaderWithVersions(benchmark::State& state) {
  const auto manager = newTxnManager(kTimeoutMs);
  const std::string key = "hotkey00";
  commitValue(*manager, key, kValue);
  const auto reader = beginTxn(*manager, 0);
  for (std::int64_t v = 1; v < state.range(0); ++v) {
    commitValue(*manager, key, kValue);
  }
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(read(*manager, *reader, key));
  }
  state.counters["V"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OldReaderWithVersions)->Arg(1)->Arg(100)->Arg(10'000);

using bench::timeOne;

// The cost of timing by hand: two clock readings around nothing.
void BM_ManualTimerFloor(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    timeOne(state, [] {});
  }
}
BENCHMARK(BM_ManualTimerFloor)->UseManualTime()->Iterations(20'000);

// Evicts the caches of this core: writes a buffer of several times its L2.
void evictCaches() {
  static std::vector<std::uint64_t> buffer(std::size_t{1} << 20);  // 8 MiB
  for (std::size_t i = 0; i < buffer.size(); i += 8) {
    ++buffer[i];
  }
  benchmark::ClobberMemory();
}

// commit of a transaction holding one pending write of a key whose last
// version was committed before it began (so commit supersedes it), with R
// other running transactions. Untimed setup per iteration: begin the
// committer (a snapshot of R) and its write; the committers follow one
// another on the same key. The count of iterations is fixed because that
// setup costs far more than the commit. With `cold`, the setup ends by
// evicting the caches, so that every commit starts cold whatever R is;
// without it, the setup's copy of R identifiers leaves the caches colder
// the larger R is.
void commitWithRunning(benchmark::State& state, bool cold) {
  const auto manager = newTxnManager(kTimeoutMs);
  const std::string key = "hotkey00";
  commitValue(*manager, key, kValue);
  const auto others = beginOthers(*manager, state.range(0));
  for ([[maybe_unused]] auto _ : state) {
    const auto committer = beginTxn(*manager, 0);
    if (!write(*manager, *committer, key, kValue)) {
      std::abort();
    }
    if (cold) {
      evictCaches();
    }
    timeOne(state, [&] { benchmark::DoNotOptimize(commit(*manager, *committer)); });
  }
  state.counters["R"] = static_cast<double>(state.range(0));
}

void BM_CommitWithRunning(benchmark::State& state) { commitWithRunning(state, false); }
BENCHMARK(BM_CommitWithRunning)->Arg(1)->Arg(100)->Arg(10'000)->UseManualTime()->Iterations(2'000);

void BM_CommitWithRunningColdCache(benchmark::State& state) { commitWithRunning(state, true); }
BENCHMARK(BM_CommitWithRunningColdCache)
    ->Arg(1)
    ->Arg(100)
    ->Arg(10'000)
    ->UseManualTime()
    ->Iterations(2'000);

// beginTxn with R running transactions, paired with the rollback that ends
// the new one and frees its snapshot, so the registry is back to R.
void BM_BeginWithRunning(benchmark::State& state) {
  const auto manager = newTxnManager(kTimeoutMs);
  const auto others = beginOthers(*manager, state.range(0));
  for ([[maybe_unused]] auto _ : state) {
    const auto txn = beginTxn(*manager, 0);
    benchmark::DoNotOptimize(rollback(*manager, *txn));
  }
  state.counters["R"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_BeginWithRunning)->Arg(1)->Arg(100)->Arg(10'000);

// The floor of beginTxn: copying R identifiers from an array into a new hash
// set and freeing it again, which every snapshot of R running transactions
// must do at least.
void BM_CopyIdsIntoHashSet(benchmark::State& state) {
  std::vector<TxnId> ids(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = i + 1;
  }
  for ([[maybe_unused]] auto _ : state) {
    std::unordered_set<TxnId> copy(ids.begin(), ids.end());
    benchmark::DoNotOptimize(copy);
  }
  state.counters["R"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CopyIdsIntoHashSet)->Arg(1)->Arg(100)->Arg(10'000);

constexpr std::int64_t kMemoryRecords = 10'000;

// Heap bytes per published version: kMemoryRecords transactions each write
// an 8-byte key with a 16-byte value and commit, and the caller drops them.
// Counters: per version of distinct keys (the key's entry included), and per
// further version of one key.
void BM_MemoryPerPublishedVersion(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    const std::int64_t before = liveHeapBytes;
    auto manager = newTxnManager(kTimeoutMs);
    const std::int64_t empty = liveHeapBytes;
    for (std::int64_t n = 0; n < kMemoryRecords; ++n) {
      commitValue(*manager, keyNumber(n), kValue);
    }
    state.counters["distinctKeyBytes"] =
        static_cast<double>(liveHeapBytes - empty) / kMemoryRecords;
    manager.reset();
    manager = newTxnManager(kTimeoutMs);
    const std::int64_t emptyAgain = liveHeapBytes;
    for (std::int64_t n = 0; n < kMemoryRecords; ++n) {
      commitValue(*manager, "samekey0", kValue);
    }
    state.counters["sameKeyBytes"] =
        static_cast<double>(liveHeapBytes - emptyAgain) / kMemoryRecords;
    manager.reset();
    benchmark::DoNotOptimize(before);
  }
}
BENCHMARK(BM_MemoryPerPublishedVersion)->Iterations(1);

// Heap bytes per running transaction, fixed part plus snapshot. Counters:
// a transaction begun alone with one pending write (fixedBytes); one begun
// beside R others, so with R in its snapshot (bytesBesideR); and the
// average over R transactions begun one after another, each with a pending
// write of a key of its own, and left running (averageBytes: the
// manager's per-key and per-identifier entries included).
void BM_MemoryPerRunningTransaction(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  for ([[maybe_unused]] auto _ : state) {
    // On a thread of its own: the manager keeps freed transaction blocks
    // per thread for the next begin, and one taken from there would not be
    // counted as the transaction's.
    std::thread measuring([&] {
      const auto manager = newTxnManager(kTimeoutMs);
      commitValue(*manager, "warmup00", kValue);
      // Takes the block the warm-up freed, and holds it while the next one
      // is measured.
      const Txn warm = beginTxn(*manager, 0);
      std::int64_t mark = liveHeapBytes;
      Txn alone = beginTxn(*manager, 0);
      if (!write(*manager, *alone, "alone001", kValue)) {
        std::abort();
      }
      state.counters["fixedBytes"] = static_cast<double>(liveHeapBytes - mark);
      if (!commit(*manager, *alone) || !commit(*manager, *warm)) {
        std::abort();
      }

      mark = liveHeapBytes;
      std::vector<Txn> running;
      running.reserve(static_cast<std::size_t>(count));
      const std::int64_t reserved = liveHeapBytes - mark;
      for (std::int64_t n = 0; n < count; ++n) {
        running.push_back(beginTxn(*manager, 0));
        if (!write(*manager, *running.back(), keyNumber(n), kValue)) {
          std::abort();
        }
      }
      state.counters["averageBytes"] =
          static_cast<double>(liveHeapBytes - mark - reserved) / static_cast<double>(count);

      mark = liveHeapBytes;
      Txn wide = beginTxn(*manager, 0);
      if (!write(*manager, *wide, "wide0000", kValue) ||
          wide->snapshotActive.size() != static_cast<std::size_t>(count)) {
        std::abort();
      }
      state.counters["bytesBesideR"] = static_cast<double>(liveHeapBytes - mark);
    });
    measuring.join();
  }
  state.counters["R"] = static_cast<double>(count);
}
BENCHMARK(BM_MemoryPerRunningTransaction)->Arg(10'000)->Arg(100'000)->Iterations(1);

// The soaks: 20 million short transactions (begin, one 16-byte write of
// key n mod K, commit) on a manager with reclamation on, with the resident
// memory of the process after 2 million and after 20 million as the
// counters rssAt2M and rssAt20M (bytes), and at the start as rssAtStart.
// With `longRunning`, 100 transactions stay open beside them, and every
// 1,000 transactions the one begun longest ago ends and begins again, so
// each lives for 100,000 transactions: what they may read is kept for that
// window.
constexpr std::int64_t kSoakTxns = 20'000'000;
constexpr std::int64_t kSoakFirstMark = 2'000'000;
constexpr std::int64_t kLongRunning = 100;
constexpr std::int64_t kRestartEvery = 1'000;

using bench::residentBytes;

void steadyShortTxnSoak(benchmark::State& state, bool longRunning) {
  const std::int64_t keyCount = state.range(0);
  for ([[maybe_unused]] auto _ : state) {
    malloc_trim(0);  // what earlier benchmarks freed does not count here
    state.counters["rssAtStart"] = residentBytes();
    const auto manager = newTxnManager(kTimeoutMs, {}, kReclaiming);
    std::vector<Txn> open;
    if (longRunning) {
      for (std::int64_t n = 0; n < kLongRunning; ++n) {
        open.push_back(beginTxn(*manager, 0));
      }
    }
    std::size_t oldestOpen = 0;
    for (std::int64_t n = 0; n < kSoakTxns; ++n) {
      if (longRunning && n % kRestartEvery == 0) {
        Txn& restarted = open[oldestOpen];
        benchmark::DoNotOptimize(commit(*manager, *restarted));
        restarted = beginTxn(*manager, 0);
        oldestOpen = (oldestOpen + 1) % open.size();
      }
      const auto txn = beginTxn(*manager, 0);
      // Made for each transaction (a short string, no allocation), as the
      // peer's soak makes its keys: an array of them would count in the
      // resident memory of both.
      if (!write(*manager, *txn, keyNumber(n % keyCount), kValue) || !commit(*manager, *txn)) {
        std::abort();
      }
      if (n + 1 == kSoakFirstMark) {
        state.counters["rssAt2M"] = residentBytes();
      }
    }
    state.counters["rssAt20M"] = residentBytes();
  }
  state.counters["K"] = static_cast<double>(keyCount);
}

void BM_SteadyShortTxnSoak(benchmark::State& state) { steadyShortTxnSoak(state, false); }
BENCHMARK(BM_SteadyShortTxnSoak)
    ->Arg(1'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_SteadyShortTxnSoakWithRunning(benchmark::State& state) { steadyShortTxnSoak(state, true); }
BENCHMARK(BM_SteadyShortTxnSoakWithRunning)
    ->Arg(1'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace core::mvcc

int main(int argc, char** argv) {
#ifndef DBCORE_HAVE_ROCKSDB
  std::fputs(
      "bench_mvcc: built without RocksDB (Debian: librocksdb-dev), so the "
      "BM_RocksDb* peer rows are left out\n",
      stderr);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
