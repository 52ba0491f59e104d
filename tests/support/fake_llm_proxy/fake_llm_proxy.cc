#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

#include <fmt/format.h>

#include <array>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tolvo::fake_llm {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

struct FakeLlmProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Shared, so serving a large scripted body copies nothing.
  std::deque<std::shared_ptr<const ScriptedResponse>> queue;
  std::shared_ptr<const ScriptedResponse> fallback = std::make_shared<const ScriptedResponse>(
      json_response(500, {{"error", {{"message", "no scripted response"}}}}));
  std::vector<RecordedRequest> requests;
  size_t stalled_disconnects = 0;
  size_t connections = 0;

  std::shared_ptr<const ScriptedResponse> next(RecordedRequest request) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(request));
    cv.notify_all();
    if (queue.empty()) return fallback;
    std::shared_ptr<const ScriptedResponse> r = std::move(queue.front());
    queue.pop_front();
    return r;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        connections++;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> session(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // each write leaves at once
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
      if (ec) co_return;
      RecordedRequest req;
      std::string head = buf.substr(0, n);
      buf.erase(0, n);
      size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      size_t sp1 = request_line.find(' ');
      size_t sp2 = request_line.find(' ', sp1 + 1);
      req.method = request_line.substr(0, sp1);
      req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t content_length = 0;
      for (size_t pos = line_end + 2; pos < head.size();) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") content_length = std::stoul(value);
        req.headers.emplace_back(name, value);
      }
      if (buf.size() < content_length) {
        auto [ec2, m] = co_await asio::async_read(socket, asio::dynamic_buffer(buf),
                                                  asio::transfer_exactly(content_length - buf.size()), kTuple);
        if (ec2) co_return;
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);

      std::shared_ptr<const ScriptedResponse> scripted = next(std::move(req));
      const ScriptedResponse& r = *scripted;
      std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n",
                                    r.status, reason(r.status), r.content_type);
      for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
      out += "\r\n";
      if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), kTuple); wec) co_return;
      bool ended = false;  // the terminator went out with the last write
      for (size_t i = 0; i <= r.writes.size(); ++i) {
        if (r.stall_after && *r.stall_after == i) {
          char sink[512];
          for (;;) {
            auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
            if (rec) break;
          }
          std::lock_guard lock(mu);
          stalled_disconnects++;
          cv.notify_all();
          co_return;
        }
        if (r.cut_after && *r.cut_after == i) {
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return;
        }
        if (i == r.writes.size()) break;
        if (r.delay.count() > 0) {
          asio::steady_timer timer(io, r.delay);
          co_await timer.async_wait(kTuple);
        }
        const std::string& got = r.writes[i];
        // A real server ends the body in the same write as its last chunk.
        const bool last = i + 1 == r.writes.size() && r.stall_after != r.writes.size() &&
                          r.cut_after != r.writes.size();
        std::string framed = got.empty() ? std::string() : fmt::format("{:x}\r\n", got.size());
        std::array<asio::const_buffer, 4> bufs{asio::buffer(framed), asio::buffer(got),
                                               asio::buffer("\r\n", got.empty() ? 0 : 2),
                                               asio::buffer("0\r\n\r\n", last ? 5 : 0)};
        if (got.empty() && !last) continue;
        if (auto [wec, w] = co_await asio::async_write(socket, bufs, kTuple); wec) co_return;
        if (last) ended = true;
      }
      if (ended) continue;
      if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), kTuple); wec) co_return;
    }
  }
};

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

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

FakeLlmProxy::~FakeLlmProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeLlmProxy::base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

void FakeLlmProxy::push(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::make_shared<const ScriptedResponse>(std::move(response)));
}

void FakeLlmProxy::set_default(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::make_shared<const ScriptedResponse>(std::move(response));
}

std::vector<RecordedRequest> FakeLlmProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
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

bool FakeLlmProxy::wait_stalled_disconnects(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->stalled_disconnects >= n; });
}

std::string sse(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
std::string sse_done() { return "data: [DONE]\n\n"; }

nlohmann::json chunk(nlohmann::json delta, const char* finish_reason) {
  nlohmann::json choice = {{"index", 0}, {"delta", std::move(delta)}};
  choice["finish_reason"] = finish_reason ? nlohmann::json(finish_reason) : nlohmann::json(nullptr);
  return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"model", "fake-model"},
          {"choices", nlohmann::json::array({choice})}};
}

nlohmann::json usage_chunk(int prompt, int completion, int cached) {
  nlohmann::json usage = {{"prompt_tokens", prompt}, {"completion_tokens", completion},
                          {"total_tokens", prompt + completion}};
  if (cached > 0) usage["prompt_tokens_details"] = {{"cached_tokens", cached}};
  return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"model", "fake-model"},
          {"choices", nlohmann::json::array()}, {"usage", usage}};
}

ScriptedResponse text_stream(const std::vector<std::string>& writes, int prompt, int completion) {
  ScriptedResponse r;
  r.writes.push_back(sse(chunk({{"role", "assistant"}, {"content", ""}})));
  for (const std::string& p : writes) r.writes.push_back(sse(chunk({{"content", p}})));
  r.writes.push_back(sse(chunk(nlohmann::json::object(), "stop")));
  r.writes.push_back(sse(usage_chunk(prompt, completion)));
  r.writes.push_back(sse_done());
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
