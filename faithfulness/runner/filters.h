// Test filters: which tests of a run are selected by the command line.
//
// A run with no filters runs every test. Otherwise a test runs when at least
// one filter matches it, where a filter F matches suite S and test T when
//   - F is empty, or
//   - F equals T exactly (even when F contains "::"), or
//   - F has no "::" and glob(T, F) holds (a bare pattern names tests only), or
//   - F is A "::" B, split at its first "::", and glob(S, A) and glob(T, B)
//     both hold; further "::" in B are plain text.
// glob(X, P): an empty P matches anything; a P without '*' matches X == P;
// otherwise P is split at its first '*' into a prefix and a rest (any later
// '*' is a plain character), and X matches when it is at least
// P.size() - 1 long, begins with the prefix and ends with the rest.
// All comparisons are exact and case-sensitive, byte by byte.
//
// Thread safety: pure functions.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace faithfulness {

[[nodiscard]] bool glob(std::string_view text, std::string_view pattern);

[[nodiscard]] bool matchFilter(std::string_view filter, std::string_view suiteName,
                               std::string_view testName);

[[nodiscard]] bool shouldRun(const std::set<std::string, std::less<>>& filters,
                             std::string_view suiteName, std::string_view testName);

}  // namespace faithfulness
