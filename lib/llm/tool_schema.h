// A tool's parameter schema as the model sees it: a JSON schema object (its
// keys in their written order) and its compact text, made once and shared by
// every copy. A run copies each definition into every request and writes the
// text into every request body, so neither copy nor body rebuilds the schema.
//
// Immutable after construction; copies share one value and are safe to use
// from any thread.
#ifndef TOLVO_LIB_LLM_TOOL_SCHEMA_H_
#define TOLVO_LIB_LLM_TOOL_SCHEMA_H_

#include <concepts>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvo::llm {

class ToolSchema {
 public:
  ToolSchema() = default;  // null: no schema given
  // Implicit, so that a definition reads {name, description, schema}.
  ToolSchema(nlohmann::ordered_json schema);  // NOLINT(google-explicit-constructor)
  // A braced schema, read as ordered_json reads it.
  ToolSchema(nlohmann::ordered_json::initializer_list_t schema)  // NOLINT(google-explicit-constructor)
      : ToolSchema(nlohmann::ordered_json(schema)) {}
  // A template, so that a braced list is taken as ordered_json alone.
  template <class J>
    requires std::same_as<J, nlohmann::json>
  ToolSchema(const J& schema) : ToolSchema(nlohmann::ordered_json(schema)) {}  // NOLINT(google-explicit-constructor)

  const nlohmann::ordered_json& json() const;
  // json::dump(json()): "null" for a null schema.
  const std::string& text() const;
  bool is_null() const { return held_ == nullptr || held_->json.is_null(); }

 private:
  struct Held {
    nlohmann::ordered_json json;
    std::string text;
  };
  std::shared_ptr<const Held> held_;
};

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_TOOL_SCHEMA_H_
