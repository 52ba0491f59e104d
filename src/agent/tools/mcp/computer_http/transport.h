// ComputerHttpMcpTransport: the client of the desktop application's
// desktop-automation host, and owner of the desktop tools' per-agent state.
//
// The host speaks JSON-RPC 2.0, one HTTP POST per request, with a bearer
// token and no handshake. Its endpoint comes from the settings' computer
// host (COMPUTER_MCP_URL and COMPUTER_MCP_TOKEN), else from the state file
// .tolvo/computer-mcp.json in the settings' home folder; a connection
// failure or a 401 re-reads the file once and retries once on the endpoint
// it names when that one is new. The desktop switches and the probe limit
// come from the config::ComputerSettings it is built with.
//
//   std::shared_ptr<ComputerHttpMcpTransport> t = ComputerHttpMcpTransport::discover(ex, settings);
//   Result<json::OrderedJson> r = co_await t->attempt_call("get_window_state", args);
//   auto wrapped = make_transport(McpToolTransport::ComputerHttp(t));  // transport.h
//
// One transport per built agent: request ids, caches and stores start
// afresh with each. Every failure reaches callers as a text (a SendError's
// or kHostDownText), never as an exception. Requests never use a proxy
// (the bearer token and every action stay on the local machine) and the
// token is never logged.
//
// The transport's own fields (state-file path, settings, clock, HTTP client)
// are fixed at construction. What changes while the agent runs (the
// endpoint in use, request ids, the snapshot cache, vision sizes,
// fingerprints, capture hashes, started sessions, the app listing) lives in
// its computer_http::AgentState (agent_state.h), which keeps its own locks;
// the action pipeline, the catalog listing and the app approvals reach it
// through state() and the operations below.
//
// Thread safety: every operation may run from several tasks at once. The
// caller keeps its handle alive until an awaited operation ends. Waits,
// probe limits and stamps use the transport's clock; the HTTP client runs
// on the executor given at construction, which must outlive the transport.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_TRANSPORT_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/http/client.h"
#include "lib/json/strict.h"
#include "lib/runtime/clock.h"
#include "src/agent/tools/mcp/computer_apps.h"
#include "src/agent/tools/mcp/computer_http/agent_state.h"
#include "src/agent/tools/mcp/computer_http/targeting.h"
#include "src/agent/tools/mcp/tool_info.h"
#include "src/config/settings.h"

namespace tolvo::agent::tools::mcp {

// What every caller gets when no working endpoint can be found.
inline constexpr std::string_view kHostDownText =
    "Computer Use is not available: the Tolvo desktop Computer Use host is not running. Ask the user to open "
    "Tolvo desktop and install / enable Computer Use in the project's Tools settings, then retry.";
inline constexpr std::string_view kUnauthorizedText = "computer MCP unauthorized (token mismatch)";
inline constexpr std::string_view kMissingResultText = "computer MCP response missing result";

// The failure of one exchange. `endpoint_failure`: a fresh endpoint may cure
// it (no connection was made, or the host answered 401).
struct SendError {
  std::string text;
  bool endpoint_failure = false;
};

// The result of a stability wait.
struct StabilityOutcome {
  bool settled = false;
  double waited_seconds = 0;
  uint64_t samples = 0;  // probes made, failed ones included
};

class ComputerHttpMcpTransport : public std::enable_shared_from_this<ComputerHttpMcpTransport> {
  struct Private {};

 public:
  static constexpr std::chrono::seconds kListTimeout{10};
  static constexpr std::chrono::seconds kCallTimeout{120};
  // The most bytes of one reply: a screenshot's base64 with room to spare.
  static constexpr size_t kMaxReplyBytes = size_t{32} << 20;
  static constexpr std::chrono::seconds kConnectTimeout{3};
  static constexpr std::chrono::seconds kFingerprintMaxAge{5};
  static constexpr std::chrono::milliseconds kStabilityInterval{250};

  // The endpoint from `host.computer.host`, else from the state file under
  // `host.dirs.home` (none without a non-empty home folder); never fails,
  // the endpoint may be absent. The state-file path is kept either way; the
  // transport holds `host.computer`.
  static std::shared_ptr<ComputerHttpMcpTransport> discover(const boost::asio::any_io_executor& ex,
                                                            const config::Settings& host,
                                                            std::shared_ptr<runtime::Clock> clock = nullptr);

  // A transport with this endpoint and state-file path, a fresh HTTP client
  // and empty state; `settings.host` is not consulted. A null clock is the
  // real one.
  static std::shared_ptr<ComputerHttpMcpTransport> with_endpoint(const boost::asio::any_io_executor& ex,
                                                                 std::optional<BridgeEndpoint> endpoint,
                                                                 std::optional<std::filesystem::path> state_path,
                                                                 std::shared_ptr<runtime::Clock> clock = nullptr,
                                                                 config::ComputerSettings settings = {});

  ComputerHttpMcpTransport(Private, const boost::asio::any_io_executor& ex, std::optional<BridgeEndpoint> endpoint,
                           std::optional<std::filesystem::path> state_path, std::shared_ptr<runtime::Clock> clock,
                           config::ComputerSettings settings);

  // --- Endpoint and requests ---

  // A copy of the endpoint in use, or none.
  std::optional<BridgeEndpoint> current_endpoint() const;

  // Re-reads the state file; when it names an endpoint other than
  // `previous` (or `previous` is none), stores it, empties the started
  // sessions and returns it. None otherwise.
  std::optional<BridgeEndpoint> refresh_endpoint(const std::optional<BridgeEndpoint>& previous) const;

  // One HTTP exchange: the reply's `result` (any value) or its failure.
  // 10 s for "tools/list", 120 s otherwise; each call takes a new id.
  boost::asio::awaitable<std::expected<json::OrderedJson, SendError>> send(BridgeEndpoint endpoint,
                                                                           std::string method,
                                                                           json::OrderedJson params) const;

  // The one entry for JSON-RPC calls: the current endpoint, one send, at
  // most one retry on a re-read endpoint; the result or an error text.
  boost::asio::awaitable<Result<json::OrderedJson>> rpc(std::string method, json::OrderedJson params) const;

  // rpc("tools/call", {"name", "arguments"}): the host's raw tool result.
  boost::asio::awaitable<Result<json::OrderedJson>> attempt_call(std::string name, json::OrderedJson arguments) const;

  // The host's app listing: the cached rows when at most `max_age` old,
  // else a fresh "list_apps" (whose rows replace the cache; a failure leaves
  // it as it was).
  boost::asio::awaitable<Result<std::vector<computer_apps::AppRow>>> app_rows(
      std::chrono::steady_clock::duration max_age) const;

  // The allowlisted host tools of the desktop action catalog under their
  // prefixed names, with steering appended to their descriptions, followed
  // by the harness-local computer_wait when the host lists no wait.
  boost::asio::awaitable<Result<std::vector<McpToolInfo>>> list_tools() const;

  // The desktop action pipeline (calls.cc): one action under `name` (a
  // "computer_" prefix allowed), its arguments repaired and completed from
  // the snapshot cache, pixels mapped to native, a driver session started
  // when needed, a failed click retried in the foreground, the window's
  // change observed, and the reply rendered for the model with digests,
  // notes and hints. Gives the output text and the host's is-error flag, or
  // an error text. Every text taken from the host has 0x01 replaced with
  // U+FFFD. `wait` is answered here without the host.
  boost::asio::awaitable<Result<std::pair<std::string, bool>>> call_tool(std::string name,
                                                                         json::OrderedJson arguments) const;

  // --- Window fingerprints ---

  // One get_window_state without a screenshot, bounded by the settings'
  // effect_timeout (the retry included); none on any failure. Changes no
  // store.
  boost::asio::awaitable<std::optional<computer_http::targeting::WindowFingerprint>> fetch_fingerprint(
      WindowKey key) const;

  // Stores with the current time; beyond AgentState::kMaxFingerprints the
  // entry stored longest ago goes.
  void store_fingerprint(const WindowKey& key, computer_http::targeting::WindowFingerprint fingerprint) const;
  // The stored fingerprint when at most kFingerprintMaxAge old.
  std::optional<computer_http::targeting::WindowFingerprint> stored_fingerprint(const WindowKey& key) const;
  void forget_fingerprint(const WindowKey& key) const;

  // Probes every kStabilityInterval until two consecutive fingerprints agree
  // (the first compared with the stored one) or the budget is used up.
  boost::asio::awaitable<StabilityOutcome> poll_until_stable(WindowKey key,
                                                             std::chrono::steady_clock::duration budget) const;

  // --- Per-agent state of the action pipeline ---

  // The per-agent state (agent_state.h), for its snapshot cache, vision
  // sizes, capture hashes and started sessions; thread-safe.
  computer_http::AgentState& state() const { return state_; }

  // The desktop switches and the probe limit it was built with.
  const config::ComputerSettings& settings() const { return settings_; }
  runtime::Clock& clock() const { return *clock_; }
  const std::optional<std::filesystem::path>& state_path() const { return state_path_; }
  // The HTTP client (its active_transfers() for tests).
  const http::Client* http_client() const { return client_.get(); }

 private:
  const std::optional<std::filesystem::path> state_path_;
  const config::ComputerSettings settings_;
  const std::shared_ptr<runtime::Clock> clock_;
  const std::shared_ptr<http::Client> client_;  // null only when no client could be built
  // What changes while the agent runs; thread-safe on its own.
  mutable computer_http::AgentState state_;
};

namespace computer_http {

// The endpoint a state file names ({"url", "token"}, both strings non-blank
// after trimming), or none for a missing, unreadable or malformed file.
std::optional<BridgeEndpoint> endpoint_from_state_file(const std::filesystem::path& path);

}  // namespace computer_http

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_TRANSPORT_H_
