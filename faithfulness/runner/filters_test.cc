#include "faithfulness/runner/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace faithfulness {
namespace {

TEST(GlobTest, StarSplitsPatternAtItsFirstStar) {
  struct Case {
    std::string text;
    std::string pattern;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"anything", "", true},
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"Abc", "abc", false},
      {"", "*", true},
      {"abc", "*", true},
      {"abcdef", "abc*", true},
      {"abc", "abc*", true},
      {"xabc", "abc*", false},
      {"abcdef", "*def", true},
      {"abcdef", "ab*ef", true},
      // Two letters, a star, the same two reversed: "abba" matches, but the
      // three-letter "aba" is shorter than the pattern minus its star.
      {"abba", "ab*ba", true},
      {"aba", "ab*ba", false},
      // A second star is a plain character that must stand in the text.
      {"a*b", "a**b", true},
      {"axxb", "a**b", false},
      {"a-*b", "a**b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob(c.text, c.pattern), c.matches)
        << "glob(\"" << c.text << "\", \"" << c.pattern << "\")";
  }
}

TEST(FilterTest, FiltersMatchSuiteAndTestNames) {
  const std::string raft = "Raft TLA+ Faithfulness";
  const std::string twoPc = "2PC TLA+ Faithfulness";
  const std::string election = "ElectionSafety: at most one leader per term";
  const std::string atomicity = "Atomicity: all participants commit or all abort";
  struct Case {
    std::string filter;
    std::string suite;
    std::string test;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"Raft TLA+ Faithfulness::*", raft, election, true},
      {"Raft TLA+ Faithfulness::*", twoPc, atomicity, false},
      {"Atomicity*", twoPc, atomicity, true},
      {"*::Atomicity*", twoPc, atomicity, true},
      {"Atomicity*", raft, election, false},
      // Without "::" a pattern is matched against test names only.
      {"Raft*", raft, election, false},
      {"", raft, election, true},
      {"*", raft, election, true},
      {election, raft, election, true},
      // A test name that itself contains "::" is matched as a whole.
      {"Suite::inner", "Other", "Suite::inner", true},
      {"Suite::inner", "Suite", "inner", true},
      {"Suite::inner", "Suite", "outer", false},
      // Only the first "::" separates; later ones belong to the test part.
      {"S::a::b", "S", "a::b", true},
      {"S::a::*", "S", "a::b", true},
      {"S::a::*", "S", "a", false},
      {"raft tla+ faithfulness::*", raft, election, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchFilter(c.filter, c.suite, c.test), c.matches)
        << "filter \"" << c.filter << "\" on " << c.suite << " :: " << c.test;
  }
}

TEST(FilterTest, AnyMatchingFilterSelectsATest) {
  EXPECT_TRUE(shouldRun({}, "S", "t"));
  EXPECT_TRUE(shouldRun({"nope", "t"}, "S", "t"));
  EXPECT_FALSE(shouldRun({"nope", "S::u*"}, "S", "t"));
}

}  // namespace
}  // namespace faithfulness
