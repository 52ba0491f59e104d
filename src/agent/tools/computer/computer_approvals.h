// Desktop app approvals: which app a desktop action addresses, resolved
// against the host's app listing, and the per-run gate that asks the
// workspace manager (AuthorizeComputerApp) whether the user allows it. An
// app allowed once stays allowed for the rest of the run; a reply "paused"
// announces the waiting call, writes the session's "computer" checkpoint and
// answers PAUSED_MARKER with the manager's tool-call id.
//
//   CallTarget target = call_target("click", args);            // Pid{501}
//   std::optional<AppTarget> app = app_target(target, rows);   // com.example.notes
//   GateOutcome out = co_await gate->authorize({{*app, "click"}}, raw_args);
//
// App keys: the app's bundle id; "name:" and the lower-cased app name when
// it has none; "desktop:screen", "system:clipboard" and "system:browser"
// for what is not an app.
//
// Texts built from the host's app names have every 0x01 byte replaced by
// U+FFFD: only the paused text, written here, may carry the marker.
//
// The rows of the host's app listing come from mcp/computer_apps.h, which the
// desktop host's client uses; targets and the gate (computer_approvals_gate.cc)
// live with the `computer` tool. Thread safety: the pure functions are thread-safe; a
// ComputerAppGate is shared by the run's computer calls, its allowed set
// behind a mutex held for one lookup or insertion, never across a wait.
#ifndef TOLVO_SRC_AGENT_TOOLS_COMPUTER_COMPUTER_APPROVALS_H_
#define TOLVO_SRC_AGENT_TOOLS_COMPUTER_COMPUTER_APPROVALS_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json/strict.h"
#include "src/agent/tools/mcp/computer_apps.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::computer::computer_approvals {

using mcp::computer_apps::AppRow;

// The app an action is about to use.
struct AppTarget {
  std::string bundle_id;     // the app key approvals are asked and remembered under
  std::string display_name;  // shown to the user and in texts
  friend bool operator==(const AppTarget&, const AppTarget&) = default;
};

// What one desktop call addresses.
namespace target {
struct NoApp {
  friend bool operator==(const NoApp&, const NoApp&) = default;
};
struct Pid {
  int64_t pid = 0;
  friend bool operator==(const Pid&, const Pid&) = default;
};
struct InputWithoutPid {  // acts on the frontmost app
  friend bool operator==(const InputWithoutPid&, const InputWithoutPid&) = default;
};
struct Desktop {
  friend bool operator==(const Desktop&, const Desktop&) = default;
};
struct Clipboard {
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct Browser {
  friend bool operator==(const Browser&, const Browser&) = default;
};
struct LaunchApp {
  std::optional<std::string> bundle_id;  // trimmed, non-empty when present
  std::optional<std::string> name;       // trimmed, non-empty when present
  friend bool operator==(const LaunchApp&, const LaunchApp&) = default;
};
}  // namespace target

using CallTarget = std::variant<target::NoApp, target::Pid, target::InputWithoutPid, target::Desktop,
                                target::Clipboard, target::Browser, target::LaunchApp>;

// `pid` of an arguments object: a number (fractions cut off, saturated to
// int64) or a string holding a decimal integer (blanks around allowed).
std::optional<int64_t> usable_pid(const json::OrderedJson& args);

// The target of `action` (trimmed) with `args`: input actions give Pid or
// InputWithoutPid, window inspection Pid or NoApp, browser actions Pid or
// Browser; launch_app, get_desktop_state and clipboard_read their own;
// anything else NoApp.
CallTarget call_target(std::string_view action, const json::OrderedJson& args);

// Whether the target addresses something (anything but NoApp).
bool addresses_app(const CallTarget& target);

// The app of a target among `rows`, or none (a pid no row has, no active
// row, a launch without bundle id or name, NoApp).
std::optional<AppTarget> app_target(const CallTarget& target, const std::vector<AppRow>& rows);

// The gate's answer for one computer call.
struct GateOutcome {
  enum class Kind {
    kAllowed,  // every addressed app may be used; `text` empty
    kFailed,   // the tool fails with `text`
    kPaused,   // the tool fails with `text`: PAUSED_MARKER and the tool-call id
    kDenied,   // `text` is the tool's output; no step runs
  };
  Kind kind = Kind::kAllowed;
  std::string text;
};

// One (app, action) pair the call is about to use.
using AppAction = std::pair<AppTarget, std::string>;

// The per-run approval gate. Built by the runner for a run with computer use
// and shared by the run's computer calls.
class ComputerAppGate {
 public:
  // `checkpoint_root` is the workspace root the pause checkpoint goes under.
  ComputerAppGate(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                  std::string assistant_message_id, std::string user_message_id,
                  std::filesystem::path checkpoint_root);

  // Whether app key `key` was allowed earlier in this run.
  bool is_allowed(const std::string& key) const;

  // Asks for every app of `apps` not yet allowed (each key once, in order)
  // until one is denied, pauses or fails. `raw_arguments` is the call's
  // argument text, announced with a pause.
  boost::asio::awaitable<GateOutcome> authorize(std::vector<AppAction> apps, std::string raw_arguments) const;

 private:
  boost::asio::awaitable<GateOutcome> pause(const AppTarget& app, std::string tool_call_id,
                                            std::string raw_arguments) const;

  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
  std::string assistant_message_id_;
  std::string user_message_id_;
  std::filesystem::path checkpoint_root_;
  mutable std::mutex mu_;
  mutable std::set<std::string> allowed_apps_;
};

}  // namespace tolvo::agent::tools::computer::computer_approvals

#endif  // TOLVO_SRC_AGENT_TOOLS_COMPUTER_COMPUTER_APPROVALS_H_
