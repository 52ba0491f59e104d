/*
 * Puts the engine behind an HTTP/1.1 server on loopback whose coroutines all run on one thread.
 * accept_loop() starts a session() for each connection; a session reads requests in turn, gets
 * each reply from the engine under the lock, and then writes it as the reply's keys direct. The
 * public methods run on the caller's thread and meet the sessions only through the state guarded
 * by `mu`, with `cv` signalling new requests and closed streams.
 */
#include <condition_variable>
#include <cstdio>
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

#include "tests/support/fake_mcp_server/fake_mcp_server.h"
#include "tests/support/http_core/request.h"

namespace tolvo::fake_mcp {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Makes an operation return its error code in a tuple instead of throwing, so a client hanging up
// is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct FakeMcpServer::Impl {
  explicit Impl(Json script) : engine(std::move(script)) {}

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Engine engine;  // guarded by mu
  // Guarded by mu, as is held_closed; both only grow, so a waiter can compare against a total.
  std::vector<Seen> seen;
  size_t held_closed = 0;

  // Suspends only the calling session; the thread goes on serving the others.
  awaitable<void> pause(int ms) {
    if (ms <= 0) co_return;
    asio::steady_timer timer(io, std::chrono::milliseconds(ms));
    co_await timer.async_wait(kTuple);
  }

  // Reads until the client goes away.
  awaitable<void> drain(tcp::socket& socket) {
    // Whatever arrives is thrown away, so a further request on this connection is neither answered
    // nor recorded.
    char sink[512];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // An exception that ends a session, such as a script value of the wrong type, is printed
      // here, and the accept loop carries on.
      asio::co_spawn(io, session(std::move(socket)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::fprintf(stderr, "fake-mcp-server: %s\n", x.what());
        }
      });
    }
  }

  awaitable<void> session(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Kept outside the loop, so what one read leaves in it is there for the next request on the
    // connection.
    std::string buf;
    for (;;) {
      std::optional<http_core::HttpExchange> x = co_await http_core::read_request(socket, buf);
      if (!x) co_return;
      Seen request;
      request.headers = std::move(x->headers);
      request.message = Json::parse(x->body, nullptr, false);
      // respond() finds no method or id in null, so unless a reply is queued under the empty
      // method the client gets a 202 without a body.
      if (request.message.is_discarded()) request.message = Json();
      if (request.message.is_object() && request.message.contains("method") && request.message["method"].is_string()) {
        request.method = request.message["method"].get<std::string>();
      }

      Json reply;
      std::optional<std::string> new_session;
      bool expired = false;
      {
        // One lock covers the session check, the reply and the record, so expire_sessions() cannot
        // fall between them. Nothing in this block may co_await: the other sessions share this
        // thread and would block on the mutex.
        std::lock_guard lock(mu);
        const std::string sent = request.header("mcp-session-id");
        // A request without a session header passes, and "initialize" is exempt so that a client
        // can start afresh after a 404.
        expired = engine.sessions() && request.method != "initialize" && !sent.empty() && !engine.session_known(sent);
        // An expired request does not reach the engine, so it uses up no queued reply.
        reply = expired ? Json::object() : engine.respond(request.message);
        if (!expired && engine.sessions() && request.method == "initialize" && !reply.value("no_session", false)) {
          new_session = engine.new_session();
        }
        // Recorded before anything is sent, so a client that has its answer will find the request
        // in requests(). `request` is moved from and must not be read below.
        seen.push_back(std::move(request));
        cv.notify_all();
      }
      if (expired) {
        const std::string out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), kTuple); wec) co_return;
        continue;
      }
      if (reply.value("silent", false)) {
        co_await drain(socket);
        co_return;
      }
      co_await pause(reply.value("delay_ms", 0));
      const bool answered = reply.contains("answer");
      // Without a body to send, as for a notification, the default is 202.
      const int status = reply.value("status", answered || reply.contains("raw") ? 200 : 202);
      std::string body_out = reply.contains("raw") ? reply["raw"].get<std::string>()
                                                   : answered ? reply["answer"].dump() : std::string();
      const bool sse = reply.value("sse", false);
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, http_core::reason_phrase(status));
      if (new_session) out += "Mcp-Session-Id: " + *new_session + "\r\n";
      const Json extra = reply.value("headers", Json::object());
      for (const auto& [name, value] : extra.items()) {
        out += name + ": " + value.get<std::string>() + "\r\n";
      }
      if (sse) {
        out += "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), kTuple); wec) co_return;
        std::vector<std::string> events;
        for (const Json& e : reply.value("events", Json::array())) events.push_back(e.get<std::string>());
        // The answer, or the raw text, goes last, after the scripted events.
        if (!body_out.empty()) events.push_back(body_out);
        for (const std::string& e : events) {
          // The pause comes before each event, not once: three events at 100 ms take at least 300
          // ms.
          co_await pause(reply.value("body_delay_ms", 0));
          const std::string event = "event: message\ndata: " + e + "\n\n";
          // A chunk starts with its size in hexadecimal. For the data "{}" the event is 25 bytes,
          // so the size line is "19".
          const std::string chunk = fmt::format("{:x}\r\n{}\r\n", event.size(), event);
          if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(chunk), kTuple); wec) co_return;
        }
        // The closing chunk is not sent, so the client sees an unfinished response until it
        // leaves, which is then counted.
        if (reply.value("hold_open", false)) {
          co_await drain(socket);
          std::lock_guard lock(mu);
          held_closed++;
          cv.notify_all();
          co_return;
        }
        // The zero-size chunk ends the body and leaves the connection usable. The explicit 5 keeps
        // the literal's terminating null out.
        if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), kTuple); wec) co_return;
        continue;
      }
      const size_t declared = reply.value("content_length", body_out.size());
      // The name is compared exactly as spelled, so only "Content-Type" suppresses the default.
      if (!reply.contains("headers") || !reply["headers"].contains("Content-Type")) {
        out += "Content-Type: application/json\r\n";
      }
      out += fmt::format("Content-Length: {}\r\n\r\n", declared);
      if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), kTuple); wec) co_return;
      // The head is already out, so the client has the status while it waits for the body.
      co_await pause(reply.value("body_delay_ms", 0));
      if (declared > body_out.size()) {
        // A short body of a false length: send it and hang up.
        co_await asio::async_write(socket, asio::buffer(body_out), kTuple);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(body_out), kTuple); wec) co_return;
      // The client would take the bytes past a shorter declared length for the start of the next
      // response, so the connection ends.
      if (declared != body_out.size()) co_return;
    }
  }
};

// Listens before returning, so a client may connect at once; port_ is read back after the bind
// because port 0 lets the system choose.
FakeMcpServer::FakeMcpServer(Json script, uint16_t port) : impl_(std::make_unique<Impl>(std::move(script))) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeMcpServer::~FakeMcpServer() {
  // Makes run() return without waiting for open sessions. The join must follow before impl_ goes,
  // as the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeMcpServer::url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }

std::vector<Seen> FakeMcpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<Seen> FakeMcpServer::requests(const std::string& method) const {
  std::vector<Seen> out;
  // requests() locks mu itself and returns a copy, so this must not hold the lock, and moving out
  // of the elements leaves the record intact.
  for (Seen& s : requests()) {
    if (s.method == method) out.push_back(std::move(s));
  }
  return out;
}

// `n` counts from the server's start, so requests already seen satisfy it at once.
bool FakeMcpServer::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

void FakeMcpServer::expire_sessions() {
  std::lock_guard lock(impl_->mu);
  impl_->engine.expire_sessions();
}

size_t FakeMcpServer::held_streams_closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held_closed;
}

bool FakeMcpServer::wait_held_streams_closed(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->held_closed >= n; });
}

}  // namespace tolvo::fake_mcp
