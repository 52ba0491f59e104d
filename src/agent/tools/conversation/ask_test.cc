/*
 * Checks the ask tool in two layers: the pure validation, text and parsing functions directly,
 * then the whole tool behind a gate against a fake workspace manager. The fixture supplies the
 * client, gate, temporary root and runner, and a test scripts the manager's next reply before
 * calling the tool. Results are then compared with what the fake recorded, the events published
 * and the checkpoint on disk. Gate state carries over between calls within a test, so tests that
 * need an unpaused gate after a pause install a new one and build a new tool.
 */
#include "src/agent/tools/conversation/ask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/runtime/task.h"
#include "src/agent/checkpoint.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/pause_test_support.h"
#include "src/agent/tools/conversation/todo_tool.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/error_public/markers.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/protoc_encode.h"

namespace tolvo::agent::tools::conversation {
namespace {

using test_support::FakeState;
using test_support::FakeWorkspaceManager;
using testing::Answer;
using testing::err;
using testing::ok;

// Leaves allow_custom false; cases that need it true build the struct themselves.
AskQuestionArgs q(std::string question, std::string kind, std::vector<std::string> options = {}) {
  return {std::move(question), std::move(kind), std::move(options), false};
}

// Each row expects the complete message, which pins the order of the rules as well as their
// wording.
TEST(AskValidation, RulesInOrder) {
  const AskQuestionArgs good = q("Which?", "single_select", {"A", "B"});
  struct Case {
    std::vector<AskQuestionArgs> questions;
    uint64_t limit;
    std::string error;  // empty: valid
  };
  // Some rows break two rules at once to show which one wins: q("   ", "nope") is blank and has an
  // unknown kind, and the missing question is reported. The rows with five questions and limit 5,
  // and two questions and limit 1, sit on either side of the boundary.
  for (const Case& c : std::vector<Case>{
           {{}, 5, "questions must contain at least one question"},
           {std::vector<AskQuestionArgs>(6, good), 5, "questions must contain at most 5 questions; ask the rest later"},
           {std::vector<AskQuestionArgs>(5, good), 5, ""},
           {std::vector<AskQuestionArgs>(2, good), 1, "questions must contain at most 1 questions; ask the rest later"},
           {{good, good, q("   ", "nope")}, 5, "questions[2].question is required"},
           {{q("x", " single_select ", {"a", "b"})}, 5, ""},
           {{q("x", "Single_Select", {"a"})}, 5,
            "questions[0].kind must be one of single_select, multi_select, text; got Single_Select"},
           {{q("x", "  ")}, 5, "questions[0].kind must be one of single_select, multi_select, text; got "},
           {{good, q("x", "text", {"a"})}, 5, "questions[1].options must be empty when kind = text"},
           {{q("x", "multi_select")}, 5, "questions[0].options must be a non-empty list when kind = multi_select"},
           {{q("x", " text ")}, 5, ""},
       }) {
    ToolResult<std::vector<ValidatedQuestion>> v = ask::validate_ask_args(c.questions, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(v->size(), c.questions.size());
    } else {
      ASSERT_FALSE(v) << c.error;
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
  // Question and kind are trimmed; options go on as they were.
  auto v = ask::validate_ask_args({{" Pick? ", " multi_select ", {" a ", ""}, true}}, 5);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].kind, "multi_select");
  // Comparing the raw string fixes the key order and the compact form. The options " a " and ""
  // come through untouched while the question and kind lose their spaces.
  EXPECT_EQ(ask::tool_arguments(*v),
            R"({"questions":[{"question":"Pick?","kind":"multi_select","options":[" a ",""],"allow_custom":true}]})");
}

// Blank here includes whitespace, so " " gets the stock wording just as "" does.
TEST(AskTexts, DenialAndPause) {
  EXPECT_EQ(ask::format_ask_denied("", " "), "Ask denied (denied): user declined this ask");
  EXPECT_EQ(ask::format_ask_denied(" policy\n", "  not now "), "Ask denied (policy): not now");
  // The hex escape ends at the "t", which is not a hex digit, so the marker starts with the single
  // byte 0x01.
  EXPECT_EQ(ask::map_ask_wait_cancel("tc-9").text(), "\x01tolvo.paused:tc-9");
}

// Covers shape and type errors only; a question with no options or an unknown kind is not a
// parsing matter.
TEST(AskArguments, Parsing) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // Unknown keys are accepted in objects, whereas an array must not be longer than the record has
  // fields: five elements for a question or two for the outer record fail. Null counts as absent
  // for the optional fields.
  for (const Case& c : std::vector<Case>{
           {R"({"questions":[{"question":"a","kind":"text","extra":1}],"other":true})", ""},
           {R"([[["a","single_select",["x"],true]]])", ""},
           {R"({"questions":[{"question":"a","kind":"text","options":null,"allow_custom":null}]})", ""},
           {"null", "missing field `questions`"},
           {R"({"questions":[{"question":"a"}]})", "missing field `kind`"},
           {R"({"questions":[{"question":"a","question":"b","kind":"text"}]})", "duplicate field `question`"},
           {R"({"questions":[{"question":"a","kind":"text","allow_custom":"yes"}]})",
            "invalid type: string, expected a boolean for field `allow_custom`"},
           {R"([[["a","text",[],false,null]]])", "invalid length 5, expected struct AskQuestionArgs with 4 elements"},
           {R"([[],null])", "invalid length 2, expected struct AskArgs with 1 element"},
       }) {
    Result<AskArgs> args = AskTool::parse_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(args) << c.text << ": " << args.error().message();
    } else {
      ASSERT_FALSE(args) << c.text;
      EXPECT_EQ(args.error().message(), c.error);
    }
  }
  // The outermost brackets stand for the arguments record, the next for its questions list and the
  // innermost for one question. Checking the values shows that each position reached the right
  // field, which a successful parse alone would not prove.
  Result<AskArgs> by_position = AskTool::parse_text(R"([[["a","single_select",["x"],true]]])");
  ASSERT_TRUE(by_position);
  EXPECT_TRUE(by_position->questions[0].allow_custom);
  EXPECT_THAT(by_position->questions[0].options, ::testing::ElementsAre("x"));
}

class AskToolTest : public testing::PauseToolTest {
 protected:
  AskToolTest() : PauseToolTest("ask") {}
  void SetUp() override {
    PauseToolTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before its members are used.
    if (HasFatalFailure()) return;
    ask_ = make("s1", 5);
  }
  // Binds the tool to gate_ as it is at this moment. After a test replaces gate_, it has to call
  // make again to get a tool tied to the new one.
  std::shared_ptr<Gated<AskTool>> make(std::string session, uint64_t limit) {
    return std::make_shared<Gated<AskTool>>(AskTool(client_, std::move(session), "am-1", "um-1", limit, root_.path()),
                                            gate_);
  }
  Answer ask(const std::string& args) { return runner_.call(*ask_, args); }

  static constexpr const char* kOne = R"({"questions":[{"question":"Which?","kind":"single_select","options":["A","B"]}]})";

  std::shared_ptr<Gated<AskTool>> ask_;
};

TEST_F(AskToolTest, DefinitionFollowsTheLimit) {
  const AskTool five(client_, "s", "a", "u", 5, root_.path());
  const AskTool one(client_, "s", "a", "u", 1, root_.path());
  // size() counts bytes, so the dashes and the arrow in the text take three each in UTF-8. An edit
  // that changes the description's length must update this number.
  EXPECT_EQ(five.description().size(), 2137u);
  EXPECT_EQ(one.description(), five.description());
  // The complete schema is compared as text, so key order, wording and the limit inside the
  // description are all held fixed.
  EXPECT_EQ(json::dump(five.parameters()),
            R"({"type":"object","properties":{"questions":{"type":"array","minItems":1,"maxItems":5,)"
            R"("description":"One or more questions to ask in a single pause (max 5). Prefer select kinds; batch )"
            R"(related clarifications here.","items":{"type":"object","properties":{"question":{"type":"string",)"
            R"("description":"The question to ask the user. Keep it short and specific."},"kind":{"type":"string",)"
            R"("enum":["single_select","multi_select","text"],"description":"How the user should answer. Prefer )"
            R"(single_select or multi_select when options are known."},"options":{"type":"array","items":)"
            R"({"type":"string"},"description":"Candidate answers. Required for single_select / multi_select; must )"
            R"(be empty for text."},"allow_custom":{"type":"boolean","default":false,"description":"If true, the )"
            R"(user may type a custom answer in addition to / instead of the listed options."}},"required":)"
            R"(["question","kind"]}}},"required":["questions"]})");
  const auto q1 = one.parameters()["properties"]["questions"];
  EXPECT_EQ(q1["maxItems"], 1);
  EXPECT_EQ(q1["description"], "Exactly one question. Prefer select kinds with likely answers as options.");
  // Behind the gate the schema is kept per limit: each run's tool still
  // follows its own.
  for (uint64_t limit : {5, 1, 5}) {
    // The sequence goes back to 5 after 1. A schema shared regardless of limit would fail at the
    // second step, and one that merely kept the latest value would fail at the third.
    EXPECT_EQ(make("s", limit)->definition().parameters.json()["properties"]["questions"]["maxItems"], limit);
  }
}

// Compares with an independent encoding, so a wrong field or a missing question shows up even if
// the fake would have accepted the request.
TEST_F(AskToolTest, RequestBytesMatchProtoc) {
  reply("completed", "", "", "ok");
  ASSERT_EQ(ask(R"({"questions":[{"question":" Name? ","kind":"text","allow_custom":true},)"
                R"({"question":"Size","kind":"single_select","options":["S","M"]},)"
                R"({"question":"Tags","kind":"multi_select","options":["a"],"allow_custom":false}]})"),
            ok("answered: ok"));
  const auto call = fake_->calls_of("AskUser").back();
  // The first question appears both at the top level and in the list, already trimmed. False
  // allow_custom values are left out of the expected text, since setting that default adds no
  // bytes to the message.
  Result<std::string> expected = test_support::protoc_encode(
      "AskUserRequest",
      R"(question: "Name?" kind: "text" allow_custom: true )"
      R"(questions { question: "Name?" kind: "text" allow_custom: true } )"
      R"(questions { question: "Size" kind: "single_select" options: "S" options: "M" } )"
      R"(questions { question: "Tags" kind: "multi_select" options: "a" })");
  ASSERT_TRUE(expected) << expected.error().message();
  // The identifiers are checked in the call's metadata because the expected request does not
  // contain them.
  EXPECT_EQ(call.request, *expected);
  EXPECT_EQ(call.metadata.find("x-session-id")->second, "s1");
  EXPECT_EQ(call.metadata.find("x-assistant-message-id")->second, "am-1");
}

// Runs each status against a session that already has a checkpoint, so the last column tells
// whether the reply ended the earlier pause or left it alone.
TEST_F(AskToolTest, Answers) {
  struct Case {
    std::vector<std::string> reply;  // status, id, code, message
    Answer out;
    bool checkpoint_kept;
  };
  // The completed message is passed on with its spaces, while both parts of a denial are trimmed.
  // "paused " with a trailing space is not the paused status even though it comes with an id.
  for (const Case& c : std::vector<Case>{
           {{"completed", "", "", " A "}, ok("answered:  A "), false},
           {{"completed", "", "", ""}, ok("answered: "), false},
           {{"denied", "", " ", ""}, ok("Ask denied (denied): user declined this ask"), false},
           {{"denied", "", " policy ", " later "}, ok("Ask denied (policy): later"), false},
           {{"Completed", "", "", ""}, err("ask_user: unexpected status Completed"), true},
           {{"paused", "", "", ""}, err("ask_user: unexpected status paused"), true},
           // The model-facing text is trimmed.
           {{"paused ", "tc-1", "", ""}, err("ask_user: unexpected status paused"), true},
       }) {
    // An earlier pause of the session is cleared by an answer too.
    ASSERT_TRUE(checkpoint::write_checkpoint_at(root_.path(), {"s1", "am-0", "um-0", "tc-0", "run_tool", "", 0, false}));
    // The checkpoint is written anew for each row because the completed and denied rows delete it.
    reply(c.reply[0], c.reply[1], c.reply[2], c.reply[3]);
    EXPECT_EQ(ask(kOne), c.out) << c.reply[0];
    EXPECT_EQ(checkpoint().has_value(), c.checkpoint_kept) << c.reply[0];
  }
  // None of the replies above is a valid pause, so no paused call may have been announced.
  EXPECT_TRUE(events().empty());

  fake_->fail_next("AskUser", 1, grpc::StatusCode::UNAVAILABLE, "down");
  // Counting from here separates the failed request from those of the table. One more request is
  // expected for it, and none for the two malformed calls that follow.
  const size_t before = asked();
  const Answer failed = ask(kOne);
  // Only the prefix is checked, leaving the wording of the transport error open.
  EXPECT_TRUE(failed.is_error && failed.text.starts_with("ask_user: ")) << failed;
  EXPECT_EQ(asked(), before + 1) << "a card is never sent twice";
  EXPECT_EQ(ask(R"({"questions":[]})"), err("questions must contain at least one question"));
  EXPECT_EQ(ask(R"({"questions":"x"})"),
            err("failed to parse tool arguments: invalid type: string, expected a sequence for field `questions`"));
  EXPECT_EQ(asked(), before + 1) << "nothing is sent for bad arguments";
}

// Follows one pause through its effects: the marked error, the event, the checkpoint, the refusal
// of further calls and the cleanup by a later answer.
TEST_F(AskToolTest, PausedCallAnnouncesWritesAndStopsTheReply) {
  reply("paused", "tc-1");
  EXPECT_EQ(ask(R"({"questions":[{"question":" Which? ","kind":" single_select ","options":["A","B"]}]})"),
            err("\x01tolvo.paused:tc-1"));
  // tool_arguments is a JSON text held inside a JSON string, hence the second level of escaping.
  // It shows the trimmed question and kind, and an allow_custom that the call never gave.
  EXPECT_THAT(events(), ::testing::ElementsAre(
                            R"({"type":"agent_tool_call","data":{"session_id":"s1","message_id":"am-1",)"
                            R"("tool_call_id":"tc-1","tool_name":"ask","tool_arguments":)"
                            R"("{\"questions\":[{\"question\":\"Which?\",\"kind\":\"single_select\",)"
                            R"(\"options\":[\"A\",\"B\"],\"allow_custom\":false}]}","tool_status":"paused"}})"));
  const auto cp = checkpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->kind, "ask");
  EXPECT_EQ(cp->tool_call_id, "tc-1");
  EXPECT_EQ(cp->assistant_message_id, "am-1");
  EXPECT_EQ(cp->user_message_id, "um-1");
  EXPECT_EQ(cp->partial_text, "");
  EXPECT_FALSE(cp->persisted);

  // The rest of the reply is refused, whatever the tool, and nothing more is asked.
  const size_t before = asked();
  // A different tool built on the same gate shows that the refusal comes from the gate and not
  // from the ask tool.
  Gated<TodoTool> todo(TodoTool(), gate_);
  EXPECT_EQ(ask(kOne), err(std::string(kPausedRefusal)));
  EXPECT_EQ(runner_.call(todo, R"({"todos":[{"content":"a","status":"pending"}]})"), err(std::string(kPausedRefusal)));
  EXPECT_EQ(asked(), before);

  // A later run's answered card removes the checkpoint.
  gate_ = ToolGate();
  // The tool is rebuilt after the gate is replaced, standing in for a new run on the same session.
  // The checkpoint is still on disk from the pause, so its absence afterwards is the work of the
  // completed reply.
  ask_ = make("s1", 5);
  reply("completed", "", "", "A");
  EXPECT_EQ(ask(kOne), ok("answered: A"));
  EXPECT_FALSE(checkpoint());
}

// The write is made to fail in two ways: by putting a plain file where the state folder belongs,
// and by a session id that would climb out of that folder.
TEST_F(AskToolTest, PauseSurvivesACheckpointThatCannotBeWritten) {
  struct Case {
    const char* session;
    bool unwritable_folder;
  };
  for (const Case& c : {Case{"s1", true}, Case{"../x", false}}) {
    testing::TempRoot root("ask_unwritable");
    if (c.unwritable_folder) root.file(".tolvo/agent-state", "not a folder");
    // Each case pauses its gate, so without a fresh one the second call would be refused before
    // reaching the manager.
    gate_ = ToolGate();
    Gated<AskTool> tool(AskTool(client_, c.session, "am-1", "um-1", 5, root.path()), gate_);
    reply("paused", "tc-2");
    EXPECT_EQ(runner_.call(tool, kOne), err("\x01tolvo.paused:tc-2")) << c.session;
    EXPECT_TRUE(gate_.paused());
    // From .tolvo/agent-state, the session "../x" would resolve to .tolvo/x.json, so this file
    // must not appear.
    EXPECT_FALSE(std::filesystem::exists(root.path() / ".tolvo" / "x.json"));
  }
}

TEST_F(AskToolTest, StopDuringTheCardEndsTheWaitAndCancelsTheCall) {
  // The delay is far longer than the one second allowed below, so a quick finish can only come
  // from the abort and not from a reply.
  fake_->delay_next("AskUser", 1, std::chrono::seconds(60));
  runtime::TaskHandle<bool> task =
      runtime::spawn(runner_.runtime().executor(), [](auto tool) -> boost::asio::awaitable<bool> {
        llm::RunContext run;
        llm::ToolContext ctx{run, "call_1"};
        llm::ToolOutput out = co_await tool->call(ctx, kOne);
        co_return out.is_error;
      }(ask_));
  while (asked() == 0) std::this_thread::yield();
  // The clock starts only once the fake has seen the request, so the abort hits a call that is
  // really waiting.
  const auto stop = std::chrono::steady_clock::now();
  task.abort();
  EXPECT_FALSE(runner_.runtime().block_on(task.join()));
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(1));
  while (fake_->cancelled_count("AskUser") == 0) std::this_thread::yield();
  // An aborted wait is not a pause: the code after the await does not run, so no checkpoint is
  // written and no event is sent.
  EXPECT_FALSE(checkpoint());
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace tolvo::agent::tools::conversation
