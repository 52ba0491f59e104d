// The listing of the desktop host's tools through the action catalog, and
// the desktop action pipeline: ComputerHttpMcpTransport::call_tool.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/tool_media/hybrid.h"
#include "src/agent/tool_media/mcp_content.h"
#include "src/agent/tools/mcp/computer_actions.h"
#include "src/agent/tools/mcp/computer_catalog.h"
#include "src/agent/tools/mcp/computer_http/appendix.h"
#include "src/agent/tools/mcp/computer_http/args.h"
#include "src/agent/tools/mcp/computer_http/browser.h"
#include "src/agent/tools/mcp/computer_http/recovery.h"
#include "src/agent/tools/mcp/computer_http/snapshot_cache.h"
#include "src/agent/tools/mcp/computer_http/transport.h"
#include "src/agent/tools/mcp/computer_http/vision.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/error_public/markers.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::mcp {

namespace asio = boost::asio;
using computer_http::targeting::WindowFingerprint;
using json::OrderedJson;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::tools::mcp::computer_http";
constexpr std::string_view kFiltered = "computer MCP tools filtered by agent allowlist";

// --- Listing ---

constexpr std::string_view kSystemBrowserMarker = "Tolvo system-browser";
constexpr std::string_view kSystemBrowserNote =
    "\n\nTolvo system-browser: prefer the `browser` tool for Tolvo in-app tabs. For system Chrome/Edge: start_session "
    "(or omit session \u2014 Tolvo auto-starts `tolvo-computer`) \u2192 list_windows \u2192 get_browser_state(pid, "
    "window_id, snapshot_format:\"semantic_v2\") \u2192 browser_click/type/navigate with target_id, tab_id, ref, and "
    "the same session. Refs go stale after navigation; re-snapshot. Prefer isolated profiles; existing-profile attach "
    "(browser_prepare) is not exposed to the agent.";
constexpr std::string_view kSystemBrowserTools[] = {"browser_click",    "browser_type",      "browser_navigate",
                                                    "browser_pointer",  "browser_dialog",    "get_browser_state",
                                                    "start_session",    "end_session"};

constexpr double kWaitMaxSeconds = 8.0;
constexpr double kWaitMinSeconds = 0.05;
constexpr double kWaitSettleSeconds = 3.0;
constexpr double kWaitSleepSeconds = 0.5;

std::string shortest(double v) { return fmt::format("{}", v); }

McpToolInfo wait_tool() {
  McpToolInfo tool;
  tool.name = computer_catalog::with_prefix("wait");
  tool.description = fmt::format(
      "Let the UI settle before the next action. With `pid` + `window_id` this polls the window and returns as soon "
      "as it stops changing (reports `settled`), so `seconds` is a budget, not a sleep \u2014 pass a generous one. "
      "Without a window it sleeps for `seconds`. Max {}s.",
      shortest(kWaitMaxSeconds));
  OrderedJson properties = OrderedJson::object();
  properties["seconds"] = {{"type", "number"},
                           {"description", fmt::format("Budget in seconds (0.05\u2013{}). Default {} when polling a "
                                                       "window, {} when sleeping.",
                                                       shortest(kWaitMaxSeconds), shortest(kWaitSettleSeconds),
                                                       shortest(kWaitSleepSeconds))}};
  properties["pid"] = {{"type", "number"}, {"description", "Process to poll for stability."}};
  properties["window_id"] = {{"description", "Window to poll for stability (with `pid`)."}};
  properties["until"] = {
      {"type", "string"},
      {"enum", {"stable", "duration"}},
      {"description", "Force a mode. Defaults to `stable` when pid + window_id are given, else `duration`."}};
  tool.input_schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  return tool;
}

// `value` with 0x01 replaced in every string and key, in place; an object
// is rebuilt only when one of its keys holds the byte.
void neutralize_json(OrderedJson& value) {
  if (value.is_string()) {
    std::string& s = value.get_ref<std::string&>();
    if (s.find('\x01') != std::string::npos) s = neutralize_markers(s);
  } else if (value.is_array()) {
    for (OrderedJson& item : value) neutralize_json(item);
  } else if (value.is_object()) {
    bool marked_key = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      marked_key = marked_key || it.key().find('\x01') != std::string::npos;
      neutralize_json(it.value());
    }
    if (!marked_key) return;
    OrderedJson out = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[neutralize_markers(it.key())] = std::move(it.value());
    value = std::move(out);
  }
}

// --- Pipeline records and texts ---

constexpr std::string_view kDefaultSession = "tolvo-computer";
constexpr std::chrono::milliseconds kEffectPause{150};
constexpr std::chrono::milliseconds kEffectWindow{400};

constexpr std::string_view kNameEmpty = "computer tool name is empty";
constexpr std::string_view kNotAllowed = "computer tool not allowed: {} (not on agent allowlist)";
constexpr std::string_view kStableFallbackNote =
    "Stability wait needs pid + window_id; slept for a fixed duration instead.";
constexpr std::string_view kDurationNote =
    "Slept for a fixed duration. Pass pid + window_id to wait until the UI actually stops changing instead.";
constexpr std::string_view kStillChanging =
    "Window was still changing after {}s. It may be loading or animating \u2014 wait again with a larger `seconds` "
    "before acting on element positions.";
constexpr std::string_view kUnchangedNote =
    "No AX-observable change in this window. The action may still have worked (canvas / custom-drawn UI is "
    "invisible to AX). If you expected a visible change, re-check with get_window_state (add a screenshot), or retry "
    "with delivery_mode:\"foreground\".";
constexpr std::string_view kUnknownNote =
    "Effect check did not complete in time; verify with get_window_state if the outcome matters.";
constexpr std::string_view kCaptureUnchangedNote =
    "Pixel-identical to the previous capture of this surface \u2014 nothing on screen moved since then. If you were "
    "waiting on a load or a click to take effect, it has not happened yet: wait (with pid + window_id) before looking "
    "again.";
constexpr std::string_view kEscalationNote =
    "Tolvo retried this click automatically; no need to repeat the foreground / bring_to_front steps yourself.";
constexpr std::string_view kForegroundRung = "retried with delivery_mode=foreground";
constexpr std::string_view kBringToFrontRung = "brought window to front, retried with delivery_mode=foreground";
constexpr std::string_view kSessionNote = "Tolvo injected session={} (auto-started if needed).";
constexpr std::string_view kStartSessionFailed = "start_session failed";
constexpr std::string_view kFollowEscalationHint =
    "\n\nTolvo recovery: follow cua_effect.escalation when present \u2014 `pixel`/`px`: click PNG pixel x,y read off "
    "the same snapshot's screenshot (match screenshot_width/height); `page`: web content \u2014 use get_browser_state "
    "+ browser_* (or Tolvo `browser` for in-app tabs); `foreground`: retry only this action with "
    "delivery_mode:\"foreground\". Without an escalation hint, re-run get_window_state for a fresh element_token "
    "(prefer a labeled AXButton/AXRow).";

double clamp_wait(double seconds) { return std::clamp(seconds, kWaitMinSeconds, kWaitMaxSeconds); }

const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* non_blank_string(const OrderedJson& object, std::string_view key) {
  const OrderedJson* m = member(object, key);
  if (m == nullptr || !m->is_string() || utf8::trim(m->get_ref<const std::string&>()).empty()) return nullptr;
  return &m->get_ref<const std::string&>();
}

runtime::Clock::duration seconds_duration(double s) {
  return std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::duration<double>(s));
}

std::pair<std::string, bool> stability_record(const StabilityOutcome& outcome, double budget) {
  OrderedJson record = OrderedJson::object();
  record["success"] = true;
  record["mode"] = "stable";
  record["settled"] = outcome.settled;
  record["waited_seconds"] = std::round(outcome.waited_seconds * 1000) / 1000;
  record["samples"] = outcome.samples;
  record["budget_seconds"] = budget;
  if (!outcome.settled) record["note"] = fmt::format(fmt::runtime(kStillChanging), shortest(budget));
  return {json::dump(record), false};
}

// The reason of a refused start_session: the first content text.
std::string start_session_reason(const OrderedJson& result) {
  const OrderedJson* content = member(result, "content");
  if (content != nullptr && content->is_array() && !content->empty()) {
    if (const OrderedJson* text = member((*content)[0], "text"); text != nullptr && text->is_string()) {
      return text->get<std::string>();
    }
  }
  return std::string(kStartSessionFailed);
}

// Whatever reaches the model from the host loses its 0x01 bytes.
std::unexpected<Error> host_failure(std::string_view text) { return fail(neutralize_markers(text)); }

}  // namespace

asio::awaitable<Result<std::vector<McpToolInfo>>> ComputerHttpMcpTransport::list_tools() const {
  std::string method = "tools/list";
  Result<OrderedJson> listed = co_await rpc(std::move(method), OrderedJson::object());
  if (!listed) co_return host_failure(listed.error().message());
  neutralize_json(*listed);
  const OrderedJson* tools = member(*listed, "tools");
  if (tools == nullptr || !tools->is_array()) co_return fail("tools/list missing tools array");
  const std::unordered_set<std::string>& allowed = computer_catalog::allowlist();
  const std::string wait_name = computer_catalog::with_prefix("wait");
  std::vector<McpToolInfo> out;
  uint64_t skipped = 0;
  bool has_wait = false;
  for (const OrderedJson& entry : *tools) {
    std::optional<McpToolInfo> tool = parse_local_tool(entry);
    if (!tool) continue;
    if (!allowed.contains(tool->name)) {
      ++skipped;
      continue;
    }
    neutralize_json(tool->input_schema);
    computer_http::args::steer_element_token_schema(tool->description, tool->input_schema);
    if (tool->name == "scroll") computer_http::args::steer_scroll_schema(tool->description, tool->input_schema);
    if (std::ranges::find(kSystemBrowserTools, tool->name) != std::end(kSystemBrowserTools) &&
        tool->description.find(kSystemBrowserMarker) == std::string::npos) {
      tool->description += kSystemBrowserNote;
    }
    tool->name = computer_catalog::with_prefix(tool->name);
    has_wait = has_wait || tool->name == wait_name;
    out.push_back(std::move(*tool));
  }
  if (skipped > 0) {
    log::debug(kTarget, kFiltered,
               {{"kept", static_cast<uint64_t>(out.size())}, {"skipped", skipped},
                {"allowlist", computer_catalog::catalog_version()}});
  }
  if (computer_catalog::is_allowed("wait") && !has_wait) out.push_back(wait_tool());
  co_return out;
}

asio::awaitable<Result<std::pair<std::string, bool>>> ComputerHttpMcpTransport::call_tool(
    std::string name, OrderedJson arguments) const {
  namespace args = computer_http::args;
  namespace targeting = computer_http::targeting;
  namespace recovery = computer_http::recovery;
  namespace vision = computer_http::vision;

  // 1. Name. The allowlist test takes the given name, so that a doubled
  // prefix is refused rather than sent with one prefix left.
  const std::string action(computer_catalog::strip_prefix(name).value_or(name));
  if (action.empty()) co_return fail(std::string(kNameEmpty));
  if (!computer_catalog::is_allowed(name)) co_return fail(fmt::format(fmt::runtime(kNotAllowed), action));

  // 2. The harness-local wait.
  if (action == "wait") {
    std::optional<double> requested = args::json_f64(member(arguments, "seconds"));
    if (args::wants_stability_wait(arguments)) {
      if (std::optional<WindowKey> key = targeting::effect_target_key(arguments)) {
        const double budget = clamp_wait(requested.value_or(kWaitSettleSeconds));
        StabilityOutcome outcome = co_await poll_until_stable(std::move(*key), seconds_duration(budget));
        co_return stability_record(outcome, budget);
      }
      std::string note(kStableFallbackNote);
      co_return co_await args::run_duration_wait(*clock_, clamp_wait(requested.value_or(kWaitSleepSeconds)),
                                                 std::move(note));
    }
    std::string note(kDurationNote);
    co_return co_await args::run_duration_wait(*clock_, clamp_wait(requested.value_or(kWaitSleepSeconds)),
                                               std::move(note));
  }

  // 3. Argument fixes.
  Result<OrderedJson> sanitized = args::sanitize_element_token_args(std::move(arguments));
  if (!sanitized) co_return std::unexpected(std::move(sanitized.error()));
  OrderedJson call_args = std::move(*sanitized);
  if (action == "scroll") call_args = args::apply_scroll_defaults(std::move(call_args));
  Result<OrderedJson> enriched = targeting::enrich_element_addressing(snapshots_, std::move(call_args));
  if (!enriched) co_return std::unexpected(std::move(enriched.error()));
  call_args = std::move(*enriched);
  const vision::CaptureSizes captures{desktop_vision(), zoom_vision()};
  const bool clickish = recovery::is_clickish_action(action);
  if (clickish || action == "drag") {
    if (std::optional<std::string> refusal = targeting::enforce_click_safety(snapshots_, captures, action, call_args)) {
      co_return host_failure(*refusal);  // it quotes the element's role and label
    }
  }
  std::optional<std::string> remap_note;
  if (clickish) {
    auto [remapped, note] = targeting::remap_unlabeled_cell_click(snapshots_, std::move(call_args));
    call_args = std::move(remapped);
    remap_note = std::move(note);
  }
  call_args = vision::scale_model_pixels_to_native(snapshots_, captures, action, std::move(call_args));

  // 4. Driver sessions.
  std::optional<std::string> session_note;
  if (computer_actions::needs_auto_session(action)) {
    const std::string* given = non_blank_string(call_args, "session");
    const std::string session = given != nullptr ? std::string(utf8::trim(*given)) : std::string(kDefaultSession);
    if (given == nullptr) session_note = fmt::format(fmt::runtime(kSessionNote), debug_quoted(session));
    if (!session_started(session)) {
      OrderedJson start = OrderedJson::object();
      start["session"] = session;
      start["capture_scope"] = "auto";
      Result<OrderedJson> started = co_await attempt_call("start_session", std::move(start));
      if (!started) co_return host_failure(started.error().message());
      if (recovery::rpc_result_is_error(*started)) {
        const std::string reason = start_session_reason(*started);
        const std::string lower = utf8::ascii_lower(reason);
        if (lower.find("already") == std::string::npos && lower.find("refreshed") == std::string::npos &&
            lower.find("idempotent") == std::string::npos) {
          co_return host_failure(fmt::format("{}: {}", kStartSessionFailed, reason));
        }
      }
      mark_session_started(session);
    }
    if (call_args.is_object()) call_args["session"] = session;
  } else if (action == "start_session" || action == "end_session") {
    if (const std::string* given = non_blank_string(call_args, "session")) {
      const std::string session(utf8::trim(*given));
      if (action == "start_session") {
        mark_session_started(session);
      } else {
        forget_session(session);
      }
    }
  }

  // 5. Before-state.
  std::optional<WindowKey> effect_target;
  std::optional<WindowFingerprint> before;
  if (computer_actions::is_mutating_action(action) && computer_http::env_flag_enabled("TOLVO_COMPUTER_EFFECT_CHECK")) {
    effect_target = targeting::effect_target_key(call_args);
    if (effect_target) {
      before = stored_fingerprint(*effect_target);
      if (!before) before = co_await fetch_fingerprint(*effect_target);
    }
  }

  // 6. Send.
  Result<OrderedJson> sent = co_await attempt_call(action, call_args);
  if (!sent) co_return host_failure(sent.error().message());
  OrderedJson reply = std::move(*sent);
  neutralize_json(reply);

  // 7. Click ladder.
  std::vector<std::string> attempts;
  // Only a failed click climbs the ladder.
  if (clickish && recovery::rpc_result_is_error(reply) &&
      computer_http::env_flag_enabled("TOLVO_COMPUTER_AUTO_ESCALATE")) {
    for (const recovery::ClickRung rung : recovery::click_escalation_rungs(call_args)) {
      if (!recovery::should_climb_click_ladder(reply)) break;
      const std::string_view rung_text =
          rung == recovery::ClickRung::kForeground ? kForegroundRung : kBringToFrontRung;
      if (rung == recovery::ClickRung::kBringToFront) {
        if (std::optional<WindowKey> key = targeting::effect_target_key(call_args)) {
          OrderedJson raise = OrderedJson::object();
          raise["pid"] = key->first;
          raise["window_id"] = key->second;
          (void)co_await attempt_call("bring_to_front", std::move(raise));
        }
      }
      Result<OrderedJson> retried = co_await attempt_call(action, recovery::with_foreground_delivery(call_args));
      if (!retried) {
        attempts.push_back(fmt::format("{} \u2014 transport error: {}", rung_text, retried.error().message()));
        break;
      }
      const bool failed = recovery::rpc_result_is_error(*retried);
      attempts.push_back(fmt::format("{} \u2014 {}", rung_text, failed ? "failed" : "succeeded"));
      reply = std::move(*retried);
      neutralize_json(reply);
      if (!failed) break;
    }
  }

  // 8. Rendering.
  const OrderedJson* is_error_member = member(reply, "isError");
  const bool is_error = is_error_member != nullptr && is_error_member->is_boolean() && is_error_member->get<bool>();
  const OrderedJson* content = member(reply, "content");
  std::string output;
  if (content != nullptr && content->is_array()) {
    output = tool_media::mcp_content_to_tool_text(content->get_ref<const OrderedJson::array_t&>());
  }
  if (output.empty()) output = json::dump(reply);
  output = args::ensure_json_object_text(std::move(output));
  const OrderedJson* structured = member(reply, "structuredContent");
  if (!is_error) {
    if (action == "get_window_state") {
      targeting::store_snapshot_cache(snapshots_, structured);
      vision::fill_snapshot_vision_from_content(snapshots_, structured, content);
      output = args::scrub_unlabeled_axcell_markdown(output);
      if (structured != nullptr) {
        const OrderedJson* pid = member(*structured, "pid");
        std::optional<int64_t> p = pid != nullptr ? targeting::json_i64(*pid) : std::nullopt;
        std::optional<std::string> window = targeting::window_key(member(*structured, "window_id"));
        std::optional<WindowFingerprint> seen = targeting::fingerprint_from_structured(structured);
        if (p && window && seen) store_fingerprint({*p, *window}, std::move(*seen));
      }
    } else if (action == "get_desktop_state" || action == "zoom") {
      std::optional<vision::VisionDims> dims =
          structured != nullptr ? vision::vision_dims_from_structured(*structured) : std::nullopt;
      if (!dims) dims = vision::vision_dims_from_content(content);
      if (dims) {
        if (action == "zoom") {
          set_zoom_vision(dims);
        } else {
          set_desktop_vision(dims);
        }
      }
    }
  }
  for (std::optional<std::string> digest : {computer_http::appendix::format_structured_windows_appendix(structured),
                                            computer_http::appendix::format_structured_elements_appendix(structured),
                                            computer_http::browser::format_structured_browser_appendix(structured)}) {
    if (digest) output = tool_media::append_tool_notes(output, *digest);
  }
  if (!is_error && (action == "zoom" || action == "get_desktop_state" || action == "get_window_state")) {
    const vision::CaptureSizes now{desktop_vision(), zoom_vision()};
    if (std::optional<vision::VisionDims> dims = vision::vision_dims_for_rewrite(action, snapshots_, now, structured)) {
      output = vision::rewrite_screenshot_dims_for_vision(output, *dims);
    }
  }

  // 9. Effect observation.
  if (effect_target) {
    if (is_error) {
      forget_fingerprint(*effect_target);
    } else {
      const runtime::Clock::time_point start = clock_->now();
      std::optional<WindowFingerprint> latest;
      for (;;) {
        std::optional<WindowFingerprint> probe = co_await fetch_fingerprint(*effect_target);
        if (probe) {
          store_fingerprint(*effect_target, *probe);
          latest = std::move(probe);
          if (!before || *latest != *before) break;
        }
        if (clock_->now() - start + kEffectPause >= kEffectWindow) break;
        co_await clock_->sleep_for(kEffectPause);
      }
      OrderedJson effect = OrderedJson::object();
      if (!latest || !before) {
        effect["observed"] = "unknown";
        effect["note"] = kUnknownNote;
      } else if (*latest == *before) {
        effect["observed"] = "unchanged";
        effect["note"] = kUnchangedNote;
      } else {
        effect["observed"] = "changed";
        effect["summary"] = WindowFingerprint::diff_summary(*before, *latest);
      }
      const auto elapsed = std::max(clock_->now() - start, runtime::Clock::duration::zero());
      effect["checked_ms"] = static_cast<uint64_t>(std::chrono::floor<std::chrono::milliseconds>(elapsed).count());
      output = targeting::insert_tool_field(output, "tolvo_effect", effect);
    }
  }

  // 10. Capture check.
  if (!is_error) {
    std::optional<std::string> key = targeting::capture_hash_key(action, call_args);
    std::optional<uint64_t> hash = targeting::first_image_hash(content);
    if (key && hash) {
      const bool unchanged = with_capture_hashes([&](std::map<std::string, uint64_t>& hashes) {
        const auto it = hashes.find(*key);
        return it != hashes.end() && it->second == *hash;
      });
      if (unchanged) {
        OrderedJson record = OrderedJson::object();
        record["value"] = true;
        record["note"] = kCaptureUnchangedNote;
        output = targeting::insert_tool_field(output, "screenshot_unchanged", record);
      }
      with_capture_hashes([&](std::map<std::string, uint64_t>& hashes) {
        if (hashes.size() >= targeting::kMaxCaptureHashes && !hashes.contains(*key)) hashes.clear();
        hashes[*key] = *hash;
        return 0;
      });
    }
  }

  // 11. Driver and input fields.
  if (std::optional<OrderedJson> signals = recovery::extract_driver_effect_signals(structured, output)) {
    output = targeting::insert_tool_field(output, "cua_effect", *signals);
  }
  if (!is_error && structured != nullptr) {
    if (const OrderedJson* input = member(*structured, "background_input"); input != nullptr && !input->is_null()) {
      output = targeting::insert_tool_field(output, "background_input", *input);
    }
  }

  // 12. Escalation record and notes.
  if (!attempts.empty()) {
    OrderedJson record = OrderedJson::object();
    record["attempts"] = attempts;
    record["note"] = kEscalationNote;
    output = targeting::insert_tool_field(output, "tolvo_escalation", record);
  }
  if (remap_note) output = tool_media::append_tool_notes(output, *remap_note);
  if (session_note) output = tool_media::append_tool_notes(output, *session_note);

  // 13. Recovery hints.
  if (is_error) {
    std::optional<std::string_view> hint = recovery::click_recovery_hint(action, output);
    if (hint && attempts.empty() && *hint == recovery::kDeliveryHint) hint = kFollowEscalationHint;
    if (hint) output += *hint;
    if (std::optional<std::string_view> browser_hint = computer_http::browser::browser_recovery_hint(action, output)) {
      output += *browser_hint;
    }
  }

  // 14.
  co_return std::pair{neutralize_markers(output), is_error};
}

}  // namespace tolvo::agent::tools::mcp
