#include "src/agent/tools/shell/rows.h"

#include "src/agent/tools/shell/bash.h"

namespace tolvo::agent::tools::shell {
namespace {

bool with_sandbox(const RunToolContext& c) { return c.sandbox.has_value(); }

ToolFactory make_bash(const RunToolContext& c) {
  return gated(BashTool(*c.sandbox, c.root, c.bash_default_timeout_secs));
}

using enum Section;

constexpr ToolRow kRows[] = {
    {BashTool::kName,
     {.section = kFiles, .order = 70, .runs_commands = true, .children = kWritingChildren, .clearable = true},
     with_sandbox, make_bash, nullptr},
};

}  // namespace

std::span<const ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::tools::shell
