// A template engine for the Jinja syntax, limited to the subset the built-in
// prompt templates use, with one fixed environment: trim_blocks,
// lstrip_blocks, keep_trailing_newline, strict undefined and no escaping.
//
//   TemplateSet set;
//   if (Status st = set.add("page.j2", text); !st) ...   // parse once
//   Result<std::string> out = set.render("page.j2", context);  // render many times
//
// Supported: text, {{ expr }}, {# comments #}, {% if %}/{% elif %}/{% else %},
// {% for name in expr %} with loop.last, {% include "name" %}; expressions of
// names, string and number literals, true/false/none, `.attr`, `| length`,
// `not`, `or`, `==`, `>`, `in`, `not in` and parentheses. Anything else is a
// parse error that names the construct.
//
// Errors read "<template name>:<line>: <message>". A render failure is an
// Error value; nothing throws.
//
// Thread safety: Template and TemplateSet are immutable after building, so
// any number of threads may render the same ones at once.
#ifndef TOLVO_LIB_JINJA_TEMPLATE_H_
#define TOLVO_LIB_JINJA_TEMPLATE_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/jinja/value.h"

namespace tolvo::jinja {

namespace ast {
struct Root;
}

// A parsed template. Copies share the parsed tree.
class Template {
 public:
  // The name given to parse(); "<template>" for an unnamed one.
  const std::string& name() const;

 private:
  friend Result<Template> parse(std::string_view source, std::string_view name);
  friend class Renderer;
  Template() = default;
  std::shared_ptr<const ast::Root> root_;
  size_t source_size_ = 0;  // what a render reserves: the output is mostly the text
};

// Looks up the templates that `include` names.
class Loader {
 public:
  virtual ~Loader() = default;
  // The template called `name` (folder prefix included), or nullptr.
  virtual const Template* find(std::string_view name) const = 0;
};

// Parses `source`; `name` appears in error texts and may be empty.
Result<Template> parse(std::string_view source, std::string_view name = {});

// Renders `tmpl` with `context` (a JSON object); includes are looked up in
// `loader`, which may be null when the template includes nothing.
Result<std::string> render(const Template& tmpl, const Value& context, const Loader* loader);

// Templates held in memory by name, for built-in template texts.
class TemplateSet : public Loader {
 public:
  // Parses `source` and stores it as `name`, replacing any template of that name.
  Status add(std::string name, std::string_view source);

  const Template* find(std::string_view name) const override;

  // Renders the stored template `name` with `context`, includes from this set.
  Result<std::string> render(std::string_view name, const Value& context) const;

 private:
  std::map<std::string, Template, std::less<>> templates_;
};

}  // namespace tolvo::jinja

#endif  // TOLVO_LIB_JINJA_TEMPLATE_H_
