// A log directory for a test, on the in-memory layer or on the real file
// system, and helpers to fill and read it. For the tests of core/wal only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/wal/testing/payload.h"
#include "core/wal/wal.h"
#include "testsupport/temp_directory.h"

namespace core::wal::testing {

// A segment size limit that makes a few dozen test records span segments.
inline constexpr std::uint64_t kSmallSegments = 4096;

inline std::vector<WalRecord> expectedRecords(std::uint64_t first, std::uint64_t last) {
  std::vector<WalRecord> records;
  for (auto n = first; n <= last; ++n) {
    records.push_back({n, payloadOf(n)});
  }
  return records;
}

class LogDirectory {
 public:
  explicit LogDirectory(bool onDisk) {
    if (onDisk) {
      temp_ = std::make_unique<testsupport::TempDirectory>("dbcore-wal");
      files = posixFileLayer();
      path = temp_->path() + "/wal";
    } else {
      memory = std::make_shared<MemoryFileLayer>();
      files = memory;
      path = "/wal";
    }
  }

  OpenedWal open(std::uint64_t segmentSizeLimit = 4096, std::uint64_t first = 1) const {
    return openWal(path, {files, segmentSizeLimit, first});
  }

  std::shared_ptr<FileLayer> files;
  std::shared_ptr<MemoryFileLayer> memory;  // null on disk
  std::string path;

 private:
  std::unique_ptr<testsupport::TempDirectory> temp_;
};

// Appends payloadOf(n) for n up to last and returns the last number.
inline std::uint64_t appendUpTo(Wal& wal, std::uint64_t last) {
  for (auto n = lastNumber(wal) + 1; n <= last; ++n) {
    EXPECT_EQ(append(wal, payloadOf(n)), n);
  }
  return last;
}

}  // namespace core::wal::testing
