#include "core/wal/internal/replace_file.h"

#include "core/wal/error.h"

namespace core::wal::internal {

void writeThenRename(FileLayer& files, const std::string& temporary, const std::string& path,
                     std::span<const std::uint8_t> bytes) {
  try {
    {
      auto file = files.openFile(temporary, fmCreate);
      file->writeAt(0, bytes);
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
}

}  // namespace core::wal::internal
