// Element targeting over the snapshot cache: the last get_window_state of
// each window makes element addressing safe and complete before an action
// is sent. It fills in what the model left out (the snapshot id behind a
// token, the token behind a bare index), refuses a bare index the host
// would not take and clicks on elements known not to be clickable, and
// moves a click from an unlabeled table cell to the labeled control inside
// it. Also the capture key of the screenshot-unchanged check and the
// adding of one field to a tool result.
//
// Called by the action pipeline. Every function takes the store's lock once,
// for in-memory work only. Thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_SNAPSHOT_CACHE_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_SNAPSHOT_CACHE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "src/agent/tools/mcp/computer_http/snapshot.h"
#include "src/agent/tools/mcp/computer_http/vision.h"

namespace tolvo::agent::tools::mcp::computer_http::targeting {

// The key under which an action's first image is remembered: "zoom:{window}:
// {x1},{y1},{x2},{y2}", "desktop", "window:{pid}:{window}"; none otherwise.
std::optional<std::string> capture_hash_key(std::string_view action, const json::OrderedJson& args);

// The tool result text with `key` set: inside its "response" when it has
// "parts" or "response", else in the object; a text that is not a JSON
// object gets "\n\n{key}: {value}" behind it.
std::string insert_tool_field(std::string_view text, std::string_view key, const json::OrderedJson& value);

// Records the snapshot of a get_window_state structuredContent (one with a
// non-empty snapshot_id, an integer pid and a window key); a smaller
// sequence number than a cached one clears the cache first (the host
// restarted), and beyond kMaxWindows the lowest-numbered window goes.
void store_snapshot_cache(SnapshotStore& cache, const json::OrderedJson* structured);

// The addressed element and its window's snapshot, both inside the map: the
// caller holds the lock while it reads them.
struct TargetHit {
  const SnapshotCache* snapshot;
  const CachedElement* element;
};
std::optional<TargetHit> resolve_target_element(const SnapshotMap& map, const json::OrderedJson& args);

// The refusal of a bare element_index without snapshot_id, x and y or a
// valid element_token; none otherwise.
std::optional<std::string> reject_bare_element_index_if_needed(const json::OrderedJson& args, int64_t index,
                                                               bool has_snapshot_id, bool has_xy);

// A token gains its snapshot_id; a cached index gains its token (and the
// snapshot id); a bare index that cannot be completed is refused.
Result<json::OrderedJson> enrich_element_addressing(SnapshotStore& cache, json::OrderedJson args);

// The refusal of a click or drag on an element off screen or with a
// collapsed frame, or at pixels outside the image the model saw.
std::optional<std::string> enforce_click_safety(SnapshotStore& cache, const vision::CaptureSizes& captures,
                                                std::string_view action, const json::OrderedJson& args);

// A click on an unlabeled AXCell moved to its labeled button or row, with
// the note that says so.
std::pair<json::OrderedJson, std::optional<std::string>> remap_unlabeled_cell_click(SnapshotStore& cache,
                                                                                    json::OrderedJson args);

// The labeled, clickable child of `cell` that overlaps it most (a button
// first), else its parent row or button; none otherwise.
const CachedElement* preferred_click_target(const std::vector<CachedElement>& elements, const CachedElement& cell);

}  // namespace tolvo::agent::tools::mcp::computer_http::targeting

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_SNAPSHOT_CACHE_H_
