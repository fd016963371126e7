/*
 * Checks FirstInline against the standard containers it wraps, as a set and as a map. The first
 * test replays key sequences into both and compares look-ups, size, iteration and equality. The
 * others build small maps by hand to pin down comparison, copying and assignment, where the inline
 * element and the container behind it take separate paths.
 */
#include "core/mvcc/first_inline.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace core::mvcc {
namespace {

using Set = FirstInline<std::unordered_set<std::string>>;
using Map = FirstInline<std::unordered_map<std::string, int>>;

// Each sequence of keys goes into a FirstInline set and map and into their
// standard counterparts; every answer must agree after every insertion.
TEST(FirstInlineTest, AnswersAsTheStandardContainerAfterEveryInsertion) {
  // In the third sequence "a" stays inline, "b" makes the container, the second "a" is found
  // inline, and the last "b" is a duplicate inside the container.
  const std::vector<std::vector<std::string>> sequences = {
      {"a"},
      {"a", "a"},
      {"a", "b", "a", "c", "b"},
      {"a long key that does not fit a short string", "b",
       "a long key that does not fit a short string"},
  };
  for (const auto& keys : sequences) {
    Set set;
    Map map;
    std::unordered_set<std::string> plainSet;
    std::unordered_map<std::string, int> plainMap;
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.begin(), set.end());
    int round = 0;
    for (const std::string& key : keys) {
      SCOPED_TRACE(key + " in round " + std::to_string(round));
      EXPECT_EQ(set.insert(key), plainSet.insert(key).second);
      // The round is the value, so a repeated key must be overwritten: in "a", "b", "a" the key
      // "a" ends at 2.
      map.insertOrAssign(key, round);
      plainMap.insert_or_assign(key, round);
      ++round;
      EXPECT_EQ(set, plainSet);
      EXPECT_EQ(map, plainMap);
      EXPECT_EQ(set.size(), plainSet.size());
      EXPECT_FALSE(set.empty());
      // Sorted copies, because the unordered containers promise no iteration order.
      EXPECT_EQ(std::set<std::string>(set.begin(), set.end()),
                std::set<std::string>(plainSet.begin(), plainSet.end()));
      using Pairs = std::map<std::string, int>;
      EXPECT_EQ(Pairs(map.begin(), map.end()), Pairs(plainMap.begin(), plainMap.end()));
      for (const std::string& probe : {std::string("a"), std::string("b"), std::string("z")}) {
        EXPECT_EQ(set.contains(probe), plainSet.contains(probe)) << probe;
        EXPECT_EQ(map.find(probe) != map.end(), plainMap.contains(probe)) << probe;
        if (plainMap.contains(probe)) {
          EXPECT_EQ(map.at(probe), plainMap.at(probe)) << probe;
          EXPECT_EQ(map.find(probe)->second, plainMap.at(probe)) << probe;
        } else {
          // With one element or none, the look-up ends in the shared empty container, whose at()
          // throws.
          EXPECT_THROW(map.at(probe), std::out_of_range) << probe;
        }
      }
    }
  }
}

TEST(FirstInlineTest, EqualityLooksAtEveryElementAndValue) {
  Map map;
  map.insertOrAssign("a", 1);
  map.insertOrAssign("b", 2);
  EXPECT_EQ(map, (std::unordered_map<std::string, int>{{"b", 2}, {"a", 1}}));
  // Both sizes are 2, so only the value of "b", 2 against 3, tells them apart.
  EXPECT_FALSE(map == (std::unordered_map<std::string, int>{{"a", 1}, {"b", 3}}));
  EXPECT_FALSE(map == (std::unordered_map<std::string, int>{{"a", 1}}));
  Map other;
  other.insertOrAssign("b", 2);
  other.insertOrAssign("a", 1);
  // Here "b" is inline and "a" in the container, the reverse of the other map; comparison looks up
  // by key, so placement does not matter.
  EXPECT_EQ(map, other) << "whichever key came first";
}

// The elements after the first live in a container made for the second one:
// a copy gets its own, and an assignment replaces it, with either side empty.
TEST(FirstInlineTest, ACopyHoldsItsOwnElementsBeyondTheFirst) {
  Map three;
  three.insertOrAssign("a", 1);
  three.insertOrAssign("b", 2);
  three.insertOrAssign("c", 3);
  Map copy(three);
  // "b" lies in the container, so a shared one would show 20 in the source too.
  copy.insertOrAssign("b", 20);
  copy.insertOrAssign("d", 4);
  EXPECT_EQ(three, (std::unordered_map<std::string, int>{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(copy, (std::unordered_map<std::string, int>{{"a", 1}, {"b", 20}, {"c", 3}, {"d", 4}}));
  Map one;
  one.insertOrAssign("z", 9);
  // The source has no container, so the target must drop its own, and "b", "c" and "d" with it.
  copy = one;
  EXPECT_EQ(copy, (std::unordered_map<std::string, int>{{"z", 9}}));
  EXPECT_FALSE(copy.contains("b"));
  one = three;
  EXPECT_EQ(one, three);
  copy = Map();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.begin(), copy.end());
}

}  // namespace
}  // namespace core::mvcc
