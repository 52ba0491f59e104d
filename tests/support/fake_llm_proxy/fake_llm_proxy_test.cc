/*
 * Tests the proxy over real loopback connections: a blocking client posts a JSON body, and the
 * tests look at the raw reply and at what the proxy recorded. They cover generated streams, the
 * choice of route and response, and holds with their releases. Each test scripts a proxy of its
 * own before it sends requests, since arrival order decides who takes a queued response. Where two
 * replies overlap, waits on the proxy fix the order, not sleeps.
 */
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::fake_llm {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Upper bound for waits that should succeed; they return as soon as the condition holds, so a
// passing run does not spend it.
constexpr auto kWait = 30s;

// A connected client of the proxy.
struct Client {
  explicit Client(uint16_t port) : socket(io) { socket.connect({asio::ip::make_address("127.0.0.1"), port}); }

  // Sends one POST of `body` and reads until the response's last chunk (or
  // until the connection ends); returns what arrived.
  std::string post(const std::string& body) {
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head + body));
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    // Looks for the zero-size chunk together with the line break that ends whatever comes before
    // it. A connection that ends early leaves the loop through `ec`, and the part received is
    // returned.
    while (got.find("\r\n0\r\n\r\n") == std::string::npos) {
      const size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }

  asio::io_context io;
  tcp::socket socket;
};

std::string post(uint16_t port, const json& body) { return Client(port).post(body.dump()); }

// The text of the content deltas in a chunked SSE response, joined.
std::string joined_deltas(const std::string& response) {
  // Takes off the chunk framing first and reads the events after that. Needs a complete reply, as
  // a missing size line would make the parsing throw.
  std::string body;
  for (size_t at = response.find("\r\n\r\n") + 4;;) {
    const size_t line_end = response.find("\r\n", at);
    // The size is hexadecimal. For "5\r\nhello\r\n" at 0 the line ends at 1, the data starts at 3
    // and the next size line is at 10.
    const size_t n = std::stoul(response.substr(at, line_end - at), nullptr, 16);
    if (n == 0) break;
    body.append(response, line_end + 2, n);
    at = line_end + 2 + n + 2;
  }
  std::string text;
  for (size_t at = 0; (at = body.find("data: ", at)) != std::string::npos;) {
    const size_t end = body.find('\n', at);
    const std::string data = body.substr(at + 6, end - at - 6);
    at = end;
    if (data == "[DONE]") break;
    const json chunk = json::parse(data);
    if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
    const json& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string()) text += delta["content"].get<std::string>();
  }
  return text;
}

// A generated stream's deltas, joined, are its pattern repeated across the
// pieces; one that would end inside a character ends before it.
TEST(FakeLlmProxyGenerated, DeltasJoinToThePatternRepeated) {
  struct Case {
    const char* name;
    std::string pattern;
    size_t piece;
    uint64_t bytes;
    std::string want;
  };
  const auto repeated = [](const std::string& p, size_t n) {
    std::string out;
    while (out.size() < n) out += p;
    return out.substr(0, n);
  };
  // With "a\xc3\xa9" in pieces of 2 the deltas alternate between 1 and 2 bytes. Nine bytes end on
  // a whole character; for 8, the seventh byte is "a" and the one left cannot hold the next
  // character, so 7 arrive.
  for (const Case& c : std::vector<Case>{
           {"pattern longer than a piece", "abcdefghij", 3, 25, repeated("abcdefghij", 25)},
           {"pattern shorter than a piece", "xyz", 7, 20, repeated("xyz", 20)},
           {"pieces never split a character", "a\xc3\xa9", 2, 9, repeated("a\xc3\xa9", 9)},
           {"the end would split one", "a\xc3\xa9", 2, 8, repeated("a\xc3\xa9", 7)},
       }) {
    FakeLlmProxy proxy;
    ScriptedResponse r = stream_bytes(c.bytes);
    r.generate->pattern = c.pattern;
    r.generate->piece = c.piece;
    proxy.push(r);
    EXPECT_EQ(joined_deltas(post(proxy.port(), json::object())), c.want) << c.name;
  }
}

TEST(FakeLlmProxyRoutes, RequestsTakeTheQueueOfTheFirstRouteTheyMatch) {
  FakeLlmProxy proxy;
  proxy.add_route("key", Match{"s-1", ""});
  // No response is queued for this route, so its default, set below, serves each match.
  proxy.add_route("text", Match{"", "find the bug"});
  proxy.add_route("both", Match{"s-2", "only here"});
  proxy.push("key", text_stream({"key one"}));
  proxy.push("key", text_stream({"key two"}));
  proxy.set_default("text", text_stream({"text again"}));
  proxy.push("both", text_stream({"both"}));
  proxy.push(text_stream({"own"}));

  struct Case {
    json body;
    std::string route, reply;
  };
  // The cases run in order and use up the queues, so moving one changes what later ones get.
  for (const Case& c : std::vector<Case>{
           {{{"prompt_cache_key", "s-1"}}, "key", "key one"},
           // The first route wins over a later one that matches too.
           {{{"prompt_cache_key", "s-1"}, {"messages", "find the bug"}}, "key", "key two"},
           {{{"messages", "please find the bug"}}, "text", "text again"},
           {{{"messages", "find the bug"}}, "text", "text again"},  // the route's default repeats
           {{{"prompt_cache_key", "s-2"}, {"m", "only here"}}, "both", "both"},
           {{{"prompt_cache_key", "s-2"}, {"m", "elsewhere"}}, "", "own"},          // half a match
           {{{"prompt_cache_key", "s-10"}}, "", "no scripted response"},            // then the 500
           {{{"extra", {{"prompt_cache_key", "s-1"}}}}, "", "no scripted response"},  // not top level
           // A route's queue used up without a default of its own: the proxy's.
           {{{"prompt_cache_key", "s-2"}, {"m", "only here"}}, "both", "no scripted response"},
       }) {
    const std::string got = post(proxy.port(), c.body);
    EXPECT_THAT(got, HasSubstr(c.reply)) << c.body;
    // The requests go one after another and are recorded before they are answered, so the last one
    // recorded is this case's.
    EXPECT_EQ(proxy.requests().back().route, c.route) << c.body;
  }
  EXPECT_EQ(proxy.requests("key").size(), 2u);
  EXPECT_TRUE(proxy.wait_requests("text", 2, kWait));
  EXPECT_FALSE(proxy.wait_requests("text", 3, 1ms));
}

TEST(FakeLlmProxyRoutes, AHeldReplyWaitsForItsReleaseWhileOtherRoutesGoOn) {
  FakeLlmProxy proxy;
  proxy.add_route("slow", Match{"slow", ""});
  proxy.add_route("fast", Match{"fast", ""});
  ScriptedResponse held = text_stream({"slow start", "slow end"});
  // Counts the role chunk too, so the hold falls after "slow start".
  held.hold_after = 2;
  proxy.push("slow", held);
  proxy.push("fast", text_stream({"fast"}));

  // Runs on another thread because post() blocks until the reply ends, which needs the release
  // below.
  auto slow = std::async(std::launch::async, [&] { return post(proxy.port(), {{"prompt_cache_key", "slow"}}); });
  // Makes sure the slow request is recorded first, which the arrival check at the end relies on.
  ASSERT_TRUE(proxy.wait_requests("slow", 1, kWait));
  EXPECT_THAT(post(proxy.port(), {{"prompt_cache_key", "fast"}}), HasSubstr("fast"));
  ASSERT_TRUE(proxy.wait_ended("fast", 1, kWait));
  EXPECT_FALSE(proxy.requests("slow")[0].ended);

  // Works even if the reply has not reached its hold yet, since the release is then banked.
  proxy.release("slow");
  const std::string got = slow.get();
  EXPECT_THAT(got, HasSubstr("slow start"));
  EXPECT_THAT(got, HasSubstr("slow end"));
  ASSERT_TRUE(proxy.wait_ended("slow", 1, kWait));
  const RecordedRequest s = proxy.requests("slow")[0];
  const RecordedRequest f = proxy.requests("fast")[0];
  EXPECT_LT(s.arrived, f.arrived);
  EXPECT_LT(*f.ended, *s.ended);
  EXPECT_EQ(proxy.stalled_disconnects(), 0u);
}

TEST(FakeLlmProxyRoutes, AReleaseBeforeTheHoldLetsItThrough) {
  FakeLlmProxy proxy;
  proxy.add_route("r", Match{"", "go"});
  ScriptedResponse held = text_stream({"through"});
  held.hold_after = 0;
  proxy.set_default("r", held);
  // Nothing is held yet, so this release is banked and the first post uses it up.
  proxy.release("r");
  EXPECT_THAT(post(proxy.port(), {{"m", "go"}}), HasSubstr("through"));
  // One release lets one reply through: the next is held until the client leaves.
  auto second = std::async(std::launch::async, [&] {
    Client c(proxy.port());
    const std::string body = json{{"m", "go"}}.dump();
    const std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    asio::write(c.socket, asio::buffer(head + body));
    std::string got;
    asio::read_until(c.socket, asio::dynamic_buffer(got), "\r\n\r\n");  // all it sends before the hold
    // Ends the read in which the proxy waits, so the hold reports the client as gone.
    c.socket.close();
  });
  second.get();
  ASSERT_TRUE(proxy.wait_stalled_disconnects(1, kWait));
  // The disconnect is counted before the end is recorded, hence a wait for each.
  ASSERT_TRUE(proxy.wait_ended("r", 2, kWait));
}

}  // namespace
}  // namespace tolvo::fake_llm
