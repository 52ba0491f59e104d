/*
 * Condenses a browser reply's structured content into a short text block for the model, and picks
 * recovery advice when a browser tool's text mentions a known kind of trouble. The digest starts
 * from marker keys, copies the non-null top-level fields, then adds capped lists of tabs and
 * references and a shortened outline, looking inside `snapshot` for the last two when needed. The
 * advice half checks the tool name first and only then searches the text. Both halves work from
 * constant tables and their arguments, keeping no state between calls.
 */
#include "src/agent/tools/mcp/computer_http/browser.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tolvo::agent::tools::mcp::computer_http::browser {

using json::OrderedJson;

// Starts with a blank line because the caller appends it straight to the output.
const std::string_view kRecoveryHint =
    "\n\nTolvo browser recovery: re-bind with get_browser_state (fresh target_id/tab_id), re-snapshot for new refs, "
    "and keep the same session. Prefer the Tolvo `browser` tool for in-app tabs. Existing-profile setup "
    "(browser_prepare) is not exposed to the agent: use a browser that already has remote debugging, or an isolated "
    "launch outside this path. On macOS trusted pointer input may activate the window. Use input_route "
    "\"dom_event\" only when synthetic DOM clicks are acceptable; its effect stays unverifiable.";

namespace {

constexpr std::string_view kHeader = "--- browser (use target_id + tab_id + ref with browser_* ; same session) ---";

constexpr std::array<std::string_view, 6> kTypedTools = {"browser_type",    "browser_click",    "browser_dialog",
                                                          "browser_pointer", "browser_navigate", "get_browser_state"};

// Entries must be lower case, since they are searched for in lower-cased text. They match as
// substrings, so the broad "binding" and "stale" also catch longer codes such as
// `browser_ref_stale`.
constexpr std::array<std::string_view, 16> kHintFragments = {
    "browser_route_unavailable", "browser_requires_setup",   "browser_binding_ambiguous",
    "browser_binding_stale",     "browser_wrong_target",     "browser_tab_required",
    "browser_tab_not_found",     "browser_ref_stale",        "browser_input_trust_unavailable",
    "browser_endpoint_owner_mismatch", "browser_consent",    "browser_reconnect",
    "browser_action_unavailable", "binding",                 "stale",
    "devtools"};

// Skips absent and null members, so `to` can stay empty, which callers test for. Output order
// follows `keys`, not the source.
void copy_present(const OrderedJson& from, OrderedJson& to, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto it = from.find(key);
    if (it != from.end() && !it->is_null()) to[std::string(key)] = *it;
  }
}

// The pointer borrows from `object` and must not outlive it. A member that is present but null
// gives a non-null pointer, so callers still check the type.
const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> format_structured_browser_appendix(const OrderedJson* structured) {
  if (structured == nullptr || !structured->is_object()) return std::nullopt;
  const bool browser_like = std::ranges::any_of(std::array<std::string_view, 5>{"target_id", "tabs", "refs", "snapshot",
                                                                                "binding_quality"},
                                                [&](std::string_view k) { return structured->contains(k); });
  if (!browser_like) return std::nullopt;
  OrderedJson digest = OrderedJson::object();
  copy_present(*structured, digest, {"target_id", "tab_id", "binding_quality", "session", "url", "title", "prepared_pid"});

  if (const OrderedJson* tabs = member(*structured, "tabs"); tabs != nullptr && tabs->is_array()) {
    OrderedJson compact = OrderedJson::array();
    // The cap counts positions, not kept rows, so a skipped non-object uses up a slot. `tab_count`
    // holds the full size: 30 valid tabs give 24 rows and a count of 30.
    for (size_t i = 0; i < tabs->size() && i < kMaxTabs; ++i) {
      const OrderedJson& tab = (*tabs)[i];
      if (!tab.is_object()) continue;
      OrderedJson row = OrderedJson::object();
      copy_present(tab, row, {"tab_id", "title", "url", "active"});
      if (!row.empty()) compact.push_back(std::move(row));
    }
    if (!compact.empty()) {
      digest["tabs"] = std::move(compact);
      digest["tab_count"] = tabs->size();
    }
  }

  const OrderedJson* snapshot = member(*structured, "snapshot");
  if (snapshot != nullptr && !snapshot->is_object()) snapshot = nullptr;
  const OrderedJson* refs = member(*structured, "refs");
  // A top-level array wins even when empty; the snapshot's list is used only if the top level has
  // no array.
  if ((refs == nullptr || !refs->is_array()) && snapshot != nullptr) refs = member(*snapshot, "refs");
  if (refs != nullptr && refs->is_array()) {
    OrderedJson compact = OrderedJson::array();
    for (size_t i = 0; i < refs->size() && i < kMaxRefs; ++i) {
      const OrderedJson& ref = (*refs)[i];
      if (!ref.is_object()) continue;
      OrderedJson row = OrderedJson::object();
      copy_present(ref, row, {"ref"});
      // `id` stands in only when `ref` is absent, not when it is null. Filling it before the other
      // fields keeps `ref` first: an `id` of "e5" with a role gives `ref` "e5", then the role.
      if (!ref.contains("ref")) {
        if (const OrderedJson* id = member(ref, "id"); id != nullptr && !id->is_null()) row["ref"] = *id;
      }
      copy_present(ref, row, {"role", "name", "actions", "value"});
      if (!row.empty()) compact.push_back(std::move(row));
    }
    if (!compact.empty()) {
      digest["refs"] = std::move(compact);
      digest["ref_count"] = refs->size();
    }
  }

  const OrderedJson* outline = member(*structured, "outline");
  // Any top-level `outline`, even one that is not a string, blocks this fallback.
  if (outline == nullptr && snapshot != nullptr) outline = member(*snapshot, "outline");
  if (outline != nullptr && outline->is_string()) {
    const std::string_view text = utf8::trim(outline->get_ref<const std::string&>());
    if (!text.empty()) {
      std::string preview(utf8::first_chars(text, kMaxOutlineChars));
      // A shorter byte size means text was cut. The ellipsis comes on top of the character limit.
      if (preview.size() < text.size()) preview += "\u2026";
      digest["outline_preview"] = std::move(preview);
    }
  }
  // Marker keys count even when null, so content such as {"refs":null} gets this far with nothing
  // to show.
  if (digest.empty()) return std::nullopt;
  return fmt::format("{}\n{}", kHeader, json::dump(digest, 2));
}

bool is_typed_browser_tool(std::string_view name) { return std::ranges::find(kTypedTools, name) != kTypedTools.end(); }

std::optional<std::string_view> browser_recovery_hint(std::string_view name, std::string_view text) {
  if (!is_typed_browser_tool(name)) return std::nullopt;
  const std::string lower = utf8::ascii_lower(text);
  for (std::string_view fragment : kHintFragments) {
    if (lower.find(fragment) != std::string::npos) return kRecoveryHint;
  }
  return std::nullopt;
}

}  // namespace tolvo::agent::tools::mcp::computer_http::browser
