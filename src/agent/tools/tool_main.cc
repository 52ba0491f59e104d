// tolvo-tool: runs one built-in tool call over a folder and prints exactly
// the text the model would get. A development harness.
//
//   tolvo-tool --root DIR [--no-jail] NAME 'ARGS'
//
// The text goes to standard output byte for byte, with no line feed added.
// Commands of `bash` run jailed, as in a run of the host, unless --no-jail.
// Exit status: 0 for a result, 1 for an error result, 2 for bad usage.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/hook.h"
#include "lib/runtime/runtime.h"
#include "src/agent/tools/registry.h"
#include "src/project_fs/workspace_root.h"
#include "src/sandbox/sandbox.h"

namespace {

constexpr const char* kUsage = "usage: tolvo-tool --root DIR [--no-jail] NAME 'ARGS'\n";

std::string output_text(const tolvo::llm::ToolOutput& out) {
  std::string text;
  for (const tolvo::llm::ContentPart& part : out.content) {
    if (const auto* t = std::get_if<tolvo::llm::TextPart>(&part)) text += t->text;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvo;
  const bool no_jail = argc == 6 && std::string_view(argv[3]) == "--no-jail";
  if ((argc != 5 && !no_jail) || std::string_view(argv[1]) != "--root") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::filesystem::path root = argv[2];
  const std::string name = argv[argc - 2];
  std::string arguments = argv[argc - 1];

  agent::tools::BuiltinToolOptions options;
  options.root = root;
  // As a run of the host would have it: jailed, in the default workspace.
  sandbox::Sandbox box = sandbox::Sandbox::create(/*os_jail=*/!no_jail, std::nullopt);
  box.workspace_root = project_fs::default_workspace_root();
  box.workdir = root;
  options.sandbox = box.with_git_worktree(root);
  const std::vector<std::shared_ptr<llm::Tool>> tools = agent::tools::builtin_tools(options);
  std::shared_ptr<llm::Tool> tool;
  for (const auto& t : tools) {
    if (t->definition().name == name) tool = t;
  }
  if (!tool) {
    std::fprintf(stderr, "tool not found: %s\n", name.c_str());
    return 2;
  }

  Result<std::unique_ptr<runtime::Runtime>> rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().chain().c_str());
    return 2;
  }
  llm::ToolOutput out = (*rt)->block_on(
      [](std::shared_ptr<llm::Tool> tool, std::string arguments) -> boost::asio::awaitable<llm::ToolOutput> {
        llm::RunContext run;
        llm::ToolContext ctx{run, "call_1"};
        co_return co_await tool->call(ctx, std::move(arguments));
      }(tool, std::move(arguments)));
  const std::string text = output_text(out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return out.is_error ? 1 : 0;
}
