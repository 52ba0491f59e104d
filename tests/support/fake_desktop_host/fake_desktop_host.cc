/*
 * Plays a desktop automation host for tests, answering JSON-RPC tool calls from a scripted world
 * of apps and windows that changes as tools act on it. A request enters handle(), which under mu_
 * records it, takes a matching fault and runs the method on World; the reply is then built outside
 * the lock, and the fault may replace, delay or cut it off. In World, call() picks the tool, act()
 * applies or queues a window change, and window_state() reveals queued changes and issues the
 * element tokens that later actions must carry. A client therefore reads a window's state before
 * using a token, and again to see an effect. World expects JSON that check_world accepts.
 */
#include "tests/support/fake_desktop_host/fake_desktop_host.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/crypto/crypto.h"
#include "tests/support/fake_desktop_host/png.h"

namespace tolvo::fake_host {

namespace {

// Used when the world gives no "token", and as the stem of the token handed out on a restart, even
// if the world has a token of its own.
constexpr std::string_view kDefaultToken = "fake-desktop-token";
constexpr std::string_view kDeliveryFailure =
    "AXPress was delivered in the background but AXSelected did not change; retry after a fresh snapshot";

// Host tools whose default effect changes the window.
const std::set<std::string, std::less<>> kMutating = {"click",     "double_click", "right_click", "drag",
                                                      "scroll",    "type_text",    "press_key",   "hotkey",
                                                      "set_value", "invoke_menu",  "page"};

// The host's tools: name, description, and the properties of its schema.
struct ToolSpec {
  const char* name;
  const char* description;
  // Names only; tools_list() derives the schema type from the name.
  std::vector<const char*> properties;
};

// Built once, on first use, so the reference stays valid for the life of the process. call() also
// uses this list to tell known tools from unknown ones: an entry added here is listed and, without
// further code, gets a default answer.
const std::vector<ToolSpec>& tool_specs() {
  static const std::vector<ToolSpec> specs = {
      {"list_apps", "List running apps.", {}},
      {"list_windows", "List windows.", {"pid"}},
      {"get_accessibility_tree", "Accessibility tree of a window.", {"pid", "window_id"}},
      {"get_window_state", "Elements and a screenshot of a window.", {"pid", "window_id", "include_screenshot"}},
      {"verify_state", "Check a window's state.", {"pid", "window_id"}},
      {"get_screen_size", "The screen size.", {}},
      {"launch_app", "Launch an app.", {"bundle_id", "name"}},
      {"click", "Click an element or a point.",
       {"pid", "window_id", "element_token", "element_index", "x", "y", "delivery_mode"}},
      {"double_click", "Double-click.", {"pid", "window_id", "element_token", "element_index", "x", "y"}},
      {"right_click", "Right-click.", {"pid", "window_id", "element_token", "element_index", "x", "y"}},
      {"drag", "Drag.", {"pid", "window_id", "from_x", "from_y", "to_x", "to_y"}},
      {"scroll", "Scroll.", {"pid", "window_id", "element_token", "direction", "by", "amount"}},
      {"type_text", "Type text.", {"pid", "window_id", "element_token", "text"}},
      {"press_key", "Press a key.", {"pid", "window_id", "key"}},
      {"hotkey", "Press a key combination.", {"pid", "window_id", "keys"}},
      {"set_value", "Set an element's value.", {"pid", "window_id", "element_token", "value"}},
      {"invoke_menu", "Invoke a menu item.", {"pid", "path"}},
      {"get_desktop_state", "A screenshot of the whole screen.", {}},
      {"zoom", "A zoomed screenshot of a region.", {"pid", "window_id", "x", "y", "width", "height"}},
      {"bring_to_front", "Bring a window to the front.", {"pid", "window_id"}},
      {"clipboard_read", "Read the clipboard.", {}},
      {"page", "Page through a window.", {"pid", "window_id", "direction"}},
      {"start_session", "Start a driver session.", {"session", "capture_scope"}},
      {"end_session", "End a driver session.", {"session"}},
      {"get_browser_state", "The browser's state.", {"pid"}},
      {"browser_click", "Click in the browser.", {"pid", "selector"}},
      {"browser_type", "Type in the browser.", {"pid", "text"}},
      {"browser_navigate", "Navigate the browser.", {"pid", "url"}},
      {"browser_pointer", "Move the browser's pointer.", {"pid", "x", "y"}},
      {"browser_dialog", "Answer a browser dialog.", {"pid", "accept"}},
      {"set_agent_cursor_enabled", "Show or hide the agent cursor.", {"enabled"}},
  };
  return specs;
}

Json tools_list() {
  Json tools = Json::array();
  for (const ToolSpec& s : tool_specs()) {
    Json props = Json::object();
    for (const char* p : s.properties) {
      Json prop = Json::object();
      // Copied into a string so that the comparisons below are by content and not by pointer.
      const std::string name = p;
      if (name == "pid" || name == "element_index") {
        prop["type"] = "integer";
      } else if (name == "x" || name == "y" || name == "amount") {
        prop["type"] = "number";
      } else if (name == "include_screenshot" || name == "accept" || name == "enabled") {
        prop["type"] = "boolean";
      } else {
        // This includes window_id, although a world may give it as a number; key_of() makes the
        // two forms match.
        prop["type"] = "string";
      }
      props[name] = std::move(prop);
    }
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    tools.push_back(Json{{"name", s.name}, {"description", s.description}, {"inputSchema", std::move(schema)}});
  }
  return tools;
}

// The text that names a window in keys: a number's JSON text, a string trimmed.
std::string key_of(const Json& id) {
  // The number 42 and the string " 42 " both give "42", so a client may send a window id in either
  // form. A blank string, or a value of another type, gives an empty key, which check_world
  // rejects in a world and window() takes as no id given.
  if (id.is_number()) return id.dump();
  if (!id.is_string()) return {};
  std::string s = id.get<std::string>();
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

Json text_item(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// A null `structured` leaves structuredContent out, whereas an empty object is still sent;
// list_apps relies on that difference. Unlike the structured part, isError is present in successes
// as well.
Json tool_result(std::string text, Json structured = nullptr, bool is_error = false) {
  Json r = Json::object();
  r["content"] = Json::array({text_item(std::move(text))});
  r["isError"] = is_error;
  if (!structured.is_null()) r["structuredContent"] = std::move(structured);
  return r;
}

}  // namespace

// The mutable state behind the host. It has no lock of its own: FakeDesktopHost reaches its
// changing members with mu_ held.
struct FakeDesktopHost::World {
  struct Element {
    // Kept as raw JSON so that a field the world leaves out is also left out of the snapshot.
    Json source;  // role, label, value, parent, frame as the world gives them
  };
  struct Window {
    int64_t pid = 0;
    Json window_id;
    // The form of window_id used for lookups; window_id itself is sent back just as the world gave
    // it.
    std::string key;
    std::string title;
    Json bounds;
    std::string png_b64;
    uint32_t shot_w = 0, shot_h = 0;  // the screenshot's size
    // An index into elements, checked against their number only when a snapshot is made.
    std::optional<int64_t> focused;
    std::vector<Element> elements;
    std::string snapshot;       // the latest snapshot id handed out
    std::vector<int> pending;   // probes left before a pending change shows
    // Changes shown so far, which is the number in the "changed N" text.
    int changes = 0;
    // Set by the effect "never_settles" and not cleared again, so from then on no two snapshots of
    // the window are alike.
    bool churning = false;
    bool front = false;
  };
  // How one tool behaves. The defaults describe a tool without a rule, and act() uses a default
  // Rule for that case.
  struct Rule {
    std::string effect;
    // Which get_window_state after the action first shows the change: 1 is the next one, and 0 or
    // less means at once.
    int from_probe = 1;
    bool delivery_failure = false;
    bool foreground_fails = false;
    std::string escalation = "foreground";
    std::string refuse;
    Json result = Json::object();
    std::optional<Json> error;  // a string: isError with that text; null: isError without content
  };
  // A disturbance for matching requests. An empty method or tool matches any, and a negative
  // `times` never runs out.
  struct Fault {
    std::string method;
    std::string tool;
    int times = 1;
    Json spec;
  };

  Json apps = Json::array();
  bool send_apps = true;
  uint32_t screen_w = 1512, screen_h = 982;
  // Filled in the constructor only, so the pointers that window() returns stay valid.
  std::vector<Window> windows;
  std::string policy_mode = "allow";
  Json policy_refuse = Json::object();
  std::map<std::string, Rule> rules;
  std::vector<Fault> faults;
  std::set<std::string> sessions;
  // Shared by the windows, so a snapshot id is not repeated and a token from one window is stale
  // in another.
  uint32_t next_snapshot = 1;
  int restarts = 0;

  explicit World(const Json& w) {
    apps = w.value("apps", Json::array());
    send_apps = w.value("send_apps", true);
    if (w.contains("screen")) {
      screen_w = w["screen"].value("width", screen_w);
      screen_h = w["screen"].value("height", screen_h);
    }
    for (const Json& jw : w.value("windows", Json::array())) {
      Window win;
      win.pid = jw.value("pid", int64_t{0});
      win.window_id = jw.value("window_id", Json(0));
      win.key = key_of(win.window_id);
      win.title = jw.value("title", std::string());
      win.bounds = jw.value("bounds", Json{{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}});
      const Json shot = jw.value("screenshot", Json::object());
      // The screenshot takes the window's size unless the world gives one: bounds of 1000x700 and
      // no screenshot give a 1000x700 image. Giving 1600x1200 for an 800x600 window makes image
      // and window coordinates differ by a factor of two.
      const uint32_t sw = shot.value("width", win.bounds.value("width", 800u));
      const uint32_t sh = shot.value("height", win.bounds.value("height", 600u));
      // Encoded once here, since window_state() sends the same image with each snapshot that asks
      // for one.
      win.png_b64 = crypto::base64_encode(solid_png(sw, sh));
      win.shot_w = sw;
      win.shot_h = sh;
      if (jw.contains("focused") && jw["focused"].is_number_integer()) win.focused = jw["focused"].get<int64_t>();
      for (const Json& e : jw.value("elements", Json::array())) win.elements.push_back({e});
      windows.push_back(std::move(win));
    }
    const Json policy = w.value("policy", Json::object());
    policy_mode = policy.value("mode", std::string("allow"));
    policy_refuse = policy.value("refuse", Json::object());
    // A named copy, because items() only refers to the object and must not outlive it.
    const Json actions = w.value("actions", Json::object());
    for (const auto& [name, r] : actions.items()) {
      Rule rule;
      rule.effect = r.value("effect", std::string());
      rule.from_probe = r.value("effect_from_probe", 1);
      rule.delivery_failure = r.value("delivery_failure", false);
      rule.foreground_fails = r.value("foreground_fails", false);
      rule.escalation = r.value("escalation", std::string("foreground"));
      rule.refuse = r.value("refuse", std::string());
      rule.result = r.value("result", Json::object());
      // Tests for the key and not for null, as a null error has its own meaning.
      if (r.contains("error")) rule.error = r["error"];
      rules[name] = std::move(rule);
    }
    for (const Json& f : w.value("faults", Json::array())) {
      faults.push_back({f.value("method", std::string()), f.value("tool", std::string()), f.value("times", 1), f});
    }
  }

  // Finds the window that a call addresses. Without a usable window_id the first window of that
  // pid, in the world's order, is taken. A non-null result also tells the caller that args is an
  // object.
  Window* window(const Json& args) {
    if (!args.is_object() || !args.contains("pid")) return nullptr;
    const Json& pid = args["pid"];
    if (!pid.is_number()) return nullptr;
    const std::string key = args.contains("window_id") ? key_of(args["window_id"]) : std::string();
    for (Window& w : windows) {
      if (w.pid != pid.get<int64_t>()) continue;
      if (key.empty() || w.key == key) return &w;
    }
    return nullptr;
  }

  // The fault for this request, its count taken; null when none applies.
  Json take_fault(const std::string& method, const std::string& tool) {
    // The first match in the world's order wins. With "times": 2, two matching requests take the
    // fault and the third falls through to a later entry or to none. Only the entry that is
    // returned is counted down.
    for (Fault& f : faults) {
      if (f.times == 0) continue;
      if (!f.method.empty() && f.method != method) continue;
      if (!f.tool.empty() && f.tool != tool) continue;
      if (f.times > 0) --f.times;
      return f.spec;
    }
    return nullptr;
  }

  // The first change appends a "Status" element reading "changed 1"; later ones rewrite its value
  // to "changed 2" and so on. back() finds it because nothing else adds elements after
  // construction. The element count thus grows once, and existing indexes keep their meaning.
  void apply_change(Window& w) {
    ++w.changes;
    if (w.changes == 1) {
      w.elements.push_back({Json{{"role", "AXStaticText"}, {"label", "Status"}, {"value", "changed 1"},
                                 {"frame", {{"x", 10}, {"y", 10}, {"w", 200}, {"h", 20}}}}});
    } else {
      w.elements.back().source["value"] = fmt::format("changed {}", w.changes);
    }
  }

  Json window_state(Window& w, bool screenshot) {
    // Changes are applied before the elements are copied out, so this very snapshot shows them.
    // Because of this, reading the state is not a neutral act: it advances the pending counts and
    // makes earlier tokens stale.
    if (w.churning) apply_change(w);
    // Each probe lowers every count, but changes leave from the front only, in the order of the
    // actions. A count of 2 becomes 1 on the first probe, which shows nothing, and 0 on the
    // second, which shows the change. A later entry that is due sooner waits for those ahead of
    // it.
    for (int& left : w.pending) --left;
    while (!w.pending.empty() && w.pending.front() <= 0) {
      w.pending.erase(w.pending.begin());
      apply_change(w);
    }
    // The first snapshot is "s00000001", and its third element gets the token "s00000001:2".
    w.snapshot = fmt::format("s{:08x}", next_snapshot++);
    Json elements = Json::array();
    for (size_t i = 0; i < w.elements.size(); ++i) {
      const Json& src = w.elements[i].source;
      Json e = Json::object();
      e["element_index"] = i;
      e["element_token"] = fmt::format("{}:{}", w.snapshot, i);
      e["role"] = src.value("role", std::string("AXUnknown"));
      if (src.contains("label")) e["label"] = src["label"];
      if (src.contains("value")) e["value"] = src["value"];
      if (src.contains("parent")) e["parent_index"] = src["parent"];
      if (src.contains("frame")) e["frame"] = src["frame"];
      elements.push_back(std::move(e));
    }
    Json s = Json::object();
    s["snapshot_id"] = w.snapshot;
    s["pid"] = w.pid;
    s["window_id"] = w.window_id;
    s["title"] = w.title;
    s["window_bounds"] = w.bounds;
    // An index outside the elements leaves focused_element out. This runs before the elements are
    // moved into the reply below, which would leave nothing to copy from.
    if (w.focused && *w.focused >= 0 && static_cast<size_t>(*w.focused) < elements.size()) {
      s["focused_element"] = elements[static_cast<size_t>(*w.focused)];
    }
    s["elements"] = std::move(elements);
    if (screenshot) {
      s["screenshot_width"] = w.shot_w;
      s["screenshot_height"] = w.shot_h;
    }
    Json r = Json::object();
    r["content"] = Json::array({text_item(fmt::format("Window \"{}\" of pid {}: {} elements, snapshot {}", w.title,
                                                      w.pid, w.elements.size(), w.snapshot))});
    if (screenshot) r["content"].push_back(Json{{"type", "image"}, {"data", w.png_b64}, {"mimeType", "image/png"}});
    r["isError"] = false;
    r["structuredContent"] = std::move(s);
    return r;
  }

  // One action on a window: refusals, delivery, addressing, then its effect.
  Json act(const std::string& name, const Json& args) {
    // The order of the checks decides which error a test sees: an unknown window comes first, then
    // a scripted refusal, then failed delivery, then a bad token or index. None of these returns
    // changes the window.
    Window* w = window(args);
    if (w == nullptr) return tool_result("window_not_found: no window for that pid and window_id", nullptr, true);
    const auto it = rules.find(name);
    Rule rule = it != rules.end() ? it->second : Rule{};
    if (!rule.refuse.empty()) return tool_result("exact-target refused: " + rule.refuse, nullptr, true);
    const bool foreground = args.value("delivery_mode", std::string()) == "foreground";
    // A window in front is exempt from both flags. Otherwise delivery_failure fails a call unless
    // its delivery_mode is "foreground", and foreground_fails fails it in either mode, leaving
    // bring_to_front as the way through. The error names the rule's escalation target.
    if (!w->front && ((rule.delivery_failure && !foreground) || rule.foreground_fails)) {
      return tool_result(std::string(kDeliveryFailure), Json{{"escalation", {{"target", rule.escalation}}}}, true);
    }
    std::string what = "at a point";
    if (args.contains("element_token")) {
      const std::string token = args["element_token"].is_string() ? args["element_token"].get<std::string>() : "";
      // Only tokens of the window's latest snapshot count: after a second get_window_state the
      // tokens of the first are stale. Before any snapshot the id is empty, and the first test
      // turns down whatever token comes. An action by itself does not make tokens stale.
      if (w->snapshot.empty() || !token.starts_with(w->snapshot + ":")) {
        return tool_result("stale element_token: call get_window_state for a fresh one", nullptr, true);
      }
      what = "element " + token;
    } else if (args.contains("element_index")) {
      const Json& index = args["element_index"];
      if (!index.is_number_integer() || index.get<int64_t>() < 0 ||
          static_cast<size_t>(index.get<int64_t>()) >= w->elements.size()) {
        return tool_result("element_index out of range", nullptr, true);
      }
      what = "element " + index.dump();
    } else if (args.contains("x") && args.contains("y")) {
      what = fmt::format("at ({}, {})", args["x"].dump(), args["y"].dump());
    }
    // A rule's effect wins over the default, so "none" on click makes a click that reports success
    // and changes nothing. Without a rule, click gives "change" and verify_state gives "none".
    std::string effect = rule.effect.empty() ? (kMutating.contains(name) ? "change" : "none") : rule.effect;
    if (effect == "change") {
      if (rule.from_probe <= 0) {
        apply_change(*w);
      } else {
        // Held back to imitate an application that reacts late; window_state() counts it down.
        w->pending.push_back(rule.from_probe);
      }
    } else if (effect == "never_settles") {
      w->churning = true;
    }
    Json structured = Json{{"success", true}, {"pid", w->pid}, {"window_id", w->window_id}};
    // Laid over the defaults, so a rule can add fields or replace one, for instance turning
    // "success" to false.
    for (const auto& [k, v] : rule.result.items()) structured[k] = v;
    return tool_result(fmt::format("{} {}", name, what), std::move(structured));
  }

  Json call(const std::string& name, const Json& args) {
    // A scripted error comes before the dispatch, so it works for any tool name, including the
    // listings and names not in tool_specs().
    if (const auto rule = rules.find(name); rule != rules.end() && rule->second.error) {
      if (rule->second.error->is_string()) return tool_result(rule->second.error->get<std::string>(), nullptr, true);
      return Json{{"content", Json::array()}, {"isError", true}};
    }
    if (name == "list_apps") {
      std::string text;
      for (const Json& a : apps) {
        // dump() keeps the quotes of a string, so a line reads "Notes" (pid 12), quotes included.
        if (a.is_object()) text += fmt::format("{} (pid {})\n", a.value("name", Json("")).dump(), a.value("pid", Json(0)).dump());
      }
      // With send_apps false the structured part is an empty object, and a client has only the
      // text to read the apps from.
      return tool_result(text.empty() ? "no apps" : text, send_apps ? Json{{"apps", apps}} : Json::object());
    }
    if (name == "list_windows") {
      Json list = Json::array();
      for (const Window& w : windows) {
        list.push_back(Json{{"pid", w.pid}, {"window_id", w.window_id}, {"title", w.title}, {"bounds", w.bounds}});
      }
      return tool_result(fmt::format("{} windows", list.size()), Json{{"windows", std::move(list)}});
    }
    if (name == "get_window_state") {
      Window* w = window(args);
      if (w == nullptr) return tool_result("window_not_found: no window for that pid and window_id", nullptr, true);
      return window_state(*w, args.value("include_screenshot", true));
    }
    if (name == "get_desktop_state" || name == "zoom") {
      // A zoom is 800x600 whatever region was asked for; the desktop image has the world's screen
      // size. Neither looks up a window.
      const uint32_t width = name == "zoom" ? 800 : screen_w, height = name == "zoom" ? 600 : screen_h;
      Json r = tool_result(fmt::format("{} {}x{}", name, width, height),
                           Json{{"width", width}, {"height", height}});
      r["content"].push_back(
          Json{{"type", "image"}, {"data", crypto::base64_encode(solid_png(width, height))}, {"mimeType", "image/png"}});
      return r;
    }
    if (name == "bring_to_front") {
      Window* w = window(args);
      if (w == nullptr) return tool_result("window_not_found: no window for that pid and window_id", nullptr, true);
      // The flag is cleared everywhere before it is set on the target, so at most one window is in
      // front.
      for (Window& other : windows) other.front = false;
      w->front = true;
      return tool_result("brought to front", Json{{"success", true}});
    }
    // Sessions form a set: starting one twice keeps a single entry, and ending one that was not
    // started changes nothing. Both still report success.
    if (name == "start_session" || name == "end_session") {
      const std::string session = args.value("session", std::string());
      if (name == "start_session") {
        sessions.insert(session);
      } else {
        sessions.erase(session);
      }
      return tool_result(name + " " + session, Json{{"session", session}});
    }
    bool known = false;
    for (const ToolSpec& s : tool_specs()) known = known || name == s.name;
    if (!known) return tool_result("unknown tool: " + name, nullptr, true);
    // Naming both pid and window_id sends even a reading tool such as verify_state through act(),
    // so window lookup and rules apply to it. The next line does the same for a changing tool with
    // a pid alone, as invoke_menu has no window_id in its schema.
    if (args.is_object() && args.contains("pid") && args.contains("window_id")) return act(name, args);
    if (kMutating.contains(name) && args.is_object() && args.contains("pid")) return act(name, args);
    return tool_result(name + " done", Json{{"success", true}});
  }

  // A refusal for a named tool carries its own message and applies in "allow" mode too. The mode
  // "unsupported" does not get here, since handle() answers it with an error.
  Json policy(const Json& params) {
    const std::string name = params.value("name", std::string());
    if (policy_refuse.contains(name)) return Json{{"allowed", false}, {"message", policy_refuse[name]}};
    if (policy_mode == "refuse") return Json{{"allowed", false}, {"message", "refused by the host's policy"}};
    return Json{{"allowed", true}, {"message", ""}};
  }
};

// Returns the first problem found, or no value for a usable world.
std::optional<std::string> check_world(const Json& world) {
  if (!world.is_object()) return "the world must be a JSON object";
  if (world.contains("apps") && !world["apps"].is_array()) return "apps must be an array";
  // The key is tested in the loop condition because reading a missing key of a const JSON object
  // with [] is not allowed.
  for (size_t i = 0; world.contains("apps") && i < world["apps"].size(); ++i) {
    const Json& a = world["apps"][i];
    if (!a.is_object() || !a.contains("pid") || !a["pid"].is_number_integer()) {
      return fmt::format("apps[{}] needs an integer pid", i);
    }
  }
  if (world.contains("windows") && !world["windows"].is_array()) return "windows must be an array";
  for (size_t i = 0; world.contains("windows") && i < world["windows"].size(); ++i) {
    const Json& w = world["windows"][i];
    if (!w.is_object() || !w.contains("pid") || !w["pid"].is_number_integer()) {
      return fmt::format("windows[{}] needs an integer pid", i);
    }
    if (!w.contains("window_id") || key_of(w["window_id"]).empty()) {
      return fmt::format("windows[{}] needs a window_id", i);
    }
    if (w.contains("elements") && !w["elements"].is_array()) return fmt::format("windows[{}].elements must be an array", i);
    if (w.contains("screenshot")) {
      const Json& s = w["screenshot"];
      // Parsed JSON stores non-negative integers as unsigned, so -1, 1.5 and a missing value fail
      // the type tests. These come first, so both keys are known to exist when the comparisons
      // with 0 read them.
      if (!s.is_object() || !s.value("width", Json()).is_number_unsigned() ||
          !s.value("height", Json()).is_number_unsigned() || s["width"] == 0 || s["height"] == 0) {
        return fmt::format("windows[{}].screenshot needs a positive width and height", i);
      }
    }
  }
  if (world.contains("actions") && !world["actions"].is_object()) return "actions must be an object";
  if (world.contains("faults") && !world["faults"].is_array()) return "faults must be an array";
  if (world.contains("policy")) {
    const std::string mode = world["policy"].value("mode", std::string("allow"));
    if (mode != "allow" && mode != "refuse" && mode != "unsupported") {
      return "policy.mode must be allow, refuse or unsupported";
    }
  }
  return std::nullopt;
}

FakeDesktopHost::FakeDesktopHost(Json world, std::optional<std::string> state_file, std::optional<std::string> record)
    : world_(std::make_unique<World>(world)), state_file_(std::move(state_file)), record_(std::move(record)) {
  // The world was passed to World without being moved from, so its token can still be read here.
  const std::string token = world.value("token", std::string(kDefaultToken));
  // The world is already built at this point, as handle() needs it from the first request on. The
  // state file comes last because it holds the URL, which only a created server has.
  server_ = std::make_unique<RpcHttpServer>([this](const HttpExchange& x) { return handle(x); }, token);
  server_->set_on_restart([this](const std::string& url, const std::string& t) { write_state_file(url, t); });
  write_state_file(server_->url(), server_->token());
}

// The server's callbacks hold `this`, so it is destroyed while the members they use still exist.
FakeDesktopHost::~FakeDesktopHost() { server_.reset(); }

std::string FakeDesktopHost::url() const { return server_->url(); }
std::string FakeDesktopHost::token() const { return server_->token(); }

// Runs at construction and again on a restart, so that a client rereading the file finds the new
// URL and token. Errors in making the directory go into ec instead of being thrown, and the result
// of the write is dropped, so the host runs on without the file.
void FakeDesktopHost::write_state_file(const std::string& url, const std::string& token) const {
  if (!state_file_) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(*state_file_).parent_path(), ec);
  (void)write_file_atomic(*state_file_, Json{{"url", url}, {"token", token}}.dump() + "\n");
}

HttpAnswer FakeDesktopHost::handle(const HttpExchange& x) {
  // A body that is not JSON, or not an object, does not throw: it gives an empty method with null
  // params and id, is recorded like the rest, and is answered with -32601.
  const Json message = Json::parse(x.body, nullptr, false);
  const std::string method = message.is_object() ? message.value("method", std::string()) : std::string();
  const Json params = message.is_object() ? message.value("params", Json()) : Json();
  const Json id = message.is_object() ? message.value("id", Json()) : Json();
  const std::string tool = method == "tools/call" && params.is_object() ? params.value("name", std::string()) : "";

  Json fault;
  Json result;
  std::optional<Json> error;
  {
    // One lock covers recording, the fault and the tool call, so requests take effect one at a
    // time, in the order of calls_.
    std::lock_guard lock(mu_);
    calls_.push_back({method, params, x.body});
    if (record_) {
      std::ofstream out(*record_, std::ios::app);
      out << Json{{"method", method}, {"params", params}}.dump() << "\n";
    }
    // Waiters need mu_ to go on, so they wake up to a world in which this call has already taken
    // effect, though its answer may not be out yet.
    cv_.notify_all();
    // The fault is taken first, but the method still runs: a click answered with a scripted status
    // 500 has changed its window all the same.
    fault = world_->take_fault(method, tool);
    if (method == "tools/list") {
      result = Json{{"tools", tools_list()}};
    } else if (method == "tools/call") {
      result = world_->call(tool, params.is_object() ? params.value("arguments", Json::object()) : Json::object());
    } else if (method == "tolvo/checkPolicy" && world_->policy_mode != "unsupported") {
      result = world_->policy(params);
    } else {
      error = Json{{"code", -32601}, {"message", method == "tolvo/checkPolicy" ? "Method not supported"
                                                                                : "Method not found"}};
    }
  }

  HttpAnswer answer;
  Json reply = Json{{"jsonrpc", "2.0"}, {"id", id}};
  if (error) {
    reply["error"] = *error;
  } else {
    reply["result"] = std::move(result);
  }
  answer.body = reply.dump();
  // From here on a fault alters a complete answer. The kinds exclude one another, and the first
  // key found wins. A fault that names none of them leaves the answer as it is and can only delay
  // it.
  if (fault.is_null()) return answer;
  if (fault.contains("status")) {
    answer.status = fault["status"].get<int>();
    answer.body = "fault";
    answer.content_type = "text/plain";
  } else if (fault.value("non_json", false)) {
    answer.body = "this is not JSON {";
  } else if (fault.value("error_and_result", false)) {
    // Sends "error": null next to a result, to see how a client treats an answer with both
    // members.
    answer.body = Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", nullptr}, {"result", Json::object()}}.dump();
  } else if (fault.value("array", false)) {
    // Wraps the normal reply in an array, like a batch answer with one entry.
    answer.body = Json::array({reply}).dump();
  } else if (fault.value("null_result", false)) {
    answer.body = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", nullptr}}.dump();
  } else if (fault.value("hang_up", false)) {
    answer.hang_up = true;
  } else if (fault.value("restart", false)) {
    // The counter belongs to the world and the first lock has been released, so mu_ is taken
    // again. The token ends in "-restart-1", then "-restart-2", and so differs from the one
    // before.
    std::lock_guard lock(mu_);
    answer.restart_token = fmt::format("{}-restart-{}", kDefaultToken, ++world_->restarts);
  }
  // Applies on top of the other kinds as well, so a status or a hang-up can also come late.
  answer.delay = std::chrono::milliseconds(fault.value("delay_ms", 0));
  return answer;
}

std::vector<Call> FakeDesktopHost::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> FakeDesktopHost::tool_calls(const std::string& tool) const {
  std::vector<Call> out;
  // calls() returns a copy made under the lock, so the entries can be moved out and the loop needs
  // no lock.
  for (Call& c : calls()) {
    if (c.method == "tools/call" && c.params.is_object() && c.params.value("name", std::string()) == tool) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Counts requests since construction, not since this call, so it returns true at once when `n`
// have already been recorded. On a time-out the result is the condition's value at that moment.
bool FakeDesktopHost::wait_calls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

// A copy, so the caller can look at it while requests go on changing the set.
std::set<std::string> FakeDesktopHost::sessions() const {
  std::lock_guard lock(mu_);
  return world_->sessions;
}

}  // namespace tolvo::fake_host
