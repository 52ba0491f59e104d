#include "src/agent/tools/registry.h"

namespace tolvo::agent::tools {

std::vector<std::shared_ptr<llm::Tool>> builtin_tools(const BuiltinToolOptions& options) {
  std::vector<std::shared_ptr<llm::Tool>> tools;
  (void)options;
  return tools;
}

}  // namespace tolvo::agent::tools
