// A chat-completions request and response of the LLM client, wire-neutral.
//
// Plain values; safe to copy and to share read-only between threads.
#ifndef TOLVO_LIB_LLM_REQUEST_H_
#define TOLVO_LIB_LLM_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json/compact.h"
#include "lib/llm/message.h"
#include "lib/llm/tool_schema.h"

namespace tolvo::llm {

struct ToolDefinition {
  std::string name;
  std::string description;
  ToolSchema parameters;
};

struct ToolChoice {
  enum class Kind { kAuto, kNone, kRequired, kNamed };
  Kind kind = Kind::kAuto;
  std::string name;  // for kNamed

  static ToolChoice none() { return {Kind::kNone, {}}; }
  static ToolChoice named(std::string n) { return {Kind::kNamed, std::move(n)}; }
  // True when a call to tool `n` is allowed under this choice.
  bool allows(const std::string& n) const {
    return kind == Kind::kAuto || kind == Kind::kRequired || (kind == Kind::kNamed && name == n);
  }
};

struct Request {
  std::string model;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<uint64_t> max_tokens;
  std::optional<double> temperature;
  // Object members merged into the top level of the body (reasoning
  // parameters, cache routing keys); they never replace the fields above.
  nlohmann::json extra;
  bool stream = true;  // with usage in the last chunk
};

struct Usage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t reasoning_tokens = 0;

  Usage& operator+=(const Usage& o) {
    input_tokens += o.input_tokens;
    output_tokens += o.output_tokens;
    cache_read_tokens += o.cache_read_tokens;
    cache_write_tokens += o.cache_write_tokens;
    reasoning_tokens += o.reasoning_tokens;
    return *this;
  }
};

// One completed model reply.
struct Completion {
  std::string model;
  Message message;  // role assistant: reasoning, text and tool calls in that order
  std::string finish_reason;
  std::optional<Usage> usage;
  json::TextCheck text_check = json::TextCheck::kNone;  // what the decoder checked of the message's text
};

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_REQUEST_H_
