// `tolvo-tool [--root DIR] --manager ADDR --session ID [--user ID] [--project ID]
// [--user-message ID] [--assistant-message ID] [--kind KIND] [--onboarding]
// [--no-vision] NAME 'ARGS'`: one call of tool NAME as a run of session ID by user ID (empty
// when not given) in the working root DIR (default the workspace root) would
// offer it: the runner's own set-up
// against the workspace manager at ADDR (its connections, their providers'
// actions, the workspace's and MCP_SERVERS_JSON's MCP servers, the skill
// catalog and its search index), the runner's tool makers and the agent
// build's tool set; the call runs as the session's registered run. --kind and --onboarding stand
// in for the session's kind and onboarding flag, --project for its project,
// --no-vision for a model without image input; the message ids default to
// "tool-user-message" and "tool-message". WORKSPACE_TOKEN is the token;
// checkpoints go under the default workspace root (WORKSPACE_ROOT). Log lines
// go to standard error, at the TOLVO_LOG level (errors only when unset). Bad
// usage, a tool the run would not offer (with the reason), an unknown NAME or
// a manager that does not answer print one line and exit 2; so does
// `schedules` for a session without a project. `chrome` runs as a turn tagged
// "<<chrome>>".
#include "src/bin/tool_manager_main.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/llm/hook.h"
#include "lib/runtime/runtime.h"
#include "src/agent/build/build.h"
#include "src/agent/tool_media/store.h"
#include "src/agent/tools/conversation/todo_tool.h"
#include "src/agent/tools/skills/search_skills.h"
#include "src/bin/tool_dispatch_main.h"
#include "src/config/env.h"
#include "src/config/settings.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/manager/client.h"
#include "src/runner/agent_runner.h"
#include "src/runner/model.h"
#include "src/runner/run_agent.h"
#include "src/runner/run_setup.h"
#include "src/runner/run_skills.h"
#include "src/runner/run_tools.h"
#include "src/runner/seams.h"
#include "src/runner/utils.h"
#include "src/telemetry/init.h"

namespace tolvo::bin {
namespace {

namespace asio = boost::asio;

constexpr const char* kUsage =
    "usage: tolvo-tool [--root DIR] --manager ADDR --session ID [--user ID] [--project ID] [--user-message ID] "
    "[--assistant-message ID] [--kind KIND] [--onboarding] [--no-vision] NAME 'ARGS'\n";
constexpr const char* kAssistantMessage = "tool-message";
constexpr const char* kUserMessage = "tool-user-message";

// The turn a run of the session would have, as the flags shape it.
struct TurnFlags {
  std::string user;                   // the user who sent the turn's message
  std::optional<std::string> root;    // the working root; else the workspace root
  std::string assistant_message = kAssistantMessage;
  std::string user_message = kUserMessage;
  std::optional<std::string> kind;
  std::optional<std::string> project;  // stands in for the session's project
  bool onboarding = false;
  bool no_vision = false;
};

struct Outcome {
  std::string refused;  // why the run offers no tool of that name; empty when it does
  bool has_project = false;
  llm::ToolOutput output;
};

// Why a run of `turn` offers no tool `name`, in the runner's terms.
std::string not_offered(std::string_view name, const runner::SessionTurn& turn, runner::RunKind kind) {
  const std::string kind_text = turn.session.session_kind.value_or("");
  const bool proposal = name == "save_skill" || name == "update_project_instructions" || name == "suggest_action";
  if (kind.non_interactive && name != "webfetch" && name != "websearch" && name != "generate_image") {
    return fmt::format("the session kind {} is not interactive", quote_escaped(kind_text));
  }
  if (proposal || name == "save_project_instructions") {
    if (kind.schedule) return "a scheduled run proposes nothing";
    if (turn.user_message_id.empty()) return "proposals need a user message (--user-message)";
  }
  if (name == "save_project_instructions") return "only a project onboarding run (--onboarding) saves instructions";
  if (turn.session.onboarding) {
    return "an onboarding run offers only ask, the connector tools, run_tool, tool_search and "
           "save_project_instructions";
  }
  if (name == "update_project_instructions" || name == "project_chat") return "the session has no project";
  if ((name == "todo" || name == "suggest_action") && kind.slack) return "not in a Slack session";
  if (name == "computer") return "computer use is not enabled for the session";
  return "the run does not offer it";
}


// The runner's set-up, tools and agent build for session `session_id`, then
// one call. Fails when the manager does not answer GetSession.
asio::awaitable<Result<Outcome>> run_once(config::Settings settings,
                                          std::shared_ptr<manager::WorkspaceManagerClient> client,
                                          std::string session_id, TurnFlags flags, std::string name,
                                          std::string arguments) {
  Result<proto::Session> record = co_await client->get_session(session_id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Config config;
  config.settings = std::move(settings);
  runner::AgentRunner runner(client, std::move(config), nullptr, executor);
  runner::SessionTurn turn;
  turn.session_id = session_id;
  turn.session = runner::utils::session_from_manager(session_id, *record, {});
  if (flags.kind) turn.session.session_kind = flags.kind;
  if (flags.onboarding) turn.session.onboarding = true;
  if (flags.project) turn.session.project_id = flags.project;
  turn.assistant_message_id = std::move(flags.assistant_message);
  turn.user_message_id = std::move(flags.user_message);
  turn.user_id = flags.user;
  if (name == "chrome") turn.prompt = "<<chrome>>";
  const runner::RunKind kind = runner::RunKind::of(turn.session.session_kind);
  agent::trace::RunTrace trace = turn.trace;
  std::optional<std::string> project = turn.session.project_id;
  std::string user = flags.user;
  std::optional<runner::RunToolSetup> setup = co_await runner::prepare_run_tool(
      runner, std::move(trace), kind.interactive, std::move(session_id), std::move(project), std::move(user));
  runner::RunScope scope;
  scope.root = flags.root ? std::filesystem::path(*flags.root) : runner.config().settings.dirs.workspace_root;
  runner::RunTools tools = co_await runner::resolve_run_tools(runner, std::move(setup), turn, scope, kind);
  // The run's own skill set-up: the catalog's versions and its search index.
  Result<proto::ListSkillsResponse> catalog = co_await client->list_skills();
  runner::RunSkills skills = co_await runner::load_run_skills(runner, std::move(catalog), turn, tools, kind);
  // The run's model over the LLM proxy (OPENAI_BASE_URL), for the tools
  // that ask it (dispatch_subagents' children); no model info is asked for.
  const Result<proto::GetModelInfoResponse> no_info = fail("tolvo-tool asks for no model info");
  Result<runner::ResolvedModel> resolved =
      runner::resolve_run_model(turn, no_info, runner.config(), runner::model_source(runner, executor));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  runner::ResolvedModel model = std::move(*resolved);
  model.supports_vision = !flags.no_vision;
  runner::RunBuild options = runner::run_build_options(runner, std::move(tools), turn, model, scope, skills, kind);
  std::vector<std::shared_ptr<llm::Tool>> offered =
      co_await agent::build::build_tools(options.build, scope.sandbox, runner.config());
  Outcome out;
  out.has_project = turn.session.project_id.has_value() && !turn.session.project_id->empty();
  std::shared_ptr<llm::Tool> tool;
  for (const std::shared_ptr<llm::Tool>& t : offered) {
    if (t->definition().name == name) tool = t;
  }
  if (!tool) {
    out.refused = not_offered(name, turn, kind);
    co_return out;
  }
  // Registered as a run is, so that dispatch_subagents' children find their parent.
  Result<llm::ToolOutput> called =
      co_await call_as_session_run(runner.active_aborts(), turn.session_id, std::move(tool), std::move(arguments));
  if (!called) co_return std::unexpected(std::move(called.error()));
  out.output = std::move(*called);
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

bool builtin_name(std::string_view name) {
  namespace tools = agent::tools;
  // The tools the agent build makes itself, beside those of the table.
  static constexpr std::string_view kBuildsOwn[] = {tools::conversation::TodoTool::kName,
                                                     tools::skills::SearchSkillsTool::kName, "browser", "computer"};
  if (std::ranges::find(kBuildsOwn, name) != std::end(kBuildsOwn)) return true;
  const std::vector<tools::ToolRow>& rows = runner::default_run_seams()->tools;
  return std::ranges::any_of(rows, [&](const tools::ToolRow& row) { return row.name == name; });
}

int manager_tool_main(int argc, char** argv) {
  std::optional<std::string> address, session;
  TurnFlags flags;
  int i = 1;
  while (i < argc && std::string_view(argv[i]).starts_with("--")) {
    const std::string_view flag = argv[i];
    if (flag == "--onboarding" || flag == "--no-vision") {
      (flag == "--onboarding" ? flags.onboarding : flags.no_vision) = true;
      ++i;
      continue;
    }
    if (i + 1 >= argc) break;
    std::string value = argv[i + 1];
    if (flag == "--manager") {
      address = std::move(value);
    } else if (flag == "--session") {
      session = std::move(value);
    } else if (flag == "--user") {
      flags.user = std::move(value);
    } else if (flag == "--root") {
      flags.root = std::move(value);
    } else if (flag == "--user-message") {
      flags.user_message = std::move(value);
    } else if (flag == "--assistant-message") {
      flags.assistant_message = std::move(value);
    } else if (flag == "--kind") {
      flags.kind = std::move(value);
    } else if (flag == "--project") {
      flags.project = std::move(value);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
    i += 2;
  }
  if (!address || i + 2 != argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!session) {
    std::fputs("tolvo-tool: --manager needs --session ID\n", stderr);
    return 2;
  }
  telemetry::log_to_stderr(config::env::raw, "error");  // standard output holds only the reply
  const config::Settings settings = config::Settings::from_process();
  agent::tool_media::set_store_home(settings.dirs.home);
  git_project_fs::git_cmd::set_host_environment(settings.environment);
  const std::string token = settings.environment->raw("WORKSPACE_TOKEN").value_or("");
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(settings, *address, token);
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
  Result<Outcome> out = (*rt)->block_on(run_once(settings, *client, *session, std::move(flags), name, argv[i + 1]));
  if (!out) {
    std::fprintf(stderr, "tolvo-tool: workspace manager did not answer: %s\n", out.error().message().c_str());
    return 2;
  }
  if (!out->refused.empty() && name == "schedules" && !out->has_project) {
    std::fputs("tolvo-tool: schedules needs a session with a project\n", stderr);
    return 2;
  }
  if (!out->refused.empty()) {
    if (builtin_name(name)) {
      std::fprintf(stderr, "tool not offered in this run: %s: %s\n", name.c_str(), out->refused.c_str());
    } else {
      std::fprintf(stderr, "tool not found: %s\n", name.c_str());
    }
    return 2;
  }
  const std::string text = output_text(out->output);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return out->output.is_error ? 1 : 0;
}

}  // namespace tolvo::bin
