/*
 * Builds the list of built-in tools a run offers, each wrapped in Gated with the gate from the
 * options. The six file tools are in the list whatever the options hold, while the shell and
 * project tools depend on an optional setting. The push order is the order callers receive.
 */
#include "src/agent/tools/registry.h"

#include "src/agent/tools/bash.h"
#include "src/agent/tools/edit.h"
#include "src/agent/tools/find_files.h"
#include "src/agent/tools/git_project.h"
#include "src/agent/tools/grep.h"
#include "src/agent/tools/list_dir.h"
#include "src/agent/tools/read.h"
#include "src/agent/tools/write.h"

namespace tolvo::agent::tools {

std::vector<std::shared_ptr<llm::Tool>> builtin_tools(const BuiltinToolOptions& options) {
  const ToolGate& gate = options.gate;
  std::vector<std::shared_ptr<llm::Tool>> tools;
  tools.push_back(std::make_shared<Gated<ReadTool>>(ReadTool(options.root, options.state, options.max_bytes), gate));
  tools.push_back(std::make_shared<Gated<WriteTool>>(WriteTool(options.root, options.state, options.max_bytes), gate));
  tools.push_back(std::make_shared<Gated<ScopedEditTool>>(ScopedEditTool(options.root, options.state), gate));
  tools.push_back(std::make_shared<Gated<ScopedGrepTool>>(ScopedGrepTool(options.root), gate));
  tools.push_back(std::make_shared<Gated<ScopedFindFilesTool>>(ScopedFindFilesTool(options.root), gate));
  tools.push_back(std::make_shared<Gated<ScopedListDirTool>>(ScopedListDirTool(options.root), gate));
  // The check comes first because the sandbox is dereferenced here; without one the list has no
  // shell tool at all.
  if (options.sandbox) tools.push_back(std::make_shared<Gated<BashTool>>(BashTool(*options.sandbox, options.root), gate));
  // A null client leaves this tool out, so callers must not count on a fixed list length.
  if (options.git_project_client) {
    tools.push_back(std::make_shared<Gated<GitProjectTool>>(
        GitProjectTool(options.git_project_client, options.project_id), gate));
  }
  return tools;
}

}  // namespace tolvo::agent::tools
