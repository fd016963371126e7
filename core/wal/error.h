// The error of the write-ahead log and of its file layer.
//
// One class, WalError, with a kind that says what went wrong and, where they
// are known, the file, the byte offset in it, the record number and the
// errno of the failed call. Its message names all of them, so an operator can
// find the damage from the message alone.
//
// Thread safety: error objects are immutable after construction and may be
// shared between threads.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace core::wal {

enum WalErrorKind : std::uint8_t {
  wekIo,          // a call of the file layer failed (errno says why)
  wekNoSpace,     // a write found no space left (ENOSPC); nothing of it remains
  wekCorruption,  // bytes on disk that no crash can explain: the log does not open
  wekUnusable,    // an earlier sync failed: the log refuses everything until reopened
};

// The text form of a kind, e.g. "corruption"; "" outside the range.
const char* toString(WalErrorKind kind);

// Marks a field of WalError that is not known.
inline constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

class WalError : public Error {
 public:
  // message is the first part of the text; file, offset, record number and
  // errno follow it where they are known.
  WalError(WalErrorKind kind, const std::string& message, std::string file = {},
           std::uint64_t offset = kUnknown, std::uint64_t recordNumber = kUnknown,
           int errorNumber = 0);

  [[nodiscard]] const char* typeName() const noexcept override;

  [[nodiscard]] WalErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& file() const { return file_; }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] std::uint64_t recordNumber() const { return recordNumber_; }
  // The errno of the failed call, 0 when none.
  [[nodiscard]] int errorNumber() const { return errorNumber_; }

 private:
  WalErrorKind kind_;
  std::string file_;
  std::uint64_t offset_;
  std::uint64_t recordNumber_;
  int errorNumber_;
};

// Throws WalError of kind wekIo (wekNoSpace for ENOSPC) for errno
// errorNumber of call on file at offset.
[[noreturn]] void throwIoError(const char* call, const std::string& file, int errorNumber,
                               std::uint64_t offset = kUnknown);

}  // namespace core::wal
