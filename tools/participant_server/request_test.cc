/*
 * Checks parseRequest against a table of lines, each with the request or the refusal it must give,
 * and quoted against text with quotes, line ends, a terminal control and a byte above ASCII.
 */
#include "tools/participant_server/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace participant_server {
namespace {

TEST(RequestTest, OnlyWellFormedRequestLinesParse) {
  struct Case {
    std::string line;
    std::optional<Request> request;
  };
  // The largest 64-bit number parses and the next one overflows. A double space is refused in both
  // places: before the ID it leaves no digits, after it the operation becomes " COMMIT".
  const std::vector<Case> cases = {
      {"DISTTXN 7 PREPARE", Request{7, "PREPARE"}},
      {"DISTTXN 1 COMMIT", Request{1, "COMMIT"}},
      {"DISTTXN 0 ROLLBACK", Request{0, "ROLLBACK"}},
      {"DISTTXN 18446744073709551615 COMMIT", Request{18446744073709551615ULL, "COMMIT"}},
      {"DISTTXN 18446744073709551616 COMMIT", std::nullopt},
      {"DISTTXN 07 COMMIT", std::nullopt},
      {"DISTTXN +7 COMMIT", std::nullopt},
      {"DISTTXN -7 COMMIT", std::nullopt},
      {"DISTTXN  7 COMMIT", std::nullopt},
      {"DISTTXN 7  COMMIT", std::nullopt},
      {"DISTTXN 7 COMMIT ", std::nullopt},
      {"DISTTXN 7 commit", std::nullopt},
      {"DISTTXN 7 ABORT", std::nullopt},
      {"DISTTXN 7", std::nullopt},
      {"DISTTXN  COMMIT", std::nullopt},
      {"disttxn 7 COMMIT", std::nullopt},
      {"DISTTXN 7 COMMIT\r", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRequest(c.line), c.request) << c.line;
  }
}

TEST(RequestTest, QuotedLinesCannotForgeLogLinesOrControlTheTerminal) {
  EXPECT_EQ(quoted("HELLO"), "\"HELLO\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The CR and LF come out as visible text, so the forged OK stays inside one quoted line.
  EXPECT_EQ(quoted("x\r\nDISTTXN 1 COMMIT -> OK\x1b[2J\xff"),
            "\"x\\x0d\\x0aDISTTXN 1 COMMIT -> OK\\x1b[2J\\xff\"");
}

}  // namespace
}  // namespace participant_server
