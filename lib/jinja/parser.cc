/*
 * Turns a token list into a template tree by recursive descent over one shared cursor. body() is
 * the centre: it appends text and print nodes itself and hands tags to statement(), whose if and
 * for parsers call body() again for their contents. A tag parser starts with the cursor on the
 * tag's name and consumes the tag up to its last `%}`. body() consumes the name of the tag that
 * ends it but leaves what follows, so the caller goes on from there. The first error stops the
 * parse and travels up through the returned values.
 */
#include "lib/jinja/parser.h"

#include <fmt/format.h>
#include <initializer_list>
#include <optional>

#include "lib/jinja/expr_parser.h"
#include "lib/jinja/token_cursor.h"

namespace tolvo::jinja {
namespace {

using ast::Node;
using ast::NodeKind;
using Ends = std::initializer_list<std::string_view>;

constexpr std::string_view kTagNameExpected = "tag name expected";

// Tags of the full language that this engine leaves out.
constexpr std::string_view kUnsupportedTags[] = {
    "set", "block", "extends", "macro", "call", "filter", "with", "raw", "endraw", "import",
    "from", "autoescape", "do", "break", "continue", "trans", "endset", "endblock",
    "endmacro", "endcall", "endfilter", "endwith", "endautoescape",
};

// For three names the separator is ", " at i = 1 and " or " at i = 2, giving 'elif', 'else' or
// 'endif'.
std::string quoted_list(Ends names) {
  std::string out;
  size_t i = 0;
  for (std::string_view n : names) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += fmt::format("'{}'", n);
    ++i;
  }
  return out;
}

Node make(NodeKind kind, int line) {
  Node n;
  n.kind = kind;
  n.line = line;
  return n;
}

// Declared early because if_tag() and for_tag() call it while it reaches them through statement().
Result<std::string> body(TokenCursor* in, std::vector<Node>* out, Ends ends,
                         std::string_view opener, int opener_line);

// The error for a tag that cannot open a statement here.
std::unexpected<Error> bad_tag(const TokenCursor& in, const Token& tag, Ends ends) {
  // These tags exist but are misplaced, since closer() did not match them. Inside a for, a stray
  // endif reads "unexpected tag 'endif' (expected 'endfor' or 'else')"; at the top level nothing
  // is open, so no expectation is given.
  for (std::string_view t : {"elif", "else", "endif", "endfor"}) {
    if (tag.text != t) continue;
    if (ends.size() == 0) return in.error(tag.line, fmt::format("unexpected tag '{}'", tag.text));
    return in.error(tag.line,
                    fmt::format("unexpected tag '{}' (expected {})", tag.text, quoted_list(ends)));
  }
  for (std::string_view t : kUnsupportedTags) {
    if (tag.text == t) return in.error(tag.line, fmt::format("the tag '{}' is not supported", t));
  }
  return in.error(tag.line, fmt::format("unknown tag '{}'", tag.text));
}

// if expr %} body {% (elif expr %} body {%)* [else %} body {%] endif %}
Status if_tag(TokenCursor* in, std::vector<Node>* out) {
  // The line is taken before the cursor moves, as it also names the open tag if the template ends
  // too early.
  Node n = make(NodeKind::kIf, in->cur().line);
  in->advance();
  while (true) {
    ast::Branch branch;
    auto test = parse_expression(in);
    if (!test) return std::unexpected(std::move(test.error()));
    branch.test = std::move(*test);
    if (Status st = in->expect(TokenType::kBlockEnd); !st) return st;
    auto end = body(in, &branch.body, {"elif", "else", "endif"}, "if", n.line);
    if (!end) return std::unexpected(std::move(end.error()));
    n.branches.push_back(std::move(branch));
    // The name `elif` is already consumed, so the cursor stands on its expression, just where the
    // loop starts.
    if (*end == "elif") continue;
    if (*end == "else") {
      if (Status st = in->expect(TokenType::kBlockEnd); !st) return st;
      // An else is stored as a branch without a test, which the renderer takes unconditionally, so
      // it has to come last. Accepting just `endif` after it rejects a second else or a late elif.
      ast::Branch otherwise;
      auto end2 = body(in, &otherwise.body, {"endif"}, "if", n.line);
      if (!end2) return std::unexpected(std::move(end2.error()));
      n.branches.push_back(std::move(otherwise));
    }
    break;
  }
  // Closes the `endif` tag, whichever of the two body() calls above stopped at it.
  if (Status st = in->expect(TokenType::kBlockEnd); !st) return st;
  out->push_back(std::move(n));
  return {};
}

// for name in expr %} body {% endfor %}
Status for_tag(TokenCursor* in, std::vector<Node>* out) {
  Node n = make(NodeKind::kFor, in->cur().line);
  in->advance();
  const Token& var = in->cur();
  if (var.type != TokenType::kName) return in->error(var.line, "expected a loop variable name");
  // render_for() binds its own `loop` after the loop variable, so a variable of that name would be
  // hidden.
  if (var.text == "loop") return in->error(var.line, "'loop' cannot be a loop variable");
  n.text = var.text;
  in->advance();
  if (is_op(in->cur(), ",")) {
    return in->error(in->cur().line, "unpacking in for loops is not supported");
  }
  if (!is_name(in->cur(), "in")) return in->error(in->cur().line, "expected 'in'");
  in->advance();
  auto iter = parse_expression(in);
  if (!iter) return std::unexpected(std::move(iter.error()));
  n.expr = std::move(*iter);
  // Checked before the `%}` is required, so that the message names the construct instead of
  // reporting a stray token.
  if (is_name(in->cur(), "if")) return in->error(in->cur().line, "loop filters are not supported");
  if (is_name(in->cur(), "recursive")) {
    return in->error(in->cur().line, "recursive loops are not supported");
  }
  if (Status st = in->expect(TokenType::kBlockEnd); !st) return st;
  // `else` is listed as an ending tag just to stop here and get its own message below.
  auto end = body(in, &n.body, {"endfor", "else"}, "for", n.line);
  if (!end) return std::unexpected(std::move(end.error()));
  // body() has moved past the `else`, so its line comes from the previous token.
  if (*end == "else") return in->error(in->prev().line, "'else' in a for loop is not supported");
  if (Status st = in->expect(TokenType::kBlockEnd); !st) return st;
  out->push_back(std::move(n));
  return {};
}

// include "name" %}, the name possibly split into adjacent literals.
Status include_tag(TokenCursor* in, std::vector<Node>* out) {
  Node n = make(NodeKind::kInclude, in->cur().line);
  in->advance();
  if (in->cur().type != TokenType::kString) {
    return in->error(in->cur().line, "include takes a template name in quotes");
  }
  // The pieces are joined with nothing between them: "a/" "b.j2" names a/b.j2.
  while (in->cur().type == TokenType::kString) {
    n.text += in->cur().text;
    in->advance();
  }
  for (std::string_view word : {"ignore", "with", "without"}) {
    if (is_name(in->cur(), word)) {
      return in->error(in->cur().line, fmt::format("'{}' after include is not supported", word));
    }
  }
  if (Status st = in->expect(TokenType::kBlockEnd); !st) return st;
  out->push_back(std::move(n));
  return {};
}

// The statement whose tag name is at the cursor, appended to `out`.
Status statement(TokenCursor* in, std::vector<Node>* out, Ends ends) {
  const Token& tag = in->cur();
  if (tag.text == "if") return if_tag(in, out);
  if (tag.text == "for") return for_tag(in, out);
  if (tag.text == "include") return include_tag(in, out);
  return bad_tag(*in, tag, ends);
}

// {{ expr }}
Status print(TokenCursor* in, std::vector<Node>* out) {
  Node n = make(NodeKind::kPrint, in->cur().line);
  in->advance();
  auto e = parse_expression(in);
  if (!e) return std::unexpected(std::move(e.error()));
  n.expr = std::move(*e);
  if (Status st = in->expect(TokenType::kVariableEnd); !st) return st;
  out->push_back(std::move(n));
  return {};
}

void text(TokenCursor* in, std::vector<Node>* out) {
  Node n = make(NodeKind::kText, in->cur().line);
  n.text = in->cur().text;
  out->push_back(std::move(n));
  in->advance();
}

// The name in `ends` that `tag` closes, if any.
std::optional<std::string_view> closer(const Token& tag, Ends ends) {
  for (std::string_view end : ends) {
    // The view returned is the entry of `ends`, so it does not depend on the token once the cursor
    // moves on.
    if (tag.text == end) return end;
  }
  return std::nullopt;
}

// Parses nodes into `out` until a tag named in `ends`, whose name it
// consumes and returns; "" at the end of a template with no open tag.
// `opener` and `opener_line` name the open tag for the error at the end.
Result<std::string> body(TokenCursor* in, std::vector<Node>* out, Ends ends,
                         std::string_view opener, int opener_line) {
  // Nested tags recurse into this function, so template depth becomes stack depth; the limit is
  // checked before any token is read.
  const Nesting level(in);
  if (level.too_deep()) return in->error(in->cur().line, kTooDeep);
  while (true) {
    const Token& t = in->cur();
    Status st;
    switch (t.type) {
      case TokenType::kData:
        text(in, out);
        break;
      case TokenType::kVariableBegin:
        st = print(in, out);
        break;
      case TokenType::kBlockBegin: {
        in->advance();
        const Token& tag = in->cur();
        if (tag.type != TokenType::kName) return in->error(tag.line, kTagNameExpected);
        // Ending tags are tried first. An `else` that the open tag accepts ends the body here, and
        // any other goes on to bad_tag().
        if (std::optional<std::string_view> end = closer(tag, ends)) {
          in->advance();
          return std::string(*end);
        }
        st = statement(in, out, ends);
        break;
      }
      case TokenType::kEof:
        // An empty `ends` marks the top level, the one place where running out of tokens is
        // success.
        if (ends.size() == 0) return std::string();
        return in->error(t.line, fmt::format("unexpected end of template: '{}' from line {} is "
                                             "not closed (expected {})",
                                             opener, opener_line, quoted_list(ends)));
      // A kError token lands here too; parse_tokens() then replaces the error made here with the
      // token's own text.
      default:
        return in->unexpected(t);
    }
    if (!st) return std::unexpected(std::move(st.error()));
  }
}

}  // namespace

Result<std::unique_ptr<ast::Root>> parse_tokens(const std::vector<Token>& tokens,
                                                std::string_view name) {
  TokenCursor in(tokens, name);
  auto root = std::make_unique<ast::Root>();
  root->name = std::string(name);
  // With no ending tags the opener and its line are not used.
  auto end = body(&in, &root->body, {}, "", 0);
  if (!end) {
    // Reaching the token where lexing failed means that failure comes first.
    if (in.cur().type == TokenType::kError) return fail(in.cur().text);
    return std::unexpected(std::move(end.error()));
  }
  // Looked at after the whole body has parsed, so a syntax error anywhere in the template is
  // reported ahead of a deferred one.
  if (std::optional<Error> deferred = in.take_deferred()) {
    return std::unexpected(std::move(*deferred));
  }
  return root;
}

}  // namespace tolvo::jinja
