// The desktop action arguments: element tokens and snapshot ids of the host
// (a token is the snapshot id, "s" and eight lower-case hexadecimal digits,
// a colon and an element index, e.g. "s0000000b:1"), the repairs of the
// model's arguments before an action is sent, the steering texts added to
// the host's tool listing, the harness-local fixed-sleep wait, the tidying
// of host output and the reading of the host's policy reply.
//
// Called by the action pipeline (repairs, wait, output), the listing
// (steering) and the `computer` tool (policy_check_refusal). Pure functions
// except run_duration_wait, which sleeps on the given clock; thread-safe
// (the expressions are compiled once).
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_ARGS_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_ARGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "lib/runtime/clock.h"

namespace tolvo::agent::tools::mcp::computer_http::args {

inline constexpr std::string_view kScrollMarker = "Tolvo scroll:";
inline constexpr std::string_view kAddressingMarker = "Tolvo addressing:";
inline constexpr std::string_view kDefaultPolicyRefusal = "Tolvo blocked this action.";

// True when the trimmed text matches ^s[0-9a-f]{8}:\d+$.
bool is_valid_element_token(std::string_view token);

// The text before a token's first colon (the whole text without one).
std::string_view token_snapshot_id(std::string_view token);

// The number an id "s{hex}" spells (either case, one leading "+"), when it
// fits 32 bits; none for anything else.
std::optional<uint32_t> snapshot_id_num(std::string_view snapshot_id);

// Repairs `element_token`: a non-string or blank one is dropped, a valid one
// trimmed; an invalid one gives way to an integer `element_index` beside it
// or is read as an index ("12", "[12]", "element_index:12"); else the
// invalid-token error.
Result<json::OrderedJson> sanitize_element_token_args(json::OrderedJson args);

// scroll's defaults: a missing, null or blank `by` becomes "page", a
// missing or null `amount` 5.
json::OrderedJson apply_scroll_defaults(json::OrderedJson args);

// Whether a `wait` polls its window: `until` "stable"/"duration" (trimmed,
// any case) decides, else whether the arguments name a pid and window.
bool wants_stability_wait(const json::OrderedJson& args);

// Sleeps `seconds` (clamped by the caller), then gives the fixed-sleep
// record {"success", "waited_seconds", "mode": "duration", "note"} with
// is_error false.
boost::asio::awaitable<std::pair<std::string, bool>> run_duration_wait(runtime::Clock& clock, double seconds,
                                                                       std::string note);

// The output when it is a JSON object; else {"text": output}, or
// {"success":true} for a blank one.
std::string ensure_json_object_text(std::string output);

// Unlabeled table cells of the elements listing shown without their index.
std::string scrub_unlabeled_axcell_markdown(std::string_view output);

// Guidance for the live `scroll` tool, appended once.
void steer_scroll_schema(std::string& description, json::OrderedJson& schema);

// Guidance for tools with an `element_token` property, appended once.
void steer_element_token_schema(std::string& description, json::OrderedJson& schema);

// The refusal a "tolvo/checkPolicy" result carries: its `message` (or
// kDefaultPolicyRefusal) when `allowed` is false; none otherwise.
std::optional<std::string> policy_check_refusal(const json::OrderedJson& result);

// A JSON number as a float; none for anything else.
std::optional<double> json_f64(const json::OrderedJson* value);

}  // namespace tolvo::agent::tools::mcp::computer_http::args

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_ARGS_H_
