// The desktop action pipeline: ComputerHttpMcpTransport::call_tool.
#include <algorithm>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/tool_media/hybrid.h"
#include "src/agent/tool_media/mcp_content.h"
#include "src/agent/tools/mcp/computer_actions.h"
#include "src/agent/tools/mcp/computer_catalog.h"
#include "src/agent/tools/mcp/computer_http/appendix.h"
#include "src/agent/tools/mcp/computer_http/args.h"
#include "src/agent/tools/mcp/computer_http/browser.h"
#include "src/agent/tools/mcp/computer_http/host_reply.h"
#include "src/agent/tools/mcp/computer_http/local_wait.h"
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

using computer_http::reply::host_failure;
using computer_http::reply::member;
using computer_http::reply::neutralize_json;

// --- Pipeline records and texts ---

constexpr std::string_view kDefaultSession = "tolvo-computer";
constexpr std::chrono::milliseconds kEffectPause{150};
constexpr std::chrono::milliseconds kEffectWindow{400};

constexpr std::string_view kNameEmpty = "computer tool name is empty";
constexpr std::string_view kNotAllowed = "computer tool not allowed: {} (not on agent allowlist)";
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

const std::string* non_blank_string(const OrderedJson& object, std::string_view key) {
  const OrderedJson* m = member(object, key);
  if (m == nullptr || !m->is_string() || utf8::trim(m->get_ref<const std::string&>()).empty()) return nullptr;
  return &m->get_ref<const std::string&>();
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

// --- Pipeline steps, in the order call_tool runs them ---

namespace args = computer_http::args;
namespace targeting = computer_http::targeting;
namespace recovery = computer_http::recovery;
namespace vision = computer_http::vision;
using Transport = ComputerHttpMcpTransport;
using CallResult = Result<std::pair<std::string, bool>>;

struct PreparedCall {
  OrderedJson arguments;
  std::optional<std::string> remap_note;  // an unlabeled cell click moved to its row
};

// The model's arguments made sendable: element tokens repaired, scroll
// defaults filled, addressing completed from the snapshot cache, unsafe
// clicks refused, unlabeled cell clicks remapped, model pixels scaled to the
// native screen.
Result<PreparedCall> prepare_arguments(const Transport& t, const std::string& action, OrderedJson arguments) {
  Result<OrderedJson> sanitized = args::sanitize_element_token_args(std::move(arguments));
  if (!sanitized) return std::unexpected(std::move(sanitized.error()));
  OrderedJson call_args = std::move(*sanitized);
  if (action == "scroll") call_args = args::apply_scroll_defaults(std::move(call_args));
  Result<OrderedJson> enriched = targeting::enrich_element_addressing(t.state().snapshots(), std::move(call_args));
  if (!enriched) return std::unexpected(std::move(enriched.error()));
  call_args = std::move(*enriched);
  const vision::CaptureSizes captures{t.state().desktop_vision(), t.state().zoom_vision()};
  const bool clickish = recovery::is_clickish_action(action);
  if (clickish || action == "drag") {
    if (std::optional<std::string> refusal =
            targeting::enforce_click_safety(t.state().snapshots(), captures, action, call_args)) {
      return host_failure(*refusal);  // it quotes the element's role and label
    }
  }
  PreparedCall prepared;
  if (clickish) {
    auto [remapped, note] = targeting::remap_unlabeled_cell_click(t.state().snapshots(), std::move(call_args));
    call_args = std::move(remapped);
    prepared.remap_note = std::move(note);
  }
  prepared.arguments = vision::scale_model_pixels_to_native(t.state().snapshots(), captures, action, std::move(call_args));
  return prepared;
}

// An action that needs a driver session gets one: the given session or the
// default, started first when this host has not started it, and written into
// the arguments. Explicit start_session and end_session calls are tracked.
// Gives the note for the model when the default session was injected.
asio::awaitable<Result<std::optional<std::string>>> ensure_driver_session(const Transport& t,
                                                                          const std::string& action,
                                                                          OrderedJson& call_args) {
  if (!computer_actions::needs_auto_session(action)) {
    if (action == "start_session" || action == "end_session") {
      if (const std::string* given = non_blank_string(call_args, "session")) {
        const std::string session(utf8::trim(*given));
        if (action == "start_session") {
          t.state().mark_session_started(session);
        } else {
          t.state().forget_session(session);
        }
      }
    }
    co_return std::nullopt;
  }
  std::optional<std::string> note;
  const std::string* given = non_blank_string(call_args, "session");
  const std::string session = given != nullptr ? std::string(utf8::trim(*given)) : std::string(kDefaultSession);
  if (given == nullptr) note = fmt::format(fmt::runtime(kSessionNote), debug_quoted(session));
  if (!t.state().session_started(session)) {
    OrderedJson start = OrderedJson::object();
    start["session"] = session;
    start["capture_scope"] = "auto";
    Result<OrderedJson> started = co_await t.attempt_call("start_session", std::move(start));
    if (!started) co_return host_failure(started.error().message());
    if (recovery::rpc_result_is_error(*started)) {
      const std::string reason = start_session_reason(*started);
      const std::string lower = utf8::ascii_lower(reason);
      if (lower.find("already") == std::string::npos && lower.find("refreshed") == std::string::npos &&
          lower.find("idempotent") == std::string::npos) {
        co_return host_failure(fmt::format("{}: {}", kStartSessionFailed, reason));
      }
    }
    t.state().mark_session_started(session);
  }
  if (call_args.is_object()) call_args["session"] = session;
  co_return note;
}

// The window a mutating action should change and its fingerprint before
// the action (stored when fresh, else fetched); empty when the effect check
// is off or the action names no window.
struct EffectProbe {
  std::optional<WindowKey> target;
  std::optional<WindowFingerprint> before;
};

asio::awaitable<EffectProbe> effect_before(const Transport& t, const std::string& action,
                                           const OrderedJson& call_args) {
  EffectProbe probe;
  if (!computer_actions::is_mutating_action(action) || !t.settings().effect_check) co_return probe;
  probe.target = targeting::effect_target_key(call_args);
  if (probe.target) {
    probe.before = t.stored_fingerprint(*probe.target);
    if (!probe.before) probe.before = co_await t.fetch_fingerprint(*probe.target);
  }
  co_return probe;
}

// A failed click retried in the foreground, then after raising its window;
// each retry's reply replaces `reply`. One line per retry.
asio::awaitable<std::vector<std::string>> climb_click_ladder(const Transport& t, const std::string& action,
                                                             const OrderedJson& call_args, OrderedJson& reply) {
  std::vector<std::string> attempts;
  if (!recovery::is_clickish_action(action) || !recovery::rpc_result_is_error(reply) ||
      !t.settings().auto_escalate) {
    co_return attempts;
  }
  for (const recovery::ClickRung rung : recovery::click_escalation_rungs(call_args)) {
    if (!recovery::should_climb_click_ladder(reply)) break;
    const std::string_view rung_text = rung == recovery::ClickRung::kForeground ? kForegroundRung : kBringToFrontRung;
    if (rung == recovery::ClickRung::kBringToFront) {
      if (std::optional<WindowKey> key = targeting::effect_target_key(call_args)) {
        OrderedJson raise = OrderedJson::object();
        raise["pid"] = key->first;
        raise["window_id"] = key->second;
        (void)co_await t.attempt_call("bring_to_front", std::move(raise));
      }
    }
    Result<OrderedJson> retried = co_await t.attempt_call(action, recovery::with_foreground_delivery(call_args));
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
  co_return attempts;
}

// The host's reply as the model will read it. `structured` and `content`
// point into the reply, which must outlive this.
struct Rendered {
  std::string output;
  bool is_error = false;
  const OrderedJson* structured = nullptr;
  const OrderedJson* content = nullptr;
};

Rendered render_reply(const OrderedJson& reply) {
  Rendered r;
  const OrderedJson* is_error_member = member(reply, "isError");
  r.is_error = is_error_member != nullptr && is_error_member->is_boolean() && is_error_member->get<bool>();
  r.content = member(reply, "content");
  if (r.content != nullptr && r.content->is_array()) {
    r.output = tool_media::mcp_content_to_tool_text(r.content->get_ref<const OrderedJson::array_t&>());
  }
  if (r.output.empty()) r.output = json::dump(reply);
  r.output = args::ensure_json_object_text(std::move(r.output));
  r.structured = member(reply, "structuredContent");
  return r;
}

// What a successful observation teaches the transport (the snapshot cache,
// the window's fingerprint, the capture sizes), and the screenshot sizes in
// the output rewritten for the model's view.
void learn_from_observation(const Transport& t, const std::string& action, Rendered& r) {
  if (r.is_error) return;
  if (action == "get_window_state") {
    targeting::store_snapshot_cache(t.state().snapshots(), r.structured);
    vision::fill_snapshot_vision_from_content(t.state().snapshots(), r.structured, r.content);
    r.output = args::scrub_unlabeled_axcell_markdown(r.output);
    if (r.structured != nullptr) {
      const OrderedJson* pid = member(*r.structured, "pid");
      std::optional<int64_t> p = pid != nullptr ? targeting::json_i64(*pid) : std::nullopt;
      std::optional<std::string> window = targeting::window_key(member(*r.structured, "window_id"));
      std::optional<WindowFingerprint> seen = targeting::fingerprint_from_structured(r.structured);
      if (p && window && seen) t.store_fingerprint({*p, *window}, std::move(*seen));
    }
  } else if (action == "get_desktop_state" || action == "zoom") {
    std::optional<vision::VisionDims> dims =
        r.structured != nullptr ? vision::vision_dims_from_structured(*r.structured) : std::nullopt;
    if (!dims) dims = vision::vision_dims_from_content(r.content);
    if (dims) {
      if (action == "zoom") {
        t.state().set_zoom_vision(dims);
      } else {
        t.state().set_desktop_vision(dims);
      }
    }
  }
}

// The windows, elements and browser digests of the structured reply.
void append_digests(Rendered& r) {
  for (std::optional<std::string> digest :
       {computer_http::appendix::format_structured_windows_appendix(r.structured),
        computer_http::appendix::format_structured_elements_appendix(r.structured),
        computer_http::browser::format_structured_browser_appendix(r.structured)}) {
    if (digest) r.output = tool_media::append_tool_notes(r.output, *digest);
  }
}

// Screenshot sizes in the output given as the model saw the image.
void rewrite_screenshot_dims(const Transport& t, const std::string& action, Rendered& r) {
  if (r.is_error || (action != "zoom" && action != "get_desktop_state" && action != "get_window_state")) return;
  const vision::CaptureSizes now{t.state().desktop_vision(), t.state().zoom_vision()};
  if (std::optional<vision::VisionDims> dims = vision::vision_dims_for_rewrite(action, t.state().snapshots(), now, r.structured)) {
    r.output = vision::rewrite_screenshot_dims_for_vision(r.output, *dims);
  }
}

// Whether the action changed its window: probes until the fingerprint
// differs from the one before or the effect window closes, and records the
// finding in the output as "tolvo_effect". A failed action only forgets the
// window's fingerprint.
asio::awaitable<void> observe_effect(const Transport& t, const EffectProbe& probe, Rendered& r) {
  if (!probe.target) co_return;
  if (r.is_error) {
    t.forget_fingerprint(*probe.target);
    co_return;
  }
  runtime::Clock& clock = t.clock();
  const runtime::Clock::time_point start = clock.now();
  std::optional<WindowFingerprint> latest;
  for (;;) {
    std::optional<WindowFingerprint> seen = co_await t.fetch_fingerprint(*probe.target);
    if (seen) {
      t.store_fingerprint(*probe.target, *seen);
      latest = std::move(seen);
      if (!probe.before || *latest != *probe.before) break;
    }
    if (clock.now() - start + kEffectPause >= kEffectWindow) break;
    co_await clock.sleep_for(kEffectPause);
  }
  OrderedJson effect = OrderedJson::object();
  if (!latest || !probe.before) {
    effect["observed"] = "unknown";
    effect["note"] = kUnknownNote;
  } else if (*latest == *probe.before) {
    effect["observed"] = "unchanged";
    effect["note"] = kUnchangedNote;
  } else {
    effect["observed"] = "changed";
    effect["summary"] = WindowFingerprint::diff_summary(*probe.before, *latest);
  }
  const auto elapsed = std::max(clock.now() - start, runtime::Clock::duration::zero());
  effect["checked_ms"] = static_cast<uint64_t>(std::chrono::floor<std::chrono::milliseconds>(elapsed).count());
  r.output = targeting::insert_tool_field(r.output, "tolvo_effect", effect);
}

// A capture identical to the previous one of the same surface is marked
// "screenshot_unchanged"; the capture's hash is remembered either way.
void note_unchanged_capture(const Transport& t, const std::string& action, const OrderedJson& call_args,
                            Rendered& r) {
  if (r.is_error) return;
  std::optional<std::string> key = targeting::capture_hash_key(action, call_args);
  std::optional<uint64_t> hash = targeting::first_image_hash(r.content);
  if (!key || !hash) return;
  if (!t.state().replace_capture_hash(*key, *hash)) return;
  OrderedJson record = OrderedJson::object();
  record["value"] = true;
  record["note"] = kCaptureUnchangedNote;
  r.output = targeting::insert_tool_field(r.output, "screenshot_unchanged", record);
}

// The driver's effect signals and background-input report as fields.
void add_driver_fields(Rendered& r) {
  if (std::optional<OrderedJson> signals = recovery::extract_driver_effect_signals(r.structured, r.output)) {
    r.output = targeting::insert_tool_field(r.output, "cua_effect", *signals);
  }
  if (r.is_error || r.structured == nullptr) return;
  if (const OrderedJson* input = member(*r.structured, "background_input"); input != nullptr && !input->is_null()) {
    r.output = targeting::insert_tool_field(r.output, "background_input", *input);
  }
}

// The record of the click retries, when any ran.
void add_escalation_record(const std::vector<std::string>& attempts, Rendered& r) {
  if (attempts.empty()) return;
  OrderedJson record = OrderedJson::object();
  record["attempts"] = attempts;
  record["note"] = kEscalationNote;
  r.output = targeting::insert_tool_field(r.output, "tolvo_escalation", record);
}

// The notes of the steps before the send: a remapped cell click, an
// injected session.
void append_call_notes(const PreparedCall& prepared, const std::optional<std::string>& session_note, Rendered& r) {
  if (prepared.remap_note) r.output = tool_media::append_tool_notes(r.output, *prepared.remap_note);
  if (session_note) r.output = tool_media::append_tool_notes(r.output, *session_note);
}

// A failed action's recovery hints: the click hint (pointing at the
// escalation when no retry ran) and the browser hint.
void add_recovery_hints(const std::string& action, const std::vector<std::string>& attempts, Rendered& r) {
  if (!r.is_error) return;
  std::optional<std::string_view> hint = recovery::click_recovery_hint(action, r.output);
  if (hint && attempts.empty() && *hint == recovery::kDeliveryHint) hint = kFollowEscalationHint;
  if (hint) r.output += *hint;
  if (std::optional<std::string_view> browser_hint = computer_http::browser::browser_recovery_hint(action, r.output)) {
    r.output += *browser_hint;
  }
}

}  // namespace

asio::awaitable<Result<std::pair<std::string, bool>>> ComputerHttpMcpTransport::call_tool(
    std::string name, OrderedJson arguments) const {
  // The allowlist takes the given name, so that a doubled prefix is refused
  // rather than sent with one prefix left.
  const std::string action(computer_catalog::strip_prefix(name).value_or(name));
  if (action.empty()) co_return fail(std::string(kNameEmpty));
  if (!computer_catalog::is_allowed(name)) co_return fail(fmt::format(fmt::runtime(kNotAllowed), action));
  if (action == "wait") co_return co_await computer_http::local_wait::answer(*this, arguments);

  Result<PreparedCall> prepared = prepare_arguments(*this, action, std::move(arguments));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  OrderedJson& call_args = prepared->arguments;
  Result<std::optional<std::string>> session_note = co_await ensure_driver_session(*this, action, call_args);
  if (!session_note) co_return std::unexpected(std::move(session_note.error()));
  const EffectProbe probe = co_await effect_before(*this, action, call_args);

  Result<OrderedJson> sent = co_await attempt_call(action, call_args);
  if (!sent) co_return host_failure(sent.error().message());
  OrderedJson reply = std::move(*sent);
  neutralize_json(reply);
  const std::vector<std::string> attempts = co_await climb_click_ladder(*this, action, call_args, reply);

  Rendered r = render_reply(reply);
  learn_from_observation(*this, action, r);
  append_digests(r);
  rewrite_screenshot_dims(*this, action, r);
  co_await observe_effect(*this, probe, r);
  note_unchanged_capture(*this, action, call_args, r);
  add_driver_fields(r);
  add_escalation_record(attempts, r);
  append_call_notes(*prepared, *session_note, r);
  add_recovery_hints(action, attempts, r);
  co_return std::pair{neutralize_markers(r.output), r.is_error};
}

}  // namespace tolvo::agent::tools::mcp
