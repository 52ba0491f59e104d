/*
 * Builds the constant table that offers these four tools to the agent. A row joins a tool's name
 * and listing options to a test of the run context and a maker that turns the same context into a
 * gated factory. The three service tools pass the test for every run; the git tool needs its own
 * and also brings a skill.
 */
#include "src/agent/tools/web/rows.h"

#include "src/agent/tools/web/generate_image.h"
#include "src/agent/tools/web/git_project.h"
#include "src/agent/tools/web/service_tools.h"
#include "src/agent/tools/web/webfetch.h"
#include "src/agent/tools/web/websearch.h"

namespace tolvo::agent::tools::web {
namespace {

bool in_git_project(const RunToolContext& c) { return c.interactive && c.is_git_project; }

ToolFactory make_webfetch(const RunToolContext& c) { return webfetch_factory(c.client, c.session_id); }
ToolFactory make_websearch(const RunToolContext& c) { return websearch_factory(c.client, c.session_id); }
ToolFactory make_generate_image(const RunToolContext& c) {
  return generate_image_factory(c.client, c.session_id, c.assistant_message_id, c.root);
}
// Built here directly, since this tool has no factory in service_tools. A run without a project id
// hands it an empty string.
ToolFactory make_git_project(const RunToolContext& c) {
  return gated(GitProjectTool(c.client, c.project_id.value_or(std::string())));
}

using enum Section;

constexpr ToolRow kRows[] = {
    {WebFetchTool::kName,
     {.section = kRun, .order = 40, .file_tools_only = true, .children = kReadingChildren, .clearable = true},
     every_run, make_webfetch, nullptr},
    {WebSearchTool::kName,
     {.section = kRun, .order = 50, .file_tools_only = true, .children = kReadingChildren, .clearable = true},
     every_run, make_websearch, nullptr},
    {GenerateImageTool::kName, {.section = kRun, .order = 60, .file_tools_only = true},
     every_run, make_generate_image, nullptr},
    {GitProjectTool::kName, {.section = kRun, .order = 110, .clearable = true},
     in_git_project, make_git_project, git_project_skill},
};

}  // namespace

// The span points at static storage, so it stays valid for the whole program.
std::span<const ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::tools::web
