// Evaluation of a parsed template against a context, with Jinja2's
// strict-undefined behaviour: a missing name or attribute is an
// error only where its value is used, so `or` that never reaches it is fine.
#include <fmt/format.h>
#include <optional>

#include "lib/base/utf8.h"

#include "lib/jinja/ast.h"
#include "lib/jinja/template.h"

namespace tolvo::jinja {
namespace {

using ast::CompareOp;
using ast::Expr;
using ast::ExprKind;
using ast::Node;
using ast::NodeKind;

// Beyond this an include cycle is assumed; Jinja2 would run out of stack.
constexpr int kMaxIncludeDepth = 64;

// These texts are plain string views, so those with placeholders go through fmt::runtime and their
// arguments must match by hand.
constexpr std::string_view kUndefinedName = "'{}' is undefined";
constexpr std::string_view kNoAttribute = "'{}' has no attribute '{}'";
constexpr std::string_view kLoopUse = "the loop variable supports only 'loop.last'";
constexpr std::string_view kUndefinedInString =
    "'in <string>' requires string as left operand, not StrictUndefined";
constexpr std::string_view kNotIterable = "'{}' object is not iterable";
constexpr std::string_view kIncludeNotFound = "included template '{}' not found";
constexpr std::string_view kIncludeTooDeep = "includes nest more than {} deep";
constexpr std::string_view kIncluding = "{}:{}: in include of '{}'";
constexpr std::string_view kContextNotObject = "{}: the context is not a JSON object";

// One lives on the stack of each running render_for() and is updated before every pass; bindings
// and operands point at it.
struct LoopState {
  bool last = false;
};

// A name visible inside a for loop: the loop variable or `loop` itself.
struct Binding {
  std::string_view name;
  // Exactly one of `value` and `loop` is set, and render_include() tells the two kinds apart by
  // that.
  const Value* value = nullptr;
  const LoopState* loop = nullptr;
};

// The bindings work as a stack: render_for() pushes two for each pass and removes them after it.
// The context is borrowed and must outlive the render.
struct Scope {
  const Value* context = nullptr;
  std::vector<Binding> bindings;  // innermost last
};

// The result of evaluating an expression: a value (borrowed from the
// context or the tree, or owned), the `loop` object, or an undefined value
// that carries the text of the error its use raises.
struct Operand {
  const Value* ref = nullptr;
  std::optional<Value> owned;
  const LoopState* loop = nullptr;
  // Empty means not undefined, so a text stored here must not be empty.
  std::string undefined;

  static Operand of(Value v) {
    Operand o;
    o.owned = std::move(v);
    return o;
  }
  bool is_value() const { return ref || owned; }
  // Valid only for an operand that holds a value: for `loop` or an undefined one `ref` is null, so
  // callers check first, mostly through require().
  const Value& value() const { return owned ? *owned : *ref; }
};

// Jinja2's description of an object in attribute errors.
std::string object_description(const Value& v) {
  // Null gives "'None' has no attribute 'x'", without the word "object" that other types get.
  if (v.is_null()) return "None";
  return fmt::format("{} object", type_name(v));
}

}  // namespace

// One instance renders one template, whose name goes into its error texts; an include creates
// another that appends to the same output. It stands outside the unnamed namespace because
// Template names it as a friend.
class Renderer {
 public:
  Renderer(const ast::Root& root, const Loader* loader, int depth)
      : root_(root), loader_(loader), depth_(depth) {}

  static const ast::Root& root_of(const Template& t) { return *t.root_; }
  static size_t source_size_of(const Template& t) { return t.source_size_; }

  // Stops at the first failing node. Text already appended stays in `out`, and the free render()
  // discards it.
  Status render(const std::vector<Node>& body, Scope& scope, std::string* out) {
    for (const Node& node : body) {
      if (Status st = render_node(node, scope, out); !st) return st;
    }
    return {};
  }

 private:
  std::unexpected<Error> error(int line, std::string_view message) const {
    return fail(fmt::format("{}:{}: {}", root_.name, line, message));
  }

  Status render_node(const Node& node, Scope& scope, std::string* out) {
    switch (node.kind) {
      case NodeKind::kText:
        out->append(node.text);
        return {};
      case NodeKind::kPrint: {
        auto v = eval_value(*node.expr, scope);
        if (!v) return std::unexpected(std::move(v.error()));
        out->append(to_str(v->value()));
        return {};
      }
      case NodeKind::kIf:
        // The first branch that holds is rendered and later tests are not evaluated, so an
        // undefined name in them raises nothing. If none holds, the node prints nothing.
        for (const ast::Branch& branch : node.branches) {
          if (branch.test) {
            auto ok = eval_truth(*branch.test, scope);
            if (!ok) return std::unexpected(std::move(ok.error()));
            if (!*ok) continue;
          }
          return render(branch.body, scope, out);
        }
        return {};
      case NodeKind::kFor:
        return render_for(node, scope, out);
      case NodeKind::kInclude:
        return render_include(node, scope, out);
    }
    return {};
  }

  Status render_for(const Node& node, Scope& scope, std::string* out) {
    // `iter` has to live until the loop ends, because the items may point into a value it owns.
    auto iter = eval_value(*node.expr, scope);
    if (!iter) return std::unexpected(std::move(iter.error()));
    const Value& seq = iter->value();
    std::vector<Value> made;  // keys of a dict, characters of a str
    std::vector<const Value*> items;
    if (seq.is_array()) {
      for (const Value& v : seq) items.push_back(&v);
    } else if (seq.is_object()) {
      for (const auto& [key, v] : seq.items()) made.emplace_back(key);
    } else if (seq.is_string()) {
      const std::string& s = seq.get_ref<const std::string&>();
      // Relies on decode() moving `pos` past one character: "aé" yields bytes 0 to 1, then bytes 1
      // to 3.
      for (size_t pos = 0; pos < s.size();) {
        size_t start = pos;
        utf8::decode(s, &pos);
        made.emplace_back(s.substr(start, pos - start));
      }
    } else {
      return error(node.expr->line, fmt::format(fmt::runtime(kNotIterable), type_name(seq)));
    }
    // Pointers are taken once `made` is complete; taken while it grows, they would dangle after a
    // reallocation. For an array `made` is empty and this adds nothing.
    for (const Value& v : made) items.push_back(&v);
    LoopState state;
    for (size_t i = 0; i < items.size(); ++i) {
      // With three items this is true at i = 2. An empty sequence skips the loop and prints
      // nothing.
      state.last = i + 1 == items.size();
      scope.bindings.push_back({node.text, items[i], nullptr});
      scope.bindings.push_back({"loop", nullptr, &state});
      Status st = render(node.body, scope, out);
      // Both bindings go before the status is looked at, so the scope is balanced on failure as
      // well.
      scope.bindings.resize(scope.bindings.size() - 2);
      if (!st) return st;
    }
    return {};
  }

  // The included template sees the context and the loop variables, but not `loop`.
  Status render_include(const Node& node, const Scope& scope, std::string* out) {
    // A null loader and an unknown name give the same error.
    const Template* t = loader_ ? loader_->find(node.text) : nullptr;
    if (!t) return error(node.line, fmt::format(fmt::runtime(kIncludeNotFound), node.text));
    // The outermost template has depth 0, so 64 nested includes work and the next one fails.
    if (depth_ >= kMaxIncludeDepth) {
      return error(node.line, fmt::format(fmt::runtime(kIncludeTooDeep), kMaxIncludeDepth));
    }
    Scope inner{scope.context, {}};
    // Order is kept, so inner loop variables still hide outer ones. In the child the name `loop`
    // falls through to the context unless the child has a loop of its own.
    for (const Binding& b : scope.bindings) {
      if (b.value) inner.bindings.push_back(b);
    }
    const ast::Root& child = root_of(*t);
    Status st = Renderer(child, loader_, depth_ + 1).render(child.body, inner, out);
    if (!st) {
      // Each include level wraps the error on the way up, so a deep failure shows the chain of
      // includes that led to it.
      return std::unexpected(std::move(st.error())
                                 .context(fmt::format(fmt::runtime(kIncluding), root_.name,
                                                      node.line, node.text)));
    }
    return {};
  }

  Operand lookup(std::string_view name, const Scope& scope) const {
    Operand o;
    // Searched from the innermost binding outwards, and before the context, so a loop variable
    // hides a context key of the same name.
    for (auto it = scope.bindings.rbegin(); it != scope.bindings.rend(); ++it) {
      if (it->name != name) continue;
      o.ref = it->value;
      o.loop = it->loop;
      return o;
    }
    auto it = scope.context->find(name);
    if (it != scope.context->end()) {
      o.ref = &*it;
    } else {
      // A missing name is a successful result that carries its error text; the caller that uses
      // the value raises it. A key holding null is found and counts as defined.
      o.undefined = fmt::format(fmt::runtime(kUndefinedName), name);
    }
    return o;
  }

  // The operand as a plain value, failing for undefined and for `loop`.
  Status require(const Operand& o, int line) const {
    if (!o.undefined.empty()) return error(line, o.undefined);
    if (o.loop) return error(line, kLoopUse);
    return {};
  }

  // For uses that need a real value: printing, iterating and taking a length.
  Result<Operand> eval_value(const Expr& e, const Scope& scope) {
    auto o = eval(e, scope);
    if (!o) return o;
    if (Status st = require(*o, e.line); !st) return std::unexpected(std::move(st.error()));
    return o;
  }

  Result<bool> truth(const Operand& o, int line) const {
    if (!o.undefined.empty()) return error(line, o.undefined);
    // The `loop` object counts as true here, whereas require() refuses it.
    if (o.loop) return true;
    return truthy(o.value());
  }

  Result<bool> eval_truth(const Expr& e, const Scope& scope) {
    auto o = eval(e, scope);
    if (!o) return std::unexpected(std::move(o.error()));
    return truth(*o, e.line);
  }

  // Success does not mean a usable value: the operand may be undefined or the `loop` object, and
  // callers must check for both.
  Result<Operand> eval(const Expr& e, const Scope& scope) {
    switch (e.kind) {
      case ExprKind::kLiteral: {
        Operand o;
        o.ref = &e.literal;
        return o;
      }
      case ExprKind::kName:
        return lookup(e.name, scope);
      case ExprKind::kAttribute:
        return eval_attribute(e, scope);
      case ExprKind::kNot: {
        auto b = eval_truth(*e.operands[0], scope);
        if (!b) return std::unexpected(std::move(b.error()));
        return Operand::of(!*b);
      }
      case ExprKind::kOr: {
        auto left = eval(*e.operands[0], scope);
        if (!left) return left;
        auto b = truth(*left, e.line);
        if (!b) return std::unexpected(std::move(b.error()));
        // `or` yields an operand, not a bool: `title or "none"` gives the title itself when it is
        // truthy. An undefined left side has already failed in truth(), while the right side is
        // returned unchecked.
        if (*b) return left;
        return eval(*e.operands[1], scope);
      }
      case ExprKind::kCompare:
        return eval_compare(e, scope);
      case ExprKind::kLength: {
        auto v = eval_value(*e.operands[0], scope);
        if (!v) return v;
        auto n = length(v->value());
        if (!n) return error(e.line, n.error().message());
        return Operand::of(*n);
      }
    }
    return error(e.line, "unknown expression");
  }

  Result<Operand> eval_attribute(const Expr& e, const Scope& scope) {
    auto obj = eval(*e.operands[0], scope);
    if (!obj) return obj;
    // In `a.b.c` with `b` missing, the inner step returns an undefined operand and this line
    // raises it for the outer one.
    if (!obj->undefined.empty()) return error(e.line, obj->undefined);
    if (obj->loop) {
      if (e.name != "last") return error(e.line, kLoopUse);
      return Operand::of(obj->loop->last);
    }
    const Value& v = obj->value();
    if (v.is_object()) {
      auto it = v.find(e.name);
      if (it != v.end()) {
        // `obj` dies on return, so a member of an owned object is copied, while one in the context
        // or the tree can be pointed at.
        if (obj->owned) return Operand::of(*it);
        Operand o;
        o.ref = &*it;
        return o;
      }
    }
    Operand o;
    o.undefined = fmt::format(fmt::runtime(kNoAttribute), object_description(v), e.name);
    return o;
  }

  // A chain `a op b op c` is `a op b and b op c`, stopping at the first false.
  Result<Operand> eval_compare(const Expr& e, const Scope& scope) {
    auto left = eval(*e.operands[0], scope);
    if (!left) return left;
    // `3 > 2 > 1` tests 3 > 2, then moves 2 to the left and tests 2 > 1, evaluating each operand
    // once. `1 > 2 > x` returns false without looking up `x`. There must be one more operand than
    // operators.
    for (size_t i = 0; i < e.ops.size(); ++i) {
      auto right = eval(*e.operands[i + 1], scope);
      if (!right) return right;
      auto r = compare(e.ops[i], *left, *right, e.line);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return Operand::of(false);
      left = std::move(right);
    }
    return Operand::of(true);
  }

  Result<bool> compare(CompareOp op, const Operand& a, const Operand& b, int line) const {
    // Membership comes before the require() calls because member() checks the two sides in its own
    // order.
    if (op == CompareOp::kIn || op == CompareOp::kNotIn) {
      auto r = member(a, b, line);
      if (!r) return r;
      return op == CompareOp::kIn ? *r : !*r;
    }
    if (Status st = require(a, line); !st) return std::unexpected(std::move(st.error()));
    if (Status st = require(b, line); !st) return std::unexpected(std::move(st.error()));
    if (op == CompareOp::kEq) return equal(a.value(), b.value());
    // Every operator other than the three handled above is treated as `>`.
    auto r = greater(a.value(), b.value());
    if (!r) return error(line, r.error().message());
    return *r;
  }

  // `item in container`, failing in the order Python does: the container's
  // type first, then an undefined item, which an empty list never looks at.
  Result<bool> member(const Operand& item, const Operand& container, int line) const {
    if (Status st = require(container, line); !st) return std::unexpected(std::move(st.error()));
    const Value& c = container.value();
    if (!item.undefined.empty()) {
      if (c.is_string()) return error(line, kUndefinedInString);
      if (c.is_array() && c.empty()) return false;
      // Called just for its message, so contains() must fail for a container that is neither
      // string, array nor object.
      if (!c.is_array() && !c.is_object()) return error(line, contains(c, Value()).error().message());
    }
    // An undefined item gets here with a non-empty array or any object, even an empty one, and
    // raises its own text.
    if (Status st = require(item, line); !st) return std::unexpected(std::move(st.error()));
    auto r = contains(c, item.value());
    if (!r) return error(line, r.error().message());
    return *r;
  }

  // The tree and the loader are borrowed and must outlive the renderer.
  const ast::Root& root_;
  const Loader* loader_;
  int depth_;
};

Result<std::string> render(const Template& tmpl, const Value& context, const Loader* loader) {
  const ast::Root& root = Renderer::root_of(tmpl);
  // No node is involved yet, so this error carries the template name without a line.
  if (!context.is_object()) {
    return fail(fmt::format(fmt::runtime(kContextNotObject), root.name));
  }
  Scope scope{&context, {}};
  std::string out;
  out.reserve(Renderer::source_size_of(tmpl));
  if (Status st = Renderer(root, loader, 0).render(root.body, scope, &out); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

}  // namespace tolvo::jinja
