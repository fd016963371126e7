// Making a segment file durably. Internal to core/wal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/wal/file_layer.h"

namespace core::wal::internal {

// Makes the segment whose first record is firstNumber in directory: its
// header is written to a temporary file and synced, the file renamed into
// place and the directory synced, so the segment exists whole or not at
// all. Returns it open for writing. On an error the temporary file is
// removed (as far as that works) and the error rethrown.
std::shared_ptr<File> createSegment(FileLayer& files, const std::string& directory,
                                    std::uint64_t firstNumber);

}  // namespace core::wal::internal
