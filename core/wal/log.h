// The write-ahead log: numbered records of bytes in segment files of one
// directory, appended, synced, read back in order after a crash, cut at the
// end and dropped at the start.
//
//   auto [wal, recovery] = openWal("/var/lib/node/wal");
//   const auto n = append(*wal, payload);   // written, not yet durable
//   sync(*wal);                             // every record appended so far is durable
//   appendAndWait(*wal, payload);           // one sync shared with other threads
//   for (const auto& record : readFrom(*wal, firstNumber(*wal))) { ... }
//   truncateSuffix(*wal, n);                // records >= n are gone, durably
//   dropPrefix(*wal, n);                    // segments holding only records < n are gone
//
// What is durable when (docs/wal.md says it at length):
// - A record is durable once sync, appendAndWait or waitDurable for it (or
//   for a later record) has returned, and only then. Records appended and not
//   synced may each survive a crash or be lost, in any order (the kernel
//   writes pages back as it likes); recovery keeps the run of whole records
//   from the first up to the first one damaged or missing.
// - truncateSuffix and dropPrefix are durable when they return. A crash
//   inside truncateSuffix leaves every record below the cut and perhaps some
//   of the records being cut (a prefix of the old log); one inside
//   dropPrefix leaves the segments kept and perhaps some of those being
//   removed (never a gap between segments).
// - openWal makes durable everything it recovered.
//
// Recovery (openWal): a damaged record at the end of the last segment that
// no later record proves durable is a torn write: it and what follows is cut,
// and the returned RecoveryReport says so. Any other damage (a record that a
// later one proves durable, damage in a segment that is not the last, a
// missing or misnumbered segment, a header of another format, a record whose
// fields contradict each other) is corruption: openWal throws WalError of
// kind wekCorruption naming the file, the offset and the record number, and
// changes nothing on disk.
//
// Failures: a failed sync makes the log unusable: that call throws the
// error, and every later operation but the accessors throws a WalError of
// kind wekUnusable carrying it, until the log is opened again (the kernel
// may have dropped the unsynced bytes, so a retried sync could succeed and
// lie). ENOSPC on an append throws WalError of kind wekNoSpace and leaves the
// log as it was before the append. Other I/O errors while the log changes
// make it unusable too. A bad argument throws core::ValueError.
//
// Thread safety: every operation may be called from any thread; one mutex
// orders them. A sync runs outside the mutex, so appends go on while it
// runs, and the appenders waiting meanwhile share the next one (group
// commit): appendAndWait only frames its record in memory, and the caller
// that starts the next sync writes every such record in one write. The
// other operations write them first too, so a reader sees every record
// numbered up to lastNumber. readFrom and forEachRecord hold the mutex while
// they read.
//
// Invariants: record numbers are dense, from firstNumber to lastNumber;
// durable records are a prefix of them; each segment's first number follows
// the previous segment's last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/bytes.h"
#include "core/wal/error.h"
#include "core/wal/file_layer.h"

namespace core::wal {

inline constexpr std::uint64_t kDefaultSegmentSizeLimit = std::uint64_t{64} << 20;

struct WalOptions {
  // The file layer; empty means the operating system's (posixFileLayer()).
  std::shared_ptr<FileLayer> files{};
  // A segment that would grow past this many bytes is closed and the record
  // starts the next one; a record larger than the limit fills a segment of
  // its own. At least 4096.
  std::uint64_t segmentSizeLimit = kDefaultSegmentSizeLimit;
  // The number of the first record of a new log (one the directory does not
  // hold yet); an existing log keeps its numbers.
  std::uint64_t firstNumber = 1;
};

// What openWal found and did.
struct RecoveryReport {
  bool created = false;            // the directory held no log; a new one was made
  std::uint64_t recordsFound = 0;  // records in the log after recovery
  std::uint64_t segmentsFound = 0;
  // A torn tail was cut: the last tailBytesCut bytes of tailFile, from tailOffset.
  bool tailCut = false;
  std::string tailFile;
  std::uint64_t tailOffset = 0;
  std::uint64_t tailBytesCut = 0;
  // Segment files never completed (made by a crashed cut), now removed.
  std::vector<std::string> temporaryFilesRemoved;
};

struct WalRecord {
  std::uint64_t number = 0;
  Bytes payload;

  bool operator==(const WalRecord&) const = default;
};

struct WalState;

// An open log. Made by openWal; its files close when the last holder lets
// go (without a sync: call sync first to keep what was appended).
class Wal {
 public:
  explicit Wal(std::unique_ptr<WalState> state);
  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  [[nodiscard]] WalState& state() const { return *state_; }

 private:
  std::unique_ptr<WalState> state_;
};

struct OpenedWal {
  std::shared_ptr<Wal> wal;
  RecoveryReport recovery;
};

// Opens the log in directory, creating the directory durably when it is
// absent and a first segment when it holds none. Throws WalError (kind
// wekCorruption as said above, wekIo when the files cannot be read) and
// ValueError for bad options.
OpenedWal openWal(const std::string& directory, const WalOptions& options = {});

// Writes a record and returns its number (lastNumber + 1). Not durable until
// synced. Throws ValueError for a payload over 1 GiB.
std::uint64_t append(Wal& wal, std::span<const std::uint8_t> payload);

// Returns once every record appended so far is durable.
void sync(Wal& wal);

// Returns once record number (and every one before it) is durable, sharing
// a sync with the other callers waiting. Throws ValueError for a number not
// appended yet.
void waitDurable(Wal& wal, std::uint64_t number);

// append, then waitDurable for the record: returns its number once durable.
// The record is written together with those of the other callers waiting,
// by the caller that starts the sync; if that write finds no space, every
// record of the batch is given back (their numbers too) and each of their
// callers gets the WalError of kind wekNoSpace.
std::uint64_t appendAndWait(Wal& wal, std::span<const std::uint8_t> payload);

// Calls visit for each record from number `from` to the last, in order,
// until it returns false. visit must not call the log. Throws ValueError for
// `from` below firstNumber (a dropped prefix) or past lastNumber + 1, and
// WalError of kind wekCorruption for a record that no longer decodes.
void forEachRecord(const Wal& wal, std::uint64_t from,
                   const std::function<bool(std::uint64_t, std::span<const std::uint8_t>)>& visit);

// The records from number `from` to the last (as forEachRecord).
std::vector<WalRecord> readFrom(const Wal& wal, std::uint64_t from);

// The number of the first record; lastNumber(wal) + 1 when the log is empty.
std::uint64_t firstNumber(const Wal& wal);
// The number of the last record; firstNumber(wal) - 1 when the log is empty.
std::uint64_t lastNumber(const Wal& wal);
// The highest number known durable (every record up to it is);
// firstNumber(wal) - 1 when none is.
std::uint64_t lastDurableNumber(const Wal& wal);

// Drops every record numbered `from` or higher, durably. from must lie in
// [firstNumber, lastNumber + 1]; the next record appended is numbered from.
void truncateSuffix(Wal& wal, std::uint64_t from);

// Removes, durably, every segment all of whose records are numbered below
// `before`, except the last segment; firstNumber becomes the first number of
// the first segment kept (which may still be below `before`).
void dropPrefix(Wal& wal, std::uint64_t before);

// The segment files, oldest first.
std::vector<std::string> segmentFiles(const Wal& wal);

// The file syncs this log has run (data syncs of segment files).
std::uint64_t syncCount(const Wal& wal);

}  // namespace core::wal
