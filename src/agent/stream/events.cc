/*
 * Builds a run's events as ordered JSON. A caller takes the two ids from event_data, lets one of
 * the add_ functions append the keys of its kind, and wraps the result with event_object. Keys
 * come out in the order of their assignment, so the order of these statements is part of the
 * published format. Only the content of a finished tool call is cut for length.
 */
#include "src/agent/stream/events.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tolvo::agent::stream {
namespace {

// Takes the kept text, then the number of bytes removed: 9000 ASCII bytes keep 8192 and report
// 808. The note comes on top of the limit.
constexpr std::string_view kTruncated = "{}\n...[truncated {} chars]";

}  // namespace

std::string cut_published_text(std::string_view text) {
  if (text.size() <= kPublishedTextLimit) return std::string(text);
  // Moves back to a character boundary, so a two-byte character that starts at byte 8191 is
  // dropped whole and `keep` is 8191.
  const size_t keep = utf8::floor_boundary(text, kPublishedTextLimit);
  return fmt::format(kTruncated, text.substr(0, keep), text.size() - keep);
}

json::OrderedJson event_data(std::string_view session_id, std::string_view message_id) {
  json::OrderedJson data = json::OrderedJson::object();
  data["session_id"] = session_id;
  data["message_id"] = message_id;
  return data;
}

json::OrderedJson event_object(std::string_view kind, json::OrderedJson data) {
  json::OrderedJson ev = json::OrderedJson::object();
  ev["type"] = kind;
  ev["data"] = std::move(data);
  return ev;
}

void add_start(json::OrderedJson& data, std::string_view in_reply_to) {
  // Without a message to reply to, the key is left out and not written as an empty string.
  if (!in_reply_to.empty()) data["in_reply_to"] = in_reply_to;
}

void add_tool_running(json::OrderedJson& data, std::string_view id, std::string_view name,
                      std::string_view arguments) {
  data["tool_call_id"] = id;
  data["tool_name"] = name;
  data["tool_arguments"] = arguments;
  data["tool_status"] = "running";
}

void add_tool_finished(json::OrderedJson& data, std::string_view id, std::string_view name,
                       std::string_view arguments, std::string_view content, std::string_view status,
                       uint64_t duration_ms) {
  data["tool_call_id"] = id;
  data["tool_name"] = name;
  data["tool_arguments"] = arguments;
  data["content"] = cut_published_text(content);
  data["tool_status"] = status;
  data["duration_ms"] = duration_ms;
}

void add_turn_retried(json::OrderedJson& data, std::string_view content) { data["content"] = content; }

void add_end_success(json::OrderedJson& data, std::optional<std::string> content, uint64_t input_tokens,
                     uint64_t output_tokens) {
  // Room for the members after the text, a child run's parent link too: the
  // text is moved in once and never copied by the object's growth.
  json::reserve_members(data, 8);
  // The null keeps the key's place ahead of "success", so a text filled in later does not change
  // the key order.
  data["content"] = content ? json::OrderedJson(std::move(*content)) : json::OrderedJson(nullptr);
  data["success"] = true;
  data["input_tokens"] = input_tokens;
  data["output_tokens"] = output_tokens;
}

void add_end_failure(json::OrderedJson& data, std::string_view error) {
  data["success"] = false;
  data["error"] = error;
}

}  // namespace tolvo::agent::stream
