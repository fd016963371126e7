// CHECK: the assertion that scenario suites are written with.
//
//   runSuite("Raft TLA+ Faithfulness", [] {
//     runTest("CommittedIndexValid: ...", [] {
//       CHECK(node->commitIndex <= node->log.size());
//     });
//   });
//
// A failing CHECK reports, among the test's pending lines,
//   PATH(LINE, COLUMN): Check failed: EXPRESSION
// with the condition as written, then for a comparison (==, !=, <, <=, >, >=)
// or a negation (!x) one "OPERAND was VALUE" line per operand that is not a
// literal (see operands.h; values in the text forms of text_form.h). A bare
// value or a condition joined by && or || reports no operand. Each operand is
// evaluated once. The test goes on after a failed check.
//
// Thread safety: as the runner's (runner.h); a check reports to the runner
// of the thread that evaluates it.
#pragma once

#include <string>
#include <vector>

#include "faithfulness/runner/expression.h"
#include "faithfulness/runner/runner.h"
#include "faithfulness/runner/text_form.h"

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace faithfulness::detail {

template <typename L, typename R>
void evaluateCheck(const BinaryExpr<L, R>& comparison, std::string_view expression,
                   const SourceLocation& where) {
  if (!static_cast<bool>(comparison)) {
    reportFailedCheck(where, expression, comparison.op(),
                      {textForm(comparison.lhs()), textForm(comparison.rhs())});
  }
}

template <typename L>
void evaluateCheck(const ExprLhs<L>& value, std::string_view expression,
                   const SourceLocation& where) {
  if (!static_cast<bool>(value)) {
    // A failed negation !x means x held: its operand's truth value is true.
    reportFailedCheck(where, expression, "", {textForm(true)});
  }
}

// A condition joined by && or ||, already reduced to a plain bool.
inline void evaluateCheck(bool condition, std::string_view expression,
                          const SourceLocation& where) {
  if (!condition) {
    reportFailedCheck(where, expression, "", {});
  }
}

}  // namespace faithfulness::detail

// clang-format off
#if defined(__cpp_lib_source_location)
#define FAITHFULNESS_SOURCE_LOCATION                                            \
  [](const std::source_location& l) {                                           \
    return ::faithfulness::SourceLocation{l.file_name(), l.line(), l.column()}; \
  }(std::source_location::current())
#else
#define FAITHFULNESS_SOURCE_LOCATION \
  ::faithfulness::SourceLocation{__builtin_FILE(), __builtin_LINE(), __builtin_COLUMN()}
#endif

// The decomposition reads `Decomposer{} <= a == b` on purpose; the warning
// that suggests parentheses there is silenced for the check alone.
#define CHECK(...)                                                             \
  do {                                                                         \
    _Pragma("GCC diagnostic push")                                             \
    _Pragma("GCC diagnostic ignored \"-Wparentheses\"")                        \
    ::faithfulness::detail::evaluateCheck(                                     \
        ::faithfulness::detail::Decomposer{} <= __VA_ARGS__, #__VA_ARGS__,     \
        FAITHFULNESS_SOURCE_LOCATION);                                         \
    _Pragma("GCC diagnostic pop")                                              \
  } while (false)
// clang-format on
