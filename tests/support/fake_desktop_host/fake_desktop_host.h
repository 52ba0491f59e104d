// A scripted desktop-automation host for tests: JSON-RPC 2.0 over HTTP POST
// on loopback with a bearer token (tests/support/http_core), in process or as
// `fake-desktop-host --world FILE [--state-file PATH] [--record FILE]`.
//
// Methods: "tools/list" (the host's tools), "tools/call" ({"name",
// "arguments"}: an MCP tool result {"content", "isError",
// "structuredContent"}), "tolvo/checkPolicy" ({"name", "arguments"}:
// {"allowed", "message"}, or the error -32601 "Method not supported").
// Anything else: -32601 "Method not found".
//
// The world, a JSON object (every key optional):
//   "token": "...",                   the bearer token (default "fake-desktop-token")
//   "apps": [{"pid", "name", "bundle_id", "active", "running"}],
//   "send_apps": true,                false: list_apps has no "apps" rows
//   "screen": {"width", "height"},    get_desktop_state's screenshot size
//   "windows": [{"pid", "window_id", "title", "bounds": {"x","y","width","height"},
//                "screenshot": {"width", "height"},   a PNG made with libspng
//                "focused": index of the focused element,
//                "elements": [{"role", "label", "value", "parent", "frame": {"x","y","w","h"}}]}],
//   "policy": {"mode": "allow" | "refuse" | "unsupported", "refuse": {"action": "message"}},
//   "actions": {"click": {...}, ...}  per host tool:
//       "effect": "none" | "change" | "never_settles"   (default "change" for
//           mutating tools: the window's state changes; "never_settles": every
//           later get_window_state differs),
//       "effect_from_probe": N        the change shows from the Nth get_window_state on,
//       "delivery_failure": true      fails (isError, escalation "foreground") until
//           the call asks for delivery_mode "foreground" or the window was brought to front,
//       "foreground_fails": true      a foreground delivery fails too, until bring_to_front,
//       "escalation": "pixel"         the escalation target a delivery failure names,
//       "refuse": "window_not_found"  an exact-target refusal text, always,
//       "result": {...}               extra structuredContent members of a success,
//       "error": "text" | null        every call fails (isError) with that text, or
//           with an empty content array (any tool, start_session included),
//   "faults": [{"method": "tools/call", "tool": "click", "times": 1, one of:
//       "status": 500 | "non_json": true | "error_and_result": true | "array": true |
//       "null_result": true | "delay_ms": N | "hang_up": true | "restart": true}]
//       (the first matching fault with times left applies; "restart" moves the
//       host to a new port and token and rewrites the state file).
//
// Snapshots: each get_window_state gets the next id "s%08x" (rising from 1)
// and elements with "element_index" (their position) and "element_token"
// ("{snapshot_id}:{index}"), and with the image "screenshot_width" and
// "screenshot_height"; "include_screenshot" false leaves the image and its
// size out.
// "start_session" / "end_session" keep the set of driver sessions.
//
// Every request that passed the token check is recorded ({"method",
// "params"}, params as sent), in memory and as a JSON line of --record.
// Thread-safe.
#ifndef TOLVO_TESTS_SUPPORT_FAKE_DESKTOP_HOST_FAKE_DESKTOP_HOST_H_
#define TOLVO_TESTS_SUPPORT_FAKE_DESKTOP_HOST_FAKE_DESKTOP_HOST_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_core/rpc_http_server.h"

namespace tolvo::fake_host {

using Json = nlohmann::ordered_json;
using http_core::HttpAnswer;
using http_core::HttpExchange;
using http_core::RpcHttpServer;

// A world file's JSON, checked: the error names the first bad entry.
std::optional<std::string> check_world(const Json& world);

// One recorded request.
struct Call {
  std::string method;
  Json params;
  std::string raw;  // the body as sent
};

class FakeDesktopHost {
 public:
  // Serves `world` (check it with check_world first); writes {"url",
  // "token"} to `state_file` now and after every restart; appends calls to
  // `record`.
  explicit FakeDesktopHost(Json world, std::optional<std::string> state_file = std::nullopt,
                           std::optional<std::string> record = std::nullopt);
  ~FakeDesktopHost();

  std::string url() const;
  std::string token() const;

  std::vector<Call> calls() const;
  // The "tools/call" requests of host tool `tool`.
  std::vector<Call> tool_calls(const std::string& tool) const;
  // Waits until `n` requests have been recorded; false on time-out.
  bool wait_calls(size_t n, std::chrono::milliseconds timeout) const;

  std::set<std::string> sessions() const;

 private:
  HttpAnswer handle(const HttpExchange& x);
  void write_state_file(const std::string& url, const std::string& token) const;

  struct World;
  std::unique_ptr<World> world_;  // guarded by mu_
  std::optional<std::string> state_file_;
  std::optional<std::string> record_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::unique_ptr<RpcHttpServer> server_;  // last: stops before the rest goes
};

}  // namespace tolvo::fake_host

#endif  // TOLVO_TESTS_SUPPORT_FAKE_DESKTOP_HOST_FAKE_DESKTOP_HOST_H_
