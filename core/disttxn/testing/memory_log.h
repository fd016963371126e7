// The decision log on the write-ahead log's in-memory file layer, for tests
// that crash it: the layer's clone() is what a killed process leaves (every
// write survives), its crashImage() what a machine crash leaves (only what
// was synced).
#pragma once

#include <memory>
#include <string>

#include "core/disttxn/internal/decision_log.h"
#include "core/disttxn/internal/wal_record_store.h"
#include "core/wal/memory_file_layer.h"

namespace core::disttxn::testing {

inline constexpr const char* kLogDirectory = "/decisions";

inline std::shared_ptr<DecisionLog> openLog(const std::shared_ptr<core::wal::MemoryFileLayer>& disk,
                                            const std::string& directory = kLogDirectory) {
  return std::make_shared<DecisionLog>(openWalRecordStore(directory, disk));
}

}  // namespace core::disttxn::testing
