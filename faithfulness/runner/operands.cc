/*
 * Cuts the source text of a check into operand texts by scanning characters, without parsing
 * expressions. The comparison scan steps over literals, counts brackets and accepts an operator
 * only as a whole token at depth zero; the literal test trims its operand and then matches it by
 * shape. Nothing is copied into the results: the returned views point into the caller's text and
 * are valid only as long as that text is. No state is kept between calls.
 */
#include "faithfulness/runner/operands.h"

#include <cctype>
#include <string>

namespace faithfulness {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isIdentifierChar(char c) {
  // The cast matters where char is signed: passing a negative value other than EOF to std::isalnum
  // is undefined.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// A quote inside a number is a digit separator (1'000), not a literal.
bool isDigitSeparator(std::string_view text, std::size_t quote) {
  // Walks back to the start of the word that touches the quote, passing earlier separators. In
  // 1'000'000 the second quote leads back to the 1, so it is a separator; in u'a' the walk ends at
  // u, so a literal opens.
  std::size_t start = quote;
  while (start > 0 && (isIdentifierChar(text[start - 1]) || text[start - 1] == '\'')) {
    --start;
  }
  return start < quote && std::isdigit(static_cast<unsigned char>(text[start])) != 0;
}

// The position just past the literal that opens at text[open] (a quote).
std::size_t skipLiteral(std::string_view text, std::size_t open) {
  const char quote = text[open];
  // In a raw string, backslashes and inner quotes mean nothing; only the delimiter ends it. For
  // R"x(a"b)x" the closing text is )x" and the result is 10, the full length.
  if (quote == '"' && open > 0 && text[open - 1] == 'R') {
    const std::size_t paren = text.find('(', open);
    if (paren != std::string_view::npos) {
      std::string closing(1, ')');
      closing.append(text.substr(open + 1, paren - open - 1)).push_back('"');
      const std::size_t end = text.find(closing, paren);
      return end == std::string_view::npos ? text.size() : end + closing.size();
    }
  }
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    // Steps over the escaped character too, so \" does not end the literal. An unclosed literal
    // runs to the end of the text.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return text.size();
}

// Whether the comparison operator op stands at text[i] as a whole token,
// not as part of a longer operator such as <<, ->, <=> or >>=.
bool operatorAt(std::string_view text, std::size_t i, std::string_view op) {
  if (text.substr(i, op.size()) != op) {
    return false;
  }
  // A blank stands in for the missing neighbour at either end of the text.
  const char before = i > 0 ? text[i - 1] : ' ';
  const char after = i + op.size() < text.size() ? text[i + op.size()] : ' ';
  // These are the neighbours that would make op a piece of a longer token: for ">" the arrow in
  // p->x is refused by the '-' before it, and for "<=" the operator <=> by the '>' after it.
  const std::string_view beforeForbidden = op.front() == '<'   ? "<"
                                           : op.front() == '>' ? "->"
                                           : op == "=="        ? "=!<>"
                                                               : "";
  const std::string_view afterForbidden = op == "<"    ? "<="
                                          : op == ">"  ? ">="
                                          : op == "<=" ? ">"
                                                       : "=";
  return beforeForbidden.find(before) == std::string_view::npos &&
         afterForbidden.find(after) == std::string_view::npos;
}

bool isNumberLiteral(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text = trim(text.substr(1));
  }
  if (text.empty()) {
    return false;
  }
  const bool startsNumeric =
      std::isdigit(static_cast<unsigned char>(text[0])) != 0 ||
      (text[0] == '.' && text.size() > 1 && std::isdigit(static_cast<unsigned char>(text[1])) != 0);
  if (!startsNumeric) {
    return false;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // A sign belongs to the number only right after an exponent letter: 1e-5 passes, 1-5 does not.
    const bool exponentSign = (c == '+' || c == '-') &&
                              std::string_view("eEpP").find(text[i - 1]) != std::string_view::npos;
    if (!isIdentifierChar(c) && c != '.' && c != '\'' && !exponentSign) {
      return false;
    }
  }
  return true;
}

bool isQuotedLiteral(std::string_view text) {
  for (const std::string_view prefix : {"u8", "u", "U", "L"}) {
    if (text.starts_with(prefix) && text.size() > prefix.size() &&
        (text[prefix.size()] == '"' || text[prefix.size()] == '\'' || text[prefix.size()] == 'R')) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  // For a raw string the quote is at index 1, which lets skipLiteral see the R before it.
  const std::size_t open = text.starts_with("R\"") ? 1 : 0;
  if (open >= text.size() || (text[open] != '"' && text[open] != '\'')) {
    return false;
  }
  const std::size_t end = skipLiteral(text, open);
  // A lone quote would otherwise count as its own closing quote, and an unclosed "abc ends on c
  // instead of a quote.
  if (end <= open + 1 || text[end - 1] != text[open]) {
    return false;
  }
  for (std::size_t i = end; i < text.size(); ++i) {
    if (!isIdentifierChar(text[i])) {  // a user-defined suffix such as "s" or "sv"
      return false;
    }
  }
  return true;
}

}  // namespace

bool isLiteral(std::string_view operand) {
  operand = trim(operand);
  return operand == "true" || operand == "false" || operand == "nullptr" ||
         isNumberLiteral(operand) || isQuotedLiteral(operand);
}

std::optional<std::pair<std::string_view, std::string_view>> splitComparison(
    std::string_view expression, std::string_view op) {
  // Keeps the first match as a fallback while looking for one with blanks around it. For "<" in
  // f<int>(x) < 3, first is 1 and firstSpaced is 10, so the sides are f<int>(x) and 3.
  std::optional<std::size_t> first;
  std::optional<std::size_t> firstSpaced;
  int depth = 0;
  for (std::size_t i = 0; i < expression.size() && !firstSpaced;) {
    const char c = expression[i];
    // Literals are skipped before brackets are counted, so a parenthesis inside a string cannot
    // change the depth.
    if ((c == '"' || c == '\'') && !(c == '\'' && isDigitSeparator(expression, i))) {
      i = skipLiteral(expression, i);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (depth == 0 && operatorAt(expression, i, op)) {
      if (!first) {
        first = i;
      }
      const std::size_t after = i + op.size();
      if (i > 0 && isBlank(expression[i - 1]) && after < expression.size() &&
          isBlank(expression[after])) {
        firstSpaced = i;
      }
      i = after;
      continue;
    }
    ++i;
  }
  const std::optional<std::size_t> at = firstSpaced ? firstSpaced : first;
  if (!at) {
    return std::nullopt;
  }
  return std::pair{trim(expression.substr(0, *at)), trim(expression.substr(*at + op.size()))};
}

std::optional<std::string_view> negatedOperand(std::string_view expression) {
  expression = trim(expression);
  // The remaining text is returned whole, even for !a || b, so the caller has to know that the
  // negation covers the entire condition.
  if (expression.size() < 2 || expression[0] != '!' || expression[1] == '=') {
    return std::nullopt;
  }
  return trim(expression.substr(1));
}

}  // namespace faithfulness
