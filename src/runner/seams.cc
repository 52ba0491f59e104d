#include "src/runner/seams.h"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "src/agent/skills/cache.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/host_deps.h"
#include "src/agent/skills/search.h"
#include "src/agent/subagents/child_run.h"
#include "src/agent/subagents/dispatch.h"
#include "src/agent/tools/browser/chrome.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/skills/load_skill.h"
#include "src/agent/tools/workspace/flows.h"
#include "src/agent/tools/browser/browser_registry.h"
#include "src/agent/tools/computer/computer_registry.h"
#include "src/agent/tools/mcp/desktop_skills.h"
#include "src/agent/tools/mcp/skills.h"
#include "src/agent/tools/web/service_tools.h"
#include "src/runner/canvas_seams.h"
#include "src/runner/conversation_seams.h"
#include "src/runner/external_mcp.h"
#include "src/runner/flow_seams.h"
#include "src/runner/integration_seams.h"
#include "src/agent/session_tools.h"
#include "src/runner/workspace_seams.h"

namespace tolvo::runner {
namespace {

// dispatch_subagents over the parent run: its children share the run's
// client, model, working tree, sandbox, skills and abort registry.
agent::build::ToolFactory make_dispatch_subagents(const RunToolContext& c, const SubagentContext& sub) {
  namespace subagents = agent::subagents;
  auto ctx = std::make_shared<subagents::ChildContext>();
  ctx->client = c.client;
  ctx->run_owner_id = c.turn->user_id;
  ctx->run_model_name = sub.model_name;
  ctx->model = sub.model;
  ctx->config = std::make_shared<const Config>(sub.config);
  ctx->sandbox = c.scope->sandbox;
  ctx->working_root = c.scope->root;
  ctx->display_dir = c.scope->root;
  ctx->skills = sub.skills;
  if (!sub.skill_dirs.empty()) ctx->skills_dir = sub.skill_dirs.front();
  ctx->file_access = c.scope->file_access;
  ctx->aborts = sub.aborts;
  ctx->tool_makers = agent::session_tools::service_tool_makers();
  ctx->tool_makers.search_memory = search_memory_maker();
  ctx->workers = sub.workers;
  ctx->transaction = c.turn->transaction;
  subagents::DispatchSubagentsTool tool(subagents::DispatchLimits::from_config(sub.config), c.turn->session_id,
                                        c.turn->assistant_message_id, sub.workers, subagents::child_runner(ctx));
  return [tool = std::move(tool)](const agent::tools::ToolGate& gate) {
    return std::make_shared<agent::tools::Gated<subagents::DispatchSubagentsTool>>(tool, gate);
  };
}

// The `browser` tool over the in-app browser host found now, if any.
boost::asio::awaitable<Result<std::shared_ptr<llm::Tool>>> browser_surface(const agent::build::SurfaceArgs& args) {
  namespace mcp = agent::tools::mcp;
  const bool vision = args.vision;
  std::optional<std::filesystem::path> project;
  if (!args.project_dir.empty()) project = args.project_dir;
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  std::optional<mcp::LocalHttpMcpTransport> host = mcp::LocalHttpMcpTransport::from_env_or_state_file(ex);
  co_return co_await agent::tools::browser::registry::load_browser_mcp_surface(std::move(host), vision, std::move(project));
}

// The `computer` tool over the desktop host found now (its catalog actions
// when there is none), asking the run's approval gate.
boost::asio::awaitable<std::shared_ptr<llm::Tool>> computer_surface(const agent::build::SurfaceArgs& args) {
  return agent::tools::computer::computer_registry::make_computer_tool(args.vision, args.computer_app_gate);
}

// The agent build's factories with this process's surfaces.
std::shared_ptr<const agent::build::ToolFactories> build_factories() {
  auto f = std::make_shared<agent::build::ToolFactories>(*agent::build::default_factories());
  f->browser_surface = browser_surface;
  f->computer_surface = computer_surface;
  return f;
}

// The built-in skills by name; a module with a built-in skill adds its row.
std::optional<agent::skills::Skill> builtin_skill(std::string_view name) {
  namespace desktop = agent::tools::mcp::desktop_skills;
  using Maker = const agent::skills::Skill& (*)();
  static constexpr std::pair<std::string_view, Maker> kBuiltins[] = {
      {"__internal_browser_use", desktop::browser_use_skill},
      {"__internal_computer_use", desktop::computer_use_skill},
  };
  for (const auto& [builtin, make] : kBuiltins) {
    if (builtin == name) return make();
  }
  if (name == "__internal_chrome_use") return agent::tools::browser::chrome::chrome_use_skill();
  if (name == "__internal_flows") return agent::tools::workspace::flows::flows_skill();
  return std::nullopt;
}

// load_skill of a session turn: the run's skills, loaded set, catalog cache
// and versions, MCP skills and sandbox; markers under the turn's message.
agent::build::ToolFactory make_load_skill(const RunToolContext& c, const LoadSkillContext& l) {
  namespace tools = agent::tools;
  tools::skills::LoadSkillTool tool =
      tools::skills::LoadSkillTool::with_persistence(l.skills, l.loaded, c.client, c.turn->session_id, c.turn->assistant_message_id)
          .with_catalog_versions({l.catalog_versions.begin(), l.catalog_versions.end()});
  std::optional<std::string> project_id = c.turn->session.project_id;
  if (project_id && project_id->empty()) project_id.reset();
  tool = std::move(tool).with_project_context(std::move(project_id), c.turn->session_id);
  tool.builtin_skills_dir = l.cache_dir;
  tool.mcp_skills = l.skill_sources;
  tool.sandbox = c.scope->sandbox;
  return [tool = std::move(tool)](const tools::ToolGate& gate) {
    return std::make_shared<tools::Gated<tools::skills::LoadSkillTool>>(tool, gate);
  };
}

}  // namespace

std::shared_ptr<const RunSeams> default_run_seams() {
  static const std::shared_ptr<const RunSeams> seams = [] {
    auto s = std::make_shared<RunSeams>();
    // Modules wired into the host fill their hooks here.
    s->connect_external_mcp = connect_external_mcp;
    s->webfetch = [](const RunToolContext& c) { return agent::tools::web::webfetch_factory(c.client, c.turn->session_id); };
    s->websearch = [](const RunToolContext& c) { return agent::tools::web::websearch_factory(c.client, c.turn->session_id); };
    s->generate_image = [](const RunToolContext& c) {
      return agent::tools::web::generate_image_factory(c.client, c.turn->session_id, c.turn->assistant_message_id,
                                                  c.scope->root);
    };
    s->dispatch_subagents = make_dispatch_subagents;
    s->chrome = [](const RunToolContext& c) -> agent::build::ToolFactory {
      agent::tools::browser::ChromeTool tool(c.client, c.turn->session_id, c.turn->assistant_message_id);
      return [tool = std::move(tool)](const agent::tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
        return std::make_shared<agent::tools::Gated<agent::tools::browser::ChromeTool>>(tool, gate);
      };
    };
    namespace skills = agent::skills;
    s->skills.load_skill_dirs = [](const std::vector<std::filesystem::path>& dirs) { return skills::file::load_skills(dirs); };
    s->skills.retain_runnable = [](std::vector<skills::Skill> list) {
      skills::host_deps::retain_runnable(list);
      return list;
    };
    s->skills.write_catalog_index = [](const std::filesystem::path& cache_dir, const proto::ListSkillsResponse& answer) {
      const std::vector<proto::SkillCatalogEntry> entries(answer.skills().begin(), answer.skills().end());
      return skills::search::write_catalog_index(cache_dir / skills::search::kIndexFile, entries);
    };
    s->skills.ensure_skill = [](std::shared_ptr<manager::WorkspaceManagerClient> client, std::filesystem::path cache_dir,
                                std::string slug, std::optional<std::string> version) {
      return skills::cache::ensure_skill(std::move(client), std::move(cache_dir), std::move(slug),
                                         version.value_or(std::string()));
    };
    s->skills.with_loaded_bodies = [](std::vector<skills::Skill> advertised,
                                      std::shared_ptr<const agent::tools::mcp::skills::McpSkillSources> sources,
                                      std::vector<std::string> loaded_names) {
      return agent::tools::mcp::skills::with_loaded_bodies(std::move(sources), std::move(advertised),
                                                           std::move(loaded_names));
    };
    s->skills.load_skill = make_load_skill;
    s->skills.builtin = builtin_skill;
    s->skills.browser_host_present = [] { return agent::tools::mcp::LocalHttpMcpTransport::find_host().has_value(); };
    s->build_factories = build_factories();
    add_integration_seams(*s);
    add_canvas_seams(*s);
    add_flow_seams(*s);
    add_conversation_seams(*s);
    add_workspace_seams(*s);
    return s;
  }();
  return seams;
}

}  // namespace tolvo::runner
