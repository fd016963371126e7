// Crashes of the real log at every operation of a workload: after each
// operation that the file layer journals, every image a crash there can
// leave (pending writes lost, kept or torn at a sector; directory changes
// kept up to any point) must open, hold every record synced before the
// crash, invent none, and take appends again.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>

#include "core/wal/testing/log_fixture.h"
#include "core/wal/wal.h"

namespace core::wal {
namespace {

const std::string kLogPath = "/wal";

// The log as the workload knows it after one of its operations returned.
struct Checkpoint {
  std::size_t journalLength = 0;
  std::map<std::uint64_t, Bytes> written;  // every record in the log, synced or not
  std::uint64_t lastDurable = 0;
};

Bytes workloadPayload(std::uint64_t step) {
  Bytes bytes(static_cast<std::size_t>(150 + (step * 211) % 700));
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    bytes[k] = static_cast<std::uint8_t>(step + k * 7);
  }
  return bytes;
}

// Runs appends, syncs, group commits, suffix cuts (inside a segment and of
// whole segments), segment cuts and a prefix removal, noting a checkpoint
// after each operation.
std::vector<Checkpoint> runWorkload(const std::shared_ptr<MemoryFileLayer>& files) {
  std::vector<Checkpoint> checkpoints{Checkpoint{}};
  // A named handle, not a structured binding: the lambdas below capture it.
  const auto wal = openWal(kLogPath, {files, testing::kSmallSegments}).wal;
  std::uint64_t step = 0;
  const auto note = [&] {
    Checkpoint c;
    c.journalLength = files->recordedOperations();
    for (const auto& record : readFrom(*wal, firstNumber(*wal))) {
      c.written[record.number] = record.payload;
    }
    c.lastDurable = lastDurableNumber(*wal);
    checkpoints.push_back(std::move(c));
  };
  note();
  const auto appendSome = [&](int count, bool syncEach) {
    for (int k = 0; k < count; ++k) {
      append(*wal, workloadPayload(++step));
      note();
      if (syncEach) {
        sync(*wal);
        note();
      }
    }
  };
  appendSome(3, false);
  sync(*wal);
  note();
  appendSome(3, true);
  appendSome(2, false);
  truncateSuffix(*wal, 6);  // inside the first segment, records unsynced and synced
  note();
  appendSome(6, false);  // into a second segment
  appendAndWait(*wal, workloadPayload(++step));
  note();
  appendSome(6, true);
  const auto segments = segmentFiles(*wal);
  dropPrefix(*wal, lastNumber(*wal));
  note();
  appendSome(3, false);
  truncateSuffix(*wal, lastNumber(*wal) - 4);  // back across a segment boundary
  note();
  appendSome(2, false);
  sync(*wal);
  note();
  // Unsynced appends across a segment cut, then a cut into the older segment.
  appendSome(8, false);
  truncateSuffix(*wal, lastNumber(*wal) - 6);
  note();
  appendSome(2, true);
  EXPECT_GE(segments.size(), 3U);
  return checkpoints;
}

// The choices of a crash at one point: each pending write lost, kept, or
// torn after its first sector or before its last; every combination while
// there are few, and
// otherwise the ones that lose or tear one write among kept or lost ones.
std::vector<CrashChoice> choicesFor(const MemoryFileLayer& layer) {
  const auto pending = layer.pendingWrites();
  const auto directoryOps = layer.pendingDirectoryOps();
  std::vector<std::vector<std::uint32_t>> writeChoices;
  const auto options = [&](std::size_t w) {
    std::vector<std::uint32_t> o{kWriteLost, kWriteKept};
    if (pending[w].sectors > 1) {
      o.push_back(1);
    }
    if (pending[w].sectors > 2) {
      o.push_back(pending[w].sectors - 1);
    }
    return o;
  };
  if (pending.size() <= 5) {
    writeChoices.emplace_back();
    for (std::size_t w = 0; w < pending.size(); ++w) {
      std::vector<std::vector<std::uint32_t>> longer;
      for (const auto& prefix : writeChoices) {
        for (const auto o : options(w)) {
          auto next = prefix;
          next.push_back(o);
          longer.push_back(std::move(next));
        }
      }
      writeChoices = std::move(longer);
    }
  } else {
    for (const auto base : {kWriteKept, kWriteLost}) {
      writeChoices.emplace_back(pending.size(), base);
      for (std::size_t w = 0; w < pending.size(); ++w) {
        for (const auto o : options(w)) {
          if (o != base) {
            auto choice = std::vector<std::uint32_t>(pending.size(), base);
            choice[w] = o;
            writeChoices.push_back(std::move(choice));
          }
        }
      }
    }
  }
  std::vector<CrashChoice> choices;
  for (const auto& writes : writeChoices) {
    for (std::size_t d = 0; d <= directoryOps; ++d) {
      choices.push_back({writes, d});
    }
  }
  return choices;
}

// Checks one crash image against the checkpoints around the crash point.
void checkImage(const std::shared_ptr<MemoryFileLayer>& image, const Checkpoint& before,
                const Checkpoint& after) {
  auto [wal, recovery] = openWal(kLogPath, {image, testing::kSmallSegments});
  const auto records = readFrom(*wal, firstNumber(*wal));
  // Invents none: each record was written under its number at one of the two.
  for (const auto& record : records) {
    const auto b = before.written.find(record.number);
    const auto a = after.written.find(record.number);
    const bool known = (b != before.written.end() && b->second == record.payload) ||
                       (a != after.written.end() && a->second == record.payload);
    ASSERT_TRUE(known) << "record " << record.number << " was never written so";
  }
  // Holds every record synced before the crash that the operation under way
  // does not remove.
  std::map<std::uint64_t, Bytes> found;
  for (const auto& record : records) {
    found[record.number] = record.payload;
  }
  for (const auto& [number, payload] : before.written) {
    const auto a = after.written.find(number);
    if (number <= before.lastDurable && a != after.written.end() && a->second == payload) {
      ASSERT_EQ(found.count(number), 1U) << "synced record " << number << " lost";
      ASSERT_EQ(found[number], payload) << "synced record " << number << " changed";
    }
  }
  // Appendable: a record appended and synced now survives the next crash.
  const auto next = appendAndWait(*wal, Bytes{42});
  auto reopened = openWal(kLogPath, {image->crashImage(), testing::kSmallSegments});
  ASSERT_EQ(lastNumber(*reopened.wal), next);
  ASSERT_EQ(readFrom(*reopened.wal, next).front().payload, Bytes{42});
}

TEST(CrashPointTest, EveryCrashImageOfTheWorkloadRecovers) {
  auto files = std::make_shared<MemoryFileLayer>();
  files->startRecording();
  const auto checkpoints = runWorkload(files);
  const auto operations = files->recordedOperations();
  std::size_t images = 0;
  std::size_t c = 0;
  for (std::size_t k = 0; k <= operations; ++k) {
    while (c + 1 < checkpoints.size() && checkpoints[c + 1].journalLength <= k) {
      ++c;
    }
    const auto& before = checkpoints[c];
    const auto& after =
        before.journalLength == k || c + 1 == checkpoints.size() ? before : checkpoints[c + 1];
    const auto replayed = files->replay(k);
    for (const auto& choice : choicesFor(*replayed)) {
      SCOPED_TRACE("crash after operation " + std::to_string(k) + " of " +
                   std::to_string(operations) + ", directory operations kept " +
                   std::to_string(choice.directoryOpsKept));
      ASSERT_NO_FATAL_FAILURE(checkImage(replayed->crashImage(choice), before, after));
      ++images;
    }
  }
  std::printf("crash-point images checked: %zu (after each of %zu file operations)\n", images,
              operations);
  RecordProperty("crash_images", static_cast<int>(images));
  EXPECT_GT(images, operations);
}

}  // namespace
}  // namespace core::wal
