// A record store on the write-ahead log (core/wal): one log directory, a
// record per record, syncs shared by the threads that wait at once.
//
// Thread safety: as RecordStore; the log orders the calls.
#pragma once

#include <memory>
#include <string>

#include "core/disttxn/internal/record_store.h"
#include "core/wal/file_layer.h"

namespace core::disttxn {

// Opens (or creates, durably) the log in directory, on files (the operating
// system's when empty). Throws core::wal::WalError when the log is damaged
// or cannot be read.
std::unique_ptr<RecordStore> openWalRecordStore(const std::string& directory,
                                                std::shared_ptr<core::wal::FileLayer> files = {});

}  // namespace core::disttxn
