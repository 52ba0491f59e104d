/*
 * Checks how the proposal tools turn a model's raw arguments into a card the user can accept or
 * decline, and what the model reads back. The first tests call the pure checks and the argument
 * parser directly, mostly through tables of input and expected text. The fixture tests then run
 * gated tools against a fake workspace manager: a test queues the manager's answer with reply(),
 * calls the tool, and compares the returned text, the recorded request, the checkpoint and the
 * events. The gate belongs to the fixture, so a pause caused by one tool is seen by the next tool
 * in the same test.
 */
#include "src/agent/tools/workspace/proposals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/agent/checkpoint.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/pause_test_support.h"
#include "src/agent/tools/tool_test_support.h"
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

// The count is in copies of s, not bytes. With the two-byte UTF-8 letter used below, 300 copies
// make 600 bytes but 300 characters, which shows that the limits count characters.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The name is checked before the other fields: the row with a blank name and empty description and
// instructions reports the name alone.
TEST(SkillProposal, Checks) {
  const std::string name_error = "use up to 64 lowercase letters, digits and hyphens";
  struct Case {
    SaveSkillArgs args;
    std::string error;  // empty: valid
  };
  // The rows come in pairs around each limit: 64 and 65 for the name, 300 and 301 for the
  // description, 20000 and 20001 for the instructions. Outer white space does not count, so 20000
  // letters with a blank before and a newline after still pass. The name with a NUL inside is
  // built with an explicit length of 5, since a plain literal would end at the NUL; its error text
  // shows the control characters as escapes.
  for (const Case& c : std::vector<Case>{
           {{"weekly-sales-report", "d", "i"}, ""},
           {{" \tweekly-sales-report\n", "d", "i"}, ""},
           {{"Weekly", "d", "i"}, "invalid name \"Weekly\": " + name_error},
           {{"a_b", "d", "i"}, "invalid name \"a_b\": " + name_error},
           {{"a b", "d", "i"}, "invalid name \"a b\": " + name_error},
           {{"-a", "d", "i"}, "invalid name \"-a\": " + name_error},
           {{"a-", "d", "i"}, "invalid name \"a-\": " + name_error},
           {{"a--b", "d", "i"}, "invalid name \"a--b\": " + name_error},
           {{"  ", "", ""}, "invalid name \"\": " + name_error},
           {{"caf\xC3\xA9", "d", "i"}, "invalid name \"caf\xC3\xA9\": " + name_error},
           {{"a\tb", "d", "i"}, "invalid name \"a\\tb\": " + name_error},
           {{std::string("a\xC2\x85\0b", 5), "d", "i"}, "invalid name \"a\\u{85}\\0b\": " + name_error},
           {{std::string(64, 'a'), "d", "i"}, ""},
           {{std::string(65, 'a'), "d", "i"}, "invalid name \"" + std::string(65, 'a') + "\": " + name_error},
           {{"ok", " \n\t ", "i"}, "description must be one line of at most 300 characters"},
           {{"ok", std::string(300, 'd'), "i"}, ""},
           {{"ok", std::string(301, 'd'), "i"}, "description must be one line of at most 300 characters"},
           {{"ok", repeat("\xC3\xA9", 300), "i"}, ""},
           {{"ok", "d", " \n "}, "instructions must be 1 to 20000 characters"},
           {{"ok", "d", " " + std::string(20000, 'i') + "\n"}, ""},
           {{"ok", "d", std::string(20001, 'i')}, "instructions must be 1 to 20000 characters"},
       }) {
    // The description limit applies to the trimmed text, so a description of white space alone
    // fails in the same way as one that is too long.
    ToolResult<ProposalCard> card = proposals::skill_proposal(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(card) << card.error().text();
    } else {
      // A fatal check, because error() may not be read from a result that holds a card.
      ASSERT_FALSE(card) << c.error;
      EXPECT_EQ(card.error().text(), c.error);
    }
  }
  // The description and the instructions are cleaned differently. Runs of white space in the
  // description, including newlines and the wide blank U+2003, become one blank so that it fits on
  // a line; the instructions lose only their outer white space, so the empty line between the two
  // steps stays.
  auto card = proposals::skill_proposal({" weekly-report ", " When\n the  week\u2003ends \n", "\n 1. Do it\n\n2. Done \n"});
  ASSERT_TRUE(card);
  EXPECT_EQ(card->kind, "skill");
  EXPECT_EQ(card->name, "weekly-report");
  EXPECT_EQ(card->description, "When the week ends");
  EXPECT_EQ(card->details, "1. Do it\n\n2. Done");
}

// Project instructions have their own limit, half that of a skill's instructions, again counted in
// characters after trimming: 10000 two-byte letters pass although they take 20000 bytes.
TEST(ProjectInstructions, Limit) {
  const std::string error = "instructions must be 1 to 10000 characters";
  EXPECT_EQ(proposals::checked_instructions(" \n\n ").error().text(), error);
  EXPECT_EQ(proposals::checked_instructions(std::string(10001, 'x')).error().text(), error);
  EXPECT_TRUE(proposals::checked_instructions(std::string(10000, 'x')));
  EXPECT_TRUE(proposals::checked_instructions(repeat("\xC3\xA9", 10000)));
  // Inner empty lines survive the trimming, since they carry meaning in markdown.
  EXPECT_EQ(*proposals::checked_instructions("\n\n# Title\n\n- a\n\n"), "# Title\n\n- a");
}

TEST(ActionProposal, ChecksAndCards) {
  // Builds the ids u0 to u25, one more than a suggestion may hold.
  const std::vector<std::string> ids26 = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 26; ++i) v.push_back("u" + std::to_string(i));
    return v;
  }();
  std::vector<std::string> ids26_to_25 = ids26;
  // The last id becomes u0 again once trimmed, so 26 entries name 25 different people. The row
  // that uses this list passes, which proves that the limit is applied after duplicates are
  // dropped.
  ids26_to_25.back() = " u0 ";
  // The defaults on question and card let an error row stop after its error text. A valid row may
  // also leave the question out, and then just its success is checked.
  struct Case {
    SuggestActionArgs args;
    bool in_project;
    std::string error;  // empty: valid, then question and card follow
    std::string question = {};
    ProposalCard card = {};
  };
  const std::string members_error = "user_ids is required: the user_id of each person, from `workspace` action=people";
  // The ids are trimmed, blanks and duplicates are dropped, and the rest is joined by newlines:
  // u1, " u1 ", "" and u2 give "u1\nu2" and a question about 2 people. The flag in_project decides
  // two actions in opposite ways: add_project_members needs a project, start_thread is refused
  // inside one. The start_thread card keeps the title and the task and drops the description and
  // the ids, while create_channel puts the ids into the card's details.
  for (const Case& c : std::vector<Case>{
           {{" ADD_CHANNEL_MEMBERS ", " c1 ", {}, {}, {"u1", " u1 ", "", "u2"}, {}}, true, "", "Add 2 people to the channel?",
            {"channel_members", "c1", "", "u1\nu2"}},
           {{"add_channel_members", "c1", {}, {}, {"u1"}, {}}, false, "", "Add 1 person to the channel?",
            {"channel_members", "c1", "", "u1"}},
           {{"add_channel_members", std::string(65, 'c'), {}, {}, {"u1"}, {}}, true,
            "channel_id is required; get it from `channels` action=list"},
           {{"add_channel_members", {}, {}, {}, {"u1"}, {}}, true,
            "channel_id is required; get it from `channels` action=list"},
           {{"add_channel_members", "c1", {}, {}, {" ", ""}, {}}, true, members_error},
           {{"add_channel_members", "c1", {}, {}, ids26, {}}, true, "at most 25 people per suggestion"},
           {{"add_channel_members", "c1", {}, {}, ids26_to_25, {}}, true, ""},
           {{"remove_member", {}, {}, {}, {}, {}}, true,
            "invalid action \"remove_member\": use add_channel_members, create_channel, add_project_members or "
            "start_thread"},
           {{"  ", {}, {}, {}, {}, {}}, true,
            "invalid action \"\": use add_channel_members, create_channel, add_project_members or start_thread"},
           {{"create_channel", {}, " Launch ", {}, {}, {}}, true, "", "Create this channel?", {"channel_create", "Launch", "", ""}},
           {{"create_channel", {}, repeat("\xC3\xA9", 80), " why ", {"u1"}, {}}, true, "", "Create this channel?",
            {"channel_create", repeat("\xC3\xA9", 80), "why", "u1"}},
           {{"create_channel", {}, std::string(81, 't'), {}, {}, {}}, true, "title must be 1 to 80 characters"},
           {{"create_channel", {}, "t", std::string(301, 'd'), {}, {}}, true, "description must be at most 300 characters"},
           {{"add_project_members", {}, {}, {}, {"u1"}, {}}, true, "", "Add 1 person to this project?",
            {"project_members", "", "", "u1"}},
           {{"add_project_members", {}, {}, {}, {"u1"}, {}}, false, "this chat has no project to add members to"},
           {{"start_thread", {}, "T", {}, {}, "Do it"}, true,
            "you are already in a project: start_thread is for channels and direct messages"},
           {{"start_thread", {}, " T ", "ignored", {"u1"}, " Do it "}, false, "", "Start a project thread for this task?",
            {"project_thread", "T", "", "Do it"}},
           {{"start_thread", {}, "T", {}, {}, " \n "}, false, "task is required, at most 10000 characters"},
           {{"start_thread", {}, "", {}, {}, "x"}, false, "title must be 1 to 80 characters"},
       }) {
    ToolResult<ActionProposal> p = proposals::action_proposal(c.args, c.in_project);
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.error;
      EXPECT_EQ(p.error().text(), c.error);
      // An error row has no card to compare.
      continue;
    }
    // Must be fatal, since the lines below read through p.
    ASSERT_TRUE(p) << c.args.action << ": " << p.error().text();
    // Reached with an empty question by the row of 25 distinct people, where writing out the whole
    // id list would add nothing.
    if (c.question.empty()) continue;
    EXPECT_EQ(p->question, c.question);
    EXPECT_EQ(p->card.kind, c.card.kind);
    EXPECT_EQ(p->card.name, c.card.name);
    EXPECT_EQ(p->card.description, c.card.description);
    EXPECT_EQ(p->card.details, c.card.details);
  }
  // The count is taken from the newline-separated list that the card carries in its details, so an
  // empty string means nobody, and one person takes the singular.
  EXPECT_EQ(proposals::people(""), "0 people");
  EXPECT_EQ(proposals::people("a"), "1 person");
  EXPECT_EQ(proposals::people("a\nb\nc"), "3 people");
}

// Pins the texts and schemas that the model sees. A change of wording in a tool, however small,
// has to be repeated here.
TEST(ProposalDefinitions, Texts) {
  const ProposalCtx ctx;
  // The same tool describes itself differently inside and outside a project: start_thread appears
  // in the text and in the action enum for the outside one alone, in line with the refusal in
  // action_proposal.
  const SuggestActionTool inside(ctx, true), outside(ctx, false);
  // These are sizes in bytes, so they also catch a lost or doubled blank where string literals are
  // joined.
  EXPECT_EQ(inside.description().size(), 795u);
  EXPECT_EQ(outside.description().size(), 1197u);
  EXPECT_NE(outside.description().find("add people to this project. start_thread: when"), std::string::npos);
  EXPECT_EQ(inside.description().find("start_thread"), std::string::npos);
  EXPECT_EQ(json::dump(inside.parameters()["properties"]["action"]),
            R"({"type":"string","enum":["add_channel_members","create_channel","add_project_members"]})");
  EXPECT_EQ(json::dump(outside.parameters()),
            R"({"type":"object","properties":{"action":{"type":"string","enum":["add_channel_members",)"
            R"("create_channel","add_project_members","start_thread"]},"channel_id":{"type":"string",)"
            R"("description":"action=add_channel_members. The channel's id."},"title":{"type":"string",)"
            R"("maxLength":80,"description":"action=create_channel: the new channel's name. action=start_thread: )"
            R"(the thread's title."},"description":{"type":"string","maxLength":300,"description":)"
            R"("action=create_channel. Optional: what the channel is for."},"user_ids":{"type":"array","items":)"
            R"({"type":"string"},"maxItems":25,"description":"The people to add. Required for add_channel_members )"
            R"(and add_project_members."},"task":{"type":"string","maxLength":10000,"description":)"
            R"("action=start_thread. The task, sent as the thread's first message."}},"required":["action"]})");
  EXPECT_EQ(json::dump(SaveSkillTool(ctx).parameters()),
            R"({"type":"object","properties":{"name":{"type":"string","description":"Short lowercase name with )"
            R"(hyphens, e.g. \"weekly-sales-report\"."},"description":{"type":"string","description":"One line )"
            R"(saying when to use the skill. It is what later conversations see in the list."},"instructions":)"
            R"({"type":"string","description":"The full procedure, in markdown."}},"required":["name",)"
            R"("description","instructions"]})");
  // The schema needs no manager, so a null client is enough here; the tool is never called.
  EXPECT_EQ(json::dump(SaveProjectInstructionsTool(nullptr, "s").parameters()),
            R"({"type":"object","properties":{"instructions":{"type":"string","description":"The full project )"
            R"(instructions, in markdown."}},"required":["instructions"]})");
  EXPECT_TRUE(SaveSkillTool(ctx).description().starts_with("Propose saving how a task is done as a skill"));
  EXPECT_TRUE(ProjectInstructionsTool(ctx).description().ends_with("Keep it short and specific."));
  // The short form of a card carries its kind and name and leaves out description and details. It
  // is the form that the paused tool call shows as its arguments.
  EXPECT_EQ(proposals::card_json({"skill", "say \"hi\"", "d", "x"}), R"({"kind":"skill","name":"say \"hi\""})");
}

// Arguments may arrive as an object or as an array in field order. Unknown object keys are
// ignored, while a missing or repeated field is an error that names the field.
TEST(ProposalArguments, Parsing) {
  EXPECT_TRUE(SaveSkillTool::parse_text(R"(["n","d","i"])"));
  EXPECT_TRUE(SaveSkillTool::parse_text(R"({"name":"n","description":"d","instructions":"i","extra":[1]})"));
  EXPECT_EQ(SaveSkillTool::parse_text(R"({"name":"n","description":"d"})").error().message(),
            "missing field `instructions`");
  EXPECT_EQ(SaveSkillTool::parse_text(R"({"name":"n","name":"m","description":"d","instructions":"i"})")
                .error()
                .message(),
            "duplicate field `name`");
  EXPECT_EQ(ProjectInstructionsTool::parse_text(R"(["text"])")->instructions, "text");
  EXPECT_EQ(ProjectInstructionsTool::parse_text(R"({"instructions":7})").error().message(),
            "invalid type: integer `7`, expected a string for field `instructions`");
  // A null optional field counts as absent: title stays empty and user_ids becomes an empty list,
  // not a type error.
  Result<SuggestActionArgs> a =
      SuggestActionTool::parse_text(R"({"action":"create_channel","title":null,"user_ids":null,"task":"t"})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->title);
  EXPECT_TRUE(a->user_ids.empty());
  // The type error of a list element is reported under the name of the list's field.
  EXPECT_EQ(SuggestActionTool::parse_text(R"({"action":"x","user_ids":[1]})").error().message(),
            "invalid type: integer `1`, expected a string for field `user_ids`");
  EXPECT_EQ(SuggestActionTool::parse_text("{}").error().message(), "missing field `action`");
  // An array holds at most the record's fields.
  EXPECT_TRUE(SuggestActionTool::parse_text(R"(["create_channel",null,"t",null,["u1"],null])"));
  // Returns an empty string for a successful parse, so that an unexpected success fails the
  // comparison and error() is not read from a value.
  const auto error_of = [](const auto& parsed) { return parsed ? std::string() : parsed.error().message(); };
  // Extra elements are counted even when they are null, so seven entries fail against six fields.
  EXPECT_EQ(error_of(SuggestActionTool::parse_text(R"(["create_channel",null,null,null,[],null,null])")),
            "invalid length 7, expected struct SuggestActionArgs with 6 elements");
  EXPECT_EQ(error_of(SaveSkillTool::parse_text(R"(["n","d","i",null])")),
            "invalid length 4, expected struct SaveSkillArgs with 3 elements");
  EXPECT_EQ(error_of(ProjectInstructionsTool::parse_text(R"(["text",null])")),
            "invalid length 2, expected struct ProjectInstructionsArgs with 1 element");
}

// Holds the proposal context of one run and a ready save_skill tool. Other tools are built inside
// the tests from the same ctx_ and gate_.
class ProposalTools : public testing::PauseToolTest {
 protected:
  ProposalTools() : PauseToolTest("proposals") {}
  void SetUp() override {
    PauseToolTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it has to be asked for
    // here before the members it prepares are used.
    if (HasFatalFailure()) return;
    // The order is client, session, assistant message, user message, state root. The tests look
    // for these ids in the call metadata, the events and the checkpoint.
    ctx_ = {client_, "s1", "am-1", "um-1", root_.path()};
    skill_ = std::make_shared<Gated<SaveSkillTool>>(SaveSkillTool(ctx_), gate_);
  }
  Answer save_skill(const std::string& args) { return runner_.call(*skill_, args); }

  // Valid arguments, so any error in an answer comes from the manager's reply or the gate and not
  // from the checks.
  static constexpr const char* kSkill = R"({"name":"weekly-report","description":"d","instructions":"i"})";

  ProposalCtx ctx_;
  // A pointer, because the tool can be built only in SetUp, once the client and the state root
  // exist.
  std::shared_ptr<Gated<SaveSkillTool>> skill_;
};

TEST_F(ProposalTools, InstructionsCardBytesMatchProtoc) {
  // The arguments are status, id, code and message.
  reply("completed", "", "", "Saved");
  Gated<ProjectInstructionsTool> update(ProjectInstructionsTool(ctx_), gate_);
  EXPECT_EQ(runner_.call(update, R"({"instructions":"\n# Rules\nBe brief.\n\n"})"), ok("answered: Saved"));
  // The question, its kind and its options stand in the message twice, at the top level and inside
  // questions. Comparing bytes with protoc's own encoding checks field numbers and order too,
  // which a parsed comparison would miss.
  Result<std::string> expected = test_support::protoc_encode(
      "AskUserRequest",
      R"(question: "Update this project's instructions?" kind: "single_select" options: "Saved" options: "Skip" )"
      R"(questions { question: "Update this project's instructions?" kind: "single_select" )"
      R"(options: "Saved" options: "Skip" } )"
      R"(proposal { kind: "project_instructions" body: "# Rules\nBe brief." })");
  ASSERT_TRUE(expected) << expected.error().message();
  const auto call = fake_->calls_of("AskUser").back();
  EXPECT_EQ(call.request, *expected);
  EXPECT_EQ(call.metadata.find("x-session-id")->second, "s1");
  // has_proposal() tells a set but empty message from an absent one, so the request builder has to
  // set the card even when its fields are empty.
  EXPECT_EQ(call.metadata.find("x-assistant-message-id")->second, "am-1");
  // An empty card still travels as field 8.
  EXPECT_TRUE(proposals::proposal_request("q", {}).has_proposal());
}

TEST_F(ProposalTools, CardAnswers) {
  struct Case {
    std::vector<std::string> reply;  // status, id, code, message
    Answer out;
    bool checkpoint_kept;
  };
  // A completed answer passes the message on untouched, blanks included. A denied one trims code
  // and message and replaces blank ones by "denied" and a standard sentence. The status itself is
  // compared exactly, so " denied" is unexpected, and so is "paused" without an id, as there would
  // be nothing to wait for.
  for (const Case& c : std::vector<Case>{
           {{"completed", "", "", " Saved "}, ok("answered:  Saved "), false},
           {{"denied", "", "  ", "\n"}, ok("Ask denied (denied): user declined this ask"), false},
           {{"denied", "", " no ", " later "}, ok("Ask denied (no): later"), false},
           {{" denied", "", "", ""}, err("save_skill: unexpected status  denied"), true},
           {{"paused", "", "", ""}, err("save_skill: unexpected status paused"), true},
       }) {
    // Written anew for each row, because a settled answer removes the checkpoint left by an
    // earlier ask. An unexpected status leaves it in place.
    ASSERT_TRUE(checkpoint::write_checkpoint_at(root_.path(), {"s1", "am-0", "um-0", "tc-0", "ask", "", 0, false}));
    reply(c.reply[0], c.reply[1], c.reply[2], c.reply[3]);
    EXPECT_EQ(save_skill(kSkill), c.out) << c.reply[0];
    EXPECT_EQ(checkpoint().has_value(), c.checkpoint_kept) << c.reply[0];
  }
  proto::AskUserRequest sent;
  ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("AskUser").back().request));
  EXPECT_EQ(sent.question(), "Save the skill \"weekly-report\" for this workspace?");
  EXPECT_EQ(sent.proposal().kind(), "skill");
  EXPECT_EQ(sent.proposal().body(), "i");
  // None of the rows above paused the run, so no tool call event was written, not even for the
  // "paused" status that had no id.
  EXPECT_TRUE(events().empty());

  // Fails the next AskUser call once. Just the prefix of the answer is compared, as the rest is
  // the client's own wording of the failure.
  fake_->fail_next("AskUser", 1, grpc::StatusCode::INTERNAL, "boom");
  const Answer failed = save_skill(kSkill);
  EXPECT_TRUE(failed.is_error && failed.text.starts_with("save_skill: ")) << failed;
  // Taken after the failed call, so the two refusals that follow must add nothing to it.
  const size_t before = asked();
  EXPECT_EQ(save_skill(R"({"name":"Bad_Name","description":"","instructions":"i"})"),
            err("invalid name \"Bad_Name\": use up to 64 lowercase letters, digits and hyphens"));
  Gated<SuggestActionTool> suggest(SuggestActionTool(ctx_, true), gate_);
  EXPECT_EQ(runner_.call(suggest, R"({"action":"start_thread","title":"t","task":"x"})"),
            err("you are already in a project: start_thread is for channels and direct messages"));
  EXPECT_EQ(asked(), before) << "a refused proposal shows no card";
}

TEST_F(ProposalTools, PausedCard) {
  // With an id the pause is real: the tool answers with a marker that holds this id, writes an
  // event and a checkpoint, and closes the gate.
  reply("paused", "tc-1");
  EXPECT_EQ(save_skill(R"({"name":" weekly-report ","description":"d","instructions":"i"})"),
            err("\x01tolvo.paused:tc-1"));
  // The event carries the short card as a JSON string inside JSON, hence the double escaping. Its
  // name is the trimmed one, not the raw argument with blanks around it.
  EXPECT_THAT(events(), ::testing::ElementsAre(
                            R"({"type":"agent_tool_call","data":{"session_id":"s1","message_id":"am-1",)"
                            R"("tool_call_id":"tc-1","tool_name":"save_skill","tool_arguments":)"
                            R"("{\"kind\":\"skill\",\"name\":\"weekly-report\"}","tool_status":"paused"}})"));
  const auto cp = checkpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->kind, "ask");
  EXPECT_EQ(cp->tool_call_id, "tc-1");
  // The checkpoint keeps the user message id from ctx_, which the event does not show.
  EXPECT_EQ(cp->user_message_id, "um-1");
  const size_t before = asked();
  // Another tool on the same gate. Its arguments are valid, so the refusal can come only from the
  // pause, and the unchanged count shows that no second card was sent.
  Gated<SuggestActionTool> suggest(SuggestActionTool(ctx_, false), gate_);
  EXPECT_EQ(runner_.call(suggest, R"({"action":"create_channel","title":"t"})"), err(std::string(kPausedRefusal)));
  EXPECT_EQ(asked(), before);
}

TEST_F(ProposalTools, PauseSurvivesAnUnwritableCheckpoint) {
  // A plain file takes the place of the state folder, so no checkpoint can be written below it.
  root_.file(".tolvo/agent-state", "not a folder");
  reply("paused", "tc-2");
  Gated<SuggestActionTool> suggest(SuggestActionTool(ctx_, false), gate_);
  EXPECT_EQ(runner_.call(suggest, R"({"action":"create_channel","title":"t"})"), err("\x01tolvo.paused:tc-2"));
  // The user has already been shown the card, so the run must still stop. The failed write changes
  // neither the answer nor the state of the gate.
  EXPECT_TRUE(gate_.paused());
}

// This tool saves directly and asks nobody, so no reply is queued; the request goes to
// SetProjectInstructions instead of AskUser.
TEST_F(ProposalTools, SaveProjectInstructions) {
  Gated<SaveProjectInstructionsTool> save(SaveProjectInstructionsTool(client_, "s1"), gate_);
  EXPECT_EQ(runner_.call(save, R"({"instructions":"\n\n# Setup\nUse UTC.\n"})"),
            ok("Saved. The project's agents now follow these instructions."));
  proto::SetProjectInstructionsRequest sent;
  ASSERT_TRUE(sent.ParseFromString(fake_->calls_of("SetProjectInstructions").back().request));
  EXPECT_EQ(sent.session_id(), "s1");
  EXPECT_EQ(sent.instructions(), "# Setup\nUse UTC.");

  fake_->fail_next("SetProjectInstructions", 1, grpc::StatusCode::FAILED_PRECONDITION, "no \"project\"");
  // The manager's message appears twice, once plain and once quoted, where its own quotes are
  // escaped again.
  EXPECT_EQ(runner_.call(save, R"({"instructions":"x"})"),
            err("could not save the project instructions: workspace manager rpc failed: no \"project\" (The system "
                "is not in a state required for the operation's execution): status: FailedPrecondition, message: "
                "\"no \\\"project\\\"\""));
  // Blank instructions must be refused before the manager is called, so the count may not move.
  const size_t calls = fake_->calls_of("SetProjectInstructions").size();
  EXPECT_EQ(runner_.call(save, R"({"instructions":" "})"), err("instructions must be 1 to 10000 characters"));
  EXPECT_EQ(fake_->calls_of("SetProjectInstructions").size(), calls);
}

}  // namespace
}  // namespace tolvo::agent::tools::workspace
