// tolvo-tool --manager as a process against the fake workspace manager: the
// runner's catalog (a connection's actions and a stdio MCP server of the
// project's list), one call, one line and exit 2 for what it cannot do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/agent/checkpoint.h"
#include "tests/support/fake_desktop_host/fake_desktop_host.h"
#include "tests/support/fake_mcp_skills/fake_mcp_skills.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/fake_workspace_manager/seed.h"
#include "tests/support/run_process.h"

namespace tolvo::bin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeWorkspaceManager;
using test_support::load_seed;
using test_support::ProcessResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own scratch directory and its own fake manager, then runs the real
// tolvo-tool binary as a child process. Tests therefore see only what crosses the process
// boundary: exit status, the two output streams, checkpoint files under `ws`, and the calls the
// fake recorded.
class ToolManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and the test name keeps the tests of
    // one process apart.
    dir_ = fs::temp_directory_path() / ("tool_manager_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id could hold an old checkpoint, which
    // would let the checkpoint assertions pass without the call having written one.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ws");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before a child process can read it.
    std::ofstream(dir_ / "notes.json")
        << json{{"tools", {{{"name", "echo"}, {"description", "Echoes a message."}}}}}.dump();
    // The server gets its script by path, not by content, so a test can rewrite notes.json before
    // its first call and change what the server offers. The catalog shows the server `notes` as
    // provider `mcp_notes`.
    const json servers = json::array({{{"name", "notes"},
                                       {"transport", "stdio"},
                                       {"command", TOLVO_FAKE_MCP_SERVER},
                                       {"args", {"--stdio", "--script", (dir_ / "notes.json").native()}}}});
    // Session s1 has project p1 and s2 has none; the cases about a missing project rest on that
    // difference. Connections and MCP servers hang on p1. The approvals steer the calls: RunAction
    // and AskUser answer "paused" with a tool call id that the tests look for again, while
    // AuthorizeMcpTool answers "allowed", so an MCP call goes through.
    const json seed = {
        {"sessions", {{{"id", "s1"}, {"project_id", "p1"}, {"messages", json::array()}},
                      {{"id", "s2"}, {"messages", json::array()}}}},
        {"triggers", {{"slack", {{{"id", "new-message"}, {"name", "New message"}, {"provider", "slack"}},
                                 {{"id", "reaction-added"}, {"name", "Reaction added"}, {"provider", "slack"}}}}}},
        {"flow_catalog", {{"providers", {"slack"}}}},
        {"responses", {{"GetWorkspaceInfo", {{{"company_name", "Acme"}}}}}},
        {"connections",
         {{"p1",
           {{"integrations", {{{"provider", "slack"}, {"connection_id", "c1"}}}}, {"mcp_servers_json", servers}}}}},
        {"actions",
         {{"slack",
           {{"actions",
             {{{"id", "a1"},
               {"name", "post-message"},
               {"provider", "slack"},
               {"description", "Post a message."},
               {"input_schema",
                {{"type", "object"}, {"required", {"text"}}, {"properties", {{"text", {{"type", "string"}}}}}}}}}}}}}},
        {"approvals",
         {{"RunAction", {{{"status", "paused"}, {"tool_call_id", "tc-9"}}}},
          {"AuthorizeMcpTool", {{{"status", "allowed"}}}},
          {"AskUser", {{{"status", "paused"}, {"tool_call_id", "ask-1"}}}}}},
    };
    fake_ = FakeWorkspaceManager::start();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to dereference a
    // null `fake_`.
    ASSERT_TRUE(fake_);
    ASSERT_TRUE(load_seed(seed.dump(), *fake_));
  }

  void TearDown() override { fs::remove_all(dir_); }

  // Puts `--manager ADDR` in front of `args`, so callers pass the remaining flags followed by NAME
  // and ARGS. An empty `address` means the fixture's own fake. Each call is a new process; only
  // files and the fake's state carry over from one to the next.
  ProcessResult tool(std::vector<std::string> args, const std::string& address = "") {
    test_support::ProcessSpec spec;
    spec.program = TOLVO_TOOL_BIN;
    spec.args = {"--manager", address.empty() ? fake_->address() : address};
    for (std::string& a : args) spec.args.push_back(std::move(a));
    // The log level and the extra server list are passed without a value, so that results do not
    // hang on what is set where the tests run. Checks for an empty standard error need this.
    spec.env = {{"WORKSPACE_TOKEN", "t"},
                {"WORKSPACE_ROOT", (dir_ / "ws").native()},
                {"TOLVO_LOG", std::nullopt},
                {"MCP_SERVERS_JSON", std::nullopt}};
    return test_support::run_process(spec);
  }

  fs::path dir_;
  // Lives for the whole test, so its recorded calls add up over all the processes the test starts.
  std::unique_ptr<FakeWorkspaceManager> fake_;
};

TEST_F(ToolManager, CallsOverTheRunnersCatalogWithItsMcpServers) {
  struct Case {
    std::string name, args;
    // 0 for a result, 1 when the tool's output is an error, which includes a paused call, and 2
    // when no tool was called.
    int status;
    std::string out_start;
  };
  // The first two cases look up one tool of each source, and the last two run them. The MCP echo
  // is allowed and replies; the slack action meets the seeded "paused" answer and exits 1 with the
  // pause marker. In that marker the hex escape ends at the `t`, which is no hex digit; text
  // starting with a to f would need a split literal.
  const Case cases[] = {
      {"tool_search", R"({"query":"post message"})", 0, "## slack/post-message\nPost a message.\n"},
      {"tool_search", R"({"select":[{"provider":"mcp_notes","name":"echo"}]})", 0,
       "## mcp_notes/echo\nEchoes a message.\n"},
      {"run_tool", R"({"provider":"mcp_notes","name":"echo","input":{"message":"hi"},"needs_approval":false})", 0,
       "Echo: hi"},
      {"run_tool",
       R"({"connection_id":"c1","provider":"slack","name":"post-message","input":{"text":"hi"},)"
       R"("needs_approval":true})",
       1, "\x01tolvo.paused:tc-9"},
  };
  for (const Case& c : cases) {
    ProcessResult r = tool({"--session", "s1", c.name, c.args});
    EXPECT_EQ(r.exit_status, c.status) << c.args << "\n" << r.err;
    EXPECT_THAT(r.out, StartsWith(c.out_start)) << c.args;
    EXPECT_EQ(r.err, "") << c.args;  // no log lines on the normal path
  }
  // Only the last case pauses, so this checkpoint is its work. It lies under WORKSPACE_ROOT, keyed
  // by the session id.
  auto cp = agent::checkpoint::load_checkpoint_at(dir_ / "ws", "s1");
  // The first test is for the load itself, the second for a checkpoint having been found.
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->kind, "run_tool");
  EXPECT_EQ((*cp)->tool_call_id, "tc-9");
}

// A skill an MCP server serves whose SKILL.md front matter is hostile: a
// cyclic alias, an alias expansion, a megabyte of unclosed braces. Each
// load_skill is the tool's error naming what was refused; the process lives.
TEST_F(ToolManager, HostileSkillFrontMatterIsALoadSkillError) {
  // Eight levels, l0 to l7: l0 holds ten scalars and each later level names the one before it ten
  // times. Written out in full, l7 would be 10^8 scalars from a few hundred bytes of text.
  std::string expansion = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 8; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    // The first of the ten aliases goes in here and the inner loop adds nine. Level 1 becomes `l1:
    // &l1 [*l0, *l0, ...]`.
    expansion += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + prev;
    for (int i = 1; i < 10; ++i) expansion += ", " + prev;
    expansion += "]\n";
  }
  struct Case {
    std::string name, frontmatter, error;
  } cases[] = {
      {"cycle", "metadata: &a [*a]\n", "line 4: aliases are not allowed in front matter"},
      {"expansion", expansion, "line 5: aliases are not allowed in front matter"},
      {"braces", "x: " + std::string(1 << 20, '{') + "\n", "front matter is 1048608 bytes, over the 65536-byte limit"},
  };
  // Starts from the script SetUp wrote, so the echo tool stays beside the added skills.
  fake_mcp::Json script = fake_mcp::Json::parse(std::ifstream(dir_ / "notes.json"));
  for (const Case& c : cases) {
    fake_mcp::add_skill(
        script, "skill://" + c.name, {{"name", c.name}, {"description", "d"}},
        {{"SKILL.md", "---\nname: " + c.name + "\ndescription: d\n" + c.frontmatter + "---\nBody.\n"}});
  }
  // Written once with all three skills, before the first process starts. Each load therefore runs
  // with the other two bad skills in the same catalog, and they must not disturb it.
  std::ofstream(dir_ / "notes.json") << script.dump();
  for (const Case& c : cases) {
    ProcessResult r = tool({"--session", "s1", "load_skill", R"({"name":"mcp_notes_)" + c.name + R"("})"});
    // A parser that ran out of stack would end the child by a signal; this tells such a crash
    // apart from the tool's own error, which is exit status 1 with the text on standard output.
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exit_status, 1) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "`skill://" + c.name + "/SKILL.md` frontmatter is invalid: " + c.error) << c.name;
  }
}

TEST(ToolManagerChrome, DemoSeedScreenshotAndUnknownAction) {
  const fs::path ws = fs::temp_directory_path() / ("tool_manager_chrome_" + std::to_string(::getpid()));
  fs::create_directories(ws);
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  std::ifstream in(TOLVO_DEMO_SEED);
  ASSERT_TRUE(load_seed(std::string(std::istreambuf_iterator<char>(in), {}), *fake));
  // HOME is the scratch directory too, so what the child keeps under its home goes away with `ws`.
  const auto chrome = [&](std::string args) {
    test_support::ProcessSpec spec;
    spec.program = TOLVO_TOOL_BIN;
    spec.args = {"--manager", fake->address(), "--session", "demo-session", "chrome", std::move(args)};
    spec.env = {{"WORKSPACE_TOKEN", "t"}, {"WORKSPACE_ROOT", ws.native()}, {"HOME", ws.native()},
                {"TOLVO_LOG", std::nullopt}, {"MCP_SERVERS_JSON", std::nullopt}};
    return test_support::run_process(spec);
  };

  ProcessResult shot = chrome(R"({"action":"screenshot","tabId":"t1"})");
  EXPECT_EQ(shot.exit_status, 0) << shot.err;
  // With exceptions off, text that is not JSON gives a discarded value, so the next assertion
  // fails and prints the output instead of the test ending in a throw.
  const json hybrid = json::parse(shot.out, nullptr, false);
  ASSERT_TRUE(hybrid.is_object()) << shot.out;
  EXPECT_EQ(hybrid["response"]["image_attached"], true) << shot.out;
  ASSERT_EQ(fake->calls_of("RequestClientTool").size(), 1u);
  proto::RequestClientToolRequest sent;
  // The action is taken out of the arguments before they are sent:
  // `{"action":"screenshot","tabId":"t1"}` goes out as `{"tabId":"t1"}`.
  ASSERT_TRUE(sent.ParseFromString(fake->calls_of("RequestClientTool")[0].request));
  EXPECT_EQ(sent.client_tool(), "chrome");
  EXPECT_EQ(sent.arguments(), R"({"tabId":"t1"})");
  EXPECT_EQ(fake->calls_of("PublishAgentEvent").size(), 1u);
  // One screenshot is one client tool request, one published event and one wait on the tool call's
  // id. The counts are checked, not the order of the three.
  proto::WaitForToolCallDecisionRequest wait;
  ASSERT_EQ(fake->calls_of("WaitForToolCallDecision").size(), 1u);
  ASSERT_TRUE(wait.ParseFromString(fake->calls_of("WaitForToolCallDecision")[0].request));
  EXPECT_EQ(wait.tool_call_id(), "tc-9");

  ProcessResult nope = chrome(R"({"action":"nope"})");
  EXPECT_EQ(nope.exit_status, 1);
  EXPECT_THAT(nope.out, StartsWith("unknown chrome action \"nope\"; expected one of: list_tabs, "));
  // The fake still holds the screenshot's request, so a count that stays at 1 shows that the
  // unknown action was turned down before anything was sent.
  EXPECT_EQ(fake->calls_of("RequestClientTool").size(), 1u) << "nothing sent";
  fs::remove_all(ws);
}

// search_skills finds what the catalog lists with no run before it: the call
// does a run's skill set-up (the catalog index) first, as load_skill does.
TEST(ToolManagerSkills, DemoSeedCatalogIsSearchableAndLoadable) {
  const fs::path ws = fs::temp_directory_path() / ("tool_manager_skills_" + std::to_string(::getpid()));
  fs::remove_all(ws);
  fs::create_directories(ws);
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  std::ifstream in(TOLVO_DEMO_SEED);
  ASSERT_TRUE(load_seed(std::string(std::istreambuf_iterator<char>(in), {}), *fake));
  const auto call = [&](std::string name, std::string args) {
    test_support::ProcessSpec spec;
    spec.program = TOLVO_TOOL_BIN;
    spec.args = {"--manager", fake->address(), "--session", "demo-session", std::move(name), std::move(args)};
    spec.env = {{"WORKSPACE_TOKEN", "t"}, {"WORKSPACE_ROOT", ws.native()}, {"HOME", ws.native()},
                {"TOLVO_LOG", std::nullopt}, {"MCP_SERVERS_JSON", std::nullopt}};
    return test_support::run_process(spec);
  };
  // Neither query word occurs in the skill's name, so the hit has to come from other text that the
  // index covers.
  ProcessResult found = call("search_skills", R"({"query":"search visibility"})");
  EXPECT_EQ(found.exit_status, 0) << found.err;
  EXPECT_THAT(found.out, HasSubstr("<name>marketing/seo-audit</name>")) << found.out;
  // A second process with nothing in memory from the search; the name is passed exactly as the
  // search printed it.
  ProcessResult loaded = call("load_skill", R"({"name":"marketing/seo-audit"})");
  EXPECT_EQ(loaded.exit_status, 0) << loaded.err;
  EXPECT_THAT(loaded.out, HasSubstr("report the worst pages first")) << loaded.out;
  fs::remove_all(ws);
}

// The demo seed holds the desktop app for the user: the call pauses with the
// "computer" checkpoint and no action reaches the desktop host.
TEST(ToolManagerComputer, DemoSeedPausesTheApproval) {
  // The workspace sits inside the home directory, so one remove_all clears both.
  const fs::path home = fs::temp_directory_path() / ("tool_manager_computer_" + std::to_string(::getpid()));
  fs::remove_all(home);
  const fs::path ws = home / "ws";
  fs::create_directories(ws);
  // The pid joins the app to its window and to the click's arguments. The path lies under the same
  // directory the child gets as HOME, so the two must change together.
  fake_host::FakeDesktopHost desktop(
      fake_host::Json::parse(R"({"apps": [{"pid": 501, "name": "Notes", "bundle_id": "com.example.notes"}],
                                 "windows": [{"pid": 501, "window_id": 7, "title": "Notes"}]})"),
      (home / ".tolvo/computer-mcp.json").native());
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  std::ifstream in(TOLVO_DEMO_SEED);
  ASSERT_TRUE(load_seed(std::string(std::istreambuf_iterator<char>(in), {}), *fake));
  test_support::ProcessSpec spec;
  spec.program = TOLVO_TOOL_BIN;
  spec.args = {"--manager", fake->address(), "--session", "demo-session", "computer",
               R"({"action":"click","args":{"pid":501,"window_id":7,"x":10,"y":10}})"};
  spec.env = {{"WORKSPACE_TOKEN", "t"}, {"WORKSPACE_ROOT", ws.native()}, {"HOME", home.native()},
              {"TOLVO_LOG", std::nullopt}, {"MCP_SERVERS_JSON", std::nullopt},
              {"COMPUTER_MCP_URL", std::nullopt}, {"COMPUTER_MCP_TOKEN", std::nullopt}};
  ProcessResult r = test_support::run_process(spec);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, "\x01tolvo.paused:tc-7");
  auto cp = agent::checkpoint::load_checkpoint_at(ws, "demo-session");
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->kind, "computer");
  EXPECT_EQ((*cp)->tool_call_id, "tc-7");
  // The click names only a pid and a window, yet the manager is asked about the bundle id: pid 501
  // has been resolved to com.example.notes by then.
  ASSERT_EQ(fake->calls_of("AuthorizeComputerApp").size(), 1u);
  proto::AuthorizeComputerAppRequest asked;
  ASSERT_TRUE(asked.ParseFromString(fake->calls_of("AuthorizeComputerApp")[0].request));
  EXPECT_EQ(asked.app_key(), "com.example.notes");
  EXPECT_EQ(asked.action(), "click");
  // The pause must come before the click, so the desktop may be read to identify the app but must
  // not be acted on.
  EXPECT_TRUE(desktop.tool_calls("click").empty());
  fs::remove_all(home);
}

// Runs as s1, whose project p1 is what makes `schedules` available.
TEST_F(ToolManager, FlowsTriggerSchemasAndSchedules) {
  struct Case {
    std::string name, args;
    int status;
    std::vector<std::string> holds;
  };
  // Expected texts stop where a value varies: after `sc-` for the generated id and after `now is `
  // for the clock. The run_at date is long past, so that case does not age. In the last case
  // NEW-MESSAGE finds `new-message` in spite of its case, and the one unknown trigger is listed
  // after the found one without making the call fail.
  const Case cases[] = {
      {"flows", R"({"action":"catalog"})", 0, {R"({"providers":["slack"]})"}},
      {"schedules", R"({"action":"create","name":"weekly","cron_expression":"0 9 * * 1","message":"Report."})", 0,
       {"Created schedule.\nid: sc-", "cron: 0 9 * * 1\n", "Tag with <<schedule:sc-"}},
      {"schedules", R"({"action":"create","name":"once","run_at":"2020-01-01T00:00","message":"m"})", 1,
       {"run_at 2020-01-01T00:00 is in the past (now is "}},
      {"get_trigger_schema", R"({"triggers":[{"provider":"slack","name":"NEW-MESSAGE"},{"provider":"slack","name":"nope"}]})",
       0,
       {"  {\n    \"provider\": \"slack\",\n    \"name\": \"new-message\",\n    \"label\": \"New message\"",
        "\n\nNot found:\ntrigger(s) not found:\nslack/nope: no such event id. `slack` event ids: new-message, "
        "reaction-added"}},
  };
  for (const Case& c : cases) {
    ProcessResult r = tool({"--session", "s1", "--user", "u1", "--root", (dir_ / "ws").native(), c.name, c.args});
    EXPECT_EQ(r.exit_status, c.status) << c.args << "\n" << r.err;
    for (const std::string& h : c.holds) EXPECT_THAT(r.out, HasSubstr(h)) << c.args;
  }
}

// The conversation tools as the run of the flags' turn would offer them.
TEST_F(ToolManager, ConversationToolsFollowTheTurn) {
  // One question and two questions: an onboarding run accepts at most one, so `two` is the
  // smallest input over that limit.
  const std::string one = R"({"questions":[{"question":"Which?","kind":"single_select","options":["A","B"]}]})";
  const std::string two = R"({"questions":[{"question":"a","kind":"text"},{"question":"b","kind":"text"}]})";
  struct Case {
    std::vector<std::string> flags;
    std::string name, args;
    int status;
    std::string out, err;
  };
  // Status 1 goes with text on standard output, status 2 with a single line on standard error.
  // `--user-message ""` is needed to reach the proposals refusal, because the default id is not
  // empty. For the same reason the onboarding save_skill case gets past that check and is refused
  // for onboarding instead. Only the first case pauses.
  const Case cases[] = {
      {{"--user-message", "u1"}, "ask", one, 1, "\x01tolvo.paused:ask-1", ""},
      {{"--onboarding"}, "ask", two, 1, "questions must contain at most 1 questions; ask the rest later", ""},
      {{"--kind", "flow"}, "ask", one, 2, "",
       "tool not offered in this run: ask: the session kind \"flow\" is not interactive\n"},
      {{}, "todo", R"({"todos":[{"content":"Plan","status":"in_progress"}]})", 0, "Plan saved: 0 of 1 done. Now: Plan",
       ""},
      {{"--user-message", "u1"}, "save_skill", R"({"name":"Bad_Name","description":"d","instructions":"i"})", 1,
       "invalid name \"Bad_Name\": use up to 64 lowercase letters, digits and hyphens", ""},
      {{"--user-message", ""}, "save_skill", "{}", 2, "",
       "tool not offered in this run: save_skill: proposals need a user message (--user-message)\n"},
      {{"--onboarding"}, "save_skill", "{}", 2, "",
       "tool not offered in this run: save_skill: an onboarding run offers only ask, the connector tools, run_tool, "
       "tool_search and save_project_instructions\n"},
      {{}, "save_project_instructions", R"({"instructions":"x"})", 2, "",
       "tool not offered in this run: save_project_instructions: only a project onboarding run (--onboarding) saves "
       "instructions\n"},
      {{"--onboarding", "--assistant-message", "am-1"}, "save_project_instructions",
       R"({"instructions":" # Setup "})", 0, "Saved. The project's agents now follow these instructions.", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--session", "s1"};
    // Flags have to precede NAME: the tool stops reading flags at the first argument without `--`
    // and then wants exactly two more.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(c.name);
    args.push_back(c.args);
    ProcessResult r = tool(args);
    EXPECT_EQ(r.exit_status, c.status) << c.name << " " << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name << " " << c.args;
    EXPECT_EQ(r.err, c.err) << c.name << " " << c.args;
  }
  // Still the checkpoint of the first case, as no later one pauses. The user message id is the
  // flag's value; the assistant id is the default, since that case did not set one.
  auto cp = agent::checkpoint::load_checkpoint_at(dir_ / "ws", "s1");
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->kind, "ask");
  EXPECT_EQ((*cp)->tool_call_id, "ask-1");
  EXPECT_EQ((*cp)->user_message_id, "u1");
  EXPECT_EQ((*cp)->assistant_message_id, "tool-message");
  // Sent as ` # Setup ` and stored as `# Setup`: the surrounding spaces are trimmed before the
  // manager gets the text.
  proto::SetProjectInstructionsRequest saved;
  ASSERT_TRUE(saved.ParseFromString(fake_->calls_of("SetProjectInstructions").back().request));
  EXPECT_EQ(saved.instructions(), "# Setup");
}

// The conversation tools come with the session's project, or --project's.
TEST_F(ToolManager, WorkspaceToolsFollowTheProject) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::string project_sent;  // GetWorkspaceInfo's project_id; "-": not called
  };
  // No case passes --user, hence the first line. The seeded reply holds just a company name, so
  // the project reads "none" even when the request named p1 or p9.
  const std::string me = "No person started this run (flow or scheduled run).\ncompany: Acme\nproject: none";
  // The same session s2 with and without --project shows that the flag alone makes project_chat
  // available. The `workspace` tool differs from `schedules`: without a project it is still
  // offered and answers with a plain sentence and status 0.
  const Case cases[] = {
      {{"--session", "s1", "workspace", R"({"action":"me"})"}, 0, me, "", "p1"},
      {{"--session", "s2", "--project", "p9", "workspace", R"({"action":"me"})"}, 0, me, "", "p9"},
      {{"--session", "s2", "workspace", R"({"action":"schedules"})"}, 0,
       "This chat has no project, so it has no schedules.", "", "-"},
      {{"--session", "s2", "project_chat", R"({"action":"read","thread_id":"t"})"}, 2, "",
       "tool not offered in this run: project_chat: the session has no project\n", "-"},
      {{"--session", "s2", "--project", "p9", "project_chat", R"({"action":"read","thread_id":"t"})"}, 0,
       "No latest messages.", "", "-"},
      {{"--session", "s2", "search_memory", R"({"query":"q"})"}, 0, "No memories found.", "", "-"},
  };
  for (const Case& c : cases) {
    // Earlier cases have left their calls in the fake, so each case is measured by the difference.
    const size_t before = fake_->calls_of("GetWorkspaceInfo").size();
    ProcessResult r = tool(c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.args[2] << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
    const auto calls = fake_->calls_of("GetWorkspaceInfo");
    if (c.project_sent == "-") {
      EXPECT_EQ(calls.size(), before);
      continue;
    }
    // Must hold before `back()` below, which would otherwise read an earlier case's request or an
    // empty list.
    ASSERT_EQ(calls.size(), before + 1);
    proto::GetWorkspaceInfoRequest sent;
    ASSERT_TRUE(sent.ParseFromString(calls.back().request));
    EXPECT_EQ(sent.project_id(), c.project_sent);
  }
}

// What a new user meets: the help lists both modes with examples, and a tool
// that needs a session's run, or the service's token, says so.
TEST(ToolUsage, HelpAndToolsThatNeedMore) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;                  // where the text goes: stdout, else stderr
    std::vector<std::string> holds;  // in that text
  };
  const std::vector<std::string> help = {"Direct mode (--root DIR)", "Manager mode (--manager ADDR --session ID",
                                         "tolvo-tool --root . read '{\"path\":\"README.md\"}'",
                                         "--session s1 todo '{", "dispatch_subagents"};
  // The same help text serves three cases: asked for, it goes to standard output with status 0;
  // with no arguments at all it goes to standard error with status 2. The rest run without a
  // manager, and a known tool that needs more is told apart from an unknown name.
  const Case cases[] = {
      {{"--help"}, 0, true, help},
      {{"-h"}, 0, true, help},
      {{}, 2, false, help},
      {{"--root", ".", "todo", "{}"}, 2, false, {"tolvo-tool: todo needs --manager ADDR --session ID"}},
      {{"--root", ".", "canvas", "{}"}, 2, false, {"tolvo-tool: canvas needs --manager ADDR --session ID"}},
      {{"--root", ".", "workspace", "{}"}, 2, false, {"tolvo-tool: workspace needs --manager ADDR --session ID"}},
      {{"--root", ".", "webfetch", "{}"}, 2, false, {"tolvo-tool: webfetch needs WORKSPACE_TOKEN"}},
      {{"--root", ".", "no_such_tool", "{}"}, 2, false, {"tool not found: no_such_tool\n"}},
  };
  for (const Case& c : cases) {
    test_support::ProcessSpec spec;
    spec.program = TOLVO_TOOL_BIN;
    spec.args = c.args;
    // The webfetch case depends on the token having no value here.
    spec.env = {{"WORKSPACE_TOKEN", std::nullopt}, {"TOLVO_LOG", std::nullopt}};
    ProcessResult r = test_support::run_process(spec);
    // In the longer cases the tool name is the third argument, after `--root .`; the help cases
    // have one argument at most.
    const std::string label = c.args.empty() ? "(no arguments)" : c.args[c.args.size() > 2 ? 2 : 0];
    EXPECT_EQ(r.exit_status, c.status) << label << "\n" << r.err;
    const std::string& text = c.on_stdout ? r.out : r.err;
    // The stream that is not expected to carry the text must stay empty.
    EXPECT_EQ(c.on_stdout ? r.err : r.out, "") << label;
    for (const std::string& h : c.holds) EXPECT_THAT(text, HasSubstr(h)) << label;
  }
}

TEST_F(ToolManager, WhatItCannotDoIsOneLineAndExitTwo) {
  // The fake is destroyed when the lambda returns, which leaves an address where nothing answers
  // any more. The client connects lazily, so the failure shows up at the first request,
  // GetSession, not when the client is made.
  const std::string gone = [] {
    auto closed = FakeWorkspaceManager::start();
    return closed->address();
  }();
  struct Case {
    std::vector<std::string> args;
    std::string address;
    std::string err_start;
  };
  // The cases fail at different depths: the missing session while the flags are checked, the dead
  // address at the first request, and the other two only after the run's whole tool set has been
  // built and searched for the name.
  const Case cases[] = {
      {{"--session", "s1", "no_such_tool", "{}"}, "", "tool not found: no_such_tool\n"},
      {{"--session", "s2", "schedules", R"({"action":"delete","schedule_id":"x"})"}, "",
       "tolvo-tool: schedules needs a session with a project\n"},
      {{"tool_search", "{}"}, "", "tolvo-tool: --manager needs --session ID\n"},
      {{"--session", "s1", "tool_search", "{}"}, gone, "tolvo-tool: workspace manager did not answer: "},
  };
  for (const Case& c : cases) {
    ProcessResult r = tool(c.args, c.address);
    EXPECT_EQ(r.exit_status, 2) << c.err_start;
    EXPECT_THAT(r.err, StartsWith(c.err_start));
    // Exactly one newline means one complete line, with no log output around it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tolvo::bin
