/*
 * Selects tests by name: shouldRun tries the filters in turn, matchFilter splits one into suite
 * and test patterns, and glob compares each pattern.
 */
#include "faithfulness/runner/filters.h"

#include <algorithm>

namespace faithfulness {

bool glob(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) {
    return true;
  }
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) {
    return text == pattern;
  }
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view rest = pattern.substr(star + 1);
  // The length test keeps prefix and rest from sharing characters: "ab*bc" needs four, so "abc"
  // fails.
  return text.size() >= pattern.size() - 1 && text.starts_with(prefix) && text.ends_with(rest);
}

bool matchFilter(std::string_view filter, std::string_view suiteName, std::string_view testName) {
  if (filter.empty() || filter == testName) {
    return true;
  }
  const std::size_t separator = filter.find("::");
  if (separator == std::string_view::npos) {
    return glob(testName, filter);
  }
  // Either side may be empty and then matches anything, so "S::" selects all tests of S.
  return glob(suiteName, filter.substr(0, separator)) &&
         glob(testName, filter.substr(separator + 2));
}

bool shouldRun(const std::set<std::string, std::less<>>& filters, std::string_view suiteName,
               std::string_view testName) {
  // any_of is false for an empty set, hence the separate test.
  return filters.empty() ||
         std::any_of(filters.begin(), filters.end(), [&](const std::string& filter) {
           return matchFilter(filter, suiteName, testName);
         });
}

}  // namespace faithfulness
