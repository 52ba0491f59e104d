/*
 * Turns a token the parser cannot use into an error value with the template's name and line, and
 * builds the "consume this or fail" steps on top. These steps advance only on a match, so after a
 * failure the cursor still stands on the offending token.
 */
#include "lib/jinja/token_cursor.h"

#include <fmt/format.h>

namespace tolvo::jinja {

std::unexpected<Error> TokenCursor::error(int line, std::string_view message) const {
  return fail(fmt::format("{}:{}: {}", name_, line, message));
}

std::unexpected<Error> TokenCursor::unexpected(const Token& t) const {
  switch (t.type) {
    case TokenType::kEof:
      return error(t.line, "unexpected end of template");
    case TokenType::kBlockEnd:
      return error(t.line, "unexpected end of statement block");
    case TokenType::kVariableEnd:
      return error(t.line, "unexpected end of print statement");
    case TokenType::kString:
      return error(t.line, "unexpected string literal");
    case TokenType::kName:
      // The lexer delivers these words as plain names. In "{% if a and b %}" the expression ends
      // after 'a', and 'and' turns up where the block should close.
      if (t.text == "and") return error(t.line, "the operator 'and' is not supported");
      if (t.text == "is") return error(t.line, "tests ('is') are not supported");
      if (t.text == "if") return error(t.line, "conditional expressions are not supported");
      return error(t.line, fmt::format("unexpected name '{}'", t.text));
    case TokenType::kOperator:
      if (t.text == ",") return error(t.line, "tuples are not supported");
      if (t.text == "[") return error(t.line, "subscripts and list literals are not supported");
      if (t.text == "(") return error(t.line, "calls are not supported");
      if (t.text == "{") return error(t.line, "dict literals are not supported");
      // These are merely out of place, so the message must not call them unsupported; an operator
      // such as '<' falls through to that text.
      if (t.text == ")" || t.text == "]" || t.text == "}" || t.text == "." || t.text == "|" ||
          t.text == "==" || t.text == ">") {
        return error(t.line, fmt::format("unexpected '{}'", t.text));
      }
      return error(t.line, fmt::format("the operator '{}' is not supported", t.text));
    default:
      return error(t.line, fmt::format("unexpected '{}'", t.text));
  }
}

Status TokenCursor::expect(TokenType type) {
  if (cur().type != type) return unexpected(cur());
  advance();
  return {};
}

Status TokenCursor::expect_op(std::string_view op) {
  // is_op() compares the token type too, so a string literal holding the same characters does not
  // match.
  if (!is_op(cur(), op)) return unexpected(cur());
  advance();
  return {};
}

}  // namespace tolvo::jinja
