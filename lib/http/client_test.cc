#include "lib/http/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::http {
namespace {

namespace asio = boost::asio;
using fake_llm::FakeLlmProxy;
using fake_llm::ScriptedResponse;

// The body limit of the tests' reads.
constexpr size_t kBody = 1 << 20;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

ClientOptions with_headers(std::vector<Header> h) {
  ClientOptions o;
  o.default_headers = std::move(h);
  return o;
}

ClientOptions with_buffer(size_t limit) {
  ClientOptions o;
  o.max_buffered_bytes = limit;
  return o;
}

// The policy the LLM client uses, towards 127.0.0.1; waits between retries
// pass on `clock` (by default a manual clock that runs straight through them).
ClientOptions with_retry(std::function<RetryDecision(const AttemptOutcome&)> classify, double reserve = 1.0,
                         std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::ManualClock>()) {
  RetryOptions p;
  p.host = "127.0.0.1";
  p.classify = std::move(classify);
  p.min_retries_per_second = reserve;
  ClientOptions o;
  o.retry = p;
  o.clock = std::move(clock);
  return o;
}

ScriptedResponse plain(int status, std::vector<std::string> writes) {
  ScriptedResponse r;
  r.status = status;
  r.content_type = "text/plain";
  r.writes = std::move(writes);
  return r;
}

RetryDecision llm_like(const AttemptOutcome& o) {
  if (o.transport_error) return RetryDecision::kRetry;
  switch (o.status) {
    case 408: case 500: case 502: case 503: case 504: case 529: return RetryDecision::kRetry;
    default: return RetryDecision::kDone;
  }
}

class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> make(ClientOptions options = {}) {
    auto c = Client::create(io.get_executor(), std::move(options));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  Request post(std::string url) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = R"({"hello":1})";
    return r;
  }
  std::string url() { return proxy.base_url() + "/chat/completions"; }

  asio::io_context io;
  FakeLlmProxy proxy;
};

TEST_F(ClientTest, SendsHeadersAndBodyAndStreamsTheReply) {
  proxy.push(plain(201, {"first ", "second"}));
  auto client = make(with_headers({{"x-litellm-tags", "tolvo:agent"}}));
  Request req = post(url());
  req.headers.push_back({"authorization", "Bearer k"});
  auto got = run(io, client->fetch(req, kBody));
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "first second");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("x-litellm-tags"), "tolvo:agent");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
  EXPECT_EQ(seen[0].body, R"({"hello":1})");
  EXPECT_EQ(client->active_transfers(), 0u);
}

TEST_F(ClientTest, RefusesControlCharactersInHeaderValues) {
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("\x7f")}) {
    EXPECT_FALSE(validate_header_value(bad).has_value());
    EXPECT_FALSE(Client::create(io.get_executor(), with_headers({{"x", bad}})).has_value());
  }
  EXPECT_TRUE(validate_header_value("tab\tis fine, and UTF-8 \xc3\xa9 too").has_value());
  auto client = make();
  Request req = post(url());
  req.headers.push_back({"x-bad", "line\nbreak"});
  EXPECT_FALSE(run(io, client->fetch(req, kBody)).has_value());
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ClientTest, RefusesHeaderNamesThatAreNotTokens) {
  for (std::string bad : {std::string("x-a\r\nx-injected: 1"), std::string("x-a: b"), std::string(""),
                          std::string("x a"), std::string("x\0", 2)}) {
    EXPECT_FALSE(Client::create(io.get_executor(), with_headers({{bad, "v"}})).has_value()) << bad;
    auto client = make();
    Request req = post(url());
    req.headers.push_back({bad, "v"});
    EXPECT_FALSE(run(io, client->fetch(req, kBody)).has_value()) << bad;
  }
  EXPECT_TRUE(proxy.requests().empty());
}

// Both ways to read: a new string per read, and one string kept for every
// read, whose buffer the transfer takes back to receive into.
TEST_F(ClientTest, SlowReaderGetsEveryByteThroughBackPressure) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept chunk" : "new chunk per read");
    std::vector<std::string> writes;
    std::string want;
    for (int i = 0; i < 200; ++i) {
      writes.push_back(std::string(4000, static_cast<char>('a' + i % 26)));
      want += writes.back();
    }
    proxy.push(plain(200, writes));
    auto client = make(with_buffer(8192));
    auto got = run(io, [&]() -> asio::awaitable<std::string> {
      Request request = post(url());
      auto response = co_await client->open(std::move(request));
      EXPECT_TRUE(response.has_value());
      std::string all;
      std::string chunk;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int n = 0;; ++n) {
        if (kept) {
          auto more = co_await response->read(&chunk);
          EXPECT_TRUE(more.has_value());
          if (!more || !*more) break;
        } else {
          auto got = co_await response->read();
          EXPECT_TRUE(got.has_value());
          if (!got || !*got) break;
          chunk = std::move(**got);
        }
        EXPECT_LE(chunk.size(), 8192u + 16384u);  // the limit plus one curl write
        all += chunk;
        if (n % 10 == 0) {
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      co_return all;
    }());
    EXPECT_EQ(got, want);
  }
}

TEST_F(ClientTest, CutConnectionFailsTheBody) {
  ScriptedResponse r = plain(200, {"partial", "never"});
  r.cut_after = 1;
  proxy.push(r);
  auto client = make();
  auto got = run(io, client->fetch(post(url()), kBody));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find<TransportError>(), nullptr);
}

// A body past the reader's limit fails with the limit's error, endless or
// not, and dropping the response ends the transfer; one at the limit is read.
TEST_F(ClientTest, ABodyPastTheLimitFails) {
  struct Case {
    const char* name;
    ScriptedResponse reply;
    bool fits;
  };
  ScriptedResponse endless = plain(200, {});
  endless.generate = fake_llm::GeneratedStream{};
  const std::vector<Case> cases = {
      {"at the limit", plain(200, {std::string(kBody / 2, 'a'), std::string(kBody / 2, 'b')}), true},
      {"one byte past it", plain(200, {std::string(kBody, 'a'), "b"}), false},
      {"endless", endless, false},
  };
  auto client = make();
  for (const Case& c : cases) {
    proxy.push(c.reply);
    auto got = run(io, client->fetch(post(url()), kBody));
    EXPECT_EQ(client->active_transfers(), 0u) << c.name;
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().chain();
      EXPECT_EQ(got->body.size(), kBody) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), "response body larger than 1048576 bytes") << c.name;
    ASSERT_NE(got.error().find<BodyTooLarge>(), nullptr) << c.name;
  }
}

TEST_F(ClientTest, TerminalCancellationStopsTheTransfer) {
  ScriptedResponse r = plain(200, {"start"});
  r.stall_after = 1;
  proxy.push(r);
  auto client = make();
  asio::cancellation_signal signal;
  std::atomic<bool> aborted = false;
  std::string first;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Request request = post(url());
        auto response = co_await client->open(std::move(request));
        auto got = co_await response->read();
        first = **got;
        // Cancelled once the next read waits: the handler runs after this
        // coroutine suspends there.
        asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
        co_await response->read();  // stalls until cancelled
        ADD_FAILURE() << "read returned after cancellation";
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          aborted = err.code() == asio::error::operation_aborted;
        }
      }));
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(first, "start");
  EXPECT_EQ(client->active_transfers(), 0u);
  EXPECT_TRUE(proxy.wait_stalled_disconnects(1, std::chrono::seconds(5)));
}

uint16_t refused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed when `a` goes: nothing listens there
}

TEST_F(ClientTest, RetryPolicy) {
  struct Case {
    const char* name;
    int status;
    size_t want_requests;
  };
  const Case cases[] = {
      {"529 retried twice", 529, 3}, {"503 retried twice", 503, 3}, {"500 retried twice", 500, 3},
      {"501 not retried", 501, 1},   {"429 not retried", 429, 1},   {"400 not retried", 400, 1},
      {"200 done", 200, 1},
  };
  for (const Case& c : cases) {
    FakeLlmProxy server;
    server.set_default(plain(c.status, {"body"}));
    auto client = make(with_retry(llm_like));
    auto got = run(io, client->fetch(post(server.base_url() + "/chat/completions"), kBody));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_EQ(got->body, "body") << c.name;
    EXPECT_EQ(server.requests().size(), c.want_requests) << c.name;
    for (const fake_llm::RecordedRequest& r : server.requests()) EXPECT_EQ(r.body, R"({"hello":1})") << c.name;
  }
}

TEST_F(ClientTest, RefusedConnectionIsRetried) {
  int attempts = 0;
  auto client = make(with_retry([&](const AttemptOutcome& o) {
    attempts++;
    EXPECT_TRUE(o.transport_error);
    return llm_like(o);
  }));
  auto got = run(io, client->fetch(post("http://127.0.0.1:" + std::to_string(refused_port()) + "/v1"), kBody));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find<TransportError>(), nullptr);
  EXPECT_EQ(attempts, 2);  // asked before each of the two retries; the third failure ends it
}

// Back-off between transport failures doubles: 50-100 ms, then 100-200 ms.
TEST_F(ClientTest, BackOffGrowsBetweenRefusedAttempts) {
  auto clock = std::make_shared<runtime::ManualClock>();
  auto client = make(with_retry(llm_like, 1.0, clock));
  auto got = run(io, client->fetch(post("http://127.0.0.1:" + std::to_string(refused_port()) + "/v1"), kBody));
  ASSERT_FALSE(got.has_value());
  const auto sleeps = clock->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], std::chrono::milliseconds(50));
  EXPECT_LE(sleeps[0], std::chrono::milliseconds(100));
  EXPECT_GE(sleeps[1], std::chrono::milliseconds(100));
  EXPECT_LE(sleeps[1], std::chrono::milliseconds(200));
}

// Each retry waits on the client's clock first: the server's Retry-After up
// to the cap, else the jittered back-off.
TEST_F(ClientTest, RetriesWaitForRetryAfterOrBackOff) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    milliseconds low, high;
  } cases[] = {
      {"seconds", {{"Retry-After", "2"}}, milliseconds(2000), milliseconds(2000)},
      {"capped", {{"retry-after", "3600"}}, milliseconds(5000), milliseconds(5000)},
      {"none", {}, milliseconds(50), milliseconds(100)},
      {"unparsable", {{"Retry-After", "later"}}, milliseconds(50), milliseconds(100)},
  };
  for (const Case& c : cases) {
    FakeLlmProxy server;
    ScriptedResponse busy = plain(503, {"busy"});
    busy.headers = c.headers;
    server.push(busy);
    server.set_default(plain(200, {"ok"}));
    auto clock = std::make_shared<runtime::ManualClock>();
    auto client = make(with_retry(llm_like, 1.0, clock));
    auto got = run(io, client->fetch(post(server.base_url() + "/chat/completions"), kBody));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().chain();
    EXPECT_EQ(got->body, "ok") << c.name;
    const auto sleeps = clock->sleeps();
    ASSERT_EQ(sleeps.size(), 1u) << c.name;
    EXPECT_GE(sleeps[0], c.low) << c.name;
    EXPECT_LE(sleeps[0], c.high) << c.name;
  }
}

TEST_F(ClientTest, ErrorTextsLeaveOutUrlCredentials) {
  auto client = make();
  auto got = run(io, client->fetch(post("http://user:s3cret@127.0.0.1:" + std::to_string(refused_port()) + "/v1"), kBody));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain().find("s3cret"), std::string::npos) << got.error().chain();
  EXPECT_NE(got.error().chain().find("127.0.0.1"), std::string::npos) << got.error().chain();
}

TEST_F(ClientTest, OtherHostsAreNeverRetried) {
  proxy.set_default(plain(503, {"busy"}));
  auto client = make(with_retry(llm_like));
  auto got = run(io, client->fetch(post("http://localhost:" + std::to_string(proxy.port()) + "/v1"), kBody));
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(ClientTest, BudgetCapsRetries) {
  proxy.set_default(plain(503, {"busy"}));
  auto client = make(with_retry(llm_like, 0.0));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(run(io, client->fetch(post(url()), kBody)).has_value());
  EXPECT_EQ(proxy.requests().size(), 12u);  // ten requests, a fifth on top
}

// A loopback port whose listener never accepts: the kernel completes the
// handshake into the backlog, so a request goes out and no reply comes.
// With `fill` the backlog is full and a further connect gets no answer.
class SilentListener {
 public:
  explicit SilentListener(bool fill) : acceptor_(io_) {
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen(0);
    if (!fill) return;
    // Backlog 0 holds one connection on Linux; a second one's handshake is dropped.
    filler_.emplace(io_);
    boost::system::error_code ec;
    filler_->connect(acceptor_.local_endpoint(), ec);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ip::tcp::socket> filler_;
};

TEST_F(ClientTest, TransportErrorsTellWhetherAConnectionWasMadeAndNameTheFailure) {
  SilentListener silent(false);
  SilentListener full(true);
  using std::chrono::milliseconds;
  // `says` is how the failure is named, in the words that callers' error
  // texts look for. `limit` is the connect time-out (the request's is 100 ms
  // more): the name's lookup asks the machine's resolver, which may be slow.
  struct Case {
    const char* name;
    std::string url;
    bool connected;
    std::string says;
    milliseconds limit{200};
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(refused_port()) + "/v1", false,
       "error trying to connect: tcp connect error: Connection refused ("},
      {"no reply within the request's time-out", silent.url(), true, "timed out"},
      {"connect time-out", full.url(), false, "timed out"},
      {"unknown host", "http://no-such-host.invalid/v1", false,
       "dns error: could not resolve host no-such-host.invalid (", milliseconds(10000)},
  };
  for (const Case& c : cases) {
    ClientOptions options;
    options.connect_timeout = c.limit;
    auto client = make(options);
    Request req = post(c.url);
    req.timeout = c.limit + milliseconds(100);
    auto got = run(io, client->fetch(req, kBody));
    ASSERT_FALSE(got.has_value()) << c.name;
    const TransportError* cause = got.error().find<TransportError>();
    ASSERT_NE(cause, nullptr) << c.name;
    EXPECT_EQ(cause->connected, c.connected) << c.name << ": " << got.error().chain();
    EXPECT_NE(got.error().chain().find(c.says), std::string::npos) << c.name << ": " << got.error().chain();
    EXPECT_EQ(client->active_transfers(), 0u) << c.name;
  }
}

TEST_F(ClientTest, TheClientTimeOutAppliesUnlessTheRequestSetsItsOwn) {
  ScriptedResponse stalled = plain(200, {"start"});
  stalled.stall_after = 1;
  proxy.set_default(stalled);
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(200);
  auto client = make(options);
  auto got = run(io, client->fetch(post(url()), kBody));
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().find<TransportError>(), nullptr);
  EXPECT_TRUE(got.error().find<TransportError>()->connected);

  // A request's own time-out replaces the client's: this one outlasts a
  // reply that takes longer than the client's 200 ms.
  ScriptedResponse slow = plain(200, {"late"});
  slow.delay = std::chrono::milliseconds(400);
  proxy.push(slow);
  Request req = post(url());
  req.timeout = std::chrono::seconds(20);
  auto late = run(io, client->fetch(req, kBody));
  ASSERT_TRUE(late.has_value()) << late.error().chain();
  EXPECT_EQ(late->body, "late");
}

// The proxy for the URL's scheme, else all_proxy; a set but empty one is no
// proxy; no_proxy and bypass_proxy reach the host directly. A proxy that
// refuses connections fails the request.
TEST_F(ClientTest, ProxiesAreChosenByScheme) {
  proxy.set_default(plain(200, {"direct"}));
  const std::string dead = "http://127.0.0.1:" + std::to_string(refused_port());
  struct Case {
    const char* name;
    Proxies proxies;
    bool bypass;
    bool direct;
  };
  const Case cases[] = {
      {"none", {}, false, true},
      {"http_proxy", {.http_proxy = dead}, false, false},
      {"https_proxy only", {.https_proxy = dead}, false, true},
      {"all_proxy", {.all_proxy = dead}, false, false},
      {"empty http_proxy over all_proxy", {.http_proxy = "", .all_proxy = dead}, false, true},
      {"no_proxy", {.http_proxy = dead, .no_proxy = "localhost,127.0.0.1"}, false, true},
      {"other no_proxy", {.http_proxy = dead, .no_proxy = "example.com"}, false, false},
      {"bypass", {.http_proxy = dead, .all_proxy = dead}, true, true},
  };
  size_t reached = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.proxies = c.proxies;
    options.bypass_proxy = c.bypass;
    auto got = run(io, make(options)->fetch(post(url()), kBody));
    ASSERT_EQ(got.has_value(), c.direct) << (got ? got->body : got.error().chain());
    if (got) {
      EXPECT_EQ(got->body, "direct");
    }
    reached += c.direct ? 1 : 0;
  }
  EXPECT_EQ(proxy.requests().size(), reached);
}

TEST(Proxies, ForUrl) {
  const Proxies p{.http_proxy = "h", .https_proxy = "s", .all_proxy = "a"};
  EXPECT_EQ(proxy_for(p, "http://x/"), "h");
  EXPECT_EQ(proxy_for(p, "HTTPS://x/"), "s");
  EXPECT_EQ(proxy_for(p, "ws://x/"), "a");
  EXPECT_EQ(proxy_for(Proxies{.all_proxy = "a"}, "https://x/"), "a");
  EXPECT_EQ(proxy_for(Proxies{}, "https://x/"), "");
}

// Answers one connection on loopback with `reply`, written as given, after
// reading the request head.
class CannedServer {
 public:
  explicit CannedServer(std::string reply)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this, reply = std::move(reply)] {
          asio::ip::tcp::socket s(io_);
          boost::system::error_code ec;
          acceptor_.accept(s, ec);
          if (ec) return;
          std::string head;
          char buf[1024];
          while (head.find("\r\n\r\n") == std::string::npos) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) return;
            head.append(buf, n);
          }
          asio::write(s, asio::buffer(reply), ec);
          s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        }) {}
  ~CannedServer() { thread_.join(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(ClientHead, GivesFinalHeadersAndDeclaredLength) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<uint64_t> length;
    std::optional<std::string> session;  // the "mcp-session-id" lookup
    std::string body;
  };
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nMcp-Session-Id:  abc \r\n\r\nhello", 5, "abc",
       "hello"},
      {"chunked declares none",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nMCP-SESSION-ID: x\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       std::nullopt, "x", "hi"},
      {"interim head is not the final one",
       "HTTP/1.1 100 Continue\r\nMcp-Session-Id: early\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0,
       std::nullopt, ""},
      {"first of repeated headers", "HTTP/1.1 404 Not Found\r\nMcp-Session-Id: a\r\nMcp-Session-Id: b\r\n"
       "Content-Length: 2\r\n\r\nno", 2, "a", "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.reply);
    asio::io_context io;
    auto client = *Client::create(io.get_executor(), {});
    Request req;
    req.method = "POST";
    req.url = server.url();
    req.body = "{}";
    auto got = run(io, [&]() -> asio::awaitable<Result<std::string>> {
      auto r = co_await client->open(req);
      if (!r) co_return std::unexpected(std::move(r.error()));
      EXPECT_EQ(r->declared_length(), c.length);
      EXPECT_EQ(r->header("mcp-session-id"), c.session);
      EXPECT_FALSE(r->header("x-absent").has_value());
      co_return co_await r->read_all(kBody);
    }());
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(*got, c.body);
  }
}

TEST(ClientThreads, ConcurrentRequestsFromManyThreads) {
  FakeLlmProxy proxy;
  proxy.set_default(plain(200, {"x", "y", "z"}));
  asio::io_context io;
  auto client = *Client::create(io.get_executor(), {});
  std::atomic<int> ok = 0;
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Request r;
          r.url = proxy.base_url() + "/models";
          auto got = co_await client->fetch(r, kBody);
          if (got && got->body == "xyz") ok++;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
  EXPECT_EQ(client->active_transfers(), 0u);
}

}  // namespace
}  // namespace tolvo::http
