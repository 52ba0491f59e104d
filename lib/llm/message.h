// Model message types of the LLM client: what a conversation with the model
// is made of, independent of any wire format.
//
// Roles carry these parts: system, text only; user, text, images and tool
// results; assistant, text, reasoning and tool calls. Plain values, safe to
// copy and to share read-only between threads.
#ifndef TOLVO_LIB_LLM_MESSAGE_H_
#define TOLVO_LIB_LLM_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvo::llm {

struct TextPart {
  std::string text;
};

// An image, either as base64 data with its media type or as a URL.
struct ImagePart {
  std::string media_type;  // "image/png"; empty when `data` is a URL
  std::string data;        // base64 bytes, or the URL
};

// A tool result's content: text or image parts.
using ContentPart = std::variant<TextPart, ImagePart>;

struct ToolResultPart {
  std::string call_id;
  std::vector<ContentPart> content;
  std::string name;  // the called tool's name; not sent on the wire
};

struct ReasoningPart {
  std::string text;
  uint32_t index = 0;
  std::string signature;  // provider signature of a thinking block, if any
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, as the model wrote it
};

using Part = std::variant<TextPart, ImagePart, ToolResultPart, ReasoningPart, ToolCall>;

enum class Role { kSystem, kUser, kAssistant };

struct Message {
  Role role = Role::kUser;
  std::vector<Part> parts;

  static Message system(std::string text) { return {Role::kSystem, {TextPart{std::move(text)}}}; }
  static Message user(std::string text) { return {Role::kUser, {TextPart{std::move(text)}}}; }
  static Message assistant(std::string text) { return {Role::kAssistant, {TextPart{std::move(text)}}}; }
};

// The text parts of `m` joined with nothing between them.
std::string joined_text(const Message& m);

// The text of `m` when it has exactly one text part, else null.
const std::string* sole_text(const Message& m);
std::string* sole_text(Message& m);

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_MESSAGE_H_
