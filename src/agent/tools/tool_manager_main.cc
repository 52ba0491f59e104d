// `tolvo-tool --manager ADDR --session ID NAME 'ARGS'`: one call of an
// integration tool (run_tool, tool_search, search_connectors,
// suggest_connectors) over the catalog a run of session ID would get from the
// workspace manager at ADDR: its connections and their providers' actions.
// WORKSPACE_TOKEN is the token; checkpoints go under the default workspace
// root (WORKSPACE_ROOT). Bad usage, an unknown NAME or a manager that does
// not answer print one line and exit 2.
#include "src/agent/tools/tool_manager_main.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/llm/hook.h"
#include "lib/runtime/runtime.h"
#include "src/agent/integrations/actions.h"
#include "src/agent/tools/connectors.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/run_tool.h"
#include "src/agent/tools/tool_search.h"
#include "src/manager/client.h"
#include "src/project_fs/workspace_root.h"

namespace tolvo::agent::tools {
namespace {

namespace actions = integrations::actions;

constexpr const char* kUsage = "usage: tolvo-tool --manager ADDR --session ID NAME 'ARGS'\n";
constexpr const char* kAssistantMessage = "tool-message";
constexpr const char* kUserMessage = "tool-user-message";
constexpr size_t kSuggestions = 3;

struct Catalog {
  actions::Connections connections;
  actions::ActionCatalog catalog;
};

// The session's connections and the actions of their providers; an error
// when the manager does not answer GetSession.
boost::asio::awaitable<Result<Catalog>> fetch(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                              std::string session_id) {
  Result<proto::Session> session = co_await client->get_session(session_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  std::optional<std::string> project;
  if (session->has_project_id()) project = session->project_id();
  Catalog out;
  Result<proto::Connections> connections = co_await client->get_connections(session_id, project);
  if (!connections) co_return out;
  out.connections.assign(connections->integrations().begin(), connections->integrations().end());
  std::set<std::string> providers;
  for (const proto::Connection& c : out.connections) {
    std::string p(utf8::trim(c.provider()));
    if (!p.empty()) providers.insert(std::move(p));
  }
  std::map<std::string, std::vector<proto::Action>> fetched;
  for (const std::string& p : providers) {
    Result<proto::Actions> list = co_await client->get_actions(p);
    std::vector<proto::Action>& into = fetched[p];
    if (list) into.assign(list->actions().begin(), list->actions().end());
  }
  out.catalog = actions::aggregate_actions(out.connections, fetched);
  co_return out;
}

boost::asio::awaitable<llm::ToolOutput> call(std::shared_ptr<llm::Tool> tool, std::string arguments) {
  llm::RunContext run;
  llm::ToolContext ctx{run, "call_1"};
  co_return co_await tool->call(ctx, std::move(arguments));
}

std::string output_text(const llm::ToolOutput& out) {
  std::string text;
  for (const llm::ContentPart& part : out.content) {
    if (const auto* t = std::get_if<llm::TextPart>(&part)) text += t->text;
  }
  return text;
}

}  // namespace

int manager_tool_main(int argc, char** argv) {
  std::optional<std::string> address, session;
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--manager") {
      address = argv[i + 1];
    } else if (flag == "--session") {
      session = argv[i + 1];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (!address || i + 2 != argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!session) {
    std::fputs("tolvo-tool: --manager needs --session ID\n", stderr);
    return 2;
  }
  const char* token = std::getenv("WORKSPACE_TOKEN");
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(*address, token ? token : "");
  if (!client) {
    std::fprintf(stderr, "tolvo-tool: %s\n", client.error().chain().c_str());
    return 2;
  }
  Result<std::unique_ptr<runtime::Runtime>> rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  if (!rt) {
    std::fprintf(stderr, "tolvo-tool: %s\n", rt.error().chain().c_str());
    return 2;
  }
  Result<Catalog> fetched = (*rt)->block_on(fetch(*client, *session));
  if (!fetched) {
    std::fprintf(stderr, "tolvo-tool: workspace manager did not answer: %s\n", fetched.error().message().c_str());
    return 2;
  }
  auto catalog = std::make_shared<const actions::ActionCatalog>(std::move(fetched->catalog));
  const std::string name = argv[i];
  const std::filesystem::path root = project_fs::default_workspace_root();
  ToolGate gate;
  std::shared_ptr<llm::Tool> tool;
  if (name == RunTool::kName) {
    tool = std::make_shared<Gated<RunTool>>(
        RunTool(*client, fetched->connections, catalog, {}, {*session, kAssistantMessage, kUserMessage}, root), gate);
  } else if (name == ToolSearchTool::kName && !catalog->empty()) {
    tool = std::make_shared<Gated<ToolSearchTool>>(ToolSearchTool(catalog), gate);
  } else if (name == SearchConnectorsTool::kName) {
    auto state = std::make_shared<const ConnectorRunState>(catalog.get(), std::vector<std::string>{},
                                                           std::vector<LeftOutServer>{});
    tool = std::make_shared<Gated<SearchConnectorsTool>>(
        SearchConnectorsTool(*client, *session, kAssistantMessage, std::move(state)), gate);
  } else if (name == SuggestConnectorsTool::kName) {
    tool = std::make_shared<Gated<SuggestConnectorsTool>>(
        SuggestConnectorsTool(*client, *session, kAssistantMessage, kUserMessage, kSuggestions, root), gate);
  }
  if (!tool) {
    std::fprintf(stderr, "tool not found: %s\n", name.c_str());
    return 2;
  }
  llm::ToolOutput out = (*rt)->block_on(call(tool, argv[i + 1]));
  const std::string text = output_text(out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return out.is_error ? 1 : 0;
}

}  // namespace tolvo::agent::tools
