// Builds the tree of a template from its tokens, rejecting with a clear
// message every construct outside the supported subset.
//
// Internal to the template engine (called by parse() in template.h). Pure function.
#ifndef TOLVO_LIB_JINJA_PARSER_H_
#define TOLVO_LIB_JINJA_PARSER_H_

#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/jinja/ast.h"
#include "lib/jinja/lexer.h"

namespace tolvo::jinja {

// The tree of the template `name` made of `tokens` (as tokenize() returns them).
// Errors read "<name>:<line>: <message>".
Result<std::unique_ptr<ast::Root>> parse_tokens(const std::vector<Token>& tokens,
                                                std::string_view name);

}  // namespace tolvo::jinja

#endif  // TOLVO_LIB_JINJA_PARSER_H_
