/*
 * Turns get_window_state replies into cached snapshots keyed by process and window, and uses them
 * to complete, refuse or redirect later actions on elements. store_snapshot_cache fills the map,
 * and resolve_target_element is the lookup behind the click check and the cell remap. Its hits
 * point into the map, so those callers copy what they need under the lock and build their messages
 * after it is released. An action whose element is not in the cache is mostly let through
 * unchanged; the exception is a bare index with nothing else to identify its target. The capture
 * key and the field insertion work on their arguments alone.
 */
#include "src/agent/tools/mcp/computer_http/snapshot_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/ordered.h"
#include "src/agent/tools/mcp/computer_http/appendix.h"
#include "src/agent/tools/mcp/computer_http/args.h"
#include "src/agent/tools/mcp/computer_http/targeting.h"
#include "src/agent/tools/mcp/json_rpc.h"

namespace tolvo::agent::tools::mcp::computer_http::targeting {

using json::OrderedJson;

namespace {

// The version of the outside desktop driver named in the bare-index text.
constexpr std::string_view kDriverVersion = "0.4";

// The slots are the index and the driver version. The text goes through fmt::runtime, so a wrong
// number of slots shows only when the message is built, as an exception, and a literal brace would
// have to be doubled.
constexpr std::string_view kBareIndexText =
    "Tolvo: bare element_index ({}) is not accepted by Cua Driver {} without element_token or snapshot_id. Call "
    "get_window_state for this pid+window_id, then retry with the element_token from that snapshot (shape "
    "sXXXXXXXX:N), or pass element_index + matching snapshot_id + window_id.";

// The slots are action, token, role, label and reason. Role and label stand side by side because
// the label brings its own space and quotes: (AXRow "Row 1") with one, (AXRow) without.
constexpr std::string_view kUnclickableText =
    "Tolvo blocked this {}: element {} ({}{}) {}. Its reported position is not clickable, so the click would land on "
    "whatever is rendered there instead (virtualized-list wrong-item click). Recovery: scroll the target into view, "
    "call get_window_state for a fresh snapshot, then click the fresh element_token. If the control is clearly "
    "visible in the screenshot, click with PNG pixel x,y read off that image (top-left origin) instead.";
constexpr std::string_view kCollapsedReason =
    "has a collapsed AX frame (w/h \u2264 1px): a clamped virtualized-list position where a different visible row is "
    "actually rendered";
constexpr std::string_view kOffscreenReason =
    "is scrolled out of view (its AX frame \u2014 or its owning row's \u2014 lies outside the window)";

// Filled with the cell's index, then the chosen element's role, index and label.
constexpr std::string_view kRemapNote =
    "Tolvo remapped click target from unlabeled AXCell [{}] to {} [{}] \"{}\" (Electron/Chromium lists: prefer "
    "labeled button/row).";

// The pointer aims into the object and must not be used after keys are added to or removed from
// it. A key that holds a JSON null still gives a pointer; only a missing key or a non-object gives
// nullptr.
const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t> int_member(const OrderedJson& object, std::string_view key) {
  const OrderedJson* m = member(object, key);
  return m != nullptr ? json_i64(*m) : std::nullopt;
}

const std::string* string_member(const OrderedJson& object, std::string_view key) {
  const OrderedJson* m = member(object, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A string of spaces counts as missing, so a blank snapshot_id is filled in or refused like an
// absent one.
bool non_blank(const std::string* s) { return s != nullptr && !utf8::trim(*s).empty(); }

bool has_valid_token(const OrderedJson& args) {
  const std::string* token = string_member(args, "element_token");
  return token != nullptr && args::is_valid_element_token(*token);
}

// A zoom corner as the key writes it.
int64_t rounded(const OrderedJson& args, std::string_view key) {
  // Halves round away from zero, and a corner that yields no number counts as 0. Zooms that differ
  // only by fractions which round alike therefore share one key.
  std::optional<double> v = args::json_f64(member(args, key));
  return v ? saturating_i64(std::round(*v)) : 0;
}

// Edges rather than sizes, with y growing downward.
struct Rect {
  double left, top, right, bottom;
};

// Takes w and h first and width and height only in their place. One missing number voids the whole
// rectangle. Example: x 10, y 20, w 30, h 40 gives the edges 10, 20, 40, 60.
std::optional<Rect> rect_of(const std::optional<OrderedJson>& frame) {
  if (!frame || !frame->is_object()) return std::nullopt;
  auto x = appendix::frame_num(*frame, "x"), y = appendix::frame_num(*frame, "y");
  auto w = appendix::frame_num(*frame, "w");
  if (!w) w = appendix::frame_num(*frame, "width");
  auto h = appendix::frame_num(*frame, "h");
  if (!h) h = appendix::frame_num(*frame, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *x + *w, *y + *h};
}

// min and max that ignore a NaN operand in favour of the other.
double min_of(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double max_of(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// The shared area, or 0 when either frame is unusable. Example: a child over x 0..50, y 0..20 and
// a cell over x 40..100, y 10..30 share 10 by 10, so 100.
double overlap(const CachedElement& a, const CachedElement& b) {
  std::optional<Rect> ra = rect_of(a.frame), rb = rect_of(b.frame);
  if (!ra || !rb) return 0;
  const double dx = min_of(ra->right, rb->right) - max_of(ra->left, rb->left);
  const double dy = min_of(ra->bottom, rb->bottom) - max_of(ra->top, rb->top);
  // Both sides must be tested before multiplying: two rectangles apart in both directions give two
  // negative differences, whose product would look like a real area. A NaN fails the test too and
  // yields 0.
  return dx > 0 && dy > 0 ? dx * dy : 0;
}

// The label is part of the test because a remap is meant to end on something named; an element
// without a frame is judged with a null frame.
bool clickable(const CachedElement& e) {
  const OrderedJson* frame = e.frame ? &*e.frame : nullptr;
  return !e.label.empty() && !appendix::frame_is_degenerate(frame) && !e.offscreen && !e.frame_unreliable;
}

// An id without a readable number ranks as 0, which puts it first in line for eviction.
uint32_t sequence_or_zero(const std::string& snapshot_id) { return args::snapshot_id_num(snapshot_id).value_or(0); }

}  // namespace

std::optional<std::string> capture_hash_key(std::string_view action, const OrderedJson& args) {
  if (action == "zoom") {
    if (!args.is_object()) return std::nullopt;
    // Unlike a window capture, a zoom without a window still gets a key, with that part left
    // empty. Example: window key w and corners 10.4, 0, 99.5, 20 give "zoom:w:10,0,100,20".
    return fmt::format("zoom:{}:{},{},{},{}", window_key(member(args, "window_id")).value_or(""), rounded(args, "x1"),
                       rounded(args, "y1"), rounded(args, "x2"), rounded(args, "y2"));
  }
  if (action == "get_desktop_state") return "desktop";
  if (action == "get_window_state") {
    std::optional<EffectTargetKey> key = effect_target_key(args);
    if (!key) return std::nullopt;
    return fmt::format("window:{}:{}", key->first, key->second);
  }
  return std::nullopt;
}

std::string insert_tool_field(std::string_view text, std::string_view key, const OrderedJson& value) {
  const std::string_view trimmed = utf8::trim(text);
  // Only a JSON object takes this branch; a JSON array or a bare number is handled as plain text
  // below.
  if (std::optional<OrderedJson> parsed = json_rpc::parse_object(trimmed)) {
    OrderedJson& object = *parsed;
    if (object.contains("parts") || object.contains("response")) {
      OrderedJson response;
      // The flag tells a missing response from one that is null: the first starts as an empty
      // object, the second is wrapped and keeps its null under value.
      bool had_response = false;
      if (const auto it = object.find("response"); it != object.end()) {
        response = std::move(*it);
        had_response = true;
        // The emptied member is removed and set again further down, so response ends up as the
        // last key of the object.
        json::swap_remove(object, "response");
      }
      if (!had_response) {
        response = OrderedJson::object();
      } else if (!response.is_object()) {
        // A field cannot be set on a string or a list, so the old response moves under value.
        // Example: {"response":"ok"} with key note and value 1 becomes
        // {"response":{"value":"ok","note":1}}.
        OrderedJson wrapped = OrderedJson::object();
        wrapped["value"] = std::move(response);
        response = std::move(wrapped);
      }
      response[std::string(key)] = value;
      object["response"] = std::move(response);
    } else {
      object[std::string(key)] = value;
    }
    return json::dump(object);
  }
  if (trimmed.empty()) {
    OrderedJson object = OrderedJson::object();
    object[std::string(key)] = value;
    return json::dump(object);
  }
  // The value is written as JSON, so a string keeps its quotes: "done" with key note and value "x"
  // ends in note: "x".
  return fmt::format("{}\n\n{}: {}", trimmed, key, json::dump(value));
}

void store_snapshot_cache(SnapshotStore& cache, const OrderedJson* structured) {
  if (structured == nullptr || !structured->is_object()) return;
  const OrderedJson* elements = member(*structured, "elements");
  const std::string* snapshot_id = string_member(*structured, "snapshot_id");
  // Every early return here leaves the earlier snapshot of the window in place; a reply without an
  // id or a list of elements does not wipe it.
  if (elements == nullptr || !elements->is_array() || snapshot_id == nullptr || snapshot_id->empty()) return;
  std::optional<int64_t> pid = int_member(*structured, "pid");
  std::optional<std::string> window = window_key(member(*structured, "window_id"));
  if (!pid || !window) return;
  const OrderedJson* bounds = member(*structured, "window_bounds");
  if (bounds != nullptr && !bounds->is_object()) bounds = nullptr;
  // Built over the whole list, including elements the loop below skips, so that the click flags
  // are worked out against the full reply.
  const appendix::ElementIndex index = appendix::index_elements(*elements);

  // The snapshot is assembled before the lock is taken, which leaves just the map changes for the
  // locked part.
  SnapshotCache snapshot{*snapshot_id, {}, vision::vision_dims_from_structured(*structured)};
  for (const OrderedJson& e : *elements) {
    if (!e.is_object()) continue;
    std::optional<int64_t> element_index = int_member(e, "element_index");
    const std::string* token = string_member(e, "element_token");
    // An element without a token is not cached, so a later lookup by its index misses it too.
    if (!element_index || token == nullptr) continue;
    const appendix::ClickFlags flags = appendix::element_click_flags(e, index, bounds);
    CachedElement cached;
    cached.element_index = *element_index;
    cached.element_token = *token;
    if (const std::string* role = string_member(e, "role")) cached.role = *role;
    cached.label = element_label(e);
    cached.parent_index = int_member(e, "parent_index");
    if (const OrderedJson* frame = member(e, "frame")) cached.frame = *frame;
    cached.offscreen = flags.offscreen;
    cached.frame_unreliable = flags.frame_unreliable;
    snapshot.elements.push_back(std::move(cached));
  }

  cache.with([&](SnapshotMap& map) {
    // Numbers are compared across all windows, not just this one. Example: with s00000020 cached,
    // an incoming s00000003 empties the map, while an equal number does not. An id without a
    // readable number skips this test.
    if (std::optional<uint32_t> n = args::snapshot_id_num(*snapshot_id)) {
      std::optional<uint32_t> largest;
      for (const auto& [_, cached] : map) {
        if (std::optional<uint32_t> m = args::snapshot_id_num(cached.snapshot_id); m && (!largest || *m > *largest)) {
          largest = m;
        }
      }
      // The clearing must come before the insertion, or the new snapshot would be thrown away with
      // the old ones.
      if (largest && *n < *largest) map.clear();
    }
    map[{*pid, *window}] = std::move(snapshot);
    // One call adds at most one window, so erasing one entry restores the limit. On a tie the
    // first in key order goes, and the entry just stored can be the one removed if its number is
    // the lowest.
    if (map.size() > SnapshotStore::kMaxWindows) {
      auto lowest = map.begin();
      for (auto it = map.begin(); it != map.end(); ++it) {
        if (sequence_or_zero(it->second.snapshot_id) < sequence_or_zero(lowest->second.snapshot_id)) lowest = it;
      }
      map.erase(lowest);
    }
    return 0;
  });
}

std::optional<TargetHit> resolve_target_element(const SnapshotMap& map, const OrderedJson& args) {
  // With duplicate tokens or indexes the first element in the reply's order wins.
  const auto find_in = [](const SnapshotCache& snapshot, auto&& match) -> std::optional<TargetHit> {
    for (const CachedElement& e : snapshot.elements) {
      if (match(e)) return TargetHit{&snapshot, &e};
    }
    return std::nullopt;
  };
  std::optional<int64_t> pid = int_member(args, "pid");
  std::optional<std::string> window = window_key(member(args, "window_id"));
  // A token given as a string settles the lookup: if it is blank or not found, element_index is
  // not tried, since it could name a different element.
  if (const std::string* raw = string_member(args, "element_token")) {
    const std::string_view token = utf8::trim(*raw);
    if (token.empty()) return std::nullopt;
    const auto same = [&](const CachedElement& e) { return e.element_token == token; };
    // With pid and window known, only that window is searched; a token from another window's
    // snapshot is a miss.
    if (pid && window) {
      const auto it = map.find({*pid, *window});
      if (it == map.end()) return std::nullopt;
      return find_in(it->second, same);
    }
    // Without them, the part of the token that names its snapshot picks the candidates:
    // s0000001a:4 belongs to s0000001a. The loop goes on after a miss because nothing stops two
    // windows from holding the same id.
    const std::string_view snapshot_id = args::token_snapshot_id(token);
    for (const auto& [_, snapshot] : map) {
      if (snapshot.snapshot_id != snapshot_id) continue;
      if (auto hit = find_in(snapshot, same)) return hit;
    }
    return std::nullopt;
  }
  std::optional<int64_t> index = int_member(args, "element_index");
  if (!index || !pid || !window) return std::nullopt;
  const auto it = map.find({*pid, *window});
  if (it == map.end()) return std::nullopt;
  // An index has meaning only within one snapshot, so an id that differs from the cached one gives
  // no hit. Without an id the cached snapshot is assumed.
  if (const std::string* snapshot_id = string_member(args, "snapshot_id");
      snapshot_id != nullptr && *snapshot_id != it->second.snapshot_id) {
    return std::nullopt;
  }
  return find_in(it->second, [&](const CachedElement& e) { return e.element_index == *index; });
}

std::optional<std::string> reject_bare_element_index_if_needed(const OrderedJson& args, int64_t index,
                                                               bool has_snapshot_id, bool has_xy) {
  // Any one of the three is enough to let the index pass: a snapshot id, a pair of coordinates or
  // a well-formed token.
  if (has_snapshot_id || has_xy || has_valid_token(args)) return std::nullopt;
  return fmt::format(fmt::runtime(kBareIndexText), index, kDriverVersion);
}

Result<OrderedJson> enrich_element_addressing(SnapshotStore& cache, OrderedJson args) {
  if (!args.is_object()) return args;
  if (has_valid_token(args)) {
    if (!non_blank(string_member(args, "snapshot_id"))) {
      // has_valid_token has shown this member to be a string, so the pointer is not null. A
      // snapshot_id that the caller did give is kept, even if the token names another.
      const std::string id(args::token_snapshot_id(utf8::trim(*string_member(args, "element_token"))));
      if (!id.empty()) args["snapshot_id"] = id;
    }
    return args;
  }
  std::optional<int64_t> index = int_member(args, "element_index");
  if (!index) return args;
  const std::string* given = string_member(args, "snapshot_id");
  const bool has_snapshot_id = non_blank(given);
  // Both coordinates have to be numbers; x alone does not excuse a bare index.
  const bool has_xy = member(args, "x") != nullptr && member(args, "x")->is_number() && member(args, "y") != nullptr &&
                      member(args, "y")->is_number();
  std::optional<int64_t> pid = int_member(args, "pid");
  std::optional<std::string> window = window_key(member(args, "window_id"));
  // Copied now because given points into args, which gains keys further down.
  const std::string wanted_id = has_snapshot_id ? std::string(utf8::trim(*given)) : std::string();

  // kReject means that the cache could not complete the index, not yet that the action fails; the
  // last step refuses it only if it has neither a snapshot id nor coordinates.
  enum class Outcome { kReject, kUnchanged, kFilled };
  std::string token, snapshot_id;
  const Outcome outcome = cache.with([&](SnapshotMap& map) {
    if (!pid || !window) return Outcome::kReject;
    const auto it = map.find({*pid, *window});
    if (it == map.end()) return Outcome::kReject;
    // The caller means a snapshot other than the cached one. Filling in the cached token would
    // pair the index with an element of the wrong snapshot, so the arguments go on as given.
    if (has_snapshot_id && wanted_id != it->second.snapshot_id) return Outcome::kUnchanged;
    for (const CachedElement& e : it->second.elements) {
      if (e.element_index != *index) continue;
      token = e.element_token;
      snapshot_id = it->second.snapshot_id;
      return Outcome::kFilled;
    }
    return Outcome::kReject;
  });
  if (outcome == Outcome::kUnchanged) return args;
  if (outcome == Outcome::kFilled) {
    args["element_token"] = token;
    if (!has_snapshot_id) args["snapshot_id"] = snapshot_id;
    return args;
  }
  if (std::optional<std::string> refusal = reject_bare_element_index_if_needed(args, *index, has_snapshot_id, has_xy)) {
    return fail(std::move(*refusal));
  }
  return args;
}

std::optional<std::string> enforce_click_safety(SnapshotStore& cache, const vision::CaptureSizes& captures,
                                                std::string_view action, const OrderedJson& args) {
  if (!args.is_object()) return std::nullopt;
  // Without a token or an integer index the click is aimed by pixels, and the image bounds are
  // checked instead. Once an element is addressed, any x and y are not checked here.
  if (!non_blank(string_member(args, "element_token")) && !int_member(args, "element_index")) {
    return vision::check_pixel_bounds(cache, captures, args);
  }
  std::optional<CachedElement> target = cache.with([&](SnapshotMap& map) -> std::optional<CachedElement> {
    std::optional<TargetHit> hit = resolve_target_element(map, args);
    if (!hit) return std::nullopt;
    // A copy, since the hit points into the map and must not outlive the lock.
    return *hit->element;
  });
  // An element the cache does not know is let through; the refusal needs a cached flag against it.
  if (!target || (!target->offscreen && !target->frame_unreliable)) return std::nullopt;
  const std::string label = target->label.empty() ? "" : fmt::format(" \"{}\"", target->label);
  // When both flags are set, the collapsed frame is the reason given.
  return fmt::format(fmt::runtime(kUnclickableText), action, target->element_token, target->role, label,
                     target->frame_unreliable ? kCollapsedReason : kOffscreenReason);
}

std::pair<OrderedJson, std::optional<std::string>> remap_unlabeled_cell_click(SnapshotStore& cache,
                                                                              OrderedJson args) {
  if (!args.is_object()) return {std::move(args), std::nullopt};
  // Holds copies, so that args and the note can be written after the lock is released.
  struct Remap {
    CachedElement cell, chosen;
    std::string snapshot_id;
  };
  std::optional<Remap> remap = cache.with([&](SnapshotMap& map) -> std::optional<Remap> {
    if (map.empty()) return std::nullopt;
    std::optional<TargetHit> hit = resolve_target_element(map, args);
    if (!hit || hit->element->role != "AXCell" || !hit->element->label.empty()) return std::nullopt;
    // Runs under the lock because both the list and the chosen element lie inside the map.
    const CachedElement* chosen = preferred_click_target(hit->snapshot->elements, *hit->element);
    if (chosen == nullptr || chosen->element_token == hit->element->element_token) return std::nullopt;
    return Remap{*hit->element, *chosen, hit->snapshot->snapshot_id};
  });
  if (!remap) return {std::move(args), std::nullopt};
  // Token, index and snapshot id are replaced together, all from one snapshot; changing the token
  // alone would leave an index that still names the cell.
  args["element_token"] = remap->chosen.element_token;
  args["element_index"] = remap->chosen.element_index;
  args["snapshot_id"] = remap->snapshot_id;
  std::string note = fmt::format(fmt::runtime(kRemapNote), remap->cell.element_index, remap->chosen.role,
                                 remap->chosen.element_index, remap->chosen.label);
  return {std::move(args), std::move(note)};
}

const CachedElement* preferred_click_target(const std::vector<CachedElement>& elements, const CachedElement& cell) {
  const CachedElement* button = nullptr;
  const CachedElement* other = nullptr;
  double button_overlap = 0, other_overlap = 0;
  for (const CachedElement& e : elements) {
    // Only direct children count, and a missing parent_index equals no index. Static text is
    // passed over even when labeled and visible.
    if (e.parent_index != cell.element_index || !clickable(e) || e.role == "AXStaticText") continue;
    const double o = overlap(e, cell);
    // slot and best refer to the same one of the two trackers, so buttons compete only with
    // buttons. A button with overlap 0 still beats another control with overlap 500 at the end.
    const CachedElement*& slot = e.role == "AXButton" ? button : other;
    double& best = e.role == "AXButton" ? button_overlap : other_overlap;
    // The first candidate is taken even with no overlap, so a child without a usable frame can be
    // chosen. Later ones must overlap strictly more: 40, 90, 90 selects the second.
    if (slot == nullptr || o > best) {
      slot = &e;
      best = o;
    }
  }
  if (button != nullptr) return button;
  if (other != nullptr) return other;
  if (!cell.parent_index) return nullptr;
  for (const CachedElement& e : elements) {
    if (e.element_index != *cell.parent_index) continue;
    // The first element with the parent's index decides; if it is no row or button, or is not
    // clickable, the search does not climb further.
    return (e.role == "AXButton" || e.role == "AXRow") && clickable(e) ? &e : nullptr;
  }
  return nullptr;
}

}  // namespace tolvo::agent::tools::mcp::computer_http::targeting
