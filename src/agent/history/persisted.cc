/*
 * Converts tool_call and tool_result rows between JSON text and structs. read_record settles
 * whether the content is an object or an array; the readers then fetch fields by key or by
 * position and pass on the first error they meet. The writers produce only the object form, so
 * arrays are accepted but not written. parse_persisted_tool_result builds on read_tool_result and
 * drops both the status and the reason for a failure.
 */
#include "src/agent/history/persisted.h"

#include <fmt/format.h>

#include "lib/json/strict.h"

namespace tolvo::agent::history {
namespace {

using Json = nlohmann::json;

// The string at `index` of an array record; `fallback` when the array is
// shorter and a fallback is given.
Result<std::string> positional_string(const Json& record, size_t index, std::string_view key,
                                      const std::optional<std::string_view>& fallback) {
  // This check must come first, because indexing a const JSON array past its end is undefined.
  if (index >= record.size()) {
    if (fallback) return std::string(*fallback);
    return fail(fmt::format("missing field `{}`", key));
  }
  // The fallback covers only a missing element. One of another type fails even where a fallback
  // exists, so ["c1", null] is an error for the status, not an empty status.
  if (!record[index].is_string()) return fail(fmt::format("invalid type: expected a string for field `{}`", key));
  return record[index].get<std::string>();
}

// A stored row holds a model's arguments one level down.
constexpr size_t kRowDepth = json::kMaxDepth + 1;

// A record as an object checked for repeated keys, or as an array; anything else fails.
Result<Json> read_record(std::string_view content) {
  auto value = json::parse(content, kRowDepth);
  if (!value) return value;
  if (value->is_array()) return value;
  // An object is parsed a second time, now with the check for repeated keys; the first pass only
  // showed its shape. Both passes need the same depth, or deeply nested arguments would get
  // through one and fail the other.
  return json::parse_record(content, kRowDepth);
}

}  // namespace

Result<PersistedToolCall> read_tool_call(std::string_view content) {
  auto record = read_record(content);
  if (!record) return std::unexpected(std::move(record.error()));
  PersistedToolCall call;
  if (record->is_array()) {
    auto id = positional_string(*record, 0, "tool_call_id", std::nullopt);
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = positional_string(*record, 1, "tool_name", std::nullopt);
    if (!name) return std::unexpected(std::move(name.error()));
    call.tool_call_id = std::move(*id);
    call.tool_name = std::move(*name);
    // The arguments may be any JSON value and are taken without a type check. ["c1", "ls"] leaves
    // them null, and elements after the third are ignored.
    if (record->size() > 2) call.arguments = std::move((*record)[2]);
    return call;
  }
  auto id = json::required_string(*record, "tool_call_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = json::required_string(*record, "tool_name");
  if (!name) return std::unexpected(std::move(name.error()));
  call.tool_call_id = std::move(*id);
  call.tool_name = std::move(*name);
  if (const auto it = record->find("arguments"); it != record->end()) call.arguments = std::move(*it);
  return call;
}

Result<PersistedToolResult> read_tool_result(std::string_view content) {
  auto record = read_record(content);
  if (!record) return std::unexpected(std::move(record.error()));
  PersistedToolResult result;
  const bool array = record->is_array();
  auto id = array ? positional_string(*record, 0, "tool_call_id", std::nullopt)
                  : json::required_string(*record, "tool_call_id");
  if (!id) return std::unexpected(std::move(id.error()));
  // Status and output are optional, but positions cannot be skipped: ["c1"] leaves both empty,
  // while an array that gives an output must also give a status.
  auto status = array ? positional_string(*record, 1, "status", "") : json::string_or(*record, "status", "");
  if (!status) return std::unexpected(std::move(status.error()));
  auto output = array ? positional_string(*record, 2, "output", "") : json::string_or(*record, "output", "");
  if (!output) return std::unexpected(std::move(output.error()));
  result.tool_call_id = std::move(*id);
  result.status = std::move(*status);
  result.output = std::move(*output);
  return result;
}

std::string write_tool_call(const PersistedToolCall& call) {
  // The ordered type keeps keys as inserted, so the order of these assignments is the order in the
  // stored text.
  json::OrderedJson out;
  out["tool_call_id"] = call.tool_call_id;
  out["tool_name"] = call.tool_name;
  // Null arguments are written as an explicit null, which read_tool_call turns back into null.
  out["arguments"] = call.arguments;
  return json::dump(out);
}

std::string write_tool_result(const PersistedToolResult& result) {
  json::OrderedJson out;
  out["tool_call_id"] = result.tool_call_id;
  out["status"] = result.status;
  out["output"] = result.output;
  return json::dump(out);
}

std::optional<std::pair<std::string, std::string>> parse_persisted_tool_result(std::string_view content) {
  auto result = read_tool_result(content);
  // None means only that reading failed; a row without an output still gives a pair, with an empty
  // second string.
  if (!result) return std::nullopt;
  return std::pair{std::move(result->tool_call_id), std::move(result->output)};
}

}  // namespace tolvo::agent::history
