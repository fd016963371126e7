// How a check reads its condition: the operands it reports, their text forms,
// and that taking the condition apart changes neither its value nor how often
// its operands are evaluated.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "faithfulness/runner/expression.h"
#include "faithfulness/runner/operands.h"
#include "faithfulness/runner/text_form.h"

namespace sample {
// The enum with a toString beside it, which a text form in another namespace can find through the
// argument's type. It is unscoped and one byte wide, so the tests also show that the name wins
// over the number.
enum Role : std::uint8_t { rsFollower, rsLeader };
inline std::string_view toString(Role role) {
  return role == rsFollower ? "rsFollower" : "rsLeader";
}
// Has no toString, so its text form is the underlying number.
enum class Plain : int { one = 1 };
}  // namespace sample

namespace faithfulness {
namespace {

using detail::Decomposer;

TEST(OperandsTest, LiteralsAreNotReported) {
  struct Case {
    std::string text;
    bool literal;
  };
  // The whole text must be one literal. A sign is allowed before a number but not before a name, a
  // quote inside a raw string does not end it, and text that merely starts like a literal
  // (trueish, or a string followed by + s) is an operand worth reporting.
  const std::vector<Case> cases = {
      {"1", true},           {"-1", true},       {"0x1Fu", true},       {"1'000'000", true},
      {"1.5e-3", true},      {".5f", true},      {"'a'", true},         {"'\\''", true},
      {"\"text\"", true},    {"u8\"t\"", true},  {"R\"(a\"b)\"", true}, {"\"abc\"sv", true},
      {"true", true},        {"false", true},    {"nullptr", true},     {" 2 ", true},
      {"dtsAborted", false}, {"x", false},       {"1 + 1", false},      {"n.size()", false},
      {"-x", false},         {"trueish", false}, {"\"a\" + s", false},  {"", false},
      {"f(1)", false},       {"kMax", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLiteral(c.text), c.literal) << c.text;
  }
}

TEST(OperandsTest, ComparisonSplitsAtItsTopLevelOperator) {
  struct Case {
    std::string expression;
    std::string op;
    std::string lhs;
    std::string rhs;
  };
  // The operator's characters also occur where they must not split: inside brackets, strings and
  // character literals, in shifts, in -> and in template argument lists. In f(a < b) < c the first
  // < is nested, so the second one splits. The quote in 1'000 separates digits and opens no
  // character literal.
  const std::vector<Case> cases = {
      {"leaders.size() <= 1", "<=", "leaders.size()", "1"},
      {"txn.state == dtsAborted", "==", "txn.state", "dtsAborted"},
      {"a<b", "<", "a", "b"},
      {"f(a < b) < c", "<", "f(a < b)", "c"},
      {"v[i == j] == k", "==", "v[i == j]", "k"},
      {"s == \"a == b\"", "==", "s", "\"a == b\""},
      {"c == '='", "==", "c", "'='"},
      {"x << 2 < y", "<", "x << 2", "y"},
      {"p->n > 3", ">", "p->n", "3"},
      {"x >> 1 >= y", ">=", "x >> 1", "y"},
      {"std::vector<int>{1} != w", "!=", "std::vector<int>{1}", "w"},
      {"static_cast<int>(n) < m", "<", "static_cast<int>(n)", "m"},
      {"1'000 == n", "==", "1'000", "n"},
  };
  for (const Case& c : cases) {
    // The operator is given, not searched for: a check knows it from the comparison it captured
    // and needs the text only to name the two sides.
    const auto sides = splitComparison(c.expression, c.op);
    ASSERT_TRUE(sides.has_value()) << c.expression;
    EXPECT_EQ(sides->first, c.lhs) << c.expression;
    EXPECT_EQ(sides->second, c.rhs) << c.expression;
  }
  // The only == is nested in the call, so there are no two sides to name.
  EXPECT_FALSE(splitComparison("f(a == b)", "==").has_value());
}

TEST(OperandsTest, NegationNamesItsOperand) {
  EXPECT_EQ(negatedOperand("!p.aborted"), "p.aborted");
  // Blanks around the operand are dropped, but its own parentheses stay as written.
  EXPECT_EQ(negatedOperand(" ! (a) "), "(a)");
  EXPECT_FALSE(negatedOperand("committed").has_value());
  EXPECT_FALSE(negatedOperand("!").has_value());
}

TEST(TextFormTest, ValuesPrintInTheirReportForms) {
  EXPECT_EQ(textForm(true), "true");
  EXPECT_EQ(textForm(false), "false");
  EXPECT_EQ(textForm(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(textForm(std::int64_t{-42}), "-42");
  // A std::uint8_t is a character type to the language, yet it prints as a number; only a plain
  // char gets quotes.
  EXPECT_EQ(textForm(std::uint8_t{7}), "7");
  EXPECT_EQ(textForm('x'), "'x'");
  EXPECT_EQ(textForm(sample::rsLeader), "rsLeader");
  EXPECT_EQ(textForm(sample::Plain::one), "1");
  EXPECT_EQ(textForm(std::string("n1")), "\"n1\"");
  EXPECT_EQ(textForm("lit"), "\"lit\"");
  // A null pointer has to be recognised before it is read as a string.
  EXPECT_EQ(textForm(static_cast<const char*>(nullptr)), "nullptr");
  EXPECT_EQ(textForm(std::vector<int>{1, 2}), "{1, 2}");
  EXPECT_EQ(textForm(2.5), "2.5");
}

// What a comparison captured, read before its operands' temporaries end.
struct Captured {
  bool result;
  std::string lhs;
  std::string op;
  std::string rhs;
};

// Copies everything into strings at once. Call it in the same full expression that builds the
// comparison, because temporaries such as the result of leaders.size() end with that expression.
template <typename L, typename R>
Captured capture(const detail::BinaryExpr<L, R>& comparison) {
  return {static_cast<bool>(comparison), textForm(comparison.lhs()), std::string(comparison.op()),
          textForm(comparison.rhs())};
}

TEST(DecompositionTest, ComparisonKeepsOperandValuesAndResult) {
  const std::vector<int> leaders{4, 5};
  // The parentheses spell out the grouping that CHECK gets from precedence: <= associates to the
  // left and binds tighter than ==, so the Decomposer takes the left operand first. Here 2 <= 1
  // fails, and both values are still there to report.
  const Captured c = capture((Decomposer{} <= leaders.size()) <= 1);
  EXPECT_FALSE(c.result);
  EXPECT_EQ(c.lhs, "2");
  EXPECT_EQ(c.op, "<=");
  EXPECT_EQ(c.rhs, "1");
  EXPECT_TRUE(capture((Decomposer{} <= sample::rsLeader) != sample::rsFollower).result);
}

TEST(DecompositionTest, EachOperandIsEvaluatedOnce) {
  int calls = 0;
  const auto next = [&calls] { return ++calls; };
  // capture uses the operand twice, for the result and for its text; were the call repeated, calls
  // would reach 2.
  const bool held = capture((Decomposer{} <= next()) == 1).result;
  EXPECT_TRUE(held);
  EXPECT_EQ(calls, 1);
}

TEST(DecompositionTest, LogicalOperatorsShortCircuitAndGiveAPlainBool) {
  int calls = 0;
  const auto touch = [&calls] {
    ++calls;
    return true;
  };
  const bool no = false;
  // The left side has to become a plain bool before &&, since an overloaded && would evaluate
  // touch() as well and calls would be 1.
  const bool result = (Decomposer{} <= no) && touch();
  EXPECT_FALSE(result);
  EXPECT_EQ(calls, 0);
  const bool yes = true;
  EXPECT_TRUE((Decomposer{} <= yes) || touch());
  EXPECT_EQ(calls, 0);
}

TEST(DecompositionTest, MixedSignIntegersCompareByValue) {
  // The built-in conversions would turn -1 into the largest unsigned value. Then big == -1 would
  // hold, -1 < 1U would compare 4294967295 with 1 and fail, and big > -1 would fail because both
  // sides are equal. The expectations below are the opposite in all three cases.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const int minusOne = -1;
  EXPECT_FALSE(capture((Decomposer{} <= big) == minusOne).result);
  EXPECT_TRUE(capture((Decomposer{} <= minusOne) < 1U).result);
  EXPECT_TRUE(capture((Decomposer{} <= big) > minusOne).result);
}

}  // namespace
}  // namespace faithfulness
