// Group commit: appenders that wait while a sync runs share the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/wal/testing/disk_snapshot.h"
#include "core/wal/testing/forwarding_file_layer.h"
#include "core/wal/testing/log_fixture.h"
#include "core/wal/wal.h"

namespace core::wal {
namespace {

// A file layer over the memory layer whose syncs can be held at a gate, so a
// test sees who waits for which sync.
class GatedFileLayer final : public testing::ForwardingFileLayer {
 public:
  explicit GatedFileLayer(std::shared_ptr<MemoryFileLayer> inner)
      : ForwardingFileLayer(std::move(inner)) {}

  void closeGate() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void openGate() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  // Every sync takes this long once past the gate, as a disk's would.
  void setSyncTime(std::chrono::microseconds time) {
    const std::lock_guard lock(mutex_);
    syncTime_ = time;
  }
  void waitForSyncsAtGate(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return atGate_ == count; });
  }
  // The writes to files of this layer so far.
  [[nodiscard]] int writeCount() const { return writes_; }

 protected:
  std::unique_ptr<File> wrapFile(std::unique_ptr<File> file) override {
    return std::make_unique<GatedFile>(*this, std::move(file));
  }

 private:
  class GatedFile final : public testing::ForwardingFile {
   public:
    GatedFile(GatedFileLayer& layer, std::unique_ptr<File> inner)
        : ForwardingFile(std::move(inner)), layer_(layer) {}
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) override {
      ++layer_.writes_;
      inner().writeAt(offset, data);
    }
    void sync() override {
      std::chrono::microseconds syncTime{0};
      {
        std::unique_lock lock(layer_.mutex_);
        ++layer_.atGate_;
        layer_.changed_.notify_all();
        layer_.changed_.wait(lock, [&] { return !layer_.closed_; });
        --layer_.atGate_;
        syncTime = layer_.syncTime_;
      }
      std::this_thread::sleep_for(syncTime);
      inner().sync();
    }

   private:
    GatedFileLayer& layer_;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int atGate_ = 0;
  std::chrono::microseconds syncTime_{0};
  std::atomic<int> writes_{0};
};

TEST(GroupCommitTest, OneSyncCoversEveryRecordWrittenBeforeIt) {
  auto memory = std::make_shared<MemoryFileLayer>();
  auto gated = std::make_shared<GatedFileLayer>(memory);
  auto [wal, recovery] = openWal("/wal", {gated});
  const auto syncsAtStart = memory->fileSyncCount();
  gated->closeGate();
  // The first appender syncs and is held at the gate; four more write their
  // records meanwhile and wait.
  std::vector<std::thread> threads;
  threads.emplace_back([log = wal] { EXPECT_EQ(appendAndWait(*log, Bytes{0}), 1U); });
  gated->waitForSyncsAtGate(1);
  for (std::uint8_t k = 1; k <= 4; ++k) {
    threads.emplace_back([log = wal, k] {
      const auto n = appendAndWait(*log, Bytes{k});
      EXPECT_GE(n, 2U);
      EXPECT_LE(n, lastDurableNumber(*log));
    });
  }
  while (lastNumber(*wal) < 5) {
    std::this_thread::yield();
  }
  EXPECT_EQ(lastDurableNumber(*wal), 0U);
  // The callers who found the sync running made no system call: their
  // records wait for the next sync's caller, who writes them in one write.
  const auto writesAtGate = gated->writeCount();
  gated->openGate();
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(gated->writeCount() - writesAtGate, 1);
  // The first sync covered record 1, one more covered the other four.
  EXPECT_EQ(memory->fileSyncCount() - syncsAtStart, 2U);
  EXPECT_EQ(syncCount(*wal), 2U);
  EXPECT_EQ(readFrom(*openWal("/wal", {memory->crashImage()}).wal, 1).size(), 5U);
}

TEST(GroupCommitTest, EveryWaiterOfAFailedSyncGetsTheError) {
  auto memory = std::make_shared<MemoryFileLayer>();
  auto gated = std::make_shared<GatedFileLayer>(memory);
  auto [wal, recovery] = openWal("/wal", {gated});
  gated->closeGate();
  memory->failSync(EIO);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (std::uint8_t k = 0; k < 4; ++k) {
    threads.emplace_back([log = wal, k, &failed] {
      try {
        appendAndWait(*log, Bytes{k});
      } catch (const WalError& e) {
        EXPECT_TRUE(e.kind() == wekIo || e.kind() == wekUnusable) << e.what();
        ++failed;
      }
    });
  }
  gated->waitForSyncsAtGate(1);
  while (lastNumber(*wal) < 4) {
    std::this_thread::yield();
  }
  gated->openGate();
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed.load(), 4);
  EXPECT_EQ(lastDurableNumber(*wal), 0U);
}

// Records staged while a sync runs are written together by the next sync's
// caller, or by a reader before it reads; when that write finds no space,
// the whole batch is given back: every caller in it gets the error, the
// files are as before, the numbers are free again and the log stays usable.
// A reader that wrote the batch for others goes on without the error.
TEST(GroupCommitTest, AStagedBatchThatFindsNoSpaceIsGivenBackWhole) {
  for (const bool byReader : {false, true}) {
    SCOPED_TRACE(byReader ? "written by a reader" : "written by the next sync's caller");
    auto memory = std::make_shared<MemoryFileLayer>();
    auto gated = std::make_shared<GatedFileLayer>(memory);
    auto [wal, recovery] = openWal("/wal", {gated});
    gated->closeGate();
    std::thread first([log = wal] { EXPECT_EQ(appendAndWait(*log, Bytes{0}), 1U); });
    gated->waitForSyncsAtGate(1);
    const auto before = testing::filesIn(*memory, "/wal");
    std::uint64_t used = 0;
    for (const auto& [name, bytes] : before) {
      used += bytes.size();
    }
    // Room for one of the four records, not for the batch.
    memory->setSpaceLimit(used + 100);
    std::atomic<int> noSpace{0};
    std::vector<std::thread> batch;
    for (std::uint8_t k = 1; k <= 4; ++k) {
      batch.emplace_back([log = wal, &noSpace] {
        try {
          appendAndWait(*log, Bytes(64, 7));
        } catch (const WalError& e) {
          EXPECT_EQ(e.kind(), wekNoSpace) << e.what();
          ++noSpace;
        }
      });
    }
    // Staged, none written yet: all four numbers are taken (a caller that
    // wrote its own record at once would have failed alone by now).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lastNumber(*wal) < 5 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    EXPECT_EQ(lastNumber(*wal), 5U);
    if (byReader) {
      EXPECT_EQ(readFrom(*wal, 1), (std::vector<WalRecord>{{1, Bytes{0}}}));
    }
    gated->openGate();
    first.join();
    for (auto& thread : batch) {
      thread.join();
    }
    EXPECT_EQ(noSpace.load(), 4);
    EXPECT_EQ(lastNumber(*wal), 1U);
    EXPECT_EQ(lastDurableNumber(*wal), 1U);
    EXPECT_EQ(testing::filesIn(*memory, "/wal"), before);
    memory->setSpaceLimit(std::nullopt);
    EXPECT_EQ(appendAndWait(*wal, Bytes{8}), 2U);
    const auto records = readFrom(*openWal("/wal", {memory->crashImage()}).wal, 1);
    EXPECT_EQ(records, (std::vector<WalRecord>{{1, Bytes{0}}, {2, Bytes{8}}}));
  }
}

// A sync held back for more callers is timed by one of them while the others
// sleep until a sync ends; when the timer's caller leaves, covered by a sync
// another started, the rest must not be left asleep with nobody to start the
// next. Callers that each stop after a few records, round after round, for
// a bounded time: every round must end.
TEST(GroupCommitTest, CallersThatStopLeaveNoOtherWaitingForEver) {
  constexpr auto kRunFor = std::chrono::seconds(2);
  constexpr auto kRoundLimit = std::chrono::seconds(5);
  const auto end = std::chrono::steady_clock::now() + kRunFor;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto memory = std::make_shared<MemoryFileLayer>();
    auto gated = std::make_shared<GatedFileLayer>(memory);
    gated->setSyncTime(std::chrono::microseconds(100));
    auto [wal, recovery] = openWal("/wal", {gated});
    constexpr int kThreads = 4;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // Each stops after its own number of records, so the last callers
      // of a round find fewer companions than the sync before released.
      threads.emplace_back([log = wal, &done, records = 1 + (t + rounds) % 4] {
        for (int k = 0; k < records; ++k) {
          appendAndWait(*log, Bytes{static_cast<std::uint8_t>(k)});
        }
        ++done;
      });
    }
    const auto limit = std::chrono::steady_clock::now() + kRoundLimit;
    while (done < kThreads && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool finished = done == kThreads;
    EXPECT_TRUE(finished) << "round " << rounds << ": " << kThreads - done
                          << " callers still wait for a sync";
    if (!finished) {
      sync(*wal);  // a sync that ends wakes them, so the threads can be joined
    }
    for (auto& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(lastDurableNumber(*wal), lastNumber(*wal));
    ++rounds;
    if (!finished) {
      break;
    }
  }
  EXPECT_GT(rounds, 0);
}

}  // namespace
}  // namespace core::wal
