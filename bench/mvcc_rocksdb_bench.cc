// The peer figures for the MVCC short-transaction benchmarks: the same
// transactions on an embedded RocksDB TransactionDB (pessimistic, one
// thread), kept in an in-memory environment with the write-ahead log off, so
// that neither side touches a disk. Each transaction takes a snapshot at its
// begin, as the MVCC manager's do, and reads through it; the R others each
// hold a pending write (and so a lock) of a key of their own.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/resident_memory.h"
#include "core/common/bytes.h"
#include "core/mvcc/mvcc.h"

namespace {

const std::string kValue = "sixteen byte val";  // 16 bytes

void require(const rocksdb::Status& status) {
  if (!status.ok()) {
    std::abort();
  }
}

// A TransactionDB in a fresh in-memory environment, removed with it.
class PeerDb {
 public:
  PeerDb() : env_(rocksdb::NewMemEnv(rocksdb::Env::Default())) {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.env = env_.get();
    rocksdb::TransactionDB* db = nullptr;
    require(rocksdb::TransactionDB::Open(options, rocksdb::TransactionDBOptions(), "/peer", &db));
    db_.reset(db);
    writeOptions_.disableWAL = true;
    txnOptions_.set_snapshot = true;
  }
  PeerDb(const PeerDb&) = delete;
  PeerDb& operator=(const PeerDb&) = delete;
  ~PeerDb() {
    others_.clear();
    db_.reset();
  }

  std::unique_ptr<rocksdb::Transaction> begin() {
    return std::unique_ptr<rocksdb::Transaction>(db_->BeginTransaction(writeOptions_, txnOptions_));
  }

  // Reads key through the transaction's snapshot. A member, as the writes
  // are, though only the transaction is needed today.
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  bool read(rocksdb::Transaction& txn, const std::string& key, std::string& value) const {
    rocksdb::ReadOptions options;
    options.snapshot = txn.GetSnapshot();
    return txn.Get(options, key, &value).ok();
  }

  void commitValue(const std::string& key) {
    const auto txn = begin();
    require(txn->Put(key, kValue));
    require(txn->Commit());
  }

  // `count` running transactions, each holding a pending write of a key of
  // its own ("other<n>").
  void beginOthers(std::int64_t count) {
    for (std::int64_t n = 0; n < count; ++n) {
      others_.push_back(begin());
      require(others_.back()->Put("other" + std::to_string(n), kValue));
    }
  }

 private:
  std::unique_ptr<rocksdb::Env> env_;
  std::unique_ptr<rocksdb::TransactionDB> db_;
  rocksdb::WriteOptions writeOptions_;
  rocksdb::TransactionOptions txnOptions_;
  std::vector<std::unique_ptr<rocksdb::Transaction>> others_;
};

// The key of the soaks: "k" and seven digits, as the manager's soak names
// its keys.
std::string peerKey(std::int64_t n) { return "k" + std::to_string(10'000'000 + n).substr(1); }

template <typename Body>
void peerShortTxnWithRunning(benchmark::State& state, Body body) {
  PeerDb db;
  const std::string key = "counter0";
  db.commitValue(key);
  db.beginOthers(state.range(0));
  for (auto _ : state) {
    const auto txn = db.begin();
    body(db, *txn, key);
    require(txn->Commit());
  }
  state.counters["R"] = static_cast<double>(state.range(0));
}

// Begin, one 16-byte write, commit, with R other running transactions.
void BM_RocksDbShortWriteTxnWithRunning(benchmark::State& state) {
  peerShortTxnWithRunning(state, [](PeerDb&, rocksdb::Transaction& txn, const std::string& key) {
    require(txn.Put(key, kValue));
  });
}
BENCHMARK(BM_RocksDbShortWriteTxnWithRunning)->Arg(0)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

// Begin, a read of a key with one committed value, commit, with R other
// running transactions.
void BM_RocksDbShortReadTxnWithRunning(benchmark::State& state) {
  peerShortTxnWithRunning(state,
                          [](const PeerDb& db, rocksdb::Transaction& txn, const std::string& key) {
                            std::string value;
                            benchmark::DoNotOptimize(db.read(txn, key, value));
                          });
}
BENCHMARK(BM_RocksDbShortReadTxnWithRunning)->Arg(0)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

// The read transaction of both, measured so that the load of a shared
// machine falls on both alike: RocksDB's (BM_RocksDbShortReadTxnWithRunning)
// and the manager's through readShared with reclamation on
// (BM_ShortReadTxnNoCopyWithRunning), each beside R others of its own, in
// alternate batches of 1,000 transactions, each batch timed on its own (the
// side that goes first alternates too). Counters: peerNs and noCopyNs, the
// mean time of a transaction on each, and ratio, peerNs over noCopyNs.
void BM_RocksDbOverShortReadTxnNoCopy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  namespace mvcc = core::mvcc;
  constexpr int kBatch = 1000;
  const std::string key = "counter0";
  PeerDb db;
  db.commitValue(key);
  db.beginOthers(state.range(0));
  const auto manager = mvcc::newTxnManager(30000, {}, {.reclaimVersions = true});
  const core::Bytes value = core::bytesOf(kValue);
  std::vector<std::shared_ptr<mvcc::Transaction>> others;
  for (std::int64_t n = 0; n <= state.range(0); ++n) {
    const auto txn = mvcc::beginTxn(*manager, 0);
    // The first commits the key's value; the others stay running.
    if (!mvcc::write(*manager, *txn, n == 0 ? key : "other" + std::to_string(n), value) ||
        (n == 0 && !mvcc::commit(*manager, *txn))) {
      std::abort();
    }
    if (n != 0) {
      others.push_back(txn);
    }
  }
  Clock::duration peerTime{};
  Clock::duration noCopyTime{};
  const auto peerBatch = [&] {
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kBatch; ++n) {
      const auto txn = db.begin();
      std::string read;
      benchmark::DoNotOptimize(db.read(*txn, key, read));
      require(txn->Commit());
    }
    peerTime += Clock::now() - start;
  };
  const auto noCopyBatch = [&] {
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kBatch; ++n) {
      const auto txn = mvcc::beginTxn(*manager, 0);
      benchmark::DoNotOptimize(mvcc::readShared(*manager, *txn, key));
      benchmark::DoNotOptimize(mvcc::commit(*manager, *txn));
    }
    noCopyTime += Clock::now() - start;
  };
  bool peerFirst = true;
  for ([[maybe_unused]] auto _ : state) {
    if (peerFirst) {
      peerBatch();
      noCopyBatch();
    } else {
      noCopyBatch();
      peerBatch();
    }
    peerFirst = !peerFirst;
  }
  const double txns = static_cast<double>(state.iterations()) * kBatch;
  const auto nanos = [txns](Clock::duration total) {
    return std::chrono::duration<double, std::nano>(total).count() / txns;
  };
  state.counters["R"] = static_cast<double>(state.range(0));
  state.counters["peerNs"] = nanos(peerTime);
  state.counters["noCopyNs"] = nanos(noCopyTime);
  state.counters["ratio"] = nanos(peerTime) / nanos(noCopyTime);
}
BENCHMARK(BM_RocksDbOverShortReadTxnNoCopy)->Arg(0)->Arg(1)->Arg(100)->Arg(10'000)->Arg(100'000);

// The soaks of BM_SteadyShortTxnSoak and BM_SteadyShortTxnSoakWithRunning
// on the peer: 20 million transactions of one 16-byte write of key n mod K,
// and with `longRunning` 100 open transactions (each holding its snapshot)
// of which the one begun longest ago ends and begins again every 1,000
// transactions. Counters as there.
void peerSteadyShortTxnSoak(benchmark::State& state, bool longRunning) {
  constexpr std::int64_t kSoakTxns = 20'000'000;
  constexpr std::int64_t kSoakFirstMark = 2'000'000;
  constexpr std::int64_t kLongRunning = 100;
  constexpr std::int64_t kRestartEvery = 1'000;
  const std::int64_t keyCount = state.range(0);
  for ([[maybe_unused]] auto _ : state) {
    malloc_trim(0);  // what earlier benchmarks freed does not count here
    state.counters["rssAtStart"] = bench::residentBytes();
    PeerDb db;
    std::vector<std::unique_ptr<rocksdb::Transaction>> open;
    if (longRunning) {
      for (std::int64_t n = 0; n < kLongRunning; ++n) {
        open.push_back(db.begin());
      }
    }
    std::size_t oldestOpen = 0;
    for (std::int64_t n = 0; n < kSoakTxns; ++n) {
      if (longRunning && n % kRestartEvery == 0) {
        require(open[oldestOpen]->Commit());
        open[oldestOpen] = db.begin();
        oldestOpen = (oldestOpen + 1) % open.size();
      }
      const auto txn = db.begin();
      // Made for each transaction, as the manager's soak makes its keys.
      require(txn->Put(peerKey(n % keyCount), kValue));
      require(txn->Commit());
      if (n + 1 == kSoakFirstMark) {
        state.counters["rssAt2M"] = bench::residentBytes();
      }
    }
    state.counters["rssAt20M"] = bench::residentBytes();
  }
  state.counters["K"] = static_cast<double>(keyCount);
}

void BM_RocksDbSteadyShortTxnSoak(benchmark::State& state) { peerSteadyShortTxnSoak(state, false); }
BENCHMARK(BM_RocksDbSteadyShortTxnSoak)
    ->Arg(1'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_RocksDbSteadyShortTxnSoakWithRunning(benchmark::State& state) {
  peerSteadyShortTxnSoak(state, true);
}
BENCHMARK(BM_RocksDbSteadyShortTxnSoakWithRunning)
    ->Arg(1'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
