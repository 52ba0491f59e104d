/*
 * Checks the set-up steps of a run against a fake workspace manager: fetching connections, actions
 * and MCP servers, deciding how a paused tool call resumes, quoting text for prompts, and loading
 * person placeholders. The fixture tests script replies in fake_, drive the coroutine to its end
 * with run(), then check the result, the requests the fake recorded and the captured log lines.
 * Recorded calls and log lines pile up over a test, so later counts include those of earlier
 * steps.
 */
#include <fstream>

#include "src/agent/checkpoint.h"
#include "src/error_public/markers.h"
#include "src/runner/resume_decision.h"
#include "src/runner/run_fixture.h"
#include "src/runner/run_setup.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;
using testing::RunFixture;

proto::Connection connection(std::string provider) {
  proto::Connection c;
  c.set_provider(std::move(provider));
  return c;
}

proto::Action action(std::string name) {
  proto::Action a;
  a.set_name(std::move(name));
  return a;
}

class PrepareRunTool : public RunFixture {
 protected:
  // prepare_run_tool is given no kind, just the interactive flag that RunKind derives from it. An
  // absent kind counts as interactive.
  std::optional<RunToolSetup> prepare(std::optional<std::string> kind) {
    SessionTurn t = turn();
    t.session.session_kind = kind;
    t.session.project_id = "p1";
    return run(prepare_run_tool(*runner_, t.trace, RunKind::of(kind).interactive, t.session_id, t.session.project_id,
                                t.user_id));
  }
};

// The kind is trimmed before it is matched, so the padded one counts as non-interactive too. An
// empty result is the wanted outcome here and not a failed call: the manager is not asked at all.
TEST_F(PrepareRunTool, NonInteractiveKindsMakeNoCallAndNoSpan) {
  for (const char* kind : {"flow", " slack_guest "}) {
    agent::trace::RunTrace trace;
    auto got = run(prepare_run_tool(*runner_, trace, RunKind::of(std::string(kind)).interactive, "s1", "p1", "u1"));
    EXPECT_FALSE(got.has_value()) << kind;
    EXPECT_EQ(trace.to_json().find("connections"), std::string::npos) << kind;
  }
  EXPECT_TRUE(fake_->calls_of("GetConnections").empty());
}

TEST_F(PrepareRunTool, ProvidersTrimmedOnceActionsFailingAndServers) {
  Config config;
  // The variable lives in the settings' environment map, not in the process, and the ${...}
  // reference of the first server below is resolved from there.
  config.settings.environment =
      std::make_shared<const config::Environment>(config::Environment{{"TOLVO_TEST_MCP_TOKEN", "tok-value"}});
  // With every hook empty nothing regroups the actions, so those checked below are the fetched
  // ones unchanged.
  make_runner(std::make_shared<RunSeams>(), config);
  proto::Connections c;
  // Trimming gives slack, slack, empty, github, empty: two distinct providers to ask for actions,
  // although the result keeps all five connections.
  for (const char* p : {" slack", "slack ", "", "github", "  "}) *c.add_integrations() = connection(p);
  c.set_browser_use_enabled(true);
  // The second server refers to a variable that the environment map above lacks, so it must end up
  // among the unavailable ones.
  c.set_mcp_servers_json(
      R"([{"name":"ok one","transport":"remote","url":"https://mcp.example/a","headers":{"Authorization":"Bearer ${TOLVO_TEST_MCP_TOKEN}"}},)"
      R"({"name":"needs.secret","transport":"remote","url":"https://mcp.example/b","headers":{"X-Key":"${TOLVO_TEST_UNSET_VAR}"}}])");
  proto::UnavailableMcpServer* u = c.add_unavailable_mcp_servers();
  u->set_name("left out");
  u->set_reason("not installed");
  fake_->set_replies("GetConnections", std::vector<proto::Connections>{c});
  fake_->on_typed<proto::GetActionsRequest, proto::Actions>(
      "GetActions", [](const proto::GetActionsRequest& req, proto::Actions& resp, test_support::FakeState&) {
        if (req.provider() == "github") return grpc::Status(grpc::StatusCode::INTERNAL, "boom");
        *resp.add_actions() = action("send");
        *resp.add_actions() = action("read");
        return grpc::Status::OK;
      });

  auto setup = prepare(std::nullopt);
  ASSERT_TRUE(setup.has_value());
  std::vector<std::string> asked;
  for (const auto& call : fake_->calls_of("GetActions")) {
    proto::GetActionsRequest r;
    ASSERT_TRUE(r.ParseFromString(call.request));
    asked.push_back(r.provider());
  }
  // Sorted first, so that the check does not depend on the order in which providers are asked. The
  // exact match also shows that each provider is asked once, even the failing one.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"github", "slack"}));
  EXPECT_EQ(setup->connections.size(), 5u);
  ASSERT_EQ(setup->actions.size(), 2u);
  EXPECT_EQ(setup->actions.at("slack").size(), 2u);
  // A provider whose fetch failed keeps an empty entry, so it stays listed in the catalog.
  EXPECT_TRUE(setup->actions.at("github").empty());
  EXPECT_TRUE(setup->browser_use_enabled);
  EXPECT_FALSE(setup->computer_use_enabled);
  ASSERT_EQ(setup->mcp_servers.size(), 1u);
  // A usable server keeps its configured name here, while the unavailable ones below appear under
  // sanitized names: the space and the dot become underscores.
  EXPECT_EQ(setup->mcp_servers[0].name, "ok one");
  // The manager's own entry comes first, then the server dropped during this set-up.
  ASSERT_EQ(setup->unavailable_mcp_servers.size(), 2u);
  EXPECT_EQ(setup->unavailable_mcp_servers[0].name, "left_out");
  EXPECT_EQ(setup->unavailable_mcp_servers[0].reason, "not installed");
  EXPECT_EQ(setup->unavailable_mcp_servers[1].name, "needs_secret");
  EXPECT_EQ(setup->unavailable_mcp_servers[1].reason, "missing secret");
  EXPECT_EQ(lines_.grep("get_actions failed; provider listed without actions").size(), 1u);
  EXPECT_EQ(lines_.grep("github=0,slack=2").size(), 1u);
  // The resolved header value must not reach a log line.
  EXPECT_TRUE(lines_.grep("tok-value").empty());
}

// The first server in the text is well formed, but the error after it makes the whole list
// unreadable, so no server is kept. The warning must not repeat the text, because headers can hold
// secrets.
TEST_F(PrepareRunTool, AConfigurationThatDoesNotParseIsIgnoredWithoutQuotingIt) {
  proto::Connections c;
  c.set_mcp_servers_json(R"([{"name":"x","transport":"remote","url":"https://h","headers":{"Authorization":"Bearer SECRET-123"}}, oops])");
  fake_->set_replies("GetConnections", std::vector<proto::Connections>{c});
  auto setup = prepare(std::string("chat"));
  ASSERT_TRUE(setup.has_value());
  EXPECT_TRUE(setup->mcp_servers.empty());
  EXPECT_EQ(lines_.grep("project MCP configuration did not parse; ignoring").size(), 1u);
  // An answer without connections still gives a set-up; only the failed call at the end of this
  // test gives none.
  EXPECT_EQ(lines_.grep("get_connections returned 0 connections; run_tool will have no integrations").size(), 1u);
  EXPECT_TRUE(lines_.grep("SECRET-123").empty());

  // An empty configuration is an empty list: no warning.
  c.clear_mcp_servers_json();
  fake_->set_replies("GetConnections", std::vector<proto::Connections>{c});
  ASSERT_TRUE(prepare(std::nullopt).has_value());
  // The one line counted is the warning of the first call, as captured lines are not cleared in
  // between.
  EXPECT_EQ(lines_.grep("project MCP configuration did not parse; ignoring").size(), 1u);

  fake_->fail_next("GetConnections", 1, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_FALSE(prepare(std::nullopt).has_value());
  EXPECT_EQ(lines_.grep("get_connections failed; agent will run without run_tool").size(), 1u);
}

// A provider without actions is still shown, as b=0, and an empty catalog gives an empty text.
TEST(ProviderActionCounts, SortsTheWholeTexts) {
  ActionCatalog catalog;
  catalog["a"] = {action("x"), action("y")};
  catalog["a-b"] = {action("z")};
  catalog["b"] = {};
  // "a-b=1" sorts before "a=2": '-' is below '='.
  EXPECT_EQ(provider_action_counts(catalog), "a-b=1,a=2,b=0");
  EXPECT_EQ(provider_action_counts({}), "");
}

// A turn whose history ends with a paused call of `tool`.
SessionTurn paused_turn(SessionTurn t, const std::string& call_id, const std::string& tool) {
  // The result row carries no tool name; it is found in the call row with the same id. Both
  // arguments go into the JSON unescaped, so they must not contain quotes or backslashes.
  t.session.messages.push_back(session::counted_message("m1", session::MessageRole::User, "do it", "", "u1", ""));
  t.session.messages.push_back(session::counted_message(
      "m2", session::MessageRole::ToolCall,
      R"({"tool_call_id":")" + call_id + R"(","tool_name":")" + tool + R"(","arguments":"{}"})", "", "", ""));
  t.session.messages.push_back(session::counted_message(
      "m3", session::MessageRole::ToolResult,
      R"({"tool_call_id":")" + call_id + R"(","status":"paused","output":"awaiting approval"})", "", "", ""));
  return t;
}

class DetectResume : public RunFixture {};

// Each case pairs the manager's answer about a paused call with the wanted decision. A completed,
// rejected or denied call gives a prompt, puts its outcome into the paused row and drops the
// checkpoint. An unfinished, unknown or failed answer skips the turn and keeps the checkpoint. A
// completed call with a blank summary is the mixed case: it skips, yet the checkpoint goes.
TEST_F(DetectResume, Decisions) {
  struct Case {
    const char* what;
    std::string tool;
    std::optional<std::string> status;  // none: the call fails
    bool found = true;
    std::string summary;
    bool want_skip;
    std::optional<std::string> want_prompt;
    std::optional<std::string> want_row;  // the paused row's output afterwards
    bool want_checkpoint_kept;
  };
  const Case cases[] = {
      {"ask answered", "ask", "completed", true, "Blue \"navy\"", false,
       "The user answered the previous `ask` tool call with: \"Blue \\\"navy\\\"\". Treat these answers as final. Do "
       "not ask again or request confirmation. Proceed with the task immediately.",
       "Blue \"navy\"", false},
      {"tool completed", "run_tool", "completed", true, "ok\n", false,
       "The previous `run_tool` tool call completed with: \"ok\\n\". Continue using this result.", "ok\n", false},
      {"rejected", "run_tool", "rejected", true, "", false,
       "The user rejected this tool call. Continue accordingly.", "The user rejected this tool call.", false},
      {"denied", "run_tool", "denied", true, "", false, "The user denied this tool call. Continue accordingly.",
       "The user denied this tool call.", false},
      {"empty summary", "ask", "completed", true, "  ", true, std::nullopt, std::nullopt, false},
      {"still paused", "ask", "paused", true, "", true, std::nullopt, std::nullopt, true},
      {"executing", "ask", "executing", true, "", true, std::nullopt, std::nullopt, true},
      {"pending is unexpected", "ask", "pending", true, "", true, std::nullopt, std::nullopt, true},
      {"capitalised status is unexpected", "ask", "Completed", true, "x", true, std::nullopt, std::nullopt, true},
      {"row not found", "ask", "completed", false, "x", true, std::nullopt, std::nullopt, true},
      {"call failed", "ask", std::nullopt, true, "", true, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // The position in the table makes a distinct call id per case, so a reply stored for an
    // earlier case cannot answer a later one. The subtraction works because c is a reference into
    // the array, not a copy.
    const std::string id = std::string("call-") + std::to_string(&c - cases);
    fake_->with_state([&](test_support::FakeState& st) {
      proto::GetToolCallResultResponse r;
      r.set_found(c.found);
      if (c.status) r.set_status(*c.status);
      r.set_result_summary(c.summary);
      st.tool_calls[id] = r;
      return 0;
    });
    // The reply stored above has no status in this case, but the scripted failure is what the
    // request meets.
    if (!c.status) fake_->fail_next("GetToolCallResult", 1, grpc::StatusCode::INVALID_ARGUMENT);
    agent::checkpoint::PauseCheckpoint cp;
    cp.session_id = "s1";
    cp.tool_call_id = id;
    cp.kind = c.tool;
    ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(root(), cp).has_value());

    SessionTurn t = paused_turn(turn(), id, c.tool);
    Resume r = run(detect_resume(*runner_, t, root()));
    EXPECT_TRUE(r.is_resume) << c.what;
    EXPECT_EQ(r.skip, c.want_skip) << c.what;
    EXPECT_EQ(r.continuation_prompt, c.want_prompt) << c.what;
    // The tool name is reported even when the turn is skipped.
    EXPECT_EQ(r.paused_tool_name, std::optional<std::string>(c.tool)) << c.what;
    if (c.want_row) {
      // The row's content is JSON text, so the output is searched for in its quoted and escaped
      // form: a line break in it appears as a backslash and an n.
      EXPECT_NE(t.session.messages.back().content.find(nlohmann::json(*c.want_row).dump()), std::string::npos)
          << c.what << ": " << t.session.messages.back().content;
    }
    auto left = agent::checkpoint::load_checkpoint_at(root(), "s1");
    // Two levels: the outer one says that loading worked, the inner one whether a checkpoint is
    // there. A missing checkpoint is not an error.
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->has_value(), c.want_checkpoint_kept) << c.what;
  }
}

TEST_F(DetectResume, SourcesOfThePausedCall) {
  // Neither a paused row nor a checkpoint: a fresh turn, no call.
  SessionTurn fresh = turn();
  Resume r = run(detect_resume(*runner_, fresh, root()));
  EXPECT_FALSE(r.is_resume);
  EXPECT_FALSE(r.skip);
  EXPECT_TRUE(fake_->calls_of("GetToolCallResult").empty());

  // A checkpoint with an empty call id is ignored.
  agent::checkpoint::PauseCheckpoint cp;
  cp.session_id = "s1";
  cp.kind = "ask";
  ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(root(), cp).has_value());
  // With no usable id there is nothing to ask the manager about, so the turn counts as fresh.
  r = run(detect_resume(*runner_, fresh, root()));
  EXPECT_FALSE(r.is_resume);

  // The history's paused call wins over the checkpoint's.
  cp.tool_call_id = "from-checkpoint";
  ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(root(), cp).has_value());
  SessionTurn paused = paused_turn(turn(), "from-history", "ask");
  r = run(detect_resume(*runner_, paused, root()));
  // This is the first request of the test, as the two fresh turns above made none.
  ASSERT_EQ(fake_->calls_of("GetToolCallResult").size(), 1u);
  proto::GetToolCallResultRequest req;
  ASSERT_TRUE(req.ParseFromString(fake_->calls_of("GetToolCallResult")[0].request));
  EXPECT_EQ(req.tool_call_id(), "from-history");
  EXPECT_TRUE(req.aux_2().empty());

  // Without a paused row the checkpoint supplies the id.
  r = run(detect_resume(*runner_, fresh, root()));
  EXPECT_TRUE(r.is_resume);
  // Requests pile up, so the latest one is at the back.
  ASSERT_TRUE(req.ParseFromString(fake_->calls_of("GetToolCallResult").back().request));
  EXPECT_EQ(req.tool_call_id(), "from-checkpoint");
}

// Quotes, backslashes and control characters are escaped, while apostrophes and printable
// characters beyond ASCII stay as they are.
TEST(DebugQuoted, Escapes) {
  EXPECT_EQ(debug_quoted("a\"b\\c"), R"("a\"b\\c")");
  // The explicit length is needed because the text starts with a zero byte, at which a plain
  // literal would end and give an empty string.
  EXPECT_EQ(debug_quoted(std::string("\0\n\r\t", 4)), R"("\0\n\r\t")");
  // Control characters without a short escape are written by code point in hex, without leading
  // zeros. The two bytes c2 85 are one character, U+0085, and so give one escape.
  EXPECT_EQ(debug_quoted("\x01\x7f" "\xc2\x85"), R"("\u{1}\u{7f}\u{85}")");
  EXPECT_EQ(debug_quoted("it's é 日本"), "\"it's é 日本\"");
  // Without a tool name the prompt falls back to run_tool.
  EXPECT_EQ(completed_prompt(std::nullopt, "x"), "The previous `run_tool` tool call completed with: \"x\". Continue "
                                                 "using this result.");
}

class PersonTokens : public RunFixture {};

// The ids come from the senders in the history and from the turn's own user. Here u2, empty, u1,
// u2, u9 and u3 shrink to u1, u2, u3: the empty one and the repeat go, and u9 already has a
// placeholder.
TEST_F(PersonTokens, OnlyMissingIdsSortedOnce) {
  fake_->on_typed<proto::PiiTextsRequest, proto::RevealPiiResponse>(
      "PersonTokens", [](const proto::PiiTextsRequest& req, proto::RevealPiiResponse& resp, test_support::FakeState&) {
        for (const std::string& id : req.texts()) (*resp.mutable_values())[id] = "<<person::" + id + ">>";
        return grpc::Status::OK;
      });
  SessionTurn t = turn();
  t.user_id = "u3";
  for (const char* who : {"u2", "", "u1", "u2", "u9"}) {
    t.session.messages.push_back(session::counted_message("m", session::MessageRole::User, "x", "", who, ""));
  }
  // The value differs from what the fake would return for u9, so an overwrite would show.
  t.session.person_placeholders["u9"] = "<<person::known>>";
  run(load_person_tokens(*runner_, t));
  ASSERT_EQ(fake_->calls_of("PersonTokens").size(), 1u);
  proto::PiiTextsRequest req;
  ASSERT_TRUE(req.ParseFromString(fake_->calls_of("PersonTokens")[0].request));
  EXPECT_EQ(std::vector<std::string>(req.texts().begin(), req.texts().end()),
            (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_EQ(t.session.person_placeholders.at("u2"), "<<person::u2>>");
  EXPECT_EQ(t.session.person_placeholders.at("u9"), "<<person::known>>");

  // Every sender known: no call.
  run(load_person_tokens(*runner_, t));
  EXPECT_EQ(fake_->calls_of("PersonTokens").size(), 1u);

  // A failure leaves the map and only warns.
  t.user_id = "u4";
  // The new user u4 is the one id still missing, so a request is made and meets the failure.
  fake_->fail_next("PersonTokens", 1, grpc::StatusCode::INVALID_ARGUMENT);
  run(load_person_tokens(*runner_, t));
  EXPECT_FALSE(t.session.person_placeholders.contains("u4"));
  EXPECT_EQ(lines_.grep("person placeholders unavailable; senders keep bare ids").size(), 1u);
}

}  // namespace
}  // namespace tolvo::runner
