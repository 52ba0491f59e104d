/*
 * Converts between the pixels of the downscaled screenshot a vision model sees and the native
 * pixels of the host's capture. A capture's size comes from its structured result or its image
 * header, passes through predicted_dims and is kept as a VisionDims in the snapshot cache or in
 * CaptureSizes. For an action, resolve_pixel_vision_dims picks the capture the coordinates refer
 * to; check_pixel_bounds and scale_model_pixels_to_native both rely on that choice. The bounds
 * check works in shown pixels, so it has to see the arguments before they are mapped. When no size
 * is known, coordinates pass through unchecked and unmapped.
 */
#include "src/agent/tools/mcp/computer_http/vision.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "src/agent/tool_media/hybrid.h"
#include "src/agent/tools/mcp/computer_http/args.h"
#include "src/agent/tools/mcp/computer_http/targeting.h"

namespace tolvo::agent::tools::mcp::computer_http::vision {

using json::OrderedJson;

namespace {

// The placeholders are, in order, x, y, shown width and shown height. The text goes through
// fmt::runtime, so a placeholder that doesn't fit its argument fails when the message is built,
// not at compile time.
constexpr std::string_view kOutsideText =
    "Tolvo blocked this click: (x={}, y={}) is outside the screenshot the model saw ({}x{} PNG pixels, top-left "
    "origin). Re-read coordinates off the last get_window_state / get_desktop_state / zoom image \u2014 never use AX "
    "frame, window bounds, or get_screen_size points as x,y.";
// Takes the shown size first, then the native size, then the shrink factor; swapping the pairs
// would still format without an error.
constexpr std::string_view kVisionNote =
    "Tolvo vision: screenshot shown to the model is {}x{} (native capture was {}x{}, shrunk {:.1f}x). Use the shown "
    "width/height for pixel x,y; Tolvo remaps clicks to native before delivery.";
constexpr std::string_view kIllegibleNote =
    " At this scale small text and tight controls may be illegible \u2014 zoom the region and click with "
    "from_zoom:true rather than estimating pixel x,y here.";

// The result points into `object` and is valid only while that value lives unchanged. A key that
// holds JSON null gives a non-null pointer, so callers still have to check the type.
const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const OrderedJson& object, std::string_view key) {
  return args::json_f64(member(object, key));
}

// Only the JSON boolean true counts; 1 or "true" leaves the coordinates tied to the window or
// desktop capture.
bool from_zoom(const OrderedJson& args) {
  const OrderedJson* z = member(args, "from_zoom");
  return z != nullptr && z->is_boolean() && z->get<bool>();
}

// The number in shortest decimal form ("1568", "10.5").
std::string shortest(double v) { return fmt::format("{}", v); }

// JSON has no NaN or infinity, so a non-finite result is written as null.
OrderedJson float_value(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(); }

// Scales each axis by its own ratio, because rounding the shown size makes the two differ
// slightly. For 3024x1964 shown as 1568x1018, (784, 509) becomes (784*3024/1568, 509*1964/1018) =
// (1512, 982). The negated comparisons also catch NaN, and the point is then returned unchanged
// instead of being divided by zero.
std::pair<double, double> to_native(const VisionDims& d, double x, double y) {
  if (!(d.scaled_width > 0) || !(d.scaled_height > 0)) return {x, y};
  return {x * d.source_width / d.scaled_width, y * d.source_height / d.scaled_height};
}

// Writes the mapped point under the two keys when both are numbers.
void map_pair(const VisionDims& d, OrderedJson& args, std::string_view kx, std::string_view ky) {
  // Both values are read before either is written, so a point is mapped as a whole or left alone.
  std::optional<double> x = number(args, kx), y = number(args, ky);
  if (!x || !y) return;
  const auto [nx, ny] = to_native(d, *x, *y);
  args[std::string(kx)] = float_value(nx);
  args[std::string(ky)] = float_value(ny);
}

bool all_numbers(const OrderedJson& args, std::initializer_list<std::string_view> keys) {
  return std::ranges::all_of(keys, [&](std::string_view k) { return number(args, k).has_value(); });
}

// Groups 1 and 3 capture the quotes with an optional backslash, so keys inside JSON that is itself
// embedded in a string match too and can be written back with the same escaping. The number is
// part of the whole match but has no group, since its old value isn't needed. Quoted numbers don't
// match.
const RE2& size_key() {
  static const RE2 re(
      R"re((\\?")(screenshot_width|screenshot_height|png_width|png_height|image_width|image_height)(\\?")\s*:\s*-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)re");
  return re;
}

}  // namespace

VisionDims predicted_dims(double native_width, double native_height) {
  // Sides below 1 count as 1 in the calculation, which keeps the division by `m` valid, while the
  // returned source size keeps the values as given.
  const double w = std::max(native_width, 1.0), h = std::max(native_height, 1.0);
  const double m = std::max(w, h);
  const double limit = vision_scale::kMaxSide;
  // A longer side of exactly the limit is not shrunk. Otherwise both sides shrink by limit/m:
  // 3024x1964 gives 1568 and 1964*1568/3024 = 1018.4, so 1018. The floor of 1 matters for thin
  // images: 5000x1 would round to a height of 0.
  if (m > limit) {
    return {native_width, native_height, std::max(std::round(w * limit / m), 1.0),
            std::max(std::round(h * limit / m), 1.0)};
  }
  return {native_width, native_height, std::round(w), std::round(h)};
}

// The half-pixel tolerance absorbs the rounding in predicted_dims, so a fractional native size
// under the limit, such as 800.4, does not count as scaled.
bool scaling_in_force(const VisionDims& d) {
  return std::abs(d.source_width - d.scaled_width) > 0.5 || std::abs(d.source_height - d.scaled_height) > 0.5;
}

double shrink_factor(const VisionDims& d) {
  const double shown = std::max(d.scaled_width, d.scaled_height);
  if (!(shown > 0)) return 1.0;
  return std::max(d.source_width, d.source_height) / shown;
}

std::optional<VisionDims> vision_dims_from_structured(const OrderedJson& structured) {
  if (!structured.is_object()) return std::nullopt;
  // Order is priority, and a width is never combined with the height of another pair. If
  // screenshot_width is 0, the whole screenshot pair is passed over and png_width with png_height
  // is tried.
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"screenshot_width", "screenshot_height"}, {"png_width", "png_height"}, {"image_width", "image_height"}};
  for (const auto& [kw, kh] : kPairs) {
    std::optional<double> w = number(structured, kw), h = number(structured, kh);
    if (w && h && *w > 0 && *h > 0) return predicted_dims(*w, *h);
  }
  return std::nullopt;
}

std::optional<VisionDims> vision_dims_from_content(const OrderedJson* content) {
  if (content == nullptr) return std::nullopt;
  std::optional<size_t> at = targeting::first_image_index(*content);
  if (!at) return std::nullopt;
  const OrderedJson* data = member((*content)[*at], "data");
  if (data == nullptr || !data->is_string()) return std::nullopt;
  std::string_view text = data->get_ref<const std::string&>();
  // Cuts everything up to and including the first comma of a data URL. Without a comma the text
  // stays whole and goes to the decoders as it is.
  if (text.starts_with("data:")) {
    if (const size_t comma = text.find(',', 5); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  text = utf8::trim(text);
  std::optional<std::string> bytes = crypto::base64_decode(text);
  // The unpadded form is tried only after the regular decoder has refused the text, so images
  // whose trailing "=" was dropped are still read.
  if (!bytes) bytes = crypto::base64_decode_unpadded(text);
  if (!bytes) return std::nullopt;
  std::optional<vision_scale::Size> size = vision_scale::dims_from_image_bytes(*bytes);
  if (!size) return std::nullopt;
  return predicted_dims(size->width, size->height);
}

void fill_snapshot_vision_from_content(SnapshotStore& cache, const OrderedJson* structured,
                                       const OrderedJson* content) {
  if (structured == nullptr) return;
  const OrderedJson* pid = member(*structured, "pid");
  std::optional<int64_t> p = pid != nullptr ? targeting::json_i64(*pid) : std::nullopt;
  std::optional<std::string> key = targeting::window_key(member(*structured, "window_id"));
  if (!p || !key) return;
  // A first look under the lock avoids decoding an image when the window is not cached or already
  // has its size.
  const bool wanted = cache.with([&](SnapshotMap& map) {
    const auto it = map.find({*p, *key});
    return it != map.end() && !it->second.vision;
  });
  if (!wanted) return;
  // Reading the image's header happens outside the lock.
  std::optional<VisionDims> dims = vision_dims_from_content(content);
  if (!dims) return;
  // The entry may have been removed or filled while the lock was free, so it is looked up and
  // tested again. A size that is already there wins.
  cache.with([&](SnapshotMap& map) {
    const auto it = map.find({*p, *key});
    if (it != map.end() && !it->second.vision) it->second.vision = dims;
    return 0;
  });
}

std::optional<VisionDims> resolve_pixel_vision_dims(SnapshotStore& cache, const CaptureSizes& captures,
                                                    const OrderedJson& args, bool zoom) {
  // A zoom request never falls back to the window: without a remembered zoom the result is none,
  // even if pid and window_id are given.
  if (zoom) return captures.zoom;
  const OrderedJson* pid = member(args, "pid");
  std::optional<int64_t> p = pid != nullptr ? targeting::json_i64(*pid) : std::nullopt;
  std::optional<std::string> key = targeting::window_key(member(args, "window_id"));
  const OrderedJson* scope = member(args, "scope");
  // A usable pid or window_id outranks the desktop scope, so the desktop size applies only when
  // both are absent or unreadable.
  if (scope != nullptr && scope->is_string() && scope->get_ref<const std::string&>() == "desktop" && !p && !key) {
    return captures.desktop;
  }
  if (!key) return std::nullopt;
  return cache.with([&](SnapshotMap& map) -> std::optional<VisionDims> {
    // With a pid the match must be exact; a miss does not fall back to the search by window alone.
    if (p) {
      const auto it = map.find({*p, *key});
      return it == map.end() ? std::nullopt : it->second.vision;
    }
    // Without a pid, the first entry in map order with this window id decides, even when its
    // `vision` is empty.
    for (const auto& [window, snapshot] : map) {
      if (window.second == *key) return snapshot.vision;
    }
    return std::nullopt;
  });
}

std::optional<std::string> check_pixel_bounds(SnapshotStore& cache, const CaptureSizes& captures,
                                              const OrderedJson& args) {
  std::vector<std::pair<double, double>> points;
  // x and y take precedence over the drag keys. A lone x, or a drag with one end incomplete, is no
  // point at all and is not refused.
  if (all_numbers(args, {"x", "y"})) {
    points.emplace_back(*number(args, "x"), *number(args, "y"));
  } else if (all_numbers(args, {"from_x", "from_y", "to_x", "to_y"})) {
    points.emplace_back(*number(args, "from_x"), *number(args, "from_y"));
    points.emplace_back(*number(args, "to_x"), *number(args, "to_y"));
  } else {
    return std::nullopt;
  }
  std::optional<VisionDims> dims = resolve_pixel_vision_dims(cache, captures, args, from_zoom(args));
  if (!dims) return std::nullopt;
  for (const auto& [x, y] : points) {
    // The valid range includes 0 and excludes the shown size: at width 1568, 1567.5 passes and
    // 1568 is refused. Writing the test as a negated conjunction makes NaN fail it too. The first
    // point outside is the one reported, so a drag with a good start names its end.
    if (!(x >= 0 && x < dims->scaled_width && y >= 0 && y < dims->scaled_height)) {
      return fmt::format(fmt::runtime(kOutsideText), shortest(x), shortest(y), shortest(dims->scaled_width),
                         shortest(dims->scaled_height));
    }
  }
  return std::nullopt;
}

OrderedJson scale_model_pixels_to_native(SnapshotStore& cache, const CaptureSizes& captures, std::string_view action,
                                         OrderedJson args) {
  static constexpr std::string_view kScaled[] = {"click", "double_click", "right_click", "scroll", "drag", "zoom"};
  // `args` is a copy owned by this function, so the caller's arguments stay as they were. The
  // result must not be passed in again: 784 becomes 1512 once, and 2916 if mapped twice.
  if (std::ranges::find(kScaled, action) == std::end(kScaled) || !args.is_object()) return args;
  // A non-blank token means the action targets an element, so its x and y are left alone. A blank
  // token does not count.
  if (const OrderedJson* token = member(args, "element_token");
      token != nullptr && token->is_string() && !utf8::trim(token->get_ref<const std::string&>()).empty()) {
    return args;
  }
  // Tests whether an integer is present, not its value, so index 0 also counts as an element
  // target.
  if (const OrderedJson* index = member(args, "element_index"); index != nullptr && targeting::json_i64(*index)) {
    return args;
  }
  std::optional<VisionDims> dims = resolve_pixel_vision_dims(cache, captures, args, from_zoom(args));
  // Returning early also keeps integers as integers; a mapping by a factor of 1 would turn 1 into
  // 1.0.
  if (!dims || !scaling_in_force(*dims)) return args;
  if (action == "zoom") {
    // All four corners must be numbers, otherwise one corner could end up native and the other in
    // shown pixels.
    if (all_numbers(args, {"x1", "y1", "x2", "y2"})) {
      map_pair(*dims, args, "x1", "y1");
      map_pair(*dims, args, "x2", "y2");
    }
    return args;
  }
  map_pair(*dims, args, "x", "y");
  if (all_numbers(args, {"from_x", "from_y", "to_x", "to_y"})) {
    map_pair(*dims, args, "from_x", "from_y");
    map_pair(*dims, args, "to_x", "to_y");
  }
  return args;
}

std::optional<VisionDims> vision_dims_for_rewrite(std::string_view action, SnapshotStore& cache,
                                                  const CaptureSizes& captures, const OrderedJson* structured) {
  if (structured != nullptr) {
    // Sizes reported by the capture itself come before remembered ones, which may belong to an
    // earlier capture.
    if (std::optional<VisionDims> d = vision_dims_from_structured(*structured)) return d;
  }
  if (action == "zoom") return captures.zoom;
  if (action == "get_desktop_state") return captures.desktop;
  if (action != "get_window_state" || structured == nullptr) return std::nullopt;
  const OrderedJson* pid = member(*structured, "pid");
  std::optional<int64_t> p = pid != nullptr ? targeting::json_i64(*pid) : std::nullopt;
  std::optional<std::string> key = targeting::window_key(member(*structured, "window_id"));
  if (!p || !key) return std::nullopt;
  return cache.with([&](SnapshotMap& map) -> std::optional<VisionDims> {
    const auto it = map.find({*p, *key});
    return it == map.end() ? std::nullopt : it->second.vision;
  });
}

std::string rewrite_screenshot_dims_for_vision(std::string_view text, const VisionDims& dims) {
  if (!scaling_in_force(dims)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  re2::StringPiece groups[4];
  size_t pos = 0;
  // The groups point into `text`, so pointer differences give offsets. A match is never empty, so
  // `pos` moves forward each time and the loop ends.
  while (pos <= text.size() &&
         size_key().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    const std::string_view key(groups[2].data(), groups[2].size());
    // Each matched number is replaced by the shown side, whatever it was before; only the ending
    // of the key decides between width and height.
    const double shown = key.ends_with("width") ? dims.scaled_width : dims.scaled_height;
    out += fmt::format("{}{}{}: {}", std::string_view(groups[1].data(), groups[1].size()), key,
                       std::string_view(groups[3].data(), groups[3].size()), shortest(shown));
    pos = start + groups[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  // Checked after the replacement, so such a text still gets its sizes corrected and lacks only
  // the note.
  if (out.find("vision_downscale") != std::string::npos) return out;
  const double factor = shrink_factor(dims);
  std::string note = fmt::format(fmt::runtime(kVisionNote), targeting::saturating_i64(dims.scaled_width),
                                 targeting::saturating_i64(dims.scaled_height),
                                 targeting::saturating_i64(dims.source_width),
                                 targeting::saturating_i64(dims.source_height), factor);
  // Compares the unrounded factor: 3024/1568 = 1.93 adds nothing, while 5120/1568 = 3.27 adds the
  // advice to zoom.
  if (factor > 2.0) note += kIllegibleNote;
  return tool_media::append_tool_notes(out, note);
}

}  // namespace tolvo::agent::tools::mcp::computer_http::vision
