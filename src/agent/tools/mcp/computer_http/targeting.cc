/*
 * Turns loosely typed JSON from desktop tools into window keys, labels and hashes that can be
 * compared. Most lookups go through member(), which gives null for a missing member and for a
 * value that is no object, so callers need one check for both. fingerprint_from_structured() feeds
 * the elements in array order, then title and focus, into one hash, and diff_summary() puts the
 * difference between two such results into words. The order of the feeds is part of the hash:
 * fingerprints compare meaningfully only when both were made by the same sequence. No state is
 * kept between calls.
 */
#include "src/agent/tools/mcp/computer_http/targeting.h"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"
#include "lib/crypto/siphash.h"

namespace tolvo::agent::tools::mcp::computer_http::targeting {

using json::OrderedJson;

namespace {

// The byte 0xFF does not occur in valid UTF-8, so it marks where a text ends: "ab" then "c" hashes
// differently from "a" then "bc". An empty text still feeds that one byte and keeps its place in
// the sequence.
void feed_text(crypto::SipHasher13& h, std::string_view text) {
  h.write(text);
  h.write(std::string_view("\xFF", 1));
}

void feed_i64(crypto::SipHasher13& h, int64_t value) {
  char bytes[8];
  // Shifting an unsigned copy brings in zeros for negative values too, and taking the low byte
  // first gives the same bytes on every machine: 258 is fed as 2, 1 and six zeros.
  auto u = static_cast<uint64_t>(value);
  for (char& b : bytes) {
    b = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  h.write(std::string_view(bytes, sizeof bytes));
}

// The member `key` when the value is an object holding it.
const OrderedJson* member(const OrderedJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  // The pointer leads into `value` itself, so it must not be used after that value is changed or
  // gone.
  return it == value.end() ? nullptr : &*it;
}

// The untrimmed string member `key`, "" otherwise.
std::string string_or_empty(const OrderedJson& value, std::string_view key) {
  const OrderedJson* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// A frame number as the hash takes it: integers as they are (through a
// float), fractions rounded half away from zero, saturating.
int64_t frame_number(const OrderedJson& n) {
  // 2.5 becomes 3 and -2.5 becomes -3, so a shift of a position that does not change the rounded
  // number leaves the hash alone.
  if (n.is_number_float()) return saturating_i64(std::round(n.get<double>()));
  // Unsigned is asked first because the library counts such numbers as integers too, and reading
  // one above the int64 range as signed would wrap. Through a double, integers beyond 2^53 lose
  // their lowest bits.
  if (n.is_number_unsigned()) return saturating_i64(static_cast<double>(n.get<uint64_t>()));
  return saturating_i64(static_cast<double>(n.get<int64_t>()));
}

std::string focus_of(const OrderedJson& structured) {
  const OrderedJson* chosen = member(structured, "focused_element");
  // The second name is tried only when the first is absent; a "focused_element" of null still
  // counts as present and leads to an empty focus.
  if (chosen == nullptr) chosen = member(structured, "focus");
  if (chosen == nullptr) return {};
  const std::string role = string_or_empty(*chosen, "role");
  const std::string label = element_label(*chosen);
  if (label.empty()) return role;
  return role + " " + debug_quote(label);
}

std::string title_of(const OrderedJson& structured) {
  const OrderedJson* chosen = member(structured, "title");
  if (chosen == nullptr) chosen = member(structured, "window_title");
  // A "title" that is present but not a string gives an empty title, without a look at
  // "window_title".
  if (chosen == nullptr || !chosen->is_string()) return {};
  return std::string(utf8::trim(chosen->get_ref<const std::string&>()));
}

}  // namespace

std::optional<int64_t> json_i64(const OrderedJson& value) {
  // This test must come before the signed one, which also accepts unsigned numbers and would turn
  // a value above the int64 maximum negative.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

int64_t saturating_i64(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // Only values inside the int64 range get here, so the cast is defined; it cuts off the fraction,
  // -2.7 giving -2.
  return static_cast<int64_t>(value);
}

std::string debug_quote(std::string_view text) { return debug_quoted(text); }

std::optional<std::string> window_key(const OrderedJson* value) {
  if (value == nullptr) return std::nullopt;
  // An integer's JSON text is its decimal digits.
  if (value->is_number_unsigned()) return std::to_string(value->get<uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<int64_t>());
  if (value->is_number()) return json::dump(*value);
  if (!value->is_string()) return std::nullopt;
  std::string_view t = utf8::trim(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string element_label(const OrderedJson& element) {
  if (!element.is_object()) return {};
  // Presence decides, not content: a blank "label" beside the name "OK" gives "", not "OK".
  for (std::string_view key : {"label", "name", "title"}) {
    const OrderedJson* m = member(element, key);
    if (m == nullptr) continue;
    if (!m->is_string()) return {};
    return std::string(utf8::trim(m->get_ref<const std::string&>()));
  }
  return {};
}

std::optional<EffectTargetKey> effect_target_key(const OrderedJson& args) {
  const OrderedJson* pid = member(args, "pid");
  if (pid == nullptr) return std::nullopt;
  std::optional<int64_t> p = json_i64(*pid);
  if (!p) return std::nullopt;
  // window_key() takes the null that member() gives for a missing window_id, so that case needs no
  // check of its own.
  std::optional<std::string> key = window_key(member(args, "window_id"));
  if (!key) return std::nullopt;
  return EffectTargetKey{*p, std::move(*key)};
}

std::optional<size_t> first_image_index(const OrderedJson& content) {
  if (!content.is_array()) return std::nullopt;
  for (size_t i = 0; i < content.size(); ++i) {
    const OrderedJson& item = content[i];
    if (!item.is_object()) continue;
    const OrderedJson* type = member(item, "type");
    const bool typed_image = type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "image";
    const bool typed_text = type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "text";
    // An item of type "image" matches even without data, whereas an item with another type or none
    // needs both data and mimeType.
    if (typed_image || (item.contains("data") && item.contains("mimeType") && !typed_text)) return i;
  }
  return std::nullopt;
}

std::optional<uint64_t> first_image_hash(const OrderedJson* content) {
  if (content == nullptr) return std::nullopt;
  std::optional<size_t> at = first_image_index(*content);
  if (!at) return std::nullopt;
  // Only the first image counts: when its data is missing or no string, the result is none and
  // later images are not tried.
  const OrderedJson* data = member((*content)[*at], "data");
  if (data == nullptr || !data->is_string()) return std::nullopt;
  crypto::SipHasher13 h(0, 0);
  feed_text(h, data->get_ref<const std::string&>());
  return h.finish();
}

std::optional<WindowFingerprint> fingerprint_from_structured(const OrderedJson* structured) {
  if (structured == nullptr) return std::nullopt;
  const OrderedJson* elements = member(*structured, "elements");
  if (elements == nullptr || !elements->is_array()) return std::nullopt;
  crypto::SipHasher13 h(0, 0);
  for (const OrderedJson& item : *elements) {
    // An item that is no object feeds three empty texts, so it still leaves a mark in the hash, as
    // it does in the count.
    feed_text(h, string_or_empty(item, "role"));
    feed_text(h, element_label(item));
    feed_text(h, string_or_empty(item, "value"));
    const OrderedJson* frame = member(item, "frame");
    if (frame == nullptr || !frame->is_object()) continue;
    // The fixed key order makes the hash independent of how the reply orders a frame's members.
    // Both spellings of width and height are tried, and members that are not numbers are passed
    // over.
    for (std::string_view key : {"x", "y", "w", "width", "h", "height"}) {
      const OrderedJson* n = member(*frame, key);
      if (n != nullptr && n->is_number()) feed_i64(h, frame_number(*n));
    }
  }
  WindowFingerprint f;
  f.title = title_of(*structured);
  f.focus = focus_of(*structured);
  // Title and focus go in as well, so a move of the focus alone changes the hash though every
  // element stayed the same.
  feed_text(h, f.title);
  feed_text(h, f.focus);
  f.hash = h.finish();
  f.element_count = elements->size();
  return f;
}

std::string WindowFingerprint::diff_summary(const WindowFingerprint& earlier, const WindowFingerprint& later) {
  std::vector<std::string> parts;
  // A title that became empty is not reported, as there is no new text to show; the same holds for
  // the focus below.
  if (earlier.title != later.title && !later.title.empty()) {
    parts.push_back("window title -> " + debug_quote(later.title));
  }
  if (earlier.element_count != later.element_count) {
    // The counts are unsigned, so the smaller is always subtracted from the larger: 5 then 3 gives
    // "2 elements removed", where 3 - 5 would wrap to a huge number.
    parts.push_back(later.element_count > earlier.element_count
                        ? fmt::format("{} elements added", later.element_count - earlier.element_count)
                        : fmt::format("{} elements removed", earlier.element_count - later.element_count));
  }
  if (earlier.focus != later.focus && !later.focus.empty()) parts.push_back("focus -> " + later.focus);
  if (parts.empty()) return "element labels/values/positions changed";
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace tolvo::agent::tools::mcp::computer_http::targeting
