/*
 * Turns the facts of a failed log operation into one WalError with a readable message.
 * throwIoError picks the kind from errno and calls the constructor, which passes every argument
 * through describe to form the base class's text and then keeps them as fields for callers that
 * branch on them.
 */
#include "core/wal/error.h"

#include <cerrno>
#include <system_error>

namespace core::wal {

namespace {

std::string describe(WalErrorKind kind, const std::string& message, const std::string& file,
                     std::uint64_t offset, std::uint64_t recordNumber, int errorNumber) {
  // Unknown parts are left out. ENOSPC from a call "pwrite" on file "a" at offset 512 gives "no
  // space: pwrite failed; file a; offset 512; " and the system's text for the errno.
  std::string text = std::string(toString(kind)) + ": " + message;
  if (!file.empty()) {
    text += "; file " + file;
  }
  // Offset 0 is a real position, so the test is against kUnknown, not zero.
  if (offset != kUnknown) {
    text += "; offset " + std::to_string(offset);
  }
  if (recordNumber != kUnknown) {
    text += "; record " + std::to_string(recordNumber);
  }
  if (errorNumber != 0) {
    text += "; " + std::error_code(errorNumber, std::generic_category()).message();
  }
  return text;
}

}  // namespace

const char* toString(WalErrorKind kind) {
  switch (kind) {
    case wekIo:
      return "I/O error";
    case wekNoSpace:
      return "no space";
    case wekCorruption:
      return "corruption";
    case wekUnusable:
      return "log unusable";
  }
  return "";
}

// The base is initialised before the members, so describe has read file before file_ takes its
// contents.
WalError::WalError(WalErrorKind kind, const std::string& message, std::string file,
                   std::uint64_t offset, std::uint64_t recordNumber, int errorNumber)
    : Error(describe(kind, message, file, offset, recordNumber, errorNumber)),
      kind_(kind),
      file_(std::move(file)),
      offset_(offset),
      recordNumber_(recordNumber),
      errorNumber_(errorNumber) {}

const char* WalError::typeName() const noexcept { return "WalError"; }

void throwIoError(const char* call, const std::string& file, int errorNumber,
                  std::uint64_t offset) {
  throw WalError(errorNumber == ENOSPC ? wekNoSpace : wekIo, std::string(call) + " failed", file,
                 offset, kUnknown, errorNumber);
}

}  // namespace core::wal
