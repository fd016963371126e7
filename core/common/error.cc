/*
 * Every constructor passes its finished message up to std::runtime_error, which keeps the text for
 * what(), while typeName() returns a string literal that outlives the error object.
 */
#include "core/common/error.h"

namespace core {

Error::Error(const std::string& message) : std::runtime_error(message) {}

const char* Error::typeName() const noexcept { return "Error"; }

KeyError::KeyError(std::string_view key) : Error("key not found: " + std::string(key)) {}

const char* KeyError::typeName() const noexcept { return "KeyError"; }

ValueError::ValueError(const std::string& message) : Error(message) {}

const char* ValueError::typeName() const noexcept { return "ValueError"; }

}  // namespace core
