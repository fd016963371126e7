// Group commit: appenders that wait while a sync runs share the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/wal/testing/log_fixture.h"
#include "core/wal/wal.h"

namespace core::wal {
namespace {

// A file layer over the memory layer whose syncs can be held at a gate, so a
// test sees who waits for which sync.
class GatedFileLayer final : public FileLayer {
 public:
  explicit GatedFileLayer(std::shared_ptr<MemoryFileLayer> inner) : inner_(std::move(inner)) {}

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
  void waitForSyncsAtGate(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return atGate_ == count; });
  }

  std::unique_ptr<File> openFile(const std::string& path, FileMode mode) override {
    return std::make_unique<GatedFile>(*this, inner_->openFile(path, mode));
  }
  bool exists(const std::string& path) override { return inner_->exists(path); }
  bool createDirectory(const std::string& path) override { return inner_->createDirectory(path); }
  void syncDirectory(const std::string& path) override { inner_->syncDirectory(path); }
  void rename(const std::string& from, const std::string& to) override { inner_->rename(from, to); }
  void remove(const std::string& path) override { inner_->remove(path); }
  std::vector<std::string> listDirectory(const std::string& path) override {
    return inner_->listDirectory(path);
  }

 private:
  class GatedFile final : public File {
   public:
    GatedFile(GatedFileLayer& layer, std::unique_ptr<File> inner)
        : layer_(layer), inner_(std::move(inner)) {}
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
      return inner_->readAt(offset, out);
    }
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) override {
      inner_->writeAt(offset, data);
    }
    std::uint64_t size() override { return inner_->size(); }
    void truncate(std::uint64_t size) override { inner_->truncate(size); }
    void sync() override {
      {
        std::unique_lock lock(layer_.mutex_);
        ++layer_.atGate_;
        layer_.changed_.notify_all();
        layer_.changed_.wait(lock, [&] { return !layer_.closed_; });
        --layer_.atGate_;
      }
      inner_->sync();
    }
    [[nodiscard]] const std::string& path() const override { return inner_->path(); }

   private:
    GatedFileLayer& layer_;
    std::unique_ptr<File> inner_;
  };

  std::shared_ptr<MemoryFileLayer> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int atGate_ = 0;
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
  gated->openGate();
  for (auto& thread : threads) {
    thread.join();
  }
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

}  // namespace
}  // namespace core::wal
