// The parser's reading position in a template's tokens, with what both parser
// layers (statements in parser.cc, expressions in expr_parser.cc) share: the
// nesting depth that keeps the stack bounded, error texts in the form
// "<name>:<line>: <message>", and an error kept aside until the whole
// template has parsed.
//
// Internal to the template engine. One cursor serves one parse, on one thread.
#ifndef TOLVO_LIB_JINJA_TOKEN_CURSOR_H_
#define TOLVO_LIB_JINJA_TOKEN_CURSOR_H_

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/jinja/lexer.h"

namespace tolvo::jinja {

inline constexpr std::string_view kTooDeep = "nesting is too deep";

inline bool is_name(const Token& t, std::string_view s) {
  return t.type == TokenType::kName && t.text == s;
}
inline bool is_op(const Token& t, std::string_view s) {
  return t.type == TokenType::kOperator && t.text == s;
}

class TokenCursor {
 public:
  // `tokens` ends with kEof or kError (as tokenize() returns them) and
  // outlives the cursor.
  TokenCursor(const std::vector<Token>& tokens, std::string_view name)
      : toks_(tokens), name_(name) {}

  std::string_view name() const { return name_; }
  const Token& cur() const { return toks_[pos_]; }
  // The token after cur(), or cur() itself at the last token.
  const Token& next() const { return toks_[pos_ + 1 < toks_.size() ? pos_ + 1 : pos_]; }
  // The token before cur(); cur() itself at the first token.
  const Token& prev() const { return toks_[pos_ > 0 ? pos_ - 1 : 0]; }
  // Moves to the next token; stays on the last one.
  void advance() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }

  std::unexpected<Error> error(int line, std::string_view message) const;
  // The error for a token that cannot stand where it is, naming the
  // unsupported construct when the token starts one.
  std::unexpected<Error> unexpected(const Token& t) const;
  // Consumes a token of `type`, or an operator `op`; else the error for cur().
  Status expect(TokenType type);
  Status expect_op(std::string_view op);

  // True when `extra` more levels on top of the open ones go past the limit.
  bool too_deep(int extra = 0) const { return depth_ + extra > kMaxDepth; }

  // Keeps `e` (only the first one given) for take_deferred().
  void defer(Error e) {
    if (!deferred_) deferred_ = std::move(e);
  }
  bool has_deferred() const { return deferred_.has_value(); }
  std::optional<Error> take_deferred() { return std::move(deferred_); }

 private:
  friend class Nesting;
  // Deeper nesting than this is refused rather than risk the stack.
  static constexpr int kMaxDepth = 100;

  const std::vector<Token>& toks_;
  std::string_view name_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::optional<Error> deferred_;
};

// One level of nesting on a cursor, held for the life of the object.
class Nesting {
 public:
  explicit Nesting(TokenCursor* in) : in_(in) { ++in_->depth_; }
  ~Nesting() { --in_->depth_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  bool too_deep() const { return in_->too_deep(); }

 private:
  TokenCursor* in_;
};

}  // namespace tolvo::jinja

#endif  // TOLVO_LIB_JINJA_TOKEN_CURSOR_H_
