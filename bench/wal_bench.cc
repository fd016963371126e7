// The write-ahead log against the plain system calls beneath it, on the
// file system of the work directory.
//
// Each WAL row has a floor beside it that does the least the same work
// needs: BM_RawWriteSyncFloor writes the payload with write(2) and syncs it
// with fdatasync(2), BM_RawWriteFloor only writes it; BM_ReadFileFloor1GiB
// reads the log's files as cat would (BM_WalReopenOverReadFloor1GiB takes
// the two within one loop). The ratio of a row to its floor is the
// cost of framing, checksums and bookkeeping; the ...OverRawFloor rows take
// it within one loop, as the load of a shared disk moves both alike.
// BM_WalGroupCommitFixedSync runs group commit over syncs that sleep a fixed
// time instead, which shows the callers' coordination on its own;
// BM_WalGroupCommitOverOneCaller takes 16 callers against one within a loop.
//
// The files go to a fresh directory under $WAL_BENCH_DIR, or under the build
// directory when it is not set (not /tmp, which may be a tmpfs that syncs
// nothing). The 1 GiB rows need 2 GiB of disk and run only when
// WAL_BENCH_LARGE=1 is set.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/repeated.h"
#include "core/wal/testing/forwarding_file_layer.h"
#include "core/wal/wal.h"
#include "testsupport/temp_directory.h"

namespace {

using namespace core::wal;

// Appends between which the unsynced rows empty their file, with the timer
// stopped, so the disk used stays bounded.
constexpr std::int64_t kRowsPerFile = 1 << 16;

// A directory under $WAL_BENCH_DIR, or the build directory: /tmp may be a
// tmpfs, where a sync costs nothing.
class WorkDir : public testsupport::TempDirectory {
 public:
  WorkDir() : TempDirectory("wal-bench", parent()) {}

 private:
  static std::string parent() {
    const char* base = std::getenv("WAL_BENCH_DIR");
    return base != nullptr && *base != '\0' ? base : WAL_BENCH_DEFAULT_DIR;
  }
};

int openRawFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error("open failed for " + path);
  }
  return fd;
}

void writeAll(int fd, const core::Bytes& bytes) {
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write failed");
  }
}

// One record of state.range(0) bytes appended and synced per iteration.
void BM_WalAppendSync(benchmark::State& state) {
  const WorkDir dir;
  auto [wal, recovery] = openWal(dir.path() + "/wal");
  const core::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  for ([[maybe_unused]] auto _ : state) {
    append(*wal, payload);
    sync(*wal);
  }
  state.SetItemsProcessed(state.iterations());
}

// write(2) of state.range(0) bytes and fdatasync(2), per iteration, at the
// end of one file.
void BM_RawWriteSyncFloor(benchmark::State& state) {
  const WorkDir dir;
  const int fd = openRawFile(dir.path() + "/raw");
  const core::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  for ([[maybe_unused]] auto _ : state) {
    writeAll(fd, payload);
    if (::fdatasync(fd) != 0) {
      state.SkipWithError("fdatasync failed");
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// A record appended, not synced; the log is emptied every kRowsPerFile.
void BM_WalAppendNoSync(benchmark::State& state) {
  const WorkDir dir;
  auto [wal, recovery] = openWal(dir.path() + "/wal");
  const core::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::int64_t rows = 0;
  for ([[maybe_unused]] auto _ : state) {
    append(*wal, payload);
    if (++rows == kRowsPerFile) {
      state.PauseTiming();
      truncateSuffix(*wal, firstNumber(*wal));
      rows = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// write(2) of the payload; the file is emptied every kRowsPerFile.
void BM_RawWriteFloor(benchmark::State& state) {
  const WorkDir dir;
  const int fd = openRawFile(dir.path() + "/raw");
  const core::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::int64_t rows = 0;
  for ([[maybe_unused]] auto _ : state) {
    writeAll(fd, payload);
    if (++rows == kRowsPerFile) {
      state.PauseTiming();
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        state.SkipWithError("ftruncate failed");
      }
      rows = 0;
      state.ResumeTiming();
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// The two above alternately in one loop, each call timed on its own, so
// both see the same load of a shared disk: "ratio" is the log's time over
// the floor's. With sync, a record appended and synced against write(2) and
// fdatasync(2) of its payload; without, the append against the write.
template <bool kSync>
void walOverRawFloor(benchmark::State& state) {
  const WorkDir dir;
  auto [wal, recovery] = openWal(dir.path() + "/wal");
  const int fd = openRawFile(dir.path() + "/raw");
  const core::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::chrono::nanoseconds walTime{0};
  std::chrono::nanoseconds rawTime{0};
  std::int64_t rows = 0;
  for ([[maybe_unused]] auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    append(*wal, payload);
    if constexpr (kSync) {
      sync(*wal);
    }
    const auto between = std::chrono::steady_clock::now();
    writeAll(fd, payload);
    if constexpr (kSync) {
      if (::fdatasync(fd) != 0) {
        state.SkipWithError("fdatasync failed");
      }
    }
    const auto end = std::chrono::steady_clock::now();
    walTime += between - start;
    rawTime += end - between;
    if (!kSync && ++rows == kRowsPerFile) {
      truncateSuffix(*wal, firstNumber(*wal));
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        state.SkipWithError("ftruncate failed");
      }
      rows = 0;
    }
  }
  ::close(fd);
  state.counters["ratio"] = static_cast<double>(walTime.count()) /
                            static_cast<double>(std::max<std::int64_t>(rawTime.count(), 1));
}

void BM_WalAppendSyncOverRawFloor(benchmark::State& state) { walOverRawFloor<true>(state); }
void BM_WalAppendNoSyncOverRawFloor(benchmark::State& state) { walOverRawFloor<false>(state); }

// Shared by the threads of one BM_WalGroupCommit run: made by thread 0
// before the threads start together, and dropped by it after they end.
std::unique_ptr<WorkDir> groupDir;
std::shared_ptr<Wal> groupWal;
std::uint64_t groupSyncsAtStart = 0;

// state.threads() threads, each appending 64-byte records to one log opened
// with options and waiting for its own to be durable. items_per_second is
// records per second over all threads; syncs_per_record how many syncs each
// record cost.
void groupCommit(benchmark::State& state, const WalOptions& options) {
  if (state.thread_index() == 0) {
    groupDir = std::make_unique<WorkDir>();
    groupWal = openWal(groupDir->path() + "/wal", options).wal;
    groupSyncsAtStart = syncCount(*groupWal);
  }
  const core::Bytes payload(64, 0x5A);
  for ([[maybe_unused]] auto _ : state) {
    appendAndWait(*groupWal, payload);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const auto records = static_cast<double>(lastNumber(*groupWal));
    state.counters["syncs_per_record"] =
        static_cast<double>(syncCount(*groupWal) - groupSyncsAtStart) / records;
    groupWal.reset();
    groupDir.reset();
  } else {
    state.counters["syncs_per_record"] = 0;
  }
}

void BM_WalGroupCommit(benchmark::State& state) { groupCommit(state, {}); }

// The operating system's files, whose sync sleeps for a fixed time instead of
// waiting for the disk: group commit's own cost, apart from a shared disk
// whose sync time varies by an order of magnitude between runs.
class FixedSyncFileLayer final : public core::wal::testing::ForwardingFileLayer {
 public:
  explicit FixedSyncFileLayer(std::chrono::microseconds syncTime)
      : ForwardingFileLayer(posixFileLayer()), syncTime_(syncTime) {}

 protected:
  std::unique_ptr<File> wrapFile(std::unique_ptr<File> file) override {
    return std::make_unique<FixedSyncFile>(std::move(file), syncTime_);
  }

 private:
  class FixedSyncFile final : public core::wal::testing::ForwardingFile {
   public:
    FixedSyncFile(std::unique_ptr<File> inner, std::chrono::microseconds syncTime)
        : ForwardingFile(std::move(inner)), syncTime_(syncTime) {}
    void sync() override { std::this_thread::sleep_for(syncTime_); }

   private:
    std::chrono::microseconds syncTime_;
  };

  std::chrono::microseconds syncTime_;
};

// BM_WalGroupCommit with a sync that sleeps state.range(0) microseconds:
// how far the callers' coordination (wake-ups, the mutex, the batch held
// back) falls short of the threads' count when every sync takes as long.
void BM_WalGroupCommitFixedSync(benchmark::State& state) {
  WalOptions options;
  options.files = std::make_shared<FixedSyncFileLayer>(std::chrono::microseconds(state.range(0)));
  groupCommit(state, options);
}

// BM_WalGroupCommit/T's figure, T threads over one, taken within one loop:
// each iteration times one caller appending kRecordsPerCaller records and
// waiting for each, then state.range(0) threads doing the same together, on
// one log. "ratio" is the threads' records per second over the one
// caller's; as both phases alternate every few milliseconds, the load of a
// shared disk moves them alike, where the rows of BM_WalGroupCommit/T are
// taken seconds apart.
void BM_WalGroupCommitOverOneCaller(benchmark::State& state) {
  constexpr int kRecordsPerCaller = 32;
  const auto threads = static_cast<std::ptrdiff_t>(state.range(0));
  const WorkDir dir;
  const auto wal = openWal(dir.path() + "/wal").wal;
  const core::Bytes payload(64, 0x5A);
  // The callers start together when the loop arrives, and the loop waits for
  // them at the second arrival; stop tells them to leave.
  std::barrier phase(threads + 1);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> callers;
  for (std::ptrdiff_t t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      while (true) {
        phase.arrive_and_wait();
        if (stop) {
          return;
        }
        for (int k = 0; k < kRecordsPerCaller; ++k) {
          appendAndWait(*wal, payload);
        }
        phase.arrive_and_wait();
      }
    });
  }
  std::chrono::nanoseconds oneTime{0};
  std::chrono::nanoseconds groupTime{0};
  for ([[maybe_unused]] auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kRecordsPerCaller; ++k) {
      appendAndWait(*wal, payload);
    }
    const auto between = std::chrono::steady_clock::now();
    phase.arrive_and_wait();
    phase.arrive_and_wait();
    const auto end = std::chrono::steady_clock::now();
    oneTime += between - start;
    groupTime += end - between;
  }
  stop = true;
  phase.arrive_and_wait();
  callers.clear();
  // Records per second of the threads over those of one caller.
  state.counters["ratio"] = static_cast<double>(threads) * static_cast<double>(oneTime.count()) /
                            static_cast<double>(std::max<std::int64_t>(groupTime.count(), 1));
}

// A log of 1 GiB in segments of 64 MiB, made once, of records of the size
// given; and the bytes of its files, read as cat would.
struct LargeLog {
  WorkDir dir;
  std::string path;
  std::int64_t recordSize = 0;
};
std::unique_ptr<LargeLog> largeLog;

const LargeLog& largeLogOf(std::int64_t recordSize) {
  if (!largeLog || largeLog->recordSize != recordSize) {
    largeLog.reset();
    largeLog = std::make_unique<LargeLog>();
    largeLog->path = largeLog->dir.path() + "/wal";
    largeLog->recordSize = recordSize;
    auto [wal, recovery] = openWal(largeLog->path);
    const core::Bytes payload(static_cast<std::size_t>(recordSize), 0x5A);
    const auto records = (std::uint64_t{1} << 30) / static_cast<std::uint64_t>(recordSize + 24);
    for (std::uint64_t k = 0; k < records; ++k) {
      append(*wal, payload);
    }
    sync(*wal);
  }
  return *largeLog;
}

void BM_WalReopen1GiB(benchmark::State& state) {
  const auto& log = largeLogOf(state.range(0));
  std::uint64_t records = 0;
  for ([[maybe_unused]] auto _ : state) {
    auto [wal, recovery] = openWal(log.path);
    records = recovery.recordsFound;
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(state.iterations() * (std::int64_t{1} << 30));
}

// Reads every file of the log as cat would.
void readFilesOf(const LargeLog& log, std::vector<char>& buffer) {
  for (const auto& entry : std::filesystem::directory_iterator(log.path)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

void BM_ReadFileFloor1GiB(benchmark::State& state) {
  const auto& log = largeLogOf(state.range(0));
  std::vector<char> buffer(1 << 20);
  for ([[maybe_unused]] auto _ : state) {
    readFilesOf(log, buffer);
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t{1} << 30));
}

// The two above alternately in one loop, each timed on its own, so both
// see the same load of a shared machine: "ratio" is the reopen's time over
// the read's.
void BM_WalReopenOverReadFloor1GiB(benchmark::State& state) {
  const auto& log = largeLogOf(state.range(0));
  std::vector<char> buffer(1 << 20);
  std::chrono::nanoseconds reopenTime{0};
  std::chrono::nanoseconds readTime{0};
  for ([[maybe_unused]] auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto opened = openWal(log.path);
    benchmark::DoNotOptimize(opened.recovery.recordsFound);
    opened.wal.reset();
    const auto between = std::chrono::steady_clock::now();
    readFilesOf(log, buffer);
    const auto end = std::chrono::steady_clock::now();
    reopenTime += between - start;
    readTime += end - between;
  }
  state.counters["ratio"] = static_cast<double>(reopenTime.count()) /
                            static_cast<double>(std::max<std::int64_t>(readTime.count(), 1));
}

BENCHMARK(BM_WalAppendSync)->Arg(64)->Arg(4096)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_RawWriteSyncFloor)->Arg(64)->Arg(4096)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_WalAppendNoSync)->Arg(64)->Apply(bench::repeated);
BENCHMARK(BM_RawWriteFloor)->Arg(64)->Apply(bench::repeated);
BENCHMARK(BM_WalAppendSyncOverRawFloor)->Arg(64)->Arg(4096)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_WalAppendNoSyncOverRawFloor)->Arg(64)->Apply(bench::repeated);
BENCHMARK(BM_WalGroupCommit)
    ->Arg(64)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Apply(bench::repeated);
BENCHMARK(BM_WalGroupCommitOverOneCaller)->Arg(16)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_WalGroupCommitFixedSync)
    ->Arg(200)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Apply(bench::repeated);

// benchmark::RegisterBenchmark for the rows that main adds when asked to.
// The registry keeps every benchmark until the program ends, which the
// static analyser cannot see through the library's interface.
benchmark::internal::Benchmark* registerAtRunTime(const char* name,
                                                  benchmark::internal::Function* function) {
  // NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
  return benchmark::internal::RegisterBenchmarkInternal(
      new benchmark::internal::FunctionBenchmark(name, function));
  // NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)
}

}  // namespace

int main(int argc, char** argv) {
  const char* large = std::getenv("WAL_BENCH_LARGE");
  if (large != nullptr && std::string(large) == "1") {
    for (const std::int64_t size : {64, 4096}) {
      registerAtRunTime("BM_ReadFileFloor1GiB", BM_ReadFileFloor1GiB)
          ->Arg(size)
          ->Unit(benchmark::kMillisecond)
          ->Apply(bench::repeated);
      registerAtRunTime("BM_WalReopen1GiB", BM_WalReopen1GiB)
          ->Arg(size)
          ->Unit(benchmark::kMillisecond)
          ->Apply(bench::repeated);
      registerAtRunTime("BM_WalReopenOverReadFloor1GiB", BM_WalReopenOverReadFloor1GiB)
          ->Arg(size)
          ->Unit(benchmark::kMillisecond)
          ->Apply(bench::repeated);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  largeLog.reset();
  return 0;
}
