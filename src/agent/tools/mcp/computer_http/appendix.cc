/*
 * Judges from element and window frames whether an element can be clicked, and condenses a host
 * reply's windows or elements into a headed JSON digest. For elements,
 * format_structured_elements_appendix has keep_elements index the array, flag each entry and
 * compact it, then list_elements caps the result and add_screenshot_fields appends the image size.
 * The index holds pointers into the reply, so the reply must stay alive and unchanged while flags
 * are worked out. Fields that are missing or of the wrong type lead to a skipped entry or an empty
 * optional. No state is kept between calls.
 */
#include "src/agent/tools/mcp/computer_http/appendix.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/mcp/computer_http/targeting.h"
#include "src/agent/tools/mcp/computer_http/vision.h"

namespace tolvo::agent::tools::mcp::computer_http::appendix {

using json::OrderedJson;

namespace {

// The first of two keys that holds a number.
std::optional<double> either(const OrderedJson& object, std::string_view first, std::string_view second) {
  // Tests whether a number was found, not its value, so {"w": 0, "width": 50} gives 0.
  if (std::optional<double> v = frame_num(object, first)) return v;
  return frame_num(object, second);
}

// Origin and extent; the far edges are x + w and y + h. Nothing here converts units, so an element
// and a window are comparable only in the same coordinate space.
struct Rect {
  double x, y, w, h;
};

std::optional<Rect> element_rect(const OrderedJson* f) {
  if (f == nullptr || !f->is_object()) return std::nullopt;
  auto x = frame_num(*f, "x"), y = frame_num(*f, "y"), w = either(*f, "w", "width"), h = either(*f, "h", "height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

// Differs from element_rect only in key preference: with {"w": 10, "width": 20} this reads 20 and
// element_rect reads 10.
std::optional<Rect> window_rect(const OrderedJson* f) {
  if (f == nullptr || !f->is_object()) return std::nullopt;
  auto x = frame_num(*f, "x"), y = frame_num(*f, "y"), w = either(*f, "width", "w"), h = either(*f, "height", "h");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

// The result points into `element` and lives no longer than it does. A frame that is not an object
// is still returned, so callers check its type.
const OrderedJson* frame_of(const OrderedJson& element) {
  if (!element.is_object()) return nullptr;
  const auto it = element.find("frame");
  return it == element.end() ? nullptr : &*it;
}

}  // namespace

std::optional<double> frame_num(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool frame_is_degenerate(const OrderedJson* frame) {
  if (frame == nullptr || !frame->is_object()) return true;
  std::optional<double> w = either(*frame, "w", "width"), h = either(*frame, "h", "height");
  // The comparisons are negated so that a NaN size would also count as degenerate. A size of
  // exactly 1 is degenerate, 1.5 is not.
  return !w || !h || !(*w > 1) || !(*h > 1);
}

bool frame_outside_window(const OrderedJson* element_frame, const OrderedJson* window_frame) {
  std::optional<Rect> e = element_rect(element_frame);
  std::optional<Rect> w = window_rect(window_frame);
  // Unknown geometry counts as not outside, so a reply without window bounds marks nothing as
  // off-screen.
  if (!e || !w) return false;
  // With a window at x 100 and width 200, an element at x 80 and width 20 ends at 100 and is
  // outside; width 21 overlaps by 1 and is not.
  return e->x + e->w <= w->x || e->y + e->h <= w->y || e->x >= w->x + w->w || e->y >= w->y + w->h;
}

ElementIndex index_elements(const OrderedJson& elements) {
  ElementIndex out;
  if (!elements.is_array()) return out;
  for (const OrderedJson& e : elements) {
    if (!e.is_object()) continue;
    const auto it = e.find("element_index");
    if (it == e.end()) continue;
    // Stores the address of the array's own entry, so `elements` must outlive the index and must
    // not be modified meanwhile.
    if (std::optional<int64_t> i = targeting::json_i64(*it)) out[*i] = &e;
  }
  return out;
}

ClickFlags element_click_flags(const OrderedJson& element, const ElementIndex& index, const OrderedJson* window_frame) {
  ClickFlags flags;
  const OrderedJson* own = frame_of(element);
  flags.offscreen = frame_outside_window(own, window_frame);
  // An element whose own frame lies within the window is still checked against its ancestors: if
  // the nearest one with a usable frame is outside, the element counts as off-screen too. The
  // climb is skipped when its own frame already settles the matter.
  if (!flags.offscreen && !index.empty()) {
    const OrderedJson* current = &element;
    // The bound also ends the walk when parent links form a cycle, for example two collapsed
    // elements naming each other as parent.
    for (int step = 0; step < kMaxAncestorSteps; ++step) {
      if (!current->is_object()) break;
      const auto link = current->find("parent_index");
      if (link == current->end()) break;
      std::optional<int64_t> parent = targeting::json_i64(*link);
      if (!parent) break;
      const auto found = index.find(*parent);
      if (found == index.end()) break;
      current = found->second;
      const OrderedJson* frame = frame_of(*current);
      // A collapsed ancestor says nothing about position, so the walk goes on to its parent. The
      // first usable frame decides and ends the walk, even when it is inside the window.
      if (frame_is_degenerate(frame)) continue;
      flags.offscreen = frame_outside_window(frame, window_frame);
      break;
    }
  }
  if (own != nullptr && own->is_object()) {
    std::optional<double> w = either(*own, "w", "width"), h = either(*own, "h", "height");
    // Both sizes must have been read: {"w": 0, "h": 20} sets the flag, while a frame lacking
    // either size leaves it false, unlike in frame_is_degenerate.
    flags.frame_unreliable = w && h && (!(*w > 1) || !(*h > 1));
  }
  return flags;
}

}  // namespace tolvo::agent::tools::mcp::computer_http::appendix

namespace tolvo::agent::tools::mcp::computer_http::appendix {

namespace {

constexpr std::string_view kWindowsHeader = "--- windows (use window_id + pid with get_window_state / actions) ---";
// Explains digest keys by name (offscreen, frame_unreliable, screenshot_width), so renaming a key
// below means changing this text as well.
constexpr std::string_view kElementsHeader =
    "--- structured elements (prefer labeled element_token / AXButton|AXRow; skip unlabeled AXCell; offscreen=true "
    "is scrolled out of view \u2014 scroll it in and re-snapshot before clicking, never click it; "
    "frame_unreliable=true has a collapsed/absent AX frame, so its position is unknown; pixel x,y = "
    "screenshot_width/height of the image shown to you \u2014 never AX frames) ---";
// Used as a run-time format string: the one placeholder takes the number omitted, and a literal
// brace added to the text would have to be doubled.
constexpr std::string_view kOmittedNote =
    "{} lower-priority elements omitted (on-screen kept first). Scroll or narrow the window and re-snapshot to see the "
    "rest.";
constexpr std::string_view kDownscaleWarning =
    "Capture was shrunk {:.1f}x for vision; small text and tight controls may be illegible. Call zoom on the region "
    "and click with from_zoom:true instead of reading pixel x,y off this image.";

// Copies each present (non-null) key of `from` into `to`, in order.
void copy_present(const OrderedJson& from, OrderedJson& to, std::initializer_list<std::string_view> keys) {
  // OrderedJson keeps insertion order, so the order of `keys` is the order the fields appear in
  // the digest.
  for (std::string_view key : keys) {
    const auto it = from.find(key);
    if (it != from.end() && !it->is_null()) to[std::string(key)] = *it;
  }
}

// Copies each existing key, null included.
void copy_existing(const OrderedJson& from, OrderedJson& to, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto it = from.find(key);
    if (it != from.end()) to[std::string(key)] = *it;
  }
}

// JSON cannot express infinity or NaN, so such a value becomes null.
OrderedJson float_value(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(); }

// The first of label, name, title that exists; "" when it is not a string.
std::string raw_label(const OrderedJson& element) {
  // The first key that exists ends the search whatever its type: {"label": null, "name": "Save"}
  // gives "", not "Save".
  for (std::string_view key : {"label", "name", "title"}) {
    const auto it = element.find(key);
    if (it == element.end()) continue;
    return it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

}  // namespace

std::optional<std::string> format_structured_windows_appendix(const OrderedJson* structured) {
  if (structured == nullptr || !structured->is_object()) return std::nullopt;
  const auto windows = structured->find("windows");
  if (windows == structured->end() || !windows->is_array() || windows->empty()) return std::nullopt;
  OrderedJson rows = OrderedJson::array();
  for (const OrderedJson& w : *windows) {
    if (!w.is_object()) continue;
    OrderedJson row = OrderedJson::object();
    copy_present(w, row, {"window_id", "pid", "app_name", "title", "is_on_screen", "on_current_space", "space_ids",
                          "current_space_id", "z_index", "layer"});
    if (const auto bounds = w.find("bounds"); bounds != w.end() && bounds->is_object()) row["bounds"] = *bounds;
    // A window with none of the listed fields would only add an empty object, so it is left out.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  if (rows.empty()) return std::nullopt;
  OrderedJson digest = OrderedJson::object();
  digest["windows"] = std::move(rows);
  // Counts the reply's whole array, including entries dropped above: three windows of which one is
  // not an object give two rows and a count of 3.
  digest["window_count"] = windows->size();
  copy_present(*structured, digest, {"current_space_id"});
  return fmt::format("{}\n{}", kWindowsHeader, json::dump(digest, 2));
}

namespace {

// The elements a digest lists, compacted and in reply order, with the
// counts it reports.
struct KeptElements {
  // Parallel to `offscreen`: index i means the same element in both, so they must grow together.
  std::vector<OrderedJson> rows;
  std::vector<bool> offscreen;  // per row
  // skipped_cells counts elements that are not in `rows`. The other two count rows before the cap
  // is applied, so they can exceed the marks visible in a truncated list.
  size_t skipped_cells = 0, offscreen_count = 0, unreliable_count = 0;
};

// One element as a digest lists it: its index, token, role, label, a
// non-empty value and its click flags; empty when it shows none of them.
OrderedJson compact_element(const OrderedJson& e, const std::string& role, const std::string& label,
                            const ClickFlags& flags) {
  OrderedJson compact = OrderedJson::object();
  if (const auto i = e.find("element_index"); i != e.end()) compact["element_index"] = *i;
  if (const auto t = e.find("element_token"); t != e.end() && t->is_string()) compact["element_token"] = *t;
  if (!role.empty()) compact["role"] = role;
  if (!label.empty()) compact["label"] = label;
  if (const auto v = e.find("value"); v != e.end() && v->is_string() && !v->get_ref<const std::string&>().empty()) {
    compact["value"] = *v;
  }
  // Flags are written only when true; a missing key means false and keeps the digest short.
  if (flags.offscreen) compact["offscreen"] = true;
  if (flags.frame_unreliable) compact["frame_unreliable"] = true;
  return compact;
}

// Every element worth listing: unlabeled AXCells are skipped and counted,
// elements that show nothing are dropped.
KeptElements keep_elements(const OrderedJson& elements, const OrderedJson* window_frame) {
  // Built over the whole array before the loop, so a parent may come later than its child, and an
  // unlabeled cell that is not listed can still serve as an ancestor.
  const ElementIndex index = index_elements(elements);
  KeptElements kept;
  for (const OrderedJson& e : elements) {
    if (!e.is_object()) continue;
    const auto role = e.find("role");
    const std::string role_text = role != e.end() && role->is_string() ? role->get<std::string>() : std::string();
    // Trimming comes first so that a label of spaces counts as unlabeled. The copy is needed
    // because the trimmed view refers to a temporary that dies with this statement.
    const std::string label(utf8::trim(raw_label(e)));
    if (role_text == "AXCell" && label.empty()) {
      ++kept.skipped_cells;
      continue;
    }
    const ClickFlags flags = element_click_flags(e, index, window_frame);
    OrderedJson compact = compact_element(e, role_text, label, flags);
    if (compact.empty()) continue;
    kept.offscreen_count += flags.offscreen ? 1 : 0;
    kept.unreliable_count += flags.frame_unreliable ? 1 : 0;
    kept.rows.push_back(std::move(compact));
    kept.offscreen.push_back(flags.offscreen);
  }
  return kept;
}

// The kept rows under "elements": all of them, or beyond kMaxDigestElements
// the on-screen ones first, then off-screen ones, back in reply order, with
// the fields that tell how many were left out.
void list_elements(KeptElements& kept, OrderedJson& digest) {
  const size_t total = kept.rows.size();
  OrderedJson listed = OrderedJson::array();
  if (total <= kMaxDigestElements) {
    for (OrderedJson& e : kept.rows) listed.push_back(std::move(e));
    digest["elements"] = std::move(listed);
    return;
  }
  std::vector<bool> chosen(total, false);
  // Both passes share this budget. With 130 rows, 100 of them on-screen, the first pass takes
  // those 100, the second takes the first 20 off-screen ones, and 10 are omitted.
  size_t room = kMaxDigestElements;
  for (const bool offscreen : {false, true}) {
    for (size_t i = 0; i < total && room > 0; ++i) {
      if (kept.offscreen[i] == offscreen) {
        chosen[i] = true;
        --room;
      }
    }
  }
  for (size_t i = 0; i < total; ++i) {
    // Moving empties the chosen rows, so after this function only the counters in `kept` are
    // meaningful.
    if (chosen[i]) listed.push_back(std::move(kept.rows[i]));
  }
  digest["elements"] = std::move(listed);
  digest["elements_truncated"] = true;
  digest["elements_total"] = total;
  // The early return guarantees total > kMaxDigestElements here, so the unsigned subtraction
  // cannot wrap.
  digest["elements_note"] = fmt::format(fmt::runtime(kOmittedNote), total - kMaxDigestElements);
}

// The screenshot's size as the model sees it, with the downscale fields
// when scaling is in force; else the reply's own size fields.
void add_screenshot_fields(const OrderedJson& structured, OrderedJson& digest) {
  const std::optional<vision::VisionDims> dims = vision::vision_dims_from_structured(structured);
  if (!dims) {
    copy_existing(structured, digest, {"screenshot_width", "screenshot_height"});
    return;
  }
  digest["screenshot_width"] = float_value(dims->scaled_width);
  digest["screenshot_height"] = float_value(dims->scaled_height);
  if (!vision::scaling_in_force(*dims)) return;
  const double factor = vision::shrink_factor(*dims);
  digest["vision_downscale"] = true;
  digest["downscale_factor"] = float_value(std::round(factor * 100) / 100);
  // Compares the unrounded factor: 2.004 is reported as 2.0 in downscale_factor yet still adds the
  // warning, while exactly 2 does not.
  if (factor > 2.0) digest["downscale_warning"] = fmt::format(fmt::runtime(kDownscaleWarning), factor);
}

}  // namespace

std::optional<std::string> format_structured_elements_appendix(const OrderedJson* structured) {
  if (structured == nullptr || !structured->is_object()) return std::nullopt;
  const auto elements = structured->find("elements");
  if (elements == structured->end() || !elements->is_array() || elements->empty()) return std::nullopt;
  const OrderedJson* window_frame = nullptr;
  // Bounds that are not an object leave the pointer null, and then no element is marked
  // off-screen.
  if (const auto b = structured->find("window_bounds"); b != structured->end() && b->is_object()) window_frame = &*b;
  KeptElements kept = keep_elements(*elements, window_frame);
  // When nothing is left to list there is no appendix at all, so the number of skipped cells is
  // not reported either.
  if (kept.rows.empty()) return std::nullopt;

  OrderedJson digest = OrderedJson::object();
  list_elements(kept, digest);
  copy_existing(*structured, digest, {"pid", "window_id", "snapshot_id", "element_count", "screenshot_scale"});
  add_screenshot_fields(*structured, digest);
  if (kept.skipped_cells != 0) digest["skipped_unlabeled_axcells"] = kept.skipped_cells;
  if (kept.offscreen_count != 0) digest["offscreen_element_count"] = kept.offscreen_count;
  if (kept.unreliable_count != 0) digest["frame_unreliable_element_count"] = kept.unreliable_count;
  return fmt::format("{}\n{}", kElementsHeader, json::dump(digest));
}

}  // namespace tolvo::agent::tools::mcp::computer_http::appendix
