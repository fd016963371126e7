// Puts a file in place whole: its bytes go to a temporary file beside it,
// which is synced and then renamed over the final path, so a crash leaves
// either no file at the path (or the old one) or the complete new one.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/wal/file_layer.h"

namespace core::wal::internal {

// Writes bytes to temporary, syncs it and renames it to path. On an error
// the temporary file is removed where it can be and the first error is
// rethrown. The caller syncs the directory, which makes the rename durable.
void writeThenRename(FileLayer& files, const std::string& temporary, const std::string& path,
                     std::span<const std::uint8_t> bytes);

}  // namespace core::wal::internal
