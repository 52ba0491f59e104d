#include "src/agent/tools/mcp/computer_http/appendix.h"

#include "src/agent/tools/mcp/computer_http/targeting.h"

namespace tolvo::agent::tools::mcp::computer_http::appendix {

using json::OrderedJson;

namespace {

// The first of two keys that holds a number.
std::optional<double> either(const OrderedJson& object, std::string_view first, std::string_view second) {
  if (std::optional<double> v = frame_num(object, first)) return v;
  return frame_num(object, second);
}

struct Rect {
  double x, y, w, h;
};

std::optional<Rect> element_rect(const OrderedJson* f) {
  if (f == nullptr || !f->is_object()) return std::nullopt;
  auto x = frame_num(*f, "x"), y = frame_num(*f, "y"), w = either(*f, "w", "width"), h = either(*f, "h", "height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

std::optional<Rect> window_rect(const OrderedJson* f) {
  if (f == nullptr || !f->is_object()) return std::nullopt;
  auto x = frame_num(*f, "x"), y = frame_num(*f, "y"), w = either(*f, "width", "w"), h = either(*f, "height", "h");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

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
  return !w || !h || !(*w > 1) || !(*h > 1);
}

bool frame_outside_window(const OrderedJson* element_frame, const OrderedJson* window_frame) {
  std::optional<Rect> e = element_rect(element_frame);
  std::optional<Rect> w = window_rect(window_frame);
  if (!e || !w) return false;
  return e->x + e->w <= w->x || e->y + e->h <= w->y || e->x >= w->x + w->w || e->y >= w->y + w->h;
}

ElementIndex index_elements(const OrderedJson& elements) {
  ElementIndex out;
  if (!elements.is_array()) return out;
  for (const OrderedJson& e : elements) {
    if (!e.is_object()) continue;
    const auto it = e.find("element_index");
    if (it == e.end()) continue;
    if (std::optional<int64_t> i = targeting::json_i64(*it)) out[*i] = &e;
  }
  return out;
}

ClickFlags element_click_flags(const OrderedJson& element, const ElementIndex& index, const OrderedJson* window_frame) {
  ClickFlags flags;
  const OrderedJson* own = frame_of(element);
  flags.offscreen = frame_outside_window(own, window_frame);
  if (!flags.offscreen && !index.empty()) {
    const OrderedJson* current = &element;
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
      if (frame_is_degenerate(frame)) continue;
      flags.offscreen = frame_outside_window(frame, window_frame);
      break;
    }
  }
  if (own != nullptr && own->is_object()) {
    std::optional<double> w = either(*own, "w", "width"), h = either(*own, "h", "height");
    flags.frame_unreliable = w && h && (!(*w > 1) || !(*h > 1));
  }
  return flags;
}

}  // namespace tolvo::agent::tools::mcp::computer_http::appendix
