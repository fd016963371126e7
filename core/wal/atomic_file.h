// A small file written whole or not at all: for snapshots and state files
// (a term and a vote, a decision) that are replaced as a unit rather than
// appended to.
//
// writeAtomicFile writes a temporary file beside the target, syncs it,
// renames it over the target and syncs the directory, so after a crash the
// target holds either the old bytes or the new ones. The file carries a
// magic, a version, its length and a CRC-32C (docs/wal_format.md), so
// readAtomicFile tells damage from data.
//
// Thread safety: calls for different paths may run at once; calls for one
// path must be serialised by the caller.
#pragma once

#include <optional>
#include <string>

#include "core/common/bytes.h"
#include "core/wal/file_layer.h"

namespace core::wal {

// Replaces path with bytes, durably, through files. Throws WalError; the
// target is then unchanged.
void writeAtomicFile(FileLayer& files, const std::string& path, const Bytes& bytes);

// The bytes last written to path, or nothing when the file does not exist.
// Throws WalError of kind wekCorruption (naming the file) when it is damaged
// or of another format.
std::optional<Bytes> readAtomicFile(FileLayer& files, const std::string& path);

}  // namespace core::wal
