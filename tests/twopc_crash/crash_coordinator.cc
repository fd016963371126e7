// twopc_crash_coordinator: a coordinator process for the crash test, on a
// decision log in a directory, against participants on loopback ports.
//
//   twopc_crash_coordinator LOG_DIR PORTS TRANSACTIONS KILL_AFTER_FORCED
//
// PORTS is a comma-separated list. It first runs recover() and prints
// "unfinished N"; then, for each of TRANSACTIONS transactions, prints
// "begun ID" once the identifier is handed out and "committed ID" once
// commit() returned true. With KILL_AFTER_FORCED above 0 it kills itself
// with SIGKILL as soon as that many records were forced (counting from the
// start), the record durable and nothing more done.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/decision_log.h"
#include "core/disttxn/internal/wal_record_store.h"

namespace {

using core::disttxn::RecordStore;

class KillingStore : public RecordStore {
 public:
  KillingStore(std::unique_ptr<RecordStore> store, std::uint64_t killAfter)
      : store_(std::move(store)), killAfter_(killAfter) {}
  std::vector<core::Bytes> recovered() override { return store_->recovered(); }
  std::uint64_t append(const core::Bytes& record) override { return store_->append(record); }
  void sync(std::uint64_t ticket) override {
    store_->sync(ticket);
    if (++forced_ == killAfter_) {
      std::raise(SIGKILL);
    }
  }

 private:
  std::unique_ptr<RecordStore> store_;
  std::uint64_t killAfter_;
  std::uint64_t forced_ = 0;
};

std::vector<std::int64_t> portsOf(const std::string& list) {
  std::vector<std::int64_t> ports;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    ports.push_back(std::stoll(list.substr(start, end - start)));
    start = end + 1;
  }
  return ports;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LOG_DIR PORTS TRANSACTIONS KILL_AFTER_FORCED\n", argv[0]);
    return 2;
  }
  const std::vector<std::int64_t> ports = portsOf(argv[2]);
  const int transactions = std::stoi(argv[3]);
  auto manager = core::disttxn::newDistTxnManager(
      std::make_shared<core::disttxn::DecisionLog>(std::make_unique<KillingStore>(
          core::disttxn::openWalRecordStore(argv[1]), std::stoull(argv[4]))));
  const core::disttxn::CommitRetry retry{.attempts = 4,
                                         .firstWait = std::chrono::milliseconds(5),
                                         .deadline = std::chrono::milliseconds(400)};
  manager->commitRetry = retry;
  const core::disttxn::RecoveryReport report = core::disttxn::recover(*manager, retry);
  std::printf("unfinished %zu\n", report.unfinished.size());
  std::fflush(stdout);
  for (int k = 0; k < transactions; ++k) {
    const auto txn = core::disttxn::beginTransaction(*manager, "crash-test");
    std::printf("begun %llu\n", static_cast<unsigned long long>(txn->id));
    std::fflush(stdout);
    for (std::size_t p = 0; p < ports.size(); ++p) {
      core::disttxn::addParticipant(*txn, "p" + std::to_string(p), "127.0.0.1", ports[p]);
    }
    if (core::disttxn::prepare(*txn) && core::disttxn::commit(*txn)) {
      std::printf("committed %llu\n", static_cast<unsigned long long>(txn->id));
      std::fflush(stdout);
    }
  }
  return 0;
}
