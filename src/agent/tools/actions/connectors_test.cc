/*
 * Checks the connector tools at two levels. Status lookup, match rendering and suggestion
 * validation are called directly with tables of cases. The tools themselves run inside Gated
 * wrappers with JSON argument text, while a fake workspace manager plays the server. Such a test
 * scripts the fake's reply, failure or delay first, makes the call, then compares the Answer with
 * what was left behind: the recorded request, the published events and the checkpoint under the
 * temporary root.
 */
#include "src/agent/tools/actions/connectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/base/utf8.h"
#include "lib/runtime/task.h"
#include "src/agent/checkpoint.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/pause_test_support.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/error_public/markers.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::actions {
namespace {

using test_support::FakeState;
using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;

// The name and description have fixed short values so that the rendering test can spell out whole
// JSON objects.
proto::ConnectorMatch match(std::string id, bool off = false, std::string name = "N") {
  proto::ConnectorMatch m;
  m.set_id(std::move(id));
  m.set_name(std::move(name));
  m.set_description("d");
  m.set_off_in_project(off);
  return m;
}

// With the defaults a case can give a status alone, which also covers replies that lack a tool
// call id, a code or a message.
proto::AskUserResult ask_result(std::string status, std::string tool_call_id = "", std::string code = "",
                                std::string message = "") {
  proto::AskUserResult r;
  r.set_status(std::move(status));
  r.set_tool_call_id(std::move(tool_call_id));
  r.set_decision_code(std::move(code));
  r.set_message(std::move(message));
  return r;
}

TEST(ConnectorState, StatusesAndRendering) {
  integrations::actions::ActionCatalog catalog;
  // The key alone makes "integration:slack" connected; the entry's content can stay empty.
  catalog["slack"] = {};
  const ConnectorRunState state(&catalog, {"my_server"}, {{"old_one", "auth expired"}});
  struct Case {
    proto::ConnectorMatch m;
    std::string_view status;
  };
  // The project flag counts last: slack is flagged off but stays "connected", and old_one is
  // flagged off but stays "needs_reconnect". Ids are compared exactly, so "my server" does not
  // match "my_server" and "Slack" does not match "slack".
  for (const Case& c : std::vector<Case>{{match("integration:slack", true), "connected"},
                                         {match("mcp:my_server"), "connected"},
                                         {match("mcp:my server"), "not_connected"},
                                         {match("mcp:old_one", true), "needs_reconnect"},
                                         {match("integration:gmail", true), "off_in_project"},
                                         {match("integration:Slack"), "not_connected"}}) {
    EXPECT_EQ(state.status(c.m), c.status) << c.m.id();
  }
  // A null catalog is accepted and contributes no integrations.
  EXPECT_EQ(ConnectorRunState(nullptr, {}, {}).status(match("integration:slack")), "not_connected");

  EXPECT_EQ(connectors::render_matches({}, state), "No matching integrations or MCP servers.");
  // The input order is a, b, slack, c. The two that are off, b and c, move to the front and keep
  // their order, then a and slack follow in theirs. The name with quotes shows that values are
  // JSON-escaped.
  EXPECT_EQ(connectors::render_matches({match("integration:a"), match("integration:b", true),
                                        match("integration:slack"), match("integration:c", true, "say \"hi\"")},
                                       state),
            R"([{"id":"integration:b","name":"N","description":"d","status":"off_in_project"},)"
            R"({"id":"integration:c","name":"say \"hi\"","description":"d","status":"off_in_project"},)"
            R"({"id":"integration:a","name":"N","description":"d","status":"not_connected"},)"
            R"({"id":"integration:slack","name":"N","description":"d","status":"connected"}])");
}

TEST(ConnectorSuggestion, Validation) {
  const std::string r200(200, 'r');
  std::string two_byte_200, two_byte_201;
  // Each pass adds one character of two UTF-8 bytes, giving 200 characters in 400 bytes. That this
  // reason is accepted below, and one more character is refused, shows that the limit counts
  // characters, not bytes.
  for (int i = 0; i < 200; ++i) two_byte_200 += "\xC3\xA9";
  two_byte_201 = two_byte_200 + "\xC3\xA9";
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("mcp:s" + std::to_string(i));
  struct Case {
    std::vector<std::string> ids;
    std::string reason;
    size_t cap;
    std::string error;  // empty: valid
    std::vector<std::string> kept = {};
  };
  // The first case trims " integration:a " and drops the later duplicate, so three ids become two.
  // A prefix with nothing after it is refused, prefixes are case-sensitive, and a quote inside an
  // id is escaped in the message. Where both the ids and the reason are empty, the ids are
  // reported first.
  for (const Case& c : std::vector<Case>{
           {{" integration:a ", "mcp:b", "integration:a"}, " why ", 3, "", {"integration:a", "mcp:b"}},
           {{"integration:a", "mcp:b", "mcp:c", "mcp:d"}, "why", 3, "suggest at most 3 connectors; got 4"},
           {ten, "why", 10, "", ten},
           {{"integration:"}, "why", 3, "unknown connector id \"integration:\": use an id from search_connectors"},
           {{"mcp:ok", "MCP:x"}, "why", 3, "unknown connector id \"MCP:x\": use an id from search_connectors"},
           {{"mcp:ok", "bad\"id"}, "why", 3, "unknown connector id \"bad\\\"id\": use an id from search_connectors"},
           {{}, " ", 3, "ids must not be empty"},
           {{"mcp:a"}, "  ", 3, "reason is required"},
           {{"mcp:a"}, two_byte_200, 3, "", {"mcp:a"}},
           {{"mcp:a"}, r200 + "x", 3, "reason must be at most 200 characters"},
           {{"mcp:a"}, two_byte_201, 3, "reason must be at most 200 characters"},
       }) {
    ToolResult<Suggestion> s = connectors::validate_suggestion({c.ids, c.reason}, c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(s->ids, c.kept);
      EXPECT_EQ(s->reason, std::string(utf8::trim(c.reason)));
    } else {
      ASSERT_FALSE(s) << c.error;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

class ConnectorTools : public testing::PauseToolTest {
 protected:
  ConnectorTools() : PauseToolTest("connectors") {}
  void SetUp() override {
    PauseToolTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the set-up would carry on with a half-prepared fixture.
    if (HasFatalFailure()) return;
    // One wrapped tool serves the whole test, so a pause caused by one call is still in force for
    // the next. The shared pointer lets a spawned coroutine hold the tool too.
    suggest_ = std::make_shared<Gated<SuggestConnectorsTool>>(
        SuggestConnectorsTool(client_, "s1", "am-1", "um-1", 3, root_.path()), ToolGate());
  }
  Answer suggest(const std::string& args) { return runner_.call(*suggest_, args); }

  std::shared_ptr<Gated<SuggestConnectorsTool>> suggest_;
};

TEST_F(ConnectorTools, SearchSendsTheTurnAndRendersTheState) {
  proto::SearchConnectorsResult found;
  *found.add_connectors() = match("integration:slack");
  fake_->set_replies("SearchConnectors", std::vector{found});
  // Nothing is connected in this state, so the slack match found by the manager must come out as
  // "not_connected".
  auto state = std::make_shared<const ConnectorRunState>(nullptr, std::vector<std::string>{},
                                                         std::vector<UnavailableMcpServer>{});
  Gated<SearchConnectorsTool> search(SearchConnectorsTool(client_, "s1", "am-1", state), ToolGate());
  EXPECT_EQ(runner_.call(search, R"({"keywords":[" Jira ","jira"]})"),
            ok(R"([{"id":"integration:slack","name":"N","description":"d","status":"not_connected"}])"));
  proto::SearchConnectorsRequest sent;
  ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("SearchConnectors").back().request));
  // Keywords travel as given: neither trimmed nor merged when they differ only in case and spaces.
  EXPECT_THAT(sent.keywords(), ::testing::ElementsAre(" Jira ", "jira"));
  EXPECT_EQ(sent.session_id(), "s1");
  EXPECT_EQ(sent.assistant_message_id(), "am-1");
  EXPECT_EQ(runner_.call(search, R"({})"), err("failed to parse tool arguments: missing field `keywords`"));
  fake_->fail_next("SearchConnectors", 10, grpc::StatusCode::PERMISSION_DENIED, "nope");
  // An empty keyword list parses, unlike a missing one, so this error carries the tool's name
  // instead of the parse message.
  const Answer failed = runner_.call(search, R"({"keywords":[]})");
  EXPECT_TRUE(failed.is_error && failed.text.starts_with("search_connectors: ")) << failed;
}

TEST_F(ConnectorTools, CardRequestAndAnswers) {
  struct Case {
    proto::AskUserResult answer;
    Answer out;
    bool checkpoint_kept;
  };
  // Denials trim the code and message, and blank ones fall back to "denied" and "user declined
  // this ask". Statuses must match exactly: " completed" keeps its space, hence the two spaces in
  // the error. "paused" without a tool call id is an error too, not a pause. Errors leave the
  // session's checkpoint in place.
  for (const Case& c : std::vector<Case>{
           {ask_result("completed", "", "", "Done"), ok("answered: Done"), false},
           {ask_result("completed"), ok("answered: "), false},
           {ask_result("denied", "", "  ", " "), ok("Ask denied (denied): user declined this ask"), false},
           {ask_result("denied", "", " policy ", " later "), ok("Ask denied (policy): later"), false},
           {ask_result(" completed"), err("suggest_connectors: unexpected status  completed"), true},
           {ask_result("Denied"), err("suggest_connectors: unexpected status Denied"), true},
           {ask_result("paused"), err("suggest_connectors: unexpected status paused"), true},
       }) {
    // Another paused call's checkpoint of the same session is removed by an answer too.
    ASSERT_TRUE(checkpoint::write_checkpoint_at(root_.path(), {"s1", "am-0", "um-0", "tc-other", "run_tool", "", 0, false}));
    reply(c.answer);
    EXPECT_EQ(suggest(R"({"ids":["mcp:a"],"reason":"Connect it."})"), c.out) << c.answer.status();
    EXPECT_EQ(checkpoint().has_value(), c.checkpoint_kept) << c.answer.status();
  }
  // None of the cases above paused, so no paused-call event may have been published.
  EXPECT_TRUE(events().empty());
  proto::AskUserRequest sent;
  ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("AskUser").back().request));
  EXPECT_EQ(sent.question(), "Connect it.");
  EXPECT_EQ(sent.kind(), "single_select");
  EXPECT_THAT(sent.options(), ::testing::ElementsAre("Done", "Not now"));
  ASSERT_EQ(sent.questions_size(), 1);
  EXPECT_THAT(sent.questions(0).options(), ::testing::ElementsAre("Done", "Not now"));
  EXPECT_THAT(sent.connector_ids(), ::testing::ElementsAre("mcp:a"));
  EXPECT_FALSE(sent.has_proposal());
  // The assistant message id also travels in the call's metadata.
  EXPECT_EQ(fake_->calls_of("AskUser").back().metadata.find("x-assistant-message-id")->second, "am-1");

  fake_->fail_next("AskUser", 1, grpc::StatusCode::INTERNAL, "boom");
  const Answer failed = suggest(R"({"ids":["mcp:a"],"reason":"r"})");
  EXPECT_TRUE(failed.is_error && failed.text.starts_with("suggest_connectors: ")) << failed;
  // The failed call above was recorded too, so the count is taken here and must not grow.
  const size_t asked = fake_->calls_of("AskUser").size();
  EXPECT_EQ(suggest(R"({"ids":[],"reason":""})"), err("ids must not be empty"));
  EXPECT_EQ(fake_->calls_of("AskUser").size(), asked) << "validation fails before anything is sent";
}

TEST_F(ConnectorTools, PausedCard) {
  reply(ask_result("paused", "tc-card"));
  EXPECT_EQ(suggest(R"({"ids":["mcp:a"," integration:b "],"reason":" Connect Linear. "})"),
            err(std::string(PAUSED_MARKER) + "tc-card"));
  // The event carries the checked arguments, not the raw ones: the spaces around "integration:b"
  // and the reason are gone. They are a JSON string inside JSON, hence the escaped quotes.
  EXPECT_THAT(events(), ::testing::ElementsAre(
                            R"({"type":"agent_tool_call","data":{"session_id":"s1","message_id":"am-1",)"
                            R"("tool_call_id":"tc-card","tool_name":"suggest_connectors","tool_arguments":)"
                            R"("{\"ids\":[\"mcp:a\",\"integration:b\"],\"reason\":\"Connect Linear.\"}",)"
                            R"("tool_status":"paused"}})"));
  const auto cp = checkpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->kind, "ask");
  EXPECT_EQ(cp->tool_call_id, "tc-card");
  EXPECT_EQ(cp->user_message_id, "um-1");
  // The pause still holds, so a second call is refused instead of showing another card.
  EXPECT_EQ(suggest(R"({"ids":["mcp:a"],"reason":"again"})"), err(std::string(kPausedRefusal)));
}

TEST_F(ConnectorTools, PauseSurvivesAnUnwritableCheckpoint) {
  // A plain file where the checkpoint folder belongs makes the write fail. The call must still
  // return the pause marker.
  root_.file(".tolvo/agent-state", "not a folder");
  reply(ask_result("paused", "tc-2"));
  EXPECT_EQ(suggest(R"({"ids":["mcp:a"],"reason":"r"})"), err(std::string(PAUSED_MARKER) + "tc-2"));
}

TEST_F(ConnectorTools, DescriptionsFollowTheCap) {
  const SuggestConnectorsTool few(client_, "s", "a", "u", 3, root_.path());
  const SuggestConnectorsTool many(client_, "s", "a", "u", 10, root_.path());
  EXPECT_NE(few.description().find("(up to 3 when the task needs several)."), std::string::npos);
  EXPECT_NE(many.description().find("in one card (up to 10)."), std::string::npos);
  EXPECT_TRUE(many.description().ends_with("carry on with onboarding, and don't suggest the same connectors again."));
  EXPECT_EQ(json::dump(many.parameters()["properties"]["ids"]["maxItems"]), "10");
}

TEST_F(ConnectorTools, StopDuringTheCardEndsTheWaitAndCancelsTheCall) {
  // The delay is far longer than the one-second bound below, so a quick end can't come from the
  // reply arriving.
  fake_->delay_next("AskUser", 1, std::chrono::seconds(60));
  // The tool is a parameter, not a capture: parameters are copied into the coroutine frame, while
  // captures would die with the temporary lambda.
  runtime::TaskHandle<Answer> task = runtime::spawn(runner_.runtime().executor(), [](auto tool) -> boost::asio::awaitable<Answer> {
    llm::RunContext run;
    llm::ToolContext ctx{run, "call_1"};
    llm::ToolOutput out = co_await tool->call(ctx, R"({"ids":["mcp:a"],"reason":"r"})");
    co_return Answer{"", out.is_error};
  }(suggest_));
  while (fake_->calls_of("AskUser").empty()) std::this_thread::yield();
  // The loop above has seen the request reach the fake, so the abort lands during the wait for the
  // answer, not before the call.
  const auto stop = std::chrono::steady_clock::now();
  task.abort();
  Result<Answer> joined = runner_.runtime().block_on(task.join());
  EXPECT_FALSE(joined);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(1));
  while (fake_->cancelled_count("AskUser") == 0) std::this_thread::yield();
  // An aborted card is neither answered nor paused, so no checkpoint may remain.
  EXPECT_FALSE(checkpoint());
}

}  // namespace
}  // namespace tolvo::agent::tools::actions
