/*
 * Repairs and completes the arguments of desktop actions, decides how a wait runs, and reshapes
 * host output, tool descriptions and policy replies. The argument repairs take the JSON by value
 * and return the changed object, while the two steering functions edit the caller's description
 * and schema in place. Token handling rests on one textual shape, which is_valid_element_token
 * checks and the guidance and error texts spell out, so a change of shape touches them all.
 * Between calls only the compiled expressions persist.
 */
#include "src/agent/tools/mcp/computer_http/args.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/base/utf8.h"
#include "lib/json/ordered.h"
#include "lib/runtime/deadline.h"
#include "src/agent/tools/mcp/computer_http/targeting.h"
#include "src/agent/tools/mcp/json_rpc.h"

namespace tolvo::agent::tools::mcp::computer_http::args {

using json::OrderedJson;

namespace {

constexpr std::string_view kInvalidToken =
    "element_token has invalid format ({}). Prefer element_token copied verbatim from the last get_window_state "
    "elements list (shape sXXXXXXXX:N, e.g. s0000000b:1). Alternative: element_index + snapshot_id + window_id. Do not "
    "invent tokens.";

// Must contain kScrollMarker, since steer_scroll_schema searches for that marker to avoid
// appending the text twice. The defaults quoted here, page and 5, are the ones
// apply_scroll_defaults fills in.
constexpr std::string_view kScrollGuidance =
    "\n\nTolvo scroll: prefer `by: \"page\"` for navigation (~1 viewport per unit); use `by: \"line\"` only for fine "
    "nudges. `amount` is 1\u201350 (Tolvo defaults omitted `by`\u2192page and omitted `amount`\u21925). Target nested "
    "scrollers with `element_token` or window-local `x,y`. For jump-to-edge use press_key home/end/pagedown.";
constexpr std::string_view kScrollByDescription =
    "Scroll granularity. Prefer \"page\" (~1 viewport per unit) for navigation; \"line\" only for fine nudges. Tolvo "
    "defaults omitted by to \"page\".";
constexpr std::string_view kScrollAmountDescription =
    "Repetitions / wheel notches (1\u201350). With by=page each unit is ~1 viewport. Tolvo defaults omitted amount to 5.";

// Must contain kAddressingMarker, which steer_element_token_schema looks for before appending.
constexpr std::string_view kAddressingGuidance =
    "\n\nTolvo addressing: prefer `element_token` copied **verbatim** from the last `get_window_state` `elements` JSON "
    "(shape `sXXXXXXXX:N`). Prefer labeled AXButton / AXRow elements. Skip unlabeled AXCell elements and elements "
    "with `offscreen: true` until they are scrolled into view (Chromium / Electron lists). When the screenshot shows a "
    "control whose label is missing from `elements` (e.g. custom-drawn cards in an Electron app), click PNG pixel x,y "
    "instead of guessing a nearby AX index. Alternative: `element_index` + matching `snapshot_id` + `window_id`. Never "
    "invent tokens. Pixel x,y must match `screenshot_width`/`screenshot_height` of the image you were shown (Tolvo may "
    "downscale Retina captures for vision and remaps clicks to native pixels); never use AX frame or get_screen_size "
    "points. Set `from_zoom: true` after a zoom.";
constexpr std::string_view kElementTokenDescription =
    "Opaque per-snapshot handle from the last get_window_state `elements` JSON (field element_token). Shape "
    "sXXXXXXXX:N. Copy verbatim only \u2014 never invent. Preferred over element_index; carries snapshot identity. When "
    "using element_index instead, also pass snapshot_id + window_id.";

// Matches a listing line by line; a quote after AXCell rules the line out, since it carries a
// label. "- [12] AXCell" matches, "- [12] AXCell "Inbox"" does not. The groups are the list dash,
// the index and the rest of the line.
const RE2& unlabeled_cell() {
  static const RE2 re(R"((?m)^(\s*-\s*)\[(\d+)\]\s*AXCell([^"\n]*)$)");
  return re;
}

// The pointer refers into `object`; treat it as invalid once a key is added or removed.
OrderedJson* member(OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_blank_or_null(const OrderedJson* v) {
  return v == nullptr || v->is_null() || (v->is_string() && utf8::trim(v->get_ref<const std::string&>()).empty());
}

// An optional sign, then digits, as int64.
std::optional<int64_t> whole_number(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so one plus is removed by hand; the next check
  // rejects "++5".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the parse to reach the end rejects "12a"; a number beyond int64 fails through `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first non-negative reading of a malformed token as an element index.
std::optional<int64_t> token_as_index(std::string_view token) {
  std::optional<int64_t> readings[3];
  readings[0] = whole_number(token);
  // The length check keeps the substr count from wrapping when the token is a single character.
  if (token.size() >= 2 && token.starts_with('[') && token.ends_with(']')) {
    readings[1] = whole_number(utf8::trim(token.substr(1, token.size() - 2)));
  }
  if (token.size() >= 14 && (token.starts_with("element_index:") || token.starts_with("element_index="))) {
    // Both prefixes are 14 characters long, so "element_index: 12" leaves " 12", which is trimmed
    // and read as 12.
    readings[2] = whole_number(utf8::trim(token.substr(14)));
  }
  for (const std::optional<int64_t>& r : readings) {
    if (r && *r >= 0) return r;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_element_token(std::string_view token) {
  // Upper-case digits fail here although snapshot_id_num accepts them: "s0000000B:1" is not a
  // valid token, while the id "s0000000B" reads as 11.
  static const RE2 kToken(R"(^s[0-9a-f]{8}:\d+$)");
  return RE2::FullMatch(utf8::trim(token), kToken);
}

// Returns a view into the caller's text, so that text must outlive it. "s0000000b:1" gives
// "s0000000b".
std::string_view token_snapshot_id(std::string_view token) { return token.substr(0, token.find(':')); }

std::optional<uint32_t> snapshot_id_num(std::string_view snapshot_id) {
  if (!snapshot_id.starts_with('s')) return std::nullopt;
  std::string_view hex = snapshot_id.substr(1);
  if (hex.starts_with('+')) hex.remove_prefix(1);
  if (hex.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
    // Checked after each digit, so the 64-bit value can never wrap however long the text is; extra
    // leading zeros do no harm.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

Result<OrderedJson> sanitize_element_token_args(OrderedJson args) {
  OrderedJson* token = member(args, "element_token");
  if (token == nullptr) return args;
  if (!token->is_string() || utf8::trim(token->get_ref<const std::string&>()).empty()) {
    json::swap_remove(args, "element_token");
    return args;
  }
  // A copy, because `trimmed` views it and both are needed after the argument itself is
  // overwritten or removed.
  const std::string raw = token->get<std::string>();
  const std::string_view trimmed = utf8::trim(raw);
  if (is_valid_element_token(trimmed)) {
    if (trimmed.size() != raw.size()) *token = std::string(trimmed);
    return args;
  }
  // An explicit integer index beats anything guessed from the malformed token, so this check comes
  // before token_as_index.
  if (const OrderedJson* index = member(args, "element_index"); index != nullptr && targeting::json_i64(*index)) {
    json::swap_remove(args, "element_token");
    return args;
  }
  if (std::optional<int64_t> index = token_as_index(trimmed)) {
    json::swap_remove(args, "element_token");
    // Replaces an element_index that was present but not an integer: a token of "[12]" beside a
    // null index ends up as element_index 12.
    args["element_index"] = *index;
    return args;
  }
  return fail(fmt::format(fmt::runtime(kInvalidToken), debug_quoted(raw)));
}

OrderedJson apply_scroll_defaults(OrderedJson args) {
  if (!args.is_object()) return args;
  if (is_blank_or_null(member(args, "by"))) args["by"] = "page";
  // Only a missing or null amount is filled in; 0 or a blank string stays as given, whereas a
  // blank `by` is replaced.
  if (const OrderedJson* amount = member(args, "amount"); amount == nullptr || amount->is_null()) args["amount"] = 5;
  return args;
}

bool wants_stability_wait(const OrderedJson& args) {
  if (args.is_object()) {
    if (const auto until = args.find("until"); until != args.end() && until->is_string()) {
      const std::string mode = utf8::ascii_lower(utf8::trim(until->get_ref<const std::string&>()));
      if (mode == "duration") return false;
      if (mode == "stable") return true;
    }
  }
  // Reached when `until` is missing, not a string or some other word, so an unknown mode does not
  // fail but falls back to the target test.
  return targeting::effect_target_key(args).has_value();
}

boost::asio::awaitable<std::pair<std::string, bool>> run_duration_wait(runtime::Clock& clock, double seconds,
                                                                       std::string note) {
  // The coroutine keeps only a reference to the clock, which must therefore outlive the sleep;
  // `note` is held by value and needs no such care.
  co_await clock.sleep_for(runtime::saturating_duration(std::chrono::duration<double>(seconds)));
  OrderedJson record = OrderedJson::object();
  record["success"] = true;
  record["waited_seconds"] = std::isfinite(seconds) ? OrderedJson(seconds) : OrderedJson();
  record["mode"] = "duration";
  record["note"] = std::move(note);
  co_return std::pair{json::dump(record), false};
}

std::string ensure_json_object_text(std::string output) {
  const std::string_view trimmed = utf8::trim(output);
  // `trimmed` views `output`, so both tests must come before the move below. An accepted object is
  // returned with its surrounding whitespace intact.
  if (json_rpc::parse_object(trimmed)) return output;
  if (trimmed.empty()) return R"({"success":true})";
  OrderedJson wrapped = OrderedJson::object();
  wrapped["text"] = std::move(output);
  return json::dump(wrapped);
}

std::string scrub_unlabeled_axcell_markdown(std::string_view output) {
  std::string out(output);
  // The replacement leaves out the second group, so the cell's index disappears from the text and
  // cannot be picked as a target.
  RE2::GlobalReplace(&out, unlabeled_cell(),
                     "\\1AXCell (non-clickable container \u2014 use nested AXButton/AXRow token)\\3");
  return out;
}

void steer_scroll_schema(std::string& description, OrderedJson& schema) {
  // The marker test makes repeated calls harmless. The guidance is added even when the schema has
  // no properties, and the descriptions below are set only on properties that already exist.
  if (description.find(kScrollMarker) == std::string::npos) description += kScrollGuidance;
  OrderedJson* properties = member(schema, "properties");
  if (properties == nullptr || !properties->is_object()) return;
  if (OrderedJson* by = member(*properties, "by"); by != nullptr && by->is_object()) {
    (*by)["description"] = kScrollByDescription;
  }
  if (OrderedJson* amount = member(*properties, "amount"); amount != nullptr && amount->is_object()) {
    (*amount)["description"] = kScrollAmountDescription;
  }
}

void steer_element_token_schema(std::string& description, OrderedJson& schema) {
  OrderedJson* properties = member(schema, "properties");
  if (properties == nullptr || !properties->is_object()) return;
  OrderedJson* token = member(*properties, "element_token");
  // Without an element_token property neither the description nor the schema is touched, so this
  // can be run over tools that take no token.
  if (token == nullptr) return;
  if (description.find(kAddressingMarker) == std::string::npos) description += kAddressingGuidance;
  if (token->is_object()) (*token)["description"] = kElementTokenDescription;
}

std::optional<std::string> policy_check_refusal(const OrderedJson& result) {
  if (!result.is_object()) return std::nullopt;
  const auto allowed = result.find("allowed");
  if (allowed == result.end() || !allowed->is_boolean() || allowed->get<bool>()) return std::nullopt;
  // An empty message is still returned as a refusal, so callers must test the optional and not the
  // text.
  if (const auto message = result.find("message"); message != result.end() && message->is_string()) {
    return message->get<std::string>();
  }
  return std::string(kDefaultPolicyRefusal);
}

// Accepts null so that a failed lookup can be passed straight in. Integers are converted too, and
// lose precision beyond 2^53.
std::optional<double> json_f64(const OrderedJson* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace tolvo::agent::tools::mcp::computer_http::args
