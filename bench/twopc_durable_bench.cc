// Two-phase commit with decision logs: a whole transaction against remote
// participant_server processes with state directories, beside the same
// transaction without any log, and the recovery of a restarted coordinator
// over a long log. Logs and state directories live under $TMPDIR (or /tmp):
// run with TMPDIR on the file system to measure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ok_participant.h"
#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/decision_log.h"
#include "core/disttxn/internal/wal_record_store.h"
#include "core/wal/log.h"
#include "testsupport/participant_server_process.h"
#include "testsupport/temp_directory.h"

namespace {

using core::disttxn::DecisionLog;

// The records in a log directory: each record of a participant's state is
// forced on its own, so this counts its forced writes.
std::uint64_t recordsIn(const std::string& directory) {
  const auto wal = core::wal::openWal(directory).wal;
  return core::wal::lastNumber(*wal) + 1 - core::wal::firstNumber(*wal);
}

// prepare and commit of one transaction over P remote participants, with or
// without logs.
void runTransactions(benchmark::State& state, bool durable) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const testsupport::TempDirectory directory("twopc-bench");
  std::vector<std::unique_ptr<testsupport::ParticipantServerProcess>> participants;
  std::vector<std::string> stateDirs;
  for (std::size_t p = 0; p < count; ++p) {
    std::vector<std::string> args;
    if (durable) {
      stateDirs.push_back(directory.path() + "/participant" + std::to_string(p));
      args = {"--state-dir", stateDirs.back()};
    }
    participants.push_back(
        std::make_unique<testsupport::ParticipantServerProcess>(PARTICIPANT_SERVER_PATH, args));
  }
  const auto manager = durable ? core::disttxn::newDistTxnManager(directory.path() + "/coordinator")
                               : core::disttxn::newDistTxnManager();
  for ([[maybe_unused]] auto _ : state) {
    const auto txn = core::disttxn::beginTransaction(*manager, "bench");
    for (std::size_t p = 0; p < count; ++p) {
      core::disttxn::addParticipant(*txn, "p" + std::to_string(p), "127.0.0.1",
                                    participants[p]->port());
    }
    if (!core::disttxn::prepare(*txn) || !core::disttxn::commit(*txn) ||
        (durable && !core::disttxn::owingAcknowledgement(*txn).empty())) {
      state.SkipWithError("the transaction did not commit everywhere");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!durable) {
    return;
  }
  std::uint64_t forced = manager->decisionLog->forcedWrites();
  for (std::size_t p = 0; p < count; ++p) {
    participants[p]->stop();
    forced += recordsIn(stateDirs[p]);
  }
  state.counters["forcedWrites"] =
      static_cast<double>(forced) /
      static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

// With a decision log and participants that keep their state: one forced
// record at the coordinator, two at each participant.
void BM_TwoPhaseCommitDurable(benchmark::State& state) { runTransactions(state, true); }
BENCHMARK(BM_TwoPhaseCommitDurable)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same transactions with nothing kept anywhere.
void BM_TwoPhaseCommitWithoutLogs(benchmark::State& state) { runTransactions(state, false); }
BENCHMARK(BM_TwoPhaseCommitWithoutLogs)
    ->Arg(1)
    ->Arg(3)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Forces nothing: a log of many transactions is written with one sync at
// the end, as a long-running coordinator's log holds them.
class UnforcedStore : public core::disttxn::RecordStore {
 public:
  explicit UnforcedStore(std::unique_ptr<core::disttxn::RecordStore> store)
      : store_(std::move(store)) {}
  std::vector<core::Bytes> recovered() override { return store_->recovered(); }
  std::uint64_t append(const core::Bytes& record) override {
    return last_ = store_->append(record);
  }
  void sync(std::uint64_t /*ticket*/) override {}
  void syncAll() { store_->sync(last_); }

 private:
  std::unique_ptr<core::disttxn::RecordStore> store_;
  std::uint64_t last_ = 0;
};

// A coordinator log of N transactions with one remote participant each: 99 %
// committed and ended, 1 % begun and never decided.
void writeLog(const std::string& directory, std::int64_t transactions, std::uint16_t port) {
  auto owned = std::make_unique<UnforcedStore>(core::disttxn::openWalRecordStore(directory));
  UnforcedStore& store = *owned;
  DecisionLog log(std::move(owned));
  const std::vector<core::disttxn::Participant> participants{
      {.nodeId = "p0", .host = "127.0.0.1", .port = port}};
  for (std::int64_t k = 0; k < transactions; ++k) {
    const auto id = log.firstIdOfThisRun() + static_cast<std::uint64_t>(k);
    log.reserve(id);
    log.begun(id, participants);
    if (k % 100 != 99) {
      log.committed(id, participants);
      log.ended(id);
    }
  }
  store.syncAll();
}

// recover() of a coordinator restarted on a log of N transactions: opening
// the log, reading it, and rolling back the 1 % undecided. Counter nsPerTxn:
// the time per logged transaction.
void BM_CoordinatorRecovery(benchmark::State& state) {
  const bench::OkParticipant participant;
  const testsupport::TempDirectory directory("twopc-bench");
  const std::string original = directory.path() + "/original";
  const std::string copy = directory.path() + "/copy";
  writeLog(original, state.range(0), participant.port());
  const core::disttxn::CommitRetry retry;
  std::chrono::nanoseconds total{};
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(copy);
    std::filesystem::copy(original, copy);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto manager = core::disttxn::newDistTxnManager(copy);
    const core::disttxn::RecoveryReport report = core::disttxn::recover(*manager, retry);
    total += std::chrono::steady_clock::now() - start;
    if (!report.unfinished.empty() ||
        report.rolledBack.size() != static_cast<std::size_t>(state.range(0) / 100)) {
      state.SkipWithError("recovery did not roll back exactly the undecided transactions");
      break;
    }
  }
  state.counters["nsPerTxn"] =
      static_cast<double>(total.count()) /
      static_cast<double>(std::max<std::int64_t>(state.iterations(), 1) * state.range(0));
}
BENCHMARK(BM_CoordinatorRecovery)
    ->Arg(1000)
    ->Arg(100000)
    ->UseRealTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
