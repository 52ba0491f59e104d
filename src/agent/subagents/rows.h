// The row of `dispatch_subagents` in the tool table (see
// src/agent/tools/table.h), and what it takes beyond the run's context. It
// sits with the child runs it starts, above the agent build.
#ifndef TOLVO_SRC_AGENT_SUBAGENTS_ROWS_H_
#define TOLVO_SRC_AGENT_SUBAGENTS_ROWS_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "src/agent/build/build.h"
#include "src/agent/tool_media/vision_model.h"
#include "src/agent/tools/table.h"
#include "src/config/config.h"
#include "src/manager/active_aborts.h"
#include "src/session/session.h"

namespace tolvo::agent::subagents {

// The parent run's model, settings and skills that its children share.
struct ChildRunParts {
  tool_media::VisionExpandingModel model;
  std::string model_name;
  Config config;
  build::SkillList skills;  // without "mcp_" skills
  std::vector<std::filesystem::path> skill_dirs;
  std::optional<session::FileAccess> file_access;
  std::shared_ptr<manager::ActiveRunAborts> aborts;
  boost::asio::any_io_executor workers;  // where the children run; empty: the caller's executor
};

struct ChildContext;

// What the children of the run of `c` (whose `children` is set) share: its
// client, model, working tree, folders, sandbox, skills with the catalog
// versions the run was given, and abort registry.
std::shared_ptr<const ChildContext> child_context(const tools::RunToolContext& c);

// `dispatch_subagents` goes to interactive runs whose configuration allows
// subagents: its children share the run's client, model, working tree,
// sandbox, skills and abort registry.
std::span<const tools::ToolRow> rows();

}  // namespace tolvo::agent::subagents

#endif  // TOLVO_SRC_AGENT_SUBAGENTS_ROWS_H_
