// The system-browser side of desktop replies: a compact digest of a bound
// browser tab's structuredContent (tabs, references, outline) appended to
// the text the model reads, and the recovery paragraph for failed typed
// browser actions.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_BROWSER_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_BROWSER_H_

#include <optional>
#include <string>
#include <string_view>

#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp::computer_http::browser {

inline constexpr size_t kMaxTabs = 24;
inline constexpr size_t kMaxRefs = 40;
inline constexpr size_t kMaxOutlineChars = 1200;

extern const std::string_view kRecoveryHint;

// "--- browser (...) ---" and the pretty-printed digest; none unless the
// content has target_id, tabs, refs, snapshot or binding_quality.
std::optional<std::string> format_structured_browser_appendix(const json::OrderedJson* structured);

// browser_type, browser_click, browser_dialog, browser_pointer,
// browser_navigate, get_browser_state (exact).
bool is_typed_browser_tool(std::string_view name);

// kRecoveryHint for a typed browser tool whose text mentions a binding,
// stale reference, devtools or one of the browser_* error codes.
std::optional<std::string_view> browser_recovery_hint(std::string_view name, std::string_view text);

}  // namespace tolvo::agent::tools::mcp::computer_http::browser

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_BROWSER_H_
