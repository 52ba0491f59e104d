// `tolvo-tool [--root DIR] --manager ADDR --session ID [--user ID] NAME 'ARGS'`:
// one call of an integration tool (run_tool, tool_search, search_connectors,
// suggest_connectors), of `canvas`, `flows`, `get_trigger_schema`, `schedules`
// or `chrome` (the turn then holds the "<<chrome>>" tag) as a run of session ID
// by user ID (empty when not given) in the working root DIR (default the
// workspace root) would
// offer it: the runner's own
// set-up against the workspace manager at ADDR (its connections, their
// providers' actions, the workspace's and MCP_SERVERS_JSON's MCP servers) and
// the runner's tool makers. WORKSPACE_TOKEN is the token; checkpoints go
// under the default workspace root (WORKSPACE_ROOT). Log lines go to standard
// error, at the TOLVO_LOG level (errors only when unset). Bad usage, an
// unknown NAME, `schedules` for a session without a project or a manager
// that does not answer print one line and exit 2.
#include "src/agent/tools/tool_manager_main.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/llm/hook.h"
#include "lib/runtime/runtime.h"
#include "src/agent/tools/gate.h"
#include "src/manager/client.h"
#include "src/project_fs/workspace_root.h"
#include "src/runner/agent_runner.h"
#include "src/runner/run_setup.h"
#include "src/runner/run_tools.h"
#include "src/runner/utils.h"
#include "src/telemetry/init.h"
#include "src/telemetry/pipeline.h"

namespace tolvo::agent::tools {
namespace {

namespace asio = boost::asio;

constexpr const char* kUsage =
    "usage: tolvo-tool [--root DIR] --manager ADDR --session ID [--user ID] NAME 'ARGS'\n";
constexpr const char* kAssistantMessage = "tool-message";
constexpr const char* kUserMessage = "tool-user-message";

// Log lines on standard error, so that standard output holds only the reply.
void log_to_stderr() {
  telemetry::Pipeline p;
  std::optional<std::string> level = telemetry::process_env(telemetry::kLogFilterVar);
  p.filter = telemetry::Filter::from_env_value(level ? level : std::optional<std::string>("error"));
  p.write_line = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  telemetry::install(std::move(p));
}

struct Outcome {
  bool found = false;  // the run offers a tool of that name
  bool has_project = false;
  llm::ToolOutput output;
};


// The tool `name` of the run's tools, made over `gate`; null when absent.
std::shared_ptr<llm::Tool> pick(const runner::RunTools& tools, std::string_view name, const ToolGate& gate) {
  const std::pair<std::string_view, const build::ToolFactory*> offered[] = {
      {"run_tool", &tools.run_tool},
      {"tool_search", &tools.tool_search},
      {"search_connectors", &tools.search_connectors},
      {"suggest_connectors", &tools.suggest_connectors},
      {"canvas", &tools.canvas},
      {"chrome", &tools.chrome},
      {"flows", &tools.flows},
      {"schedules", &tools.schedules},
  };
  for (const auto& [tool_name, factory] : offered) {
    if (tool_name == name && *factory) return (*factory)(gate);
  }
  return nullptr;
}

// The runner's set-up and tools for session `session_id`, then one call.
// Fails when the manager does not answer GetSession.
asio::awaitable<Result<Outcome>> run_once(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                          std::string session_id, std::string user, std::filesystem::path root,
                                          std::string name, std::string arguments) {
  Result<proto::Session> record = co_await client->get_session(session_id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  runner::AgentRunner runner(client, {}, nullptr, executor);
  runner::SessionTurn turn;
  turn.session_id = session_id;
  turn.session = runner::utils::session_from_manager(session_id, *record, {});
  turn.assistant_message_id = kAssistantMessage;
  turn.user_message_id = kUserMessage;
  turn.user_id = user;
  if (name == "chrome") turn.prompt = "<<chrome>>";
  const runner::RunKind kind = runner::RunKind::of(turn.session.session_kind);
  agent::trace::RunTrace trace = turn.trace;
  std::optional<std::string> project = turn.session.project_id;
  std::optional<runner::RunToolSetup> setup = co_await runner::prepare_run_tool(
      runner, std::move(trace), kind.interactive, std::move(session_id), std::move(project), std::move(user));
  runner::RunScope scope;
  scope.root = std::move(root);
  runner::RunTools tools = co_await runner::resolve_run_tools(runner, std::move(setup), turn, scope, kind);
  ToolGate gate;
  Outcome out;
  out.has_project = turn.session.project_id.has_value() && !turn.session.project_id->empty();
  std::shared_ptr<llm::Tool> tool = pick(tools, name, gate);
  // The agent assembly makes get_trigger_schema, over the integration catalog.
  if (name == "get_trigger_schema" && tools.flows && tools.actions && runner.seams().get_trigger_schema) {
    runner::RunToolContext ctx;
    ctx.client = client;
    ctx.turn = &turn;
    ctx.scope = &scope;
    ctx.kind = kind;
    ctx.external_mcp = &tools.external_mcp;
    ctx.catalog = tools.actions;
    if (build::ToolFactory make = runner.seams().get_trigger_schema(ctx)) tool = make(gate);
  }
  if (!tool) co_return out;
  out.found = true;
  llm::RunContext run;
  llm::ToolContext ctx{run, "call_1"};
  out.output = co_await tool->call(ctx, std::move(arguments));
  co_return out;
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
  std::optional<std::string> address, session, user, root;
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--manager") {
      address = argv[i + 1];
    } else if (flag == "--session") {
      session = argv[i + 1];
    } else if (flag == "--user") {
      user = argv[i + 1];
    } else if (flag == "--root") {
      root = argv[i + 1];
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
  log_to_stderr();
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
  const std::string name = argv[i];
  Result<Outcome> out = (*rt)->block_on(run_once(*client, *session, user.value_or(""),
                                                        root ? std::filesystem::path(*root) : project_fs::default_workspace_root(),
                                                        name, argv[i + 1]));
  if (!out) {
    std::fprintf(stderr, "tolvo-tool: workspace manager did not answer: %s\n", out.error().message().c_str());
    return 2;
  }
  if (!out->found && name == "schedules" && !out->has_project) {
    std::fputs("tolvo-tool: schedules needs a session with a project\n", stderr);
    return 2;
  }
  if (!out->found) {
    std::fprintf(stderr, "tool not found: %s\n", name.c_str());
    return 2;
  }
  const std::string text = output_text(out->output);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return out->output.is_error ? 1 : 0;
}

}  // namespace tolvo::agent::tools
