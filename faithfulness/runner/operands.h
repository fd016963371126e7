// Reading a check's expression text: which operands a failure reports.
//
// A failed comparison reports both sides and a failed negation its operand,
// each unless it is a literal (a number, a character or text literal, true,
// false or nullptr). A named constant, such as an enumeration value, is not
// a literal and is reported by its name. Other conditions (a bare value, or
// conditions joined by && or ||) report no operand.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace faithfulness {

// True when the operand text is a literal.
[[nodiscard]] bool isLiteral(std::string_view operand);

// Splits a comparison's text at its top-level operator op ("==", "<", ...),
// outside brackets, parentheses, braces and literals. Where op occurs more
// than once at top level (a template argument list can look like one), the
// first occurrence with blanks on both sides is taken. Returns the trimmed
// sides, or nothing when op does not occur at top level.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> splitComparison(
    std::string_view expression, std::string_view op);

// The operand of a negation ("!x" gives "x"), or nothing when the text is
// not a negation.
[[nodiscard]] std::optional<std::string_view> negatedOperand(std::string_view expression);

}  // namespace faithfulness
