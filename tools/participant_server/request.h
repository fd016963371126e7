// The request line that a coordinator sends, as the participant reads it:
//   "DISTTXN " ID " " OP
// with ID a decimal unsigned 64-bit number without sign or leading zeros and
// OP one of PREPARE, COMMIT, ROLLBACK. The line end is not part of the line.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace participant_server {

struct Request {
  std::uint64_t txnId = 0;
  std::string op;

  bool operator==(const Request&) const = default;
};

// The request, or nothing when the line does not follow the protocol.
std::optional<Request> parseRequest(std::string_view line);

// The line as it may safely appear in a log: in double quotes, with quotes,
// backslashes and bytes outside printable ASCII escaped, so a peer cannot
// forge log lines or send terminal controls.
std::string quoted(std::string_view line);

}  // namespace participant_server
