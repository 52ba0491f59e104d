// The tools a build offers, over the whole table: every family's rows and the
// subagents' row above the build.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/agent/build/build.h"
#include "src/agent/build/build_testing.h"
#include "src/agent/subagents/rows.h"
#include "src/agent/tools/registry/rows.h"
#include "src/config/settings.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::agent::subagents {
namespace {

using build::AgentBuild;
using build::ToolFactory;
using build::build_tools;
using build::offer;
using build::testing::Recorder;
using build::testing::named;

// The table's row of the tool `name`.
const tools::ToolRow& row(std::string_view name) {
  // The registry is searched first and the subagents' own rows() second, so a name such as
  // dispatch_subagents can come from either table and a registry row wins over one of the same
  // name.
  if (const tools::ToolRow* r = tools::registry::find_row(name)) return *r;
  for (const tools::ToolRow& r : rows()) {
    if (r.name == name) return r;
  }
  // A miss marks the running test as failed but still has to return a reference, so it hands out
  // an empty row with static storage, which stays valid after the call.
  ADD_FAILURE() << name << " has no row";
  static const tools::ToolRow kNone{};
  return kNone;
}

// The order matters, since the cases compare whole lists. Cases with read-only or uploads-only
// access spell out the four names that remain once write and edit are gone.
const std::vector<std::string> kFileTools = {"read", "write", "edit", "grep", "find_files", "list_dir"};

// Joins the lists in argument order and keeps duplicates, so an expected list reads as the
// sections of the final tool order.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One scenario: `setup` changes a default build, sandbox and recorder, `expected` is the exact
// ordered list of tool names, and `jail_probes` is how many times the jail command must have been
// probed.
struct ToolSetCase {
  const char* what;
  std::function<void(AgentBuild&, sandbox::Sandbox&, Recorder&)> setup;
  std::vector<std::string> expected;
  int jail_probes = 0;
};

TEST(BuildOffers, SetsOrderAndFilters) {
  // The skill tools lead the list in the cases that use `head`; onboarding and file-tools-only
  // builds lose them.
  const std::vector<std::string> head = {"search_skills", "load_skill"};
  const ToolSetCase cases[] = {
      {"default", [](AgentBuild&, sandbox::Sandbox&, Recorder&) {}, cat({head, kFileTools, {"bash", "todo"}})},
      {"onboarding alone",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder&) {
         offer(b, row("save_project_instructions"), named("save_project_instructions"));
       },
       {"save_project_instructions"}},
      {"an empty offer withdraws the tool",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder&) {
         offer(b, row("save_project_instructions"), named("save_project_instructions"));
         // A second offer for the same row takes the place of the first, and an empty factory
         // counts as no offer. The build is then no longer onboarding, so the default tools return
         // with webfetch after them.
         offer(b, row("save_project_instructions"), ToolFactory());
         offer(b, row("webfetch"), named("webfetch"));
       },
       cat({head, kFileTools, {"bash", "todo", "webfetch"}})},
      {"onboarding beats file-tools-only",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder&) {
         offer(b, row("save_project_instructions"), named("save_project_instructions"));
         // With both modes on, the file tools are absent too, which shows that onboarding decides.
         // Of the later offers, ask, run_tool and tool_search survive and webfetch does not. The
         // result also differs from the offer order: run_tool is offered before ask but listed
         // after it.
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
         // Two filters combine here: read-only access takes write and edit out of the six file
         // tools, and file-tools-only drops dispatch_subagents while letting websearch through.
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
         // Read-only access normally costs the build bash, but an enabled jail, a working folder
         // and a successful probe together keep it. Canvas is dropped although it was offered.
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
         // Differs from the case before only in the probe's answer: the probe still runs once, and
         // its failure removes bash.
         r.jail = false;
       },
       cat({head, {"read", "grep", "find_files", "list_dir", "todo"}}), 1},
      {"read-only, jail off: no probe",
       [](AgentBuild& b, sandbox::Sandbox& s, Recorder&) {
         // The sandbox does not ask for a jail, so bash is dropped without the cost of a probe.
         // The working folder is set to show that it is not enough by itself.
         b.file_access = session::FileAccess::ReadOnly;
         s.workdir = "/w";
       },
       cat({head, {"read", "grep", "find_files", "list_dir", "todo"}}), 0},
      {"read-only, no working folder: no probe",
       [](AgentBuild& b, sandbox::Sandbox& s, Recorder&) {
         // The mirror of the case above: the jail is on but there is no folder, and again bash
         // goes without a probe.
         b.file_access = session::FileAccess::ReadOnly;
         s.os_jail = true;
       },
       cat({head, {"read", "grep", "find_files", "list_dir", "todo"}}), 0},
      {"uploads only",
       [](AgentBuild& b, sandbox::Sandbox& s, Recorder&) {
         // The sandbox matches the read-only case that keeps bash, yet here bash is dropped even
         // though the probe runs.
         b.file_access = session::FileAccess::UploadsOnly;
         s.os_jail = true;
         s.workdir = "/w";
       },
       cat({head, {"read", "grep", "find_files", "list_dir", "todo"}}), 1},
      {"write removes nothing but probes",
       [](AgentBuild& b, sandbox::Sandbox& s, Recorder&) {
         // Full write access loses no tool, but the jail is probed all the same, so the count is 1
         // and not 0.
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
         // The factories produce tools whose names differ from those of the rows they are offered
         // under. Neither tool reaches the result, while computer, switched on below, does.
         offer(b, row("chrome"), named(" screenshot"));
         offer(b, row("canvas"), named("computer_zoom"));
         b.browser_tools = false;
         b.computer_tools = true;
       },
       cat({head, kFileTools, {"bash", "todo", "computer"}})},
      {"full order",
       [](AgentBuild& b, sandbox::Sandbox&, Recorder& r) {
         // No other case sets this flag, and no other case expects browser in its list.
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
    // Recorder, build and sandbox are created anew for each case, so neither offers nor probe
    // counts carry over.
    Recorder recorder;
    AgentBuild build = AgentBuild::make_default();
    sandbox::Sandbox sandbox = sandbox::Sandbox::create({}, false, std::nullopt);
    c.setup(build, sandbox, recorder);
    // Installed after setup, so the factories are taken from a recorder whose jail and
    // browser_host flags already have the case's values.
    build.factories = recorder.factories();
    auto tools = test_support::run_awaitable(build_tools(build, sandbox, Config{}));
    std::vector<std::string> names;
    // The names come from the built tools' definitions, not from the rows, so they reflect what
    // the factories made.
    for (const auto& t : tools) names.push_back(t->definition().name);
    // Comparing whole vectors catches a wrong order, a missing tool and a duplicate alike.
    EXPECT_EQ(names, c.expected) << c.what;
    EXPECT_EQ(recorder.jail_probes.load(), c.jail_probes) << c.what;
  }
}

}  // namespace
}  // namespace tolvo::agent::subagents
