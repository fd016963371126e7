// The peer figures for the MVCC short-transaction benchmarks: the same
// transactions on an embedded RocksDB TransactionDB (pessimistic, one
// thread), kept in an in-memory environment with the write-ahead log off, so
// that neither side touches a disk. Each transaction takes a snapshot at its
// begin, as the MVCC manager's do, and reads through it; the R others each
// hold a pending write (and so a lock) of a key of their own.
#include <benchmark/benchmark.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace
