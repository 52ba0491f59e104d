// The HTTP core of the local host doubles: a loopback HTTP/1.1 server that
// takes POSTed JSON-RPC bodies with a bearer token and hands each one to a
// handler. A request without "Authorization: Bearer {token}" gets 401 and
// never reaches the handler.
//
//   RpcHttpServer server([](const HttpExchange& x) { return HttpAnswer{200, R"({"result":{}})"}; }, "tok");
//   post to server.url() ...
//
// The handler runs on the server's own thread, one request at a time. An
// answer may hold a delay, hang up without a reply, or move the server to a
// new port and token (a host that restarted): then every open connection is
// closed, the old port stops listening and `on_restart` runs with the new
// url and token. The accessors are thread-safe.
#ifndef TOLVO_TESTS_SUPPORT_HTTP_CORE_RPC_HTTP_SERVER_H_
#define TOLVO_TESTS_SUPPORT_HTTP_CORE_RPC_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/http_core/request.h"

namespace tolvo::http_core {

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer goes out
  bool hang_up = false;                // close the connection without answering
  std::optional<std::string> restart_token;  // hang up, then listen on a new port with this token
};

class RpcHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpExchange&)>;
  using OnRestart = std::function<void(const std::string& url, const std::string& token)>;

  // Listens on 127.0.0.1 (port 0: an ephemeral one); requests go to `path`.
  RpcHttpServer(Handler handler, std::string token, uint16_t port = 0, std::string path = "/mcp");
  ~RpcHttpServer();
  RpcHttpServer(const RpcHttpServer&) = delete;
  RpcHttpServer& operator=(const RpcHttpServer&) = delete;

  // Runs after a restart, on the server's thread; set before any request.
  void set_on_restart(OnRestart on_restart);

  uint16_t port() const;
  // "http://127.0.0.1:{port}{path}"
  std::string url() const;
  std::string token() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::http_core

#endif  // TOLVO_TESTS_SUPPORT_HTTP_CORE_RPC_HTTP_SERVER_H_
