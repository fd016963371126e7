/*
 * Checks a request line from the left, first the tag, then the transaction ID, then the operation,
 * and gives up at the first part that does not fit; a line can also be turned into quoted text for
 * the log.
 */
#include "tools/participant_server/request.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace participant_server {

std::optional<Request> parseRequest(std::string_view line) {
  constexpr std::string_view tag = "DISTTXN ";
  if (!line.starts_with(tag)) {
    return std::nullopt;
  }
  line.remove_prefix(tag.size());
  const std::size_t space = line.find(' ');
  const std::string_view digits = line.substr(0, space);
  if (space == std::string_view::npos || digits.empty() ||
      (digits.size() > 1 && digits.front() == '0') ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  Request request;
  const auto [stop, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), request.txnId);
  // The ID holds nothing but digits by now, so the only error left is a number above 64 bits, such
  // as 18446744073709551616.
  if (error != std::errc()) {
    return std::nullopt;
  }
  const std::string_view op = line.substr(space + 1);
  if (op != "PREPARE" && op != "COMMIT" && op != "ROLLBACK") {
    return std::nullopt;
  }
  request.op = op;
  return request;
}

std::string quoted(std::string_view line) {
  constexpr char hex[] = "0123456789abcdef";
  std::string text = "\"";
  for (const char c : line) {
    // Where char is signed, 0xff would be negative and index outside hex; as unsigned it gives 15
    // twice, hence "ff".
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      text += "\\x";
      text += hex[byte >> 4];
      text += hex[byte & 0xf];
    }
  }
  return text + "\"";
}

}  // namespace participant_server
