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

// The comparison operators, with value semantics for mixed-sign integers.
struct Equal {
  static constexpr std::string_view text = "==";
  template <typename L, typename R>
  static bool apply(const L& l, const R& r) {
    if constexpr (MixedSignIntegers<L, R>) {
      return std::cmp_equal(l, r);
    } else {
      return static_cast<bool>(l == r);
    }
  }
};
struct NotEqual {
  static constexpr std::string_view text = "!=";
  template <typename L, typename R>
  static bool apply(const L& l, const R& r) {
    if constexpr (MixedSignIntegers<L, R>) {
      return std::cmp_not_equal(l, r);
    } else {
      return static_cast<bool>(l != r);
    }
  }
};
struct Less {
  static constexpr std::string_view text = "<";
  template <typename L, typename R>
  static bool apply(const L& l, const R& r) {
    if constexpr (MixedSignIntegers<L, R>) {
      return std::cmp_less(l, r);
    } else {
      return static_cast<bool>(l < r);
    }
  }
};
struct LessEqual {
  static constexpr std::string_view text = "<=";
  template <typename L, typename R>
  static bool apply(const L& l, const R& r) {
    if constexpr (MixedSignIntegers<L, R>) {
      return std::cmp_less_equal(l, r);
    } else {
      return static_cast<bool>(l <= r);
    }
  }
};
struct Greater {
  static constexpr std::string_view text = ">";
  template <typename L, typename R>
  static bool apply(const L& l, const R& r) {
    if constexpr (MixedSignIntegers<L, R>) {
      return std::cmp_greater(l, r);
    } else {
      return static_cast<bool>(l > r);
    }
  }
};
struct GreaterEqual {
  static constexpr std::string_view text = ">=";
  template <typename L, typename R>
  static bool apply(const L& l, const R& r) {
    if constexpr (MixedSignIntegers<L, R>) {
      return std::cmp_greater_equal(l, r);
    } else {
      return static_cast<bool>(l >= r);
    }
  }
};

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
    return e.compare<Equal>(rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator!=(const ExprLhs& e, const R& rhs) {
    return e.compare<NotEqual>(rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator<(const ExprLhs& e, const R& rhs) {
    return e.compare<Less>(rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator<=(const ExprLhs& e, const R& rhs) {
    return e.compare<LessEqual>(rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator>(const ExprLhs& e, const R& rhs) {
    return e.compare<Greater>(rhs);
  }
  template <typename R>
  friend BinaryExpr<L, R> operator>=(const ExprLhs& e, const R& rhs) {
    return e.compare<GreaterEqual>(rhs);
  }

 private:
  template <typename Op, typename R>
  BinaryExpr<L, R> compare(const R& rhs) const {
    return BinaryExpr<L, R>(value_, Op::text, rhs, Op::apply(value_, rhs));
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
