// A scripted MCP server for tests: over HTTP on loopback (in process, or as
// `fake-mcp-server --http`) and over its standard streams
// (`fake-mcp-server --stdio`). Both speak one script, a JSON object:
//
//   {"tools": [...],            tools/list entries, paged by "page_size" (0: one page)
//    "page_size": 0,
//    "skills": [...],           skills/list entries; announces the skills extension
//    "instructions": "...",     added to the initialize result
//    "resources": {uri: {"text" | "blob": ...} or {"contents": [...]}},
//                               what resources/read answers (else -32002)
//    "sessions": true,          HTTP: initialize hands out an Mcp-Session-Id;
//                               a request with an unknown id gets 404
//    "replies": {"method": [reply, ...]}}   answers used, in order, before the defaults
//
// A reply: "result" (the result), "error" (the error member), "message" (the
// whole message as given), "raw" (a line or body as given, e.g. malformed
// JSON), "silent" (no answer ever), "no_answer" (the head and any events,
// but no answer), "delay_ms" (before the answer). HTTP
// only: "status", "headers" ({name: value}), "sse" (an event stream),
// "events" (data texts sent as events before the answer), "hold_open" (the
// stream stays open after the answer), "content_length" (a declared length
// other than the body's), "body_delay_ms" (between head and body),
// "no_session" (initialize hands out no id). Stdio only: "server_requests"
// (messages written before the answer), "oversized" (a line of that many
// bytes written first), "grandchild" (a process of the server's group that
// holds standard output open is started first).
//
// Defaults: "initialize" answers its protocol version, tools and skills
// capabilities and serverInfo {"name": "fake-mcp"}; "tools/call" of "echo"
// gives the text "Echo: {message}", of "fail" an `isError` result, of
// "exit" (stdio) ends the server; "ping" gives {}; notifications get no
// answer (HTTP 202); other methods the error -32601 "Method not found".
//
// The in-process server runs on a thread of its own; every public method
// is thread-safe.
#ifndef TOLVO_TESTS_SUPPORT_FAKE_MCP_SERVER_FAKE_MCP_SERVER_H_
#define TOLVO_TESTS_SUPPORT_FAKE_MCP_SERVER_FAKE_MCP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::fake_mcp {

using Json = nlohmann::ordered_json;

// One request as the server saw it.
struct Seen {
  std::string method;  // the JSON-RPC method; empty for a body that is not JSON-RPC
  Json message;        // the whole message (null when it did not parse)
  std::map<std::string, std::string> headers;  // HTTP, names lower-cased
  std::string header(const std::string& name) const;
};

// The script's state: replies still queued, sessions handed out, pages.
class Engine {
 public:
  explicit Engine(Json script);

  // What to send for `message`: the reply object with its answer built.
  // "answer" holds the JSON-RPC message to send (absent for none).
  Json respond(const Json& message);

  bool sessions() const;
  std::string new_session();
  bool session_known(const std::string& id) const;
  void expire_sessions();

 private:
  Json default_answer(const Json& message);
  Json page(const std::string& key, const Json& params) const;

  Json script_;
  std::map<std::string, size_t> next_reply_;
  std::vector<std::string> sessions_;
  int session_count_ = 0;
};

class FakeMcpServer {
 public:
  // Serves `script` over HTTP on 127.0.0.1 (port 0: an ephemeral one), path /mcp.
  explicit FakeMcpServer(Json script = Json::object(), uint16_t port = 0);
  ~FakeMcpServer();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/mcp"
  std::string url() const;

  std::vector<Seen> requests() const;
  // The requests whose method is `method`.
  std::vector<Seen> requests(const std::string& method) const;
  // Waits until `n` requests have been seen; false on time-out.
  bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets every session id: later requests carrying one get 404.
  void expire_sessions();
  // Responses whose stream was left open, now closed by the client.
  size_t held_streams_closed() const;
  bool wait_held_streams_closed(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// Serves `script` on standard input and output until input ends (or a call
// of "exit"); appends every message read to `record` as a JSON line when given.
int serve_stdio(Json script, const std::optional<std::string>& record);

// The recorded messages of a stdio server's record file.
std::vector<Json> read_record(const std::string& path);

}  // namespace tolvo::fake_mcp

#endif  // TOLVO_TESTS_SUPPORT_FAKE_MCP_SERVER_FAKE_MCP_SERVER_H_
