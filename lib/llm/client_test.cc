/*
 * Runs the chat client over a real HTTP client against a scripted proxy. Each test queues replies
 * with `proxy.push`, drives a coroutine on the fixture's `io`, then checks the text or error and
 * often what the proxy saw. The clients built inside tests share the fixture's `http_`, so its
 * count of active transfers covers them as well. Replies that stall check that the client lets go
 * of a body by itself instead of waiting for its end.
 */
#include "lib/llm/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::llm {
namespace {

namespace asio = boost::asio;
namespace fake = fake_llm;
using nlohmann::json;

// Runs the task to its end on the calling thread and returns its value, or rethrows what it threw.
// There is no time limit: a task that waits for ever keeps `io.run()` from returning.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that ran out of work stays stopped, and without this a second `run` in the same test
  // would return at once.
  io.restart();
  io.run();
  return f.get();
}

// Members are destroyed in reverse order, so both clients go before the `io` whose executor
// `http_` was created with.
class LlmClientTest : public ::testing::Test {
 protected:
  LlmClientTest() {
    http_ = *http::Client::create(io.get_executor(), {});
    client = std::make_shared<Client>(http_, proxy.base_url(), "sk-test");
  }
  Request request() {
    Request r;
    r.model = "gpt-test";
    r.messages = {Message::user("hi")};
    return r;
  }
  // Reads a whole stream: the text, or the error.
  static asio::awaitable<Result<std::pair<std::string, Completion>>> stream_text(std::shared_ptr<Client> client,
                                                                                 Request r) {
    // `stream` takes the request by reference; `r` lives in this coroutine's frame, so it outlasts
    // the wait.
    auto s = co_await client->stream(std::move(r));
    if (!s) co_return std::unexpected(s.error());
    std::string text;
    for (;;) {
      auto e = co_await s->next();
      if (!e) co_return std::unexpected(e.error());
      if (!*e) break;
      // Other kinds of event are skipped here; what they carry is checked through the assembled
      // reply.
      if (auto* t = std::get_if<TextDelta>(&**e)) text += t->text;
    }
    // `finish` moves the reply out of the decoder, so it comes only after `next` has returned
    // nullopt.
    co_return std::pair(text, s->finish());
  }
  Result<std::pair<std::string, Completion>> read_stream(Request r) { return run(io, stream_text(client, r)); }

  fake::FakeLlmProxy proxy;
  asio::io_context io;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<Client> client;
};

TEST_F(LlmClientTest, StreamsTextAndUsage) {
  proxy.push(fake::text_stream({"Hel", "lo"}, 11, 3));
  auto got = read_stream(request());
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_EQ(got->first, "Hello");
  EXPECT_EQ(got->second.finish_reason, "stop");
  EXPECT_EQ(got->second.usage->input_tokens, 11u);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].json()["model"], "gpt-test");
  EXPECT_EQ(seen[0].json()["stream"], true);
  // `next` drops the response when it returns nullopt, which ends the transfer.
  EXPECT_EQ(http_->active_transfers(), 0u);

  // The stream was read to its end: the next call reuses the connection.
  proxy.push(fake::text_stream({"again"}));
  ASSERT_TRUE(read_stream(request()).has_value());
  // The proxy counts connections over the whole test, so 1 means the second request opened none.
  EXPECT_EQ(proxy.connections(), 1u);
}

// Covers failures met at different stages: the status in `stream`, a failed read, a body that ends
// too early, and an error object met by the decoder. The cases share one client, so each failure
// must leave it usable for the next.
TEST_F(LlmClientTest, FailuresBecomeErrorTexts) {
  struct Case {
    const char* name;
    fake::ScriptedResponse response;
    std::string want;  // a fragment of the error text
  };
  fake::ScriptedResponse cut = fake::text_stream({"a", "b"});
  cut.cut_after = 2;
  // The body ends cleanly after a delta: no finish reason, no [DONE].
  fake::ScriptedResponse short_body = fake::text_stream({"a", "b"});
  // Here no read fails; `next` itself raises the error, because the body is over and the decoder
  // has not finished.
  short_body.writes.resize(short_body.writes.size() - 3);
  fake::ScriptedResponse in_band;
  // This error comes from decoding an event, so `next` passes it on without the "error reading"
  // context.
  in_band.writes = {fake::sse(json{{"error", {{"message", "overloaded"}}}})};
  const std::vector<Case> cases = {
      {"status", fake::json_response(401, {{"error", {{"message", "Invalid API key"}}}}),
       "model request failed with status 401: Invalid API key"},
      {"cut connection", cut, "error reading model stream"},
      {"body ended before the answer's end", short_body,
       "error reading model stream: the stream ended before the model finished its answer"},
      {"error in the stream", in_band, "overloaded"},
  };
  for (const Case& c : cases) {
    proxy.push(c.response);
    auto got = read_stream(request());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().chain().find(c.want), std::string::npos) << c.name << ": " << got.error().chain();
  }
}

TEST_F(LlmClientTest, ErrorBodyIsReadOnlyInPart) {
  // A large error body that never ends: only its start is needed for the error text.
  fake::ScriptedResponse endless;
  endless.status = 500;
  endless.content_type = "text/html";
  // 200 writes of 4000 bytes make 800000, far past the 65536 at which `stream` stops reading an
  // error body.
  endless.writes.assign(200, std::string(4000, 'e'));
  endless.stall_after = endless.writes.size();
  proxy.push(endless);
  auto f = asio::co_spawn(io, stream_text(client, request()), asio::use_future);
  io.restart();
  // `run_for` bounds the wait, where the `run` helper would hang on a client that reads on. The
  // future is then checked before `get`, which would block for ever on an unfinished task as
  // nothing runs `io` any more.
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto got = f.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find<ApiError>()->status, 500);
  // The error text must quote far less than the 64 KiB that were read.
  EXPECT_LE(got.error().chain().size(), 2000u);
  EXPECT_EQ(http_->active_transfers(), 0u);  // the rest of the body is not waited for
}

TEST_F(LlmClientTest, DoneEndsTheStreamWhileTheConnectionIsHeld) {
  fake::ScriptedResponse held = fake::text_stream({"Hel", "lo"});
  held.stall_after = held.writes.size();  // [DONE] sent, the body never ends
  proxy.push(held);
  auto f = asio::co_spawn(io, stream_text(client, request()), asio::use_future);
  io.restart();
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto got = f.get();
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_EQ(got->first, "Hello");
  EXPECT_EQ(got->second.finish_reason, "stop");
  EXPECT_EQ(http_->active_transfers(), 0u);
  // The body had not ended, so its connection is closed and not kept for reuse.
  EXPECT_TRUE(proxy.wait_stalled_disconnects(1, std::chrono::seconds(20)));
}

TEST_F(LlmClientTest, EndlessLineFailsTheStream) {
  fake::ScriptedResponse endless;
  // The second write has no line end and is six bytes over the limit, counting "data: ", so the
  // reader must fail without seeing the line complete.
  endless.writes = {fake::sse(fake::chunk({{"content", "before"}})), "data: " + std::string(http::kMaxSseEventBytes, 'x')};
  endless.stall_after = endless.writes.size();
  proxy.push(endless);
  auto got = read_stream(request());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(), "error reading model stream: server-sent line longer than 16777216 bytes");
  // After an error `next` still holds the response; it is released when the coroutine ends and
  // destroys its `ChatStream`.
  EXPECT_EQ(http_->active_transfers(), 0u);
}

// An endless or over-long reply fails once it passes the client's limit,
// after the text below the limit has been handed out, and the transfer ends.
TEST_F(LlmClientTest, AnswerPastTheLimitFailsTheStream) {
  constexpr size_t kLimit = 256 * 1024;
  auto limited = std::make_shared<Client>(http_, proxy.base_url(), "sk-test", kLimit);
  struct Case {
    const char* name;
    fake::ScriptedResponse reply;
    bool fails;
  };
  // The last two cases pin the limit to the byte: 262145 fails and 262144 passes.
  const std::vector<Case> cases = {
      {"endless text", fake::stream_bytes(std::nullopt), true},
      {"endless arguments", fake::stream_bytes(std::nullopt, true), true},
      {"one byte too many", fake::stream_bytes(kLimit + 1), true},
      {"exactly the limit", fake::stream_bytes(kLimit), false},
  };
  // Keeps the sizes beside the outcome, since `stream_text` drops the text it has read when the
  // stream fails. `ended` stays a success unless a call fails.
  struct Read {
    size_t text = 0, arguments = 0;
    Status ended;
  };
  auto read_all = [](std::shared_ptr<Client> client, Request r) -> asio::awaitable<Read> {
    Read got;
    auto s = co_await client->stream(std::move(r));
    if (!s) {
      got.ended = std::unexpected(s.error());
      co_return got;
    }
    for (;;) {
      auto e = co_await s->next();
      if (!e) {
        got.ended = std::unexpected(e.error());
        co_return got;
      }
      if (!*e) co_return got;
      if (auto* t = std::get_if<TextDelta>(&**e)) got.text += t->text.size();
      if (auto* f = std::get_if<ToolCallDelta>(&**e)) got.arguments += f->arguments.size();
    }
  };
  for (const Case& c : cases) {
    proxy.push(c.reply);
    const auto [text, arguments, ended] = run(io, read_all(limited, request()));
    // Holds for failing replies too: no event may carry the total past the limit.
    EXPECT_LE(text + arguments, kLimit) << c.name;
    if (!c.fails) {
      EXPECT_TRUE(ended.has_value()) << c.name;
      EXPECT_EQ(text, kLimit) << c.name;
      continue;
    }
    ASSERT_FALSE(ended.has_value()) << c.name;
    // An exact match, as `next` adds no read context to an error from the decoder.
    EXPECT_EQ(ended.error().chain(), kAnswerTooLong) << c.name;
    EXPECT_NE(ended.error().find<AnswerTooLong>(), nullptr) << c.name;
    EXPECT_GT(text + arguments, kLimit / 2) << c.name;  // the part below the limit came through
  }
  EXPECT_EQ(http_->active_transfers(), 0u);
  EXPECT_TRUE(proxy.wait_stalled_disconnects(2, std::chrono::seconds(20)));  // both endless streams were left
}

TEST_F(LlmClientTest, NonStreamedCompletion) {
  proxy.push(fake::json_response(200, json::parse(R"({"model":"gpt-test","choices":[{"finish_reason":"stop",
      "message":{"role":"assistant","content":"  A summary. "}}],"usage":{"prompt_tokens":3,"completion_tokens":2}})")));
  Request r = request();
  r.max_tokens = 4096;
  auto got = run(io, client->complete(r));
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_EQ(joined_text(got->message), "  A summary. ");
  json body = proxy.requests().at(0).json();
  // `complete` clears `stream`, and the key is then left out of the body, not sent as false.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["max_tokens"], 4096);
  // The error is a plain string here, where the 401 case above has an object with a message.
  proxy.push(fake::json_response(503, {{"error", "busy"}}));
  auto failed = run(io, client->complete(r));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().find<ApiError>()->status, 503);
  // A body far beyond the answer limit (and the room for the JSON around it) is not read whole.
  auto limited = std::make_shared<Client>(http_, proxy.base_url(), "sk-test", 1024);
  // The read limit for 1024 is 1024 / 2 * 3 + 65536 = 67072 bytes, so the message has to exceed
  // that, not just 1024, to be stopped while reading.
  const json long_message = {{"content", std::string(256 * 1024, 'x')}};
  proxy.push(fake::json_response(200, {{"choices", json::array({{{"message", long_message}}})}}));
  auto huge = run(io, limited->complete(r));
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().find<AnswerTooLong>(), nullptr);
}

}  // namespace
}  // namespace tolvo::llm
