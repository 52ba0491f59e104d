/*
 * Supplies the table row that offers dispatch_subagents and gathers what the child runs share. The
 * row's condition admits a run, its factory then builds the tool, and child_context() packs the
 * parent's state for the child runner.
 */
#include "src/agent/subagents/rows.h"

#include "src/agent/subagents/child_run.h"
#include "src/agent/subagents/dispatch.h"
#include "src/agent/tools/skills/rows.h"

namespace tolvo::agent::subagents {
namespace {

using tools::RunToolContext;
using tools::ToolFactory;

// The null check matters most: the factory and child_context() dereference `children` without
// testing it.
bool with_children(const RunToolContext& c) { return c.interactive && c.subagents_enabled && c.children != nullptr; }

ToolFactory make_dispatch_subagents(const RunToolContext& c) {
  const ChildRunParts& sub = *c.children;
  DispatchSubagentsTool tool(DispatchLimits::from_config(sub.config), c.session_id, c.assistant_message_id,
                             sub.workers, child_runner(child_context(c)));
  return tools::gated(std::move(tool));
}

using enum tools::Section;

constexpr tools::ToolRow kRows[] = {
    {DispatchSubagentsTool::kName, {.section = kUnfiltered, .order = 10},
     with_children, make_dispatch_subagents, nullptr},
};

}  // namespace

std::shared_ptr<const ChildContext> child_context(const RunToolContext& c) {
  const ChildRunParts& sub = *c.children;
  auto ctx = std::make_shared<ChildContext>();
  ctx->client = c.client;
  ctx->run_owner_id = c.user_id;
  ctx->run_model_name = sub.model_name;
  ctx->model = sub.model;
  // Copied into shared ownership, so the context does not depend on the lifetime of the parent's
  // parts.
  ctx->config = std::make_shared<const Config>(sub.config);
  if (c.sandbox) ctx->sandbox = *c.sandbox;
  ctx->working_root = c.root;
  ctx->dirs = c.dirs;
  ctx->display_dir = c.root;
  ctx->skills = sub.skills;
  // Only the first skill folder is passed on; with none, the field keeps its default.
  if (!sub.skill_dirs.empty()) ctx->skills_dir = sub.skill_dirs.front();
  if (c.skills != nullptr) ctx->catalog_versions = c.skills->catalog_versions;
  ctx->file_access = sub.file_access;
  ctx->aborts = sub.aborts;
  ctx->workers = sub.workers;
  return ctx;
}

std::span<const tools::ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::subagents
