/*
 * Tests the steps between a session turn and a built agent one at a time: the working copy, the
 * scope and sandbox, the tools, the skills and the build options. Most tests make a runner with
 * chosen seams, fill a turn, call one or two steps through run() and look at the value returned.
 * Where a step's inputs are not under test, they are default-made or filled by hand instead of
 * coming from the step before. Steps that can end a run get a callback that records the failure
 * text, so tests can check both the returned error and what was reported. The peers are fakes,
 * whose recorded calls also prove what was not asked.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "lib/crypto/crypto.h"
#include "src/agent/tools/gate.h"
#include "src/agent/subagents/rows.h"
#include "src/agent/tools/skills/rows.h"
#include "src/agent/tools/table.h"
#include "src/runner/external_mcp.h"
#include "src/runner/run_agent.h"
#include "src/runner/run_fs.h"
#include "src/runner/run_fixture.h"
#include "src/runner/run_scope.h"
#include "src/runner/run_skills.h"
#include "src/runner/run_tools.h"
#include "tests/support/fake_browser_host/fake_browser_host.h"
#include "tests/support/fake_llm_proxy/fake_llm_proxy.h"
#include "tests/support/fake_mcp_skills/fake_mcp_skills.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mcp = agent::tools::mcp;
using agent::build::ToolFactory;

TEST(FileAccessOf, Modes) {
  using session::FileAccess;
  struct Case {
    std::optional<std::string> attribute;
    std::optional<FileAccess> want;
  };
  // The text is trimmed but its case counts. Unset and blank give no access mode at all, while any
  // other unknown text falls to UploadsOnly: "READ_ONLY" is not read as read_only, so a misspelt
  // mode never grants more than uploads.
  const Case cases[] = {{std::nullopt, std::nullopt},
                        {"  ", std::nullopt},
                        {" write ", FileAccess::Write},
                        {" read_only ", FileAccess::ReadOnly},
                        {"READ_ONLY", FileAccess::UploadsOnly},
                        {"uploads_only", FileAccess::UploadsOnly}};
  for (const Case& c : cases) EXPECT_EQ(file_access_of(c.attribute), c.want) << c.attribute.value_or("(none)");
}

TEST(RunTurnLimit, FlowRunsAreCapped) {
  struct Case {
    std::optional<unsigned> configured;
    const char* kind;
    uint64_t want;
  };
  // A flow without a setting gets 25 turns and one with a setting gets at most 40, so 60 becomes
  // 40 and 10 stays 10. A chat defaults to 100 and takes 60 as it is.
  const Case cases[] = {{std::nullopt, "flow", 25}, {60, "flow", 40}, {10, "flow", 10},
                        {std::nullopt, "chat", 100}, {60, "chat", 60}};
  for (const Case& c : cases) {
    Config config;
    config.turn_count = c.configured;
    EXPECT_EQ(run_turn_limit(config, RunKind::of(std::string(c.kind))), c.want) << c.kind;
  }
}

class Phases : public testing::RunFixture {
 protected:
  // The callback writes to the fixture's list through `this`, so it must not outlive the test. An
  // empty list afterwards means that no step reported a failure.
  FailRun record_failures() {
    return [this](std::string text) -> asio::awaitable<void> {
      failures_.push_back(std::move(text));
      co_return;
    };
  }
  std::vector<std::string> failures_;
};

TEST_F(Phases, ScopeOfASessionWithoutAProjectIsItsScratchRoot) {
  // The colon matters: the folder name below has it replaced, giving s_1, while the sandbox keeps
  // the session id unchanged.
  SessionTurn t = turn("s:1");
  t.session.file_access = "read_only";  // no project: no read-only scratch
  // nullopt stands for a session without a working copy, so the scope has to make a root of its
  // own.
  auto scope = run(prepare_run_scope(*runner_, std::nullopt, t, record_failures()));
  ASSERT_TRUE(scope.has_value()) << scope.error().chain();
  EXPECT_EQ(scope->root, root() / ".tolvo" / "scratch" / "s_1");
  EXPECT_TRUE(fs::is_directory(scope->root));
  EXPECT_FALSE(scope->read_only_scratch);
  // The access mode is still recorded even though it sets up no read-only scratch here.
  EXPECT_EQ(scope->file_access, session::FileAccess::ReadOnly);
  EXPECT_EQ(scope->sandbox.workdir, scope->root);
  EXPECT_EQ(scope->sandbox.workspace_root, root());
  EXPECT_EQ(scope->sandbox.session_id, std::optional<std::string>("s:1"));
  EXPECT_FALSE(scope->sandbox.require_os);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(Phases, ScopeOfAReadOnlyProjectSessionWorksInItsScratchFolder) {
  struct Case {
    std::string fs_type;
    std::string access;
    bool want_git;
    bool want_scratch;
  };
  // The file system type must be exactly "git": a trailing blank or a capital makes it a non-git
  // project. The access mode is trimmed first, so " read_only " counts. The two are independent,
  // as the last row shows with a read-only session in a project that is not git.
  const Case cases[] = {{"git", " read_only ", true, true},
                        {"git", "write", true, false},
                        {"git ", "write", false, false},
                        {"Git", "", false, false},
                        {"regular", "read_only", false, true}};
  for (const Case& c : cases) {
    project_fs::SessionFsContext ctx;
    ctx.project_id = "p1";
    ctx.session_id = "s1";
    ctx.file_system_type = c.fs_type;
    // The row's index, taken from its distance to the start of the array, gives each case its own
    // folder, so a scratch folder left by one row cannot satisfy the next.
    ctx.session_dir = tmp_.path() / ("copy-" + std::to_string(&c - cases));
    fs::create_directories(ctx.session_dir);
    SessionTurn t = turn();
    t.session.project_id = "p1";
    t.session.file_access = c.access;
    auto scope = run(prepare_run_scope(*runner_, ctx, t, record_failures()));
    ASSERT_TRUE(scope.has_value()) << c.fs_type;
    EXPECT_EQ(scope->root, ctx.session_dir) << c.fs_type;
    EXPECT_EQ(scope->is_git_project, c.want_git) << c.fs_type;
    EXPECT_EQ(scope->read_only_scratch, c.want_scratch) << c.fs_type;
    // Working in the scratch folder goes together with demanding the OS sandbox; a session that
    // may write does not demand it.
    EXPECT_EQ(scope->sandbox.require_os, c.want_scratch) << c.fs_type;
    // The root stays the working copy in both cases, and only the sandbox's working directory
    // moves into the scratch folder.
    const fs::path workdir = c.want_scratch ? ctx.session_dir / ".tolvo" / "scratch" : ctx.session_dir;
    EXPECT_EQ(scope->sandbox.workdir, workdir) << c.fs_type;
    EXPECT_TRUE(fs::is_directory(workdir)) << c.fs_type;
    EXPECT_EQ(scope->sandbox.project_id, std::optional<std::string>("p1")) << c.fs_type;
  }
  EXPECT_TRUE(failures_.empty());
}

// The process's tool table, with no other seam but a recording MCP connect.
struct Recording {
  std::shared_ptr<RunSeams> seams = std::make_shared<RunSeams>();
  // Held by shared pointer because the callback keeps its own reference; the count stays valid
  // wherever the seams are copied.
  std::shared_ptr<int> connects = std::make_shared<int>(0);

  Recording() {
    // Takes the real tool rows, so the gates under test choose among the same tools as in the
    // process.
    seams->tools = default_run_seams()->tools;
    seams->connect_external_mcp = [connects = connects](asio::any_io_executor,
                                                        std::vector<agent::tools::mcp::McpServerConfig>,
                                                        config::Settings) -> asio::awaitable<ExternalMcp> {
      ++*connects;
      // Answers with no servers, so a counted connect adds no tools to the result.
      co_return ExternalMcp{};
    };
  }
};

// The host's warm-up before its ready line builds every tool the table offers
// and the agent's model client: neither peer may hear of it.
TEST_F(Phases, PrepareFirstRunAsksNoPeer) {
  fake_llm::FakeLlmProxy proxy;
  Config config;
  config.settings.llm_base_url = proxy.base_url();
  config.settings.canvas_enabled = true;
  make_runner(default_run_seams(), config);
  runner_->prepare_first_run();
  // The repeat checks that a second warm-up is harmless too and still reaches neither peer.
  runner_->prepare_first_run();
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(Phases, ToolGatesBySessionKind) {
  Config config;
  // Gives the environment one server, so that an interactive run has something to connect and a
  // count of 0 means the step was skipped.
  config.settings.mcp_servers_json = R"([{"name":"env","transport":"stdio","command":"x"}])";
  struct Case {
    std::optional<std::string> kind;
    std::optional<std::string> client_kind;
    std::string prompt;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
    int want_connects;
  };
  // Flow and guest runs take no chrome, whether asked for by the prompt's tag or by the client
  // kind, and connect no servers. An interactive run gets chrome either from the trimmed client
  // kind or from a tag in the prompt, as "<<chrome_tab:3>>" shows. The slack row has neither, so
  // it keeps ask but lacks chrome, and it has no canvas either.
  const Case cases[] = {
      {"flow", std::nullopt, "<<chrome>>", {"webfetch"}, {"run_tool", "ask", "chrome", "workspace", "flows"}, 0},
      {"slack_guest", " chrome_extension ", "", {"webfetch"}, {"run_tool", "ask", "chrome"}, 0},
      {std::nullopt, " chrome_extension ", "", {"run_tool", "ask", "chrome", "canvas", "workspace", "flows"}, {}, 1},
      {"chat", std::nullopt, "use <<chrome_tab:3>>", {"chrome"}, {}, 1},
      {"slack", std::nullopt, "", {"ask"}, {"canvas", "chrome"}, 1},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so the connect count starts at 0.
    Recording rec;
    make_runner(rec.seams, config);
    SessionTurn t = turn();
    t.session.session_kind = c.kind;
    t.session.client_kind = c.client_kind;
    t.prompt = c.prompt;
    RunScope scope;
    scope.root = tmp_.path();
    const RunKind kind = RunKind::of(c.kind);
    RunTools tools = run(resolve_run_tools(*runner_, RunToolSetup{}, t, scope, kind));
    RunSkills skills;
    // The list is held by pointer; this gives an empty list in place of a null one.
    skills.skills = std::make_shared<const std::vector<agent::skills::Skill>>();
    RunBuild b = run_build_options(*runner_, std::move(tools), t, ResolvedModel{}, scope, skills, kind);
    std::vector<std::string> names;
    // Goes on to build the tools, because an offered tool is only an entry in the options and the
    // names must be those the agent would really get.
    for (const auto& tool : run(agent::build::build_tools(b.build, scope.sandbox, Config{}))) {
      names.push_back(tool->definition().name);
    }
    const auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    const std::string what = c.kind.value_or("(none)");
    for (const std::string& name : c.want) EXPECT_TRUE(has(name)) << what << " lacks " << name;
    for (const std::string& name : c.not_want) EXPECT_FALSE(has(name)) << what << " has " << name;
    EXPECT_EQ(*rec.connects, c.want_connects) << what;
    EXPECT_FALSE(has("schedules")) << what;    // no project
    EXPECT_FALSE(has("git_project")) << what;  // not a git project
    // run_tool follows the kind alone, in both directions, whatever the other columns say.
    EXPECT_EQ(has("run_tool"), kind.interactive) << what;
  }
}

TEST_F(Phases, SkillsComeInSourceOrderAndLoadedMcpBodiesAreFetchedAgain) {
  const fs::path folders = tmp_.path() / "skills";
  fs::create_directories(folders / "deploy");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // skills are loaded.
  std::ofstream(folders / "deploy" / "SKILL.md") << "---\nname: deploy\ndescription: Ship it\n---\nDo it.\n";
  fake_mcp::Json script = fake_mcp::Json::object();
  fake_mcp::add_skill(script, "skill://pdf", {{"name", "pdf"}, {"description", "Read PDFs"}},
                      {{"SKILL.md", "---\nname: pdf\ndescription: Read PDFs\n---\nUse pdftotext.\n"}});
  fake_mcp::add_skill(script, "skill://notes", {{"name", "notes"}, {"description", "Notes"}},
                      {{"SKILL.md", "---\nname: notes\ndescription: Notes\n---\nTake notes.\n"}});
  fake_mcp::add_skill(script, "skill://todo", {{"name", "todo"}, {"description", "Todos"}},
                      {{"SKILL.md", "---\nname: todo\ndescription: Todos\n---\nList them.\n"}});
  // The server now serves other bytes than it listed for "notes".
  script["resources"]["skill://notes/SKILL.md"]["text"] = "---\nname: notes\ndescription: Notes\n---\nTake notez.\n";
  fake_mcp::FakeMcpServer server(script);
  Config config;
  config.skill_dir = folders;
  make_runner(default_run_seams(), config);

  mcp::McpServerConfig docs;
  docs.name = "docs";
  docs.transport = mcp::RemoteServerConfig{server.url(), {}, std::nullopt};
  RunTools tools;
  // Brings in the built-in computer use skill, which the expected order places after the
  // configured folder's skill and before the server's.
  tools.computer_use_enabled = true;
  tools.external_mcp = run(connect_external_mcp(rt_->executor(), {docs}, config::Settings{}));
  const auto names = [](const RunSkills& s) {
    std::vector<std::string> out;
    for (const agent::skills::Skill& k : *s.skills) out.push_back(k.name);
    return out;
  };
  const auto body_of = [](const RunSkills& s, const std::string& name) {
    for (const agent::skills::Skill& k : *s.skills) {
      if (k.name == name) return k.body;
    }
    // Differs from an empty body, which is the right answer for a skill that is listed but not
    // fetched.
    return std::string("(missing)");
  };

  SessionTurn t = turn();
  // Skill messages in the history are what marks a skill as loaded earlier; the names are the
  // server's prefix joined with the skill's own name.
  t.session.add_message(session::MessageRole::Skill, "mcp_docs_pdf", "");
  t.session.add_message(session::MessageRole::Skill, "mcp_docs_notes", "");
  // The catalog lookup is passed in as failed: the other sources must still be loaded, and the run
  // goes on.
  RunSkills chat = run(load_run_skills(*runner_, fail("catalog down"), t, tools, RunKind::of(std::nullopt)));
  // The order is configured folders, built-ins, then the server's own entry followed by its skills
  // in listed order.
  EXPECT_EQ(names(chat), (std::vector<std::string>{"deploy", "__internal_computer_use", "mcp_docs", "mcp_docs_pdf",
                                                   "mcp_docs_notes", "mcp_docs_todo"}));
  // Compares the end alone, as other text comes before the skill's instructions.
  EXPECT_TRUE(body_of(chat, "mcp_docs_pdf").ends_with("\n\nUse pdftotext.")) << body_of(chat, "mcp_docs_pdf");
  // A mismatch replaces the body with a notice the model can read, so the altered text never
  // reaches it and the run does not fail.
  EXPECT_EQ(body_of(chat, "mcp_docs_notes"),
            "(skill content unavailable: `skill://notes/SKILL.md` does not match its listed digest; not loaded)");
  EXPECT_EQ(body_of(chat, "mcp_docs_todo"), "") << "not loaded earlier: not fetched";
  EXPECT_EQ(lines_.grep("failed to fetch loaded MCP skill").size(), 1u);
  EXPECT_TRUE(chat.loaded_shared->contains("mcp_docs_pdf"));
  // One read for pdf and one for notes; listing and connecting the server used none.
  EXPECT_EQ(server.requests("resources/read").size(), 2u);

  // A flow run keeps only the configured folders (its tools phase connects no server).
  SessionTurn flow_turn = turn();
  RunTools flow_tools;
  flow_tools.computer_use_enabled = true;
  // Computer use is enabled here as well, so the missing built-in is due to the flow kind and not
  // to the flag.
  RunSkills flow = run(load_run_skills(*runner_, fail("catalog down"), flow_turn, flow_tools, RunKind::of("flow")));
  EXPECT_EQ(names(flow), std::vector<std::string>{"deploy"});
}

TEST_F(Phases, DefaultSeamsMakeChromeAndItsSkill) {
  const std::shared_ptr<const RunSeams> seams = default_run_seams();
  const auto chrome = std::find_if(seams->tools.begin(), seams->tools.end(),
                                   [](const agent::tools::ToolRow& row) { return row.name == "chrome"; });
  // Stops the test before the iterator is dereferenced, should the row be missing.
  ASSERT_NE(chrome, seams->tools.end());
  agent::tools::RunToolContext ctx;
  ctx.session_id = "s1";
  agent::build::ToolFactory factory = chrome->make(ctx);
  ASSERT_TRUE(factory);
  // The row gives a factory and not a tool; the tool comes into being when the build supplies its
  // gate, here a default one.
  const std::shared_ptr<llm::Tool> tool = factory(agent::tools::ToolGate());
  EXPECT_EQ(tool->definition().name, "chrome");
  EXPECT_TRUE(tool->descriptor().can_pause_or_deny);
  // The tool and its skill come from separate parts of the seams, so each is looked up by itself.
  std::optional<agent::skills::Skill> skill = seams->skills.builtin("__internal_chrome_use");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->path, "internal://chrome_use");
}

// Every row of the process's table makes the tool it is named for, once,
// has a place of its own, and the build places it: a row the build cannot
// place would drop its tool from every run.
TEST_F(Phases, EveryRowMakesItsToolAndTheBuildPlacesIt) {
  // Filled as for an interactive run in a project, because a row may return an empty factory when
  // its context lacks what the tool needs. A new row that depends on another field needs that
  // field set here.
  agent::tools::RunToolContext ctx;
  ctx.client = runner_->client();
  ctx.interactive = true;
  ctx.session_id = "s1";
  ctx.assistant_message_id = "am-1";
  ctx.user_message_id = "um-1";
  ctx.project_id = "p1";
  ctx.root = tmp_.path();
  ctx.state_root = tmp_.path();
  ctx.sandbox = sandbox::Sandbox::create({}, false, std::nullopt);
  agent::tools::ActionCatalog actions;
  actions["slack"] = {};
  // The set-up catalog and the current one are the same object, so no difference between them
  // plays a part.
  ctx.setup_actions = std::make_shared<const agent::tools::ActionCatalog>(actions);
  ctx.catalog = ctx.setup_actions;
  agent::tools::skills::SkillParts skills;
  skills.skills = std::make_shared<const std::vector<agent::skills::Skill>>();
  skills.loaded = std::make_shared<agent::tools::skills::LoadedSkills>();
  // The context holds plain pointers to these locals, so they must stay alive while the rows make
  // their tools.
  ctx.skills = &skills;
  agent::subagents::ChildRunParts children;
  children.skills = skills.skills;
  ctx.children = &children;

  std::set<std::string> names;
  std::set<std::pair<agent::tools::Section, int>> places;
  agent::build::AgentBuild build = agent::build::AgentBuild::make_default();
  std::vector<const agent::tools::ToolRow*> onboarding;
  for (const agent::tools::ToolRow& row : default_run_seams()->tools) {
    const std::string name(row.name);
    // insert() reports false for a name already present, which turns the set into a check for
    // duplicates.
    EXPECT_TRUE(names.insert(name).second) << name << " has two rows";
    // An order number may recur in another section; it is the pair of section and number that must
    // be unique.
    EXPECT_TRUE(places.insert({row.place.section, row.place.order}).second) << name << " shares its place";
    agent::build::ToolFactory factory = row.make(ctx);
    ASSERT_TRUE(factory) << name;
    // Calls the factory before the offer below moves it away, which shows that the tool's own name
    // matches its row.
    EXPECT_EQ(factory(agent::tools::ToolGate())->definition().name, name);
    agent::build::offer(build, row, std::move(factory));
    // Not every row has a skill. For one that does, the built-in found by its name must have the
    // same path, so the table and the skill list cannot drift apart.
    if (row.skill != nullptr) {
      std::optional<agent::skills::Skill> skill = default_run_seams()->skills.builtin(row.skill().name);
      ASSERT_TRUE(skill) << name << "'s skill is not a built-in";
      EXPECT_EQ(skill->path, row.skill().path) << name;
    }
    // Remembered so that these rows can be withdrawn after the first build.
    if (row.place.section == agent::tools::Section::kOnboarding) onboarding.push_back(&row);
  }

  // The onboarding set, then the full set once its rows are withdrawn:
  // each row's tool is in one of them.
  const sandbox::Sandbox box = sandbox::Sandbox::create({}, false, std::nullopt);
  // Collects the names of both builds, since no single build is expected to hold every tool.
  std::set<std::string> built;
  for (const auto& t : run(agent::build::build_tools(build, box, Config{}))) built.insert(t->definition().name);
  // Without onboarding rows nothing would be withdrawn and the second build would just repeat the
  // first.
  ASSERT_FALSE(onboarding.empty());
  // Offering an empty factory for a row takes back its earlier offer, and the next build then
  // gives the full set.
  for (const agent::tools::ToolRow* row : onboarding) agent::build::offer(build, *row, ToolFactory());
  for (const auto& t : run(agent::build::build_tools(build, box, Config{}))) built.insert(t->definition().name);
  for (const std::string& name : names) EXPECT_TRUE(built.contains(name)) << name << " is never built";
}

TEST_F(Phases, BuildOptionsByKindAndSession) {
  struct Case {
    std::optional<std::string> kind;
    bool onboarding;
    std::string user_message_id;
    bool want_steering;
    bool want_workspace;
    bool want_channels;
    bool want_context_blocks;  // more than the location line
  };
  // Steering needs both an interactive kind and a user message id: the chat row without an id has
  // none, and the schedule row has none despite its id. Guests lose the workspace tool, the
  // channels tool and the project instructions. Slack keeps the workspace tool but not channels.
  const Case cases[] = {
      {"slack_guest", false, "um-1", false, false, false, false},
      {"schedule", false, "um-1", false, true, true, true},
      {"chat", false, "", false, true, true, true},
      {"chat", false, "um-1", true, true, true, true},
      {"slack", false, "um-1", true, true, false, true},
  };
  Recording rec;
  make_runner(rec.seams);
  for (const Case& c : cases) {
    SessionTurn t = turn();
    t.user_message_id = c.user_message_id;
    t.session.session_kind = c.kind;
    t.session.onboarding = c.onboarding;
    t.session.project_id = "p1";
    t.session.project_name = "Apollo";
    t.session.project_instructions = "Be brief.";
    RunScope scope;
    scope.root = tmp_.path();
    const RunKind kind = RunKind::of(c.kind);
    RunTools tools = run(resolve_run_tools(*runner_, RunToolSetup{}, t, scope, kind));
    RunSkills skills;
    skills.skills = std::make_shared<const std::vector<agent::skills::Skill>>();
    ResolvedModel model;
    RunBuild b = run_build_options(*runner_, std::move(tools), t, model, scope, skills, kind);
    const std::string what = c.kind.value_or("(none)") + "/" + c.user_message_id;
    EXPECT_EQ(b.build.steering != nullptr, c.want_steering) << what;
    EXPECT_EQ(b.build.offered.contains("workspace"), c.want_workspace) << what;
    EXPECT_EQ(b.build.offered.contains("channels"), c.want_channels) << what;
    EXPECT_EQ(b.context.find("Be brief.") != std::string::npos, c.want_context_blocks) << what;
    // The project's name is there for all kinds, guests included, so the location line alone tells
    // them where they are.
    EXPECT_NE(b.context.find("Apollo"), std::string::npos) << what;
    EXPECT_TRUE(b.build.offered.contains("webfetch")) << what;
    // The non-interactive kinds are limited to the file tools, as the build option records.
    EXPECT_EQ(b.build.file_tools_only, kind.non_interactive) << what;
    EXPECT_TRUE(b.build.pii_client != nullptr) << what;
  }

  // Flow runs get the flow role even when onboarding; onboarding chats get
  // theirs and no skills.
  SessionTurn flow = turn();
  // Both conditions for a special role are set at once, to show that flow comes before onboarding.
  flow.session.session_kind = "flow";
  flow.session.onboarding = true;
  RunScope scope;
  scope.root = tmp_.path();
  RunSkills skills;
  // One skill, so that the empty list checked for the onboarding run below is a choice of the
  // build and not of the input.
  skills.skills = std::make_shared<const std::vector<agent::skills::Skill>>(
      std::vector<agent::skills::Skill>{{"a-skill", "d", "b", "/x/SKILL.md"}});
  RunBuild b = run_build_options(*runner_, RunTools{}, flow, ResolvedModel{}, scope, skills,
                                 RunKind::of(std::string("flow")));
  ASSERT_TRUE(b.build.system_prompt_override.has_value());
  EXPECT_NE(b.build.system_prompt_override->find("flow execution agent"), std::string::npos);
  // The flow default, as the runner's configuration sets no turn count.
  EXPECT_EQ(b.build.turn_limit, 25u);
  SessionTurn onboarding = turn();
  onboarding.session.onboarding = true;
  b = run_build_options(*runner_, RunTools{}, onboarding, ResolvedModel{}, scope, skills, RunKind::of(std::nullopt));
  ASSERT_TRUE(b.build.system_prompt_override.has_value());
  EXPECT_NE(b.build.system_prompt_override->find("project onboarding agent"), std::string::npos);
  // The option must be present and empty: unset would not say that the run has no skills.
  ASSERT_TRUE(b.build.skills.has_value());
  EXPECT_TRUE((*b.build.skills)->empty());
}

}  // namespace
}  // namespace tolvo::runner

namespace tolvo::runner {
namespace {

// Serves one project file and answers each object download with the same bytes, then runs
// init_run_fs and collects the failure texts it reports. Tests look at both the returned value and
// failures_, since a failure must appear in each.
class InitRunFs : public testing::RunFixture {
 protected:
  void SetUp() override {
    // The base set-up runs before anything here touches fake_.
    RunFixture::SetUp();
    fake_->with_state([](test_support::FakeState& st) {
      proto::ProjectFileMetadata& f = st.project_files["p1"]["notes.txt"];
      f.set_path("notes.txt");
      f.set_content("hi");
      // Hash and size are those of the content "hi"; keep the three in step when changing it.
      f.set_sha256(crypto::sha256_hex("hi"));
      f.set_size_bytes(2);
      return 0;
    });
    fake_->on_typed<proto::GetChatObjectRequest, proto::GetChatObjectResponse>(
        "GetChatObject", [](const proto::GetChatObjectRequest&, proto::GetChatObjectResponse& resp,
                            test_support::FakeState&) {
          resp.set_content("png bytes");
          return grpc::Status::OK;
        });
  }

  Result<std::optional<project_fs::SessionFsContext>> init(SessionTurn t) {
    // The coroutine lambda captures nothing and takes all it needs as parameters. Parameters are
    // copied into the coroutine's frame, while captures would live in the lambda object itself, so
    // the turn given to init_run_fs stays valid across each suspension.
    return run([](AgentRunner& runner, SessionTurn t, std::vector<std::string>* failures)
                   -> asio::awaitable<Result<std::optional<project_fs::SessionFsContext>>> {
      // Holds a pointer to the list, which belongs to the fixture and outlives the run.
      FailRun fail_run = [failures](std::string text) -> asio::awaitable<void> {
        failures->push_back(std::move(text));
        co_return;
      };
      co_return co_await init_run_fs(runner, t, std::move(fail_run));
    }(*runner_, std::move(t), &failures_));
  }

  std::vector<std::string> failures_;
};

TEST_F(InitRunFs, NoWorkingCopyWithoutAProjectOrForUploadsOnly) {
  SessionTurn t = turn();
  // A project is set here, so it is the access mode alone that prevents the working copy.
  t.session.file_access = "uploads_only";
  t.session.project_id = "p1";
  auto none = init(t);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  t.session.file_access.reset();
  // A blank project id counts as no project. The access mode was reset first, so this case stands
  // by itself.
  t.session.project_id = "  ";
  none = init(t);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Having no working copy is a normal result: nothing is fetched and no failure is reported.
  EXPECT_TRUE(fake_->calls_of("GetProjectFilesMetadata").empty());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(InitRunFs, WorkingCopyWithAttachmentsAndProjectReferences) {
  SessionTurn t = turn();
  t.session.project_id = "p1";
  // Two kinds of reference in one prompt: notes.txt comes from the project's files, and the path
  // under .tolvo/attachments is filled from the message's media key.
  t.prompt = "look at <<file:notes.txt>> and <<file:.tolvo/attachments/shot.png>>";
  t.media = {"m/shot.png"};
  auto ctx = init(t);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().chain();
  ASSERT_TRUE(ctx->has_value());
  EXPECT_TRUE(fs::exists((*ctx)->session_dir / "notes.txt"));
  EXPECT_TRUE(fs::exists((*ctx)->session_dir / ".tolvo/attachments/shot.png"));
  EXPECT_TRUE(failures_.empty());
}

TEST_F(InitRunFs, FailuresAreFinalisedWithTheirText) {
  struct Case {
    std::string prompt;
    std::vector<std::string> media;
    std::string want;
  };
  // The first row names a file the project does not have. In the second, the blank key is not
  // counted, so two tags face one key and the text says 2 and 1. In the third, the single empty
  // key counts as no keys at all, which has a message of its own.
  const Case cases[] = {
      {"see <<file:gone.txt>>", {},
       "attachment sync failed: attachment file(s) not available in session working directory after sync: gone.txt"},
      {"<<file:.tolvo/attachments/a>> <<file:.tolvo/attachments/b>>", {"k1", " "},
       "attachment sync failed: chat attachment tags (2) exceed media keys (1)"},
      {"<<file:.tolvo/attachments/a>>", {""}, "attachment sync failed: chat attachment tags present but message has no media keys"},
  };
  for (const Case& c : cases) {
    // The list is shared by the rows, and the check below expects exactly one entry.
    failures_.clear();
    SessionTurn t = turn();
    t.session.project_id = "p1";
    t.prompt = c.prompt;
    t.media = c.media;
    auto ctx = init(t);
    ASSERT_FALSE(ctx.has_value()) << c.want;
    EXPECT_EQ(ctx.error().message(), c.want);
    // The text is reported once and equals the returned error, so the caller has no need to report
    // it again.
    EXPECT_EQ(failures_, std::vector<std::string>{c.want});
  }
}

}  // namespace
}  // namespace tolvo::runner

namespace tolvo::runner {
namespace {

// The browser surface of the default seams: the tool exactly when the run
// enables the in-app browser and a host is found at assembly.
TEST_F(Phases, DefaultSeamsOfferBrowserWhenAHostIsFound) {
  make_runner(default_run_seams());
  fake_browser::FakeBrowserHost host;
  struct Case {
    bool enabled;
    bool host;
    bool want;
  };
  // The tool needs both conditions. The last row has a host but the run does not enable the
  // browser, and the middle one is enabled but finds no host.
  for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    Config config;
    config.settings.dirs.home = tmp_.path().native();  // no state file there
    // Set on the configuration given to build_tools and not on the runner's, because the host is
    // looked for when the tools are assembled.
    if (c.host) config.settings.browser_mcp = config::LocalHost{host.url(), host.token()};
    SessionTurn t = turn();
    RunScope scope;
    scope.root = tmp_.path();
    RunTools tools;
    tools.browser_use_enabled = c.enabled;
    RunSkills skills;
    skills.skills = std::make_shared<const std::vector<agent::skills::Skill>>();
    RunBuild b = run_build_options(*runner_, std::move(tools), t, ResolvedModel{}, scope, skills, RunKind::of("chat"));
    std::vector<std::shared_ptr<llm::Tool>> list = run(agent::build::build_tools(b.build, scope.sandbox, config));
    const bool has = std::any_of(list.begin(), list.end(), [](const auto& tool) { return tool->definition().name == "browser"; });
    EXPECT_EQ(has, c.want) << "enabled=" << c.enabled << " host=" << c.host;
  }
  // Assembling the tools must not drive the browser; asking the host for its tool list is the
  // traffic expected.
  EXPECT_EQ(host.tool_calls("navigate").size(), 0u);
  EXPECT_FALSE(host.calls().empty()) << "the assembly lists the host's tools";
}

}  // namespace
}  // namespace tolvo::runner
