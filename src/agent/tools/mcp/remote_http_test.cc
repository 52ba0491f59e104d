/*
 * Checks the transport against a fake MCP server whose replies are scripted in JSON, and the
 * event-stream parser on its own. The fixture runs each coroutine to its end on a shared runtime,
 * so the tests read as blocking code. They compare outcomes as text through `show`, and look at
 * the requests the server recorded to check headers, order and number of handshakes. The last test
 * needs no server: it feeds text to the parser in pieces.
 */
#include "src/agent/tools/mcp/remote_http.h"

#include <chrono>

#include <gtest/gtest.h>

#include "lib/runtime/join.h"
#include "lib/runtime/test_support.h"
#include "tests/support/fake_mcp_server/fake_mcp_server.h"

namespace tolvo::agent::tools::mcp {
namespace {

namespace asio = boost::asio;
using fake_mcp::FakeMcpServer;
using fake_mcp::Json;
using json::OrderedJson;
using namespace std::chrono_literals;

using Connected = std::pair<RemoteMcpTransport, OrderedJson>;

class RemoteTransport : public ::testing::Test {
 protected:
  RemoteTransport() : rt_(runtime::testing::make_runtime(2)) {}

  // A successful return means that the handshake is over, so the server has already been sent
  // "initialize" and the notification before a test makes its first call.
  Result<Connected> connect(const std::string& url, std::map<std::string, std::string> headers = {},
                            std::chrono::milliseconds timeout = 10s) {
    return rt_->block_on(RemoteMcpTransport::connect(rt_->executor(), url, std::move(headers), timeout, {}));
  }

  Result<OrderedJson> rpc(const RemoteMcpTransport& t, std::string method) {
    OrderedJson params = OrderedJson::object();
    return rt_->block_on(t.rpc(std::move(method), std::move(params)));
  }

  std::optional<std::string> session(const RemoteMcpTransport& t) { return rt_->block_on(t.session_id()); }

  // The result's compact text, or "error: " and the error text.
  static std::string show(const Result<OrderedJson>& r) {
    return r ? json::dump(*r) : "error: " + r.error().message();
  }

  // As a fixture member it outlives the transports, which are locals of the tests and whose HTTP
  // client runs on its executor.
  std::unique_ptr<runtime::Runtime> rt_;
};

// Sets the replies for one method and keeps the other keys of `base`: ("x/y", [a, b]) gives
// {"replies": {"x/y": [a, b]}}. Tests that list several replies expect them to be used in order,
// one per request.
Json script_with(const std::string& method, Json replies, Json base = Json::object()) {
  base["replies"][method] = std::move(replies);
  return base;
}

TEST_F(RemoteTransport, ReadsAnswersByTheirRules) {
  const std::string kSse = "text/event-stream";
  struct Case {
    const char* name;
    Json reply;
    std::string want;  // show() of the rpc's outcome; a trailing '*' matches a prefix
  };
  // The body is given as literal text so that a case can hold broken JSON or exact line ends. The
  // type decides whether `exchange` reads it as a stream or as JSON.
  auto raw = [](std::string body, std::string type = "application/json") {
    Json r = Json::object();
    r["raw"] = std::move(body);
    r["headers"]["Content-Type"] = std::move(type);
    return r;
  };
  // The object and 300 arrays make 301 levels, past the limit of 256. As a plain body the failure
  // gets the "invalid JSON" prefix; as an event it comes through `feed_sse` as an answer holding
  // an error, so its text stands alone.
  const std::string deep = R"({"id":1,"result":)" + std::string(300, '[') + std::string(300, ']') + "}";
  // Two of the stream cases differ only in what the joined data lines give: `{` and `}` make an
  // empty object, which has neither key and is skipped, while `{"result":` and `3}` make an
  // answer.
  const Case cases[] = {
      {"nested past the limit", raw(deep), "error: MCP remote invalid JSON: JSON nested deeper than the limit of 256 levels"},
      {"event nested past the limit", raw("data: " + deep + "\n\n", kSse),
       "error: JSON nested deeper than the limit of 256 levels"},
      {"error wins over result", raw(R"({"id":1,"result":{},"error":{"message":"bad"}})"), "error: bad"},
      {"null error", raw(R"({"id":1,"error":null})"), "error: MCP error"},
      {"null result", raw(R"({"id":1,"result":null})"), "null"},
      {"number message", raw(R"({"error":{"message":5}})"), "error: MCP error"},
      {"empty message", raw(R"({"error":{"message":""}})"), "error: "},
      {"batch", raw(R"([{"id":1,"result":{}}])"), "error: MCP remote response missing result"},
      {"neither key", raw(R"({"id":1})"), "error: MCP remote response missing result"},
      {"empty body", raw(""), "error: MCP remote invalid JSON: *"},
      {"event stream with a charset", raw("data: {\"result\":1}\n\n", kSse + "; charset=utf-8"), "1"},
      {"capital media type is JSON", raw("data: {\"result\":1}\n\n", "TEXT/EVENT-STREAM"),
       "error: MCP remote invalid JSON: *"},
      {"notification then answer",
       raw("event: message\ndata: {\"method\":\"notifications/progress\"}\n\n"
           "data: {\"id\":7,\"result\":2}\n\n",
           kSse),
       "2"},
      {"data lines join with a line feed", raw("data: {\ndata: }\n\n", kSse), "error: MCP remote SSE response missing result"},
      {"answer split over two lines", raw("data: {\"result\":\ndata: 3}\n\n", kSse), "3"},
      {"last event needs no blank line", raw("data: {\"result\":4}", kSse), "4"},
      {"no space after the colon, CRLF", raw("data:{\"result\":5}\r\n\r\n", kSse), "5"},
      {"field name in capitals", raw("DATA: {\"result\":6}\n\n", kSse), "error: MCP remote SSE response missing result"},
      {"redirect not followed", [] {
         // The expected error names the 302 itself; following the Location would end in a
         // different outcome.
         Json r = Json::object();
         r["status"] = 302;
         r["headers"]["Location"] = "http://127.0.0.1:1/";
         return r;
       }(),
       "error: MCP remote HTTP 302 Found"},
      {"declared length above the cap", [] {
         // The real body is tiny and only the declared length is one byte over, so the refusal
         // must come from the check made before the body is read.
         Json r = Json::object();
         r["result"] = 1;
         r["content_length"] = remote::kMaxResponseBytes + 1;
         return r;
       }(),
       "error: MCP remote response is larger than 32 MB"},
      {"held-open stream answered at once", [] {
         // The stream stays open after its answer. Getting "held" rather than a time-out error
         // shows that the exchange ends at the event and does not wait for the end of the body.
         Json r = Json::object();
         r["result"] = "held";
         r["sse"] = true;
         r["hold_open"] = true;
         return r;
       }(),
       R"("held")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and transport for each case, so no session or leftover reply passes from one to
    // the next.
    FakeMcpServer server(script_with("x/y", Json::array({c.reply})));
    auto t = connect(server.url());
    ASSERT_TRUE(t) << t.error().message();
    const std::string got = show(rpc(t->first, "x/y"));
    // The starred cases leave out the JSON parser's own wording, which follows the prefix.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Tests both sides of the limit with the same text: as a plain body it fits exactly, and as an
// event it does not.
TEST_F(RemoteTransport, AnswerOfExactlyTheCapIsRead) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":")";
  const std::string tail = R"("})";
  // The head has 34 bytes and the tail 2, so the filler is 33,554,432 - 36 = 33,554,396 letters.
  std::string body = head + std::string(remote::kMaxResponseBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), remote::kMaxResponseBytes);
  Json fits = Json::object();
  fits["raw"] = body;
  Json over = Json::object();  // no declared length: the running total decides
  over["sse"] = true;
  // The `data:` framing around the same text takes the stream past the limit.
  over["events"] = Json::array({body});
  FakeMcpServer server(script_with("x/y", Json::array({fits, over})));
  auto t = connect(server.url());
  ASSERT_TRUE(t) << t.error().message();
  auto first = rpc(t->first, "x/y");
  ASSERT_TRUE(first) << first.error().message();
  // Comparing lengths keeps a failure from printing 32 MB of text.
  EXPECT_EQ(first->get_ref<const std::string&>().size(), body.size() - head.size() - tail.size());
  EXPECT_EQ(show(rpc(t->first, "x/y")), "error: MCP remote response is larger than 32 MB");
}

TEST_F(RemoteTransport, HandshakeSendsVersionCapabilitiesAndKeepsTheSession) {
  Json script = Json::object();
  script["sessions"] = true;
  FakeMcpServer server(script);
  auto t = connect(server.url());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->second["serverInfo"]["name"], "fake-mcp");
  ASSERT_TRUE(server.wait_requests(2, 5s));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(json::dump(OrderedJson(seen[0].message)),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
            R"("capabilities":{"extensions":{"io.modelcontextprotocol/skills":{}}},)"
            R"("clientInfo":{"name":"tolvo-harness","version":"0.1.0"}}})");
  // An absent header reads as an empty string. Neither value is stored yet when the first request
  // is built.
  EXPECT_EQ(seen[0].header("mcp-session-id"), "");
  EXPECT_EQ(seen[0].header("mcp-protocol-version"), "");
  EXPECT_EQ(seen[0].header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(json::dump(OrderedJson(seen[1].message)),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  // The notification already carries the id, because `exchange` stores it from the first reply
  // before `initialize` reads it back.
  EXPECT_EQ(seen[1].header("mcp-session-id"), "session-1");
  EXPECT_EQ(seen[1].header("mcp-protocol-version"), "2025-11-25");
  ASSERT_TRUE(rpc(t->first, "tools/list"));
  EXPECT_EQ(server.requests().back().header("mcp-session-id"), "session-1");
}

TEST_F(RemoteTransport, ExpiredSessionIsRenewedOnceAndTheRequestRepeated) {
  Json script = Json::object();
  script["sessions"] = true;
  FakeMcpServer server(script);
  auto t = connect(server.url());
  ASSERT_TRUE(t) << t.error().message();
  server.expire_sessions();
  EXPECT_EQ(show(rpc(t->first, "ping")), "{}");
  auto seen = server.requests();
  // The six are the two of the first handshake, the ping answered with 404, the two of the renewal
  // and the repeated ping.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[2].method, "ping");
  EXPECT_EQ(seen[3].method, "initialize");
  // The renewal drops the old session id but still sends the version agreed in the first
  // handshake.
  EXPECT_EQ(seen[3].header("mcp-session-id"), "");
  EXPECT_EQ(seen[3].header("mcp-protocol-version"), "2025-11-25");
  EXPECT_EQ(seen[4].method, "notifications/initialized");
  EXPECT_EQ(seen[5].method, "ping");
  EXPECT_EQ(seen[5].header("mcp-session-id"), "session-2");
  EXPECT_EQ(session(t->first), "session-2");
}

// Whichever call gets `reinit_lock` first renews the session; the other finds the id already
// changed and goes straight to its repeat.
TEST_F(RemoteTransport, ParallelExpiredRequestsShareOneHandshake) {
  Json script = Json::object();
  script["sessions"] = true;
  FakeMcpServer server(script);
  auto t = connect(server.url());
  ASSERT_TRUE(t) << t.error().message();
  server.expire_sessions();
  const RemoteMcpTransport& transport = t->first;
  // The lambda captures by reference and is a coroutine, so it is kept in a named local that lives
  // until `block_on` returns.
  auto both = [&]() -> asio::awaitable<std::vector<Result<OrderedJson>>> {
    std::vector<asio::awaitable<Result<OrderedJson>>> calls;
    for (int i = 0; i < 2; ++i) {
      std::string method = "ping";
      // The calls do not start here: an awaitable runs once it is awaited, so both begin inside
      // `join_all`.
      calls.push_back(transport.rpc(std::move(method), OrderedJson::object()));
    }
    co_return co_await runtime::join_all(std::move(calls));
  };
  auto results = rt_->block_on(both());
  for (const auto& r : results) EXPECT_EQ(show(r), "{}");
  EXPECT_EQ(server.requests("initialize").size(), 2u);  // the first connect and one renewal
}

// Each block has its own server and script, so the blocks do not depend on their order.
TEST_F(RemoteTransport, SessionAndVersionEdgeCases) {
  {
    SCOPED_TRACE("a 404 without a session id is an ordinary error");
    Json r404 = Json::object();
    r404["status"] = 404;
    // The script does not turn sessions on, so no id is stored and the ping carries none. `rpc`
    // then returns the 404 as it is, and the count of one shows that no second handshake was made.
    FakeMcpServer server(script_with("ping", Json::array({r404})));
    auto t = connect(server.url());
    ASSERT_TRUE(t);
    EXPECT_EQ(show(rpc(t->first, "ping")), "error: MCP remote HTTP 404 Not Found");
    EXPECT_EQ(server.requests("initialize").size(), 1u);
  }
  {
    SCOPED_TRACE("an initialize without a session header clears the stored id");
    Json script = Json::object();
    script["sessions"] = true;
    Json plain = Json::object();
    plain["no_session"] = true;
    // The first entry serves the handshake of `connect` and stores an id; the second serves the
    // renewal and has no session header.
    script["replies"]["initialize"] = Json::array({Json::object(), plain});
    FakeMcpServer server(script);
    auto t = connect(server.url());
    ASSERT_TRUE(t);
    server.expire_sessions();
    EXPECT_EQ(show(rpc(t->first, "ping")), "{}");
    // The missing header in a handshake reply resets the id, so the repeated ping goes out without
    // one and still succeeds.
    EXPECT_EQ(session(t->first), std::nullopt);
    EXPECT_EQ(server.requests().back().header("mcp-session-id"), "");
  }
  {
    SCOPED_TRACE("a session id with a byte above 127 is ignored");
    Json odd = Json::object();
    odd["result"] = Json::object();
    // The bytes 0xc3 and 0xa9 lie above 0x7e, so the id is refused. As the header is present, it
    // does not count as missing either, and session-1 stays stored.
    odd["headers"]["Mcp-Session-Id"] = "caf\xc3\xa9";
    Json script = script_with("ping", Json::array({odd}));
    script["sessions"] = true;
    FakeMcpServer server(script);
    auto t = connect(server.url());
    ASSERT_TRUE(t);
    ASSERT_TRUE(rpc(t->first, "ping"));
    EXPECT_EQ(session(t->first), "session-1");
  }
  {
    SCOPED_TRACE("the server's version string is sent from then on; none gives the default");
    Json init = Json::object();
    init["result"]["protocolVersion"] = "2024-11-05";
    FakeMcpServer server(script_with("initialize", Json::array({init})));
    auto t = connect(server.url());
    ASSERT_TRUE(t);
    ASSERT_TRUE(rpc(t->first, "ping"));
    EXPECT_EQ(server.requests().back().header("mcp-protocol-version"), "2024-11-05");
    // A result without `protocolVersion` makes `initialize` store the default, which later
    // requests then send.
    Json bare = Json::object();
    bare["result"] = Json::object();
    FakeMcpServer plain(script_with("initialize", Json::array({bare})));
    auto u = connect(plain.url());
    ASSERT_TRUE(u);
    ASSERT_TRUE(rpc(u->first, "ping"));
    EXPECT_EQ(plain.requests().back().header("mcp-protocol-version"), "2025-11-25");
  }
  {
    SCOPED_TRACE("a version that is no header value fails every later request");
    Json init = Json::object();
    // `initialize` stores the string unchecked. The line feed makes the notification fail first,
    // but that failure is dropped, so `connect` succeeds and the error shows up at the first
    // `rpc`.
    init["result"]["protocolVersion"] = "bad\nversion";
    FakeMcpServer server(script_with("initialize", Json::array({init})));
    auto t = connect(server.url());
    ASSERT_TRUE(t);
    EXPECT_TRUE(show(rpc(t->first, "ping")).starts_with("error: MCP remote request failed: ")) << show(rpc(t->first, "ping"));
  }
}

TEST_F(RemoteTransport, ConfiguredHeaders) {
  FakeMcpServer server;
  // The lower-case "accept" must replace the built-in "Accept" rather than stand beside it, while
  // "X-Key" is added as a new header.
  auto t = connect(server.url(), {{"accept", "application/json"}, {"X-Key", "k1"}});
  ASSERT_TRUE(t) << t.error().message();
  const auto seen = server.requests("initialize");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("x-key"), "k1");

  // Both bad headers are refused before the HTTP client is built, so no request is sent for them.
  auto bad_name = connect(server.url(), {{"Bad Name", "v"}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "invalid MCP header name 'Bad Name': invalid HTTP header name");
  // A line break in the value would start another header line. The expected message names the
  // header but does not show its value.
  auto bad_value = connect(server.url(), {{"X-Token", "secret\r\nX-Evil: 1"}});
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().message(), "invalid MCP header value for 'X-Token': invalid HTTP header value");
}

// The prefix of the error tells whether the response head had arrived: "request failed" before it,
// "response failed" after it.
TEST_F(RemoteTransport, TimeOutsNameWhereTheExchangeStood) {
  Json slow_head = Json::object();
  slow_head["delay_ms"] = 60000;
  slow_head["result"] = 1;
  Json slow_body = Json::object();
  slow_body["body_delay_ms"] = 60000;
  slow_body["result"] = 1;
  // The head and one notification arrive, then the stream stays open without an answer. The event
  // is skipped and does not extend the time limit, which covers the whole exchange.
  Json sse_silent = Json::object();
  sse_silent["sse"] = true;
  sse_silent["hold_open"] = true;
  sse_silent["no_answer"] = true;
  sse_silent["events"] = Json::array({R"({"method":"notifications/progress"})"});
  FakeMcpServer server(script_with("x/y", Json::array({slow_head, slow_body, sse_silent})));
  // The limit of 300 ms is far below the scripted delays of 60,000 ms, yet it must be long enough
  // for each exchange of the handshake.
  auto t = connect(server.url(), {}, 300ms);
  ASSERT_TRUE(t) << t.error().message();
  for (const char* want : {"error: MCP remote request failed: ", "error: MCP remote response failed: ",
                           "error: MCP remote response failed: "}) {
    const std::string got = show(rpc(t->first, "x/y"));
    EXPECT_TRUE(got.starts_with(want)) << got;
  }
  // The one held stream must be closed by the client after the time-out; an abandoned exchange
  // that kept its connection would fail here.
  EXPECT_TRUE(server.wait_held_streams_closed(1, 5s));

  // The handshake is under the same limit, so a server that does not reply makes `connect` fail
  // instead of hanging.
  Json silent = Json::object();
  silent["silent"] = true;
  FakeMcpServer mute(script_with("initialize", Json::array({silent})));
  auto u = connect(mute.url(), {}, 300ms);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().message().starts_with("MCP remote request failed: ")) << u.error().message();
}

TEST_F(RemoteTransport, ClosedPortFailsTheRequest) {
  uint16_t port;
  {
    // The server is destroyed at the end of the block, which leaves a port number where nothing
    // listens any more. The connection then fails before there is a response head.
    FakeMcpServer gone;
    port = gone.port();
  }
  auto t = connect("http://127.0.0.1:" + std::to_string(port) + "/mcp");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("MCP remote request failed: ")) << t.error().message();
}

TEST(SseAnswer, FedInAnyPiecesGivesTheSameAnswer) {
  // A notification before the answer, a keep-alive, data lines joined, the
  // optional blank after the colon; lines end in LF, CRLF or CR, and the last
  // event may end with the body instead of a blank line.
  const std::string mixed = "id: 1\r\ndata: {\"method\":\"x\"}\r\n\r\n: keep-alive\ndata:  {\"id\":1,\ndata: \"result\":[1]}\n\n";
  const std::string plain = "id: 1\ndata: {\"method\":\"x\"}\n\n: keep-alive\ndata:  {\"id\":1,\ndata: \"result\":[1]}";
  // Seven bodies in all: the mixed one, and for each of the three line ends one that stops inside
  // the last data line and one that ends that line but has no blank line after it.
  std::vector<std::string> bodies = {mixed};
  for (std::string_view end : {"\n", "\r\n", "\r"}) {
    std::string body;
    // Rewrites each line feed of `plain` to the line end under test and copies the other
    // characters.
    for (char c : plain) body += c == '\n' ? std::string(end) : std::string(1, c);
    bodies.push_back(body);
    bodies.push_back(body + std::string(end));
  }
  for (const std::string& body : bodies) {
    // Both ends are included, so the first or the second piece may be empty. With CRLF some splits
    // fall between the CR and the LF, which must not count as two line ends.
    for (size_t split = 0; split <= body.size(); ++split) {
      http::SseReader reader(remote::kMaxResponseBytes);
      // The same order of calls as in `exchange`: feed until there is an answer, and finish only
      // if there was none.
      std::optional<json::OrderedJson> answer = remote::feed_sse(reader, std::string_view(body).substr(0, split));
      if (!answer) answer = remote::feed_sse(reader, std::string_view(body).substr(split));
      if (!answer) answer = remote::finish_sse(reader);
      ASSERT_TRUE(answer) << testing::PrintToString(body) << " split at " << split;
      EXPECT_EQ(json::dump(*answer), R"({"id":1,"result":[1]})") << testing::PrintToString(body) << split;
    }
    auto whole = remote::parse_sse_response(body);
    ASSERT_TRUE(whole) << testing::PrintToString(body);
    EXPECT_EQ(json::dump(*whole), R"({"id":1,"result":[1]})");
  }
  // Neither event qualifies: the first is an object without `result` or `error`, the second is not
  // JSON. Both are skipped and the parse fails for want of an answer.
  EXPECT_FALSE(remote::parse_sse_response("data: {\"method\":\"x\"}\n\ndata: not json\n\n"));
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
