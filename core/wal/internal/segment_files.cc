#include "core/wal/internal/segment_files.h"

#include "core/wal/error.h"
#include "core/wal/internal/format.h"

namespace core::wal::internal {

std::shared_ptr<File> createSegment(FileLayer& files, const std::string& directory,
                                    std::uint64_t firstNumber) {
  const auto temporary = joinPath(directory, temporarySegmentFileName(firstNumber));
  const auto path = joinPath(directory, segmentFileName(firstNumber));
  try {
    {
      auto file = files.openFile(temporary, fmCreate);
      const auto header = encodeSegmentHeader(firstNumber);
      file->writeAt(0, header);
      file->sync();
    }
    files.rename(temporary, path);
  } catch (const WalError&) {
    try {
      if (files.exists(temporary)) {
        files.remove(temporary);
      }
    } catch (const WalError&) {
      // The first error is the one to report; a leftover temporary file is
      // removed by the next open.
    }
    throw;
  }
  files.syncDirectory(directory);
  return files.openFile(path, fmReadWrite);
}

}  // namespace core::wal::internal
