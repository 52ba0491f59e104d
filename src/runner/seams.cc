/*
 * Wires the runner's hooks to the real skill, tool and MCP modules of this process.
 * default_run_seams fills one RunSeams value and shares it with its callers, while the small
 * functions above it supply the browser and computer surfaces and the lookup of built-in skills.
 * Most hooks are thin adapters that reshape arguments for the module they call. Hosts are looked
 * up when a hook runs, not when the value is built, so a run can find a host that appeared later.
 */
#include "src/runner/seams.h"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "src/agent/skills/cache.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/host_deps.h"
#include "src/agent/skills/search.h"
#include "src/agent/subagents/rows.h"
#include "src/agent/tools/browser/browser_registry.h"
#include "src/agent/tools/computer/computer_registry.h"
#include "src/agent/tools/mcp/desktop_skills.h"
#include "src/agent/tools/mcp/skills.h"
#include "src/agent/tools/registry/rows.h"
#include "src/runner/external_mcp.h"
#include "src/runner/integration_seams.h"
#include "src/sandbox/env.h"

namespace tolvo::runner {
namespace {

// The `browser` tool over the in-app browser host found now, if any.
boost::asio::awaitable<Result<std::shared_ptr<llm::Tool>>> browser_surface(const agent::build::SurfaceArgs& args) {
  namespace mcp = agent::tools::mcp;
  // Args is only borrowed, so what the load needs is copied out of it first. An empty project
  // directory is passed on as no project at all.
  const bool vision = args.vision;
  std::optional<std::filesystem::path> project;
  if (!args.project_dir.empty()) project = args.project_dir;
  paths::UserDirs dirs = args.dirs;
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  std::optional<mcp::LocalHttpMcpTransport> host = mcp::LocalHttpMcpTransport::from_settings_or_state_file(ex, args.host);
  co_return co_await agent::tools::browser::registry::load_browser_mcp_surface(std::move(host), vision, std::move(project),
                                                                                std::move(dirs));
}

// The `computer` tool over the desktop host found now (its catalog actions
// when there is none), asking the run's approval gate.
boost::asio::awaitable<std::shared_ptr<llm::Tool>> computer_surface(const agent::build::SurfaceArgs& args) {
  // Not a coroutine itself: make_computer_tool is called right away and the caller awaits what it
  // returned.
  return agent::tools::computer::computer_registry::make_computer_tool(args.host, args.vision, args.computer_app_gate);
}

// The agent build's factories with this process's surfaces.
std::shared_ptr<const agent::build::ToolFactories> build_factories() {
  // Starts from a copy of the default factories, so replacing the two surfaces leaves the shared
  // defaults as they are.
  auto f = std::make_shared<agent::build::ToolFactories>(*agent::build::default_factories());
  f->browser_surface = browser_surface;
  f->computer_surface = computer_surface;
  return f;
}

// The built-in skills by name: the desktop surfaces' and those the tool
// table's rows bring.
std::optional<agent::skills::Skill> builtin_skill(std::string_view name) {
  namespace desktop = agent::tools::mcp::desktop_skills;
  using Maker = const agent::skills::Skill& (*)();
  // Holds function pointers, so a skill is made only once its name has matched. The names must
  // equal the constants that run_skills.cc passes in.
  static constexpr std::pair<std::string_view, Maker> kBuiltins[] = {
      {"__internal_browser_use", desktop::browser_use_skill},
      {"__internal_computer_use", desktop::computer_use_skill},
  };
  for (const auto& [builtin, make] : kBuiltins) {
    if (builtin == name) return make();
  }
  // A row's name is known only from its skill, so the search calls each row's maker until one
  // matches; the first match wins. Only the registry's rows are searched, not the subagent rows
  // added to the seams below.
  for (const agent::tools::ToolRow& row : agent::tools::registry::rows()) {
    if (row.skill != nullptr && row.skill().name == name) return row.skill();
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const RunSeams> default_run_seams() {
  // A local static is initialised once, on the first call, even when several threads arrive
  // together. Later calls share the same value, which is const from then on.
  static const std::shared_ptr<const RunSeams> seams = [] {
    auto s = std::make_shared<RunSeams>();
    // Modules wired into the host fill their hooks here.
    s->connect_external_mcp = connect_external_mcp;
    s->tools = agent::tools::registry::rows();
    // Appended after the registry's rows, so code that walks the table in order, such as
    // gather_skills, meets these last.
    for (const agent::tools::ToolRow& row : agent::subagents::rows()) s->tools.push_back(row);
    namespace skills = agent::skills;
    s->skills.load_skill_dirs = [](const std::vector<std::filesystem::path>& dirs) { return skills::file::load_skills(dirs); };
    s->skills.retain_runnable = [](std::vector<skills::Skill> list, const config::Environment& env) {
      // Filters the list in place, which is why the lambda takes it by value and returns it. The
      // lookup borrows env, so it is good only for the length of this call.
      skills::host_deps::retain_runnable(list, [&env](std::string_view name) { return sandbox::tools::which_on_path(env, name); });
      return list;
    };
    s->skills.write_catalog_index = [](const std::filesystem::path& cache_dir, const proto::ListSkillsResponse& answer) {
      // The writer wants a vector, so the entries are copied out of the protobuf field.
      const std::vector<proto::SkillCatalogEntry> entries(answer.skills().begin(), answer.skills().end());
      return skills::search::write_catalog_index(cache_dir / skills::search::kIndexFile, entries);
    };
    s->skills.ensure_skill = [](std::shared_ptr<manager::WorkspaceManagerClient> client, std::filesystem::path cache_dir,
                                std::string slug, std::optional<std::string> version) {
      // No version becomes an empty string, so the cache can't tell an unlisted slug from one
      // listed with an empty version.
      return skills::cache::ensure_skill(std::move(client), std::move(cache_dir), std::move(slug),
                                         version.value_or(std::string()));
    };
    s->skills.with_loaded_bodies = [](std::vector<skills::Skill> advertised,
                                      std::shared_ptr<const agent::tools::mcp::skills::McpSkillSources> sources,
                                      std::vector<std::string> loaded_names) {
      // The order differs from the hook's own: the sources go first here and the advertised skills
      // second.
      return agent::tools::mcp::skills::with_loaded_bodies(std::move(sources), std::move(advertised),
                                                           std::move(loaded_names));
    };
    s->skills.builtin = builtin_skill;
    s->skills.browser_host_present = [](const config::Settings& host) {
      // Only tells whether a host can be found and keeps nothing; browser_surface does its own
      // lookup when the tool is built.
      return agent::tools::mcp::LocalHttpMcpTransport::find_host(host).has_value();
    };
    s->build_factories = build_factories();
    // Runs last and gets the still mutable value, so anything it sets replaces what was assigned
    // above.
    add_integration_seams(*s);
    return s;
  }();
  return seams;
}

}  // namespace tolvo::runner
