/*
 * Checks which tools build_tools hands out and how build_agent fills in an agent: turn limits,
 * model settings, hooks and system prompt. Tools come from factories whose results carry little
 * but a name, so a tool set can be compared as a list of names. A Recorder supplies the standing
 * factories and notes what the build asked of them, and offer adds the optional tools row by row.
 * Most BuildAgent checks go through built(), which supplies its own factories and runs the build
 * to its end.
 */
#include "src/agent/build.h"

#include <atomic>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "src/agent/tool_media/vision_model.h"
#include "src/agent/pii.h"
#include "src/agent/subagents/rows.h"
#include "src/agent/tools/registry/rows.h"
#include "src/agent/trace_hook.h"
#include "src/agent/turn_recovery.h"
#include "src/config/settings.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::agent::build {
namespace {

namespace asio = boost::asio;

// Only the name matters: the tests read it back through definition() and never call the tool.
class NamedTool : public llm::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  llm::ToolDefinition definition() const override { return {name_, "stub", nlohmann::ordered_json::object()}; }
  asio::awaitable<llm::ToolOutput> call(const llm::ToolContext&, std::string) override {
    co_return llm::ToolOutput::text(name_);
  }

 private:
  std::string name_;
};

// The table's row of the tool `name`.
const tools::ToolRow& row(std::string_view name) {
  // Subagent tools are kept in a table of their own, so a name missing from the registry is looked
  // up there.
  if (const tools::ToolRow* r = tools::registry::find_row(name)) return *r;
  for (const tools::ToolRow& r : subagents::rows()) {
    if (r.name == name) return r;
  }
  // Marks the test failed but lets it go on; the static empty row gives the caller a reference
  // that stays valid.
  ADD_FAILURE() << name << " has no row";
  static const tools::ToolRow kNone{};
  return kNone;
}

ToolFactory named(std::string name) {
  // The name is captured by copy because the factory runs later, after the argument is gone.
  return [name](const tools::ToolGate& gate) { return gate.register_dynamic(std::make_shared<NamedTool>(name)); };
}

// Factories as the wired binary will have them, recording what the build asks.
struct Recorder {
  std::atomic<int> jail_probes = 0;
  bool jail = true;
  // False makes the browser factory fail with kNoBrowserHost, and the build must then go on
  // without that tool.
  bool browser_host = false;
  std::optional<std::filesystem::path> loaded_folder;

  // The lambdas hold this, so the Recorder must outlive every use of them. The switches are read
  // when a factory is called, not when it is made.
  std::shared_ptr<const ToolFactories> factories() {
    auto f = std::make_shared<ToolFactories>();
    f->search_skills = [](const std::filesystem::path&, const tools::ToolGate& g) {
      return g.register_dynamic(std::make_shared<NamedTool>("search_skills"));
    };
    f->load_skill = [](SkillList, const tools::ToolGate& g) {
      return g.register_dynamic(std::make_shared<NamedTool>("load_skill"));
    };
    f->load_skills = [this](const std::filesystem::path& folder) {
      loaded_folder = folder;
      return std::vector<skills::Skill>{};
    };
    f->todo = named("todo");
    f->jail_available = [this] {
      ++jail_probes;
      return jail;
    };
    f->browser_surface = [this](const SurfaceArgs&) -> asio::awaitable<Result<std::shared_ptr<llm::Tool>>> {
      if (!browser_host) co_return std::unexpected(Error::msg(kNoBrowserHost));
      co_return std::make_shared<NamedTool>("browser");
    };
    f->computer_surface = [](const SurfaceArgs&) -> asio::awaitable<std::shared_ptr<llm::Tool>> {
      co_return std::make_shared<NamedTool>("computer");
    };
    return f;
  }
};

const std::vector<std::string> kFileTools = {"read", "write", "edit", "grep", "find_files", "list_dir"};

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ToolSetCase {
  const char* what;
  std::function<void(AgentBuild&, sandbox::Sandbox&, Recorder&)> setup;
  std::vector<std::string> expected;
  // Rows that leave this out expect that the jail is never probed.
  int jail_probes = 0;
};

// Each row starts from the default build. A probe is expected only where file access has been set
// and the sandbox has both os_jail and a workdir; rows missing one of them expect 0.
TEST(BuildTools, SetsOrderAndFilters) {
  const std::vector<std::string> head = {"search_skills", "load_skill"};
  const ToolSetCase cases[] = {
      {"default", [](AgentBuild&, sandbox::Sandbox&, Recorder&) {}, cat({head, kFileTools, {"bash", "todo"}})},
      {"onboarding alone",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder&) {
         // Offering this one tool shrinks the whole set to it.
         offer(b, row("save_project_instructions"), named("save_project_instructions"));
       },
       {"save_project_instructions"}},
      {"an empty offer withdraws the tool",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder&) {
         offer(b, row("save_project_instructions"), named("save_project_instructions"));
         // The empty factory takes back the offer above, so the usual set returns, here with
         // webfetch.
         offer(b, row("save_project_instructions"), ToolFactory());
         offer(b, row("webfetch"), named("webfetch"));
       },
       cat({head, kFileTools, {"bash", "todo", "webfetch"}})},
      {"onboarding beats file-tools-only",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder&) {
         offer(b, row("save_project_instructions"), named("save_project_instructions"));
         // Has no effect on the result: no file tool is expected. Of the later offers, ask,
         // run_tool and tool_search stay beside the onboarding tool and webfetch goes.
         b.file_tools_only = true;
         offer(b, row("run_tool"), named("run_tool"));
         offer(b, row("ask"), named("ask"));
         offer(b, row("webfetch"), named("webfetch"));
         offer(b, row("tool_search"), named("tool_search"));
       },
       {"ask", "run_tool", "tool_search", "save_project_instructions"}},
      {"file tools only", [](AgentBuild& b, sandbox::Sandbox&, Recorder&) { b.file_tools_only = true; }, kFileTools},
      {"file tools only, read-only, web",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder&) {
         b.file_tools_only = true;
         b.file_access = session::FileAccess::ReadOnly;
         offer(b, row("websearch"), named("websearch"));
         offer(b, row("dispatch_subagents"), named("dispatch_subagents"));
       },
       {"read", "grep", "find_files", "list_dir", "websearch"}},
      {"slack keeps save_skill and instructions",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder&) {
         b.slack = true;
         for (const char* name : {"update_project_instructions", "suggest_action", "save_skill"}) {
           offer(b, row(name), named(name));
         }
       },
       cat({head, kFileTools, {"bash", "update_project_instructions", "save_skill"}})},
      {"read-only with a jail keeps bash, drops canvas",
       [](AgentBuild& b, sandbox::Sandbox& s, Recorder&) {
         // Bash survives read-only access only because all three conditions hold: os_jail, a
         // workdir and a probe that says yes. Canvas is dropped either way.
         b.file_access = session::FileAccess::ReadOnly;
         offer(b, row("canvas"), named("canvas"));
         s.os_jail = true;
         s.workdir = "/w";
       },
       cat({head, {"read", "grep", "find_files", "list_dir", "bash", "todo"}}), 1},
      {"read-only without the jail command",
       [](AgentBuild& b, sandbox::Sandbox& s, Recorder& r) {
         b.file_access = session::FileAccess::ReadOnly;
         offer(b, row("canvas"), named("canvas"));
         s.os_jail = true;
         s.workdir = "/w";
         // The probe still runs once; its answer is what costs bash its place.
         r.jail = false;
       },
       cat({head, {"read", "grep", "find_files", "list_dir", "todo"}}), 1},
      {"read-only, jail off: no probe",
       [](AgentBuild& b, sandbox::Sandbox& s, Recorder&) {
         // os_jail stays off, so bash goes without the probe being asked.
         b.file_access = session::FileAccess::ReadOnly;
         s.workdir = "/w";
       },
       cat({head, {"read", "grep", "find_files", "list_dir", "todo"}}), 0},
      {"read-only, no working folder: no probe",
       [](AgentBuild& b, sandbox::Sandbox& s, Recorder&) {
         b.file_access = session::FileAccess::ReadOnly;
         s.os_jail = true;
       },
       cat({head, {"read", "grep", "find_files", "list_dir", "todo"}}), 0},
      {"uploads only",
       [](AgentBuild& b, sandbox::Sandbox& s, Recorder&) {
         // Bash is gone even though the jail is there and was probed; compare the read-only row.
         b.file_access = session::FileAccess::UploadsOnly;
         s.os_jail = true;
         s.workdir = "/w";
       },
       cat({head, {"read", "grep", "find_files", "list_dir", "todo"}}), 1},
      {"write removes nothing but probes",
       [](AgentBuild& b, sandbox::Sandbox& s, Recorder&) {
         b.file_access = session::FileAccess::Write;
         s.os_jail = true;
         s.workdir = "/w";
       },
       cat({head, kFileTools, {"bash", "todo"}}), 1},
      {"allow-list keeps its names, the three always-kept ones and dispatch_subagents",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder&) {
         b.tool_allowlist = std::vector<std::string>{"read",       "grep",     "find_files", "list_dir",
                                                     "load_skill", "search_skills", "webfetch", "websearch"};
         offer(b, row("webfetch"), named("webfetch"));
         offer(b, row("canvas"), named("canvas"));
         offer(b, row("dispatch_subagents"), named("dispatch_subagents"));
       },
       {"search_skills", "load_skill", "read", "grep", "find_files", "list_dir", "webfetch", "dispatch_subagents"}},
      {"vision off drops vision-required tools",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder&) {
         b.vision = false;
         // Both tools carry names unlike their rows'. Neither is expected with vision off, while
         // computer stays.
         offer(b, row("chrome"), named(" screenshot"));
         offer(b, row("canvas"), named("computer_zoom"));
         b.browser_tools = false;
         b.computer_tools = true;
       },
       cat({head, kFileTools, {"bash", "todo", "computer"}})},
      {"full order",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder& r) {
         r.browser_host = true;
         b.computer_tools = true;
         for (const char* name :
              {"run_tool", "tool_search", "get_trigger_schema", "search_connectors", "suggest_connectors", "ask",
               "chrome", "search_memory", "webfetch", "websearch", "generate_image", "workspace", "project_chat",
               "channels", "schedules", "git_project", "flows", "canvas", "dispatch_subagents", "suggest_action",
               "save_skill"}) {
           offer(b, row(name), named(name));
         }
       },
       cat({head,
            {"run_tool", "tool_search", "get_trigger_schema", "search_connectors", "suggest_connectors"},
            kFileTools,
            {"bash", "todo", "suggest_action", "save_skill", "ask", "chrome", "search_memory", "webfetch", "websearch",
             "generate_image", "workspace", "project_chat", "channels", "schedules", "git_project", "flows", "canvas",
             "browser", "computer", "dispatch_subagents"}})},
  };
  for (const ToolSetCase& c : cases) {
    Recorder recorder;
    AgentBuild build = AgentBuild::make_default();
    sandbox::Sandbox sandbox = sandbox::Sandbox::create({}, false, std::nullopt);
    c.setup(build, sandbox, recorder);
    build.factories = recorder.factories();
    auto tools = test_support::run_awaitable(build_tools(build, sandbox, Config{}));
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t->definition().name);
    EXPECT_EQ(names, c.expected) << c.what;
    EXPECT_EQ(recorder.jail_probes.load(), c.jail_probes) << c.what;
  }
}

// Three builds, each source overriding the one before: the settings folder, then the build's own
// folder, then a skill list, which stops the loading altogether.
TEST(BuildTools, SkillFolderOnlyWhenTheBuildHasNoSkills) {
  Recorder recorder;
  AgentBuild build = AgentBuild::make_default();
  build.factories = recorder.factories();
  Config config;
  config.skill_dir = "/settings/skills";
  sandbox::Sandbox sandbox = sandbox::Sandbox::create({}, false, std::nullopt);
  auto model = tool_media::VisionExpandingModel::with_vision_support(nullptr, true);
  ASSERT_TRUE(test_support::run_awaitable(build_agent(build, sandbox, model, "m", config, "")));
  EXPECT_EQ(recorder.loaded_folder, std::filesystem::path("/settings/skills"));
  // Cleared so that the next check cannot pass on the previous build's value.
  recorder.loaded_folder.reset();
  build.skills_dir = "/build/skills";
  ASSERT_TRUE(test_support::run_awaitable(build_agent(build, sandbox, model, "m", config, "")));
  EXPECT_EQ(recorder.loaded_folder, std::filesystem::path("/build/skills"));
  recorder.loaded_folder.reset();
  // The list is set but empty: being set is what counts, not its size.
  build.skills = std::make_shared<const std::vector<skills::Skill>>();
  ASSERT_TRUE(test_support::run_awaitable(build_agent(build, sandbox, model, "m", config, "")));
  EXPECT_FALSE(recorder.loaded_folder.has_value());
}

// Builds with a fresh Recorder, replacing any factories the caller set, and with "here" as the
// last argument, which the prompt test looks for. On an error it records a failure and returns a
// blank agent, so the caller goes on.
llm::Agent built(AgentBuild build, const Config& config = {}) {
  Recorder recorder;
  build.factories = recorder.factories();
  auto model = tool_media::VisionExpandingModel::with_vision_support(nullptr, true);
  Result<llm::Agent> agent = test_support::run_awaitable(
      build_agent(std::move(build), sandbox::Sandbox::create({}, false, std::nullopt), model, "m", config, "here"));
  EXPECT_TRUE(agent) << agent.error().chain();
  return agent ? std::move(*agent) : llm::Agent{};
}

// Relies on FinalTurnHook being the last hook pushed. Anything else there gives 0, which no row
// expects.
uint64_t final_turn_of(const llm::Agent& agent) {
  auto* hook = dynamic_cast<turn_recovery::FinalTurnHook*>(agent.hooks.back().get());
  return hook != nullptr ? hook->final_turn() : 0;
}

// max_turns is the limit plus 2 and the final turn the limit plus 1, so 100 gives 102 and 101.
// Below 2 the final turn is kNever. An override wins even when it is 0: 5 with 0 gives 2 and
// kNever.
TEST(BuildAgent, TurnLimits) {
  constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t turn_limit;
    std::optional<uint64_t> override;
    uint64_t max_turns, final_turn;
  } cases[] = {{0, {}, 2, kNever}, {1, {}, 3, kNever}, {2, {}, 4, 3}, {100, 30, 32, 31}, {100, {}, 102, 101},
               {5, 0, 2, kNever}};
  for (const Case& c : cases) {
    AgentBuild build = AgentBuild::make_default();
    build.turn_limit = c.turn_limit;
    build.turn_limit_override = c.override;
    llm::Agent agent = built(std::move(build));
    EXPECT_EQ(agent.max_turns, c.max_turns) << c.turn_limit;
    EXPECT_EQ(final_turn_of(agent), c.final_turn) << c.turn_limit;
  }
}

// Three builds: settings only, the build's own values over them, and neither. Temperatures are
// brought into 0.0 to 2.0, so 3.5 becomes 2.0 and -0.2 becomes 0.0.
TEST(BuildAgent, SettingsFallBackToTheRunnerSettings) {
  Config config;
  config.max_output_tokens = 999;
  config.temperature = 3.5;
  config.default_reasoning_effort = "high";
  AgentBuild build = AgentBuild::make_default();
  llm::Agent a = built(build, config);
  EXPECT_EQ(a.max_tokens, 999u);
  EXPECT_EQ(a.temperature, 2.0);
  EXPECT_TRUE(a.extra.is_null());  // thinking off
  build.max_output_tokens = 10;
  build.temperature = -0.2;
  build.thinking = true;
  llm::Agent b = built(build, config);
  EXPECT_EQ(b.max_tokens, 10u);
  EXPECT_EQ(b.temperature, 0.0);
  // "high" comes from config, as the build sets no effort. The members are in alphabetical order
  // here, while reasoning_params itself puts enabled first.
  EXPECT_EQ(b.extra.dump(), R"({"reasoning":{"effort":"high","enabled":true}})");
  llm::Agent c = built(AgentBuild::make_default());
  EXPECT_EQ(c.max_tokens, 32768u);
  EXPECT_FALSE(c.temperature.has_value());
}

// Order is the point: vision and turn recovery first, then trace, PII and steering when present,
// and the final-turn hook last.
TEST(BuildAgent, HooksInPushOrder) {
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, "127.0.0.1:1", "tok");
  ASSERT_TRUE(client);
  auto steering = std::make_shared<steering::SteeringHook>(*client, "s", "um", "am", std::map<std::string, std::string>{});
  AgentBuild build = AgentBuild::make_default();
  llm::Agent bare = built(build);
  ASSERT_EQ(bare.hooks.size(), 3u);
  EXPECT_NE(dynamic_cast<tool_media::VisionRequestHook*>(bare.hooks[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<turn_recovery::TurnRecoveryHook*>(bare.hooks[1].get()), nullptr);
  build.pii_client = *client;
  build.steering = steering;
  build.run_trace = trace::RunTrace();
  llm::Agent all = built(build);
  ASSERT_EQ(all.hooks.size(), 6u);
  build.run_trace.reset();
  EXPECT_EQ(built(build).hooks.size(), 5u);  // the PII hook without a trace
  EXPECT_NE(dynamic_cast<trace::TraceHook*>(all.hooks[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<pii::PiiRevealHook*>(all.hooks[3].get()), nullptr);
  EXPECT_EQ(all.hooks[4], steering);
  EXPECT_NE(dynamic_cast<turn_recovery::FinalTurnHook*>(all.hooks[5].get()), nullptr);
}

// The prompt follows the filtered tool set: its bash line is there by default and gone with
// uploads-only access, which drops bash.
TEST(BuildAgent, SystemPromptOverTheFinalTools) {
  AgentBuild build = AgentBuild::make_default();
  build.cwd = "/work/p";
  build.summary = "We chose tabs.";
  llm::Agent full = built(build);
  EXPECT_NE(full.preamble.find("- `bash` runs build"), std::string::npos);
  EXPECT_NE(full.preamble.find("---\nhere\n"), std::string::npos);
  EXPECT_NE(full.preamble.find("for shell only): /work/p\n"), std::string::npos);
  EXPECT_TRUE(full.preamble.ends_with("conflict.\nWe chose tabs."));
  build.file_access = session::FileAccess::UploadsOnly;
  llm::Agent uploads = built(build);
  EXPECT_EQ(uploads.preamble.find("- `bash` runs build"), std::string::npos);
  EXPECT_NE(uploads.preamble.find("# No workspace in this conversation"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::agent::build
