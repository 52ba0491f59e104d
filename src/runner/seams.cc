#include "src/runner/seams.h"

#include <vector>

#include "src/agent/skills/cache.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/host_deps.h"
#include "src/agent/skills/search.h"
#include "src/agent/subagents/child_run.h"
#include "src/agent/subagents/dispatch.h"
#include "src/agent/tools/service_tools.h"
#include "src/runner/external_mcp.h"
#include "src/runner/integration_seams.h"
#include "src/runner/session_tools.h"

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
  ctx->tool_makers = utils::service_tool_makers();
  ctx->workers = sub.workers;
  subagents::DispatchSubagentsTool tool(subagents::DispatchLimits::from_config(sub.config), c.turn->session_id,
                                        c.turn->assistant_message_id, sub.workers, subagents::child_runner(ctx));
  return [tool = std::move(tool)](const agent::tools::ToolGate& gate) {
    return std::make_shared<agent::tools::Gated<subagents::DispatchSubagentsTool>>(tool, gate);
  };
}

}  // namespace

std::shared_ptr<const RunSeams> default_run_seams() {
  static const std::shared_ptr<const RunSeams> seams = [] {
    auto s = std::make_shared<RunSeams>();
    // Modules wired into the host fill their hooks here.
    s->connect_external_mcp = connect_external_mcp;
    s->webfetch = [](const RunToolContext& c) { return agent::tools::webfetch_factory(c.client, c.turn->session_id); };
    s->websearch = [](const RunToolContext& c) { return agent::tools::websearch_factory(c.client, c.turn->session_id); };
    s->generate_image = [](const RunToolContext& c) {
      return agent::tools::generate_image_factory(c.client, c.turn->session_id, c.turn->assistant_message_id,
                                                  c.scope->root);
    };
    s->dispatch_subagents = make_dispatch_subagents;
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
    add_integration_seams(*s);
    return s;
  }();
  return seams;
}

}  // namespace tolvo::runner
