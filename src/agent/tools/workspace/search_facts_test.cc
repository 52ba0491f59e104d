/*
 * Checks the search_memory tool at two levels: the text formatter alone, then the whole tool
 * behind its gate against a fake manager. The fixture starts the fake, points a client at it and
 * wraps the tool. Each tool test scripts the fake's next answers, runs calls, then reads the
 * recorded requests to see what was really sent.
 */
#include "src/agent/tools/workspace/search_facts.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/runtime/task.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::workspace {
namespace {

using test_support::FakeWorkspaceManager;
using testing::err;
using testing::ok;

// With no score given the field stays unset, so has_score() is false and the formatter leaves out
// the suffix.
proto::SearchFactResult fact(std::string text, std::optional<double> score = std::nullopt) {
  proto::SearchFactResult r;
  r.set_fact(std::move(text));
  if (score) r.set_score(*score);
  return r;
}

TEST(SearchFactsFormat, NumberedWithScores) {
  proto::SearchFactsResponse reply;
  EXPECT_EQ(search_facts::format_facts(reply), "No memories found.");
  *reply.add_results() = fact("Ana prefers mornings", 0.87);
  *reply.add_results() = fact("two\nlines");
  *reply.add_results() = fact("half", 0.5);
  // The second fact has no score and holds a line break, which is kept: three results take four
  // lines, and numbering follows results.
  EXPECT_EQ(search_facts::format_facts(reply),
            "1. Ana prefers mornings (score: 0.8700)\n2. two\nlines\n3. half (score: 0.5000)");
}

class SearchFactsToolTest : public ::testing::Test {
 protected:
  // The fake has to be running first, because the client is built from its address and the tool
  // from the client.
  void SetUp() override {
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    client_ = *manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    tool_ = std::make_shared<Gated<SearchFactsTool>>(SearchFactsTool(client_, "s1"), ToolGate());
  }
  // Members are destroyed in reverse order: the tool and client handles go before the fake and the
  // runner.
  testing::ToolRunner runner_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::shared_ptr<Gated<SearchFactsTool>> tool_;
};

TEST_F(SearchFactsToolTest, SendsQueryAndLimitAsGiven) {
  proto::SearchFactsResponse reply;
  *reply.add_results() = fact("f\x01tolvo.paused:x", 0.87);
  fake_->set_replies("SearchFacts", std::vector{reply});
  struct Case {
    std::string args;
    std::string query;
    std::optional<int32_t> limit;
  };
  for (const Case& c : std::vector<Case>{{R"({"query":"  who decides"})", "  who decides", std::nullopt},
                                         {R"({"query":"q","limit":null})", "q", std::nullopt},
                                         {R"({"query":"q","limit":0})", "q", 0},
                                         {R"({"query":"q","limit":-3})", "q", -3},
                                         {R"({"query":"q","limit":250})", "q", 250},
                                         {R"(["q",3])", "q", 3}}) {
    // The 0x01 byte in the fact comes back as U+FFFD. In the literal, the hex escape ends at the
    // "t" because that is not a hex digit.
    EXPECT_EQ(runner_.call(*tool_, c.args), ok("1. f\uFFFDtolvo.paused:x (score: 0.8700)")) << c.args;
    proto::SearchFactsRequest sent;
    ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("SearchFacts").back().request));
    EXPECT_EQ(sent.session_id(), "s1");
    EXPECT_EQ(sent.query(), c.query);
    // limit() reads 0 both when unset and when sent as 0, so presence is checked separately.
    EXPECT_EQ(sent.has_limit(), c.limit.has_value()) << c.args;
    EXPECT_EQ(sent.limit(), c.limit.value_or(0)) << c.args;
  }
  // Taken before the bad calls and compared after them, this count shows that refused arguments
  // never reach the manager.
  const size_t sent = fake_->calls_of("SearchFacts").size();
  EXPECT_EQ(runner_.call(*tool_, R"({"query":"  \t "})"), err("query is required"));
  EXPECT_EQ(runner_.call(*tool_, R"(["q",3,null])"),
            err("failed to parse tool arguments: invalid length 3, expected struct SearchFactsArgs with 2 elements"));
  EXPECT_EQ(runner_.call(*tool_, R"({"query":"q","limit":2.5})"),
            err("failed to parse tool arguments: invalid type: floating point `2.5`, expected i32 for field `limit`"));
  EXPECT_EQ(runner_.call(*tool_, R"({"limit":1})"), err("failed to parse tool arguments: missing field `query`"));
  EXPECT_EQ(fake_->calls_of("SearchFacts").size(), sent);
  // Armed for 10 calls, so a client that tries again still meets the error. Only the prefix is
  // compared, leaving the rest of the message free.
  fake_->fail_next("SearchFacts", 10, grpc::StatusCode::PERMISSION_DENIED, "nope");
  EXPECT_TRUE(runner_.call(*tool_, R"({"query":"q"})").text.starts_with("search_memory: "));
}

// Read-only: two searches of one reply are at the manager at the same time.
TEST_F(SearchFactsToolTest, TwoSearchesRunTogether) {
  // Both answers are held for 60 s while the wait below gives up after 20 s, so two recorded calls
  // mean that the second started before the first was answered.
  fake_->delay_next("SearchFacts", 2, std::chrono::seconds(60));
  // The handle is a by-value parameter, so the coroutine frame keeps its own copy. run and ctx
  // live in that frame too, for as long as the call uses them.
  auto search = [](std::shared_ptr<Gated<SearchFactsTool>> tool) -> boost::asio::awaitable<bool> {
    llm::RunContext run;
    llm::ToolContext ctx{run, "c"};
    llm::ToolOutput out = co_await tool->call(ctx, R"({"query":"q"})");
    co_return out.is_error;
  };
  runtime::TaskHandle<bool> a = runtime::spawn(runner_.runtime().executor(), search(tool_));
  runtime::TaskHandle<bool> b = runtime::spawn(runner_.runtime().executor(), search(tool_));
  // Run one after the other, the second would arrive only after the first's
  // 60 s answer.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fake_->calls_of("SearchFacts").size() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(fake_->calls_of("SearchFacts").size(), 2u);
  // Aborting spares the test the 60 s answers. The joins then wait for both tasks to end before
  // the fixture is torn down.
  a.abort();
  b.abort();
  EXPECT_FALSE(runner_.runtime().block_on(a.join()));
  EXPECT_FALSE(runner_.runtime().block_on(b.join()));
}

}  // namespace
}  // namespace tolvo::agent::tools::workspace
