/*
 * Publishes a new segment under its final name only after its header is synced.
 */
#include "core/wal/internal/segment_files.h"

#include "core/wal/internal/format.h"
#include "core/wal/internal/replace_file.h"

namespace core::wal::internal {

std::shared_ptr<File> createSegment(FileLayer& files, const std::string& directory,
                                    std::uint64_t firstNumber) {
  const auto temporary = joinPath(directory, temporarySegmentFileName(firstNumber));
  const auto path = joinPath(directory, segmentFileName(firstNumber));
  writeThenRename(files, temporary, path, encodeSegmentHeader(firstNumber));
  // Must follow the rename: without it a crash could lose the new name, and with it records synced
  // into the file later.
  files.syncDirectory(directory);
  return files.openFile(path, fmReadWrite);
}

}  // namespace core::wal::internal
