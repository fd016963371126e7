// The error hierarchy of the core.
//
// Outcomes of the components are results, not errors: a refused write, a
// failed prepare or an unreachable participant come back as false. The one
// error a component raises is KeyError, for a lookup of a key that is not
// there; the one exception to it is the MVCC registry view's at(), which
// throws std::out_of_range for an unregistered identifier, as a standard
// map's at() does. Every error of the system derives from core::Error, which
// carries the type name that reports print beside the message.
//
// Thread safety: error objects are immutable after construction and may be
// shared between threads.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

// The root of the system's errors: a std::runtime_error with a type name.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);

  // The short name under which reports show the error, e.g. "KeyError".
  [[nodiscard]] virtual const char* typeName() const noexcept;
};

// A lookup by key found nothing. The message is "key not found: " + key.
class KeyError : public Error {
 public:
  explicit KeyError(std::string_view key);

  [[nodiscard]] const char* typeName() const noexcept override;
};

// A value is outside the set that its setting or argument accepts.
class ValueError : public Error {
 public:
  explicit ValueError(const std::string& message);

  [[nodiscard]] const char* typeName() const noexcept override;
};

}  // namespace core
