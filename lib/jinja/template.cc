/*
 * Parses template sources and keeps the results by name. A set passes itself as the loader when
 * rendering, so includes resolve among its own templates.
 */
#include "lib/jinja/template.h"

#include <fmt/format.h>

#include "lib/jinja/ast.h"
#include "lib/jinja/lexer.h"
#include "lib/jinja/parser.h"

namespace tolvo::jinja {
namespace {

// The name Jinja2 gives a template made from a string.
constexpr std::string_view kUnnamed = "<template>";

constexpr fmt::string_view kNotFound = "template '{}' not found";

}  // namespace

const std::string& Template::name() const { return root_->name; }

Result<Template> parse(std::string_view source, std::string_view name) {
  if (name.empty()) name = kUnnamed;
  // Both calls get the same name, so lexing and parsing errors carry the same prefix.
  auto root = parse_tokens(tokenize(source, name), name);
  if (!root) return std::unexpected(std::move(root.error()));
  Template t;
  t.root_ = std::move(*root);
  t.source_size_ = source.size();
  return t;
}

Status TemplateSet::add(std::string name, std::string_view source) {
  auto t = parse(source, name);
  // A failed parse returns before the map is touched, so an earlier template of that name stays.
  if (!t) return std::unexpected(std::move(t.error()));
  // `name` is moved only here, after parse() has read it.
  templates_.insert_or_assign(std::move(name), std::move(*t));
  return {};
}

const Template* TemplateSet::find(std::string_view name) const {
  auto it = templates_.find(name);
  return it == templates_.end() ? nullptr : &it->second;
}

Result<std::string> TemplateSet::render(std::string_view name, const Value& context) const {
  const Template* t = find(name);
  if (!t) return fail(fmt::format(fmt::runtime(kNotFound), name));
  return jinja::render(*t, context, this);
}

}  // namespace tolvo::jinja
