/*
 * Answers two yes-or-no questions about an action name from fixed tables, and renders an input
 * schema as a one-line argument list. Both name tests go through one trimmed linear lookup. The
 * signature is built in passes: collect the required names, gather the visible properties, sort
 * them, then print up to the cap. No state is kept between calls.
 */
#include "src/agent/tools/mcp/computer_actions.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"

namespace tolvo::agent::tools::mcp::computer_actions {

namespace {

// The count must equal the number of names. A larger one would leave empty views at the end, and
// the empty name would then match.
constexpr std::array<std::string_view, 15> kMutating = {
    "click",     "double_click", "right_click", "drag",          "scroll",       "type_text",       "press_key", "hotkey",
    "set_value", "invoke_menu",  "browser_click", "browser_type", "browser_navigate", "browser_pointer", "browser_dialog"};

constexpr std::array<std::string_view, 7> kAutoSession = {"browser_type",     "browser_click",     "browser_dialog",
                                                           "browser_pointer",  "browser_navigate", "get_browser_state",
                                                           "set_agent_cursor_enabled"};

// Arguments the driver fills itself or that only the harness sets.
constexpr std::array<std::string_view, 7> kHiddenKeys = {"session",        "capture_mode",
                                                          "debug_image_out", "screenshot_out_file",
                                                          "additional_arguments", "user_has_confirmed_enabling",
                                                          "creates_new_application_instance"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  // Only the name asked for is trimmed, so table entries must carry no outer spaces. No prefix is
  // removed: " scroll " matches, "computer_click" does not.
  return std::ranges::find(set, utf8::trim(name)) != set.end();
}

// "=a|b" for an `enum` of 2 to 5 strings.
std::string enum_suffix(const json::OrderedJson& property) {
  if (!property.is_object()) return {};
  const auto values = property.find("enum");
  if (values == property.end() || !values->is_array() || values->size() < 2 || values->size() > 5) return {};
  std::vector<std::string> parts;
  for (const json::OrderedJson& v : *values) {
    // One non-string value drops the whole suffix, so a partial list is not shown as complete:
    // ["x", 1] gives nothing, not "=x".
    if (!v.is_string()) return {};
    parts.push_back(v.get<std::string>());
  }
  return fmt::format("={}", fmt::join(parts, "|"));
}

}  // namespace

bool is_mutating_action(std::string_view name) { return in(kMutating, name); }

bool needs_auto_session(std::string_view name) { return in(kAutoSession, name); }

std::optional<std::string> arg_signature(const json::OrderedJson& schema) {
  if (!schema.is_object()) return std::nullopt;
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return std::nullopt;
  std::set<std::string, std::less<>> required;
  // A missing or non-array `required` leaves the set empty, which makes every key optional. A
  // required name that is not a property has no effect, since the keys come from `properties`.
  if (const auto r = schema.find("required"); r != schema.end() && r->is_array()) {
    for (const json::OrderedJson& name : *r) {
      if (name.is_string()) required.insert(name.get<std::string>());
    }
  }
  struct Key {
    bool optional;
    std::string name;
    // Points into `schema`, which outlives this call's use of it.
    const json::OrderedJson* property;
  };
  std::vector<Key> keys;
  for (auto it = properties->begin(); it != properties->end(); ++it) {
    if (std::ranges::find(kHiddenKeys, it.key()) != kHiddenKeys.end()) continue;
    keys.push_back({!required.contains(it.key()), it.key(), &it.value()});
  }
  // false sorts before true, so required keys lead, and names order each group.
  std::ranges::stable_sort(keys, [](const Key& a, const Key& b) {
    return std::tie(a.optional, a.name) < std::tie(b.optional, b.name);
  });
  std::vector<std::string> items;
  // The cap applies after sorting, so optional keys are cut before required ones: 15 keys print as
  // 14 and an ellipsis.
  for (size_t i = 0; i < keys.size() && i < kMaxSignatureKeys; ++i) {
    items.push_back(keys[i].name + (keys[i].optional ? "?" : "") + enum_suffix(*keys[i].property));
  }
  if (keys.size() > kMaxSignatureKeys) items.emplace_back("\u2026");
  return fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace tolvo::agent::tools::mcp::computer_actions
