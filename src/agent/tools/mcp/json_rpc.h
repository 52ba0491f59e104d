// JSON-RPC 2.0 framing shared by every transport of the MCP client: the
// request, notification and reply envelopes, the reading of an answer, JSON
// text parsed without quoting it in errors, and HTTP status texts. Pure
// functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_JSON_RPC_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_JSON_RPC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp::json_rpc {

// {"jsonrpc": "2.0", "id", "method", "params"}, in that order.
json::OrderedJson request(std::string method, json::OrderedJson params, std::int64_t id = 1);

// {"jsonrpc": "2.0", "method", "params"}: a message that gets no answer.
json::OrderedJson notification(std::string method, json::OrderedJson params);

// {"jsonrpc": "2.0", "id", "result"}, the answer to a peer's request.
json::OrderedJson result_reply(const json::OrderedJson& id, json::OrderedJson result);

// {"jsonrpc": "2.0", "id", "error": {"code", "message"}}.
json::OrderedJson error_reply(const json::OrderedJson& id, int code, std::string message);

// The string member `key` of an object; null otherwise.
const std::string* string_member(const json::OrderedJson& value, std::string_view key);

// An answer's `result` (any value, null included). An `error` key (any
// value) gives its string `message` as sent, else "MCP error"; a non-object
// or one with neither key gives `missing`. The result is moved out of `message`.
Result<json::OrderedJson> answer(json::OrderedJson message, std::string_view missing);

// One JSON value, member order kept. The error names the fault and its byte
// offset, never the text; text nested past json::kMaxDepth is refused.
Result<json::OrderedJson> parse(std::string_view text);

// One message of a peer's stream (a stdio line, an SSE event); discarded
// when it is not JSON. An answer
// (no "method") nested past json::kMaxDepth becomes an error answer to its
// id naming the limit, its deep values left out, so that the request waiting
// on it fails at once; any other message that deep is discarded.
json::OrderedJson read_message(std::string_view text);

// The JSON object `text` holds, member order kept; none for anything else.
// A text that does not open with `{` after JSON white space is not parsed.
std::optional<json::OrderedJson> parse_object(std::string_view text);

// "404 Not Found": the code, a blank and its reason phrase
// ("<unknown status code>" for a code without one).
std::string status_text(int status);

}  // namespace tolvo::agent::tools::mcp::json_rpc

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_JSON_RPC_H_
