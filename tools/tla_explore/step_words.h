// Splitting a step line into its blank-separated words.
#pragma once

#include <string_view>
#include <vector>

namespace explore {

// The words of a line, split at runs of blanks; the views point into line.
inline std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = line.find_first_not_of(' ');
  while (start != std::string_view::npos) {
    const std::size_t end = line.find(' ', start);
    words.push_back(line.substr(start, end - start));
    start = line.find_first_not_of(' ', end);
  }
  return words;
}

// The first word of a line, or "" for a blank one.
inline std::string_view firstWord(std::string_view line) {
  const std::vector<std::string_view> words = splitWords(line);
  return words.empty() ? std::string_view{} : words.front();
}

}  // namespace explore
