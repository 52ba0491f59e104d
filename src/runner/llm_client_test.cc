/*
 * Checks the client builder against a fake LLM proxy, judging it by the requests that arrive: how
 * many, and with which headers. The fixture makes settings from a given environment and plays one
 * streamed request to its end on its own io_context. The HTTP client cache lasts for the whole
 * process, so tests that send requests use the base URL of their own proxy as part of the slot.
 */
#include "src/runner/llm_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"

namespace tolvo::runner::agent_runner {
namespace {

namespace asio = boost::asio;
namespace fake = fake_llm;

class LlmClientBuild : public ::testing::Test {
 protected:
  LlmKeyProvider key_of(std::string k) {
    return [k] { return k; };
  }
  // The settings of a host whose environment holds `vars`.
  static config::Settings with(config::Environment::Vars vars) {
    return config::Settings::load(std::make_shared<const config::Environment>(std::move(vars)));
  }
  static config::Settings at(const std::string& base_url) { return with({{"OPENAI_BASE_URL", base_url}}); }
  // Sends one streamed request through `client` and reads it to its end.
  void call(const llm::Client& client) {
    llm::Request r;
    r.model = "m";
    r.messages = {llm::Message::user("hi")};
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto s = co_await client.stream(r);
          // A refused request ends quietly, because the tests count what the proxy saw instead of
          // checking the reply.
          if (!s) co_return;
          for (;;) {
            auto e = co_await s->next();
            // Stops on an error as well as on the empty value that marks the end of the stream.
            if (!e || !*e) break;
          }
        },
        asio::use_future);
    // An io_context that has run out of work stays stopped, so without restart() the second call()
    // of a test would do nothing and f.get() would block.
    io.restart();
    io.run();
    f.get();
  }

  asio::io_context io;
};

TEST_F(LlmClientBuild, BaseUrlFromTheEnvironment) {
  // An empty value and one with spaces are passed on as they are. The byte 0xff can't occur in
  // UTF-8, and that value gives way to the default.
  const struct {
    config::Environment::Vars vars;
    std::string want;
  } cases[] = {
      {{}, "http://localhost:4000/v1"},
      {{{"OPENAI_BASE_URL", ""}}, ""},  // used unchanged, not replaced by the default
      {{{"OPENAI_BASE_URL", " http://proxy:1/v1 "}}, " http://proxy:1/v1 "},
      {{{"OPENAI_BASE_URL", "http://\xff/v1"}}, "http://localhost:4000/v1"},
  };
  for (const auto& c : cases) {
    auto built = build_litellm_completions_client("agent", io.get_executor(), key_of("k"), with(c.vars));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->base_url(), c.want);
  }
}

TEST_F(LlmClientBuild, ClientsShareOneHttpClientPerTagAndKeysApplyPerBuild) {
  fake::FakeLlmProxy proxy;
  proxy.set_default(fake::text_stream({"x"}));
  const config::Settings settings = at(proxy.base_url());
  auto first = build_litellm_completions_client("agent", io.get_executor(), key_of("key-1"), settings);
  auto second = build_litellm_completions_client("agent", io.get_executor(), key_of("key-2"), settings);
  auto summary = build_litellm_completions_client("summary", io.get_executor(), key_of("key-2"), settings);
  ASSERT_TRUE(first && second && summary);
  // The key differs between these two builds, yet they share a client; a different tag alone is
  // enough to separate them.
  EXPECT_EQ(first->http(), second->http());
  EXPECT_NE(first->http(), summary->http());
  call(*first);
  call(*second);
  call(*summary);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer key-1");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer key-2");
  EXPECT_EQ(seen[0].header("x-litellm-tags"), "tolvo:agent");
  EXPECT_EQ(seen[2].header("x-litellm-tags"), "tolvo:summary");
}

TEST_F(LlmClientBuild, InvalidTagFailsAndLeavesTheCache) {
  // A newline is not allowed in a header value, so creating the HTTP client fails. The tab in the
  // second tag is allowed, and that build shows the cache still works after the failure.
  auto bad = build_litellm_completions_client("a\nb", io.get_executor(), key_of("k"), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().chain(), "failed to build litellm client: invalid HTTP header value");
  EXPECT_TRUE(build_litellm_completions_client("tab\tok", io.get_executor(), key_of("k"), {}).has_value());
}

TEST_F(LlmClientBuild, RetriesOnlyRetryableAnswersTowardsTheBaseUrlHost) {
  struct Case {
    int status;
    size_t want_requests;
  };
  // 529 and 503 give three requests, the first send and two retries; the other statuses are final
  // after one.
  for (Case c : {Case{529, 3}, Case{503, 3}, Case{501, 1}, Case{429, 1}, Case{400, 1}}) {
    fake::FakeLlmProxy proxy;
    proxy.set_default(fake::json_response(c.status, {{"error", "no"}}));
    auto client = build_litellm_completions_client("agent", io.get_executor(), key_of("k"), at(proxy.base_url()));
    call(*client);
    EXPECT_EQ(proxy.requests().size(), c.want_requests) << c.status;
  }
  // The same HTTP client towards another host name of the same server: never retried.
  fake::FakeLlmProxy proxy;
  proxy.set_default(fake::json_response(503, {{"error", "no"}}));
  auto client = build_litellm_completions_client("agent", io.get_executor(), key_of("k"), at(proxy.base_url()));
  // Reuses the HTTP client whose retries are tied to the host of the proxy's base URL. The 503
  // would otherwise bring three requests, as in the loop above.
  llm::Client other(client->http(), "http://localhost:" + std::to_string(proxy.port()) + "/v1", "k");
  call(other);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(LlmRetryPolicy, Classifier) {
  using http::AttemptOutcome;
  using http::RetryDecision;
  EXPECT_EQ(llm_retry_policy(AttemptOutcome{0, true}), RetryDecision::kRetry);
  for (int s : {408, 500, 502, 503, 504, 529}) EXPECT_EQ(llm_retry_policy({s, false}), RetryDecision::kRetry) << s;
  // Includes the direct neighbours of retried statuses, such as 501, 505, 528 and 530, so a range
  // check in place of the list would fail here.
  for (int s : {200, 400, 401, 429, 501, 505, 520, 528, 530}) {
    EXPECT_EQ(llm_retry_policy({s, false}), RetryDecision::kDone) << s;
  }
}

}  // namespace
}  // namespace tolvo::runner::agent_runner
