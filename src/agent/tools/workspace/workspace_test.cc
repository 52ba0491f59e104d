/*
 * Checks the workspace tool at two levels: the formatters and the name check are called directly,
 * while the actions run through a gated tool against a fake manager. The fixture gives each test a
 * tool for project p1 and session s1, and a test builds others when it needs different settings or
 * an unpaused gate. Tests set the fake's reply first, make the call, then compare the answer text
 * and the requests the fake recorded. The last tests cover the secret card: its bytes, the pause
 * with its checkpoint and event, and a stop while it waits.
 */
#include "src/agent/tools/workspace/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "lib/runtime/task.h"
#include "src/agent/checkpoint.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/pause_test_support.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/error_public/markers.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/protoc_encode.h"

namespace tolvo::agent::tools::workspace {
namespace {

using test_support::FakeState;
using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;

// An empty string stands for a missing value, as format_user decides by empty() which parts to
// print.
proto::WorkspaceUser user(std::string id, std::string name, std::string email, std::string role, std::string tz) {
  proto::WorkspaceUser u;
  u.set_user_id(std::move(id));
  u.set_name(std::move(name));
  u.set_email(std::move(email));
  u.set_role(std::move(role));
  u.set_timezone(std::move(tz));
  return u;
}

// The tests pair "completed" with a message, which becomes "answered: Saved", and "paused" with a
// tool call id, which ends up behind the pause marker.
proto::AskUserResult ask_result(std::string status, std::string tool_call_id = "", std::string message = "") {
  proto::AskUserResult r;
  r.set_status(std::move(status));
  r.set_tool_call_id(std::move(tool_call_id));
  r.set_message(std::move(message));
  return r;
}

TEST(WorkspaceFormat, Users) {
  struct Case {
    proto::WorkspaceUser u;
    std::string line;
  };
  // The rows cover the label's fallbacks: name and email, email alone, neither, and name alone.
  // With neither, the dash is followed by two spaces, one from the prefix and one from the
  // separator before user_id.
  for (const Case& c : std::vector<Case>{
           {user("u1", "Ana", "ana@x.io", "admin", "Europe/Lisbon"),
            "- Ana <ana@x.io> | user_id: u1 | role: admin | timezone: Europe/Lisbon"},
           {user("u2", "", "bo@x.io", "", "UTC"), "- bo@x.io | user_id: u2 | timezone: UTC"},
           {user("u", "", "", "", ""), "-  | user_id: u | timezone: unknown"},
           {user("u3", "Cy", "", "member", ""), "- Cy | user_id: u3 | role: member | timezone: unknown"},
       }) {
    EXPECT_EQ(workspace::format_user(c.u), c.line);
  }

  google::protobuf::RepeatedPtrField<proto::WorkspaceUser> members;
  EXPECT_EQ(workspace::format_members(members), "No members found.");
  *members.Add() = user("u1", "Ana", "", "", "UTC");
  *members.Add() = user("u2", "Bo", "", "", "");
  // The count line comes first, and there is no newline after the last user.
  EXPECT_EQ(workspace::format_members(members),
            "2 member(s). Tag someone with <<user:USER_ID>>.\n- Ana | user_id: u1 | timezone: UTC\n"
            "- Bo | user_id: u2 | timezone: unknown");
}

TEST(WorkspaceFormat, SecretsAndMe) {
  proto::WorkspaceInfo info;
  EXPECT_EQ(workspace::format_secrets(info), "No workspace secrets yet. Ask for one with action=request_secret.");
  proto::WorkspaceSecret* s = info.add_secrets();
  s->set_name("STRIPE_KEY");
  s->set_created_at("2026-01-02");
  // This secret has no creation date, so its line must leave out the whole "(created ...)" part.
  info.add_secrets()->set_name("OTHER");
  EXPECT_EQ(workspace::format_secrets(info),
            "2 secret(s) (names only; values are never shown):\n- STRIPE_KEY (created 2026-01-02)\n- OTHER\n"
            "Use {{ secrets.NAME }} in flow step inputs and secrets.NAME in code steps.");

  info.set_company_name("Acme");
  // `me` has not been set on the message yet, which is what selects the text for a run without a
  // person.
  EXPECT_EQ(workspace::format_me(info),
            "No person started this run (flow or scheduled run).\ncompany: Acme\nproject: none");
  *info.mutable_me() = user("u1", "Ana", "", "", "UTC");
  info.set_project_id("p1");
  info.set_project_name("Launch");
  EXPECT_EQ(workspace::format_me(info),
            "You are talking to:\n- Ana | user_id: u1 | timezone: UTC\ncompany: Acme\nproject: Launch (p1)");
}

TEST(WorkspaceFormat, SecretNames) {
  // Exactly the longest accepted name; one more letter in the table below makes 256 bytes and is
  // refused.
  const std::string n255(255, 'A');
  struct Case {
    std::string in;
    std::optional<std::string> accepted;
  };
  // Covers trimming, the length limit, a forbidden ASCII character, a non-ASCII letter and the two
  // kinds of empty name: blanks that trim to nothing, and no text at all.
  for (const Case& c : std::vector<Case>{
           {"  STRIPE_API_KEY \n", "STRIPE_API_KEY"},
           {n255, n255},
           {n255 + "A", std::nullopt},
           {"MY-KEY", std::nullopt},
           {"CLÉ", std::nullopt},
           {"   ", std::nullopt},
           {"", std::nullopt},
       }) {
    ToolResult<std::string> got = workspace::validate_secret_name(c.in);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.accepted);
    } else {
      ASSERT_FALSE(got) << c.in;
      // Too long, empty and badly spelled names share this one message.
      EXPECT_EQ(got.error().text(), "name must be letters, digits and underscores only, e.g. STRIPE_API_KEY");
    }
  }
}

class WorkspaceToolTest : public testing::PauseToolTest {
 protected:
  WorkspaceToolTest() : PauseToolTest("workspace_tool") {}
  void SetUp() override {
    PauseToolTest::SetUp();
    // A failed ASSERT in the base SetUp ends just that function, so without this check the tool
    // would be built from a fixture that is not ready.
    if (HasFatalFailure()) return;
    tool_ = make("p1", true, "s1");
  }
  // Every call returns a tool with a new gate, so a pause on one tool does not block the next. The
  // client and root folder stay shared, which lets a second tool see the first one's checkpoint.
  std::shared_ptr<Gated<WorkspaceTool>> make(std::string project, bool interactive, std::string session) {
    return std::make_shared<Gated<WorkspaceTool>>(
        WorkspaceTool(client_, std::move(project), {std::move(session), "am-1", "um-1"}, interactive, root_.path()),
        ToolGate());
  }
  Answer call(const std::string& args) { return runner_.call(*tool_, args); }
  // Needs at least one recorded call, since back() on an empty list is undefined; the caller
  // asserts the count first. The parse uses EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  proto::GetWorkspaceInfoRequest last_info_request() {
    proto::GetWorkspaceInfoRequest r;
    EXPECT_TRUE(r.ParseFromString(fake_->calls_of("GetWorkspaceInfo").back().request));
    return r;
  }

  std::shared_ptr<Gated<WorkspaceTool>> tool_;
};

TEST_F(WorkspaceToolTest, ActionsAreNormalisedAndUnknownOnesQuoted) {
  proto::WorkspaceInfo info;
  info.set_company_name("Acme");
  *info.add_members() = user("u1", "Ana", "", "", "UTC");
  // This one reply serves all the successful rows, for me, members and people alike; what differs
  // is the formatter and the scope sent.
  fake_->set_replies("GetWorkspaceInfo", std::vector{info});
  const std::string invalid = "invalid action {}: use me, members, people, secrets, request_secret, flows, flow, or "
                              "schedules";
  auto invalid_for = [&](std::string quoted) { return err(fmt::format(fmt::runtime(invalid), quoted)); };
  struct Case {
    std::string args;
    Answer out;
    std::string scope;  // the view sent; empty: no call
  };
  // " ME " and "Members\t" show trimming and lower-casing, while "ÉTAT" becoming "État" shows that
  // just ASCII letters are lowered. The array form may stop after action, but five elements are
  // too many. Rows with an empty scope must fail before the manager is contacted.
  for (const Case& c : std::vector<Case>{
           {R"({"action":" ME "})", ok("No person started this run (flow or scheduled run).\ncompany: Acme\nproject: none"),
            "me"},
           {R"({"action":"Members\t"})", ok("1 member(s). Tag someone with <<user:USER_ID>>.\n- Ana | user_id: u1 | "
                                            "timezone: UTC"),
            "members"},
           {R"({"action":"people"})", ok("1 member(s). Tag someone with <<user:USER_ID>>.\n- Ana | user_id: u1 | "
                                         "timezone: UTC"),
            "people"},
           {R"([" people"])", ok("1 member(s). Tag someone with <<user:USER_ID>>.\n- Ana | user_id: u1 | "
                                   "timezone: UTC"),
            "people"},
           {R"({"action":"member"})", invalid_for(R"("member")"), ""},
           {R"({"action":""})", invalid_for(R"("")"), ""},
           {R"({"action":"a\tb\u0000"})", invalid_for(R"("a\tb\0")"), ""},
           {R"({"action":"x\u0085\u0001"})", invalid_for(R"("x\u{85}\u{1}")"), ""},
           {R"({"action":"ÉTAT"})", invalid_for("\"État\""), ""},
           {R"({})", err("failed to parse tool arguments: missing field `action`"), ""},
           {R"({"action":"me","action":"me"})", err("failed to parse tool arguments: duplicate field `action`"), ""},
           {R"(["me",null,null,null,null])",
            err("failed to parse tool arguments: invalid length 5, expected struct WorkspaceArgs with 4 elements"), ""},
       }) {
    // The fake keeps its calls across rows, so each row compares with the count taken just before
    // it.
    const size_t before = fake_->calls_of("GetWorkspaceInfo").size();
    EXPECT_EQ(call(c.args), c.out) << c.args;
    const auto calls = fake_->calls_of("GetWorkspaceInfo");
    if (c.scope.empty()) {
      EXPECT_EQ(calls.size(), before) << c.args;
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1) << c.args;
    const proto::GetWorkspaceInfoRequest sent = last_info_request();
    EXPECT_EQ(sent.scope(), c.scope);
    EXPECT_EQ(sent.project_id(), "p1");
    // The tool does not set this field, so it must arrive empty.
    EXPECT_EQ(sent.channel_id(), "");
    // The run's ids travel as call metadata, not as fields of the request.
    EXPECT_EQ(calls.back().metadata.find("x-session-id")->second, "s1");
    EXPECT_EQ(calls.back().metadata.find("x-assistant-message-id")->second, "am-1");
  }
}

TEST_F(WorkspaceToolTest, RelayedTextsCannotCarryTheMarkers) {
  proto::WorkspaceInfo info;
  *info.add_members() = user("u1", "Eve\x01tolvo.paused:x", "", "", "");
  fake_->set_replies("GetWorkspaceInfo", std::vector{info});
  // The single 0x01 byte turns into one U+FFFD and the rest of the name stays readable.
  EXPECT_EQ(call(R"({"action":"members"})"),
            ok("1 member(s). Tag someone with <<user:USER_ID>>.\n- Eve\uFFFDtolvo.paused:x | user_id: u1 | timezone: "
               "unknown"));
  // Now the marker arrives in an error text, the other path through relayed. The \x01 escape ends
  // before the t, because t is no hex digit.
  fake_->fail_next("GetWorkspaceInfo", 1, grpc::StatusCode::PERMISSION_DENIED, "no \x01tolvo.paused:y");
  const Answer failed = call(R"({"action":"secrets"})");
  EXPECT_TRUE(failed.is_error);
  // Checks just the prefix the tool adds; what follows is the client's wording of the failure.
  EXPECT_TRUE(failed.text.starts_with("workspace(action=secrets): ")) << failed;
  EXPECT_EQ(failed.text.find('\x01'), std::string::npos) << failed;
  // A marker that got through would have paused the gate, and this call would then be refused as
  // in PausedSecretCard.
  EXPECT_EQ(call(R"({"action":"me"})").is_error, false) << "the gate was not paused";
}

TEST_F(WorkspaceToolTest, FlowsFlowAndSchedules) {
  proto::FlowList flows;
  EXPECT_TRUE(fake_->calls_of("ListFlows").empty());
  fake_->set_replies("ListFlows", std::vector{flows});
  EXPECT_EQ(call(R"({"action":"flows"})"), ok("No flows found."));
  proto::FlowSummary* a = flows.add_flows();
  a->set_flow_id("f1");
  a->set_display_name("Daily");
  a->set_status("active");
  a->set_published(true);
  // The vector holds a copy of the list, so each change to flows has to be handed to the fake
  // again.
  fake_->set_replies("ListFlows", std::vector{flows});
  EXPECT_EQ(call(R"({"action":"flows"})"), ok("1 flow(s):\nid: f1\nname: Daily\nstatus: active\npublished: true"));
  proto::FlowSummary* b = flows.add_flows();
  b->set_flow_id("f2");
  fake_->set_replies("ListFlows", std::vector{flows});
  // The second flow has just an id. Its empty name and status keep their lines, and published
  // falls back to false.
  EXPECT_EQ(call(R"({"action":"flows"})"),
            ok("2 flow(s):\nid: f1\nname: Daily\nstatus: active\npublished: true\n---\nid: f2\nname: \nstatus: \n"
               "published: false"));

  EXPECT_EQ(call(R"({"action":"flow","flow_id":"   "})"), err("flow_id is required"));
  EXPECT_EQ(call(R"({"action":"flow"})"), err("flow_id is required"));
  // Neither the blank nor the missing flow_id may reach the manager.
  EXPECT_TRUE(fake_->calls_of("GetFlow").empty());
  // The pointer is still good after the second add_flows, because a repeated message field stores
  // pointers to its elements and growing it does not move them.
  proto::FlowSummary one = *a;
  one.set_trigger_input_help("Give a date.");
  one.set_trigger_input_fields_json("[]");
  one.set_graph_json("{}");
  fake_->set_replies("GetFlow", std::vector{one});
  EXPECT_EQ(call(R"({"action":"flow","flow_id":" f1 "})"),
            ok("id: f1\nname: Daily\nstatus: active\npublished: true\nGive a date.\nfields_json: []\ngraph: {}"));
  proto::GetFlowRequest sent;
  ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("GetFlow").back().request));
  // The id was given as " f1 " and must be sent trimmed.
  EXPECT_EQ(sent.flow_id(), "f1");
  // Queues more failures than the one lookup below needs, so it gets an error even if the client
  // tries again.
  fake_->fail_next("GetFlow", 10, grpc::StatusCode::NOT_FOUND, "no flow");
  EXPECT_TRUE(call(R"({"action":"flow","flow_id":"f9"})").text.starts_with("workspace(action=flow): "));

  // An empty project id gives a plain answer rather than an error, and the next check shows that
  // no request was made.
  EXPECT_EQ(runner_.call(*make("", true, "s1"), R"({"action":"schedules"})"),
            ok("This chat has no project, so it has no schedules."));
  EXPECT_TRUE(fake_->calls_of("GetSchedules").empty());
  fake_->set_replies("GetSchedules", std::vector{proto::Schedules()});
  const Answer listed = call(R"({"action":"schedules"})");
  // The wording for an empty list belongs to the schedules formatter, so this test checks just
  // that the call succeeds and asks for the right project.
  EXPECT_FALSE(listed.is_error) << listed;
  proto::GetSchedulesRequest asked;
  ASSERT_TRUE(asked.ParseFromString(fake_->calls_of("GetSchedules").back().request));
  EXPECT_EQ(asked.project_id(), "p1");
}

TEST_F(WorkspaceToolTest, SecretRequestChecksInOrder) {
  std::string reason200;
  // Each é is two bytes, so the string has 200 characters in 400 bytes. A limit counted in bytes
  // would wrongly refuse it.
  for (int i = 0; i < 200; ++i) reason200 += "\xC3\xA9";
  struct Case {
    bool interactive;
    std::string args;
    std::string error;
  };
  // The rows follow the order of the checks. The first has a valid name and reason, so just the
  // missing person can fail it; the third also lacks a reason, yet must report the name. The last
  // has 201 characters, one too many.
  for (const Case& c : std::vector<Case>{
           {false, R"({"action":"request_secret","name":"KEY","reason":"why"})",
            "request_secret needs a person in the chat; this run has none. Tell the user which secret to add in "
            "Settings → Secrets."},
           {true, R"({"action":"request_secret","reason":"why"})",
            "name must be letters, digits and underscores only, e.g. STRIPE_API_KEY"},
           {true, R"({"action":"request_secret","name":"BAD NAME"})",
            "name must be letters, digits and underscores only, e.g. STRIPE_API_KEY"},
           {true, R"({"action":"request_secret","name":"KEY","reason":"  "})", "reason is required"},
           {true, R"({"action":"request_secret","name":"KEY","reason":")" + reason200 + "x\"}",
            "reason must be at most 200 characters"},
       }) {
    EXPECT_EQ(runner_.call(*make("p1", c.interactive, "s1"), c.args), err(c.error)) << c.args;
  }
  // None of the refused requests may have shown a card.
  EXPECT_TRUE(fake_->calls_of("AskUser").empty());
  fake_->set_replies("AskUser", std::vector{ask_result("completed", "", "Saved")});
  // Exactly 200 characters pass, and the blanks around KEY do not count against the name.
  EXPECT_EQ(call(R"({"action":"request_secret","name":" KEY ","reason":")" + reason200 + "\"}"),
            ok("answered: Saved"));
}

TEST_F(WorkspaceToolTest, SecretCardBytesMatchProtoc) {
  fake_->set_replies("AskUser", std::vector{ask_result("completed", "", "Saved")});
  EXPECT_EQ(call(R"({"action":"request_secret","name":"STRIPE_KEY","reason":" For billing. "})"),
            ok("answered: Saved"));
  const auto calls = fake_->calls_of("AskUser");
  ASSERT_EQ(calls.size(), 1u);
  // The expected bytes come from protoc, independently of the tool's own code. allow_custom is
  // absent from this text although the tool sets it to false, because a false value is not written
  // to the wire here.
  Result<std::string> want = test_support::protoc_encode(
      "AskUserRequest",
      "question: 'For billing.' kind: 'single_select' options: 'Saved' options: 'Skip' "
      "questions { question: 'For billing.' kind: 'single_select' options: 'Saved' options: 'Skip' } "
      "secret_name: 'STRIPE_KEY'");
  ASSERT_TRUE(want) << want.error().chain();
  // Comparing whole requests also catches a field that is set by mistake, which checks on single
  // fields would miss.
  EXPECT_EQ(calls[0].request, *want);
  EXPECT_EQ(calls[0].metadata.find("x-session-id")->second, "s1");
  EXPECT_EQ(calls[0].metadata.find("x-assistant-message-id")->second, "am-1");
}

TEST_F(WorkspaceToolTest, PausedSecretCard) {
  // Leaves an older checkpoint for the same session, with message ids am-0 and um-0, so the checks
  // below prove that the new pause replaces it.
  ASSERT_TRUE(checkpoint::write_checkpoint_at(root_.path(), {"s1", "am-0", "um-0", "old", "ask", "", 0, false}));
  fake_->set_replies("AskUser", std::vector{ask_result("paused", "tc-1")});
  // A pause is reported as an error whose text is the marker followed by the manager's tool call
  // id.
  EXPECT_EQ(call(R"({"action":"request_secret","name":"KEY","reason":"For \"billing\"."})"),
            err(std::string(PAUSED_MARKER) + "tc-1"));
  // tool_arguments is JSON text inside a JSON string, so the quotes in the reason are escaped
  // twice: \" in the arguments becomes \\\" in the event.
  EXPECT_THAT(events(), ::testing::ElementsAre(
                            R"({"type":"agent_tool_call","data":{"session_id":"s1","message_id":"am-1",)"
                            R"("tool_call_id":"tc-1","tool_name":"workspace","tool_arguments":)"
                            R"("{\"action\":\"request_secret\",\"name\":\"KEY\",\"reason\":\"For \\\"billing\\\".\"}",)"
                            R"("tool_status":"paused"}})"));
  const auto cp = checkpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->kind, "ask");
  EXPECT_EQ(cp->tool_call_id, "tc-1");
  EXPECT_EQ(cp->assistant_message_id, "am-1");
  EXPECT_EQ(cp->user_message_id, "um-1");
  // The same tool is now paused, so even a plain lookup is refused. The calls below use new tools
  // for this reason.
  EXPECT_EQ(call(R"({"action":"me"})"), err(std::string(kPausedRefusal)));

  // A later answer clears the checkpoint; an unwritable state folder or a
  // session id that is no file name still pauses.
  fake_->set_replies("AskUser", std::vector{ask_result("completed", "", "Saved")});
  EXPECT_EQ(runner_.call(*make("p1", true, "s1"), R"({"action":"request_secret","name":"K","reason":"r"})"),
            ok("answered: Saved"));
  EXPECT_FALSE(checkpoint());
  fake_->set_replies("AskUser", std::vector{ask_result("paused", "tc-2")});
  // With this session id the checkpoint's file name would lead out of its folder. The pause must
  // still be reported, but without a checkpoint.
  EXPECT_EQ(runner_.call(*make("p1", true, "../x"), R"({"action":"request_secret","name":"K","reason":"r"})"),
            err(std::string(PAUSED_MARKER) + "tc-2"));
  // This is where "../x" would have put the file: one level above the agent-state folder.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / ".tolvo" / "x.json"));
  std::filesystem::remove_all(root_.path() / ".tolvo");
  // A plain file now takes the folder's place, so the checkpoint cannot be written. The answer
  // must still be the pause.
  root_.file(".tolvo/agent-state", "not a folder");
  EXPECT_EQ(runner_.call(*make("p1", true, "s1"), R"({"action":"request_secret","name":"K","reason":"r"})"),
            err(std::string(PAUSED_MARKER) + "tc-2"));
}

TEST_F(WorkspaceToolTest, StopDuringTheCardEndsTheWaitAndCancelsTheCall) {
  // Far longer than the test should take, so an answer from the fake cannot be what ends the wait.
  fake_->delay_next("AskUser", 1, std::chrono::seconds(60));
  // The tool is a parameter, not a capture: parameters are kept in the coroutine's frame, while
  // captures belong to the lambda object and could be gone when the coroutine resumes.
  auto run_card = [](std::shared_ptr<Gated<WorkspaceTool>> tool) -> boost::asio::awaitable<Answer> {
    llm::RunContext run;
    llm::ToolContext ctx{run, "call_1"};
    llm::ToolOutput out = co_await tool->call(ctx, R"({"action":"request_secret","name":"K","reason":"r"})");
    co_return Answer{"", out.is_error};
  };
  runtime::TaskHandle<Answer> task = runtime::spawn(runner_.runtime().executor(), run_card(tool_));
  while (fake_->calls_of("AskUser").empty()) std::this_thread::yield();
  // The clock starts once the fake has received the call, so the stop hits a card that is really
  // waiting, and start-up time is not measured.
  const auto stop = std::chrono::steady_clock::now();
  task.abort();
  // An aborted task has no answer, so join must yield a failure.
  EXPECT_FALSE(runner_.runtime().block_on(task.join()));
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(1));
  while (fake_->cancelled_count("AskUser") == 0) std::this_thread::yield();
  // The wait before this line is needed because the fake learns of the cancellation a little after
  // the task ends. No paused reply arrived, so no checkpoint may exist.
  EXPECT_FALSE(checkpoint());
}

}  // namespace
}  // namespace tolvo::agent::tools::workspace
