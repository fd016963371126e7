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
// Integers of different signedness compare by value, so -1 < 1u holds, as the printed operand
// values say it should.
#pragma once

#include <concepts>
#include <functional>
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

// Whether relation(l, r) holds, with value semantics for mixed-sign
// integers: a negative value stands below every unsigned one, and two
// non-negative values compare as unsigned numbers.
template <typename Relation, typename L, typename R>
bool holds(Relation relation, const L& l, const R& r) {
  if constexpr (MixedSignIntegers<L, R>) {
    if constexpr (std::is_signed_v<L>) {
      if (l < 0) {
        return relation(0, 1);
      }
    } else if (r < 0) {
      return relation(1, 0);
    }
    return static_cast<bool>(
        relation(static_cast<std::make_unsigned_t<L>>(l), static_cast<std::make_unsigned_t<R>>(r)));
  } else {
    return static_cast<bool>(relation(l, r));
  }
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
    return e.compare(std::equal_to<>{}, "==", rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator!=(const ExprLhs& e, const R& rhs) {
    return e.compare(std::not_equal_to<>{}, "!=", rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator<(const ExprLhs& e, const R& rhs) {
    return e.compare(std::less<>{}, "<", rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator<=(const ExprLhs& e, const R& rhs) {
    return e.compare(std::less_equal<>{}, "<=", rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator>(const ExprLhs& e, const R& rhs) {
    return e.compare(std::greater<>{}, ">", rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator>=(const ExprLhs& e, const R& rhs) {
    return e.compare(std::greater_equal<>{}, ">=", rhs);
  }

 private:
  template <typename Relation, typename R>
  BinaryExpr<L, R> compare(Relation relation, std::string_view op, const R& rhs) const {
    return BinaryExpr<L, R>(value_, op, rhs, holds(relation, value_, rhs));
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
