// A record store in memory for tests of the decision log: it keeps which
// records were synced, so a test can build what a crash leaves behind, and
// it can be made to fail.
//
// Thread safety: a MemoryDisk is guarded by its own lock; a store may be
// used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/common/bytes.h"
#include "core/common/error.h"
#include "core/disttxn/internal/decision_log.h"

namespace core::disttxn::testing {

struct MemoryDisk {
  std::mutex mutex;  // guards everything below
  std::vector<Bytes> records;
  std::size_t synced = 0;  // records[0, synced) survive a machine crash
  std::size_t syncs = 0;
  bool failAppend = false;
  bool failSync = false;

  // What a machine crash leaves: the synced records only.
  std::shared_ptr<MemoryDisk> afterMachineCrash() {
    const std::lock_guard guard(mutex);
    auto image = std::make_shared<MemoryDisk>();
    image->records.assign(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(synced));
    image->synced = synced;
    return image;
  }
  // What a killed process leaves: every record written, synced or not.
  std::shared_ptr<MemoryDisk> afterProcessKill() {
    const std::lock_guard guard(mutex);
    auto image = std::make_shared<MemoryDisk>();
    image->records = records;
    image->synced = records.size();
    return image;
  }
  std::size_t syncedCount() {
    const std::lock_guard guard(mutex);
    return synced;
  }
};

class MemoryRecordStore : public RecordStore {
 public:
  explicit MemoryRecordStore(std::shared_ptr<MemoryDisk> disk) : disk_(std::move(disk)) {}

  std::vector<Bytes> recovered() override {
    const std::lock_guard guard(disk_->mutex);
    return disk_->records;
  }
  void append(const Bytes& record) override {
    const std::lock_guard guard(disk_->mutex);
    if (disk_->failAppend) {
      throw core::Error("append refused");
    }
    disk_->records.push_back(record);
  }
  void sync() override {
    const std::lock_guard guard(disk_->mutex);
    if (disk_->failSync) {
      throw core::Error("sync failed");
    }
    disk_->synced = disk_->records.size();
    ++disk_->syncs;
  }

 private:
  std::shared_ptr<MemoryDisk> disk_;
};

inline std::shared_ptr<DecisionLog> openLog(const std::shared_ptr<MemoryDisk>& disk) {
  return std::make_shared<DecisionLog>(std::make_unique<MemoryRecordStore>(disk));
}

}  // namespace core::disttxn::testing
