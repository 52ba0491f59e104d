/*
 * Builds the file, shell and project tools of a run from one options struct and wraps each in
 * Gated with the same gate. The working folder goes to each tool, and the file tools also get the
 * host folders that path arguments are scoped against. Optional settings decide whether the last
 * two tools exist, so a missing setting means a missing tool, not one that fails when called.
 */
#include "src/agent/tools/registry/registry.h"

#include "src/agent/tools/shell/bash.h"
#include "src/agent/tools/files/edit.h"
#include "src/agent/tools/files/find_files.h"
#include "src/agent/tools/web/git_project.h"
#include "src/agent/tools/files/grep.h"
#include "src/agent/tools/files/list_dir.h"
#include "src/agent/tools/files/read.h"
#include "src/agent/tools/files/write.h"

namespace tolvo::agent::tools::registry {

std::vector<std::shared_ptr<llm::Tool>> builtin_tools(const BuiltinToolOptions& options) {
  const ToolGate& gate = options.gate;
  std::vector<std::shared_ptr<llm::Tool>> tools;
  tools.push_back(std::make_shared<Gated<files::ReadTool>>(files::ReadTool(options.root, options.dirs, options.state, options.max_bytes), gate));
  tools.push_back(std::make_shared<Gated<files::WriteTool>>(files::WriteTool(options.root, options.dirs, options.state, options.max_bytes), gate));
  tools.push_back(std::make_shared<Gated<files::ScopedEditTool>>(files::ScopedEditTool(options.root, options.dirs, options.state), gate));
  tools.push_back(std::make_shared<Gated<files::ScopedGrepTool>>(files::ScopedGrepTool(options.root, options.dirs), gate));
  tools.push_back(std::make_shared<Gated<files::ScopedFindFilesTool>>(files::ScopedFindFilesTool(options.root, options.dirs), gate));
  tools.push_back(std::make_shared<Gated<files::ScopedListDirTool>>(files::ScopedListDirTool(options.root, options.dirs), gate));
  // The timeout passed here is the limit for foreground commands that name none.
  if (options.sandbox) tools.push_back(std::make_shared<Gated<shell::BashTool>>(shell::BashTool(*options.sandbox, options.root, options.bash_default_timeout_secs), gate));
  if (options.git_project_client) {
    // An empty project id does not keep the tool out; only the client decides.
    tools.push_back(std::make_shared<Gated<web::GitProjectTool>>(
        web::GitProjectTool(options.git_project_client, options.project_id), gate));
  }
  return tools;
}

}  // namespace tolvo::agent::tools::registry
