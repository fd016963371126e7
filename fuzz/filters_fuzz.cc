// The test filters and their one-wildcard glob, against a reference written
// from the rule in filters.h: an empty pattern matches anything; a pattern
// without '*' matches itself; otherwise the text must be the part before the
// first '*', then anything, then the part after it (later '*' are plain).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "faithfulness/runner/filters.h"
#include "fuzz/property.h"

namespace {

// Whether text is prefix + some middle + rest, trying every middle length.
bool referenceGlob(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) {
    return true;
  }
  std::size_t star = 0;
  while (star < pattern.size() && pattern[star] != '*') {
    ++star;
  }
  if (star == pattern.size()) {
    return std::string(text) == std::string(pattern);
  }
  const std::string prefix(pattern.substr(0, star));
  const std::string rest(pattern.substr(star + 1));
  for (std::size_t middle = 0; middle <= text.size(); ++middle) {
    std::string candidate = prefix;
    candidate.append(text.substr(std::min(prefix.size(), text.size()), middle));
    candidate.append(rest);
    if (candidate == text) {
      return true;
    }
  }
  return false;
}

bool referenceMatch(std::string_view filter, std::string_view suite, std::string_view test) {
  if (filter.empty() || filter == test) {
    return true;
  }
  for (std::size_t i = 0; i + 1 < filter.size(); ++i) {
    if (filter[i] == ':' && filter[i + 1] == ':') {
      return referenceGlob(suite, filter.substr(0, i)) && referenceGlob(test, filter.substr(i + 2));
    }
  }
  return referenceGlob(test, filter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string suite = input.ConsumeRandomLengthString(64);
  const std::string test = input.ConsumeRandomLengthString(64);
  std::vector<std::string> filters;
  while (filters.size() < 4 && input.remaining_bytes() > 0) {
    filters.push_back(input.ConsumeRandomLengthString(64));
  }

  bool anyMatches = false;
  for (const std::string& filter : filters) {
    FUZZ_REQUIRE(faithfulness::glob(test, filter) == referenceGlob(test, filter));
    FUZZ_REQUIRE(faithfulness::glob(suite, filter) == referenceGlob(suite, filter));
    FUZZ_REQUIRE(faithfulness::glob(filter, filter));
    const bool matches = faithfulness::matchFilter(filter, suite, test);
    FUZZ_REQUIRE(matches == referenceMatch(filter, suite, test));
    anyMatches = anyMatches || matches;
  }
  const std::set<std::string, std::less<>> filterSet(filters.begin(), filters.end());
  FUZZ_REQUIRE(faithfulness::shouldRun(filterSet, suite, test) == (filters.empty() || anyMatches));
  return 0;
}
