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
  void SetUp() override { unsetenv("OPENAI_BASE_URL"); }
  void TearDown() override { unsetenv("OPENAI_BASE_URL"); }

  LlmKeyProvider key_of(std::string k) {
    return [k] { return k; };
  }
  // Sends one streamed request through `client` and reads it to its end.
  void call(const llm::Client& client) {
    llm::Request r;
    r.model = "m";
    r.messages = {llm::Message::user("hi")};
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto s = co_await client.stream(r);
          if (!s) co_return;
          for (;;) {
            auto e = co_await s->next();
            if (!e || !*e) break;
          }
        },
        asio::use_future);
    io.restart();
    io.run();
    f.get();
  }

  asio::io_context io;
};

TEST_F(LlmClientBuild, BaseUrlFromTheEnvironment) {
  auto c = build_litellm_completions_client("agent", io.get_executor(), key_of("k"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->base_url(), "http://localhost:4000/v1");
  setenv("OPENAI_BASE_URL", "", 1);
  auto empty = build_litellm_completions_client("agent", io.get_executor(), key_of("k"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->base_url(), "");  // used unchanged, not replaced by the default
  setenv("OPENAI_BASE_URL", " http://proxy:1/v1 ", 1);
  EXPECT_EQ(build_litellm_completions_client("agent", io.get_executor(), key_of("k"))->base_url(),
            " http://proxy:1/v1 ");
  setenv("OPENAI_BASE_URL", "http://\xff/v1", 1);
  EXPECT_EQ(build_litellm_completions_client("agent", io.get_executor(), key_of("k"))->base_url(),
            "http://localhost:4000/v1");
}

TEST_F(LlmClientBuild, ClientsShareOneHttpClientPerTagAndKeysApplyPerBuild) {
  fake::FakeLlmProxy proxy;
  proxy.set_default(fake::text_stream({"x"}));
  setenv("OPENAI_BASE_URL", proxy.base_url().c_str(), 1);
  auto first = build_litellm_completions_client("agent", io.get_executor(), key_of("key-1"));
  auto second = build_litellm_completions_client("agent", io.get_executor(), key_of("key-2"));
  auto summary = build_litellm_completions_client("summary", io.get_executor(), key_of("key-2"));
  ASSERT_TRUE(first && second && summary);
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
  auto bad = build_litellm_completions_client("a\nb", io.get_executor(), key_of("k"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().chain(), "failed to build litellm client: invalid HTTP header value");
  EXPECT_TRUE(build_litellm_completions_client("tab\tok", io.get_executor(), key_of("k")).has_value());
}

TEST_F(LlmClientBuild, RetriesOnlyRetryableAnswersTowardsTheBaseUrlHost) {
  struct Case {
    int status;
    size_t want_requests;
  };
  for (Case c : {Case{529, 3}, Case{503, 3}, Case{501, 1}, Case{429, 1}, Case{400, 1}}) {
    fake::FakeLlmProxy proxy;
    proxy.set_default(fake::json_response(c.status, {{"error", "no"}}));
    setenv("OPENAI_BASE_URL", proxy.base_url().c_str(), 1);
    auto client = build_litellm_completions_client("agent", io.get_executor(), key_of("k"));
    call(*client);
    EXPECT_EQ(proxy.requests().size(), c.want_requests) << c.status;
  }
  // The same HTTP client towards another host name of the same server: never retried.
  fake::FakeLlmProxy proxy;
  proxy.set_default(fake::json_response(503, {{"error", "no"}}));
  setenv("OPENAI_BASE_URL", proxy.base_url().c_str(), 1);
  auto client = build_litellm_completions_client("agent", io.get_executor(), key_of("k"));
  llm::Client other(client->http(), "http://localhost:" + std::to_string(proxy.port()) + "/v1", "k");
  call(other);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(LlmRetryPolicy, Classifier) {
  using http::AttemptOutcome;
  using http::RetryDecision;
  EXPECT_EQ(llm_retry_policy(AttemptOutcome{0, true}), RetryDecision::kRetry);
  for (int s : {408, 500, 502, 503, 504, 529}) EXPECT_EQ(llm_retry_policy({s, false}), RetryDecision::kRetry) << s;
  for (int s : {200, 400, 401, 429, 501, 505, 520, 528, 530}) {
    EXPECT_EQ(llm_retry_policy({s, false}), RetryDecision::kDone) << s;
  }
}

}  // namespace
}  // namespace tolvo::runner::agent_runner
