#include "core/raft/wal_storage.h"

#include <utility>
#include <vector>

#include "core/raft/internal/storage_records.h"

namespace core::raft {
namespace {

namespace records = storage_records;

// Entries go into records of about this many bytes at most, so that a large
// batch stays far below the log's limit on one record.
constexpr std::size_t kEntriesPerRecordBytes = std::size_t{1} << 20;

std::size_t encodedSize(const LogEntry& entry) {
  return 24 + entry.command.size() + entry.data.size();
}

}  // namespace

WalStorage::WalStorage(std::string directory, core::wal::OpenedWal opened)
    : directory_(std::move(directory)),
      wal_(std::move(opened.wal)),
      recovery_(std::move(opened.recovery)) {}

std::unique_ptr<WalStorage> WalStorage::open(const std::string& directory,
                                             const core::wal::WalOptions& options) {
  std::unique_ptr<WalStorage> storage(
      new WalStorage(directory, core::wal::openWal(directory, options)));
  core::wal::Wal& wal = *storage->wal_;
  if (core::wal::lastNumber(wal) < core::wal::firstNumber(wal)) {
    core::wal::append(wal, records::encodeFormat());
    core::wal::sync(wal);
  }
  storage->length_ = storage->replay().log.size();
  return storage;
}

StoredState WalStorage::replay() const {
  StoredState state;
  bool first = true;
  core::wal::forEachRecord(*wal_, core::wal::firstNumber(*wal_),
                           [&](std::uint64_t number, std::span<const std::uint8_t> payload) {
                             try {
                               const records::Record record = records::decode(payload);
                               if (first != std::holds_alternative<records::FormatRecord>(record)) {
                                 throw StorageError(first ? "the first record is no format record"
                                                          : "a second format record");
                               }
                               if (!first) {
                                 records::replay(state, record);
                               }
                               first = false;
                             } catch (const StorageError& error) {
                               throw StorageError("Raft storage " + directory_ + ", record " +
                                                  std::to_string(number) + ": " + error.what());
                             }
                             return true;
                           });
  return state;
}

StoredState WalStorage::state() const { return replay(); }

void WalStorage::setHardState(const HardState& hardState) {
  core::wal::append(*wal_, records::encodeHardState(hardState));
}

void WalStorage::truncateAfter(LogIndex last) {
  if (last > length_) {
    throw StorageError("truncateAfter(" + std::to_string(last) + ") beyond the log's " +
                       std::to_string(length_) + " entries");
  }
  core::wal::append(*wal_, records::encodeTruncation(last));
  length_ = last;
}

void WalStorage::append(std::span<const LogEntry> entries) {
  while (!entries.empty()) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    while (count < entries.size() && (count == 0 || bytes < kEntriesPerRecordBytes)) {
      bytes += encodedSize(entries[count]);
      ++count;
    }
    core::wal::append(*wal_, records::encodeEntries(entries.first(count)));
    length_ += count;
    entries = entries.subspan(count);
  }
}

void WalStorage::sync() { core::wal::sync(*wal_); }

}  // namespace core::raft
