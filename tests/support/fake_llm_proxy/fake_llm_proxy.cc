/*
 * Runs a small HTTP server on one background thread, where each connection is a coroutine that
 * reads a request, records it, picks a scripted response and writes it out before reading the
 * next. Test threads share the routes, requests and counters in Impl with it under the mutex `mu`,
 * and a condition variable tells waiting tests of changes. A response has to be queued before the
 * request meant to take it arrives, since the choice is made once, on arrival. The free functions
 * at the end build the JSON chunks and the scripts.
 */
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/http_core/request.h"

namespace tolvo::fake_llm {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kGeneratedWrite = 64 * 1024;
constexpr std::string_view kPattern = "All work and no play makes a long answer. ";

// Up to `n` bytes of `text` repeated, from byte `offset` of it, cut back so
// that no character is split (none when not even one fits).
std::string pattern_from(std::string_view text, size_t offset, size_t n) {
  // Needs a non-empty `text` and an `offset` inside it. The first turn copies from `offset` to the
  // end of `text`, later turns start at 0: "xyz" from 1 for 7 bytes gives "yzxyzxy".
  std::string out;
  out.reserve(n);
  for (size_t at = offset; out.size() < n; at = 0) {
    out.append(text.substr(at, std::min(text.size() - at, n - out.size())));
  }
  // Looks at the byte that would come next: if it is a UTF-8 continuation byte, the last character
  // is cut and its bytes are dropped. With the bytes 61 C3 A9, offset 0 and n = 2 first give 61
  // C3; A9 would follow, so C3 goes too. A split character would make the JSON dump() throw.
  const auto continues = [&] { return (static_cast<unsigned char>(text[(offset + out.size()) % text.size()]) & 0xC0) == 0x80; };
  while (!out.empty() && continues()) out.pop_back();
  return out;
}

// One delta chunk of a generated stream carrying `text`.
std::string generated_event(const GeneratedStream& g, std::string_view text) {
  if (!g.arguments) return sse(chunk({{"content", text}}));
  nlohmann::json call = {{"index", 0}, {"function", {{"arguments", text}}}};
  return sse(chunk({{"tool_calls", nlohmann::json::array({call})}}));
}

// HTTP chunk framing of one body piece.
std::string chunk_framed(std::string_view body) { return fmt::format("{:x}\r\n{}\r\n", body.size(), body); }

}  // namespace

struct FakeLlmProxy::Impl {
  // A held response waiting for its release.
  struct Waiter {
    std::weak_ptr<tcp::socket> socket;
    bool released = false;  // guarded by mu
  };
  // One queue of responses: the proxy's own (routes[0], named "") or a route's.
  struct Route {
    std::string name;
    Match match;
    // Shared, so serving a large scripted body copies nothing.
    std::deque<std::shared_ptr<const ScriptedResponse>> queue;
    std::shared_ptr<const ScriptedResponse> fallback;  // null: the proxy's
    std::deque<std::shared_ptr<Waiter>> held;           // in the order held
    size_t banked = 0;  // releases that found nothing held
  };
  // What one request is answered with.
  struct Answer {
    // An index and not a pointer, because `requests` may move its elements as it grows. The Route
    // pointer below stays valid, since each Route has its own allocation and none is removed.
    size_t index;  // in requests
    Route* route;
    // Shared ownership keeps the script alive while it is sent, even if set_default() replaces it
    // meanwhile.
    std::shared_ptr<const ScriptedResponse> response;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::unique_ptr<Route>> routes;  // guarded by mu; [0] is the proxy's own queue
  std::vector<RecordedRequest> requests;       // guarded by mu
  size_t stalled_disconnects = 0;              // guarded by mu
  size_t connections = 0;                      // guarded by mu

  Impl() {
    // The proxy's own queue must come first: next() falls back to routes[0] and starts matching at
    // 1. Its fallback is set here so that a request gets a response even when nothing is scripted.
    routes.push_back(std::make_unique<Route>());
    routes[0]->fallback = std::make_shared<const ScriptedResponse>(
        json_response(500, {{"error", {{"message", "no scripted response"}}}}));
  }

  // The caller must hold `mu`. The empty name finds the proxy's own queue; an unknown one throws,
  // and the caller's lock guard lets go.
  Route& route(const std::string& name) {
    for (auto& r : routes) {
      if (r->name == name) return *r;
    }
    throw std::out_of_range("fake LLM proxy: no route " + name);
  }

  // `contains` is looked for in the raw body text, while the key is compared whole with the parsed
  // JSON's: "s-1" does not match a request with "s-10". A Match with both fields empty takes every
  // request that gets to it.
  static bool matches(const Match& m, const RecordedRequest& req, const nlohmann::json& body) {
    if (!m.contains.empty() && req.body.find(m.contains) == std::string::npos) return false;
    if (!m.prompt_cache_key.empty()) {
      const auto it = body.is_object() ? body.find("prompt_cache_key") : body.end();
      if (!body.is_object() || it == body.end() || !it->is_string() || *it != m.prompt_cache_key) return false;
    }
    return true;
  }

  Answer next(RecordedRequest request) {
    const nlohmann::json body = request.json();
    // Choosing the route, recording the request and taking the response happen under one lock, so
    // requests are recorded in the order in which they take responses.
    std::lock_guard lock(mu);
    Route* r = routes[0].get();
    for (size_t i = 1; i < routes.size(); ++i) {
      if (matches(routes[i]->match, request, body)) {
        r = routes[i].get();
        break;
      }
    }
    request.route = r->name;
    request.arrived = std::chrono::steady_clock::now();
    requests.push_back(std::move(request));
    cv.notify_all();
    std::shared_ptr<const ScriptedResponse> response;
    if (!r->queue.empty()) {
      response = std::move(r->queue.front());
      r->queue.pop_front();
    } else {
      response = r->fallback ? r->fallback : routes[0]->fallback;
    }
    return Answer{requests.size() - 1, r, std::move(response)};
  }

  void mark_ended(size_t index) {
    std::lock_guard lock(mu);
    requests[index].ended = std::chrono::steady_clock::now();
    cv.notify_all();
  }

  void client_gone() {
    std::lock_guard lock(mu);
    stalled_disconnects++;
    cv.notify_all();
  }

  // Discards what the client sends until it goes away.
  static awaitable<void> drain_until_gone(tcp::socket& socket) {
    char sink[512];
    for (;;) {
      auto [ec, got] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
      // End of stream, a connection error and the cancel from release() all end up here; hold()
      // tells them apart by `released`.
      if (ec) co_return;
    }
  }

  // Waits for the route's release; false when the client went away first.
  // release() cancels the socket's read to end the wait.
  awaitable<bool> hold(const std::shared_ptr<tcp::socket>& socket, Route& route) {
    auto waiter = std::make_shared<Waiter>();
    waiter->socket = socket;
    {
      // The banked count is checked and the waiter queued under one lock, so a release cannot slip
      // in between and be lost. The block ends before the wait, because release() needs `mu`.
      std::lock_guard lock(mu);
      if (route.banked > 0) {
        --route.banked;
        co_return true;
      }
      route.held.push_back(waiter);
    }
    co_await drain_until_gone(*socket);
    std::lock_guard lock(mu);
    // release() has already taken a released waiter out of `held`. Otherwise it is removed here,
    // so that a later release is not spent on a client that has left.
    if (waiter->released) co_return true;
    std::erase(route.held, waiter);
    co_return false;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        connections++;
      }
      // The session owns the socket through the shared_ptr and the accept loop moves on at once,
      // so a stalled or held reply does not block other connections.
      asio::co_spawn(io, session(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  // Writes a generated stream's events, then its end; false when the
  // connection is done with (the client left an endless stream).
  awaitable<bool> generate(tcp::socket& socket, const GeneratedStream& g) {
    nlohmann::json opening = {{"role", "assistant"}};
    if (g.arguments) {
      opening["tool_calls"] = nlohmann::json::array(
          {{{"index", 0}, {"id", "call_generated"}, {"type", "function"},
            {"function", {{"name", "write_file"}, {"arguments", ""}}}}});
    }
    std::string out = sse(chunk(opening));
    // The deltas' text, joined, is the pattern repeated. A full piece's event
    // depends only on where in the pattern it starts, so the events of the
    // first few starts are kept.
    const std::string_view text = g.pattern.empty() ? kPattern : std::string_view(g.pattern);
    const size_t piece = std::max<size_t>(1, g.piece);
    struct Piece {
      std::string event;
      size_t bytes = 0;
    };
    // Maps a start offset to its ready event. With the proxy's own 42-byte pattern and pieces of
    // 4096, each step moves the offset by 22 (4096 mod 42), so it runs through 0, 22, 2, 24 and so
    // on over 21 values, and 21 events serve an endless stream.
    std::unordered_map<size_t, Piece> kept;
    const auto make = [&](size_t offset, size_t n) {
      std::string delta = pattern_from(text, offset, n);
      const size_t bytes = delta.size();
      return Piece{bytes == 0 ? std::string() : generated_event(g, delta), bytes};
    };
    uint64_t sent = 0;
    size_t offset = 0;  // into the pattern
    for (;;) {
      bool more = !g.bytes || sent < *g.bytes;
      if (more) {
        const uint64_t n = g.bytes ? std::min<uint64_t>(piece, *g.bytes - sent) : piece;
        Piece fresh;
        const Piece* p = nullptr;
        if (n == piece) {
          auto it = kept.find(offset);
          // The cap bounds memory for long patterns, whose offsets may hardly repeat. Past it, and
          // for a short last piece, the event is made in `fresh` for this turn alone.
          if (it == kept.end() && kept.size() < 1024) it = kept.emplace(offset, make(offset, n)).first;
          if (it != kept.end()) p = &it->second;
        }
        if (p == nullptr) p = &(fresh = make(offset, n));
        if (p->bytes == 0) {
          more = false;  // the end would split a character: the stream ends before it
        } else {
          out += p->event;
          sent += p->bytes;
          offset = (offset + p->bytes) % text.size();
        }
      }
      if (out.size() >= kGeneratedWrite || !more) {
        if (!more) {
          out += sse(chunk(nlohmann::json::object(), g.arguments ? "tool_calls" : "stop"));
          // Completion tokens are taken as a quarter of the bytes sent, so 4096 bytes report 1024.
          // The cap of 2^30 keeps the cast and the total within int.
          out += sse(usage_chunk(10, static_cast<int>(std::min<uint64_t>(sent / 4, 1u << 30))));
          out += sse_done();
        }
        // `out` is never empty here, which matters because an empty piece would be framed as the
        // terminator. The real terminator joins the final write.
        std::string body = chunk_framed(out);
        if (!more) body += "0\r\n\r\n";
        if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(body), kTuple); wec) co_return false;
        out.clear();
        if (!more) co_return true;
      }
    }
  }

  // Writes one scripted response; false when the connection is done with.
  awaitable<bool> respond(const std::shared_ptr<tcp::socket>& socket, const Answer& answer) {
    const ScriptedResponse& r = *answer.response;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n",
                                  r.status, http_core::reason_phrase(r.status), r.content_type);
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    // The head goes out before any stall, hold or cut, so even with hold_after = 0 the client sees
    // the status line.
    if (auto [wec, w] = co_await asio::async_write(*socket, asio::buffer(out), kTuple); wec) co_return false;
    bool ended = false;  // the terminator went out with the last write
    // Runs one turn past the last write, so that a stall, hold or cut after all of them is still
    // met: with three writes, i = 3 checks for those and then breaks. At the same index a stall
    // comes before a hold, and a hold before a cut.
    for (size_t i = 0; i <= r.writes.size(); ++i) {
      if (r.stall_after && *r.stall_after == i) {
        co_await drain_until_gone(*socket);
        client_gone();
        co_return false;
      }
      if (r.hold_after && *r.hold_after == i && !co_await hold(socket, *answer.route)) {
        client_gone();
        co_return false;
      }
      if (r.cut_after && *r.cut_after == i) {
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        co_return false;
      }
      if (i == r.writes.size()) break;
      if (r.delay.count() > 0) {
        asio::steady_timer timer(io, r.delay);
        co_await timer.async_wait(kTuple);
      }
      const std::string& got = r.writes[i];
      // A real server ends the body in the same write as its last chunk.
      const bool last = i + 1 == r.writes.size() && r.stall_after != r.writes.size() &&
                        r.cut_after != r.writes.size() && r.hold_after != r.writes.size() && !r.generate;
      // An unset optional compares unequal to any number, so `last` holds when nothing is to
      // follow the final write. An empty element gets no frame, because a chunk of size 0 would
      // end the body.
      std::string framed = got.empty() ? std::string() : fmt::format("{:x}\r\n", got.size());
      // Gathers the frame around the body text without copying it. "hello" goes out as
      // "5\r\nhello\r\n", followed by "0\r\n\r\n" when it is the last.
      std::array<asio::const_buffer, 4> bufs{asio::buffer(framed), asio::buffer(got),
                                             asio::buffer("\r\n", got.empty() ? 0 : 2),
                                             asio::buffer("0\r\n\r\n", last ? 5 : 0)};
      if (got.empty() && !last) continue;
      if (auto [wec, w] = co_await asio::async_write(*socket, bufs, kTuple); wec) co_return false;
      if (last) ended = true;
    }
    if (ended) co_return true;
    if (r.generate) {
      const bool whole = co_await generate(*socket, *r.generate);
      if (!whole && !r.generate->bytes) client_gone();
      co_return whole;
    }
    auto [wec, w] = co_await asio::async_write(*socket, asio::buffer("0\r\n\r\n", 5), kTuple);
    co_return !wec;
  }

  awaitable<void> session(std::shared_ptr<tcp::socket> socket) {
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);  // each write leaves at once
    std::string buf;
    for (;;) {
      std::optional<http_core::HttpExchange> x = co_await http_core::read_request(*socket, buf);
      if (!x) co_return;
      RecordedRequest req;
      req.method = std::move(x->method);
      req.path = std::move(x->path);
      req.headers = std::move(x->headers);
      req.body = std::move(x->body);

      const Answer answer = next(std::move(req));
      const bool keep = co_await respond(socket, answer);
      // Marked whether the reply was whole, cut or abandoned, so wait_ended() counts them all.
      mark_ended(answer.index);
      if (!keep) co_return;
    }
  }
};

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// With exceptions off, a body that does not parse gives a discarded value, for which is_object()
// is false, instead of throwing.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

// The order matters: the port is read after the bind, since 0 lets the system choose one, and the
// accept loop is spawned before the thread starts, as run() returns at once when it has no work. A
// failed bind throws before the thread exists.
FakeLlmProxy::FakeLlmProxy(uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Without stop() the join would not return, because the accept loop keeps run() busy. Replies
// under way are dropped, not finished.
FakeLlmProxy::~FakeLlmProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeLlmProxy::base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

void FakeLlmProxy::push(ScriptedResponse response) { push("", std::move(response)); }

void FakeLlmProxy::set_default(ScriptedResponse response) { set_default("", std::move(response)); }

// Also refuses the empty name, which the proxy's own queue has.
void FakeLlmProxy::add_route(std::string route, Match match) {
  std::lock_guard lock(impl_->mu);
  for (auto& r : impl_->routes) {
    if (r->name == route) throw std::invalid_argument("fake LLM proxy: route added twice: " + route);
  }
  auto r = std::make_unique<Impl::Route>();
  r->name = std::move(route);
  r->match = std::move(match);
  impl_->routes.push_back(std::move(r));
}

void FakeLlmProxy::push(const std::string& route, ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->route(route).queue.push_back(std::make_shared<const ScriptedResponse>(std::move(response)));
}

void FakeLlmProxy::set_default(const std::string& route, ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->route(route).fallback = std::make_shared<const ScriptedResponse>(std::move(response));
}

// Either wakes the longest held reply or banks the release for a later hold() to use up.
// `released` is set under `mu` before the cancel is posted, so hold() sees it when its read ends.
void FakeLlmProxy::release(const std::string& route) {
  std::shared_ptr<Impl::Waiter> woken;
  {
    std::lock_guard lock(impl_->mu);
    Impl::Route& r = impl_->route(route);
    if (r.held.empty()) {
      ++r.banked;
      return;
    }
    woken = std::move(r.held.front());
    r.held.pop_front();
    woken->released = true;
  }
  // The held response waits in a read of its socket: cancelling it ends the wait.
  asio::post(impl_->io, [woken] {
    // Runs on the server thread, because a socket must not be used from two threads at once. The
    // socket may be gone by now, which leaves nothing to do.
    if (auto socket = woken->socket.lock()) {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
  });
}

std::vector<RecordedRequest> FakeLlmProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeLlmProxy::requests(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : impl_->requests) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

size_t FakeLlmProxy::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

size_t FakeLlmProxy::stalled_disconnects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stalled_disconnects;
}

bool FakeLlmProxy::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

bool FakeLlmProxy::wait_requests(const std::string& route, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                             [&](const RecordedRequest& r) { return r.route == route; })) >= n;
  });
}

bool FakeLlmProxy::wait_ended(const std::string& route, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const RecordedRequest& r) {
             return r.route == route && r.ended.has_value();
           })) >= n;
  });
}

bool FakeLlmProxy::wait_stalled_disconnects(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->stalled_disconnects >= n; });
}

// dump() writes no line breaks and escapes those within strings, so one data line holds the chunk
// and the blank line ends the event.
std::string sse(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
std::string sse_done() { return "data: [DONE]\n\n"; }

nlohmann::json chunk(nlohmann::json delta, const char* finish_reason) {
  nlohmann::json choice = {{"index", 0}, {"delta", std::move(delta)}};
  choice["finish_reason"] = finish_reason ? nlohmann::json(finish_reason) : nlohmann::json(nullptr);
  return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"model", "fake-model"},
          {"choices", nlohmann::json::array({choice})}};
}

// `choices` is empty here, so a reader must not take its first element. Cached tokens are not
// added to the total: 10 and 5 give 15 whatever `cached` is.
nlohmann::json usage_chunk(int prompt, int completion, int cached) {
  nlohmann::json usage = {{"prompt_tokens", prompt}, {"completion_tokens", completion},
                          {"total_tokens", prompt + completion}};
  if (cached > 0) usage["prompt_tokens_details"] = {{"cached_tokens", cached}};
  return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"model", "fake-model"},
          {"choices", nlohmann::json::array()}, {"usage", usage}};
}

// Makes four writes more than it is given: the role before them, and the stop, usage and [DONE]
// after. stall_after, cut_after and hold_after count these too, so hold_after = 2 waits after the
// first text.
ScriptedResponse text_stream(const std::vector<std::string>& writes, int prompt, int completion) {
  ScriptedResponse r;
  r.writes.push_back(sse(chunk({{"role", "assistant"}, {"content", ""}})));
  for (const std::string& p : writes) r.writes.push_back(sse(chunk({{"content", p}})));
  r.writes.push_back(sse(chunk(nlohmann::json::object(), "stop")));
  r.writes.push_back(sse(usage_chunk(prompt, completion)));
  r.writes.push_back(sse_done());
  return r;
}

ScriptedResponse stream_bytes(std::optional<uint64_t> bytes, bool arguments) {
  ScriptedResponse r;
  r.generate = GeneratedStream{};
  r.generate->bytes = bytes;
  r.generate->arguments = arguments;
  return r;
}

ScriptedResponse json_response(int status, const nlohmann::json& body) {
  ScriptedResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.writes.push_back(body.dump());
  return r;
}

ScriptedResponse tool_call_stream(const std::vector<std::array<std::string, 3>>& calls) {
  ScriptedResponse r;
  r.writes.push_back(sse(chunk({{"role", "assistant"}})));
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& [id, name, args] = calls[i];
    // An odd length puts the extra byte in the second part: 7 bytes split into 3 and 4. Empty
    // arguments still give two chunks.
    size_t half = args.size() / 2;
    nlohmann::json first = {{"index", i}, {"id", id}, {"type", "function"},
                            {"function", {{"name", name}, {"arguments", args.substr(0, half)}}}};
    nlohmann::json second = {{"index", i}, {"function", {{"arguments", args.substr(half)}}}};
    r.writes.push_back(sse(chunk({{"tool_calls", nlohmann::json::array({first})}})));
    r.writes.push_back(sse(chunk({{"tool_calls", nlohmann::json::array({second})}})));
  }
  r.writes.push_back(sse(chunk(nlohmann::json::object(), "tool_calls")));
  r.writes.push_back(sse(usage_chunk(20, 8)));
  r.writes.push_back(sse_done());
  return r;
}

}  // namespace tolvo::fake_llm
