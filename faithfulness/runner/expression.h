// How CHECK takes a condition apart without changing what it means.
//
// CHECK(a == b) expands to `Decomposer{} <= a == b`. Since <= binds tighter
// than == and != but looser than arithmetic, and associates to the left, this
// reads as `((Decomposer{} <= a) == b)`: the first step captures the left
// operand, the second the comparison with the right operand, and each operand
// is evaluated exactly once, by the expression itself. A condition joined by
// && or || (or used in ?:) falls back to the built-in operator through the
// explicit conversion to bool, so short-circuiting is kept and the result is
// a plain bool, which reports no operands.
//
// Integers of different signedness compare by value (std::cmp_equal and its
// kin), so -1 < 1u holds, as the printed operand values say it should.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>
#include <utility>

namespace faithfulness::detail {

template <typename T>
concept ValueComparableInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
    !std::same_as<T, char32_t>;

template <typename L, typename R>
concept MixedSignIntegers = ValueComparableInteger<L> && ValueComparableInteger<R> &&
    (std::is_signed_v<L> != std::is_signed_v<R>);

enum class Relation { equal, notEqual, less, lessEqual, greater, greaterEqual };

constexpr std::string_view relationText(Relation relation) {
  constexpr std::string_view kTexts[] = {"==", "!=", "<", "<=", ">", ">="};
  return kTexts[static_cast<int>(relation)];
}

// Whether l relation r holds, with value semantics for mixed-sign integers
// and the operands' own operators for everything else.
template <Relation relation, typename L, typename R>
bool holds(const L& l, const R& r) {
  if constexpr (MixedSignIntegers<L, R>) {
    switch (relation) {
      case Relation::equal:
        return std::cmp_equal(l, r);
      case Relation::notEqual:
        return std::cmp_not_equal(l, r);
      case Relation::less:
        return std::cmp_less(l, r);
      case Relation::lessEqual:
        return std::cmp_less_equal(l, r);
      case Relation::greater:
        return std::cmp_greater(l, r);
      case Relation::greaterEqual:
        return std::cmp_greater_equal(l, r);
    }
  } else if constexpr (relation == Relation::equal) {
    return static_cast<bool>(l == r);
  } else if constexpr (relation == Relation::notEqual) {
    return static_cast<bool>(l != r);
  } else if constexpr (relation == Relation::less) {
    return static_cast<bool>(l < r);
  } else if constexpr (relation == Relation::lessEqual) {
    return static_cast<bool>(l <= r);
  } else if constexpr (relation == Relation::greater) {
    return static_cast<bool>(l > r);
  } else {
    return static_cast<bool>(l >= r);
  }
  return false;
}

// A captured comparison. Holds references to its operands, which live until
// the end of the full expression that CHECK expands to.
template <typename L, typename R>
class BinaryExpr {
 public:
  BinaryExpr(const L& lhs, std::string_view op, const R& rhs, bool result)
      : lhs_(lhs), rhs_(rhs), op_(op), result_(result) {}

  explicit operator bool() const { return result_; }
  [[nodiscard]] const L& lhs() const { return lhs_; }
  [[nodiscard]] const R& rhs() const { return rhs_; }
  [[nodiscard]] std::string_view op() const { return op_; }

 private:
  const L& lhs_;
  const R& rhs_;
  std::string_view op_;
  bool result_;
};

// A captured single value: a bare condition or a negation, until a
// comparison operator makes a BinaryExpr of it.
template <typename L>
class ExprLhs {
 public:
  explicit ExprLhs(const L& value) : value_(value) {}

  explicit operator bool() const { return static_cast<bool>(value_); }
  [[nodiscard]] const L& value() const { return value_; }

  template <typename R>
  friend BinaryExpr<L, R> operator==(const ExprLhs& e, const R& rhs) {
    return e.compare<Relation::equal>(rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator!=(const ExprLhs& e, const R& rhs) {
    return e.compare<Relation::notEqual>(rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator<(const ExprLhs& e, const R& rhs) {
    return e.compare<Relation::less>(rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator<=(const ExprLhs& e, const R& rhs) {
    return e.compare<Relation::lessEqual>(rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator>(const ExprLhs& e, const R& rhs) {
    return e.compare<Relation::greater>(rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator>=(const ExprLhs& e, const R& rhs) {
    return e.compare<Relation::greaterEqual>(rhs);
  }

 private:
  template <Relation relation, typename R>
  BinaryExpr<L, R> compare(const R& rhs) const {
    return BinaryExpr<L, R>(value_, relationText(relation), rhs, holds<relation>(value_, rhs));
  }

  const L& value_;
};

struct Decomposer {
  template <typename T>
  friend ExprLhs<T> operator<=(Decomposer /*unused*/, const T& value) {
    return ExprLhs<T>(value);
  }
};

}  // namespace faithfulness::detail
