// salvageWal and cutAtDamage: the records a corrupt log still holds, read
// without changing anything, and the cut that keeps the trusted ones.
#include "core/wal/salvage.h"

#include <algorithm>
#include <utility>

#include "core/wal/internal/format.h"
#include "core/wal/internal/segment_reader.h"

namespace core::wal {

namespace {

using namespace internal;

// Reads the segments in order and sorts every record into trusted, damaged
// or intact.
class Salvager {
 public:
  Salvager(FileLayer& files, std::uint64_t firstNumber) : files_(files), next_(firstNumber) {
    result_.firstNumber = firstNumber;
  }

  void readSegment(const std::string& path, std::uint64_t nameNumber) {
    auto file = files_.openFile(path, fmRead);
    SegmentReader reader(*file, file->size());
    const auto* headerBytes = reader.bytesAt(0, kSegmentHeaderSize);
    const auto decoded = decodeSegmentHeader(
        headerBytes == nullptr ? std::span<const std::uint8_t>()
                               : std::span<const std::uint8_t>(headerBytes, kSegmentHeaderSize));
    if (!decoded.header || decoded.header->firstNumber != nameNumber ||
        decoded.header->firstNumber < next_) {
      const std::string fault =
          !decoded.header ? decoded.fault
          : decoded.header->firstNumber != nameNumber
              ? "the segment header says its first record is " +
                    std::to_string(decoded.header->firstNumber) + ", its file name says " +
                    std::to_string(nameNumber)
              : "the segment starts at record " + std::to_string(decoded.header->firstNumber) +
                    " where record " + std::to_string(next_) + " was expected";
      openRun(path, 0, 0, fault);
      resync(reader, path, kSegmentHeaderSize);
      closeSegment(reader, path);
      return;
    }
    const auto first = decoded.header->firstNumber;
    if (first > next_ && !run_) {
      // Whole segments are missing: their records are nowhere on disk.
      openRun(path, 0, 0,
              "the segment starts at record " + std::to_string(first) + " where record " +
                  std::to_string(next_) + " was expected: a segment is missing or misnumbered");
      run_->bytes.reset();
    }
    closeRunAt(first, path, 0);
    next_ = first;
    if (result_.damaged.empty() && !run_) {
      readTrusted(reader, path, first);
    } else {
      readIntact(reader, path, kSegmentHeaderSize);
    }
    closeSegment(reader, path);
  }

  SalvagedWal finish(const std::string& lastSegment) {
    if (run_) {
      // It reaches the end of the log: how many records it spans is unknown.
      run_->count = 1;
      result_.damaged.push_back(std::move(*run_));
      run_.reset();
    }
    // Damage in the last segment that no later record proves durable is a
    // torn write, as openWal sees it: it and what follows was never synced.
    while (!result_.damaged.empty() && result_.damaged.back().file == lastSegment) {
      const DamagedRun& last = result_.damaged.back();
      const bool proven = std::ranges::any_of(result_.intact, [&](const Intact& record) {
        return record.number > last.firstNumber && record.durableBefore > last.firstNumber;
      });
      if (proven) {
        break;
      }
      std::erase_if(result_.intact,
                    [&](const Intact& record) { return record.number > last.firstNumber; });
      result_.damaged.pop_back();
      result_.tailTorn = true;
    }
    SalvagedWal salvaged;
    salvaged.firstNumber = result_.firstNumber;
    salvaged.trusted = std::move(result_.trusted);
    salvaged.damaged = std::move(result_.damaged);
    for (Intact& record : result_.intact) {
      salvaged.intact.push_back({record.number, std::move(record.payload)});
    }
    salvaged.cutFile = std::move(result_.cutFile);
    salvaged.cutOffset = result_.cutOffset;
    salvaged.tailTorn = result_.tailTorn;
    return salvaged;
  }

 private:
  struct Intact {
    std::uint64_t number = 0;
    std::uint64_t durableBefore = 0;
    Bytes payload;
  };
  struct Result {
    std::uint64_t firstNumber = 0;
    std::vector<WalRecord> trusted;
    std::vector<DamagedRun> damaged;
    std::vector<Intact> intact;
    std::string cutFile;
    std::uint64_t cutOffset = 0;
    bool tailTorn = false;
  };

  // The records of a segment that follows only trusted ones, through the
  // fast scan; damage ends them.
  void readTrusted(SegmentReader& reader, const std::string& path, std::uint64_t first) {
    const auto scan =
        scanSegment(reader, first, [&](std::uint64_t number, std::span<const std::uint8_t> bytes) {
          result_.trusted.push_back({number, Bytes(bytes.begin(), bytes.end())});
          return true;
        });
    next_ = first + scan.count;
    if (scan.stop.status == rsEnd) {
      return;
    }
    openRun(path, scan.stop.start, scan.end, faultOf(scan.stop, next_));
    resync(reader, path, scan.stop.start + kRecordAlignment);
  }

  // Records in order from a record boundary at or after `end`; damage opens
  // a run and the search for the next whole record.
  void readIntact(SegmentReader& reader, const std::string& path, std::uint64_t end) {
    while (true) {
      auto record = decodeNext(reader, end, next_);
      if (record.status == rsEnd) {
        return;
      }
      if (record.status != rsValid) {
        openRun(path, record.start, record.start, faultOf(record, next_));
        resync(reader, path, record.start + kRecordAlignment);
        return;
      }
      take(record.header, record.payload);
      end = recordEnd(record.start, record.header.length);
    }
  }

  // Tries every 8-byte boundary from `from` for a whole record numbered
  // above every one found so far; reads on in order from the first.
  void resync(SegmentReader& reader, const std::string& path, std::uint64_t from) {
    for (auto at = from; at + kRecordHeaderSize <= reader.fileSize(); at += kRecordAlignment) {
      const auto* headerBytes = reader.bytesAt(at, kRecordHeaderSize);
      const auto header = decodeRecordHeader(headerBytes);
      if (header.length > kMaxPayload || header.number < next_ ||
          header.durableBefore > header.number) {
        continue;
      }
      const auto* bytes = reader.bytesAt(at, kRecordHeaderSize + header.length);
      if (bytes == nullptr ||
          !checksumMatches(header, bytes, std::span(bytes + kRecordHeaderSize, header.length))) {
        continue;
      }
      closeRunAt(header.number, path, at);
      take(header, std::span(bytes + kRecordHeaderSize, header.length));
      readIntact(reader, path, recordEnd(at, header.length));
      return;
    }
  }

  void take(const RecordHeader& header, std::span<const std::uint8_t> payload) {
    result_.intact.push_back(
        {header.number, header.durableBefore, Bytes(payload.begin(), payload.end())});
    next_ = header.number + 1;
  }

  static std::string faultOf(const DecodedRecord& record, std::uint64_t expected) {
    switch (record.status) {
      case rsMisnumbered:
        return "a record numbered " + std::to_string(record.header.number) +
               " stands where record " + std::to_string(expected) + " belongs";
      case rsMalformed:
        return "the record claims records up to " +
               std::to_string(record.header.durableBefore - 1) + " durable before it was written";
      default:
        return "a damaged record";
    }
  }

  // Damage found at offset of path; trustedEnd is where the trusted records
  // of this file end, should this be the first damage.
  void openRun(const std::string& path, std::uint64_t offset, std::uint64_t trustedEnd,
               const std::string& fault) {
    if (run_) {
      return;
    }
    if (result_.damaged.empty()) {
      result_.cutFile = path;
      result_.cutOffset = trustedEnd;
    }
    run_ = DamagedRun{next_, 0, path, offset, std::uint64_t{0}, fault};
    runFile_ = path;
    runFrom_ = offset;
  }

  // A record numbered `number` was found at offset of path: the open run,
  // if any, ends before it.
  void closeRunAt(std::uint64_t number, const std::string& path, std::uint64_t offset) {
    if (!run_) {
      return;
    }
    if (run_->bytes && runFile_ == path) {
      *run_->bytes += offset - runFrom_;
    }
    run_->count = number - run_->firstNumber;
    result_.damaged.push_back(std::move(*run_));
    run_.reset();
  }

  // The end of a segment: an open run covers the rest of its bytes, and the
  // next segment, if any, continues it.
  void closeSegment(const SegmentReader& reader, const std::string& path) {
    if (run_ && run_->bytes && runFile_ == path) {
      *run_->bytes += reader.fileSize() - runFrom_;
      runFile_.clear();
    }
  }

  FileLayer& files_;
  std::uint64_t next_;  // the number the next record must carry
  Result result_;
  std::optional<DamagedRun> run_;  // records being skipped since its start
  std::string runFile_;            // the file the run's bytes are being counted in
  std::uint64_t runFrom_ = 0;      // from where
};

std::vector<std::pair<std::uint64_t, std::string>> segmentsIn(FileLayer& files,
                                                              const std::string& directory) {
  std::vector<std::pair<std::uint64_t, std::string>> named;
  for (const auto& name : files.listDirectory(directory)) {
    if (const auto number = parseSegmentFileName(name)) {
      named.emplace_back(*number, joinPath(directory, name));
    }
  }
  std::sort(named.begin(), named.end());
  return named;
}

}  // namespace

std::uint64_t SalvagedWal::lastNumber() const {
  std::uint64_t last = firstDamagedNumber() - 1;
  for (const DamagedRun& run : damaged) {
    last = std::max(last, run.firstNumber + run.count - 1);
  }
  if (!intact.empty()) {
    last = std::max(last, intact.back().number);
  }
  return last;
}

SalvagedWal salvageWal(const std::string& directory, const WalOptions& options) {
  auto files = options.files ? options.files : posixFileLayer();
  const auto named = segmentsIn(*files, directory);
  if (named.empty()) {
    SalvagedWal empty;
    empty.firstNumber = options.firstNumber;
    return empty;
  }
  Salvager salvager(*files, named.front().first);
  for (const auto& [number, path] : named) {
    salvager.readSegment(path, number);
  }
  return salvager.finish(named.back().second);
}

OpenedWal cutAtDamage(const std::string& directory, const SalvagedWal& salvaged,
                      WalOptions options) {
  auto files = options.files ? options.files : posixFileLayer();
  options.files = files;
  options.firstNumber = salvaged.firstDamagedNumber();
  if (!salvaged.cutFile.empty()) {
    // Newest first, each removal durable before the next: a crash leaves a
    // prefix of the log, which still holds every trusted record.
    auto named = segmentsIn(*files, directory);
    while (!named.empty() && named.back().second > salvaged.cutFile) {
      files->remove(named.back().second);
      files->syncDirectory(directory);
      named.pop_back();
    }
    if (salvaged.cutOffset == 0) {
      files->remove(salvaged.cutFile);
      files->syncDirectory(directory);
    } else {
      auto file = files->openFile(salvaged.cutFile, fmReadWrite);
      file->truncate(salvaged.cutOffset);
      file->sync();
    }
  }
  return openWal(directory, options);
}

}  // namespace core::wal
