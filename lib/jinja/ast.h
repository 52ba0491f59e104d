// The parsed form of a template: a tree of nodes, built once by the parser
// and then only read, by any number of renders at the same time.
//
// Internal to the template engine.
#ifndef TOLVO_LIB_JINJA_AST_H_
#define TOLVO_LIB_JINJA_AST_H_

#include <memory>
#include <string>
#include <vector>

#include "lib/jinja/value.h"

namespace tolvo::jinja::ast {

enum class ExprKind {
  kLiteral,    // literal
  kName,       // name
  kAttribute,  // operands[0].name
  kNot,        // not operands[0]
  kOr,         // operands[0] or operands[1]
  kCompare,    // operands[0] ops[0] operands[1] ops[1] operands[2] ...
  kLength,     // operands[0] | length
};

enum class CompareOp { kEq, kGt, kIn, kNotIn };

struct Expr {
  ExprKind kind = ExprKind::kLiteral;
  int line = 1;
  Value literal;
  std::string name;
  std::vector<std::unique_ptr<Expr>> operands;
  std::vector<CompareOp> ops;
};

enum class NodeKind {
  kText,     // text
  kPrint,    // {{ expr }}
  kIf,       // branches, the last one without a test for `else`
  kFor,      // for text in expr: body
  kInclude,  // include "text"
};

struct Node;

struct Branch {
  std::unique_ptr<Expr> test;  // null for `else`
  std::vector<Node> body;
};

struct Node {
  NodeKind kind = NodeKind::kText;
  int line = 1;
  std::string text;
  std::unique_ptr<Expr> expr;
  std::vector<Branch> branches;
  std::vector<Node> body;
};

struct Root {
  std::string name;
  std::vector<Node> body;
};

}  // namespace tolvo::jinja::ast

#endif  // TOLVO_LIB_JINJA_AST_H_
