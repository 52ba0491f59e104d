#include "lib/jinja/parser.h"

#include <charconv>
#include <fmt/format.h>
#include <initializer_list>
#include <optional>

namespace tolvo::jinja {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Node;
using ast::NodeKind;
using ExprPtr = std::unique_ptr<Expr>;

// Deeper nesting than this is refused rather than risk the stack.
constexpr int kMaxDepth = 100;

constexpr std::string_view kTooDeep = "nesting is too deep";
constexpr std::string_view kTagNameExpected = "tag name expected";

// Tags of the full language that this engine leaves out.
constexpr std::string_view kUnsupportedTags[] = {
    "set", "block", "extends", "macro", "call", "filter", "with", "raw", "endraw", "import",
    "from", "autoescape", "do", "break", "continue", "trans", "endset", "endblock",
    "endmacro", "endcall", "endfilter", "endwith", "endautoescape",
};

std::string quoted_list(std::initializer_list<std::string_view> names) {
  std::string out;
  size_t i = 0;
  for (std::string_view n : names) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += fmt::format("'{}'", n);
    ++i;
  }
  return out;
}

// One level of nesting, held for the life of the object.
class Nesting {
 public:
  explicit Nesting(int* depth) : depth_(depth) { ++*depth_; }
  ~Nesting() { --*depth_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  bool too_deep() const { return *depth_ > kMaxDepth; }

 private:
  int* depth_;
};

class Parser {
 public:
  Parser(const std::vector<Token>& tokens, std::string_view name) : toks_(tokens), name_(name) {}

  Result<std::unique_ptr<ast::Root>> run() {
    auto root = std::make_unique<ast::Root>();
    root->name = std::string(name_);
    auto end = body(&root->body, {}, "", 0);
    if (!end) {
      // Reaching the token where lexing failed means that failure comes first.
      if (cur().type == TokenType::kError) return fail(cur().text);
      return std::unexpected(std::move(end.error()));
    }
    if (unknown_filter_) return std::unexpected(std::move(*unknown_filter_));
    return root;
  }

 private:
  const Token& cur() const { return toks_[pos_]; }
  const Token& next_token() const { return toks_[pos_ + 1 < toks_.size() ? pos_ + 1 : pos_]; }
  void advance() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  static bool is_name(const Token& t, std::string_view s) {
    return t.type == TokenType::kName && t.text == s;
  }
  static bool is_op(const Token& t, std::string_view s) {
    return t.type == TokenType::kOperator && t.text == s;
  }

  std::unexpected<Error> error(int line, std::string_view message) const {
    return fail(fmt::format("{}:{}: {}", name_, line, message));
  }

  // The error for a token that cannot stand where it is, naming the
  // unsupported construct when the token starts one.
  std::unexpected<Error> unexpected(const Token& t) const {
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
        if (t.text == "and") return error(t.line, "the operator 'and' is not supported");
        if (t.text == "is") return error(t.line, "tests ('is') are not supported");
        if (t.text == "if") return error(t.line, "conditional expressions are not supported");
        return error(t.line, fmt::format("unexpected name '{}'", t.text));
      case TokenType::kOperator:
        if (t.text == ",") return error(t.line, "tuples are not supported");
        if (t.text == "[") return error(t.line, "subscripts and list literals are not supported");
        if (t.text == "(") return error(t.line, "calls are not supported");
        if (t.text == "{") return error(t.line, "dict literals are not supported");
        if (t.text == ")" || t.text == "]" || t.text == "}" || t.text == "." || t.text == "|" ||
            t.text == "==" || t.text == ">") {
          return error(t.line, fmt::format("unexpected '{}'", t.text));
        }
        return error(t.line, fmt::format("the operator '{}' is not supported", t.text));
      default:
        return error(t.line, fmt::format("unexpected '{}'", t.text));
    }
  }

  Status expect(TokenType type) {
    if (cur().type != type) return unexpected(cur());
    advance();
    return {};
  }

  // Parses nodes into `out` until a tag named in `ends`, whose name it
  // consumes and returns; "" at the end of a template with no open tag.
  Result<std::string> body(std::vector<Node>* out, std::initializer_list<std::string_view> ends,
                           std::string_view opener, int opener_line) {
    const Nesting level(&depth_);
    if (level.too_deep()) return error(cur().line, kTooDeep);
    while (true) {
      const Token& t = cur();
      switch (t.type) {
        case TokenType::kData: {
          Node n;
          n.kind = NodeKind::kText;
          n.line = t.line;
          n.text = t.text;
          out->push_back(std::move(n));
          advance();
          break;
        }
        case TokenType::kVariableBegin: {
          Node n;
          n.kind = NodeKind::kPrint;
          n.line = t.line;
          advance();
          auto e = expression();
          if (!e) return std::unexpected(std::move(e.error()));
          n.expr = std::move(*e);
          if (Status st = expect(TokenType::kVariableEnd); !st) return std::unexpected(st.error());
          out->push_back(std::move(n));
          break;
        }
        case TokenType::kBlockBegin: {
          advance();
          const Token& tag = cur();
          if (tag.type != TokenType::kName) return error(tag.line, kTagNameExpected);
          for (std::string_view end : ends) {
            if (tag.text == end) {
              advance();
              return std::string(end);
            }
          }
          Status st;
          if (tag.text == "if") {
            st = if_tag(out);
          } else if (tag.text == "for") {
            st = for_tag(out);
          } else if (tag.text == "include") {
            st = include_tag(out);
          } else {
            return bad_tag(tag, ends);
          }
          if (!st) return std::unexpected(std::move(st.error()));
          break;
        }
        case TokenType::kEof:
          if (ends.size() == 0) return std::string();
          return error(t.line, fmt::format("unexpected end of template: '{}' from line {} is not closed (expected {})",
                                           opener, opener_line, quoted_list(ends)));
        default:
          return unexpected(t);
      }
    }
  }

  std::unexpected<Error> bad_tag(const Token& tag, std::initializer_list<std::string_view> ends) const {
    for (std::string_view t : {"elif", "else", "endif", "endfor"}) {
      if (tag.text != t) continue;
      if (ends.size() == 0) return error(tag.line, fmt::format("unexpected tag '{}'", tag.text));
      return error(tag.line,
                   fmt::format("unexpected tag '{}' (expected {})", tag.text, quoted_list(ends)));
    }
    for (std::string_view t : kUnsupportedTags) {
      if (tag.text == t) return error(tag.line, fmt::format("the tag '{}' is not supported", t));
    }
    return error(tag.line, fmt::format("unknown tag '{}'", tag.text));
  }

  Status if_tag(std::vector<Node>* out) {
    Node n;
    n.kind = NodeKind::kIf;
    n.line = cur().line;
    advance();
    while (true) {
      ast::Branch branch;
      auto test = expression();
      if (!test) return std::unexpected(std::move(test.error()));
      branch.test = std::move(*test);
      if (Status st = expect(TokenType::kBlockEnd); !st) return st;
      auto end = body(&branch.body, {"elif", "else", "endif"}, "if", n.line);
      if (!end) return std::unexpected(std::move(end.error()));
      n.branches.push_back(std::move(branch));
      if (*end == "elif") continue;
      if (*end == "else") {
        if (Status st = expect(TokenType::kBlockEnd); !st) return st;
        ast::Branch otherwise;
        auto end2 = body(&otherwise.body, {"endif"}, "if", n.line);
        if (!end2) return std::unexpected(std::move(end2.error()));
        n.branches.push_back(std::move(otherwise));
      }
      break;
    }
    if (Status st = expect(TokenType::kBlockEnd); !st) return st;
    out->push_back(std::move(n));
    return {};
  }

  Status for_tag(std::vector<Node>* out) {
    Node n;
    n.kind = NodeKind::kFor;
    n.line = cur().line;
    advance();
    if (cur().type != TokenType::kName) return error(cur().line, "expected a loop variable name");
    if (cur().text == "loop") return error(cur().line, "'loop' cannot be a loop variable");
    n.text = cur().text;
    advance();
    if (is_op(cur(), ",")) return error(cur().line, "unpacking in for loops is not supported");
    if (!is_name(cur(), "in")) return error(cur().line, "expected 'in'");
    advance();
    auto iter = expression();
    if (!iter) return std::unexpected(std::move(iter.error()));
    n.expr = std::move(*iter);
    if (is_name(cur(), "if")) return error(cur().line, "loop filters are not supported");
    if (is_name(cur(), "recursive")) return error(cur().line, "recursive loops are not supported");
    if (Status st = expect(TokenType::kBlockEnd); !st) return st;
    auto end = body(&n.body, {"endfor", "else"}, "for", n.line);
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end == "else") return error(toks_[pos_ - 1].line, "'else' in a for loop is not supported");
    if (Status st = expect(TokenType::kBlockEnd); !st) return st;
    out->push_back(std::move(n));
    return {};
  }

  Status include_tag(std::vector<Node>* out) {
    Node n;
    n.kind = NodeKind::kInclude;
    n.line = cur().line;
    advance();
    if (cur().type != TokenType::kString) {
      return error(cur().line, "include takes a template name in quotes");
    }
    while (cur().type == TokenType::kString) {
      n.text += cur().text;
      advance();
    }
    for (std::string_view word : {"ignore", "with", "without"}) {
      if (is_name(cur(), word)) {
        return error(cur().line, fmt::format("'{}' after include is not supported", word));
      }
    }
    if (Status st = expect(TokenType::kBlockEnd); !st) return st;
    out->push_back(std::move(n));
    return {};
  }

  static ExprPtr make(ExprKind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // expression := not ('or' not)*
  Result<ExprPtr> expression() {
    const Nesting level(&depth_);
    if (level.too_deep()) return error(cur().line, kTooDeep);
    auto left = negation();
    if (!left) return left;
    for (int links = 1; is_name(cur(), "or"); ++links) {
      if (depth_ + links > kMaxDepth) return error(cur().line, kTooDeep);
      int line = cur().line;
      advance();
      auto right = negation();
      if (!right) return right;
      ExprPtr e = make(ExprKind::kOr, line);
      e->operands.push_back(std::move(*left));
      e->operands.push_back(std::move(*right));
      *left = std::move(e);
    }
    return left;
  }

  // negation := 'not' negation | comparison
  Result<ExprPtr> negation() {
    if (!is_name(cur(), "not")) return comparison();
    const Nesting level(&depth_);
    if (level.too_deep()) return error(cur().line, kTooDeep);
    ExprPtr e = make(ExprKind::kNot, cur().line);
    advance();
    auto operand = negation();
    if (!operand) return operand;
    e->operands.push_back(std::move(*operand));
    return e;
  }

  // comparison := postfix (('==' | '>' | 'in' | 'not' 'in') postfix)*
  Result<ExprPtr> comparison() {
    int line = cur().line;
    auto first = postfix();
    if (!first) return first;
    ExprPtr cmp;
    while (true) {
      ast::CompareOp op;
      if (is_op(cur(), "==")) {
        op = ast::CompareOp::kEq;
        advance();
      } else if (is_op(cur(), ">")) {
        op = ast::CompareOp::kGt;
        advance();
      } else if (is_name(cur(), "in")) {
        op = ast::CompareOp::kIn;
        advance();
      } else if (is_name(cur(), "not") && is_name(next_token(), "in")) {
        op = ast::CompareOp::kNotIn;
        advance();
        advance();
      } else {
        break;
      }
      auto operand = postfix();
      if (!operand) return operand;
      if (!cmp) {
        cmp = make(ExprKind::kCompare, line);
        cmp->operands.push_back(std::move(*first));
      }
      cmp->ops.push_back(op);
      cmp->operands.push_back(std::move(*operand));
    }
    if (cmp) return cmp;
    return first;
  }

  // postfix := primary ('.' name)* ('|' 'length' ['(' ')'])*
  Result<ExprPtr> postfix() {
    auto e = primary();
    if (!e) return e;
    // Each link nests the tree one level deeper, like a bracket.
    int links = 0;
    while (is_op(cur(), ".")) {
      if (depth_ + ++links > kMaxDepth) return error(cur().line, kTooDeep);
      int line = cur().line;
      advance();
      if (cur().type != TokenType::kName) {
        return error(cur().line, "only attribute names may follow '.'");
      }
      ExprPtr attr = make(ExprKind::kAttribute, line);
      attr->name = cur().text;
      attr->operands.push_back(std::move(*e));
      *e = std::move(attr);
      advance();
    }
    while (is_op(cur(), "|")) {
      if (depth_ + ++links > kMaxDepth) return error(cur().line, kTooDeep);
      int line = cur().line;
      advance();
      if (cur().type != TokenType::kName) return error(cur().line, "expected a filter name");
      // Reported only once the whole template parses, as Jinja2 does.
      if (cur().text != "length" && !unknown_filter_) {
        unknown_filter_ = error(cur().line, fmt::format("no filter named '{}'", cur().text)).error();
      }
      advance();
      if (is_op(cur(), "(")) {
        advance();
        if (!is_op(cur(), ")")) return error(cur().line, "the filter 'length' takes no arguments");
        advance();
      }
      ExprPtr len = make(ExprKind::kLength, line);
      len->operands.push_back(std::move(*e));
      *e = std::move(len);
    }
    return e;
  }

  Result<ExprPtr> primary() {
    const Token& t = cur();
    ExprPtr e = make(ExprKind::kLiteral, t.line);
    switch (t.type) {
      case TokenType::kName:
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
        advance();
        return e;
      case TokenType::kString: {
        std::string s;
        while (cur().type == TokenType::kString) {
          s += cur().text;
          advance();
        }
        e->literal = std::move(s);
        return e;
      }
      case TokenType::kInteger: {
        int64_t v = 0;
        auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        if (r.ec != std::errc()) return error(t.line, "integer literal is too large");
        e->literal = v;
        advance();
        return e;
      }
      case TokenType::kFloat: {
        double v = 0;
        auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        if (r.ec != std::errc()) return error(t.line, "float literal is out of range");
        e->literal = v;
        advance();
        return e;
      }
      case TokenType::kOperator:
        if (t.text == "(") {
          advance();
          auto inner = expression();
          if (!inner) return inner;
          if (Status st = expect_op(")"); !st) return std::unexpected(st.error());
          return inner;
        }
        return unexpected(t);
      case TokenType::kVariableEnd:
      case TokenType::kBlockEnd:
      case TokenType::kEof:
        return error(t.line, "expected an expression");
      default:
        return unexpected(t);
    }
  }

  Status expect_op(std::string_view op) {
    if (!is_op(cur(), op)) return unexpected(cur());
    advance();
    return {};
  }

  const std::vector<Token>& toks_;
  std::string_view name_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::optional<Error> unknown_filter_;
};

}  // namespace

Result<std::unique_ptr<ast::Root>> parse_tokens(const std::vector<Token>& tokens,
                                                std::string_view name) {
  return Parser(tokens, name).run();
}

}  // namespace tolvo::jinja
