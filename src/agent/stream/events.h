// The events that the run task publishes itself: agent_start,
// agent_tool_call ("running", "completed", "denied"), agent_turn_retried and
// agent_end, each as {"type": kind, "data": {session_id, message_id, ...}}
// with the keys in their fixed order, and the cut of tool texts in them.
//
// Pure builders; thread-safe.
#ifndef TOLVO_SRC_AGENT_STREAM_EVENTS_H_
#define TOLVO_SRC_AGENT_STREAM_EVENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/strict.h"

namespace tolvo::agent::stream {

inline constexpr size_t kPublishedTextLimit = 8192;

// A text of at most 8192 bytes unchanged; a longer one cut at a character
// boundary and marked with the number of bytes removed.
std::string cut_published_text(std::string_view text);

// The data object's first two keys.
json::OrderedJson event_data(std::string_view session_id, std::string_view message_id);

// {"type": kind, "data": data}.
json::OrderedJson event_object(std::string_view kind, json::OrderedJson data);

// The keys that follow the first two, in order, appended to `data`.
void add_start(json::OrderedJson& data, std::string_view in_reply_to);
void add_tool_running(json::OrderedJson& data, std::string_view id, std::string_view name,
                      std::string_view arguments);
// `status` "completed" or "denied"; `content` is cut here.
void add_tool_finished(json::OrderedJson& data, std::string_view id, std::string_view name,
                       std::string_view arguments, std::string_view content, std::string_view status,
                       uint64_t duration_ms);
void add_turn_retried(json::OrderedJson& data, std::string_view content);
// `content` none: a null placeholder that the publisher fills with a lent text.
void add_end_success(json::OrderedJson& data, std::optional<std::string> content, uint64_t input_tokens,
                     uint64_t output_tokens);
void add_end_failure(json::OrderedJson& data, std::string_view error);

}  // namespace tolvo::agent::stream

#endif  // TOLVO_SRC_AGENT_STREAM_EVENTS_H_
