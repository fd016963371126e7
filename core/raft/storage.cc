/*
 * Passes the message to core::Error and names the type for callers.
 */
#include "core/raft/storage.h"

namespace core::raft {

StorageError::StorageError(const std::string& message) : core::Error(message) {}

const char* StorageError::typeName() const noexcept { return "StorageError"; }

}  // namespace core::raft
