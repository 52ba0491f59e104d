/*
 * Serves HTTP on loopback with coroutines that all run on one thread. An accept loop starts a
 * session per connection; each session reads a request, checks it, calls the handler and carries
 * out the answer, then goes on with the next request on the same connection. The single thread is
 * what lets sessions share the acceptor and the set of open sockets without a lock. The mutex
 * covers just the token and port, which the accessors read from other threads.
 */
#include "tests/support/http_core/rpc_http_server.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace tolvo::http_core {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct RpcHttpServer::Impl {
  Impl(Handler h, std::string t, std::string p) : handler(std::move(h)), path(std::move(p)), token(std::move(t)) {}

  // Declared first, so destroyed last: the acceptor and sockets below refer to it.
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  Handler handler;
  OnRestart on_restart;
  const std::string path;
  std::set<std::shared_ptr<tcp::socket>> open;  // touched on the server's thread only

  mutable std::mutex mu;  // guards the two below
  std::string token;
  uint16_t port = 0;

  // Runs before the thread starts or, from restart, on that thread. The spawned accept loop also
  // gives io.run() work, without which it would return at once.
  void listen(uint16_t at) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), at);
    acceptor = std::make_shared<tcp::acceptor>(io);
    acceptor->open(ep.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    {
      std::lock_guard lock(mu);
      port = acceptor->local_endpoint().port();
    }
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  }

  // The caller holds mu, which is not recursive, so this must not lock it again.
  std::string url_locked() const { return fmt::format("http://127.0.0.1:{}{}", port, path); }

  // Listens on a fresh port with the new token and announces it, then
  // closes the old port and every connection: a client that sees the old
  // connection go finds the new endpoint already announced.
  void restart(std::string new_token) {
    std::shared_ptr<tcp::acceptor> old = acceptor;
    std::string url;
    {
      std::lock_guard lock(mu);
      token = new_token;
    }
    listen(0);
    {
      std::lock_guard lock(mu);
      url = url_locked();
    }
    // Called without mu held, so the callback may use the accessors.
    if (on_restart) on_restart(url, new_token);
    boost::system::error_code ignored;
    old->close(ignored);
    for (const auto& s : open) s->close(ignored);
    open.clear();
  }

  awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> from) {
    for (;;) {
      auto [ec, socket] = co_await from->async_accept(kTuple);
      // Closing the acceptor, as restart does, ends the pending accept with an error and so this
      // loop.
      if (ec) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      open.insert(s);
      asio::co_spawn(io, session(s), [this, s](std::exception_ptr e) {
        open.erase(s);
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::fprintf(stderr, "fake host: %s\n", x.what());
        }
      });
    }
  }

  awaitable<bool> write(tcp::socket& socket, int status, const std::string& content_type, const std::string& body) {
    // A local of the coroutine frame, so the bytes outlive the suspended write.
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n", status,
                                  reason_phrase(status), content_type, body.size());
    out += body;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
    co_return !ec;
  }

  awaitable<void> session(std::shared_ptr<tcp::socket> socket) {
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    std::string buf;
    for (;;) {
      std::optional<HttpExchange> x = co_await read_request(*socket, buf);
      if (!x) co_return;
      std::string want;
      {
        std::lock_guard lock(mu);
        want = "Bearer " + token;
      }
      // The token is checked first: a GET with a wrong one gets 401, not 405. These refusals keep
      // the connection open for another request.
      if (x->headers["authorization"] != want) {
        if (!co_await write(*socket, 401, "text/plain", "unauthorized")) co_return;
        continue;
      }
      if (x->method != "POST") {
        if (!co_await write(*socket, 405, "text/plain", "POST only")) co_return;
        continue;
      }
      if (x->path != path) {
        if (!co_await write(*socket, 404, "text/plain", "not found")) co_return;
        continue;
      }
      HttpAnswer answer;
      try {
        // Blocks the whole server until it returns, while the delay below is a timer wait that
        // lets other sessions go on.
        answer = handler(*x);
      } catch (const std::exception& e) {
        // A world the double cannot serve answers 500 instead of hanging up.
        answer = HttpAnswer{};
        answer.status = 500;
        answer.body = std::string("fake host: ") + e.what();
        answer.content_type = "text/plain";
      }
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(io, answer.delay);
        co_await timer.async_wait(kTuple);
      }
      if (answer.restart_token) {
        // This also closes the session's own socket, so nothing more may be written to it.
        restart(std::move(*answer.restart_token));
        co_return;
      }
      if (answer.hang_up) {
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      if (!co_await write(*socket, answer.status, answer.content_type, answer.body)) co_return;
    }
  }
};

RpcHttpServer::RpcHttpServer(Handler handler, std::string token, uint16_t port, std::string path)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(token), std::move(path))) {
  // Listening before the thread starts means port() and url() are valid once the constructor
  // returns.
  impl_->listen(port);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

RpcHttpServer::~RpcHttpServer() {
  // stop() drops pending waits, and join() lets a handler already running finish; the destructor
  // must not run on the server's own thread.
  impl_->io.stop();
  impl_->thread.join();
}

void RpcHttpServer::set_on_restart(OnRestart on_restart) { impl_->on_restart = std::move(on_restart); }

uint16_t RpcHttpServer::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string RpcHttpServer::url() const {
  std::lock_guard lock(impl_->mu);
  return impl_->url_locked();
}

std::string RpcHttpServer::token() const {
  std::lock_guard lock(impl_->mu);
  return impl_->token;
}

}  // namespace tolvo::http_core
