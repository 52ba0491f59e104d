// Parses one expression of the supported subset:
//
//   expression := negation ('or' negation)*
//   negation   := 'not' negation | comparison
//   comparison := postfix (('==' | '>' | 'in' | 'not' 'in') postfix)*
//   postfix    := primary ('.' name)* ('|' 'length' ['(' ')'])*
//   primary    := name | literal | '(' expression ')'
//
// Internal to the template engine (called by the statement parser in
// parser.cc). Works on the caller's cursor, on the caller's thread.
#ifndef TOLVO_LIB_JINJA_EXPR_PARSER_H_
#define TOLVO_LIB_JINJA_EXPR_PARSER_H_

#include <memory>

#include "lib/base/error.h"
#include "lib/jinja/ast.h"
#include "lib/jinja/token_cursor.h"

namespace tolvo::jinja {

// The expression that starts at in->cur(), leaving the cursor on the first
// token after it. An unknown filter name does not fail here: it is deferred
// on the cursor, reported only when the whole template parses, as Jinja2 does.
Result<std::unique_ptr<ast::Expr>> parse_expression(TokenCursor* in);

}  // namespace tolvo::jinja

#endif  // TOLVO_LIB_JINJA_EXPR_PARSER_H_
