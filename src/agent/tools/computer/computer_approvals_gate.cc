// Targets of desktop calls and the per-run app approval gate.
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "lib/base/utf8.h"
#include "src/agent/checkpoint.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/computer/computer_approvals.h"
#include "src/agent/tools/mcp/computer_http/targeting.h"
#include "src/agent/tools/paused_event.h"
#include "src/agent/tools/actions/run_tool.h"
#include "src/error_public/markers.h"
#include "src/manager/client.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::computer::computer_approvals {

namespace asio = boost::asio;
using json::OrderedJson;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::tools::computer::computer_approvals";
constexpr std::string_view kApprovalFailed = "computer: approval check failed for {}: {}";
constexpr std::string_view kUnexpectedStatus = "computer: unexpected approval status {} for {}";
constexpr std::string_view kUnexpectedStatusLog = "computer: unexpected approval status";
// The first slot takes the manager's own message and the second the app's label, so the model
// reads the reason before the instruction.
constexpr std::string_view kDeniedMessage = "{} Do not try to reach {} another way; tell the user.";
constexpr std::string_view kWaitingLog = "computer: waiting for the user to allow the app";
constexpr std::string_view kCheckpointWarning = "failed to write computer approval pause checkpoint";

// Names are matched exactly after trimming, case included. Without a usable pid these actions
// become InputWithoutPid, which app_target resolves to the active row, because the input lands in
// whatever app is in front.
constexpr std::string_view kInputActions[] = {"click",     "double_click", "right_click", "drag",
                                              "scroll",    "type_text",    "press_key",   "hotkey",
                                              "set_value", "page",         "invoke_menu", "bring_to_front"};
// Without a pid these count as touching no app, unlike the input actions above.
constexpr std::string_view kWindowActions[] = {"zoom", "verify_state", "get_window_state"};
constexpr std::string_view kBrowserActions[] = {"browser_click",   "browser_type",    "browser_navigate",
                                                "browser_dialog", "browser_pointer", "get_browser_state"};

template <size_t N>
bool one_of(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// A decimal integer with an optional sign; none on overflow or other text.
std::optional<int64_t> parse_decimal(std::string_view text) {
  // from_chars takes a leading minus but not a plus, so the plus is removed by hand. "+-5" has to
  // be refused here, or the remaining "-5" would parse.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // Requiring ptr to reach the end refuses trailing text: "12a" stops after 12 and yields nothing.
  // A value beyond int64 sets ec and is refused too, not clamped.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// A missing key, a value that is not a string and a blank string all come back as nullopt, so
// launch_target treats them alike as not given.
std::optional<std::string> trimmed_string(const OrderedJson& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string_view t = utf8::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// `text` lower-cased code point by code point.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::decode(text, &pos);
    // u_tolower maps one code point to one code point, so no locale or context rule can make the
    // same name yield two different keys.
    utf8::append(&out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && utf8::ascii_lower(a) == utf8::ascii_lower(b);
}

// The result's bundle_id is the key under which approval is remembered. An app with no bundle id
// gets its lower-cased name behind "name:", which keeps it apart from real bundle ids: "Ünïcode
// App" becomes "name:ünïcode app". The label falls back the other way, to the bundle id when the
// name is empty.
AppTarget from_row(const AppRow& row) {
  AppTarget t;
  t.bundle_id = !row.bundle_id.empty() ? row.bundle_id : "name:" + lower(row.name);
  t.display_name = !row.name.empty() ? row.name : row.bundle_id;
  return t;
}

// A bundle id takes precedence, and when no row has it the name serves only as the label, not for
// a second search. A matching row supplies the listed spelling, so "COM.Example.Files" gets the
// key "com.example.files", the same one a call by pid would get. An app that is not listed is
// keyed by what the caller sent.
std::optional<AppTarget> launch_target(const target::LaunchApp& launch, const std::vector<AppRow>& rows) {
  if (launch.bundle_id) {
    for (const AppRow& row : rows) {
      if (iequals_ascii(row.bundle_id, *launch.bundle_id)) return from_row(row);
    }
    return AppTarget{*launch.bundle_id, launch.name.value_or(*launch.bundle_id)};
  }
  if (launch.name) {
    for (const AppRow& row : rows) {
      if (iequals_ascii(row.name, *launch.name)) return from_row(row);
    }
    return AppTarget{"name:" + lower(*launch.name), *launch.name};
  }
  return std::nullopt;
}

// A text for the model: host-given names in it carry no marker byte.
std::string clean(std::string text) { return actions::run_tool::neutralize_markers(text); }

}  // namespace

std::optional<int64_t> usable_pid(const OrderedJson& args) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find("pid");
  if (it == args.end()) return std::nullopt;
  const OrderedJson& pid = *it;
  // is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked in the next branch.
  if (pid.is_number_integer() && !pid.is_number_unsigned()) return pid.get<int64_t>();
  if (pid.is_number_unsigned()) {
    const uint64_t u = pid.get<uint64_t>();
    // Clamping keeps a huge value from wrapping to a negative pid: 9999999999999999999 becomes
    // 9223372036854775807.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (pid.is_number_float()) return mcp::computer_http::targeting::saturating_i64(pid.get<double>());
  // Text is parsed whole or not at all, so "99999999999999999999" gives no pid, whereas an
  // oversized JSON number is clamped.
  if (pid.is_string()) return parse_decimal(utf8::trim(pid.get_ref<const std::string&>()));
  return std::nullopt;
}

// Decides from the action and its arguments alone, without looking at running apps; app_target
// does that later. A pid counts only for the input, window and browser groups. The launch, desktop
// and clipboard actions ignore it, and an unknown name such as "Click" is NoApp even with a pid.
CallTarget call_target(std::string_view action, const OrderedJson& args) {
  const std::string_view name = utf8::trim(action);
  const std::optional<int64_t> pid = usable_pid(args);
  if (one_of(name, kInputActions)) {
    if (pid) return target::Pid{*pid};
    return target::InputWithoutPid{};
  }
  if (one_of(name, kWindowActions)) {
    if (pid) return target::Pid{*pid};
    return target::NoApp{};
  }
  if (one_of(name, kBrowserActions)) {
    if (pid) return target::Pid{*pid};
    return target::Browser{};
  }
  if (name == "launch_app") return target::LaunchApp{trimmed_string(args, "bundle_id"), trimmed_string(args, "name")};
  if (name == "get_desktop_state") return target::Desktop{};
  if (name == "clipboard_read") return target::Clipboard{};
  return target::NoApp{};
}

bool addresses_app(const CallTarget& target) { return !std::holds_alternative<target::NoApp>(target); }

// An empty result means either that the call touches no app or that the rows do not settle which
// one. Callers that must tell these apart have to look at the target's type as well. When two rows
// share a pid or are both active, the first in the listing wins.
std::optional<AppTarget> app_target(const CallTarget& t, const std::vector<AppRow>& rows) {
  if (const auto* p = std::get_if<target::Pid>(&t)) {
    for (const AppRow& row : rows) {
      if (row.pid == p->pid) return from_row(row);
    }
    return std::nullopt;
  }
  if (std::holds_alternative<target::InputWithoutPid>(t)) {
    for (const AppRow& row : rows) {
      if (row.active) return from_row(row);
    }
    return std::nullopt;
  }
  if (std::holds_alternative<target::Desktop>(t)) {
    // The screen, clipboard and browser have fixed keys, so they need no rows and pass through the
    // same allowed set as ordinary apps.
    return AppTarget{"desktop:screen", "your screen (full-desktop screenshots)"};
  }
  if (std::holds_alternative<target::Clipboard>(t)) return AppTarget{"system:clipboard", "your clipboard"};
  if (std::holds_alternative<target::Browser>(t)) return AppTarget{"system:browser", "your web browser"};
  if (const auto* launch = std::get_if<target::LaunchApp>(&t)) return launch_target(*launch, rows);
  return std::nullopt;
}

ComputerAppGate::ComputerAppGate(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                                 std::string assistant_message_id, std::string user_message_id,
                                 std::filesystem::path checkpoint_root)
    : client_(std::move(client)),
      session_id_(std::move(session_id)),
      assistant_message_id_(std::move(assistant_message_id)),
      user_message_id_(std::move(user_message_id)),
      checkpoint_root_(std::move(checkpoint_root)) {}

bool ComputerAppGate::is_allowed(const std::string& key) const {
  std::lock_guard lock(mu_);
  return allowed_apps_.contains(key);
}

// Asks about the apps in order and stops at the first one that is not allowed, so later apps are
// not asked about. Approvals gained before the stop stay recorded and spare the question on the
// next call.
asio::awaitable<GateOutcome> ComputerAppGate::authorize(std::vector<AppAction> apps,
                                                        std::string raw_arguments) const {
  using Kind = GateOutcome::Kind;
  std::set<std::string> seen;
  for (auto& [app, action] : apps) {
    // Repeats within one call are dropped, so the manager sees only the first action for an app:
    // Notes with click and then type_text is asked once, for click.
    if (!seen.insert(app.bundle_id).second || is_allowed(app.bundle_id)) continue;
    proto::AuthorizeComputerAppRequest request;
    request.set_app_key(app.bundle_id);
    request.set_app_label(app.display_name);
    request.set_action(action);
    Result<proto::AuthorizeComputerAppResult> reply =
        co_await client_->authorize_computer_app(std::move(request), session_id_, assistant_message_id_);
    // Nothing is recorded on a failed request, so the next call asks again.
    if (!reply) {
      co_return GateOutcome{Kind::kFailed,
                            clean(fmt::format(kApprovalFailed, app.display_name, reply.error().message()))};
    }
    const std::string& status = reply->status();
    if (status == "allowed") {
      // The lock is taken only after the reply has arrived and covers just the insert. Holding it
      // across a co_await would block other users of the gate while this coroutine is suspended.
      std::lock_guard lock(mu_);
      allowed_apps_.insert(app.bundle_id);
      continue;
    }
    // A denial is not remembered, so a later call asks again and may get a different answer.
    if (status == "denied") {
      std::string message = fmt::format(kDeniedMessage, reply->message(), app.display_name);
      co_return GateOutcome{Kind::kDenied, clean(actions::run_tool::format_policy_denied(reply->decision_code(), message))};
    }
    // The id is needed to build the marker and the checkpoint, so "paused" without one falls
    // through to the unexpected status. Moving raw_arguments inside the loop is sound because this
    // branch returns at once.
    if (status == "paused" && !reply->tool_call_id().empty()) {
      co_return co_await pause(app, reply->tool_call_id(), std::move(raw_arguments));
    }
    log::warn(kTarget, kUnexpectedStatusLog, {{"status", status}, {"bundle_id", app.bundle_id}});
    co_return GateOutcome{Kind::kFailed, clean(fmt::format(kUnexpectedStatus, debug_quoted(status), app.display_name))};
  }
  // Reached when every app was allowed, and also when the list was empty.
  co_return GateOutcome{};
}

// Announces the waiting call, stores the checkpoint and answers with the marker, in that order.
// The outcome is kPaused whether or not the first two steps succeed.
asio::awaitable<GateOutcome> ComputerAppGate::pause(const AppTarget& app, std::string tool_call_id,
                                                    std::string raw_arguments) const {
  log::info(kTarget, kWaitingLog, {{"tool_call_id", tool_call_id}, {"bundle_id", app.bundle_id}});
  PausedToolCall event{session_id_, assistant_message_id_, tool_call_id, "computer", std::move(raw_arguments),
                       "waiting_approval"};
  co_await publish_paused_tool_event(client_, std::move(event));
  checkpoint::PauseCheckpoint cp;
  cp.session_id = session_id_;
  cp.assistant_message_id = assistant_message_id_;
  cp.user_message_id = user_message_id_;
  cp.tool_call_id = tool_call_id;
  cp.kind = "computer";
  // Root and checkpoint are captured by value, so the write holds no reference into this coroutine
  // or the gate.
  auto write = [root = checkpoint_root_, cp] { return checkpoint::write_checkpoint_at(root, cp); };
  auto written = co_await run_blocking_or_text(std::move(write));
  // Two layers can fail: running the job at all, and the write inside it. An empty string means
  // that both went well.
  std::string problem = !written ? written.error() : !*written ? written->error().chain() : std::string();
  if (!problem.empty()) log::warn(kTarget, kCheckpointWarning, {{"error", problem}});
  // This text must not go through clean(), which would replace the marker byte that makes the
  // result a pause.
  co_return GateOutcome{GateOutcome::Kind::kPaused, std::string(PAUSED_MARKER) + tool_call_id};
}

}  // namespace tolvo::agent::tools::computer::computer_approvals
