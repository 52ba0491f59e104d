// The file tools, `bash` and `git_project`, each behind one shared gate, for the
// agent build and the tolvo-tool harness.
//
// Built once per agent build; the tools it returns may be called from any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_REGISTRY_REGISTRY_H_
#define TOLVO_SRC_AGENT_TOOLS_REGISTRY_REGISTRY_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/llm/tool.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/tool_state.h"
#include "src/sandbox/sandbox.h"
#include "src/paths/paths.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::registry {

// The file-size limit of `read` and `write` when the build sets none.
inline constexpr uint64_t kDefaultMaxFileBytes = 1048576;

struct BuiltinToolOptions {
  std::filesystem::path root;  // the session's working folder
  paths::UserDirs dirs;        // the host's folders path arguments are scoped against
  ToolGate gate;
  ToolState state{/*dedupe_reads=*/false};
  uint64_t max_bytes = kDefaultMaxFileBytes;
  // The run's command settings; `bash` is registered only with them.
  std::optional<sandbox::Sandbox> sandbox;
  std::uint64_t bash_default_timeout_secs = 60;  // a foreground command's limit when none is given
  // The workspace manager client; `git_project` is registered only with it,
  // for `project_id` (empty when the session has no project).
  std::shared_ptr<manager::WorkspaceManagerClient> git_project_client;
  std::string project_id;
};

// The file tools over `options.root`, then `bash` when a sandbox is given and
// `git_project` when a client is, in a fixed order, each wrapped in Gated.
std::vector<std::shared_ptr<llm::Tool>> builtin_tools(const BuiltinToolOptions& options);

}  // namespace tolvo::agent::tools::registry

#endif  // TOLVO_SRC_AGENT_TOOLS_REGISTRY_REGISTRY_H_
