#include "lib/llm/tool_schema.h"

#include <utility>

#include "lib/json/strict.h"

namespace tolvo::llm {
namespace {

const nlohmann::ordered_json& null_json() {
  static const auto* j = new nlohmann::ordered_json();
  return *j;
}

const std::string& null_text() {
  static const auto* s = new std::string("null");
  return *s;
}

}  // namespace

ToolSchema::ToolSchema(nlohmann::ordered_json schema) {
  std::string text = json::dump(schema);
  held_ = std::make_shared<const Held>(Held{std::move(schema), std::move(text)});
}

const nlohmann::ordered_json& ToolSchema::json() const { return held_ ? held_->json : null_json(); }

const std::string& ToolSchema::text() const { return held_ ? held_->text : null_text(); }

}  // namespace tolvo::llm
