// openWal: reading every segment, telling a torn tail from corruption, and
// only then changing the disk.
#include <algorithm>

#include "core/wal/internal/format.h"
#include "core/wal/internal/segment_files.h"
#include "core/wal/internal/segment_reader.h"
#include "core/wal/internal/wal_state.h"
#include "core/wal/log.h"

namespace core::wal {

namespace {

using namespace internal;

constexpr std::uint64_t kMinSegmentSizeLimit = 4096;

// number is the record number at which the log stops making sense. Since this never returns, the
// cases below that end in it need no break.
[[noreturn]] void throwCorruption(const std::string& what, const std::string& path,
                                  std::uint64_t offset, std::uint64_t number) {
  throw WalError(wekCorruption, what, path, offset, number);
}

struct FoundSegment {
  SegmentInfo info;
  std::uint64_t fileSize = 0;
};

// What recovery will do to the last segment once every segment has been read.
struct TailPlan {
  // Set only for a damaged end of the last segment that nothing proves durable. readSegment fills
  // the plan in and openWal carries it out, so a corruption error thrown in between leaves the
  // file uncut.
  bool cut = false;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

// Reads one segment and checks it against what the segments before it end
// with; throws on corruption. expectedFirst is nothing for the first one.
FoundSegment readSegment(FileLayer& files, const std::string& path, std::uint64_t nameNumber,
                         std::optional<std::uint64_t> expectedFirst, bool last, TailPlan& tail) {
  // Opened for reading only; the last segment is opened again for writing once every check has
  // passed.
  auto file = files.openFile(path, fmRead);
  FoundSegment found;
  found.fileSize = file->size();
  SegmentReader reader(*file, found.fileSize);
  const auto* headerBytes = reader.bytesAt(0, kSegmentHeaderSize);
  // Without header bytes an empty span goes to the decoder, so this case is reported through the
  // same fault path as a bad header.
  const auto header = decodeSegmentHeader(
      headerBytes == nullptr ? std::span<const std::uint8_t>()
                             : std::span<const std::uint8_t>(headerBytes, kSegmentHeaderSize));
  if (!header.header) {
    throwCorruption(header.fault, path, 0, expectedFirst.value_or(nameNumber));
  }
  const auto first = header.header->firstNumber;
  if (first != nameNumber) {
    throwCorruption("the segment header says its first record is " + std::to_string(first) +
                        ", its file name says " + std::to_string(nameNumber),
                    path, 0, nameNumber);
  }
  // Segments must join without a gap or overlap: after one that starts at record 1 and holds 40,
  // the next must start at 41. The first segment has nothing to join, so the log may begin at any
  // number.
  if (expectedFirst && first != *expectedFirst) {
    throwCorruption("the segment starts at record " + std::to_string(first) + " where record " +
                        std::to_string(*expectedFirst) +
                        " was expected: a segment is missing or misnumbered",
                    path, 0, *expectedFirst);
  }
  const auto scan = scanSegment(reader, first);
  // The number of the record that belongs where the scan stopped: with first 41 and three records
  // read, 44.
  const auto number = first + scan.count;
  switch (scan.stop.status) {
    case rsEnd:
      break;
    case rsMisnumbered:
      throwCorruption("a record numbered " + std::to_string(scan.stop.header.number) +
                          " stands where record " + std::to_string(number) + " belongs",
                      path, scan.stop.start, number);
    case rsMalformed:
      throwCorruption("the record claims records up to " +
                          std::to_string(scan.stop.header.durableBefore - 1) +
                          " durable before it was written",
                      path, scan.stop.start, number);
    case rsDamaged:
      // Only the last segment can have a torn tail; damage in an earlier one is an error.
      if (!last) {
        throwCorruption("a damaged record in a segment that later segments follow (it was synced)",
                        path, scan.stop.start, number);
      }
      // Damage alone does not tell a torn write from lost durable data. If a record in the segment
      // shows that this one was already durable, cutting here would drop it silently, so opening
      // fails instead.
      if (const auto proof = findDurabilityProof(reader, scan.stop.start, number)) {
        throwCorruption("a damaged record that the record at offset " + std::to_string(*proof) +
                            " shows was durable",
                        path, scan.stop.start, number);
      }
      // The cut starts at scan.end, which also becomes the end in the segment's info, so the two
      // agree after the truncation. With scan.end 5000 and a file of 5300 bytes, 300 are cut.
      tail = {true, scan.end, found.fileSize - scan.end};
      break;
    case rsValid:
      break;
  }
  found.info = {first, scan.count, scan.end, path};
  return found;
}

}  // namespace

// Works in a fixed order: check the options, list the directory, read every segment, and only then
// remove temporary files, cut the tail and sync. Throws ValueError for a bad size limit before
// touching the disk, and WalError when a segment is corrupt.
OpenedWal openWal(const std::string& directory, const WalOptions& options) {
  if (options.segmentSizeLimit < kMinSegmentSizeLimit) {
    throw ValueError("the segment size limit must be at least " +
                     std::to_string(kMinSegmentSizeLimit) + " bytes");
  }
  auto files = options.files ? options.files : posixFileLayer();
  RecoveryReport report;
  if (files->createDirectory(directory)) {
    // A new directory's name is durable only once its parent is synced; without this a crash could
    // lose the whole log.
    files->syncDirectory(parentDirectory(directory));
  }
  std::vector<std::pair<std::uint64_t, std::string>> named;
  std::vector<std::string> temporary;
  // Names that match neither pattern are left alone.
  for (const auto& name : files->listDirectory(directory)) {
    if (const auto number = parseSegmentFileName(name)) {
      named.emplace_back(*number, joinPath(directory, name));
    } else if (isTemporarySegmentFileName(name)) {
      temporary.push_back(joinPath(directory, name));
    }
  }
  // Pairs compare by number first, so segments are read in record order whatever order the listing
  // had. Both the joining check and the choice of the last segment rely on this.
  std::sort(named.begin(), named.end());

  auto state = std::make_unique<WalState>();
  state->files = files;
  state->directory = directory;
  state->segmentSizeLimit = options.segmentSizeLimit;

  // Everything is read and checked before anything changes.
  TailPlan tail;
  std::optional<std::uint64_t> expectedFirst;
  for (std::size_t k = 0; k < named.size(); ++k) {
    auto found = readSegment(*files, named[k].second, named[k].first, expectedFirst,
                             k + 1 == named.size(), tail);
    // Read before found.info is moved into the state below.
    expectedFirst = found.info.firstNumber + found.info.count;
    report.recordsFound += found.info.count;
    state->segments.push_back(std::move(found.info));
  }
  report.segmentsFound = state->segments.size();

  for (const auto& path : temporary) {
    files->remove(path);
    report.temporaryFilesRemoved.push_back(path);
  }
  // One directory sync covers all the removals.
  if (!temporary.empty()) {
    files->syncDirectory(directory);
  }
  if (state->segments.empty()) {
    report.created = true;
    state->active = createSegment(*files, directory, options.firstNumber);
    // The entry holds no records and ends right after the header, so the next number computed
    // below is firstNumber itself.
    state->segments.push_back({options.firstNumber, 0, kSegmentHeaderSize,
                               joinPath(directory, segmentFileName(options.firstNumber))});
  } else {
    auto& last = state->segments.back();
    state->active = files->openFile(last.path, fmReadWrite);
    if (tail.cut) {
      // Comes before the sync below, which makes the shorter length durable too.
      state->active->truncate(tail.offset);
      report.tailCut = true;
      report.tailFile = last.path;
      report.tailOffset = tail.offset;
      report.tailBytesCut = tail.bytes;
    }
    // What survived a crash of the process may still sit only in the page
    // cache: it counts as durable from here on, so it is made so.
    state->active->sync();
    ++state->syncs;
  }
  const auto& last = state->segments.back();
  state->nextNumber = last.firstNumber + last.count;
  // An exclusive bound: with 44 as the next number, records up to 43 are durable.
  state->durableBefore = state->nextNumber;
  return {std::make_shared<Wal>(std::move(state)), std::move(report)};
}

}  // namespace core::wal
