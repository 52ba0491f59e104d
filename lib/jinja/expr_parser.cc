/*
 * Builds an expression tree by recursive descent, with one function for each level of precedence.
 * Control runs from expression through negation, comparison and postfix to primary, which
 * re-enters expression for a bracket. They share the caller's cursor, and each, on success, leaves
 * it on the first token it did not use. Depth is limited for recursion and for the chains that
 * loops build, because both produce deep trees.
 */
#include "lib/jinja/expr_parser.h"

#include <charconv>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string>

namespace tolvo::jinja {
namespace {

using ast::Expr;
using ast::ExprKind;
using ExprPtr = std::unique_ptr<Expr>;

ExprPtr make(ExprKind kind, int line) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->line = line;
  return e;
}

// Makes `*e` the only operand of a new node of `kind`.
void wrap(ExprPtr* e, ExprKind kind, int line) {
  ExprPtr outer = make(kind, line);
  outer->operands.push_back(std::move(*e));
  *e = std::move(outer);
}

// Declared early because the grammar is circular: a bracket inside primary starts a whole
// expression again.
Result<ExprPtr> expression(TokenCursor* in);

// `true`, `false`, `none` (in either case) or a variable's name.
ExprPtr name_or_constant(const Token& t) {
  // The node starts as a literal and becomes a name only in the last branch. The cursor is not
  // moved here; the caller does that.
  ExprPtr e = make(ExprKind::kLiteral, t.line);
  if (t.text == "true" || t.text == "True") {
    e->literal = true;
  } else if (t.text == "false" || t.text == "False") {
    e->literal = false;
  } else if (t.text == "none" || t.text == "None") {
    e->literal = nullptr;
  } else {
    e->kind = ExprKind::kName;
    e->name = t.text;
  }
  return e;
}

// Adjacent string literals, joined into one.
ExprPtr string_literal(TokenCursor* in) {
  ExprPtr e = make(ExprKind::kLiteral, in->cur().line);
  std::string s;
  while (in->cur().type == TokenType::kString) {
    s += in->cur().text;
    in->advance();
  }
  e->literal = std::move(s);
  return e;
}

// An integer or float literal; `T` is int64_t or double.
template <typename T>
Result<ExprPtr> number_literal(TokenCursor* in, std::string_view out_of_range) {
  const Token& t = in->cur();
  T v = 0;
  // Only the error code is checked, not where parsing stopped, so this relies on the lexer passing
  // nothing but number characters. 9223372036854775808 is one too large for int64_t and ends in
  // the range error.
  auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
  if (r.ec != std::errc()) return in->error(t.line, out_of_range);
  ExprPtr e = make(ExprKind::kLiteral, t.line);
  e->literal = v;
  in->advance();
  return e;
}

// '(' expression ')'
Result<ExprPtr> parenthesized(TokenCursor* in) {
  // Brackets leave no node of their own but do shape the tree: (a == b) == c compares a finished
  // comparison with c, while a == b == c becomes one chain with three operands.
  in->advance();
  auto inner = expression(in);
  if (!inner) return inner;
  if (Status st = in->expect_op(")"); !st) return std::unexpected(st.error());
  return inner;
}

Result<ExprPtr> primary(TokenCursor* in) {
  const Token& t = in->cur();
  switch (t.type) {
    case TokenType::kName: {
      ExprPtr e = name_or_constant(t);
      in->advance();
      return e;
    }
    case TokenType::kString:
      return string_literal(in);
    case TokenType::kInteger:
      return number_literal<int64_t>(in, "integer literal is too large");
    case TokenType::kFloat:
      return number_literal<double>(in, "float literal is out of range");
    case TokenType::kOperator:
      if (t.text == "(") return parenthesized(in);
      return in->unexpected(t);
    case TokenType::kVariableEnd:
    case TokenType::kBlockEnd:
    case TokenType::kEof:
      // An operand is missing where the tag or source ends, as in {{ a or }}, so the message says
      // what was expected instead of naming a stray token.
      return in->error(t.line, "expected an expression");
    default:
      return in->unexpected(t);
  }
}

// One `| name` filter, with an optional empty argument list, around `*e`.
// Only `length` exists; another name is deferred as an error.
Status filter(TokenCursor* in, ExprPtr* e) {
  int line = in->cur().line;
  in->advance();
  const Token& name = in->cur();
  if (name.type != TokenType::kName) return in->error(name.line, "expected a filter name");
  // Only the first deferred error is kept. Parsing goes on as if the filter were length, so that a
  // syntax error further on can still be found.
  if (name.text != "length" && !in->has_deferred()) {
    in->defer(in->error(name.line, fmt::format("no filter named '{}'", name.text)).error());
  }
  in->advance();
  if (is_op(in->cur(), "(")) {
    in->advance();
    if (!is_op(in->cur(), ")")) {
      return in->error(in->cur().line, "the filter 'length' takes no arguments");
    }
    in->advance();
  }
  wrap(e, ExprKind::kLength, line);
  return {};
}

Result<ExprPtr> postfix(TokenCursor* in) {
  auto e = primary(in);
  if (!e) return e;
  // Each link nests the tree one level deeper, like a bracket.
  int links = 0;
  while (is_op(in->cur(), ".")) {
    if (in->too_deep(++links)) return in->error(in->cur().line, kTooDeep);
    int line = in->cur().line;
    in->advance();
    if (in->cur().type != TokenType::kName) {
      return in->error(in->cur().line, "only attribute names may follow '.'");
    }
    // The new node goes around what was read so far, so a.b.c is attribute c of attribute b of
    // name a.
    wrap(&*e, ExprKind::kAttribute, line);
    (*e)->name = in->cur().text;
    in->advance();
  }
  // The link count carries on from the dots: a.b | length uses links 1 and 2. A dot after a filter
  // is not taken here and stays for the caller.
  while (is_op(in->cur(), "|")) {
    if (in->too_deep(++links)) return in->error(in->cur().line, kTooDeep);
    if (Status st = filter(in, &*e); !st) return std::unexpected(st.error());
  }
  return e;
}

// The comparison operator at the cursor, consumed; nullopt (nothing
// consumed) when there is none.
std::optional<ast::CompareOp> compare_op(TokenCursor* in) {
  std::optional<ast::CompareOp> op;
  if (is_op(in->cur(), "==")) {
    op = ast::CompareOp::kEq;
  } else if (is_op(in->cur(), ">")) {
    op = ast::CompareOp::kGt;
  } else if (is_name(in->cur(), "in")) {
    op = ast::CompareOp::kIn;
  } else if (is_name(in->cur(), "not") && is_name(in->next(), "in")) {
    // This steps over "not", and the shared advance below takes "in". Both words are checked
    // first, since a lone "not" must stay unconsumed.
    in->advance();
    op = ast::CompareOp::kNotIn;
  }
  if (op) in->advance();
  return op;
}

Result<ExprPtr> comparison(TokenCursor* in) {
  int line = in->cur().line;
  auto first = postfix(in);
  if (!first) return first;
  ExprPtr cmp;
  // A chain stays flat in one node, so it needs no depth check: a == b > c holds operands a, b, c
  // and operators ==, >. There is always one operand more than operators, and without an operator
  // no node is made.
  while (std::optional<ast::CompareOp> op = compare_op(in)) {
    auto operand = postfix(in);
    if (!operand) return operand;
    if (!cmp) {
      cmp = make(ExprKind::kCompare, line);
      cmp->operands.push_back(std::move(*first));
    }
    cmp->ops.push_back(*op);
    cmp->operands.push_back(std::move(*operand));
  }
  if (cmp) return cmp;
  return first;
}

Result<ExprPtr> negation(TokenCursor* in) {
  if (!is_name(in->cur(), "not")) return comparison(in);
  // Each "not" recurses, so a long run of them has to count towards the depth limit. The operand
  // is a whole comparison: not a == b negates the result of a == b.
  const Nesting level(in);
  if (level.too_deep()) return in->error(in->cur().line, kTooDeep);
  ExprPtr e = make(ExprKind::kNot, in->cur().line);
  in->advance();
  auto operand = negation(in);
  if (!operand) return operand;
  e->operands.push_back(std::move(*operand));
  return e;
}

Result<ExprPtr> expression(TokenCursor* in) {
  const Nesting level(in);
  if (level.too_deep()) return in->error(in->cur().line, kTooDeep);
  auto left = negation(in);
  if (!left) return left;
  // The chain nests to the left, a or b or c becoming (a or b) or c, so every "or" adds a level
  // though nothing recurses.
  for (int links = 1; is_name(in->cur(), "or"); ++links) {
    if (in->too_deep(links)) return in->error(in->cur().line, kTooDeep);
    int line = in->cur().line;
    in->advance();
    auto right = negation(in);
    if (!right) return right;
    // Wrapping puts the left side in as the first operand, so the right side must be added after
    // it to keep evaluation order.
    wrap(&*left, ExprKind::kOr, line);
    (*left)->operands.push_back(std::move(*right));
  }
  return left;
}

}  // namespace

Result<std::unique_ptr<ast::Expr>> parse_expression(TokenCursor* in) { return expression(in); }

}  // namespace tolvo::jinja
