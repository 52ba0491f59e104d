// Splits template source into tokens, applying the whitespace rules of the
// fixed environment: trim_blocks, lstrip_blocks, keep_trailing_newline, and
// the `-` / `+` markers on tags, exactly as Jinja2's lexer does.
//
// Internal to the template engine (called by the parser). Pure function.
#ifndef TOLVO_LIB_JINJA_LEXER_H_
#define TOLVO_LIB_JINJA_LEXER_H_

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tolvo::jinja {

enum class TokenType {
  kData,           // literal text, whitespace rules applied
  kBlockBegin,     // {%
  kBlockEnd,       // %}
  kVariableBegin,  // {{
  kVariableEnd,    // }}
  kName,
  kString,         // text holds the decoded value
  kInteger,
  kFloat,
  kOperator,
  kEof,
  kError,  // a lexing failure, text holds the whole error message; always last
};

struct Token {
  TokenType type;
  std::string text;
  int line = 1;
};

// The tokens of `source`, ending with kEof, or with kError where lexing
// failed: Jinja2 lexes lazily, so a syntax error the parser
// meets earlier must win over a lexing failure further on. Error texts read
// "<name>:<line>: <message>".
std::vector<Token> tokenize(std::string_view source, std::string_view name);

}  // namespace tolvo::jinja

#endif  // TOLVO_LIB_JINJA_LEXER_H_
