/*
 * Adapts the write-ahead log to the RecordStore interface. openWalRecordStore opens the log and
 * hands it to the store, where append returns the log's own result as the ticket and sync waits on
 * that same number. The store keeps no records itself.
 */
#include "core/disttxn/internal/wal_record_store.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/wal/log.h"

namespace core::disttxn {
namespace {

class WalRecordStore : public RecordStore {
 public:
  explicit WalRecordStore(std::shared_ptr<core::wal::Wal> wal) : wal_(std::move(wal)) {}

  // Reads the log anew at each call rather than returning a copy saved at opening; each payload is
  // copied into Bytes that the caller owns.
  std::vector<Bytes> recovered() override {
    std::vector<Bytes> records;
    core::wal::forEachRecord(*wal_, core::wal::firstNumber(*wal_),
                             [&records](std::uint64_t, std::span<const std::uint8_t> payload) {
                               records.emplace_back(payload.begin(), payload.end());
                               return true;
                             });
    return records;
  }
  std::uint64_t append(const Bytes& record) override { return core::wal::append(*wal_, record); }
  void sync(std::uint64_t ticket) override { core::wal::waitDurable(*wal_, ticket); }

 private:
  std::shared_ptr<core::wal::Wal> wal_;
};

}  // namespace

std::unique_ptr<RecordStore> openWalRecordStore(const std::string& directory,
                                                std::shared_ptr<core::wal::FileLayer> files) {
  core::wal::WalOptions options;
  options.files = std::move(files);
  return std::make_unique<WalRecordStore>(core::wal::openWal(directory, options).wal);
}

}  // namespace core::disttxn
