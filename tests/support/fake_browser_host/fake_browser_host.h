// A scripted in-app browser host for tests: JSON-RPC 2.0 over HTTP POST on
// loopback with a bearer token (tests/support/http_core), no handshake, in
// process or as `fake-browser-host [--state-file PATH] [--script FILE]
// [--record FILE]`.
//
// Methods: "tools/list" gives the 21 browser tools of the embedded catalog
// (src/agent/tools/mcp/catalog.h) and the host's own `browser_prepare`; "tools/call" ({"name", "arguments"}) echoes the call as
// one text item {"name", "arguments"} (compact JSON) unless scripted.
// Anything else, "initialize" included: the error -32601 "Method not found".
//
// The script, a JSON object (every key optional):
//   "token": "...",              the bearer token (default "fake-browser-token")
//   "tools": [{"name", ...}],    the listing instead of the default one
//   "replies": {"read_page": reply | [reply, ...], "tools/list": ...}
//       by tool name (or "tools/list" for the listing): one reply answers
//       every call; a list answers calls in order, then the default answers.
// A reply (every key optional):
//   "text": "...",               a text item
//   "image": true | {"data", "mimeType"}   an image item (true: a 1x1 PNG)
//   "content": [...],            the content as given, instead of the two above
//   "isError": true,             the result's is-error flag
//   "result": any,               the whole result as given (null too)
//   "error": any,                a JSON-RPC error member instead of a result
//   "status": 500,               an HTTP status with a plain-text body
//   "raw": "...",                the body as given
//   "delay_ms": N                before the answer goes out
//
// Every request that passed the token check is recorded ({"id", "method",
// "params"}, as sent), in memory and as a JSON line of --record.
// Thread-safe.
#ifndef TOLVO_TESTS_SUPPORT_FAKE_BROWSER_HOST_FAKE_BROWSER_HOST_H_
#define TOLVO_TESTS_SUPPORT_FAKE_BROWSER_HOST_FAKE_BROWSER_HOST_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_core/rpc_http_server.h"

namespace tolvo::fake_browser {

using Json = nlohmann::ordered_json;

inline constexpr const char* kDefaultToken = "fake-browser-token";

// A script's JSON, checked: the error names the first bad entry.
std::optional<std::string> check_script(const Json& script);

// One recorded request.
struct Call {
  Json id;
  std::string method;
  Json params;
  std::string raw;  // the body as sent
};

class FakeBrowserHost {
 public:
  // Serves `script` (check it with check_script first); writes {"url",
  // "token"} to `state_file`; appends calls to `record`.
  explicit FakeBrowserHost(Json script = Json::object(), std::optional<std::string> state_file = std::nullopt,
                           std::optional<std::string> record = std::nullopt);
  ~FakeBrowserHost();
  FakeBrowserHost(const FakeBrowserHost&) = delete;
  FakeBrowserHost& operator=(const FakeBrowserHost&) = delete;

  std::string url() const;
  std::string token() const;

  std::vector<Call> calls() const;
  // The "tools/call" requests of tool `name`.
  std::vector<Call> tool_calls(const std::string& name) const;
  // Waits until `n` requests have been recorded; false on time-out.
  bool wait_calls(size_t n, std::chrono::milliseconds timeout) const;

 private:
  http_core::HttpAnswer handle(const http_core::HttpExchange& x);
  // The next scripted reply for `key`, or null for the default answer.
  Json take_reply(const std::string& key);

  const Json script_;
  std::optional<std::string> record_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;                // guarded by mu_
  std::map<std::string, size_t> used_;     // replies taken per key; guarded by mu_
  std::unique_ptr<http_core::RpcHttpServer> server_;  // last: stops before the rest goes
};

}  // namespace tolvo::fake_browser

#endif  // TOLVO_TESTS_SUPPORT_FAKE_BROWSER_HOST_FAKE_BROWSER_HOST_H_
